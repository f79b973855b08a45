// The command line of every mode: one table of options, one getopt_long loop.
#include "cli/cli_options.h"

#include "link/bridge.h"
#include "link/daemon_link.h"
#include "link/trim.h"
#include "model/format.h"
#include "model/profile.h"

#include <ctype.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <set>

namespace station {

namespace {

enum OptionId {
    kHelp = 'h',
    kName = 256,
    kTimeout,
    kExpectPid,
    kProfile,
    kStation,
    kSerial,
    kJson,
    kJunit,
    kOperator,
    kAsk,
    kAnswers,
    kStopOnFail,
    kSequential,
    kStore,
    kSpool,
    kSince,
    kUntil,
    kJsonOut,
    kHtml,
    kVersion,
    kHandset,
    kRelay,
    kSalvage,
    kReports,
    kView,
    kKeepNothing,
    kExtract,
    kAttachments,
    kBefore,
    kLabel,
    kFactory,
    kReason,
    kRunMode,
};

// The modes, as bits of an option's `modes`.
enum : unsigned {
    kRaw = 1u << static_cast<int>(Mode::Raw),
    kRun = 1u << static_cast<int>(Mode::Run),
    kList = 1u << static_cast<int>(Mode::List),
    kImport = 1u << static_cast<int>(Mode::Import),
    kSync = 1u << static_cast<int>(Mode::Sync),
    kYield = 1u << static_cast<int>(Mode::Yield),
    kLine = 1u << static_cast<int>(Mode::Line),
    kAttach = 1u << static_cast<int>(Mode::Attachments),
    kPrune = 1u << static_cast<int>(Mode::Prune),
    kRelease = 1u << static_cast<int>(Mode::Release),
    kAll = kRaw | kRun | kList | kImport | kSync | kYield | kLine | kAttach | kPrune | kRelease,
};

struct OptionInfo {
    const char *name;
    int id;
    const char *value; // the value's word in the usage ("FILE"); nullptr: a switch
    unsigned modes;    // the modes that take it
    bool needed;       // the modes that take it refuse a line without it
    int needs;         // the option it is given only with (0: none), inside its [] in the usage
    std::string help;  // its line in the usage ("\n" for one more); "": in the synopsis alone
    bool hidden;       // not in the usage (every mode's --help and --version)
};

// Every option of every mode, in the order of each mode's usage. A name may stand twice for
// different modes: run's --json takes a file, yield's is a switch; and an option whose help
// differs by mode has a row per mode.
const std::vector<OptionInfo> &options() {
    static const std::string kNameHelp =
        std::string("abstract socket name to listen on (default ") + kDaemonSocketName + ")";
    static const std::vector<OptionInfo> kOptions = {
        {"help", kHelp, nullptr, kAll, false, 0, "", true},
        {"version", kVersion, nullptr, kAll, false, 0, "", true},
        {"profile", kProfile, "FILE", kRun, false, 0,
         "the handset model's tests (default: every test, built in)", false},
        {"profile", kProfile, "FILE", kList, false, 0, "", false},
        {"station", kStation, "FILE", kRun, false, 0,
         "the station's name, radios in sight and time-outs", false},
        {"serial", kSerial, "SN", kRun, false, 0, "the handset's serial number, for the report",
         false},
        {"operator", kOperator, "NAME", kRun, false, 0, "who runs the station, for the report",
         false},
        {"json", kJson, "FILE", kRun, false, 0, "also write the report as JSON to FILE", false},
        {"junit", kJunit, "FILE", kRun, false, 0, "also write the report as JUnit XML to FILE",
         false},
        {"ask", kAsk, nullptr, kRun, false, 0,
         "ask the operator (on the terminal: a y or n key) to judge outputs", false},
        {"answers", kAnswers, "FD|PATH", kRun, false, kAsk,
         "the answers from a descriptor or a file instead, a line\n"
         "\"ROW y|n\" each (ROW as the report names the row)",
         false},
        {"stop-on-fail", kStopOnFail, nullptr, kRun, false, 0,
         "end the run at the first failed test", false},
        {"sequential", kSequential, nullptr, kRun, false, 0,
         "one test after the other (no radio test in the background)", false},
        {"store", kStore, "URL", kRun, false, 0,
         "store the run: a SQLite file (PATH, sqlite:PATH) or\n"
         "postgresql://... (the password from ~/.pgpass or PGPASSWORD)",
         false},
        {"spool", kSpool, "PATH", kRun, false, kStore,
         "with a server: keep the run here when the server does not\n"
         "take it within the station's store_ms; sent on later",
         false},
        {"mode", kRunMode, "MODE", kRun, false, 0,
         "production (the default: the profile one of the station's\n"
         "\"approved_profiles\" when it lists them) or engineering (a\n"
         "trial: out of production's yield)",
         false},
        {"name", kName, "NAME", kRaw | kRun, false, 0, kNameHelp, false},
        {"timeout", kTimeout, "MS", kRaw, false, 0,
         "wait for the daemon and for each reply (default " + std::to_string(kRawTimeoutMs) + ")",
         false},
        {"timeout", kTimeout, "MS", kRun, false, 0,
         "wait for the daemon (default: the station's, " + std::to_string(Station().connectMs) +
             ")",
         false},
        {"expect-pid", kExpectPid, "PID", kRaw, false, 0,
         "serve only the daemon with this pid; close other connections", false},
        {"expect-pid", kExpectPid, "PID", kRun, false, 0, "serve only the daemon with this pid",
         false},
        {"handset", kHandset, "HANDSET", kRaw | kRun, false, 0,
         "the handset on the debug bridge, through the relay on it:\n"
         "adb (the one attached), adb:SERIAL, or tcp:HOST:PORT (a port\n"
         "that reaches the relay's socket already)",
         false},
        {"relay", kRelay, "FILE", kRaw | kRun, false, 0,
         "the relay to push to every handset (default: the build's or\n"
         "the install's relay for the handset's ABI)",
         false},
        {"label", kLabel, "LABEL", kRun, false, kHandset,
         "the handset's label as scanned: the run is not tested unless\n"
         "it is the handset's serial (ro.serialno; --handset adb)",
         false},
        {"store", kStore, "URL", kImport, true, 0,
         "a SQLite file (PATH or sqlite:PATH) or postgresql://... (the\n"
         "password from ~/.pgpass or PGPASSWORD)",
         false},
        {"spool", kSpool, "PATH", kSync, true, 0,
         "the local spool (SQLite) of runs not yet forwarded", false},
        {"store", kStore, "URL", kSync, true, 0, "where they go", false},
        {"station", kStation, "FILE", kSync, false, 0,
         "the station file (its store_ms; its \"factory\" for --factory)", false},
        {"factory", kFactory, nullptr, kSync, false, kStation,
         "publish the reports waiting in the station's factory outbox\n"
         "(with neither --spool nor --store: that alone)",
         false},
        {"salvage", kSalvage, "PATH", kSync, false, 0,
         "read instead of the spool: one moved aside as damaged; what\n"
         "can still be read from it is forwarded, the file left as it is",
         false},
        {"store", kStore, "URL", kYield, true, 0, "", false},
        {"profile", kProfile, "NAME", kYield, false, 0, "", false},
        {"station", kStation, "NAME", kYield, false, 0, "", false},
        {"since", kSince, "TIME", kYield, false, 0, "", false},
        {"until", kUntil, "TIME", kYield, false, 0, "", false},
        {"mode", kRunMode, "MODE", kYield, false, 0,
         "the runs of production (the default), engineering, or golden\n"
         "(the golden handsets' runs)",
         false},
        {"json", kJsonOut, nullptr, kYield, false, 0, "the figures as JSON on standard output",
         false},
        {"html", kHtml, "FILE", kYield, false, 0, "a page with the charts", false},
        {"station", kStation, "FILE", kLine, true, 0,
         "the station: its name, its slots (\"slots\"), its view, radios\n"
         "in sight and time-outs",
         false},
        {"profile", kProfile, "FILE", kLine, true, 0, "the tests every handset runs", false},
        {"store", kStore, "URL", kLine, false, 0,
         "store each run as it ends: a SQLite file (PATH, sqlite:PATH)\n"
         "or postgresql://... (the password from ~/.pgpass or PGPASSWORD)",
         false},
        {"spool", kSpool, "PATH", kLine, false, kStore,
         "with a server: keep a run here when the server does not take\n"
         "it within the station's store_ms; sent on later",
         false},
        {"reports", kReports, "DIR", kLine, false, 0,
         "each run's JSON and JUnit reports in DIR, named by the\n"
         "handset's serial, the time and the run id",
         false},
        {"view", kView, "[ADDR:]PORT", kLine, false, 0,
         "serve the live view there (ADDR: the station file's view's,\n"
         "else 127.0.0.1); a station file's \"view\" serves it there too",
         false},
        {"operator", kOperator, "NAME", kLine, false, 0, "who runs the station, for the reports",
         false},
        {"answers", kAnswers, "FD|PATH", kLine, false, 0,
         "answer lines \"SLOT ROW y|n\" from a descriptor or a file too\n"
         "(standard input is read so when it is a terminal or a pipe)",
         false},
        {"relay", kRelay, "FILE", kLine, false, 0,
         "the relay to push to every handset (default: the build's or\n"
         "the install's relay for the handset's ABI)",
         false},
        {"store", kStore, "URL", kRelease, true, 0,
         "the store whose runs count towards the retest limit", false},
        {"reason", kReason, "TEXT", kRelease, true, 0, "the repair made, for the record", false},
        {"operator", kOperator, "NAME", kRelease, false, 0,
         "who records it (default: the login name)", false},
        {"mode", kRunMode, "MODE", kLine, false, 0,
         "production (the default: the profile one of the station's\n"
         "\"approved_profiles\" when it lists them) or engineering",
         false},
        {"keep-nothing", kKeepNothing, nullptr, kLine, false, 0,
         "keep nothing of the runs: no store, no reports (the line\n"
         "refuses to run so unless told)",
         false},
        {"store", kStore, "URL", kAttach, true, 0,
         "the store that holds the run: a SQLite file (PATH or\n"
         "sqlite:PATH) or postgresql://...",
         false},
        {"extract", kExtract, "DIR", kAttach, false, 0,
         "write them into DIR (which must be there), a file each,\n"
         "instead of listing them",
         false},
        {"store", kStore, "URL", kPrune, true, 0,
         "a SQLite file (PATH or sqlite:PATH) or postgresql://...", false},
        {"attachments", kAttachments, nullptr, kPrune, true, 0,
         "drop the bytes of the attachments (what prune drops)", false},
        {"before", kBefore, "TIME", kPrune, true, 0,
         "of the runs before TIME (written as the yield's times)", false},
    };
    return kOptions;
}

// Each mode's word and the parts of its usage that are not options.
struct ModeInfo {
    Mode mode;
    const char *word;   // argv[1] ("" for the raw mode)
    const char *before; // the operands before the options in the synopsis ("FILE...")
    const char *after;  // those after them ("[TEST...]")
    const char *about;  // lines under the synopsis
    const char *terms;  // lines under the options'
};

const ModeInfo kModes[] = {
    {Mode::Raw, "", "", "SUB:HEX...", "",
     "  SUB:HEX           sub-command 0..255 and payload bytes in hex, e.g. 0:00\n"},
    {Mode::Run, "run", "", "[TEST...]", "",
     "  TEST              a test or an instance (gpio, gpio[5]); requester list names them\n"},
    {Mode::List, "list", "", "",
     "  the tests, their instance names and what each checks; with --profile, that\n"
     "  profile's rows with their parameters and limits\n",
     ""},
    {Mode::Import, "import", "FILE...", "",
     "  stores JSON reports written elsewhere (a handset's static requester)\n", ""},
    {Mode::Sync, "sync", "", "",
     "  forwards the runs that wait in the spool; a run the store refuses stays there\n", ""},
    {Mode::Yield, "yield", "", "",
     "  TIME               the station's local time (TZ), or a time with its zone:\n"
     "                     2026-12-21, 2026-12-21 05:00, 2026-12-21T05:00:30,\n"
     "                     2026-12-21T05:00+01:00, 2026-12-21T05:00:00Z; the\n"
     "                     yield shows its times in UTC\n",
     ""},
    {Mode::Line, "line", "", "",
     "  runs every handset plugged into the station's bridge, side by side, until a\n"
     "  signal ends it (exit 4)\n",
     ""},
    {Mode::Attachments, "attachments", "", "RUN_ID",
     "  lists a stored run's attachments (name, type, size, SHA-256), or writes them out\n", ""},
    {Mode::Prune, "prune", "", "",
     "  drops the bytes of older runs' attachments; the runs, their rows, notes and the\n"
     "  attachments' names, sizes and SHA-256 stay\n",
     ""},
    {Mode::Release, "release", "SERIAL", "",
     "  records a repair of the handset SERIAL: its failures until now no longer count\n"
     "  towards a station's retest limit\n",
     ""},
};

const ModeInfo &modeInfo(Mode m) {
    for (const auto &i : kModes)
        if (i.mode == m)
            return i;
    return kModes[0];
}

bool takes(const OptionInfo &o, Mode m) { return (o.modes & (1u << static_cast<int>(m))) != 0; }

// The option `id` as a mode takes it, or nullptr.
const OptionInfo *optionOf(int id, Mode m) {
    for (const auto &o : options())
        if (o.id == id && takes(o, m))
            return &o;
    return nullptr;
}

// The mode a first word names; Raw for any other.
Mode modeOf(const char *word) {
    for (const auto &m : kModes)
        if (*m.word && strcmp(word, m.word) == 0)
            return m.mode;
    return Mode::Raw;
}

bool number(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The option as the user wrote it, without a value after "=".
std::string written(const char *arg) {
    std::string s = arg ? arg : "";
    return s.substr(0, s.find('='));
}

// Whether an option's value is an option of the line instead ("--operator", "-h").
bool isOption(const char *value) {
    return strncmp(value, "--", 2) == 0 || strcmp(value, "-h") == 0;
}

} // namespace

bool serialClean(const std::string &given, std::string *serial, std::string *error) {
    size_t from = 0, to = given.size();
    while (from < to && isspace(static_cast<unsigned char>(given[from])))
        from++;
    while (to > from && isspace(static_cast<unsigned char>(given[to - 1])))
        to--;
    std::string s = given.substr(from, to - from);
    if (s.empty())
        return *error = "--serial is blank", false;
    for (char ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return *error = "--serial has a control character (" +
                            fmt("0x%02x", static_cast<unsigned char>(ch)) + ")",
                   false;
    *serial = s;
    return true;
}

bool parseCommandLine(int argc, char **argv, CommandLine *out, std::string *error) {
    CommandLine c;
    int first = 1;
    if (argc >= 2 && modeOf(argv[1]) != Mode::Raw)
        c.mode = modeOf(argv[1]), first = 2;
    out->mode = c.mode; // known to the caller's message even when refused

    std::vector<struct option> longs;
    for (const auto &o : options())
        if (takes(o, c.mode))
            longs.push_back({o.name, o.value ? required_argument : no_argument, nullptr, o.id});
    longs.push_back({nullptr, 0, nullptr, 0});

    // getopt_long reads argv[1] on; the mode's word stays out of it as argv[0] does.
    std::vector<char *> av(argv + first - 1, argv + argc);
    av.push_back(nullptr);
    int ac = static_cast<int>(av.size()) - 1;
    optind = 0; // a fresh scan (every call, the tests' included)
    opterr = 0;
    std::set<int> given; // the options given (the last time with a value, if they take one)
    std::set<int> seen;  // the options written, to refuse one written twice
    for (;;) {
        int id = getopt_long(ac, av.data(), ":h", longs.data(), nullptr);
        if (id == -1)
            break;
        // The element just read: the option of an error.
        const char *arg = av[optind > 0 && optind <= ac ? optind - 1 : 0];
        // The option itself: the element before its value when the value stands apart.
        if (optarg && optarg == arg && optind >= 2)
            arg = av[optind - 2];
        long v = 0;
        if (id != ':' && id != '?' && !seen.insert(id).second)
            return *error = shortName(written(arg)) + " is given twice", false;
        // "--serial --operator": a value forgotten, the next option read as it.
        if (optarg && isOption(optarg))
            return *error = shortName(written(arg)) + " needs a value, not the option " +
                            shortName(written(optarg)),
                   false;
        if (optarg && *optarg == '\0')
            given.erase(id);
        else
            given.insert(id);
        switch (id) {
        case kHelp:
            c.help = true;
            break;
        case kVersion:
            c.version = true;
            break;
        case kName:
            c.name = optarg;
            break;
        case kTimeout:
            if (!number(optarg, 1, 3600000, &v))
                return *error = "bad --timeout " + shortName(optarg) + " (1..3600000 ms)", false;
            c.timeoutMs = static_cast<int>(v);
            break;
        case kExpectPid:
            if (!number(optarg, 1, 0x3fffffff, &v))
                return *error = "bad --expect-pid " + shortName(optarg), false;
            c.expectPid = static_cast<pid_t>(v);
            break;
        case kHandset: {
            station::HandsetAddress address;
            std::string why;
            if (!station::parseHandset(optarg, &address, &why))
                return *error = why, false;
            c.handset = optarg;
            break;
        }
        case kRelay:
            c.relay = optarg;
            break;
        case kLabel:
            // A label is read as a serial is: blanks trimmed, no control character.
            if (!serialClean(optarg, &c.label, error)) {
                size_t at = error->find("--serial");
                if (at != std::string::npos)
                    error->replace(at, 8, "--label");
                return false;
            }
            break;
        case kProfile:
            c.profile = optarg;
            break;
        case kStation:
            c.station = optarg;
            break;
        case kSerial:
            if (!serialClean(optarg, &c.serial, error))
                return false;
            break;
        case kJson:
            c.json = optarg;
            break;
        case kJunit:
            c.junit = optarg;
            break;
        case kOperator:
            c.operatorName = optarg;
            break;
        case kAsk:
            c.ask = true;
            break;
        case kAnswers:
            c.answers = optarg;
            break;
        case kStopOnFail:
            c.stopOnFail = true;
            break;
        case kSequential:
            c.sequential = true;
            break;
        case kStore:
            c.store = optarg;
            break;
        case kSpool:
            c.spool = optarg;
            break;
        case kSalvage:
            c.salvage = optarg;
            break;
        case kSince:
            c.since = optarg;
            break;
        case kUntil:
            c.until = optarg;
            break;
        case kJsonOut:
            c.jsonOut = true;
            break;
        case kHtml:
            c.html = optarg;
            break;
        case kReports:
            c.reports = optarg;
            break;
        case kKeepNothing:
            c.keepNothing = true;
            break;
        case kExtract:
            c.extract = optarg;
            break;
        case kAttachments:
            c.attachments = true;
            break;
        case kBefore:
            c.before = optarg;
            break;
        case kFactory:
            c.factory = true;
            break;
        case kReason:
            c.reason = optarg;
            break;
        case kRunMode: {
            std::string m = optarg;
            bool golden = c.mode == Mode::Yield && m == "golden";
            if (m != "production" && m != "engineering" && !golden)
                return *error = "bad --mode " + shortName(m) +
                                (c.mode == Mode::Yield ? " (production, engineering or golden)"
                                                       : " (production or engineering)"),
                       false;
            c.runMode = m;
            break;
        }
        case kView: {
            std::string address;
            int port = 0;
            if (!parseViewAddress(optarg, &address, &port))
                return *error = "bad --view " + shortName(optarg) + " ([ADDR:]PORT)", false;
            c.view = optarg;
            break;
        }
        case ':':
            return *error = shortName(written(arg)) + " needs a value", false;
        default: {
            // An unknown option, or a value given to one that takes none.
            std::string w = written(arg);
            for (const auto &o : options())
                if (w == std::string("--") + o.name && takes(o, c.mode) && !o.value)
                    return *error = w + " takes no value", false;
            if (w.compare(0, 2, "--") != 0 && optopt > 0 && optopt < 256)
                w = std::string("-") + static_cast<char>(optopt);
            return *error = "unknown option " + shortName(w), false;
        }
        }
    }
    for (int i = optind; i < ac; i++)
        c.operands.push_back(av[i]);
    if (!c.help && !c.version) {
        if ((c.mode == Mode::List || c.mode == Mode::Sync || c.mode == Mode::Yield ||
             c.mode == Mode::Line) &&
            !c.operands.empty())
            return *error = std::string(modeName(c.mode)) + " takes no operand (\"" +
                            shortName(c.operands[0]) + "\")",
                   false;
        if (c.mode == Mode::Import && c.operands.empty())
            return *error = "no report files named", false;
        if (c.mode == Mode::Prune && !c.operands.empty())
            return *error = std::string(modeName(c.mode)) + " takes no operand (\"" +
                            shortName(c.operands[0]) + "\")",
                   false;
        if (c.mode == Mode::Attachments && c.operands.size() != 1)
            return *error = c.operands.empty()
                                ? "no run id named"
                                : "one run id, not " + std::to_string(c.operands.size()),
                   false;
        if (c.mode == Mode::Release && c.operands.size() != 1)
            return *error = c.operands.empty() ? std::string("no serial named")
                                               : "one serial at a time (\"" +
                                                     shortName(c.operands[1]) + "\" besides)",
                   false;
        if (c.mode == Mode::Release && !serialClean(c.operands[0], &c.operands[0], error))
            return false;
        if (c.mode == Mode::Release && station::trimmed(c.reason).empty())
            return *error = "--reason is blank", false;
        // sync --factory alone publishes the outbox: no spool nor store needed then.
        bool outboxOnly =
            c.factory && !given.count(kSpool) && !given.count(kStore) && !given.count(kSalvage);
        // What the mode needs (the first missing by OptionId: --store before --spool), then
        // what goes only with another option.
        const OptionInfo *missing = nullptr;
        // sync reads the spool or, with --salvage, a spool moved aside: one of them.
        if (given.count(kSalvage) && given.count(kSpool))
            return *error = "--salvage goes without --spool", false;
        for (const auto &o : options())
            if (takes(o, c.mode) && o.needed && !given.count(o.id) &&
                !(o.id == kSpool && given.count(kSalvage)) &&
                !(outboxOnly && (o.id == kSpool || o.id == kStore)) &&
                (!missing || o.id < missing->id))
                missing = &o;
        if (missing)
            return *error = std::string("--") + missing->name + " is needed", false;
        for (const auto &o : options())
            if (takes(o, c.mode) && o.needs && given.count(o.id) && !given.count(o.needs))
                return *error = std::string("--") + o.name + " needs --" +
                                optionOf(o.needs, c.mode)->name,
                       false;
        // A line keeps its runs in the store or the reports; one that keeps nothing says so.
        if (c.mode == Mode::Line) {
            bool keeps = given.count(kStore) || given.count(kReports);
            if (!keeps && !c.keepNothing)
                return *error = "the line would keep nothing of its runs: --store URL, --reports "
                                "DIR, or --keep-nothing to run so",
                       false;
            if (keeps && c.keepNothing)
                return *error = "--keep-nothing goes without --store and --reports", false;
        }
        if (c.mode == Mode::Raw) {
            if (c.operands.empty())
                return *error = "no requests", false;
            for (const auto &r : c.operands) {
                uint8_t sub = 0;
                std::vector<uint8_t> payload;
                if (!station::parseRequest(r, &sub, &payload))
                    return *error = "bad request '" + shortName(r) + "' (expected SUB:HEX)", false;
                size_t size = station::kHeaderSize + payload.size();
                if (size > station::kMaxFrameSize)
                    return *error = "request '" + shortName(r) + "' makes a frame of " +
                                    std::to_string(size) + " bytes, over the daemon's read of " +
                                    std::to_string(station::kMaxFrameSize) + " (at most " +
                                    std::to_string(station::kMaxFrameSize - station::kHeaderSize) +
                                    " payload bytes)",
                           false;
            }
        }
    }
    *out = c;
    return true;
}

const char *modeName(Mode mode) { return modeInfo(mode).word; }

namespace {

// The synopsis's lines are at most this wide.
const size_t kUsageWidth = 82;
// An option's line: its name and value in a column of this width, its help after two spaces.
const int kLabelWidth = 17;

// "--store URL", "--ask".
std::string labelOf(const OptionInfo &o) {
    return std::string("--") + o.name + (o.value ? std::string(" ") + o.value : "");
}

// The option as the synopsis shows it: "--store URL", "[--json FILE]", and the options that go
// only with it inside its brackets: "[--store URL [--spool PATH]]".
std::string synopsisItem(const OptionInfo &o, Mode m) {
    std::string item = labelOf(o);
    for (const auto &with : options())
        if (with.needs == o.id && takes(with, m))
            item += " " + synopsisItem(with, m);
    return o.needed ? item : "[" + item + "]";
}

// The synopsis of a mode as words: the operands before, the options, the operands after. With
// `brief`, the options it needs and "[OPTIONS]" for the others.
std::vector<std::string> synopsisWords(Mode m, bool brief) {
    const ModeInfo &mi = modeInfo(m);
    std::vector<std::string> words;
    if (*mi.before)
        words.push_back(mi.before);
    bool others = false;
    for (const auto &o : options()) {
        if (!takes(o, m) || o.hidden || (o.needs && optionOf(o.needs, m)))
            continue;
        if (brief && !o.needed)
            others = true;
        else
            words.push_back(synopsisItem(o, m));
    }
    if (others)
        words.push_back("[OPTIONS]");
    if (*mi.after)
        words.push_back(mi.after);
    return words;
}

// `lead` and the words, folded within kUsageWidth under the first word; the lines end in "\n".
std::string folded(const std::string &lead, const std::vector<std::string> &words) {
    std::string text = lead;
    size_t line = lead.size(); // the last line's width
    for (const auto &w : words) {
        if (line > lead.size() && line + 1 + w.size() > kUsageWidth) {
            text += "\n" + std::string(lead.size(), ' ');
            line = lead.size();
        }
        text += " " + w;
        line += 1 + w.size();
    }
    return text + "\n";
}

std::string commandOf(Mode m) {
    return *modeName(m) ? std::string("requester ") + modeName(m) : "requester";
}

} // namespace

std::string usageText(Mode mode) {
    const ModeInfo &mi = modeInfo(mode);
    std::string text = folded("usage: " + commandOf(mode), synopsisWords(mode, false)) + mi.about;
    for (const auto &o : options()) {
        if (!takes(o, mode) || o.hidden || o.help.empty())
            continue;
        // A label wider than its column has its help on the lines below.
        std::string label = labelOf(o);
        text += label.size() > static_cast<size_t>(kLabelWidth)
                    ? "  " + label + "\n" + std::string(2 + kLabelWidth + 2, ' ')
                    : fmt("  %-*s  ", kLabelWidth, label.c_str());
        for (char ch : o.help)
            text += ch == '\n' ? "\n" + std::string(2 + kLabelWidth + 2, ' ') : std::string(1, ch);
        text += "\n";
    }
    text += mi.terms;
    if (mode != Mode::Raw)
        return text;
    // The raw mode's usage names the others: whole when a line holds it, else in brief with the
    // way to the whole.
    const std::string indent(strlen("usage: "), ' ');
    for (const auto &m : kModes) {
        if (m.mode == Mode::Raw)
            continue;
        std::string whole = folded(indent + commandOf(m.mode), synopsisWords(m.mode, false));
        if (whole.find('\n') + 1 == whole.size()) {
            text += whole;
            continue;
        }
        std::string brief = folded(indent + commandOf(m.mode), synopsisWords(m.mode, true));
        brief.pop_back();
        text += brief + "   (" + commandOf(m.mode) + " --help)\n";
    }
    return text + indent + "requester --version\n";
}

} // namespace station
