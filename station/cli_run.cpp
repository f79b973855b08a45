// requester run [--profile FILE] [--station FILE] [--serial SN] [--json FILE] [--ask]
//               [--name NAME] [--timeout MS] [--expect-pid PID] [TEST...]
// requester list
//
// run plays the engineering-mode server, waits for the daemon and runs the named tests (all of
// the profile's when none are named), printing a line per test and a summary; --json writes the
// same report as a JSON document. --ask with a terminal asks the operator to judge what no reply
// can. Exit status: 0 no test failed, 1 usage or a bad profile or station file (nothing run),
// 2 the daemon can't be reached or the link is lost, 3 a test failed.
#include "console.h"
#ifdef QV_STORE
#include "cli_store.h"
#endif
#include "daemon_link.h"
#include "output.h"
#include "profile.h"
#include "runner.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The command line of one run. An empty string means the option was not given; that is how runMain
// chooses between the built-in profile and a file, and decides whether to write JSON or store the
// run.
struct RunOptions {
    std::string name = req::kDefaultName;
    std::string profile, station, serial, json;
    std::string store, spool; // the result store and its local spool
    bool ask = false;
    int timeoutMs = 0; // 0: the station's connect time-out
    // 0 stands for no --expect-pid: the option takes 1 and up, so a 0 can't come from the command
    // line.
    pid_t expectPid = 0;
    std::vector<std::string> tests;
};

// Callers return its result straight from runMain as the exit status. An empty `why` prints the
// text alone, which is how --help uses it.
int runUsage(const std::string &why) {
    if (!why.empty())
        fprintf(stderr, "requester run: %s\n", why.c_str());
    fprintf(stderr,
            "usage: requester run [--profile FILE] [--station FILE] [--serial SN] [--json FILE]\n"
            "                     [--ask] [--name NAME] [--timeout MS] [--expect-pid PID] "
            "[TEST...]\n"
            "  --profile FILE    the handset model's tests (default: every test, built in)\n"
            "  --station FILE    the station's name, radios in sight and time-outs\n"
            "  --serial SN       the handset's serial number, for the report\n"
            "  --json FILE       also write the report as JSON to FILE\n"
            "  --ask             ask the operator (on the terminal) to judge outputs\n"
#ifdef QV_STORE
            "  --store URL       store the run: a SQLite file (PATH, sqlite:PATH) or\n"
            "                    postgresql://... (the password from ~/.pgpass or PGPASSWORD)\n"
            "  --spool PATH      with a server: keep the run here when the server does not\n"
            "                    take it within the station's store_ms; sent on later\n"
#endif
            "  --timeout MS      wait for the daemon (default: the station's, 30000)\n"
            "  TEST              a test or an instance (gpio, gpio[5]); requester list names "
            "them\n");
    return 1;
}

