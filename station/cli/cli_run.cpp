// requester run [--profile FILE] [--station FILE] [--serial SN] [--operator NAME] [--json FILE]
//               [--junit FILE] [--ask [--answers FD|PATH]] [--stop-on-fail] [--sequential]
//               [--mode production|engineering] [--name NAME] [--timeout MS]
//               [--expect-pid PID] [TEST...]
// requester list [--profile FILE]
//
// run plays the engineering-mode server, waits for the daemon and runs the named tests (all of
// the profile's when none are named), printing a line per test and a summary; --json and
// --junit write the same run as a JSON report and as JUnit XML, each checked before anything
// runs and written through a temporary name. --ask with a terminal, or with --answers (a
// station program's answer stream), asks the operator to judge what no reply can. The radio tests
// of the profile's "overlap" run in the background while the others run; --sequential runs one test
// after the other. A golden handset's serial runs the station's golden profile, its run judged
// against its reference. Exit status, the first that applies: 1 usage or a bad profile, station
// file or report path, a profile production may not run, a serial refused (nothing run), or the
// station's set-up through the bridge (several handsets and none named, no relay for the
// handset: nothing run, nothing recorded), 2 the link to the daemon lost or never made, or the
// handset not tested (through the bridge: the profile's "requires", --label; the factory's check,
// the retest limit; nothing run, the run recorded), 4 aborted by a signal, 3 a test failed, 5 a
// report could not be written, 0.
#include "cli/cli_run.h"

#include "cli/cli_files.h"
#include "cli/console.h"
#include "cli/handset_link.h"
#include "cli/interrupt.h"
#ifdef QV_STORE
#include "factory/factory.h"
#include "line/line_store.h"
#endif
#include "link/daemon_link.h"
#include "model/format.h"
#include "model/golden.h"
#include "model/profile.h"
#include "report/output.h"
#include "run/catalogue.h"
#include "run/handset_ready.h"
#include "run/evidence.h"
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

// Whether the handset on the bridge is to be tested: Unfit with *why when its label (--label) is
// not its serial or it misses one of the profile's requirements (a booting one waited for
// first), Ended when a signal ended the wait.
static station::Readiness handsetFit(const station::CommandLine &o, const station::Profile &profile,
                                     const station::Station &station, const station::Bridge &bridge,
                                     std::string *why) {
    if (!o.label.empty()) {
        *why = station::labelMismatch(o.label, bridge.handsetSerial());
        if (!why->empty())
            return station::Readiness::Unfit;
    }
    return station::handsetReadiness(
        bridge, profile.requirements, station.bootMs, station::interruptFd(1),
        [&] {
            say("the handset is booting: waiting up to " + station::secondsText(station.bootMs) +
                " for its boot to complete");
        },
        why);
}

