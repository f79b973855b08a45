// The runner against the simulated handset: retries from a row's own open, time-outs judged
// between requests, the stuck key, measured values with their limits; and the requester
// program interrupted by a signal, with a closed standard output, with --stop-on-fail.
#include "daemon_fixture.h"
#include "exchange_text.h"
#include "model/profile.h"
#include "program.h"
#include "report/output.h"
#include "run/runner.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/input.h>
#include <pty.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using handset::Handset;
using station::Result;

std::vector<std::string> sentAll(const station::Row &row) {
    std::vector<std::string> out;
    for (const auto &e : row.replies)
        out.push_back(sent(e));
    return out;
}

station::Profile profileOf(const std::string &entries) {
    station::Profile p;
    std::string error;
    EXPECT_TRUE(station::parseProfile(
        station::catalogue(), R"({"name": "t", "tests": [)" + entries + "]}", "case", &p, &error))
        << error;
    return p;
}

// A failed key row runs again from its own open: the keypad is closed and opened again, and
// each attempt is recorded.
TEST(Runner, RetryReopensTheKeypad) {
    Session s;
    withKeypad(s.phone);
    ASSERT_TRUE(s.start());
    station::Profile p =
        profileOf(R"({"test": "keypad", "keys": {"volume-up": 115}, "retries": 2})");
    station::Station st;
    st.keyMs = 500;
    // Nobody presses during the first attempt.
    Presser presser(s.phone, {{EV_KEY, KEY_VOLUMEUP, 1}, {EV_KEY, KEY_VOLUMEUP, 0}}, 900, 100);
    station::Record rep = station::runTests(s.srv, p.tests, st, nullptr, nullptr);
    ASSERT_EQ(rep.rows.size(), 1u);
    const station::Row &row = rep.rows[0];
    EXPECT_EQ(row.result, Result::Pass) << row.detail;
    EXPECT_GE(row.attempts, 2);
    ASSERT_EQ(row.earlier.size(), static_cast<size_t>(row.attempts - 1));
    EXPECT_EQ(row.earlier[0].result, Result::Fail);
    EXPECT_NE(row.earlier[0].detail.find("code 115 not seen within 0.5 s"), std::string::npos)
        << row.earlier[0].detail;
    EXPECT_NE(row.detail.find(" (attempt " + std::to_string(row.attempts) + " of 3)"),
              std::string::npos)
        << row.detail;
    auto all = sentAll(row);
    EXPECT_EQ(std::count(all.begin(), all.end(), "1:01"), row.attempts);
    EXPECT_EQ(std::count(all.begin(), all.end(), "1:03"), row.attempts);
    EXPECT_EQ(all.back(), "1:03");
    EXPECT_EQ(rep.exitStatus, 0);
}

// A key shown before its prompt (held down, a stuck contact) fails its row as stuck, with its
// code; the keypad is closed.
TEST(Runner, StuckKeyFails) {
    Session s;
    withKeypad(s.phone);
    ASSERT_TRUE(s.start());
    station::Profile p = profileOf(R"({"test": "keypad", "keys": {"volume-up": 115}})");
    std::atomic<bool> stop{false};
    // Auto-repeat of a held key, one read after another.
    std::thread held([&] {
        while (!stop) {
            s.phone.sendInput(0, {{EV_KEY, KEY_VOLUMEUP, 2}});
            usleep(50000);
        }
    });
    station::Record rep = station::runTests(s.srv, p.tests, station::Station(), nullptr, nullptr);
    stop = true;
    held.join();
    const station::Row &row = rep.rows[0];
    EXPECT_EQ(row.result, Result::Fail);
    EXPECT_NE(row.detail.find("key[volume-up]: key 115 stuck"), std::string::npos) << row.detail;
    EXPECT_GE(row.seconds, 2.9);
    EXPECT_EQ(sentAll(row).back(), "1:03");
}

