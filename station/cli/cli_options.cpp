// The command line of every mode: one table of options, one getopt_long loop.
#include "cli/cli_options.h"

#include "link/bridge.h"
#include "link/daemon_link.h"
#include "model/format.h"

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

namespace factory {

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
};

// The modes, as bits of an option's `modes`.
enum : unsigned {
    kRaw = 1u << static_cast<int>(Mode::Raw),
    kRun = 1u << static_cast<int>(Mode::Run),
    kList = 1u << static_cast<int>(Mode::List),
    kImport = 1u << static_cast<int>(Mode::Import),
    kSync = 1u << static_cast<int>(Mode::Sync),
    kYield = 1u << static_cast<int>(Mode::Yield),
    kAll = kRaw | kRun | kList | kImport | kSync | kYield,
};

struct OptionInfo {
    const char *name;
    int id;
    bool value;
    unsigned modes; // the modes that take it
};

// A name may stand twice for different modes: run's --json takes a file, yield's is a switch.
const OptionInfo kOptions[] = {
    {"help", kHelp, false, kAll},
    {"version", kVersion, false, kAll},
    {"name", kName, true, kRaw | kRun},
    {"timeout", kTimeout, true, kRaw | kRun},
    {"expect-pid", kExpectPid, true, kRaw | kRun},
    {"handset", kHandset, true, kRaw | kRun},
    {"relay", kRelay, true, kRaw | kRun},
    {"profile", kProfile, true, kRun | kList | kYield},
    {"station", kStation, true, kRun | kSync | kYield},
    {"serial", kSerial, true, kRun},
    {"json", kJson, true, kRun},
    {"json", kJsonOut, false, kYield},
    {"junit", kJunit, true, kRun},
    {"operator", kOperator, true, kRun},
    {"ask", kAsk, false, kRun},
    {"stop-on-fail", kStopOnFail, false, kRun},
    {"sequential", kSequential, false, kRun},
    {"store", kStore, true, kRun | kImport | kSync | kYield},
    {"spool", kSpool, true, kRun | kSync},
    {"since", kSince, true, kYield},
    {"until", kUntil, true, kYield},
    {"html", kHtml, true, kYield},
};

bool takes(const OptionInfo &o, Mode m) { return (o.modes & (1u << static_cast<int>(m))) != 0; }

// The mode a first word names; Raw for any other.
Mode modeOf(const char *word) {
    static const struct {
        const char *word;
        Mode mode;
    } kModes[] = {{"run", Mode::Run},
                  {"list", Mode::List},
                  {"import", Mode::Import},
                  {"sync", Mode::Sync},
                  {"yield", Mode::Yield}};
    for (const auto &m : kModes)
        if (strcmp(word, m.word) == 0)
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

} // namespace

bool parseCommandLine(int argc, char **argv, CommandLine *out, std::string *error) {
    CommandLine c;
    int first = 1;
    if (argc >= 2 && modeOf(argv[1]) != Mode::Raw)
        c.mode = modeOf(argv[1]), first = 2;
    out->mode = c.mode; // known to the caller's message even when refused

    std::vector<struct option> longs;
    for (const auto &o : kOptions)
        if (takes(o, c.mode))
            longs.push_back({o.name, o.value ? required_argument : no_argument, nullptr, o.id});
    longs.push_back({nullptr, 0, nullptr, 0});

    // getopt_long reads argv[1] on; the mode's word stays out of it as argv[0] does.
    std::vector<char *> av(argv + first - 1, argv + argc);
    av.push_back(nullptr);
    int ac = static_cast<int>(av.size()) - 1;
    optind = 0; // a fresh scan (every call, the tests' included)
    opterr = 0;
    for (;;) {
        int id = getopt_long(ac, av.data(), ":h", longs.data(), nullptr);
        if (id == -1)
            break;
        // The element just read: the option of an error.
        const char *arg = av[optind > 0 && optind <= ac ? optind - 1 : 0];
        long v = 0;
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
            req::HandsetSpec spec;
            std::string why;
            if (!req::parseHandset(optarg, &spec, &why))
                return *error = why, false;
            c.handset = optarg;
            break;
        }
        case kRelay:
            c.relay = optarg;
            break;
        case kProfile:
            c.profile = optarg;
            break;
        case kStation:
            c.station = optarg;
            break;
        case kSerial:
            c.serial = optarg;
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
        case ':':
            return *error = shortName(written(arg)) + " needs a value", false;
        default: {
            // An unknown option, or a value given to one that takes none.
            std::string w = written(arg);
            for (const auto &o : kOptions)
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
        if ((c.mode == Mode::List || c.mode == Mode::Sync || c.mode == Mode::Yield) &&
            !c.operands.empty())
            return *error = std::string(modeName(c.mode)) + " takes no operand (\"" +
                            shortName(c.operands[0]) + "\")",
                   false;
        if (c.mode == Mode::Import && c.operands.empty())
            return *error = "no report files named", false;
        if ((c.mode == Mode::Import || c.mode == Mode::Sync || c.mode == Mode::Yield) &&
            c.store.empty())
            return *error = "--store is needed", false;
        if (c.mode == Mode::Sync && c.spool.empty())
            return *error = "--spool is needed", false;
        if (c.mode == Mode::Run && !c.spool.empty() && c.store.empty())
            return *error = "--spool needs --store", false;
        if (c.mode == Mode::Raw) {
            if (c.operands.empty())
                return *error = "no requests", false;
            for (const auto &r : c.operands) {
                uint8_t sub = 0;
                std::vector<uint8_t> payload;
                if (!req::parseRequest(r, &sub, &payload))
                    return *error = "bad request '" + shortName(r) + "' (expected SUB:HEX)", false;
            }
        }
    }
    *out = c;
    return true;
}

