// The line end to end: requester line with Debian's real adb client and server and simulated
// handsets on the bridge (simhandset --bridge), several at once. Each test has its own network
// namespace (e2e_main), its loopback up and a server of its own; the handsets are plugged in
// before the server starts, as its first scan of the emulator ports finds them (an unplugged one
// is found again when plugged back in).
#include "line_fixture.h"

#include <httplib.h>

#include <map>
#include <set>

using bridgeline::BridgedHandset;
using linetest::entries;
using linetest::handsetWith;
using linetest::reportFiles;
using linetest::StoredRun;
using linetest::storedRuns;

namespace {

// Quick rows and a question (lcd) that waits for the operator.
const char kProfile[] = R"({"name": "line-demo", "tests": [
  {"test": "version"},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]},
  {"test": "i2c", "reads": [{"bus": 1, "addr": "0x48", "reg": "0x10", "value": "0x5a"}]},
  {"test": "lcd", "value": "0x123456", "hold_ms": 200}
]})";
const char kQuickProfile[] = R"({"name": "line-quick", "tests": [
  {"test": "version"},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]},
  {"test": "keypad", "keys": {"volume-up": 115}}
]})";
// A question nobody answers: the run waits there.
const char kWaitingProfile[] = R"({"name": "line-waiting", "tests": [
  {"test": "version"},
  {"test": "vibrator", "seconds": 1, "hold_ms": 200},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}
]})";

// Four questions one after another.
const char kAskingProfile[] = R"({"name": "line-asking", "tests": [
  {"test": "version"},
  {"test": "lcd", "value": "0x123456", "hold_ms": 0},
  {"test": "lights", "lcd_level": 64, "buttons_level": 255, "hold_ms": 0},
  {"test": "vibrator", "seconds": 1, "hold_ms": 0},
  {"test": "flash", "level": 1, "hold_ms": 0}
]})";
// The run's serial must be the line's own, an odd one or one with a dot first, else refused.
const char kSerialProfile[] = R"({"name": "line-serial", "serial_pattern": "(LINE|\u001b|\\.).*",
  "tests": [{"test": "version"}, {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}]})";

using Line = linetest::LineFixture;

} // namespace