// A row's timeout_ms is judged between requests: past it the row fails and what it opened is
// undone (the GPS engine stopped, cleaned up and closed).
TEST(Runner, TimeOutFailsAndCleansUp) {
    Session s;
    s.phone.withGps("init_ms 20\nsvs 1\nreport_ms 50\n");
    ASSERT_TRUE(s.start());
    station::Profile p = profileOf(R"({"test": "gps", "satellites": 9, "timeout_ms": 600})");
    station::Station st;
    st.gpsMs = 60000;
    auto t0 = std::chrono::steady_clock::now();
    station::Record rep = station::runTests(s.srv, p.tests, st, nullptr, nullptr);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const station::Row &row = rep.rows[0];
    EXPECT_EQ(row.result, Result::Fail);
    EXPECT_EQ(row.detail, "gps: timed out after 600 ms");
    EXPECT_EQ(row.attempts, 1);
    EXPECT_EQ(sentAll(row).back(), "22:04");
    EXPECT_LT(took, 10.0);
    auto calls = s.phone.simCalls("gps");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cleanup"), calls.end());
    EXPECT_EQ(rep.exitStatus, 3);
}

// Each row's measurements carry the values from the replies with the profile's limits; a value
// outside them fails the row.
TEST(Runner, MeasurementsWithLimits) {
    Session s;
    s.phone.withSupplicant();
    s.phone.writeSim("wifi", "scan_results",
                     "bssid / frequency / signal level / flags / ssid\n"
                     "02:00:00:00:01:01\t2412\t-70\t[ESS]\tap\n"
                     "02:00:00:00:01:02\t2412\t-65\t[ESS]\tap\n");
    s.phone.withGps("init_ms 20\nsvs 5\nreport_ms 50\n");
    ASSERT_TRUE(s.start());
    station::Profile p = profileOf(R"({"test": "wifi", "min_signal": -60},
                                      {"test": "gps", "satellites": 3})");
    station::Station st;
    st.accessPoints = 2;
    st.wifiMs = st.gpsMs = 5000;
    station::Record rep = station::runTests(s.srv, p.tests, st, nullptr, nullptr);
    ASSERT_EQ(rep.rows.size(), 2u);
    const station::Row &wifi = rep.rows[0];
    EXPECT_EQ(wifi.result, Result::Fail) << wifi.detail;
    EXPECT_NE(wifi.detail.find("the profile needs -60 dBm"), std::string::npos) << wifi.detail;
    ASSERT_EQ(wifi.measurements.size(), 2u);
    EXPECT_EQ(wifi.measurements[0].name, "access_points");
    EXPECT_EQ(wifi.measurements[0].value, 2);
    EXPECT_EQ(wifi.measurements[0].low, 2);
    EXPECT_EQ(wifi.measurements[0].outcome, Result::Pass);
    EXPECT_EQ(wifi.measurements[1].name, "signal_dbm");
    EXPECT_EQ(wifi.measurements[1].value, -65);
    EXPECT_EQ(wifi.measurements[1].unit, "dBm");
    EXPECT_EQ(wifi.measurements[1].low, -60);
    EXPECT_FALSE(wifi.measurements[1].high);
    EXPECT_EQ(wifi.measurements[1].outcome, Result::Fail);
    // The text row shows the values against their limits and names the failing one.
    EXPECT_NE(station::rowLine(wifi).find(
                  "[access_points 2 (at least 2); signal_dbm -65 dBm (at least -60) FAIL]"),
              std::string::npos)
        << station::rowLine(wifi);

    const station::Row &gps = rep.rows[1];
    EXPECT_EQ(gps.result, Result::Pass) << gps.detail;
    ASSERT_EQ(gps.measurements.size(), 1u);
    EXPECT_EQ(gps.measurements[0].name, "satellites");
    EXPECT_EQ(gps.measurements[0].value, 5);
    EXPECT_EQ(gps.measurements[0].low, 3);
}

// A row of a test the catalogue does not know (no profile makes one) fails saying so, and
// sends nothing; the rows after it run.
TEST(Runner, UnknownTestFails) {
    Session s;
    s.phone.withTCard();
    ASSERT_TRUE(s.start());
    std::vector<station::TestSpec> rows = {station::makeSpec("radio", "radio"),
                                           profileOf(R"({"test": "tcard"})").tests[0]};
    station::Record rep = station::runTests(s.srv, rows, station::Station(), nullptr, nullptr);
    ASSERT_EQ(rep.rows.size(), 2u);
    EXPECT_EQ(rep.rows[0].result, Result::Fail);
    EXPECT_EQ(rep.rows[0].detail, "radio: no test \"radio\" in the catalogue");
    EXPECT_TRUE(rep.rows[0].replies.empty());
    EXPECT_EQ(rep.rows[1].result, Result::Pass) << rep.rows[1].detail;
    EXPECT_EQ(rep.exitStatus, 3);
}

