// The runner: one place that owns each row's attempts, time-outs, retries, the abort of a run
// and the clean-up of what a row left open; it fills the run record.
//
// Result contract: runTests never throws. A lost link ends the run (Outcome::LinkLost): the
// rows that ended before it keep their results, the rows running (a foreground row, the radio
// rows in the background) FAIL, the rows after it are SKIP. An abort request ends it
// (Outcome::Aborted): the running rows are cleaned up and ABORTED, and so are the rows after.
#pragma once

#include "link/daemon_link.h"
#include "model/profile.h"
#include "model/record.h"
#include "run/catalogue.h"
#include "run/sequence.h"

#include <functional>
#include <string>
#include <vector>

namespace station {

struct RfSetup;

struct RunSetup {
    const Station *station = nullptr;       // null: the defaults
    const Operator *op = nullptr;           // null: nobody is asked or told
    const Control *control = nullptr;       // null: nothing aborts the run
    bool stopOnFail = false;                // the rows after the first FAIL are ABORTED
    std::function<void(const Row &)> onRow; // each row as it ends, from the thread that ran it
    // Each row as it starts (its name and test set), from the thread that runs it.
    std::function<void(const Row &)> onRowStart;
    // Before the first test, what a run may have left open is closed (each test's cold closes),
    // and onNote says so (kColdStartLine).
    bool coldStart = true;
    std::function<void(const std::string &)> onNote;
    // The tests run in the background: opened and started first, then polled (each at most
    // every poll_ms) while the other rows run in profile order. Empty: one row after the other.
    std::vector<std::string> overlap = catalogue().overlapDefault();
    // The daemon's diagnostic mirror switched on as the run's first request (sub-command 0,
    // action 1) and off after its last row, for the run's daemon.log.
    bool mirrorLog = false;
    // The RF rows' shell, tester and path loss (null: none, the RF rows SKIP). The cold start
    // then stops the RF test mode too when the rows include an RF row.
    const RfSetup *rf = nullptr;
};

// The line a run's cold start shows.
constexpr const char *kColdStartLine =
    "handset reset: what a run may have left open (radios, "
    "keypad, audio, FM, camera, lights) closed, charging enabled";

// Runs `tests` against a connected daemon: `version` is read first for the record's identity.
// The record holds the station's identity, the times, the rows, the outcome and the exit
// status, and in its attachments what the rows kept of their own; the caller adds the profile's
// and the handset's identity.
Record runTests(station::Server &server, const std::vector<TestSpec> &tests, const RunSetup &setup);
Record runTests(station::Server &server, const std::vector<TestSpec> &tests, const Station &station,
                const Operator *op, const std::function<void(const Row &)> &onRow);

// The record of a run whose daemon never came: every row `rows` (SKIP, or ABORTED when a
// signal ended the wait) saying `why`; the outcome link-lost.
Record recordWithoutRun(const std::vector<TestSpec> &tests, const Station &station, Result rows,
                        const std::string &why);
// The record of a run refused before it ran for its serial: every row SKIP, the outcome refused,
// `why` the reason ("refused: the handset has no serial").
Record recordRefused(const std::vector<TestSpec> &tests, const Station &station,
                     const std::string &why);
// The record of a run not tested: the handset was not fit or not due (a requirement of the
// profile, the factory, a retest limit, a lock): every row SKIP, the outcome not-tested, `why`
// the reason ("not tested: build ZS1-20261201 is not one of the profile's: ZS1-2027*").
Record recordNotTested(const std::vector<TestSpec> &tests, const Station &station,
                       const std::string &why);

// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string makeRunId();

} // namespace station