// False when the file can't be opened: *out then keeps its value and the caller prints errno. An
// empty file gives an empty text, left for the parser to judge.
bool readFile(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// The whole text must be a decimal number in lo..hi, both ends included; *out is written only
// then. For --timeout "500" passes, "500ms" is refused because strtol stops at the m, and "0"
// because it is below lo. A number too large for a long comes back as LONG_MAX, which is above the
// hi of both callers.
bool number(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

} // namespace

int listMain() {
    for (const auto &t : factory::catalogue())
        printf("%-10s %-22s %s\n", t.name, t.instance, t.checks);
    return 0;
}

// Options, profile, station file, test selection and store are checked in turn before the server
// listens, so a mistake shows at once and not after the wait for the daemon.
int runMain(int argc, char **argv) {
    RunOptions o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Checked once here so that argv[++i] in the branches below can't run past the end: with
        // "run --name", i is 1 and argc is 2, and the run stops at this check. A new option with a
        // value has to be added to this list as well as to the chain.
        bool takes = a == "--profile" || a == "--station" || a == "--serial" || a == "--json" ||
                     a == "--store" || a == "--spool" || a == "--name" || a == "--timeout" ||
                     a == "--expect-pid";
        if (takes && i + 1 >= argc)
            return runUsage(a + " needs a value");
        long v = 0;
        if (a == "--profile") {
            o.profile = argv[++i];
        } else if (a == "--station") {
            o.station = argv[++i];
        } else if (a == "--serial") {
            o.serial = argv[++i];
        } else if (a == "--json") {
            o.json = argv[++i];
#ifdef QV_STORE
        } else if (a == "--store") {
            o.store = argv[++i];
        } else if (a == "--spool") {
            o.spool = argv[++i];
#endif
        } else if (a == "--name") {
            o.name = argv[++i];
        } else if (a == "--timeout") {
            if (!number(argv[++i], 1, 3600000, &v))
                return runUsage("bad --timeout");
            o.timeoutMs = static_cast<int>(v);
        } else if (a == "--expect-pid") {
            if (!number(argv[++i], 1, 0x3fffffff, &v))
                return runUsage("bad --expect-pid");
            o.expectPid = static_cast<pid_t>(v);
        } else if (a == "--ask") {
            o.ask = true;
        } else if (a == "-h" || a == "--help") {
            return runUsage("");
        } else if (!a.empty() && a[0] == '-') {
            return runUsage("unknown option " + a);
        } else {
            o.tests.push_back(a);
        }
    }

    std::string text, error;
    factory::Profile profile;
    if (o.profile.empty()) {
        profile = factory::builtinProfile();
    } else if (!readFile(o.profile, &text)) {
        fprintf(stderr, "requester run: can't read profile %s: %s\n", o.profile.c_str(),
                strerror(errno));
        return 1;
    } else if (!factory::parseProfile(text, o.profile, &profile, &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
    factory::Station station;
    if (!o.station.empty()) {
        if (!readFile(o.station, &text)) {
            fprintf(stderr, "requester run: can't read station %s: %s\n", o.station.c_str(),
                    strerror(errno));
            return 1;
        }
        if (!factory::parseStation(text, o.station, &station, &error)) {
            fprintf(stderr, "requester run: %s\n", error.c_str());
            return 1;
        }
    }
    std::vector<factory::TestSpec> items;
    if (!factory::selectTests(profile, o.tests, &items, &error))
        return runUsage(error);
    // Comes after parseStation, so the command line wins over the station file.
    if (o.timeoutMs > 0)
        station.connectMs = o.timeoutMs;
#ifdef QV_STORE
    if (!o.spool.empty() && o.store.empty())
        return runUsage("--spool needs --store");
    // Asked before the tests, so that a store found unusable here doesn't cost a whole run.
    if (!o.store.empty() && !storeCheck(o.store, o.spool, &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
#endif

    req::Server server;
    req::expectPidNoisily(&server, o.expectPid);
    if (server.listen(o.name) != req::Status::Ok) {
        fprintf(stderr, "requester: listen: %s\n", server.error().c_str());
        return 2;
    }
    printf("profile %s, %zu tests; waiting for the daemon on @%s\n", profile.name.c_str(),
           items.size(), o.name.c_str());
    // waitDaemon can block for long, and standard output is buffered when it goes to a pipe or a
    // file; without the flush a reader would not learn that the daemon is awaited.
    fflush(stdout);
    if (server.waitDaemon(station.connectMs) != req::Status::Ok) {
        fprintf(stderr, "requester: waiting for the daemon: %s\n", server.error().c_str());
        return 2;
    }

    factory::Operator op;
    // Without a terminal the run still goes on: runTests then gets a null pointer in place of
    // `op`.
    bool asking = o.ask && isatty(STDIN_FILENO);
    if (o.ask && !asking)
        fprintf(stderr, "requester run: --ask without a terminal: nobody is asked\n");
    if (asking) {
        op.ask = factory::askTerminal;
        // Goes to standard error, like the questions of askTerminal, so that standard output keeps
        // to the report lines.
        op.tell = [](const std::string &t) { fprintf(stderr, "  >> %s\n", t.c_str()); };
    }
    // The callback prints and flushes each row as runTests hands it over, so progress can be
    // followed through a pipe too.
    factory::Record rep = factory::runTests(server, items, station, asking ? &op : nullptr,
                                            [](const factory::Row &row) {
                                                printf("%s\n", factory::rowLine(row).c_str());
                                                fflush(stdout);
                                            });
    // runTests sees only the selected items, so the profile's name and hash and the serial are
    // filled in here, before the summary, the JSON and the store use the record.
    rep.profileName = profile.name;
    rep.profileSha256 = profile.hash;
    rep.serial = o.serial;
    printf("%s\n", factory::summaryLine(rep).c_str());
    if (!o.json.empty()) {
        std::ofstream out(o.json, std::ios::binary | std::ios::trunc);
        out << factory::reportJson(rep);
        out.close();
        // Tested after close(), which writes out what is still buffered: a full disk may show only
        // then.
        if (!out) {
            fprintf(stderr, "requester run: can't write %s\n", o.json.c_str());
            return 2;
        }
    }
    int status = factory::exitStatus(rep);
#ifdef QV_STORE
    if (!o.store.empty())
        status = storeAfterRun(rep, o.store, o.spool, station.storeMs, status);
#endif
    return status;
}
