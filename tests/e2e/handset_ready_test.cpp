// A handset made ready before its run, through Debian's adb and a simulated handset on the
// bridge: the profile's requirements (a booting handset waited for, a wrong build, a low or
// missing battery, a property) checked before the relay is pushed, a handset that misses one not
// tested (exit 2, its reason stored); the daemon started by the station's "daemon_start"; the
// scanned label (--label) matched against the handset's serial.
#include "bridge_fixture.h"
#include "bridge_line.h"
#include "program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using bridgeline::AdbServer;
using bridgeline::BridgedHandset;

namespace {

const char kEmulatorPort[] = "5555";
const char kEmulator[] = "emulator-5554";

// The demo's handset, its description patched (a JSON merge patch of "handset").
std::string handsetPatched(const nlohmann::json &patch) {
    nlohmann::json d = nlohmann::json::parse(program::programRead(QV_DEMO_DIR "/handset.json"));
    d["handset"].merge_patch(patch);
    return d.dump();
}

// A quick profile with `requires`.
std::string profileRequiring(const nlohmann::json &requirements) {
    nlohmann::json p = {
        {"name", "ready"},
        {"tests", nlohmann::json::array(
                      {{{"test", "version"}},
                       {{"test", "gpio"},
                        {"pins", nlohmann::json::array({{{"gpio", 5}, {"level", 0}}})}}})}};
    if (!requirements.is_null())
        p["requires"] = requirements;
    return p.dump();
}

struct Ran {
    int status = -1;
    std::string out, err;
    nlohmann::json report;
};

// The stored runs' "outcome/reason", in the order stored.
std::vector<std::string> stored(const std::string &path) {
    std::vector<std::string> v;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT outcome, reason FROM runs ORDER BY id", -1, &st,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                v.push_back(
                    std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))) + "/" +
                    reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

class HandsetReady : public bridgeline::BridgeFixture {
  protected:
    HandsetReady() : BridgeFixture("/tmp/qv-ready.XXXXXX") {}
    // A handset at the emulator port (the one there before unplugged and ended first).
    void plugIn(const std::string &description) {
        if (handset_) {
            handset_.reset();
            ASSERT_TRUE(adb_.waitFor(kEmulator, "", 10000)) << adb_.run({"devices", "-l"}).out;
        }
        handset_.reset(new BridgedHandset(description, kEmulatorPort));
        ASSERT_TRUE(adb_.waitFor(kEmulator, "device", 10000))
            << adb_.run({"devices", "-l"}).out << handset_->output();
    }
    // requester run --handset adb with the profile and the station file given, the test's own
    // server in its environment; its report and store in the test's directory.
    Ran run(const std::string &name, const std::string &profile, const nlohmann::json &station,
            std::vector<std::string> more = {}) {
        std::vector<std::string> words = serverEnv();
        words.insert(words.end(),
                     {
                         QV_REQUESTER_BIN,
                         "run",
                         "--handset",
                         "adb",
                         "--relay",
                         QV_RELAY_BIN,
                         "--profile",
                         program::programWrite(dir_, name + "-profile.json", profile),
                         "--station",
                         program::programWrite(dir_, name + "-station.json", station.dump()),
                         "--json",
                         dir_ + "/" + name + "-report.json",
                         "--store",
                         store(),
                     });
        words.insert(words.end(), more.begin(), more.end());
        Ran r;
        std::string out = dir_ + "/" + name + ".out", err = dir_ + "/" + name + ".err";
        r.status = program::programRun("/usr/bin/env", words, out, err);
        r.out = program::programRead(out);
        r.err = program::programRead(err);
        std::string report = program::programRead(dir_ + "/" + name + "-report.json");
        if (!report.empty())
            r.report = nlohmann::json::parse(report, nullptr, false);
        return r;
    }
    std::string store() const { return dir_ + "/store.db"; }
    // Whether a relay was ever put on the handset.
    bool relayPushed() {
        return adb_.run({"-s", kEmulator, "shell", "ls /data/local/tmp/qvrelay"})
                   .out.find("No such file") == std::string::npos;
    }
};

const nlohmann::json kStation = {{"name", "ready-station"}};

} // namespace

