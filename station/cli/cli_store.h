// The store's modes of the requester (host builds only: the static ARM requester has none).
#pragma once

#include "cli/cli_options.h"
#include "model/record.h"

#include <string>

int importMain(const factory::CommandLine &c);
int syncMain(const factory::CommandLine &c);
int yieldMain(const factory::CommandLine &c);

// Before the run: a SQLite store and the spool are opened (and made) now, so that a file that
// can't be one is refused before anything runs. False with the reason.
bool storeCheck(const std::string &url, const std::string &spool, std::string *error);

// Stores a finished run (requester run --store): prints what happened and returns the run's
// exit status, or 5 when the run was stored nowhere and the status would otherwise be 0.
int storeAfterRun(const factory::Record &rec, const std::string &url, const std::string &spool,
                  int storeMs, int status);