const char *modeName(Mode mode) {
    switch (mode) {
    case Mode::Run:
        return "run";
    case Mode::List:
        return "list";
    case Mode::Import:
        return "import";
    case Mode::Sync:
        return "sync";
    case Mode::Yield:
        return "yield";
    case Mode::Raw:
        break;
    }
    return "";
}

std::string usageText(Mode mode) {
    std::string name = req::kDefaultName;
    if (mode == Mode::Import)
        return "usage: requester import FILE... --store URL\n"
               "  stores JSON reports written elsewhere (a handset's static requester)\n"
               "  --store URL       a SQLite file (PATH or sqlite:PATH) or postgresql://... (the\n"
               "                    password from ~/.pgpass or PGPASSWORD)\n";
    if (mode == Mode::Sync)
        return "usage: requester sync --spool PATH --store URL [--station FILE]\n"
               "  forwards the runs that wait in the spool\n"
               "  --spool PATH      the local spool (SQLite) of runs not yet forwarded\n"
               "  --store URL       where they go\n"
               "  --station FILE    the station file (its store_ms)\n";
    if (mode == Mode::Yield)
        return "usage: requester yield --store URL [--profile NAME] [--station NAME]\n"
               "                       [--since TIME] [--until TIME] [--json] [--html FILE]\n"
               "  TIME              UTC, ISO 8601: 2026-12-21, 2026-12-21T05:00:00Z\n"
               "  --json            the figures as JSON on standard output\n"
               "  --html FILE       a page with the charts\n";
    if (mode == Mode::List)
        return "usage: requester list [--profile FILE]\n"
               "  the tests, their instance names and what each checks; with --profile, that\n"
               "  profile's rows with their parameters and limits\n";
    if (mode == Mode::Run)
        return "usage: requester run [--profile FILE] [--station FILE] [--serial SN]\n"
               "                     [--operator NAME] [--json FILE] [--junit FILE] [--ask]\n"
               "                     [--stop-on-fail] [--sequential] [--store URL [--spool PATH]]\n"
               "                     [--name NAME] [--timeout MS] [--expect-pid PID]\n"
               "                     [--handset adb[:SERIAL] | --handset tcp:HOST:PORT]\n"
               "                     [--relay FILE] [TEST...]\n"
               "  --profile FILE    the handset model's tests (default: every test, built in)\n"
               "  --station FILE    the station's name, radios in sight and time-outs\n"
               "  --serial SN       the handset's serial number, for the report\n"
               "  --operator NAME   who runs the station, for the report\n"
               "  --json FILE       also write the report as JSON to FILE\n"
               "  --junit FILE      also write the report as JUnit XML to FILE\n"
               "  --ask             ask the operator (on the terminal) to judge outputs\n"
               "  --stop-on-fail    end the run at the first failed test\n"
               "  --sequential      one test after the other (no radio test in the background)\n"
               "  --store URL       store the run: a SQLite file (PATH, sqlite:PATH) or\n"
               "                    postgresql://... (the password from ~/.pgpass or PGPASSWORD)\n"
               "  --spool PATH      with a server: keep the run here when the server does not\n"
               "                    take it within the station's store_ms; sent on later\n"
               "  --name NAME       abstract socket name to listen on (default " +
               name +
               ")\n"
               "  --timeout MS      wait for the daemon (default: the station's, 30000)\n"
               "  --expect-pid PID  serve only the daemon with this pid\n"
               "  --handset adb[:SERIAL]  the handset on the debug bridge (the one attached,\n"
               "                    or the one with SERIAL), through the relay on it\n"
               "  --handset tcp:HOST:PORT  a port that reaches the relay's socket already\n"
               "  --relay FILE      the relay to push (default: qvrelay beside the requester)\n"
               "  TEST              a test or an instance (gpio, gpio[5]); requester list names "
               "them\n";
    return "usage: requester [--name NAME] [--timeout MS] [--expect-pid PID]\n"
           "                 [--handset adb[:SERIAL] | tcp:HOST:PORT] [--relay FILE] SUB:HEX...\n"
           "  --name NAME       abstract socket name to listen on (default " +
           name +
           ")\n"
           "  --timeout MS      wait for the daemon and for each reply (default 10000)\n"
           "  --expect-pid PID  serve only the daemon with this pid; close other connections\n"
           "  --handset ...     the handset through the debug bridge (requester run --help)\n"
           "  SUB:HEX           sub-command 0..255 and payload bytes in hex, e.g. 0:00\n"
           "       requester run [OPTIONS] [TEST...]   (requester run --help)\n"
           "       requester list [--profile FILE]\n"
           "       requester import FILE... --store URL\n"
           "       requester sync --spool PATH --store URL [--station FILE]\n"
           "       requester yield --store URL [OPTIONS]   (requester yield --help)\n"
           "       requester --version\n";
}

} // namespace factory
