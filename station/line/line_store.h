// The result store of run and of the line: checked before the first run, each finished run
// stored as it ends (host builds only: the static ARM requester has none).
#pragma once

#include "model/profile.h"
#include "model/record.h"

#include <string>

namespace station {

// Before the run: a SQLite store and the spool are opened (and made) now, so that a file that
// can't be one is refused before anything runs. False with the reason; a spool moved aside is
// said on standard error after `errWho` ("requester run: ").
[[nodiscard]] bool storeCheck(const std::string &url, const std::string &spool,
                              const std::string &errWho, std::string *error);

// Stores a finished run: prints what happened (on standard output after `outWho`, or on
// standard error after `errWho` when it was stored nowhere) and returns the run's exit status,
// or 5 when the run was stored nowhere and the status would otherwise be 0. Several threads may
// store at once, each its own run. `notStored` (when given): why the run was stored nowhere, ""
// when it was stored or kept in the spool.
int storeAfterRun(const Record &rec, const std::string &url, const std::string &spool, int storeMs,
                  int status,
                  const std::string &errWho = "requester run: ", const std::string &outWho = "",
                  std::string *notStored = nullptr);

// A golden run's reference in the store: the first accepted golden run of its serial on its
// station with its profile (by the profile's SHA-256), read into `out`. 1 found, 0 none, -1 the
// store can't be read (with the reason).
int goldenReference(const std::string &url, int storeMs, const Record &run, Record *out,
                    std::string *error);

// A golden run judged against its reference in the store at `url` ("" none: the run is the
// first, its own reference); a store that can't be read leaves it not accepted, saying why.
void goldenJudge(const GoldenSettings &settings, const std::string &url, int storeMs, Record *run);

} // namespace station
