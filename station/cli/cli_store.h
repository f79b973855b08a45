// The store's modes of the requester (host builds only: the static ARM requester has none).
#pragma once

#include "cli/cli_options.h"

int importMain(const station::CommandLine &c);
int syncMain(const station::CommandLine &c);
int yieldMain(const station::CommandLine &c);
int releaseMain(const station::CommandLine &c);
