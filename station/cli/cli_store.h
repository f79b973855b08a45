// The store's modes of the requester (host builds only: the static ARM requester has none).
#pragma once

#include "cli/cli_options.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

int importMain(const station::CommandLine &c);
int syncMain(const station::CommandLine &c);
int yieldMain(const station::CommandLine &c);
int attachmentsMain(const station::CommandLine &c);
int pruneMain(const station::CommandLine &c);

// A store's (or spool's) spelling, checked before anything is opened: false after the usage
// error of `mode`.
bool storeUrlsSpelled(const char *mode, const std::vector<const std::string *> &urls);

// A time option's value as the yield's --since takes it into `out` (left unset for ""); false with
// the reason in `why` for one that is none.
bool storeTimeArg(const std::string &text, const char *what, std::optional<int64_t> *out,
                  std::string *why);
int releaseMain(const station::CommandLine &c);
