// The command line of every mode, read by one parser (getopt_long): `--opt value` and
// `--opt=value`, options before or after the operands, "--" ending the options, --help and
// --version in each mode.
//
//   requester [--name NAME] [--timeout MS] [--expect-pid PID] SUB:HEX...   the raw mode
//   requester run [OPTIONS] [TEST...]                                       the factory run
//   requester list [--profile FILE]                                         the tests
//   requester import FILE... --store URL                                    reports into a store
//   requester sync --spool PATH --store URL [--station FILE]                the spool forwarded
//   requester sync --salvage PATH --store URL [--station FILE]              what a damaged one
//   holds requester yield --store URL [--profile NAME] [--station NAME] [--since TIME] [--until
//   TIME]
//                   [--mode MODE] [--json] [--html FILE]                    the stored yield
//   requester line --station FILE --profile FILE [OPTIONS]                  every handset plugged
//   in
//   requester attachments --store URL [--extract DIR] RUN_ID                a run's attachments
//   requester prune --store URL --attachments --before TIME                 older ones' bytes
//   requester release SERIAL --store URL --reason TEXT [--operator NAME]    a repair recorded
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace station {

enum class Mode { Raw, Run, List, Import, Sync, Yield, Line, Attachments, Prune, Release };

// The raw mode's wait for the daemon and for each reply without --timeout.
constexpr int kRawTimeoutMs = 10000;

struct CommandLine {
    Mode mode = Mode::Raw;
    bool help = false;    // --help: the usage on standard output, exit 0
    bool version = false; // --version: "requester VERSION", exit 0
    std::string name;     // --name: the abstract socket name ("" the default)
    int timeoutMs = 0;    // --timeout: 0 the mode's default
    pid_t expectPid = 0;  // --expect-pid
    std::string handset;  // --handset: adb, adb:SERIAL, tcp:HOST:PORT ("" the own socket)
    std::string label;    // --label: the handset's label as scanned ("" none)
    std::string relay;    // --relay: the relay to push ("" the build's for the handset's ABI)
    // profile, station: files for run and list (profile), names for yield.
    std::string profile, station, serial, json, junit, operatorName;
    bool ask = false;
    std::string answers;            // --answers: the answer stream, a descriptor or a path
    bool stopOnFail = false;        // --stop-on-fail: the first FAIL ends the run
    bool sequential = false;        // --sequential: no radio test in the background
    std::string store, spool;       // run, import, sync, yield: the result store
    std::string salvage;            // sync --salvage: a spool moved aside
    std::string since, until, html; // yield: the window (local time, or with a zone), the page
    bool jsonOut = false;           // yield --json: the figures as JSON
    std::string reports;            // line --reports: the directory of each run's reports
    std::string view;               // line --view: [ADDR:]PORT of the live view
    bool keepNothing = false;       // line --keep-nothing: neither --store nor --reports
    std::string extract;            // attachments --extract: the directory written into
    bool attachments = false;       // prune --attachments: what is dropped
    std::string before;             // prune --before: the runs placed before this time
    bool factory = false;           // sync --factory: the factory's outbox published
    std::string reason;             // release --reason: the repair made
    // --mode: run and line "production" or "engineering"; yield those or "golden"
    std::string runMode = "production";
    std::vector<std::string> operands; // raw: the requests; run: the tests; import: the files;
                                       // attachments: the run id; release: the serial
};

// Reads argv (argv[1] "run", "list", "import", "sync" or "yield" selects that mode; out->mode is
// set even when the line is refused). False with the reason for a usage
// error: an unknown option, a missing or unexpected value (another option where a value
// belongs), an option given twice, a bad number, a bad --serial, an operand where the mode
// takes none, no request in the raw mode.
[[nodiscard]] bool parseCommandLine(int argc, char **argv, CommandLine *out, std::string *error);

// The handset's serial as --serial gives it: blanks trimmed at both ends; false with the reason
// for one left blank or holding a control character.
[[nodiscard]] bool serialClean(const std::string &given, std::string *serial, std::string *error);

// The usage text of a mode, and its word ("run"; "" for the raw mode).
std::string usageText(Mode mode);
const char *modeName(Mode mode);

} // namespace station