// The requester program, run in a session of its own (no terminal: prompts go to standard
// error), with its report in a temporary directory.
class Program : public testing::Test {
  protected:
    struct Io {
        bool closedStdout = false; // standard output a pipe nobody reads
        int stdinFd = -1;          // instead of /dev/null
    };

    pid_t start(const std::vector<std::string> &args) { return start(args, Io()); }
    pid_t start(const std::vector<std::string> &args, const Io &io) {
        int pipeFds[2] = {-1, -1};
        if (io.closedStdout && pipe(pipeFds) != 0)
            return -1;
        program::ProgramIo how;
        how.inPath = "/dev/null";
        how.inFd = io.stdinFd;
        how.outPath = outPath();
        how.outFd = pipeFds[1];
        how.errPath = errPath();
        how.session = true;
        pid_t pid = program::programStart(QV_REQUESTER_BIN, args, how);
        if (io.closedStdout) {
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        return pid;
    }

    // The child's exit status (-1 when a signal ended it).
    static int finish(pid_t pid) { return program::programFinish(pid); }

    int run(const std::vector<std::string> &args) { return finish(start(args, Io())); }
    int run(const std::vector<std::string> &args, const Io &io) { return finish(start(args, io)); }

    std::string outPath() const { return dir + "/out.txt"; }
    std::string errPath() const { return dir + "/err.txt"; }
    static std::string slurp(const std::string &path) { return program::programRead(path); }
    std::string write(const std::string &name, const std::string &text) {
        return program::programWrite(dir, name, text);
    }
    nlohmann::json report() const {
        std::ifstream in(dir + "/r.json");
        return nlohmann::json::parse(in, nullptr, false);
    }

    void SetUp() override {
        dir = program::programTempDir("/tmp/runnerprog.XXXXXX");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    std::string dir;
};

struct SignalCase {
    const char *name;
    int sig;
    const char *sigName;
    const char *entry;                     // the row running when the signal comes
    std::function<void(Handset &)> before; // the handset's pieces
    // The row is running (the handset, and what the requester wrote on standard error).
    std::function<bool(const Handset &, const std::string &)> ready;
    std::function<void(const Handset &)> clean; // the handset is as the run found it
    const char *lastSent;                       // the running row's last request
    Result running;                             // the running row's result
};

bool gpsStarted(const Handset &h, const std::string &) {
    for (const auto &l : h.simCalls("gps"))
        if (l.rfind("start", 0) == 0)
            return true;
    return false;
}

void gpsClean(const Handset &h) {
    auto calls = h.simCalls("gps");
    auto start = std::find_if(calls.begin(), calls.end(),
                              [](const std::string &l) { return l.rfind("start", 0) == 0; });
    ASSERT_NE(start, calls.end());
    std::vector<std::string> after;
    for (auto it = start + 1; it != calls.end(); ++it)
        if (it->rfind("sv_status", 0) != 0 && *it != "location" && it->rfind("thread ", 0) != 0)
            after.push_back(*it);
    EXPECT_EQ(after, (std::vector<std::string>{"stop -> 0", "cleanup", "close"}));
}

const char kGpsEntry[] = R"({"test": "gps", "satellites": 9})";

const SignalCase kSignalCases[] = {
    {"IntDuringGps", SIGINT, "SIGINT", kGpsEntry,
     [](Handset &h) { h.withGps("init_ms 20\nsvs 1\nreport_ms 50\n"); }, gpsStarted, gpsClean,
     "22:04", Result::Aborted},
    {"TermDuringGps", SIGTERM, "SIGTERM", kGpsEntry,
     [](Handset &h) { h.withGps("init_ms 20\nsvs 1\nreport_ms 50\n"); }, gpsStarted, gpsClean,
     "22:04", Result::Aborted},
    {"HupDuringGps", SIGHUP, "SIGHUP", kGpsEntry,
     [](Handset &h) { h.withGps("init_ms 20\nsvs 1\nreport_ms 50\n"); }, gpsStarted, gpsClean,
     "22:04", Result::Aborted},
    // The key wait: the keypad is closed.
    {"TermDuringKeyWait", SIGTERM, "SIGTERM", R"({"test": "keypad", "keys": {"volume-up": 115}})",
     withKeypad,
     [](const Handset &, const std::string &err) {
         return err.find(">> press volume-up") != std::string::npos;
     },
     nullptr, "1:03", Result::Aborted},
    // Charging switched on, the request in flight (the switch settles for 300 ms): its reply
    // comes, and charging stays enabled.
    {"IntDuringChargerCheck", SIGINT, "SIGINT", R"({"test": "charger"})",
     [](Handset &h) {
         h.withCharger();
         h.writeFile(Handset::kStopCharge, "1");
         h.writeFile(Handset::kRealTimeCurrent, "120\n");
         h.writeFile(Handset::kFguCurrent, "80\n");
     },
     // The run's cold start enables charging first: the row's own switch is the second.
     [](const Handset &h, const std::string &) {
         return h.countLog("[ testCharger ++ ]") >= 2 &&
                h.readFile(Handset::kStopCharge).substr(0, 1) == "0";
     },
     [](const Handset &h) { EXPECT_EQ(h.readFile(Handset::kStopCharge).substr(0, 1), "0"); },
     "18:01", Result::Aborted},
};

class Interrupted : public Program, public testing::WithParamInterface<SignalCase> {};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

// A signal during a run: the request in flight gets its reply, the running test is undone, the
// rows left are ABORTED, the report is written, exit status 4.
TEST_P(Interrupted, CleansUpAndReports) {
    const SignalCase &c = GetParam();
    Handset phone;
    c.before(phone);
    phone.withTCard();
    std::string profile = write("p.json", std::string(R"({"name": "m", "tests": [)") + c.entry +
                                              R"(, {"test": "tcard"}, {"test": "version"}]})");
    std::string station = write("s.json", R"({"name": "s", "timeouts": {"gps_ms": 60000,
        "key_ms": 60000}})");
    pid_t daemon = phone.startDaemon();
    // One row after the other: the rows after the running one are left.
    pid_t pid = start({"run", "--sequential", "--profile", profile, "--station", station, "--json",
                       dir + "/r.json", "--expect-pid", std::to_string(daemon)});
    ASSERT_TRUE(waitUntil([&] { return c.ready(phone, slurp(errPath())); }, 20000))
        << slurp(errPath());
    ASSERT_EQ(kill(pid, c.sig), 0);
    EXPECT_EQ(finish(pid), 4) << slurp(outPath()) << slurp(errPath());
    if (c.clean)
        c.clean(phone);

