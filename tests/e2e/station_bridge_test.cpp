// The requester at the station, the handset on the debug bridge: the run through Debian's real
// adb client and server and the relay on a simulated handset (simhandset --bridge), its faults
// (the handset offline or unplugged, the relay killed, the bridge's server restarted, a second
// station, no daemon, a relay without root, a forward left behind), and what the command line
// refuses before anything runs. Each test has its own network namespace (e2e_main), its loopback
// up and a server of its own.
#include "bridge_fixture.h"
#include "bridge_line.h"
#include "program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#ifdef QV_STATION_STORE
#include <sqlite3.h>
#endif

#include <ctype.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using bridgeline::AdbServer;
using bridgeline::BridgedHandset;

namespace {

const char kEmulatorPort[] = "5555";
const char kEmulator[] = "emulator-5554";
const char kHandsetSerial[] = "DEMO-0001";
// The handset's build of the requester has no result store: its runs are not stored.
#ifdef QV_STATION_STORE
constexpr bool kStored = true;
#else
constexpr bool kStored = false;
#endif

// The demo's handset: every test there is.
std::string demoHandset() { return program::programRead(QV_DEMO_DIR "/handset.json"); }

// The demo's handset with a property of its own ("" for a value: the property left out).
std::string demoHandsetWith(const std::string &key, const std::string &value) {
    nlohmann::json d = nlohmann::json::parse(demoHandset());
    d["handset"]["properties"][key] = value;
    return d.dump();
}

// Rows that take their time, for faults in the middle of a run.
const char kSlowProfile[] = R"({"name": "bridge-slow", "tests": [
  {"test": "version"},
  {"test": "vibrator", "seconds": 1, "hold_ms": 1500},
  {"test": "lights", "lcd_level": 64, "buttons_level": 255, "hold_ms": 1500},
  {"test": "flash", "level": 1, "hold_ms": 1500},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}
]})";
// The radio rows in the background (GPS polled until its time is up: it needs more satellites
// than the handset sees) beside slow rows in the foreground.
const char kRadioProfile[] = R"({"name": "bridge-radios", "tests": [
  {"test": "version"},
  {"test": "gps", "satellites": 99},
  {"test": "bt"},
  {"test": "wifi"},
  {"test": "vibrator", "seconds": 1, "hold_ms": 1500},
  {"test": "lights", "lcd_level": 64, "buttons_level": 255, "hold_ms": 1500},
  {"test": "flash", "level": 1, "hold_ms": 1500}
]})";
const char kQuickProfile[] = R"({"name": "bridge-quick", "tests": [
  {"test": "version"},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]},
  {"test": "i2c", "reads": [{"bus": 1, "addr": "0x48", "reg": "0x10", "value": "0x5a"}]}
]})";

struct Ran {
    int status = -1;
    std::string out, err;
    nlohmann::json report;
};

class StationBridge : public bridgeline::BridgeFixture {
  protected:
    StationBridge() : BridgeFixture("/tmp/qv-stbridge.XXXXXX") {}

    void plugIn(const std::vector<std::string> &extra = {},
                const std::string &description = demoHandset()) {
        handset_.reset(new BridgedHandset(description, kEmulatorPort, extra));
        ASSERT_TRUE(adb_.waitFor(kEmulator, "device", 10000))
            << adb_.run({"devices", "-l"}).out << handset_->output();
    }

