// The line end to end: requester line with Debian's real adb client and server and simulated
// handsets on the bridge (simhandset --bridge), several at once. Each test has its own network
// namespace (e2e_main), its loopback up and a server of its own; the handsets are plugged in
// before the server starts, as its first scan of the emulator ports finds them (an unplugged one
// is found again when plugged back in).
#include "bridge_line.h"
#include "program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using bridgeline::AdbServer;
using bridgeline::BridgedHandset;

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

// The demo's handset with its own serial; `failing`: its GPIO 5 reads 1 (the gpio row fails).
std::string handsetWith(const std::string &serial, bool failing = false) {
    nlohmann::json d = nlohmann::json::parse(program::programRead(QV_DEMO_DIR "/handset.json"));
    d["handset"]["properties"]["ro.serialno"] = serial;
    if (failing)
        d["handset"]["driver"]["gpio"] = nlohmann::json::array({nlohmann::json::array({5, 1})});
    return d.dump();
}

int entries(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

struct StoredRun {
    std::string runId, serial, outcome, reason;
};

std::vector<StoredRun> storedRuns(const std::string &path) {
    std::vector<StoredRun> v;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT run_id, serial, outcome, reason FROM runs ORDER BY id",
                               -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                StoredRun r;
                for (int i = 0; i < 4; i++) {
                    const unsigned char *t = sqlite3_column_text(st, i);
                    std::string s = t ? reinterpret_cast<const char *>(t) : "";
                    (i == 0 ? r.runId : i == 1 ? r.serial : i == 2 ? r.outcome : r.reason) = s;
                }
                v.push_back(r);
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

class Line : public ::testing::Test {
  protected:
    void SetUp() override {
        bridgeline::loopbackUp();
        dir_ = program::programTempDir("/tmp/qv-line.XXXXXX");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(mkdir((dir_ + "/reports").c_str(), 0755), 0);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (answers_ >= 0)
            close(answers_);
        handsets_.clear();
        if (!dir_.empty())
            program::programRun("/bin/rm", {"-rf", dir_}, "/dev/null");
    }

    // Handsets at the emulator ports 5555, 5557, ... (emulator-5554, emulator-5556, ...).
    void plugIn(const std::vector<std::string> &descriptions) {
        for (size_t i = 0; i < descriptions.size(); i++)
            handsets_.emplace_back(
                new BridgedHandset(descriptions[i], std::to_string(5555 + 2 * i)));
    }
    static std::string emulator(size_t i) { return "emulator-" + std::to_string(5554 + 2 * i); }

    // Starts the line; its answer stream is a pipe (answer() writes to it).
    // `path`: the PATH the line finds adb on ("" the test's own).
    void start(const std::string &profile, const std::string &station,
               std::vector<std::string> more = {}, const std::string &path = "") {
        std::vector<std::string> words = {
            "ADB_SERVER_SOCKET=tcp:localhost:" + std::to_string(adb_.port()),
            "HOME=" + adb_.dir(),
            "TMPDIR=" + adb_.dir(),
            "PATH=" + (path.empty() ? std::string(getenv("PATH") ? getenv("PATH") : "") : path),
            QV_REQUESTER_BIN,
            "line",
            "--profile",
            program::programWrite(dir_, "profile.json", profile),
            "--station",
            program::programWrite(dir_, "station.json", station),
            "--relay",
            QV_RELAY_BIN,
            "--store",
            store(),
            "--reports",
            dir_ + "/reports",
            "--operator",
            "Ann",
            "--answers",
            "3"};
        words.insert(words.end(), more.begin(), more.end());
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            static char env[] = "env";
            argv.push_back(env);
            for (auto &w : words)
                argv.push_back(&w[0]);
            argv.push_back(nullptr);
            int in = open("/dev/null", O_RDONLY);
            int o = open((dir_ + "/line.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open((dir_ + "/line.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0)
                _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            dup2(p[0], 3);
            if (p[0] != 3)
                close(p[0]);
            close(p[1]);
            execv("/usr/bin/env", argv.data());
            _exit(127);
        }
        close(p[0]);
        answers_ = p[1];
    }
    std::string store() const { return dir_ + "/store.db"; }
    std::string out() const { return program::programRead(dir_ + "/line.out"); }
    std::string err() const { return program::programRead(dir_ + "/line.err"); }
    std::string said() const { return "out:\n" + out() + "err:\n" + err(); }

    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // Waits until the line's output (standard output, or error with `onErr`) holds `what` at
    // least `times` times.
    bool waitFor(const std::string &what, size_t times = 1, bool onErr = false, int ms = 60000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (count(onErr ? err() : out(), what) >= times)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return count(onErr ? err() : out(), what) >= times;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The question of `slot`'s row `row` has been asked (the `times`th time).
    bool asked(const std::string &slot, const std::string &row, size_t times = 1) {
        return waitFor("(answer: " + slot + " " + row + " y|n)", times, true);
    }
    void answer(const std::string &line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(answers_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // Signals the line and waits for its end: its exit status (-1 if it did not end in time).
    int end(int sig = SIGINT, int ms = 60000) {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        int status = AdbServer::finish(pid_, ms);
        pid_ = -1;
        return status;
    }
    // The line's descriptors and threads.
    int fds() const { return entries("/proc/" + std::to_string(pid_) + "/fd"); }
    int threads() const { return entries("/proc/" + std::to_string(pid_) + "/task"); }
    // Waits until the line holds `n` threads (its slots' threads ended and joined).
    bool threadsBackTo(int n, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (threads() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    AdbServer adb_;
    std::vector<std::unique_ptr<BridgedHandset>> handsets_;
    std::string dir_;
    pid_t pid_ = -1;
    int answers_ = -1;
};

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
    EXPECT_NE(err().find("requester line: expected \"SLOT ROW y|n\", got \"emulator-5554 lcd\""),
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
    // Plugged in again: a new run, which passes.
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
    EXPECT_EQ(entries(dir_ + "/reports"), 10);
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
    EXPECT_EQ(entries(dir_ + "/reports"), 26);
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
    EXPECT_EQ(entries(dir_ + "/reports"), 4);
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
