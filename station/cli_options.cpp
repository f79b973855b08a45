// The command line of every mode: one table of options, one getopt_long loop.
#include "cli_options.h"

#include "daemon_link.h"
#include "format.h"

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

namespace factory {

namespace {

// The values getopt_long returns, which the switch in parseCommandLine tells apart. kHelp is the
// letter itself, so -h and --help reach the same case. The others start at 256, above any
// character, so they can't collide with a short option or with getopt's own ':' and '?'.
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
    kVersion,
};

// A row of the option table. value says whether an argument must follow; raw, run and list decide
// whether the option exists in that mode at all.
struct OptionInfo {
    const char *name;
    int id;
    bool value;
    bool raw, run, list; // the modes that take it
};

// The last three columns are raw, run and list: "profile" has false, true, true, so run and list
// take it and the raw mode calls it unknown. A new option needs an id above, a row here, a case in
// the switch and a line in usageText.
const OptionInfo kOptions[] = {
    {"help", kHelp, false, true, true, true},
    {"version", kVersion, false, true, true, true},
    {"name", kName, true, true, true, false},
    {"timeout", kTimeout, true, true, true, false},
    {"expect-pid", kExpectPid, true, true, true, false},
    {"profile", kProfile, true, false, true, true},
    {"station", kStation, true, false, true, false},
    {"serial", kSerial, true, false, true, false},
    {"json", kJson, true, false, true, false},
    {"junit", kJunit, true, false, true, false},
    {"operator", kOperator, true, false, true, false},
    {"ask", kAsk, false, false, true, false},
    {"stop-on-fail", kStopOnFail, false, false, true, false},
    {"sequential", kSequential, false, false, true, false},
};

// A mode that is neither Raw nor Run is given the list column.
bool takes(const OptionInfo &o, Mode m) {
    return m == Mode::Raw ? o.raw : m == Mode::Run ? o.run : o.list;
}

// Reads a whole decimal number from lo to hi, both included; out is written only on success. The
// end pointer refuses trailing text such as "12x", and the test for an empty text is needed
// because strtol gives 0 there without an error.
bool number(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    // strtol reports overflow through errno but never clears it, so an older error would make a
    // good number fail.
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
    // Without "=" find gives npos and the whole element stays; "--timeout=5" becomes "--timeout".
    return s.substr(0, s.find('='));
}

} // namespace