    std::string out = slurp(outPath());
    EXPECT_NE(out.find(std::string("3 tests: ")), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("aborted by ") + c.sigName), std::string::npos) << out;
    nlohmann::json doc = report();
    ASSERT_FALSE(doc.is_discarded()) << out;
    ASSERT_EQ(doc["tests"].size(), 3u);
    const auto &first = doc["tests"][0];
    EXPECT_EQ(first["result"], station::resultName(c.running)) << first["detail"];
    const auto &replies = first["replies"];
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(std::to_string(replies.back()["subcommand"].get<int>()) + ":" +
                  replies.back()["payload"].get<std::string>(),
              c.lastSent);
    for (int i : {1, 2}) {
        EXPECT_EQ(doc["tests"][i]["result"], "ABORTED");
        EXPECT_NE(doc["tests"][i]["detail"].get<std::string>().find(
                      std::string("not run, the run was aborted by ") + c.sigName),
                  std::string::npos)
            << doc["tests"][i]["detail"];
        EXPECT_TRUE(doc["tests"][i]["replies"].empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase> &i) { return i.param.name; });

// A signal while the GPS row runs in the background and the key row waits in the foreground:
// both are cleaned up (the engine stopped and closed, the keypad closed) and ABORTED, so is
// the row left.
TEST_F(Program, SignalAbortsTheRowsRunningBesideEachOther) {
    Handset phone;
    withKeypad(phone);
    phone.withGps("init_ms 20\nsvs 1\nreport_ms 50\n");
    phone.withTCard();
    std::string profile = write("p.json", std::string(R"({"name": "m", "tests": [)") + kGpsEntry +
                                              R"(, {"test": "keypad", "keys": {"volume-up": 115}},
        {"test": "tcard"}]})");
    std::string station = write("s.json", R"({"name": "s", "timeouts": {"gps_ms": 60000,
        "key_ms": 60000}})");
    pid_t daemon = phone.startDaemon();
    pid_t pid = start({"run", "--profile", profile, "--station", station, "--json", dir + "/r.json",
                       "--expect-pid", std::to_string(daemon)});
    ASSERT_TRUE(waitUntil(
        [&] {
            return gpsStarted(phone, "") &&
                   slurp(errPath()).find(">> press volume-up") != std::string::npos;
        },
        20000))
        << slurp(errPath());
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(finish(pid), 4) << slurp(outPath()) << slurp(errPath());
    gpsClean(phone);
    nlohmann::json doc = report();
    ASSERT_FALSE(doc.is_discarded()) << slurp(outPath());
    ASSERT_EQ(doc["tests"].size(), 3u);
    for (int i : {0, 1}) {
        const auto &t = doc["tests"][i];
        EXPECT_EQ(t["result"], "ABORTED") << t["detail"];
        EXPECT_NE(t["detail"].get<std::string>().find("aborted by SIGINT"), std::string::npos)
            << t["detail"];
    }
    const auto &keyReplies = doc["tests"][1]["replies"];
    ASSERT_FALSE(keyReplies.empty());
    EXPECT_EQ(keyReplies.back()["subcommand"], 1);
    EXPECT_EQ(keyReplies.back()["payload"], "03");
    EXPECT_EQ(doc["tests"][2]["result"], "ABORTED");
    EXPECT_EQ(doc["tests"][2]["detail"], "tcard: not run, the run was aborted by SIGINT");
}

