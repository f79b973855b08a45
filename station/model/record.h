// The run record: what one factory run was and what came of it, as plain data. The runner fills
// it; every output (text, JSON, JUnit, the result store) reads the finished record and none
// writes back into it.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace station {

// A row's result. DONE: an output no reply can judge, shown and not judged. ABORTED: the run
// ended (a signal, --stop-on-fail) before the row ran or while it ran.
enum class Result { Pass, Fail, Done, Skip, Aborted };
const char *resultName(Result r); // "PASS", "FAIL", "DONE", "SKIP", "ABORTED"
std::optional<Result> resultFromName(const std::string &name); // none for another name

// The run's overall outcome, the first that applies: refused (the run's serial was refused
// before anything ran: blank, one of the station's refused serials, or one the profile's
// pattern refuses), not-tested (the handset was not fit to be tested or not due here: a
// requirement of the profile, the factory's system, a retest limit, a locked slot; nothing ran),
// link-lost, aborted, station-fault (the station's own equipment failed the run: the RF tester
// down, slow, answering an error, a slot without its path loss; what ran says nothing of the
// handset), fail, pass.
enum class Outcome { Pass, Fail, Aborted, LinkLost, Refused, NotTested, StationFault };
// "pass", "fail", "aborted", "link-lost", "refused", "not-tested", "station-fault"
const char *outcomeName(Outcome o);
std::optional<Outcome> outcomeFromName(const std::string &name);

// What a run that did not pass is put down to, by its outcome: the handset (a failed row: a
// test's own failure, the operator's "no"), the station (a lost link, a relay or bridge fault,
// an abort, a serial refused, a fault of its own equipment), or nothing tested (the handset not fit
// or not due). None for a pass. Only the handset's causes say anything of the handsets made.
enum class CauseCategory { None, Handset, Station, NotTested };
CauseCategory causeCategory(Outcome o);
// "handset", "station", "not-tested" ("" for none)
const char *causeCategoryName(CauseCategory c);

// How a run was made: production (the default: the factory's yield), or engineering (a trial, an
// engineer's profile: its own yield, never in production's).
enum class RunMode { Production, Engineering };
const char *runModeName(RunMode m); // "production", "engineering"
std::optional<RunMode> runModeFromName(const std::string &name);

// One measured value of a row, judged against its limits (either may be absent).
struct Measurement {
    std::string name; // e.g. "level[0]", "signal_dbm"
    double value = 0;
    std::string unit; // "" for a bare number or a code
    std::optional<double> low, high;
    Result outcome = Result::Pass; // PASS within the limits, else FAIL
    // A check: the limits ask for one exact value (a key code, an I2C register's value). Its
    // value is right or wrong: the yield counts how often it missed, it makes no statistics.
    bool check = false;
};
// Whether limits ask for one exact value (low and high set and equal).
bool exactLimits(const std::optional<double> &low, const std::optional<double> &high);

// A value that names what a row found rather than measures it (the Bluetooth device's
// address): kept with the row, in no statistics.
struct Attribute {
    std::string name;  // "address"
    std::string value; // "0a:1b:2c:3d:4e:5f"
};
// A measurement's outcome as the reports and the store write it: "pass" or "fail".
const char *measurementOutcomeName(Result r);
std::optional<Result> measurementOutcomeFromName(const std::string &name);

// One request of a row and its reply, as sent and received.
struct Exchange {
    uint8_t sub = 0;
    std::vector<uint8_t> payload;
    int32_t result = 0;
    std::vector<uint8_t> data;
};

// One attempt of a row that was tried again (the row's own fields hold the last attempt).
struct Attempt {
    Result result = Result::Fail;
    double seconds = 0;
    std::string detail;
};