// Four handsets at once: two pass, one fails a row (its GPIO) and is answered no, one is
// unplugged while its question waits (its run ends as a lost link at once, stored) and plugged
// in again (a new run). Each answer reaches its own slot's run and no other; an answer for no
// question is said and left out. Every run is stored once and reported under its serial. Then,
// a round later with every handset gone, the line's descriptors and threads are what they were;
// and Ctrl-C with every slot running aborts each run, stores it, exit 4.
TEST_F(Line, FourHandsetsSideBySide) {
    plugIn({handsetWith("LINE-0001"), handsetWith("LINE-0002", true), handsetWith("LINE-0003"),
            handsetWith("LINE-0004")});
    start(kProfile, R"({"name": "line-1", "timeouts": {"ask_ms": 30000, "connect_ms": 10000}})");
    for (size_t i = 0; i < 4; i++)
        ASSERT_TRUE(asked(emulator(i), "lcd")) << i << said();
    // Every question waits at once: the answers go each to its own slot.
    answer("emulator-5554 lcd y");
    answer("emulator-5556 lcd n");
    answer("emulator-5560 lcd y");
    answer("emulator-5554 lcd y"); // answered already: no question waits for it
    answer("emulator-5554 lcd");   // no answer at all
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass: 4 tests: 4 passed, 0 failed")) << said();
    ASSERT_TRUE(waitFor("emulator-5556 LINE-0002 fail: 4 tests: 2 passed, 2 failed")) << said();
    ASSERT_TRUE(waitFor("emulator-5560 LINE-0004 pass:")) << said();
    EXPECT_NE(err().find("requester line: no question of emulator-5554 lcd waits: "
                         "\"emulator-5554 lcd y\" left out"),
              std::string::npos)
        << said();
    EXPECT_NE(err().find("requester line: expected \"SLOT ROW y|n\", \"SLOT y|n\", \"SLOT "
                         "retest\", \"SLOT abort\" or \"SLOT scan LABEL\", got \"emulator-5554 "
                         "lcd\""),
              std::string::npos)
        << said();
    // Unplugged while its question waits: the run ends now as a lost link, not at the question's
    // time-out.
    auto unplugged = std::chrono::steady_clock::now();
    handsets_[2]->unplug();
    ASSERT_TRUE(waitFor("emulator-5558 LINE-0003 link-lost:")) << said();
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, std::chrono::seconds(15));
    EXPECT_NE(out().find("link to the daemon lost: link lost: the handset left the bridge"),
              std::string::npos)
        << said();
    // Plugged in again (later than a loose cable's return): a new run, which passes.
    std::this_thread::sleep_until(unplugged + std::chrono::seconds(7));
    handsets_[2]->plug();
    ASSERT_TRUE(asked(emulator(2), "lcd", 2)) << said();
    answer("emulator-5558 lcd y");
    ASSERT_TRUE(waitFor("emulator-5558 LINE-0003 pass:")) << said();
    ASSERT_TRUE(waitFor("stored in", 5)) << said();

    std::vector<StoredRun> runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 5u) << said();
    std::set<std::string> ids;
    std::map<std::string, std::vector<std::string>> bySerial;
    for (const auto &r : runs) {
        ids.insert(r.runId);
        bySerial[r.serial].push_back(r.outcome);
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(bySerial["LINE-0001"], std::vector<std::string>{"pass"});
    EXPECT_EQ(bySerial["LINE-0002"], std::vector<std::string>{"fail"});
    EXPECT_EQ(bySerial["LINE-0003"], (std::vector<std::string>{"link-lost", "pass"}));
    EXPECT_EQ(bySerial["LINE-0004"], std::vector<std::string>{"pass"});
    // The reports: JSON and JUnit under the serial, the time and the run id.
    EXPECT_EQ(reportFiles(dir_ + "/reports"), 10);
    for (const auto &r : runs) {
        DIR *d = opendir((dir_ + "/reports").c_str());
        ASSERT_NE(d, nullptr);
        std::string json;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(r.serial + "-", 0) == 0 &&
                name.find("Z-" + r.runId + ".json") != std::string::npos)
                json = name;
        }
        closedir(d);
        ASSERT_FALSE(json.empty()) << r.serial << " " << r.runId;
        nlohmann::json rep =
            nlohmann::json::parse(program::programRead(dir_ + "/reports/" + json), nullptr, false);
        EXPECT_EQ(rep.value("run_id", ""), r.runId);
        EXPECT_EQ(rep.value("serial", ""), r.serial);
        EXPECT_EQ(rep.value("handset_serial", ""), r.serial);
        EXPECT_EQ(rep.value("operator", ""), "Ann");
        EXPECT_EQ(rep.value("outcome", ""), r.outcome);
        if (r.serial == "LINE-0002") {
            // The failed GPIO, and the operator's no reached this run only.
            std::vector<std::string> results;
            for (const auto &t : rep["tests"])
                results.push_back(t.value("result", ""));
            EXPECT_EQ(results, (std::vector<std::string>{"PASS", "FAIL", "PASS", "FAIL"}))
                << rep.dump();
            EXPECT_NE(rep["tests"][3].value("detail", "").find("the operator saw nothing"),
                      std::string::npos);
            // The failed run's attachments in a directory of the report's name beside it, each
            // the size the report lists; the daemon's lines of this run among them.
            std::string kept = dir_ + "/reports/" + json.substr(0, json.size() - 5) + "/";
            ASSERT_FALSE(rep["attachments"].empty()) << rep.dump();
            bool daemonLog = false;
            for (const auto &a : rep["attachments"]) {
                std::string bytes = program::programRead(kept + a.value("name", ""));
                EXPECT_EQ(bytes.size(), a.value("size", 0u)) << a.dump();
                daemonLog = daemonLog || a.value("name", "") == "daemon.log";
            }
            EXPECT_TRUE(daemonLog) << rep["attachments"].dump();
            EXPECT_NE(program::programRead(kept + "daemon.log").find("[ testGpio ++ ]"),
                      std::string::npos);
        } else if (r.outcome == "pass") {
            // A passing run keeps nothing ("attach" on-fail).
            EXPECT_EQ(rep["attachments"], nlohmann::json::array()) << r.serial;
        }
        if (r.serial == "LINE-0001") {
            EXPECT_NE(rep["tests"][3].value("detail", "").find("seen by the operator"),
                      std::string::npos)
                << rep.dump();
        }
    }

    // Every handset gone: the slots' threads joined, their descriptors closed; a round more
    // leaves the line as it was.
    for (auto &h : handsets_)
        h->unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int baseThreads = threads(), baseFds = fds();
    // No forward of a run is left.
    std::string forwards = adb_.run({"forward", "--list"}).out;
    EXPECT_EQ(forwards.find("quilvent_relay"), std::string::npos) << forwards;
    ASSERT_GT(baseThreads, 0);
    for (auto &h : handsets_)
        h->plug();
    for (size_t i = 0; i < 4; i++)
        ASSERT_TRUE(asked(emulator(i), "lcd", i == 2 ? 3 : 2)) << i << said();
    for (size_t i = 0; i < 4; i++)
        answer(emulator(i) + " lcd y");
    ASSERT_TRUE(waitFor("stored in", 9)) << said();
    for (auto &h : handsets_)
        h->unplug();
    EXPECT_TRUE(threadsBackTo(baseThreads))
        << threads() << " threads, " << baseThreads << " before";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(fds(), baseFds);

    // Ctrl-C with every slot running (each waits on its question): every run aborted and
    // stored, exit 4.
    for (auto &h : handsets_)
        h->plug();
    for (size_t i = 0; i < 4; i++)
        ASSERT_TRUE(asked(emulator(i), "lcd", i == 2 ? 4 : 3)) << i << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 13u) << said();
    for (size_t i = 9; i < runs.size(); i++) {
        EXPECT_EQ(runs[i].outcome, "aborted") << i;
        EXPECT_EQ(runs[i].reason, "aborted by SIGINT") << i;
    }
    EXPECT_EQ(count(out(), " aborted: 4 tests:"), 4u) << said();
    EXPECT_EQ(reportFiles(dir_ + "/reports"), 26);
}