// The daemon's end of the link, played by the test: it connects to the requester's socket,
// says hello, reads requests and answers them (or not).
class FakeDaemon {
  public:
    ~FakeDaemon() { hangUp(); }

    bool connectTo(const std::string &name) {
        return waitUntil([&] {
            hangUp();
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un a;
            memset(&a, 0, sizeof a);
            a.sun_family = AF_UNIX;
            memcpy(a.sun_path + 1, name.data(), name.size());
            socklen_t len =
                static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
            return ::connect(fd_, reinterpret_cast<struct sockaddr *>(&a), len) == 0 &&
                   ::write(fd_, "ImQuilvent", 10) == 10;
        });
    }

    // The next request's sub-command, or -1 when the link ends.
    int readRequest() {
        uint8_t h[8];
        if (!readAll(h, sizeof h))
            return -1;
        size_t len = h[4] | h[5] << 8;
        std::vector<uint8_t> payload(len > 8 ? len - 8 : 0);
        if (!payload.empty() && !readAll(payload.data(), payload.size()))
            return -1;
        return h[7];
    }

    // The run's first request: the daemon's diagnostic mirror switched on (sub-command 0,
    // action 1), answered 0.
    void answerMirrorOn() {
        ASSERT_EQ(readRequest(), 0);
        reply(0);
    }

    // The run's cold start after the version: every test's cold closes, each answered -1
    // (nothing was open), as a fresh handset answers them.
    void answerColdStart() {
        for (const station::TestDescriptor *t : station::descriptors()) {
            for (size_t i = 0; i < t->cold.count; i++) {
                ASSERT_EQ(readRequest(), t->cold.at[i].sub) << t->kind.name;
                reply(-1);
            }
        }
    }