// A handset still booting is waited for (up to the station's boot_ms), then run; one whose boot
// does not complete within it is not tested, with the reason, stored.
TEST_F(HandsetReady, BootingHandsetWaitedFor) {
    plugIn(handsetPatched({{"boot_ms", 3000}}));
    nlohmann::json station = {{"name", "ready-station"}, {"timeouts", {{"boot_ms", 60000}}}};
    Ran r = run("booting", profileRequiring({{"boot_completed", true}}), station);
    EXPECT_EQ(r.status, 0) << r.out << r.err << handset_->output();
    EXPECT_NE(r.out.find("the handset is booting: waiting up to 60 s for its boot to complete"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.report.value("outcome", ""), "pass") << r.out;

    // A boot that outlasts boot_ms.
    plugIn(handsetPatched({{"boot_ms", 600000}}));
    station["timeouts"]["boot_ms"] = 1500;
    r = run("never", profileRequiring({{"boot_completed", true}}), station);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    std::string why = "not tested: the handset did not complete its boot within 1.5 s "
                      "(sys.boot_completed not set)";
    EXPECT_EQ(r.report.value("outcome", ""), "not-tested") << r.out;
    EXPECT_EQ(r.report.value("reason", ""), why);
    EXPECT_EQ(stored(store()), (std::vector<std::string>{"pass/", "not-tested/" + why}));
}

// Each requirement the handset misses makes the run not tested before the relay is pushed (exit
// 2, every row skipped, the reason stored); a handset that meets them all runs.
TEST_F(HandsetReady, RequirementsRefuseUnfitHandsets) {
    plugIn(handsetPatched(
        {{"properties", {{"ro.build.fingerprint", "ZS1-20261201"}, {"ro.boot.mode", "ffbm"}}},
         {"battery", {{"capacity", 15}}}}));
    struct Case {
        const char *name;
        nlohmann::json requirements;
        std::string why; // "" the run passes
    };
    const Case cases[] = {
        {"build",
         {{"build", {"ZS1-2027*"}}},
         "build ZS1-20261201 is not one of the profile's: ZS1-2027*"},
        {"battery", {{"battery_min_percent", 40}}, "battery at 15%, below the profile's 40%"},
        {"prop",
         {{"props", {{"ro.boot.mode", "normal"}}}},
         "ro.boot.mode is ffbm, the profile's: normal"},
        {"both",
         {{"build", {"ZS1-2027*", "ZS2-*"}}, {"battery_min_percent", 10}},
         "build ZS1-20261201 is not one of the profile's: ZS1-2027*, ZS2-*"},
        {"fit",
         {{"boot_completed", true},
          {"build", {"ZS1-2026????"}},
          {"battery_min_percent", 15},
          {"props", {{"ro.boot.mode", "ff*"}}}},
         ""},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        if (!c.why.empty()) {
            EXPECT_FALSE(relayPushed()) << c.name << ": nothing is pushed to an unfit handset";
        }
        Ran r = run(c.name, profileRequiring(c.requirements), kStation);
        if (c.why.empty()) {
            EXPECT_EQ(r.status, 0) << c.name << r.out << r.err;
            expected.push_back("pass/");
            continue;
        }
        EXPECT_EQ(r.status, 2) << c.name << r.out << r.err;
        EXPECT_EQ(r.report.value("outcome", ""), "not-tested") << c.name;
        EXPECT_EQ(r.report.value("reason", ""), "not tested: " + c.why) << c.name;
        EXPECT_NE(r.err.find("requester run: not tested: " + c.why), std::string::npos)
            << c.name << r.err;
        for (const auto &t : r.report["tests"])
            EXPECT_EQ(t.value("result", ""), "SKIP") << c.name;
        expected.push_back("not-tested/not tested: " + c.why);
    }
    // A handset without the battery's capacity file fails the battery's check.
    adb_.run({"-s", kEmulator, "shell", "rm /sys/class/power_supply/battery/capacity"});
    Ran r = run("nofile", profileRequiring({{"battery_min_percent", 10}}), kStation);
    std::string why = "not tested: the handset tells no battery capacity "
                      "(/sys/class/power_supply/battery/capacity: No such file or directory)";
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.report.value("reason", ""), why);
    expected.push_back("not-tested/" + why);
    EXPECT_EQ(stored(store()), expected);
}

// A handset whose daemon is an init service not started yet: without "daemon_start" the run ends
// as no daemon connected; with it the station starts the daemon through the bridge and runs.
TEST_F(HandsetReady, DaemonStartedByTheStation) {
    plugIn(handsetPatched({{"daemon_service", "quilvent"}}));
    Ran r = run("none", profileRequiring(nullptr), kStation, {"--timeout", "4000"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.report.value("reason", "").find("no daemon connected"), std::string::npos)
        << r.report.dump();

    nlohmann::json station = {{"name", "ready-station"}, {"daemon_start", "start quilvent"}};
    r = run("started", profileRequiring(nullptr), station, {"--timeout", "20000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << handset_->output();
    EXPECT_NE(r.out.find("no daemon at the relay: starting it (start quilvent)"), std::string::npos)
        << r.out;
    // Once it runs, the next run finds it there and starts nothing.
    r = run("again", profileRequiring(nullptr), station, {"--timeout", "20000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("starting it"), std::string::npos) << r.out;

    // A command that fails says so in the reason of the run that found no daemon.
    plugIn(handsetPatched({{"daemon_service", "quilvent"}}));
    station["daemon_start"] = "start nothing-here; false";
    r = run("failing", profileRequiring(nullptr), station, {"--timeout", "5000"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.report.value("reason", "")
                  .find("daemon_start \"start nothing-here; false\" ran "
                        "with status 1"),
              std::string::npos)
        << r.report.dump();
}

// The scanned label (--label) must be the handset's serial: another is not tested, stored; a
// station that scans labels runs no handset without one.
TEST_F(HandsetReady, ScannedLabel) {
    plugIn(handsetPatched({{"properties", {{"ro.serialno", "ZK100243"}}}}));
    nlohmann::json station = {{"name", "ready-station"}, {"scan_serial", true}};
    Ran r = run("nolabel", profileRequiring(nullptr), station);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("give it with --label LABEL"), std::string::npos) << r.err;

    r = run("wrong", profileRequiring(nullptr), station, {"--label", "ZK100234"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.report.value("reason", ""), "not tested: label ZK100234, handset ZK100243");
    EXPECT_EQ(r.report.value("serial", ""), "ZK100243");

    r = run("right", profileRequiring(nullptr), station, {"--label", " ZK100243 "});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(stored(store()),
              (std::vector<std::string>{"not-tested/not tested: label ZK100234, handset ZK100243",
                                        "pass/"}));
}
