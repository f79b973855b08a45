// The factory run's modes of the requester: run and list (cli_run.cpp).
#pragma once

#include "cli/cli_options.h"

// requester run: the factory tests against the daemon; its exit status.
int runMain(const station::CommandLine &c);
// requester list: the tests, or a profile's rows; its exit status.
int listMain(const station::CommandLine &c);