    void reply(int32_t result, const std::string &data = "") {
        std::string bytes(reinterpret_cast<const char *>(&result), 4);
        bytes += data;
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void hangUp() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    bool readAll(uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t k = ::read(fd_, p, n);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    int fd_ = -1;
};

// The calls of a simulated module after the first that starts with `from` ("start", "enable").
std::vector<std::string> callsAfter(const Handset &h, const std::string &id, const char *from) {
    auto calls = h.simCalls(id);
    auto at = std::find_if(calls.begin(), calls.end(),
                           [&](const std::string &l) { return l.rfind(from, 0) == 0; });
    std::vector<std::string> after;
    if (at != calls.end())
        for (++at; at != calls.end(); ++at)
            if (at->rfind("sv_status", 0) != 0 && *at != "location" && at->rfind("thread ", 0) &&
                at->rfind("cb ", 0))
                after.push_back(*at);
    return after;
}

// A requester killed mid-run (SIGKILL: nothing of it is undone) leaves the GPS engine started
// and Bluetooth on; the next run on the same daemon starts cold: before its first test it
// closes them (and every close that finds nothing open is no failure), says so on its first
// line, and its GPS row starts a fresh engine.
TEST_F(Program, ARunAfterAKilledOneStartsCold) {
    Handset phone;
    phone.withGps("init_ms 20\nsvs 1\nreport_ms 50\n");
    phone.withBluetooth("on_delay 50\n"); // an inquiry that finds nothing
    phone.withTCard();
    std::string station = write("s.json", R"({"name": "s", "bt_devices": 1,
        "timeouts": {"gps_ms": 60000, "bt_ms": 60000}})");
    pid_t daemon = phone.startDaemon();
    std::string killed = write("k.json", R"({"name": "m", "tests": [{"test": "gps",
        "satellites": 9}, {"test": "bt"}, {"test": "tcard"}]})");
    pid_t pid = start(
        {"run", "--profile", killed, "--station", station, "--expect-pid", std::to_string(daemon)});
    ASSERT_TRUE(waitUntil([&] {
        auto bt = phone.simCalls("bluetooth");
        return gpsStarted(phone, "") &&
               std::find(bt.begin(), bt.end(), "start_discovery -> 0") != bt.end();
    })) << slurp(outPath())
        << slurp(errPath());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(finish(pid), -1);
    usleep(200000);
    // Left on: nothing was stopped.
    EXPECT_EQ(callsAfter(phone, "gps", "start"), std::vector<std::string>{});
    EXPECT_EQ(callsAfter(phone, "bluetooth", "enable"),
              std::vector<std::string>{"start_discovery -> 0"});

    std::string next = write("n.json", R"({"name": "m", "tests": [{"test": "tcard"},
        {"test": "gps", "satellites": 1}]})");
    EXPECT_EQ(run({"run", "--profile", next, "--station", station, "--expect-pid",
                   std::to_string(daemon)}),
              0)
        << slurp(outPath()) << slurp(errPath());
    std::string out = slurp(outPath());
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines[1], station::kColdStartLine);
    EXPECT_EQ(lines[2].rfind("PASS", 0), 0u) << out;
    // The engine left started was stopped and closed before the next run's own open, and
    // Bluetooth switched off.
    auto gps = callsAfter(phone, "gps", "start");
    ASSERT_GE(gps.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(gps.begin(), gps.begin() + 3),
              (std::vector<std::string>{"stop -> 0", "cleanup", "close"}));
    EXPECT_NE(std::find(gps.begin() + 3, gps.end(), "start -> 0"), gps.end());
    auto bt = callsAfter(phone, "bluetooth", "enable");
    EXPECT_NE(std::find(bt.begin(), bt.end(), "disable -> 0"), bt.end()) << out;
}

// A first signal waits for the reply in flight; a second ends the run at once, still writing
// the report.
TEST_F(Program, SecondSignalEndsAtOnce) {
    std::string profile = write("p.json", R"({"name": "m", "tests": [{"test": "tcard"},
        {"test": "version"}]})");
    pid_t pid = start({"run", "--profile", profile, "--json", dir + "/r.json", "--name", "qvfake"});
    FakeDaemon d;
    ASSERT_TRUE(d.connectTo("qvfake"));
    d.answerMirrorOn();
    ASSERT_EQ(d.readRequest(), 0);
    d.reply(3, "v1\n");
    d.answerColdStart();
    ASSERT_EQ(d.readRequest(), 8); // the memory card's check, left unanswered
    kill(pid, SIGINT);
    usleep(300000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the first signal did not wait for the reply";
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid), 4);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    nlohmann::json doc = report();
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["tests"][0]["result"], "ABORTED");
    EXPECT_EQ(doc["tests"][0]["detail"], "tcard: aborted by SIGINT, ended at once");
    EXPECT_EQ(doc["tests"][1]["result"], "ABORTED");
}

