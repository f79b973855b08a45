// requester run [--profile FILE] [--station FILE] [--serial SN] [--operator NAME] [--json FILE]
//               [--junit FILE] [--ask [--answers FD|PATH]] [--stop-on-fail] [--sequential]
//               [--name NAME] [--timeout MS] [--expect-pid PID] [TEST...]
// requester list [--profile FILE]
//
// run plays the engineering-mode server, waits for the daemon and runs the named tests (all of
// the profile's when none are named), printing a line per test and a summary; --json and
// --junit write the same run as a JSON report and as JUnit XML, each checked before anything
// runs and written through a temporary name. --ask with a terminal, or with --answers (a
// station program's answer stream), asks the operator to judge what no reply can. The radio tests
// of the profile's "overlap" run in the background while the others run; --sequential runs one test
// after the other. Exit status, the first that applies: 1 usage or a bad profile, station file or
// report path, a serial refused (nothing run), or the station's set-up through the bridge
// (several handsets and none named, no relay for the handset: nothing run, nothing recorded), 2
// the link to the daemon lost or never made, 4 aborted by a signal, 3 a test failed, 5 a report
// could not be written, 0.
#include "cli/cli_run.h"

#include "cli/cli_files.h"
#include "cli/console.h"
#include "cli/handset_link.h"
#include "cli/interrupt.h"
#ifdef QV_STORE
#include "line/line_store.h"
#endif
#include "link/daemon_link.h"
#include "model/format.h"
#include "model/profile.h"
#include "report/output.h"
#include "run/catalogue.h"
#include "run/rf.h"
#include "run/runner.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

int listMain(const station::CommandLine &c) {
    if (c.profile.empty()) {
        for (const station::TestKind *t : station::catalogue().kinds())
            printf("%-10s %-22s %s\n", t->name, t->instance, t->checks);
        return 0;
    }
    station::Profile profile;
    if (!station::profileLoad("requester list", c.profile, &profile))
        return 1;
    printf("profile %s, %zu rows (sha256 %s)\n", profile.name.c_str(), profile.tests.size(),
           profile.hash.c_str());
    for (const auto &t : profile.tests) {
        std::string params = station::catalogue().describe(t);
        printf("%-24s %-10s %s\n", t.name.c_str(), t.test.c_str(),
               params.empty() ? "-" : params.c_str());
    }
    return 0;
}