int runMain(const station::CommandLine &o) {
    std::string error;
    station::Profile profile;
    if (!station::profileLoad("requester run", o.profile, &profile))
        return 1;
    station::Station station;
    if (!station::stationLoad("requester run", o.station, &station))
        return 1;
    station::RunMode mode =
        station::runModeFromName(o.runMode).value_or(station::RunMode::Production);
    // A golden handset runs the station's golden profile, whole, whatever profile is given: the
    // serial given, or the handset's own through the bridge (switched to once it is read).
    bool golden = false;
    auto goldenSwitch = [&](const std::string &serial) {
        if (!station::goldenSerial(station, serial))
            return true;
        if (!o.operands.empty()) {
            fprintf(stderr,
                    "requester run: %s is a golden handset: it runs the whole golden "
                    "profile (name no tests)\n",
                    station::serialShown(serial).c_str());
            return false;
        }
        golden = true;
        return station::profileLoad("requester run", station.golden.profile, &profile);
    };
    if (!goldenSwitch(o.serial))
        return 1;
    std::string unapproved = station::profileUnapproved(profile, station);
    if (!golden && mode == station::RunMode::Production && !unapproved.empty()) {
        fprintf(stderr, "requester run: %s\n", unapproved.c_str());
        return 1;
    }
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
    // A label is matched against the serial the bridge reads; a station that scans labels runs
    // no handset without one.
    if (!o.label.empty() && !serialFromHandset) {
        fprintf(stderr, "requester run: --label needs --handset adb[:SERIAL] (the handset's "
                        "serial is read through the bridge)\n");
        return 1;
    }
    if (station.scanSerial && o.label.empty()) {
        fprintf(stderr, "requester run: the station scans each handset's label (scan_serial): "
                        "give it with --label LABEL\n");
        return 1;
    }
    if (station.scanSerial && !serialFromHandset) {
        fprintf(stderr, "requester run: the station scans each handset's label (scan_serial): "
                        "run it through the bridge (--handset adb[:SERIAL])\n");
        return 1;
    }
    if (profile.requirements.any() && !serialFromHandset)
        fprintf(stderr, "requester run: the profile's requirements are checked through the bridge "
                        "alone (--handset adb): not checked\n");
    if (profile.serialRequired && o.serial.empty() && !serialFromHandset) {
        fprintf(stderr, "requester run: profile %s needs the handset's serial number (--serial)\n",
                profile.name.c_str());
        return 1;
    }
    // A --serial that names no unit is the operator's to correct: refused before anything runs.
    std::string refused =
        o.serial.empty() || golden ? "" : station::serialRefusal(profile, station, o.serial);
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
    station::Factory factory;
    bool toFactory = !station.factory.url.empty();
    if ((toFactory && !station::factoryOpen(station.factory, &factory, &error)) ||
        !station::retestCheck(station, o.store, &error)) {
        fprintf(stderr, "requester run: %s: %s\n", o.station.c_str(), error.c_str());
        return 1;
    }
#else
    if (!o.store.empty() || !o.spool.empty()) {
        fprintf(stderr, "requester run: this requester has no result store (--store, --spool): "
                        "import its reports at the station\n");
        return 1;
    }
    if (!station.factory.url.empty() || station.retest.maxFails > 0) {
        fprintf(stderr, "requester run: this requester has no link to the factory's system nor "
                        "store (the station file's \"factory\", \"retest\"): run it at the "
                        "station\n");
        return 1;
    }
#endif
    std::string name = o.name.empty() ? kDaemonSocketName : o.name;

    station::interruptInstall();
    // What the run records besides its rows (the factory not answering, a retest limit not
    // checked), said before it runs.
    std::vector<std::string> notes;
    auto finishRun = [&](station::Record rec) {
        rec.notes.insert(rec.notes.begin(), notes.begin(), notes.end());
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
        rec.mode = mode;
        rec.golden = golden;
        std::string goldenLine;
        if (golden) {
            // Judged before it is kept, its verdict in its record.
#ifdef QV_STORE
            station::goldenJudge(station.golden, o.store, station.storeMs, &rec);
#else
            station::goldenVerify(station.golden, nullptr, &rec);
#endif
            goldenLine = "; golden run " + rec.goldenCheck;
        }
        say(station::summaryLine(rec) + goldenLine);
        for (const std::string &line : station::keptLines(rec))
            say(line);
        bool written = true;
        if (!o.json.empty() && !station::writeOutput(o.json, station::reportJson(rec), &error)) {
            fprintf(stderr, "requester run: can't write the JSON report %s\n", error.c_str());
            written = false;
        }
        // The attachments beside the JSON report, in FILE.d/.
        if (!o.json.empty() && !station::writeAttachments(o.json + ".d", rec, &error)) {
            fprintf(stderr, "requester run: can't write the run's attachments %s\n", error.c_str());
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
        if (toFactory && station.factory.publish) {
            bool kept = true;
            std::string line = station::factoryAfterRun(factory, rec, &kept);
            if (kept)
                say(line);
            else
                fprintf(stderr, "requester run: %s\n", line.c_str());
            if (!kept && status == 0)
                status = 5;
        }
#endif
        return status;
    };
    // Before anything reaches the handset: whether the unit is due here at all (the retest
    // limit, the factory's check). Not: the run not tested, kept as such.
    auto notDue = [&](const std::string &serial) -> std::string {
#ifdef QV_STORE
        station::CheckAsk ask{serial, station.name, "", profile.name, profile.hash, o.operatorName};
        std::string why =
            station::factoryGate(toFactory ? &factory : nullptr, station, o.store, ask, &notes);
        for (const std::string &n : notes)
            fprintf(stderr, "requester run: %s\n", n.c_str());
        if (!why.empty())
            fprintf(stderr, "requester run: %s\n", why.c_str());
        return why;
#else
        (void)serial;
        return "";
#endif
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
            std::string serial = handset.bridge->handsetSerial();
            if (!goldenSwitch(serial))
                return 1;
            if (golden && !station::selectTests(profile, {}, &items, &error)) {
                fprintf(stderr, "requester run: %s\n", error.c_str());
                return 1;
            }
            refused = golden ? "" : station::serialRefusal(profile, station, serial);
            if (!refused.empty()) {
                fprintf(stderr, "requester run: refused: %s\n", refused.c_str());
                return finishRun(station::recordRefused(items, station, "refused: " + refused));
            }
        }
        if (handset.bridge) {
            std::string unfit;
            station::Readiness ready = handsetFit(o, profile, station, *handset.bridge, &unfit);
            if (ready == station::Readiness::Ended) {
                station::Record rec = station::recordWithoutRun(
                    items, station, station::Result::Aborted,
                    std::string("waiting for the handset's boot ended by ") +
                        station::interruptName());
                rec.outcome = station::Outcome::Aborted;
                rec.exitStatus = station::exitStatus(rec);
                return finishRun(rec);
            }
            if (ready == station::Readiness::Unfit) {
                fprintf(stderr, "requester run: not tested: %s\n", unfit.c_str());
                return finishRun(station::recordNotTested(items, station, "not tested: " + unfit));
            }
        }
        std::string due = notDue(
            !o.serial.empty() || !handset.bridge ? o.serial : handset.bridge->handsetSerial());
        if (!due.empty())
            return finishRun(station::recordNotTested(items, station, due));
        if (!station::handsetOpen(&handset, &server, &why, &stationFault))
            return noLink();
        say(header() + "; waiting for the daemon through " + station::handsetWhere(handset));
        waitWhat = "the daemon through the relay";
    } else {
        std::string due = notDue(o.serial);
        if (!due.empty())
            return finishRun(station::recordNotTested(items, station, due));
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
    std::string waitedWhy;
    station::Status waited =
        handset.bridge ? station::daemonAwait(
                             &server, *handset.bridge, station.daemonStart, station.connectMs,
                             [](const std::string &command) {
                                 say("no daemon at the relay: starting it (" + command + ")");
                             },
                             &waitedWhy)
                       : server.waitDaemon(station.connectMs);
    if (!handset.bridge)
        waitedWhy = server.error();
    server.interruptOn(-1);
    if (waited != station::Status::Ok) {
        bool signalled = waited == station::Status::Interrupted;
        std::string why = signalled
                              ? "waiting for " + waitWhat + " ended by " + station::interruptName()
                              : waitedWhy;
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
    // The run's evidence: the handset's logs marked now and taken after the last row, through
    // the bridge or, on the handset's own socket, from its files; the relay at tcp: reaches no
    // file.
    station::EvidencePlan plan = station::evidencePlan(station, profile);
    std::unique_ptr<station::HandsetFiles> files;
    if (handset.bridge)
        files.reset(new station::BridgeFiles(*handset.bridge));
    else if (!handset.throughRelay())
        files.reset(new station::OwnFiles);
    station::EvidenceStart marks = station::evidenceMark(files.get(), plan);
    if (!files && plan.when != station::AttachWhen::Never)
        marks.taken = true;
    setup.mirrorLog = plan.when != station::AttachWhen::Never;
    station::Record rec = station::runTests(server, items, setup);
    if (station::evidenceWanted(plan.when, rec))
        say("taking the run's logs from the handset");
    // A signal ends the taking: the first one when the run ended on its own, else the second.
    if (files)
        files->abortFd = station::interruptFd(rec.outcome == station::Outcome::Aborted ? 2 : 1);
    station::evidenceTake(&rec, files.get(), marks, plan);
    return finishRun(rec);
}