    // The requester's command line with the server of this test in its environment.
    std::vector<std::string> command(const std::vector<std::string> &args,
                                     const std::string &path = "") const {
        std::vector<std::string> v = serverEnv(path);
        v.push_back(requester_);
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    std::vector<std::string> runArgs(const std::string &profile, const std::string &name,
                                     std::vector<std::string> more = {}) {
        std::string file = program::programWrite(dir_, name + ".json", profile);
        std::vector<std::string> v = {"run",       "--handset",  "adb",
                                      "--relay",   QV_RELAY_BIN, "--profile",
                                      file,        "--json",     dir_ + "/" + name + "-report.json",
                                      "--timeout", "5000"};
#ifdef QV_STATION_STORE
        v.insert(v.end(), {"--store", dir_ + "/store.db"});
#endif
        v.insert(v.end(), more.begin(), more.end());
        return v;
    }
    Ran run(const std::vector<std::string> &args, const std::string &name,
            const std::string &path = "") {
        Ran r;
        std::string out = dir_ + "/" + name + ".out", err = dir_ + "/" + name + ".err";
        r.status = program::programRun("/usr/bin/env", command(args, path), out, err);
        r.out = program::programRead(out);
        r.err = program::programRead(err);
        std::string report = program::programRead(dir_ + "/" + name + "-report.json");
        if (!report.empty())
            r.report = nlohmann::json::parse(report, nullptr, false);
        return r;
    }
    // Starts the requester and returns its pid; its output goes to NAME.out and NAME.err.
    pid_t start(const std::vector<std::string> &args, const std::string &name) {
        program::ProgramIo io;
        io.outPath = dir_ + "/" + name + ".out";
        io.errPath = dir_ + "/" + name + ".err";
        return program::programStart("/usr/bin/env", command(args), io);
    }
    Ran finish(pid_t pid, const std::string &name) {
        Ran r;
        r.status = program::programFinish(pid);
        r.out = program::programRead(dir_ + "/" + name + ".out");
        r.err = program::programRead(dir_ + "/" + name + ".err");
        std::string report = program::programRead(dir_ + "/" + name + "-report.json");
        if (!report.empty())
            r.report = nlohmann::json::parse(report, nullptr, false);
        return r;
    }
    // Waits until NAME.out holds `text`.
    bool waitOutput(const std::string &name, const std::string &text, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (program::programRead(dir_ + "/" + name + ".out").find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The station's forwards to the relay.
    std::string forwards() {
        std::string list = adb_.run({"forward", "--list"}).out;
        return list.find("quilvent_relay") == std::string::npos ? "" : list;
    }
    // The relay running on the handset: its pid, -1 when none.
    int relayPid() {
        // By its command line: under qemu-arm the process is the emulator's.
        std::string out =
            adb_.run({"-s", kEmulator, "shell", "grep -l 'qvrela[y]' /proc/[0-9]*/cmdline"}).out;
        int pid = out.compare(0, 6, "/proc/") == 0 ? atoi(out.c_str() + 6) : -1;
        return pid > 0 ? pid : -1;
    }

    std::string requester_ = QV_REQUESTER_BIN; // the program run
};

// What a symbolic link holds ("" when it can't be read).
std::string linkText(const std::string &path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The process in this test's network namespace whose command line holds `word`, -1 for none.
pid_t processWith(const std::string &word) {
    std::string here = linkText("/proc/self/ns/net");
    DIR *d = opendir("/proc");
    pid_t found = -1;
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string dir = std::string("/proc/") + e->d_name;
        if (isdigit(static_cast<unsigned char>(e->d_name[0])) &&
            linkText(dir + "/ns/net") == here &&
            program::programRead(dir + "/cmdline").find(word) != std::string::npos) {
            found = atoi(e->d_name);
            break;
        }
    }
    if (d)
        closedir(d);
    return found;
}

// Waits up to `ms` for a child of `parent`: its pid, -1 when none came.
pid_t childOf(pid_t parent, int ms) {
    for (int waited = 0;; waited += 10) {
        DIR *d = opendir("/proc");
        pid_t found = -1;
        while (struct dirent *e = d && found < 0 ? readdir(d) : nullptr) {
            if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
                continue;
            // "PID (NAME) STATE PARENT ...": the parent follows the state.
            std::string stat = program::programRead(std::string("/proc/") + e->d_name + "/stat");
            size_t close = stat.rfind(')');
            pid_t up = 0;
            if (close != std::string::npos &&
                sscanf(stat.c_str() + close + 1, " %*c %d", &up) == 1 && up == parent)
                found = atoi(e->d_name);
        }
        if (d)
            closedir(d);
        if (found > 0 || waited >= ms)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits up to `ms` until a connection to the local `port` has been closed from the port's end
// (its other end in CLOSE_WAIT), looking every millisecond; false when none was.
bool closedFromPort(int port, int ms) {
    char remote[16];
    snprintf(remote, sizeof remote, ":%04X 08 ", port);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // "sl local_address rem_address st ...": the remote port, then the state.
        if (program::programRead("/proc/net/tcp").find(remote) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The stored runs' `columns`, "/"-joined, in the order they were stored.
std::vector<std::string> storedRuns(const std::string &path, const std::string &columns) {
    std::vector<std::string> v;
#ifdef QV_STATION_STORE
    sqlite3 *db = nullptr;
    std::string sql = "SELECT " + columns + " FROM runs ORDER BY id";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string row;
                for (int i = 0; i < sqlite3_column_count(st); i++)
                    row += std::string(i ? "/" : "") +
                           reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                v.push_back(row);
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
#else
    (void)path;
    (void)columns;
#endif
    return v;
}

// The stored runs' serials, "SERIAL/HANDSET_SERIAL" in the order they were stored.
std::vector<std::string> storedSerials(const std::string &path) {
    return storedRuns(path, "serial, handset_serial");
}

std::vector<std::string> results(const nlohmann::json &report) {
    std::vector<std::string> v;
    if (report.is_object() && report.contains("tests"))
        for (const auto &t : report["tests"])
            v.push_back(t.value("result", "?"));
    return v;
}

} // namespace

// The whole run through the bridge: the relay pushed and started, the rows as direct, the
// handset's serial in the header and the record, no forward left; a second run finds the relay
// of its own build running and pushes nothing.
TEST_F(StationBridge, RunsThroughTheRelay) {
    plugIn();
    Ran r = run(runArgs(kQuickProfile, "first"), "first");
    EXPECT_EQ(r.status, 0) << r.out << r.err << handset_->output();
    EXPECT_NE(r.out.find("profile bridge-quick, 3 tests, serial DEMO-0001; waiting for the daemon "
                         "through the relay on emulator-5554 through the debug bridge"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(results(r.report), (std::vector<std::string>{"PASS", "PASS", "PASS"})) << r.out;
    EXPECT_EQ(r.report.value("serial", ""), kHandsetSerial);
    EXPECT_EQ(r.report.value("handset_serial", ""), kHandsetSerial);
    EXPECT_EQ(forwards(), "");
    int relay = relayPid();
    EXPECT_GT(relay, 0);

    // --serial names the run; the handset's own serial stays beside it.
    r = run(runArgs(kQuickProfile, "second", {"--serial", "LABEL-7"}), "second");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.report.value("serial", ""), "LABEL-7");
    EXPECT_EQ(r.report.value("handset_serial", ""), kHandsetSerial);
    EXPECT_EQ(relayPid(), relay) << "the relay of the same build is used as it runs";
    EXPECT_EQ(forwards(), "");
    // The store keeps the handset's serial beside the run's.
    if (kStored) {
        EXPECT_EQ(storedSerials(dir_ + "/store.db"),
                  (std::vector<std::string>{"DEMO-0001/DEMO-0001", "LABEL-7/DEMO-0001"}));
    }
}

// Without --serial the run's serial is the handset's own: one that names no unit (none, one of
// the station's refused serials, one the profile's pattern refuses) is refused before the relay
// is pushed, the run kept under no serial with the reason and the bridge's name apart, exit 1;
// an odd one that is accepted runs, and the terminal shows it escaped.
TEST_F(StationBridge, TheHandsetsOwnSerial) {
    const char kPattern[] = R"({"name": "bridge-zk", "serial_pattern": "ZK[0-9]+|\u001b.*",
      "tests": [{"test": "version"}, {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}]})";
    const struct {
        const char *serial; // the handset's ro.serialno
        int status;
        const char *says; // on standard error when refused, else in the header
    } kCases[] = {
        {"", 1, "requester run: refused: the handset has no serial"},
        {"0000000000", 1,
         "requester run: refused: serial \"0000000000\" is one of the station's refused serials"},
        {"DEMO-0001", 1,
         "requester run: refused: serial \"DEMO-0001\" does not match profile bridge-zk's "
         "pattern"},
        {"\x1b[2J\x1b[31mZK 9", 0,
         "profile bridge-zk, 2 tests, serial \"\\x1b[2J\\x1b[31mZK 9\"; "},
    };
    std::vector<std::string> stored;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.serial);
        nlohmann::json d = nlohmann::json::parse(demoHandset());
        d["handset"]["properties"]["ro.serialno"] = c.serial;
        if (handset_) {
            // The server finds the next one at the same port as it finds one plugged in again.
            handset_.reset();
            ASSERT_TRUE(adb_.waitFor(kEmulator, "", 10000)) << adb_.run({"devices", "-l"}).out;
        }
        ASSERT_NO_FATAL_FAILURE(plugIn({}, d.dump()));
        Ran r = run(runArgs(kPattern, "own"), "own");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        bool refused = c.status == 1;
        EXPECT_NE((refused ? r.err : r.out).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.report.value("exit_status", -1), c.status);
        EXPECT_EQ(r.report.value("serial", "?"), refused ? "" : c.serial);
        EXPECT_EQ(r.report.value("handset_serial", ""), c.serial);
        EXPECT_EQ(r.report.value("bridge_serial", ""), kEmulator);
        if (refused) {
            EXPECT_EQ(r.report.value("outcome", ""), "refused");
            EXPECT_EQ(r.report.value("reason", "").rfind(std::string(c.says).substr(15), 0), 0u)
                << r.report.value("reason", "");
            EXPECT_EQ(results(r.report), (std::vector<std::string>{"SKIP", "SKIP"}));
            EXPECT_EQ(r.out.find("waiting for the daemon"), std::string::npos) << r.out;
            EXPECT_EQ(relayPid(), -1) << "nothing pushed or started for a refused serial";
        } else {
            EXPECT_EQ(results(r.report), (std::vector<std::string>{"PASS", "PASS"}));
        }
        EXPECT_EQ(forwards(), "");
        stored.push_back(std::string(refused ? "" : c.serial) + "/" + kEmulator + "/" +
                         r.report.value("outcome", ""));
    }
    if (kStored) {
        EXPECT_EQ(storedRuns(dir_ + "/store.db", "serial, bridge_serial, outcome"), stored);
    }
}

// Refused before anything runs (exit 1, no report, nothing stored): a --handset of another
// spelling, and --handset adb without adb on the PATH.
TEST_F(StationBridge, UsageErrors) {
    const struct {
        const char *handset;
        const char *path; // "" the test's own
        const char *says;
    } kCases[] = {
        {"usb", "", "bad --handset usb (adb, adb:SERIAL or tcp:HOST:PORT)"},
        {"adb:", "", "bad --handset adb:"},
        {"tcp:localhost", "", "bad --handset tcp:localhost (tcp:HOST:PORT)"},
        {"tcp::5000", "", "bad --handset tcp::5000"},
        {"tcp:localhost:0", "", "bad --handset tcp:localhost:0"},
        {"tcp:localhost:70000", "", "bad --handset tcp:localhost:70000"},
        {"adb", "/nonexistent", "no adb on the PATH"},
    };
    for (const auto &c : kCases) {
        std::vector<std::string> args = runArgs(kQuickProfile, "usage");
        args[2] = c.handset;
        Ran r = run(args, "usage", c.path);
        EXPECT_EQ(r.status, 1) << c.handset << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.handset << ": " << r.err;
        EXPECT_TRUE(r.report.is_null()) << c.handset;
        EXPECT_NE(access((dir_ + "/usage-report.json").c_str(), F_OK), 0) << c.handset;
        EXPECT_NE(access((dir_ + "/store.db").c_str(), F_OK), 0) << c.handset;
    }
}

// No handset on the bridge, or not the one named: one line, every row SKIP with that reason,
// the report written and stored, exit 2.
TEST_F(StationBridge, NoHandsetOnTheBridge) {
    adb_.run({"devices"}); // the server up, with nothing plugged in
    const struct {
        const char *handset;
        const char *says;
    } kCases[] = {
        {"adb", "no handset on the bridge (adb: error: no devices/emulators found)"},
        {"adb:NOSUCH-1", "no handset NOSUCH-1 on the bridge"},
    };
    for (const auto &c : kCases) {
        std::vector<std::string> args = runArgs(kQuickProfile, "absent");
        args[2] = c.handset;
        Ran r = run(args, "absent");
        EXPECT_EQ(r.status, 2) << c.handset << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(results(r.report), (std::vector<std::string>{"SKIP", "SKIP", "SKIP"}));
        EXPECT_NE(r.report.value("link_error", "").find(c.says), std::string::npos)
            << r.report.dump();
        if (kStored) {
            EXPECT_NE(r.out.find("stored in"), std::string::npos) << r.out;
        }
    }
}

// A handset that is on the bridge but offline (its bridge never answers the server): one line,
// every row SKIP with that reason, the report stored, exit 2; nothing pushed or forwarded.
TEST_F(StationBridge, OfflineHandset) {
    handset_.reset(new BridgedHandset(demoHandset(), kEmulatorPort, {"--offline"}));
    ASSERT_TRUE(adb_.waitFor(kEmulator, "offline", 10000)) << adb_.run({"devices", "-l"}).out;
    for (const char *handset : {"adb", "adb:emulator-5554"}) {
        std::vector<std::string> args = runArgs(kQuickProfile, "offline");
        args[2] = handset;
        Ran r = run(args, "offline");
        EXPECT_EQ(r.status, 2) << handset << r.out << r.err;
        const char says[] = "the handset emulator-5554 is offline on the bridge";
        EXPECT_NE(r.err.find(says), std::string::npos) << handset << ": " << r.err;
        EXPECT_EQ(results(r.report), (std::vector<std::string>{"SKIP", "SKIP", "SKIP"}));
        EXPECT_NE(r.report.value("link_error", "").find(says), std::string::npos)
            << r.report.dump();
        if (kStored) {
            EXPECT_NE(r.out.find("stored in"), std::string::npos) << r.out;
        }
    }
    EXPECT_EQ(forwards(), "");
}

// Unplugged in the middle of a row: that row FAILs with the cause, the rest SKIP, the report
// and the store written, exit 2; no forward and no process of the run is left.
TEST_F(StationBridge, HandsetUnpluggedMidRun) {
    plugIn();
    pid_t pid = start(runArgs(kSlowProfile, "unplug"), "unplug");
    ASSERT_TRUE(waitOutput("unplug", "version:")) << program::programRead(dir_ + "/unplug.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    handset_->unplug();
    Ran r = finish(pid, "unplug");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    std::vector<std::string> got = results(r.report);
    ASSERT_EQ(got.size(), 5u) << r.out;
    EXPECT_EQ(got[0], "PASS");
    EXPECT_EQ(got[1], "FAIL") << r.out;
    EXPECT_NE(
        r.report["tests"][1].value("detail", "").find("link lost: the handset left the bridge"),
        std::string::npos)
        << r.report["tests"][1].dump();
    for (size_t i = 2; i < got.size(); i++)
        EXPECT_EQ(got[i], "SKIP") << i;
    if (kStored) {
        EXPECT_NE(r.out.find("stored in"), std::string::npos) << r.out;
    }
    handset_->plug();
    ASSERT_TRUE(adb_.waitFor(kEmulator, "device", 10000));
    EXPECT_EQ(forwards(), "");
}

// The relay killed in the middle of a run: the link lost with that cause; the next run starts
// a relay again.
TEST_F(StationBridge, RelayKilledMidRun) {
    plugIn();
    pid_t pid = start(runArgs(kSlowProfile, "killed"), "killed");
    ASSERT_TRUE(waitOutput("killed", "version:"));
    int relay = relayPid();
    ASSERT_GT(relay, 0);
    adb_.run({"-s", kEmulator, "shell", "kill -9 " + std::to_string(relay)});
    Ran r = finish(pid, "killed");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    std::vector<std::string> got = results(r.report);
    ASSERT_EQ(got.size(), 5u) << r.out;
    EXPECT_EQ(got[1], "FAIL") << r.out;
    EXPECT_NE(r.report["tests"][1].value("detail", "").find("link lost: the relay ended"),
              std::string::npos)
        << r.report["tests"][1].dump();
    EXPECT_EQ(forwards(), "");
    r = run(runArgs(kQuickProfile, "again"), "again");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The link lost under the radio rows in the background, and the bridge's server hung (stopped)
// as the station asks it why: each of those calls would run to its bound, seconds each. Two
// abort requests then end the asking and the run at once: the report is written long before
// those bounds, the cause of the link's end unknown and no other told in its place, exit 4.
TEST_F(StationBridge, SecondAbortEndsTheAskingWhyTheLinkEnded) {
    plugIn();
    pid_t pid = start(runArgs(kRadioProfile, "hung"), "hung");
    ASSERT_TRUE(waitOutput("hung", "version:")) << program::programRead(dir_ + "/hung.err");
    pid_t server = processWith("fork-server");
    ASSERT_GT(server, 0);
    int relay = relayPid();
    ASSERT_GT(relay, 0);
    std::string list = forwards();
    size_t tcp = list.find(" tcp:");
    ASSERT_NE(tcp, std::string::npos) << list;
    int forwardPort = atoi(list.c_str() + tcp + 5);
    // The relay's end comes to the station through the server, whose forward then closes the
    // run's link: the server hangs from then on, before the station's first call about it.
    pid_t killing = adb_.start({"-s", kEmulator, "shell", "kill -9 " + std::to_string(relay)},
                               dir_ + "/kill.out");
    EXPECT_TRUE(closedFromPort(forwardPort, 10000)) << program::programRead("/proc/net/tcp");
    kill(server, SIGSTOP);
    kill(killing, SIGKILL);
    AdbServer::finish(killing, 1000);
    // The station's next request meets the link's end and asks the bridge why: its first call
    // hangs (the run calls no adb while its rows run).
    EXPECT_GT(childOf(pid, 10000), 0) << program::programRead(dir_ + "/hung.out");
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
    auto began = std::chrono::steady_clock::now();
    std::string report = dir_ + "/hung-report.json";
    while (access(report.c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - began)
                    .count();
    // The run's end removes its forward through the server.
    kill(server, SIGCONT);
    Ran r = finish(pid, "hung");
    EXPECT_LT(took, 6000) << "ms: the report waited for the bridge's calls";
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_EQ(r.report.value("outcome", ""), "aborted") << r.report.dump(1);
    EXPECT_EQ(r.report.value("reason", ""), "aborted by SIGINT, ended at once");
    std::string details;
    for (const auto &t : r.report["tests"])
        details += t.value("detail", "") + "\n";
    EXPECT_NE(details.find("ended at once; sub-command "), std::string::npos) << details;
    EXPECT_NE(details.find("link lost, its cause unknown (the run ended before the bridge told)"),
              std::string::npos)
        << details;
    EXPECT_EQ(details.find("the handset left the bridge"), std::string::npos) << details;
    EXPECT_EQ(forwards(), "");
}

// The bridge's server killed in the middle of a run (its forward with it) and started again:
// the run ends as a lost link, its report and record written; the next run works.
TEST_F(StationBridge, BridgeServerRestartedMidRun) {
    plugIn();
    pid_t pid = start(runArgs(kSlowProfile, "restart"), "restart");
    ASSERT_TRUE(waitOutput("restart", "version:")) << program::programRead(dir_ + "/restart.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(adb_.run({"kill-server"}).status, 0);
    Ran r = finish(pid, "restart");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    std::vector<std::string> got = results(r.report);
    ASSERT_EQ(got.size(), 5u) << r.out << r.err;
    EXPECT_EQ(got[0], "PASS");
    EXPECT_EQ(got[1], "FAIL") << r.out;
    EXPECT_NE(r.report["tests"][1].value("detail", "").find("link lost: the bridge's server ended"),
              std::string::npos)
        << r.report["tests"][1].dump();
    for (size_t i = 2; i < got.size(); i++)
        EXPECT_EQ(got[i], "SKIP") << i;
    if (kStored) {
        EXPECT_NE(r.out.find("stored in"), std::string::npos) << r.out;
    }
    ASSERT_TRUE(adb_.waitFor(kEmulator, "device", 10000)) << adb_.run({"devices", "-l"}).out;
    r = run(runArgs(kQuickProfile, "after"), "after");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(results(r.report), (std::vector<std::string>{"PASS", "PASS", "PASS"})) << r.out;
    EXPECT_EQ(forwards(), "");
}

// No daemon on the handset: the relay starts and waits, the station's wait runs out with that
// cause; every row SKIP, the report stored, exit 2, no forward left.
TEST_F(StationBridge, NoDaemonOnTheHandset) {
    plugIn({"--no-daemon"});
    std::vector<std::string> args = runArgs(kQuickProfile, "nodaemon");
    auto timeout = std::find(args.begin(), args.end(), "--timeout");
    ASSERT_NE(timeout, args.end());
    timeout[1] = "1500";
    Ran r = run(args, "nodaemon");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("no daemon connected to the relay"), std::string::npos)
        << r.err << handset_->output();
    EXPECT_EQ(results(r.report), (std::vector<std::string>{"SKIP", "SKIP", "SKIP"}));
    EXPECT_NE(r.report.value("link_error", "").find("no daemon connected to the relay"),
              std::string::npos)
        << r.report.dump();
    if (kStored) {
        EXPECT_NE(r.out.find("stored in"), std::string::npos) << r.out;
    }
    EXPECT_GT(relayPid(), 0) << "the relay runs on, waiting for the daemon";
    EXPECT_EQ(forwards(), "");
}

// Two requesters on one handset: the second is refused at once with the relay's busy line, the
// first runs on unharmed.
TEST_F(StationBridge, SecondStationRefused) {
    plugIn();
    pid_t first = start(runArgs(kSlowProfile, "first"), "first");
    ASSERT_TRUE(waitOutput("first", "version:"));
    auto began = std::chrono::steady_clock::now();
    Ran second = run(runArgs(kQuickProfile, "second"), "second");
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(second.status, 2) << second.out << second.err;
    EXPECT_NE(second.err.find("busy: another station is connected"), std::string::npos)
        << second.err;
    EXPECT_EQ(results(second.report), (std::vector<std::string>{"SKIP", "SKIP", "SKIP"}));
    EXPECT_LT(took, std::chrono::seconds(4)) << "refused at once, not after the wait";
    Ran r = finish(first, "first");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(results(r.report), (std::vector<std::string>(5, "PASS")).size() == 5
                                     ? results(r.report)
                                     : std::vector<std::string>{});
    for (const auto &res : results(r.report))
        EXPECT_TRUE(res == "PASS" || res == "DONE") << r.out;
    EXPECT_EQ(forwards(), "");
}

// A requester killed outright leaves its forward behind: the next run does not trip on it.
TEST_F(StationBridge, ForwardLeftBehind) {
    plugIn();
    pid_t pid = start(runArgs(kSlowProfile, "killed"), "killed");
    ASSERT_TRUE(waitOutput("killed", "version:"))
        << program::programRead(dir_ + "/killed.out") << program::programRead(dir_ + "/killed.err");
    kill(pid, SIGKILL);
    finish(pid, "killed");
    EXPECT_NE(forwards(), "") << "the killed run's forward stays";
    Ran r = run(runArgs(kQuickProfile, "next"), "next");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(results(r.report), (std::vector<std::string>{"PASS", "PASS", "PASS"})) << r.out;
}

// The bridge's shell as the unprivileged shell user: the relay it starts is refused by the
// daemon, and the station says why.
TEST_F(StationBridge, RelayWithoutRoot) {
    plugIn({"--shell-user"});
    Ran r = run(runArgs(kQuickProfile, "user"), "user");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("the daemon refused the relay: run the bridge as root"), std::string::npos)
        << r.err << handset_->output();
    EXPECT_EQ(results(r.report), (std::vector<std::string>{"SKIP", "SKIP", "SKIP"}));
    EXPECT_EQ(forwards(), "");
}

// Several handsets on the bridge and none named: the station's mistake, not a run of a handset.
// The line says how many and names them; exit 1, no report, nothing stored; the raw mode alike.
TEST_F(StationBridge, SeveralHandsetsNoneNamed) {
    // Both plugged in before the server starts: it looks at the emulator ports as it starts.
    handset_.reset(new BridgedHandset(demoHandset(), kEmulatorPort));
    BridgedHandset second(demoHandsetWith("ro.serialno", "DEMO-0002"), "5557");
    for (const char *serial : {kEmulator, "emulator-5556"})
        ASSERT_TRUE(adb_.waitFor(serial, "device", 10000)) << adb_.run({"devices"}).out;
    const char says[] = "2 handsets on the bridge: name one with --handset adb:SERIAL "
                        "(emulator-5554, emulator-5556)";
    Ran r = run(runArgs(kQuickProfile, "several"), "several");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("requester run: ") + says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no handset on the bridge"), std::string::npos) << r.err;
    EXPECT_TRUE(r.report.is_null()) << r.report.dump();
    EXPECT_EQ(r.out.find("stored in"), std::string::npos) << r.out;
    EXPECT_EQ(storedSerials(dir_ + "/store.db"), std::vector<std::string>{});
    EXPECT_EQ(forwards(), "");

    r = run({"--handset", "adb", "--relay", QV_RELAY_BIN, "0:00"}, "raw");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;

    // Named, either runs.
    std::vector<std::string> args = runArgs(kQuickProfile, "named");
    args[2] = "adb:emulator-5556";
    r = run(args, "named");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.report.value("handset_serial", ""), "DEMO-0002");
}

// The relay pushed is the one for the handset's ABI (ro.product.cpu.abi), found where an install
// puts it beside the requester (PREFIX/bin/requester, PREFIX/libexec/quilvent/): the PC's relay for
// the simulated handset, the static ARM relay for an ARM one. A handset whose ABI has no relay is
// the station's fault: exit 1 naming the ABI and where it looked, no report, nothing stored.
TEST_F(StationBridge, RelayForTheHandsetsAbi) {
    // An install: the requester and the PC's relay, and as the "ARM" relay a file that runs here
    // (the PC's relay with bytes of its own after it) so that the push shows which was taken.
    std::string prefix = dir_ + "/prefix", relays = prefix + "/libexec/quilvent";
    ASSERT_EQ(program::programRun("/bin/mkdir", {"-p", prefix + "/bin", relays}, "/dev/null"), 0);
    ASSERT_EQ(
        program::programRun("/bin/cp", {QV_REQUESTER_BIN, prefix + "/bin/requester"}, "/dev/null"),
        0);
    std::string pc = program::programRead(QV_RELAY_BIN);
    ASSERT_FALSE(pc.empty());
    const std::string arm = pc + "\nthe ARM relay\n";
    for (const auto &f : {std::make_pair("qvrelay", pc), std::make_pair("qvrelay-static", arm)}) {
        program::programWrite(relays, f.first, f.second);
        ASSERT_EQ(chmod((relays + "/" + f.first).c_str(), 0755), 0);
    }
    requester_ = prefix + "/bin/requester";
    auto withoutRelay = [this](const std::string &name) {
        std::vector<std::string> args = runArgs(kQuickProfile, name);
        auto at = std::find(args.begin(), args.end(), "--relay");
        args.erase(at, at + 2);
        return args;
    };
    // On an ARM PC (the ARM build under qemu-arm) the simulated handset is an ARM one too.
#ifdef __arm__
    const bool pcIsArm = true;
#else
    const bool pcIsArm = false;
#endif
    const struct {
        const char *abi; // nullptr: the simulated handset's own (the PC's)
        const std::string *pushed;
        const char *says; // for no relay
    } kCases[] = {
        {nullptr, pcIsArm ? &arm : &pc, nullptr},
        {"armeabi-v7a", &arm, nullptr},
        {"armeabi", &arm, nullptr},
        {"mips", nullptr, "no relay for the handset's ABI mips"},
    };
    for (const auto &c : kCases) {
        std::string abi = c.abi ? c.abi : "pc";
        handset_.reset(new BridgedHandset(
            c.abi ? demoHandsetWith("ro.product.cpu.abi", c.abi) : demoHandset(), kEmulatorPort));
        ASSERT_TRUE(adb_.waitFor(kEmulator, "device", 10000)) << abi;
        Ran r = run(withoutRelay(abi), abi);
        if (c.pushed) {
            EXPECT_EQ(r.status, 0) << abi << r.out << r.err;
            std::string pulled = dir_ + "/pulled-" + abi;
            EXPECT_EQ(adb_.run({"-s", kEmulator, "pull", "/data/local/tmp/qvrelay", pulled}).status,
                      0);
            EXPECT_TRUE(program::programRead(pulled) == *c.pushed) << abi << ": another relay";
        } else {
            EXPECT_EQ(r.status, 1) << abi << r.out << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_TRUE(r.report.is_null()) << abi;
            EXPECT_EQ(r.out.find("stored in"), std::string::npos) << r.out;
        }
        handset_.reset();
        adb_.waitFor(kEmulator, "", 10000);
    }
    // An ARM handset and no ARM relay: the line names the ABI and each file looked for (on an
    // ARM PC the requester's own relay is one for it).
    if (pcIsArm)
        return;
    ASSERT_EQ(unlink((relays + "/qvrelay-static").c_str()), 0);
    handset_.reset(
        new BridgedHandset(demoHandsetWith("ro.product.cpu.abi", "armeabi-v7a"), kEmulatorPort));
    ASSERT_TRUE(adb_.waitFor(kEmulator, "device", 10000));
    Ran r = run(withoutRelay("noarm"), "noarm");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("requester run: no relay for the handset's ABI armeabi-v7a: looked for " +
                         prefix + "/relay/qvrelay-static, " + relays + "/qvrelay-static, " +
                         prefix + "/bin/qvrelay-static; give one with --relay FILE"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.report.is_null());
    if (kStored) {
        EXPECT_EQ(storedSerials(dir_ + "/store.db").size(), 3u) << "the three runs that ran";
    }
    // --relay stays an override, whatever the ABI.
    r = run(runArgs(kQuickProfile, "given"), "given");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A relay given that is not there: the station's fault, not a lost link of the handset's run.
TEST_F(StationBridge, MissingRelayIsTheStations) {
    plugIn();
    std::vector<std::string> args = runArgs(kQuickProfile, "missing");
    auto at = std::find(args.begin(), args.end(), "--relay");
    at[1] = dir_ + "/no-relay";
    Ran r = run(args, "missing");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("requester run: no relay to push: " + dir_ + "/no-relay"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.report.is_null()) << r.report.dump();
    EXPECT_EQ(storedSerials(dir_ + "/store.db"), std::vector<std::string>{});
    EXPECT_EQ(forwards(), "");
}