// The reply in flight when the first signal comes still ends its row's step; then what the row
// opened is undone and the run ends.
TEST_F(Program, FirstSignalAwaitsTheReplyAndUndoes) {
    std::string profile = write("p.json", R"({"name": "m", "tests": [{"test": "gps"},
        {"test": "tcard"}]})");
    pid_t pid = start({"run", "--profile", profile, "--json", dir + "/r.json", "--name", "qvfake"});
    FakeDaemon d;
    ASSERT_TRUE(d.connectTo("qvfake"));
    d.answerMirrorOn();
    ASSERT_EQ(d.readRequest(), 0);
    d.reply(3, "v1\n");
    d.answerColdStart();
    ASSERT_EQ(d.readRequest(), 22); // open
    kill(pid, SIGTERM);
    usleep(200000);
    d.reply(0);
    // The engine was opened: it is closed again, the mirror switched off, and nothing else is
    // asked.
    EXPECT_EQ(d.readRequest(), 22);
    d.reply(0);
    EXPECT_EQ(d.readRequest(), 0);
    d.reply(0);
    EXPECT_EQ(finish(pid), 4);
    nlohmann::json doc = report();
    ASSERT_FALSE(doc.is_discarded());
    const auto &replies = doc["tests"][0]["replies"];
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["payload"], "01");
    EXPECT_EQ(replies[1]["payload"], "04");
    EXPECT_EQ(doc["tests"][0]["detail"], "gps: aborted by SIGTERM");
    EXPECT_EQ(doc["tests"][1]["result"], "ABORTED");
}

// A link lost at the very first request fails the first row with the reason; it is not left
// out as not run.
TEST_F(Program, LinkLostAtTheFirstRequestFailsTheFirstRow) {
    std::string profile = write("p.json", R"({"name": "m", "tests": [{"test": "tcard"},
        {"test": "version"}]})");
    pid_t pid = start({"run", "--profile", profile, "--name", "qvfake"});
    FakeDaemon d;
    ASSERT_TRUE(d.connectTo("qvfake"));
    ASSERT_EQ(d.readRequest(), 0);
    d.hangUp();
    EXPECT_EQ(finish(pid), 2);
    std::string out = slurp(outPath());
    EXPECT_NE(out.find("FAIL    0.00 s  tcard: link to the daemon lost (sub-command 0: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SKIP    0.00 s  version: not run, the link to the daemon is lost"),
              std::string::npos)
        << out;
}

// A signal while waiting for the daemon ends the wait: the link was never made (status 2), and
// the report has every row ABORTED with the reason.
TEST_F(Program, SignalWhileWaitingForTheDaemon) {
    pid_t pid = start({"run", "--timeout", "60000", "--json", dir + "/r.json", "--name", "qvnone",
                       "tcard", "gps"});
    ASSERT_TRUE(waitUntil(
        [&] { return slurp(outPath()).find("waiting for the daemon") != std::string::npos; }));
    kill(pid, SIGHUP);
    EXPECT_EQ(finish(pid), 2);
    nlohmann::json doc = report();
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["link_lost"], true);
    EXPECT_EQ(doc["reason"], "no daemon connected (waiting for the daemon ended by SIGHUP)");
    ASSERT_EQ(doc["tests"].size(), 2u);
    EXPECT_EQ(doc["tests"][1]["result"], "ABORTED");
    EXPECT_EQ(doc["tests"][1]["detail"],
              "tcard: not run, no daemon connected (waiting for the daemon ended by SIGHUP)");
}

