// requester run [--profile FILE] [--station FILE] [--serial SN] [--json FILE] [--ask]
//               [--stop-on-fail] [--sequential] [--name NAME] [--timeout MS] [--expect-pid PID]
//               [TEST...]
// requester list
//
// run plays the engineering-mode server, waits for the daemon and runs the named tests (all of
// the profile's when none are named), printing a line per test and a summary; --json writes the
// same report as a JSON document. --ask with a terminal asks the operator to judge what no reply
// can. The radio tests of the profile's "overlap" run in the background while the others run;
// --sequential runs one test after the other. Exit status, the first that applies: 1 usage or a bad
// profile, station file or report path (nothing run), 2 the link to the daemon lost or never made,
// 4 aborted by a signal, 3 a test failed, 5 a report could not be written, 0.
#include "console.h"
#include "daemon_link.h"
#include "interrupt.h"
#include "output.h"
#include "output_file.h"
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
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct RunOptions {
    std::string name = req::kDefaultName;
    std::string profile, station, serial, json;
    bool ask = false;
    bool stopOnFail = false;
    bool sequential = false;
    int timeoutMs = 0; // 0: the station's connect time-out
    pid_t expectPid = 0;
    std::vector<std::string> tests;
};

int runUsage(const std::string &why) {
    if (!why.empty())
        fprintf(stderr, "requester run: %s\n", why.c_str());
    fprintf(stderr,
            "usage: requester run [--profile FILE] [--station FILE] [--serial SN] [--json FILE]\n"
            "                     [--ask] [--stop-on-fail] [--sequential] [--name NAME]\n"
            "                     [--timeout MS] [--expect-pid PID] [TEST...]\n"
            "  --profile FILE    the handset model's tests (default: every test, built in)\n"
            "  --station FILE    the station's name, radios in sight and time-outs\n"
            "  --serial SN       the handset's serial number, for the report\n"
            "  --json FILE       also write the report as JSON to FILE\n"
            "  --ask             ask the operator (on the terminal) to judge outputs\n"
            "  --stop-on-fail    end the run at the first failed test\n"
            "  --sequential      one test after the other (no radio test in the background)\n"
            "  --timeout MS      wait for the daemon (default: the station's, 30000)\n"
            "  TEST              a test or an instance (gpio, gpio[5]); requester list names "
            "them\n");
    return 1;
}

bool readFile(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

bool number(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

} // namespace

// Standard output, until a write to it fails (a closed pipe, `| head -1`): then nothing more is
// printed and the run goes on.
static bool sOutClosed = false;

// A radio row in the background may end while the operator is asked: its line waits for the
// answer, so that it does not break into the question on the terminal.
static std::mutex sSayLock;
static bool sAsking = false;
static std::vector<std::string> sHeld;

static void say(const std::string &line) {
    if (sOutClosed)
        return;
    if (fputs(line.c_str(), stdout) < 0 || fputc('\n', stdout) < 0 || fflush(stdout) != 0)
        sOutClosed = true;
}

int listMain() {
    for (const auto &t : factory::catalogue())
        printf("%-10s %-22s %s\n", t.name, t.instance, t.checks);
    return 0;
}

int runMain(int argc, char **argv) {
    RunOptions o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool takes = a == "--profile" || a == "--station" || a == "--serial" || a == "--json" ||
                     a == "--name" || a == "--timeout" || a == "--expect-pid";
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
        } else if (a == "--stop-on-fail") {
            o.stopOnFail = true;
        } else if (a == "--sequential") {
            o.sequential = true;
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
    if (items.empty()) {
        fprintf(stderr, "requester run: nothing to run\n");
        return 1;
    }
    if (profile.serialRequired && o.serial.empty()) {
        fprintf(stderr, "requester run: profile %s needs the handset's serial number (--serial)\n",
                profile.name.c_str());
        return 1;
    }
    if (!o.json.empty() && !factory::reportCheck(o.json, &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
    if (o.timeoutMs > 0)
        station.connectMs = o.timeoutMs;

    factory::interruptInstall();
    auto finishRun = [&](factory::Record rec) {
        rec.profileName = profile.name;
        rec.profileSha256 = profile.hash;
        rec.serial = o.serial;
        say(factory::summaryLine(rec));
        int status = rec.exitStatus;
        if (!o.json.empty() && !factory::reportWrite(o.json, factory::reportJson(rec), &error)) {
            fprintf(stderr, "requester run: %s\n", error.c_str());
            if (status == 0)
                status = 5;
        }
        return status;
    };

    req::Server server;
    req::expectPidNoisily(&server, o.expectPid);
    std::string header = "profile " + profile.name + ", " + std::to_string(items.size()) +
                         " tests" + (o.serial.empty() ? "" : ", serial " + o.serial);
    if (server.listen(o.name) != req::Status::Ok) {
        fprintf(stderr, "requester: listen: %s\n", server.error().c_str());
        return finishRun(
            factory::recordWithoutRun(items, station, factory::Result::Skip,
                                      "no link to the daemon (listen: " + server.error() + ")"));
    }
    say(header + "; waiting for the daemon on @" + o.name);
    // A signal while waiting ends the wait.
    server.interruptOn(factory::interruptFd(1));
    req::Status waited = server.waitDaemon(station.connectMs);
    server.interruptOn(-1);
    if (waited != req::Status::Ok) {
        bool signalled = waited == req::Status::Interrupted;
        std::string why =
            signalled ? std::string("waiting for the daemon ended by ") + factory::interruptName()
                      : server.error();
        fprintf(stderr, "requester: waiting for the daemon: %s\n", why.c_str());
        return finishRun(factory::recordWithoutRun(
            items, station, signalled ? factory::Result::Aborted : factory::Result::Skip,
            "no daemon connected (" + why + ")"));
    }

    factory::Operator op;
    bool asking = o.ask && isatty(STDIN_FILENO);
    if (o.ask && !asking)
        fprintf(stderr, "requester run: --ask without a terminal: nobody is asked\n");
    if (asking)
        op.ask = [](const std::string &q, int ms) {
            {
                std::lock_guard<std::mutex> lock(sSayLock);
                sAsking = true;
            }
            factory::Answer a = factory::askTerminal(q, ms, factory::interruptFd(1));
            std::lock_guard<std::mutex> lock(sSayLock);
            sAsking = false;
            for (const auto &line : sHeld)
                say(line);
            sHeld.clear();
            return a;
        };
    op.tell = factory::tellOperator;
    factory::Control control;
    control.aborts = factory::interruptCount;
    control.abortWhy = [] { return std::string(factory::interruptName()); };
    control.abortFd = factory::interruptFd(1);
    control.atOnceFd = factory::interruptFd(2);
    factory::RunSetup setup;
    setup.station = &station;
    setup.op = &op;
    setup.control = &control;
    setup.stopOnFail = o.stopOnFail;
    if (o.sequential)
        setup.overlap.clear();
    else
        setup.overlap = profile.overlap;
    setup.onRow = [](const factory::Row &row) {
        std::lock_guard<std::mutex> lock(sSayLock);
        if (sAsking)
            sHeld.push_back(factory::rowLine(row));
        else
            say(factory::rowLine(row));
    };
    return finishRun(factory::runTests(server, items, setup));
}