// Five handsets, each run under its own serial or refused: one without a serial and one the
// profile's pattern refuses are refused before anything runs (stored and reported under no
// serial, the bridge's name apart, counted apart in the yield), never stored as the bridge's
// name; a serial of escape sequences and a space reaches the terminal escaped, as one word; a
// serial with a dot first still gives reports that a shell's * lists.
TEST_F(Line, TheHandsetsOwnSerial) {
    const std::string odd = "\x1b[2J\x1b[31mLINE 3";
    plugIn({handsetWith("LINE-0001"), handsetWith(""), handsetWith(odd), handsetWith(".LINE-4"),
            handsetWith("OTHER-5")});
    start(kSerialProfile, R"({"name": "line-6"})");
    ASSERT_TRUE(waitFor("stored in", 5)) << said();
    const char kRefused[] = "refused: 2 tests: 0 passed, 0 failed, 0 done, 2 skipped in 0.00 s; ";
    for (const std::string &line : {
             std::string("emulator-5554 LINE-0001 pass: 2 tests: 2 passed"),
             std::string("emulator-5556 \"\" ") + kRefused + "refused: the handset has no serial",
             std::string("emulator-5558 \"\\x1b[2J\\x1b[31mLINE 3\" pass: 2 tests: 2 passed"),
             std::string("emulator-5560 .LINE-4 pass: 2 tests: 2 passed"),
             std::string("emulator-5562 \"\" ") + kRefused +
                 "refused: serial \"OTHER-5\" does not match profile line-serial's pattern",
         })
        EXPECT_NE(out().find(line), std::string::npos) << line << "\n" << said();
    EXPECT_EQ(said().find('\x1b'), std::string::npos) << said();
    EXPECT_NE(err().find("emulator-5556: refused: the handset has no serial"), std::string::npos)
        << said();
    EXPECT_EQ(end(SIGINT), 4) << said();

    std::map<std::string, StoredRun> byBridge;
    for (const StoredRun &r : storedRuns(store()))
        byBridge[r.bridgeSerial] = r;
    ASSERT_EQ(byBridge.size(), 5u) << said();
    const struct {
        const char *bridge;
        std::string serial, outcome;
        const char *named; // the report names' start
    } kRuns[] = {
        {"emulator-5554", "LINE-0001", "pass", "LINE-0001-"},
        {"emulator-5556", "", "refused", "serial+e3b0c442-"},
        {"emulator-5558", odd, "pass", "2J31mLINE3+"},
        {"emulator-5560", ".LINE-4", "pass", "LINE-4+"},
        {"emulator-5562", "", "refused", "serial+e3b0c442-"},
    };
    // Every report is seen (no hidden file), each under its run's serial.
    EXPECT_EQ(reportFiles(dir_ + "/reports"), 10);
    for (const auto &c : kRuns) {
        SCOPED_TRACE(c.bridge);
        const StoredRun &r = byBridge[c.bridge];
        EXPECT_EQ(r.serial, c.serial);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.reason.rfind("refused: ", 0) == 0, c.outcome == "refused") << r.reason;
        std::string json;
        DIR *d = opendir((dir_ + "/reports").c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.find("Z-" + r.runId + ".json") != std::string::npos)
                json = name;
        }
        closedir(d);
        EXPECT_EQ(json.rfind(c.named, 0), 0u) << json;
        nlohmann::json rep =
            nlohmann::json::parse(program::programRead(dir_ + "/reports/" + json), nullptr, false);
        EXPECT_EQ(rep.value("serial", "?"), c.serial);
        EXPECT_EQ(rep.value("bridge_serial", ""), c.bridge);
        EXPECT_EQ(rep.value("outcome", ""), c.outcome);
        EXPECT_EQ(rep.value("exit_status", -1), c.outcome == "refused" ? 1 : 0);
    }
    // The yield: three handsets, the two refused runs the station's, by their reasons.
    std::string yield = dir_ + "/yield.out";
    EXPECT_EQ(program::programRun(QV_REQUESTER_BIN, {"yield", "--store", store()}, yield), 0);
    std::string y = program::programRead(yield);
    EXPECT_NE(y.find("runs 5 "), std::string::npos) << y;
    EXPECT_NE(y.find(", handsets 3\n"), std::string::npos) << y;
    EXPECT_NE(y.find("runs the station ended or refused (a lost link, an abort, a refusal): 2"),
              std::string::npos)
        << y;
    EXPECT_NE(y.find("refused: the handset has no serial"), std::string::npos) << y;
}