// One row of the run: a test, or one instance of a test ("gpio[5]").
struct Row {
    int position = 0; // 1-based, in the order of the run
    std::string name; // "gpio[5]"
    std::string test; // the catalogue's name, "gpio"
    Result result = Result::Done;
    double seconds = 0; // every attempt together
    std::string detail;
    int attempts = 0;                      // attempts made (0: not run)
    bool unanswered = false;               // the operator was asked and no answer came
    std::vector<Attempt> earlier;          // the attempts before the last, in order
    std::vector<Measurement> measurements; // every value of the final attempt, a failed one too
    std::vector<Attribute> attributes;     // of the final attempt
    std::vector<Exchange> replies;
    // The run's end (a signal, the link lost) came while the row ran; not in the reports' rows
    // (the JUnit report puts the run's error on it).
    bool cutShort = false;
};

// A named file kept with a run: a log of the handset, a capture the run judged.
struct Attachment {
    std::string name;      // "daemon.log", "audio-in-0.wav": a plain file name, never a path
    std::string mediaType; // "text/plain", "audio/wav", "application/octet-stream"
    std::string bytes;     // the content (binary)
    std::string sha256;    // of bytes, lower-case hex
};

struct Record {
    // The run's identity.
    std::string runId;         // a UUID made at the start
    std::string serial;        // the unit's: --serial or the handset's own; "" when refused
    std::string handsetSerial; // the handset's ro.serialno, read through the bridge ("" direct)
    std::string bridgeSerial;  // the bridge's name of the handset, adb -s's ("" direct)
    std::string operatorName;
    std::string profileName, profileSha256; // sha256 "" for the built-in profile
    std::string stationName, stationSha256; // sha256 "" without a station file
    std::string requesterVersion;           // this program's version
    std::string daemonVersion;              // the daemon's version line, "" when unknown
    int64_t startMs = 0, endMs = 0;         // UTC, milliseconds since the epoch
    Outcome outcome = Outcome::Pass;
    int exitStatus = 0;
    // Why the run did not end on its own: the link lost or never made, what aborted it (a
    // signal, --stop-on-fail); "" for a run that ended on its own.
    std::string reason;
    // An imported report: when it was imported (0: stored by its own run), and whether its start
    // is before any build of this requester (a clock never set): its times are kept as they came
    // and the yield places it by the import.
    int64_t importedMs = 0;
    bool clockSuspect = false;
    RunMode mode = RunMode::Production;
    // A golden handset's run: the station verified on a handset of known values, never in a
    // yield of production.
    bool golden = false;
    // A golden run's verification: accepted when it passed with its values within tolerance of
    // the reference (it unlocks its slot); what was found, either way ("" for another run).
    bool goldenAccepted = false;
    std::string goldenCheck;
    std::string slot; // the line's slot (its fixture) that ran it; "" for a run of its own
    // The RF rows' tester, as it names itself (its *IDN? answer, "" without one), and the SHA-256
    // of the slot's path loss table ("" without one).
    std::string testerIdn, pathLossSha256;
    std::vector<Row> rows;
    std::vector<Attachment> attachments; // in the order they were taken
    // Lines about the run that are no test's result and change no outcome: what could not be
    // kept ("attachment logcat.txt: not readable: no such file"), in the order they came.
    std::vector<std::string> notes;
};

// The time the yield places a run at: its start, or its import for a clock not to be trusted.
int64_t placedMs(const Record &rec);

// A run that tested the handset: one whose rows ran and that the operator did not abort. A run
// that never reached the daemon, was refused for its serial, or was aborted, says nothing of the
// handset.
bool testedHandset(const Record &rec);

// What a run that did not pass is put down to: for a run that failed on the handset, its first
// failing row with the failing measurement ("audio-in: level[0]") or else the row's detail;
// for another run (the station's: a lost link, an abort, a refusal; or one not tested), or
// without a failing row, the run's reason (or its outcome). "" for a run that passed.
std::string runCause(const Record &rec);

// The exit status of a finished run, the first that applies: 1 its serial refused, 2 not tested,
// a station fault, or the link lost or never made, 4 aborted, 3 a row failed, else 0.
int exitStatus(const Record &rec);

} // namespace station