int runMain(const station::CommandLine &o) {
    std::string error;
    station::Profile profile;
    if (!station::profileLoad("requester run", o.profile, &profile))
        return 1;
    station::Station station;
    if (!station::stationLoad("requester run", o.station, &station))
        return 1;
    std::vector<station::TestSpec> items;
    if (!station::selectTests(profile, o.operands, &items, &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
    if (items.empty()) {
        fprintf(stderr, "requester run: nothing to run\n");
        return 1;
    }
    station::HandsetLink handset;
    if (!station::handsetCheck(o, &handset, &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
    // Through the bridge the handset's own ro.serialno stands in for a --serial not given.
    bool serialFromHandset = handset.address.kind == station::HandsetAddress::Kind::Adb;
    if (profile.serialRequired && o.serial.empty() && !serialFromHandset) {
        fprintf(stderr, "requester run: profile %s needs the handset's serial number (--serial)\n",
                profile.name.c_str());
        return 1;
    }
    // A --serial that names no unit is the operator's to correct: refused before anything runs.
    std::string refused =
        o.serial.empty() ? "" : station::serialRefusal(profile, station, o.serial);
    if (!refused.empty()) {
        fprintf(stderr, "requester run: %s\n", refused.c_str());
        return 1;
    }
    if (!o.json.empty() && o.json == o.junit) {
        fprintf(stderr, "requester run: --json and --junit name the same file %s\n",
                o.json.c_str());
        return 1;
    }
    // The reports' paths, before anything runs: a report that can't be written is found now.
    if (!station::checkOutputs({o.json, o.junit}, &error)) {
        fprintf(stderr, "requester run: can't create the report %s\n", error.c_str());
        return 1;
    }
    // The answer stream, before anything runs: one that can't be read is found now.
    if (!o.answers.empty() && !station::answersOpen(o.answers, &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
    if (o.timeoutMs > 0)
        station.connectMs = o.timeoutMs;
#ifdef QV_STORE
    if (!o.store.empty() && !station::storeCheck(o.store, o.spool, "requester run: ", &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
#else
    if (!o.store.empty() || !o.spool.empty()) {
        fprintf(stderr, "requester run: this requester has no result store (--store, --spool): "
                        "import its reports at the station\n");
        return 1;
    }
#endif
    std::string name = o.name.empty() ? kDaemonSocketName : o.name;

    station::interruptInstall();
    auto finishRun = [&](station::Record rec) {
        rec.profileName = profile.name;
        rec.profileSha256 = profile.hash;
        rec.serial = o.serial;
        if (handset.bridge) {
            rec.handsetSerial = handset.bridge->handsetSerial();
            rec.bridgeSerial = handset.bridge->serial();
            if (rec.serial.empty() && rec.outcome != station::Outcome::Refused)
                rec.serial = rec.handsetSerial;
        }
        rec.operatorName = o.operatorName;
        say(station::summaryLine(rec));
        bool written = true;
        if (!o.json.empty() && !station::writeOutput(o.json, station::reportJson(rec), &error)) {
            fprintf(stderr, "requester run: can't write the JSON report %s\n", error.c_str());
            written = false;
        }
        if (!o.junit.empty() && !station::writeOutput(o.junit, station::reportJunit(rec), &error)) {
            fprintf(stderr, "requester run: can't write the JUnit report %s\n", error.c_str());
            written = false;
        }
        int status = !written && rec.exitStatus == 0 ? 5 : rec.exitStatus;
#ifdef QV_STORE
        if (!o.store.empty())
            status = station::storeAfterRun(rec, o.store, o.spool, station.storeMs, status);
#endif
        return status;
    };

    station::Server server;
    station::expectPidNoisily(&server, o.expectPid);
    auto header = [&] {
        std::string serial = o.serial;
        if (serial.empty() && handset.bridge)
            serial = handset.bridge->handsetSerial();
        return "profile " + profile.name + ", " + std::to_string(items.size()) + " tests" +
               (serial.empty() ? "" : ", serial " + station::serialShown(serial));
    };
    std::string waitWhat = "the daemon";
    if (handset.throughRelay()) {
        std::string why;
        // No link: the station's set-up (which handset, which relay) is no run of the handset;
        // anything else a run that never reached the daemon.
        bool stationFault = false;
        auto noLink = [&]() {
            if (stationFault) {
                fprintf(stderr, "requester run: %s\n", why.c_str());
                return 1;
            }
            fprintf(stderr, "requester: %s\n", why.c_str());
            return finishRun(station::recordWithoutRun(items, station, station::Result::Skip,
                                                       "no link to the daemon (" + why + ")"));
        };
        if (!station::handsetAttach(&handset, &why, &stationFault))
            return noLink();
        // Without --serial the run's serial is the handset's own: one that names no unit is
        // refused before the relay is even made ready, and the run kept under no serial.
        if (handset.bridge && o.serial.empty()) {
            refused = station::serialRefusal(profile, station, handset.bridge->handsetSerial());
            if (!refused.empty()) {
                fprintf(stderr, "requester run: refused: %s\n", refused.c_str());
                return finishRun(station::recordRefused(items, station, "refused: " + refused));
            }
        }
        if (!station::handsetOpen(&handset, &server, &why, &stationFault))
            return noLink();
        say(header() + "; waiting for the daemon through " + station::handsetWhere(handset));
        waitWhat = "the daemon through the relay";
    } else {
        if (server.listen(name) != station::Status::Ok) {
            fprintf(stderr, "requester: listen: %s\n", server.error().c_str());
            return finishRun(station::recordWithoutRun(
                items, station, station::Result::Skip,
                "no link to the daemon (listen: " + server.error() + ")"));
        }
        say(header() + "; waiting for the daemon on @" + name);
    }
    // A signal while waiting ends the wait.
    server.interruptOn(station::interruptFd(1));
    station::Status waited = server.waitDaemon(station.connectMs);
    server.interruptOn(-1);
    if (waited != station::Status::Ok) {
        bool signalled = waited == station::Status::Interrupted;
        std::string why = signalled
                              ? "waiting for " + waitWhat + " ended by " + station::interruptName()
                              : server.error();
        fprintf(stderr, "requester: waiting for %s: %s\n", waitWhat.c_str(), why.c_str());
        return finishRun(station::recordWithoutRun(
            items, station, signalled ? station::Result::Aborted : station::Result::Skip,
            "no daemon connected (" + why + ")"));
    }

    station::Operator op;
    op.unansweredFails = profile.unansweredFails;
    bool stream = !o.answers.empty();
    bool asking = o.ask && (stream || isatty(STDIN_FILENO));
    if (o.ask && !asking)
        fprintf(stderr, "requester run: --ask without a terminal: nobody is asked\n");
    if (asking)
        op.ask = [stream](const std::string &row, const std::string &q, int ms, std::string *) {
            {
                std::lock_guard<std::mutex> lock(sSayLock);
                sAsking = true;
            }
            station::Answer a = stream ? station::askStream(row, q, ms, station::interruptFd(1))
                                       : station::askTerminal(q, ms, station::interruptFd(1));
            std::lock_guard<std::mutex> lock(sSayLock);
            sAsking = false;
            for (const auto &line : sHeld)
                say(line);
            sHeld.clear();
            return a;
        };
    op.tell = [](const std::string &, const std::string &text) { station::tellOperator(text); };
    station::Control control;
    control.aborts = station::interruptCount;
    control.abortWhy = [] { return std::string(station::interruptName()); };
    control.abortFd = station::interruptFd(1);
    control.atOnceFd = station::interruptFd(2);
    station::RunSetup setup;
    setup.station = &station;
    setup.op = &op;
    setup.control = &control;
    setup.stopOnFail = o.stopOnFail;
    // The RF rows: the tool through the bridge's shell, or the handset's own shell for a
    // requester on it; a forward made by hand reaches no shell (the RF rows SKIP).
    std::unique_ptr<station::Tester> tester;
    if (station.tester.given() && station::hasRfRows(items)) {
        tester = std::make_unique<station::Tester>(station.tester);
        std::string why;
        if (tester->identify(&why))
            say("tester " + station.tester.address() + ": " + tester->idn());
        else
            fprintf(stderr, "requester run: %s\n", why.c_str());
    }
    station::HandsetShell shell;
    if (handset.bridge) {
        station::Bridge *bridge = handset.bridge.get();
        shell = [bridge](const std::string &command, int ms, int abortFd) {
            return bridge->shellRun(command, ms, abortFd);
        };
    } else if (!handset.throughRelay()) {
        shell = station::localShell;
    }
    station::RfSetup rf = station::rfSetupFor(station, "", tester.get(), shell);
    if (shell)
        setup.rf = &rf;
    if (o.sequential)
        setup.overlap.clear();
    else
        setup.overlap = profile.overlap;
    setup.onNote = [](const std::string &line) {
        std::lock_guard<std::mutex> lock(sSayLock);
        say(line);
    };
    setup.onRow = [](const station::Row &row) {
        std::lock_guard<std::mutex> lock(sSayLock);
        if (sAsking)
            sHeld.push_back(station::rowLine(row));
        else
            say(station::rowLine(row));
    };
    return finishRun(station::runTests(server, items, setup));
}