// Named slots: a handset in a slot runs under the slot's name, one outside every slot is not
// run; the end lines and prompts carry the slot's name.
TEST_F(Line, NamedSlots) {
    plugIn({handsetWith("LINE-0001"), handsetWith("LINE-0002"), handsetWith("LINE-0003")});
    start(kQuickProfile, R"({"name": "line-2", "slots": [
            {"name": "A1", "serial": "emulator-5554"}, {"name": "A2", "serial": "emulator-5556"},
            {"name": "A3", "usb": "1-1.4"}]})");
    ASSERT_TRUE(waitFor("A1 LINE-0001 pass: 3 tests: 3 passed")) << said();
    ASSERT_TRUE(waitFor("A2 LINE-0002 pass: 3 tests: 3 passed")) << said();
    ASSERT_TRUE(waitFor("stored in", 2)) << said();
    // The key to press, on the terminal under the slot's name.
    EXPECT_NE(err().find("  >> A1: press volume-up\n"), std::string::npos) << said();
    EXPECT_NE(err().find("  >> A2: press volume-up\n"), std::string::npos) << said();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(end(SIGTERM), 4) << said();
    EXPECT_EQ(out().find("LINE-0003"), std::string::npos) << said();
    EXPECT_EQ(storedRuns(store()).size(), 2u);
}

// The bridge's server killed in the middle of a run: that run ends as a lost link, stored; the
// line follows the new server and connects its TCP handset to it again.
TEST_F(Line, BridgeServerRestarted) {
    // A port outside the emulators': the handset is reached with adb connect.
    handsets_.emplace_back(new BridgedHandset(handsetWith("LINE-0009"), "6101"));
    ASSERT_EQ(adb_.run({"connect", "127.0.0.1:6101"}).status, 0);
    ASSERT_TRUE(adb_.waitFor("127.0.0.1:6101", "device", 10000)) << adb_.run({"devices"}).out;
    start(kWaitingProfile, R"({"name": "line-3"})");
    ASSERT_TRUE(waitFor("(answer: 127.0.0.1:6101 vibrator y|n)", 1, true)) << said();
    EXPECT_EQ(adb_.run({"kill-server"}).status, 0);
    ASSERT_TRUE(waitFor("127.0.0.1:6101 LINE-0009 link-lost:")) << said();
    EXPECT_NE(out().find("link lost: the bridge's server ended"), std::string::npos) << said();
    ASSERT_TRUE(waitFor("stored in")) << said();
    // Connected again by the line, not by the test.
    EXPECT_TRUE(adb_.waitFor("127.0.0.1:6101", "device", 20000))
        << adb_.run({"devices"}).out << said();
    EXPECT_EQ(end(SIGHUP), 4) << said();
    std::vector<StoredRun> runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 1u) << said();
    EXPECT_EQ(runs[0].outcome, "link-lost");
}