// A closed standard output (`| head -1`): printing stops, every row runs, the report is
// written, the status is the run's own.
TEST_F(Program, ClosedStdoutRunsEveryRow) {
    Handset phone;
    phone.withFlash();
    std::string profile = write("p.json", R"({"name": "m", "tests": [{"test": "version"},
        {"test": "tcard"}, {"test": "flash", "hold_ms": 0}]})");
    pid_t daemon = phone.startDaemon();
    Io io;
    io.closedStdout = true;
    EXPECT_EQ(run({"run", "--profile", profile, "--json", dir + "/r.json", "--expect-pid",
                   std::to_string(daemon)},
                  io),
              3)
        << slurp(errPath());
    nlohmann::json doc = report();
    ASSERT_FALSE(doc.is_discarded());
    ASSERT_EQ(doc["tests"].size(), 3u);
    EXPECT_EQ(doc["tests"][0]["result"], "PASS");
    EXPECT_EQ(doc["tests"][1]["result"], "FAIL");
    EXPECT_EQ(doc["tests"][2]["result"], "DONE");
    // The flash was switched off: its row ran to its end.
    EXPECT_EQ(doc["tests"][2]["replies"].back()["payload"], "0400");
}

// --stop-on-fail ends the run at the first FAIL; the rest are ABORTED, the status is 3.
TEST_F(Program, StopOnFail) {
    Handset phone;
    phone.withFlash();
    std::string profile = write("p.json", R"({"name": "m", "tests": [{"test": "tcard"},
        {"test": "flash", "hold_ms": 0}, {"test": "version"}]})");
    pid_t daemon = phone.startDaemon();
    EXPECT_EQ(run({"run", "--profile", profile, "--json", dir + "/r.json", "--stop-on-fail",
                   "--expect-pid", std::to_string(daemon)}),
              3)
        << slurp(outPath());
    nlohmann::json doc = report();
    ASSERT_EQ(doc["tests"].size(), 3u);
    EXPECT_EQ(doc["tests"][0]["result"], "FAIL");
    for (int i : {1, 2}) {
        EXPECT_EQ(doc["tests"][i]["result"], "ABORTED");
        EXPECT_NE(doc["tests"][i]["detail"].get<std::string>().find(
                      "not run, --stop-on-fail after tcard failed"),
                  std::string::npos);
    }
    EXPECT_NE(slurp(outPath()).find("1 failed, 0 done, 0 skipped, 2 aborted"), std::string::npos)
        << slurp(outPath());
    // The run did not end on its own: the report says why.
    EXPECT_EQ(doc["outcome"], "fail");
    EXPECT_EQ(doc["reason"], "--stop-on-fail after tcard failed");
}

// Without --ask the key rows still tell the operator which key to press.
TEST_F(Program, KeyPromptWithoutAsk) {
    Handset phone;
    withKeypad(phone);
    std::string profile = write(
        "p.json", R"({"name": "m", "tests": [{"test": "keypad", "keys": {"volume-up": 115}}]})");
    std::string station = write("s.json", R"({"name": "s", "timeouts": {"key_ms": 300}})");
    pid_t daemon = phone.startDaemon();
    EXPECT_EQ(run({"run", "--profile", profile, "--station", station, "--expect-pid",
                   std::to_string(daemon)}),
              3);
    EXPECT_NE(slurp(errPath()).find(">> press volume-up\n"), std::string::npos) << slurp(errPath());
}

// The end of the input at a prompt: "no answer (input closed)", ending the line the question
// began; the row fails (the profile does not say "unanswered": "done").
TEST_F(Program, InputClosedAtAPrompt) {
    Handset phone;
    phone.withFlash();
    std::string profile =
        write("p.json", R"({"name": "m", "tests": [{"test": "flash", "hold_ms": 0}]})");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t daemon = phone.startDaemon();
    Io io;
    io.stdinFd = slave;
    pid_t pid =
        start({"run", "--profile", profile, "--ask", "--expect-pid", std::to_string(daemon)}, io);
    // At the question, the end of the input (the terminal's end-of-file character).
    EXPECT_TRUE(waitUntil([&] { return slurp(errPath()).find("[y/n] ") != std::string::npos; }));
    ASSERT_EQ(::write(master, "\x04", 1), 1);
    EXPECT_EQ(finish(pid), 3);
    close(master);
    close(slave);
    EXPECT_NE(slurp(errPath()).find("flash: did the flash light? [y/n] no answer (input closed)\n"),
              std::string::npos)
        << slurp(errPath());
    EXPECT_NE(slurp(outPath()).find("FAIL"), std::string::npos);
    EXPECT_NE(slurp(outPath()).find("flash: at level 1 (no answer: input closed)"),
              std::string::npos)
        << slurp(outPath());
}

} // namespace