// Collects into a local copy, so out is left untouched on every error. The steps depend on each
// other: the mode picks the options, getopt_long reads them and leaves the operands last, and the
// operands are then checked by mode.
bool parseCommandLine(int argc, char **argv, CommandLine *out, std::string *error) {
    CommandLine c;
    int first = 1;
    // The mode's word counts only as the first argument; a "run" after an option is an operand of
    // the raw mode.
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        c.mode = Mode::Run, first = 2;
    else if (argc >= 2 && strcmp(argv[1], "list") == 0)
        c.mode = Mode::List, first = 2;

    // Only this mode's options are handed to getopt_long, so an option of another mode is refused
    // by the same path as a misspelt one.
    std::vector<struct option> longs;
    for (const auto &o : kOptions)
        if (takes(o, c.mode))
            longs.push_back({o.name, o.value ? required_argument : no_argument, nullptr, o.id});
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    // getopt_long reads argv[1] on; the mode's word stays out of it as argv[0] does.
    std::vector<char *> av(argv + first - 1, argv + argc);
    // The null pointer ends the array as in argv and is not counted in ac: "requester run --ask
    // gpio" gives run, --ask, gpio and an ac of 3.
    av.push_back(nullptr);
    int ac = static_cast<int>(av.size()) - 1;
    optind = 0; // a fresh scan (every call, the tests' included)
    // getopt prints nothing itself; each error goes back to the caller in one string.
    opterr = 0;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' and not as '?', which gives it a
        // message of its own.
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
            // The lower bound of 1 leaves 0 free to mean "not given" in rawMain.
            if (!number(optarg, 1, 3600000, &v))
                return *error = "bad --timeout " + shortName(optarg) + " (1..3600000 ms)", false;
            c.timeoutMs = static_cast<int>(v);
            break;
        case kExpectPid:
            // Both ends pass: 1 and 1073741823 are taken, 0 and 1073741824 refused.
            if (!number(optarg, 1, 0x3fffffff, &v))
                return *error = "bad --expect-pid " + shortName(optarg), false;
            c.expectPid = static_cast<pid_t>(v);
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
        case ':':
            return *error = shortName(written(arg)) + " needs a value", false;
        default: {
            // An unknown option, or a value given to one that takes none.
            std::string w = written(arg);
            // getopt_long returns '?' for both errors, so the table is searched again: "--ask=yes"
            // is cut to "--ask", found as an option without a value, and reported as such.
            for (const auto &o : kOptions)
                if (w == std::string("--") + o.name && takes(o, c.mode) && !o.value)
                    return *error = w + " takes no value", false;
            // Short options can share one element, so the letter comes from optopt: "-hx" is
            // reported as "-x". The upper bound keeps the long options' ids, from 256 on, out of
            // the cast to char.
            if (w.compare(0, 2, "--") != 0 && optopt > 0 && optopt < 256)
                w = std::string("-") + static_cast<char>(optopt);
            return *error = "unknown option " + shortName(w), false;
        }
        }
    }
    // getopt_long has by now moved the operands behind the options in av, so they are taken from
    // optind on, in the order given.
    for (int i = optind; i < ac; i++)
        c.operands.push_back(av[i]);
    // With --help or --version the operands are not checked, so "requester --help" works without a
    // request. The operands of run are not checked here either.
    if (!c.help && !c.version) {
        if (c.mode == Mode::List && !c.operands.empty())
            return *error = "list takes no operand (\"" + shortName(c.operands[0]) + "\")", false;
        if (c.mode == Mode::Raw) {
            if (c.operands.empty())
                return *error = "no requests", false;
            // Parsed only to refuse a bad request before anything is opened; the results are
            // dropped and rawMain parses the text again.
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

std::string usageText(Mode mode) {
    // The same constant that rawMain falls back to, so the default shown in the usage follows it.
    std::string name = req::kDefaultName;
    if (mode == Mode::List)
        return "usage: requester list [--profile FILE]\n"
               "  the tests, their instance names and what each checks; with --profile, that\n"
               "  profile's rows with their parameters and limits\n";
    if (mode == Mode::Run)
        return "usage: requester run [--profile FILE] [--station FILE] [--serial SN]\n"
               "                     [--operator NAME] [--json FILE] [--junit FILE] [--ask]\n"
               "                     [--stop-on-fail] [--sequential] [--name NAME] [--timeout MS]\n"
               "                     [--expect-pid PID] [TEST...]\n"
               "  --profile FILE    the handset model's tests (default: every test, built in)\n"
               "  --station FILE    the station's name, radios in sight and time-outs\n"
               "  --serial SN       the handset's serial number, for the report\n"
               "  --operator NAME   who runs the station, for the report\n"
               "  --json FILE       also write the report as JSON to FILE\n"
               "  --junit FILE      also write the report as JUnit XML to FILE\n"
               "  --ask             ask the operator (on the terminal) to judge outputs\n"
               "  --stop-on-fail    end the run at the first failed test\n"
               "  --sequential      one test after the other (no radio test in the background)\n"
               "  --name NAME       abstract socket name to listen on (default " +
               name +
               ")\n"
               "  --timeout MS      wait for the daemon (default: the station's, 30000)\n"
               "  --expect-pid PID  serve only the daemon with this pid\n"
               "  TEST              a test or an instance (gpio, gpio[5]); requester list names "
               "them\n";
    // The raw usage is also the general one: it names the other modes, and any mode other than
    // List and Run ends here.
    return "usage: requester [--name NAME] [--timeout MS] [--expect-pid PID] SUB:HEX...\n"
           "  --name NAME       abstract socket name to listen on (default " +
           name +
           ")\n"
           "  --timeout MS      wait for the daemon and for each reply (default 10000)\n"
           "  --expect-pid PID  serve only the daemon with this pid; close other connections\n"
           "  SUB:HEX           sub-command 0..255 and payload bytes in hex, e.g. 0:00\n"
           "       requester run [OPTIONS] [TEST...]   (requester run --help)\n"
           "       requester list [--profile FILE]\n"
           "       requester --version\n";
}

} // namespace factory