// A second signal right after the first: the runs end at once, their records still stored and
// reported, exit 4.
TEST_F(Line, SecondSignalEndsAtOnce) {
    plugIn({handsetWith("LINE-0001"), handsetWith("LINE-0002")});
    start(kWaitingProfile, R"({"name": "line-4"})");
    for (size_t i = 0; i < 2; i++)
        ASSERT_TRUE(asked(emulator(i), "vibrator")) << i << said();
    kill(pid_, SIGTERM);
    EXPECT_EQ(end(SIGTERM), 4) << said();
    std::vector<StoredRun> runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 2u) << said();
    for (const auto &r : runs) {
        EXPECT_EQ(r.outcome, "aborted") << r.serial;
        EXPECT_EQ(r.reason.rfind("aborted by SIGTERM", 0), 0u) << r.reason;
    }
    EXPECT_EQ(reportFiles(dir_ + "/reports"), 4);
}

// A bridge client that gives no track-devices: the line polls the list instead, and still sees
// a handset leave and come back (a new run).
TEST_F(Line, PollsWithoutTracking) {
    std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string adb = program::programWrite(
        bin, "adb",
        std::string("#!/bin/sh\n[ \"$1\" = track-devices ] && exit 1\nexec ") + QV_ADB_BIN +
            " \"$@\"\n");
    ASSERT_EQ(chmod(adb.c_str(), 0755), 0);
    plugIn({handsetWith("LINE-0001")});
    start(kQuickProfile, R"({"name": "line-5"})", {},
          bin + ":" + std::string(getenv("PATH") ? getenv("PATH") : ""));
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:")) << said();
    EXPECT_NE(err().find("requester line: the bridge's list is polled: adb track-devices -l gives "
                         "none"),
              std::string::npos)
        << said();
    handsets_[0]->unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    handsets_[0]->plug();
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:", 2)) << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    EXPECT_EQ(storedRuns(store()).size(), 2u);
}

// The answers from a FIFO that writer after writer opens, answers one question and closes (the
// last writer's line without its newline), and from standard input: the slot's name in any case,
// the slot alone for its one question. A writer's end is no end of the FIFO; the end of standard
// input is said once.
TEST_F(Line, AnswersFromAFifoOfSeveralWritersAndStandardInput) {
    std::string fifo = dir_ + "/answers";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    answerSource_ = fifo;
    stdinPipe_ = true;
    plugIn({handsetWith("LINE-0001")});
    start(kAskingProfile, R"({"name": "line-6", "timeouts": {"ask_ms": 30000}})");
    ASSERT_TRUE(asked(emulator(0), "lcd")) << said();
    fifoWriter(fifo, "EMULATOR-5554 lcd y\n");
    ASSERT_TRUE(asked(emulator(0), "lights")) << said();
    fifoWriter(fifo, "emulator-5554 lights y\n");
    ASSERT_TRUE(asked(emulator(0), "vibrator")) << said();
    typed("Emulator-5554 y");
    ASSERT_TRUE(asked(emulator(0), "flash")) << said();
    close(stdin_);
    stdin_ = -1;
    const std::string ended = "requester line: standard input ended: no more answers from it\n";
    ASSERT_TRUE(waitFor(ended, 1, true)) << said();
    fifoWriter(fifo, "emulator-5554 flash y");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass: 5 tests: 5 passed, 0 failed")) << said();
    for (const char *row : {"lcd", "lights", "vibrator", "flash"})
        EXPECT_NE(err().find(std::string("emulator-5554: ") + row + ": y (answered)"),
                  std::string::npos)
            << row << "\n"
            << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    EXPECT_EQ(count(err(), ended), 1u) << said();
    EXPECT_EQ(count(err(), " ended: no more answers"), 1u) << said();
}

