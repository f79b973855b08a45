// The line's mode of the requester (host builds only).
#pragma once

#include "cli/cli_options.h"

// requester line: every handset on the station's bridge run, until a signal; its exit status.
int lineMain(const station::CommandLine &c);
