// The runner: runs the selected rows against a connected daemon and fills the run record.
//
// Result contract: runTests never throws; a lost link ends the run (Outcome::LinkLost), the
// rows after it are SKIP.
#pragma once

#include "catalogue.h"
#include "daemon_link.h"
#include "profile.h"
#include "record.h"
#include "sequence.h"

#include <functional>
#include <string>
#include <vector>

namespace factory {

// Runs `tests` against a connected daemon: `version` is read first for the record's identity.
// `op` is null when nobody is asked; `onRow` sees each row as it ends. The record holds the
// station's identity, the times, the rows, the outcome and the exit status; the caller adds
// the profile's and the handset's identity.
Record runTests(req::Server &server, const std::vector<TestSpec> &tests, const Station &station,
                const Operator *op, const std::function<void(const Row &)> &onRow);

// The exit status of a finished run: 2 the link was lost, 3 a row failed, else 0.
int exitStatus(const Record &rec);

// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string makeRunId();

} // namespace factory