// Without --relay the line finds the build's relays and pushes each handset the one for its ABI;
// a handset whose ABI has none is the station's fault: its slot says so once, nothing of it is
// stored or reported, and the other slots run on.
TEST_F(Line, HandsetWithoutARelay) {
    relay_.clear();
    nlohmann::json odd = nlohmann::json::parse(handsetWith("LINE-0002"));
    odd["handset"]["properties"]["ro.product.cpu.abi"] = "mips";
    plugIn({handsetWith("LINE-0001"), odd.dump()});
    start(kQuickProfile, R"({"name": "line-6"})");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass: 3 tests: 3 passed")) << said();
    ASSERT_TRUE(waitFor("emulator-5556: not run: no relay for the handset's ABI mips", 1, true))
        << said();
    ASSERT_TRUE(waitFor("stored in")) << said();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(end(SIGINT), 4) << said();
    EXPECT_EQ(count(err(), "not run:"), 1u) << "not tried again while it stays: " << said();
    EXPECT_EQ(out().find("LINE-0002"), std::string::npos) << said();
    std::vector<StoredRun> runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 1u) << said();
    EXPECT_EQ(runs[0].serial, "LINE-0001");
    EXPECT_EQ(entries(dir_ + "/reports"), 2);
}

// Refused before anything runs (exit 1), each saying what is wrong in the words of what was given:
// a line that would keep nothing of its runs, a reports directory or a store's directory that is
// not there, a station file with no slot in its "slots" or a number given as a text.
TEST_F(Line, RefusedBeforeAnything) {
    std::string profile = program::programWrite(dir_, "profile.json", kQuickProfile);
    std::string station = program::programWrite(dir_, "station.json", R"({"name": "line-7"})");
    std::string file = program::programWrite(dir_, "file", "");
    const struct {
        std::vector<std::string> args;
        std::string station; // "" the plain one, else this one's text
        std::string says;
    } kCases[] = {
        {{},
         "",
         "requester line: the line would keep nothing of its runs: --store URL, --reports "
         "DIR, or --keep-nothing to run so"},
        {{"--reports", dir_ + "/missing"},
         "",
         "requester line: can't write reports in " + dir_ + "/missing: no such directory\n"},
        {{"--reports", file},
         "",
         "requester line: can't write reports in " + file + ": not a directory\n"},
        {{"--store", dir_ + "/missing/r.db"},
         "",
         "requester line: " + dir_ + "/missing/r.db: no such directory " + dir_ + "/missing\n"},
        {{"--reports", dir_ + "/reports"},
         R"({"name": "line-7", "slots": []})",
         "odd.json: key \"slots\": expected at least one slot"},
        {{"--reports", dir_ + "/reports"},
         R"({"name": "line-7", "timeouts": {"ask_ms": "30000"}})",
         "odd.json: timeouts: key \"ask_ms\": expected a number, not the text \"30000\""},
        // Production runs only the station's approved profiles; a golden profile must be there.
        {{"--reports", dir_ + "/reports"},
         R"({"name": "line-7", "approved_profiles": [")" + std::string(64, 'f') + R"("]})",
         ") is not one of the station's approved profiles: production runs only those (--mode "
         "engineering for a trial)\n"},
        {{"--reports", dir_ + "/reports"},
         R"({"name": "line-7", "golden": {"serials": ["G1"], "profile": "gone.json"}})",
         "requester line: can't read profile " + dir_ + "/gone.json"},
    };
    for (const auto &c : kCases) {
        // A line not refused runs until a signal: ended after a while, it fails the case.
        std::vector<std::string> args = {
            "20",
            QV_REQUESTER_BIN,
            "line",
            "--profile",
            profile,
            "--station",
            c.station.empty() ? station : program::programWrite(dir_, "odd.json", c.station)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string log = dir_ + "/refused.txt";
        EXPECT_EQ(program::programRun("/usr/bin/timeout", args, log), 1) << c.says;
        std::string said = program::programRead(log);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find(".line-check"), std::string::npos) << said;
    }
    EXPECT_EQ(entries(dir_ + "/reports"), 0);
    EXPECT_NE(access((dir_ + "/missing").c_str(), F_OK), 0);
}

// The view's threads that can't be had (its first, one of its workers, its gate, the last it
// starts; then every one): the line says so as a station error and ends, exit 1, before it runs
// anything (the handset plugged in stays unrun); it never ends in std::terminate with some of
// the view's threads running.
TEST_F(Line, ViewWithoutItsThreads) {
    plugIn({handsetWith("LINE-0001")});
    for (const char *fault :
         {"pthread_create@1", "pthread_create@6", "pthread_create@16", "pthread_create@1-"}) {
        SCOPED_TRACE(fault);
        env_ = {"LD_PRELOAD=" QV_FAULT_LIB, std::string("QV_FAULT=") + fault,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
        start(kQuickProfile, R"({"name": "line-6"})", {"--view", "127.0.0.1:8088"});
        int status = bridgeline::AdbServer::finish(pid_, 60000);
        pid_ = -1;
        EXPECT_EQ(status, 1) << said();
        EXPECT_NE(err().find("requester line: the view at 127.0.0.1:8088: no thread to serve it: "),
                  std::string::npos)
            << said();
        EXPECT_EQ(out().find("view: http"), std::string::npos) << said();
        EXPECT_EQ(out().find("LINE-0001"), std::string::npos) << said();
    }
    EXPECT_TRUE(storedRuns(store()).empty());
}

// The line's own wait failing (its poll(), made to fail by a preloaded stand-in once the line
// runs) is no signal: the line says why and ends with exit 1, not the signals' 4.
TEST_F(Line, ItsWaitFailing) {
    std::string failNow = dir_ + "/fail-poll";
    env_ = {"LD_PRELOAD=" QV_POLL_FAIL_PRELOAD, "QV_POLL_FAIL=" + failNow};
    start(kQuickProfile, R"({"name": "line-8"})");
    ASSERT_TRUE(waitFor("following the bridge")) << said();
    program::programWrite(dir_, "fail-poll", "");
    int status = bridgeline::AdbServer::finish(pid_, 60000);
    pid_ = -1;
    EXPECT_EQ(status, 1) << said();
    EXPECT_NE(err().find("requester line: can't wait for the bridge or a signal: poll: " +
                         std::string(strerror(ENOMEM)) + "\n"),
              std::string::npos)
        << said();
    EXPECT_EQ(err().find("ended by"), std::string::npos) << said();
}

// A run the line could not store (the store's directory gone while it ran, no spool): its end
// line and its tile (the view's state) say "not stored: WHY" besides its result, not standard
// error alone.
TEST_F(Line, RunNotStored) {
    std::string kept = dir_ + "/kept";
    ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
    storePath_ = kept + "/store.db";
    plugIn({handsetWith("LINE-0001")});
    start(kWaitingProfile, R"({"name": "line-9", "timeouts": {"ask_ms": 30000}})",
          {"--view", "127.0.0.1:0"});
    ASSERT_TRUE(asked(emulator(0), "vibrator")) << said();
    ASSERT_EQ(program::programRun("/bin/rm", {"-rf", kept}, "/dev/null"), 0);
    answer("emulator-5554 vibrator y");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass: ")) << said();
    std::string why = "no such directory " + kept;
    EXPECT_NE(out().find("emulator-5554 LINE-0001 pass: 3 tests: 3 passed, 0 failed"),
              std::string::npos)
        << said();
    size_t at = out().find("emulator-5554 LINE-0001 pass: ");
    std::string endLine = out().substr(at, out().find('\n', at) - at);
    EXPECT_NE(endLine.find("; not stored: "), std::string::npos) << said();
    EXPECT_NE(endLine.find(why), std::string::npos) << said();
    // The tile: the view's state.
    std::string o = out();
    size_t v = o.find("view: http://");
    ASSERT_NE(v, std::string::npos) << said();
    std::string host = o.substr(v + 13, o.find('/', v + 13) - v - 13);
    httplib::Client http("http://" + host);
    httplib::Result got = http.Get("/state");
    ASSERT_TRUE(got) << host;
    nlohmann::json state = nlohmann::json::parse(got->body, nullptr, false);
    ASSERT_TRUE(state.is_object()) << got->body;
    ASSERT_EQ(state["slots"].size(), 1u) << got->body;
    const nlohmann::json &tile = state["slots"][0];
    EXPECT_EQ(tile["state"], "ended") << got->body;
    EXPECT_EQ(tile["outcome"], "pass") << got->body;
    std::string note = tile["note"];
    EXPECT_EQ(note.rfind("not stored: ", 0), 0u) << got->body;
    EXPECT_EQ(endLine.substr(endLine.find("; not stored: ") + 2), note) << got->body;
    EXPECT_EQ(end(SIGINT), 4) << said();
}
