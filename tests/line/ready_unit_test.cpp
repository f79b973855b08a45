// A handset's readiness in its pure parts: the profile's requirements read and checked against
// what a handset told, the station file's keys, a scanned label against the serial, the scan
// lines of the terminal and the board's scans; the strip counting runs not tested apart.
#include "line/line.h"
#include "model/profile.h"
#include "model/requirements.h"
#include "run/catalogue.h"
#include "run/handset_ready.h"
#include "run/runner.h"
#include "view/board.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

namespace {

station::Requirements requirementsOf(const std::string &json, std::string *error) {
    station::Profile p;
    std::string text =
        R"({"name": "p", "requires": )" + json + R"(, "tests": [{"test": "version"}]})";
    if (!station::parseProfile(station::catalogue(), text, "p.json", &p, error))
        return {};
    return p.requirements;
}

} // namespace

// Each requirement against the handset's facts: the reasons, in the order build, props, battery.
TEST(HandsetRequirements, CheckedAgainstTheHandset) {
    struct Case {
        const char *requirements;
        std::vector<std::pair<std::string, std::string>> props;
        std::string capacity;
        std::string why;
    };
    const Case cases[] = {
        {R"({"build": ["ZS1-2027*"]})", {{"ro.build.fingerprint", "ZS1-20270104"}}, "", ""},
        {R"({"build": ["ZS1-2027*"]})",
         {{"ro.build.fingerprint", "ZS1-20261201"}},
         "",
         "build ZS1-20261201 is not one of the profile's: ZS1-2027*"},
        // Matched whole: a pattern is no prefix.
        {R"({"build": ["ZS1-2027"]})",
         {{"ro.build.fingerprint", "ZS1-20270104"}},
         "",
         "build ZS1-20270104 is not one of the profile's: ZS1-2027"},
        {R"({"build": ["ZS1-2026*", "ZS1-2027[01]?0?"]})",
         {{"ro.build.fingerprint", "ZS1-20270104"}},
         "",
         ""},
        {R"({"build": ["*"]})",
         {{"ro.build.fingerprint", ""}},
         "",
         "the handset names no build (ro.build.fingerprint), the profile's: *"},
        {R"({"props": {"ro.boot.mode": "normal", "ro.secure": "[01]"}})",
         {{"ro.boot.mode", "ffbm"}, {"ro.secure", "1"}},
         "",
         "ro.boot.mode is ffbm, the profile's: normal"},
        {R"({"props": {"ro.boot.mode": "normal"}})",
         {{"ro.boot.mode", ""}},
         "",
         "ro.boot.mode is not set, the profile's: normal"},
        // A handset's text shown as a serial is: its control characters escaped.
        {R"({"props": {"ro.x": "a"}})",
         {{"ro.x", "b\x1b[2J c"}},
         "",
         "ro.x is \"b\\x1b[2J c\", the profile's: a"},
        {R"({"battery_min_percent": 40})", {}, "40\r\n", ""},
        {R"({"battery_min_percent": 40})", {}, "39\n", "battery at 39%, below the profile's 40%"},
        {R"({"battery_min_percent": 40})",
         {},
         "cat: /sys/class/power_supply/battery/capacity: No such file or directory\r\n",
         "the handset tells no battery capacity (/sys/class/power_supply/battery/capacity: No "
         "such file or directory)"},
        {R"({"battery_min_percent": 1})",
         {},
         "",
         "the handset tells no battery capacity (/sys/class/power_supply/battery/capacity: "
         "empty)"},
        {R"({"battery_min_percent": 1})",
         {},
         "full\n",
         "the handset tells no battery capacity (/sys/class/power_supply/battery/capacity: "
         "full)"},
        // Every one it misses.
        {R"({"build": ["A*"], "props": {"ro.y": "1"}, "battery_min_percent": 50})",
         {{"ro.build.fingerprint", "B1"}, {"ro.y", "2"}},
         "10",
         "build B1 is not one of the profile's: A*; ro.y is 2, the profile's: 1; battery at "
         "10%, below the profile's 50%"},
    };
    for (const Case &c : cases) {
        std::string error;
        station::Requirements r = requirementsOf(c.requirements, &error);
        ASSERT_EQ(error, "") << c.requirements;
        station::HandsetFacts facts;
        facts.props = c.props;
        facts.capacity = c.capacity;
        EXPECT_EQ(station::requirementsUnmet(r, facts), c.why) << c.requirements;
    }
}

// What a check reads, each property once; and the profile's "requires" refused when malformed.
TEST(HandsetRequirements, ReadFromTheProfile) {
    std::string error;
    station::Requirements r = requirementsOf(
        R"({"boot_completed": true, "build": ["X*"], "battery_min_percent": 30,
            "props": {"ro.b": "1", "ro.build.fingerprint": "X1", "ro.a": "2"}})",
        &error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(r.bootCompleted);
    EXPECT_EQ(r.batteryMinPercent, 30);
    EXPECT_EQ(station::requiredProperties(r),
              (std::vector<std::string>{"ro.build.fingerprint", "ro.b", "ro.a"}));
    EXPECT_FALSE(requirementsOf("{}", &error).any());

    struct Case {
        const char *requirements, *error;
    };
    const Case cases[] = {
        {R"([])", "p.json: requires: expected an object"},
        {R"({"boot": true})", "p.json: requires: key \"boot\": unknown key"},
        {R"({"boot_completed": 1})", "key \"boot_completed\": expected true or false"},
        {R"({"build": "ZS1*"})", "key \"build\": expected an array"},
        {R"({"build": []})", "key \"build\": expected at least one pattern"},
        {R"({"build": [3]})", "key \"build\": expected patterns, each a text"},
        {R"({"battery_min_percent": 101})", "key \"battery_min_percent\": 101 is outside 0..100"},
        {R"({"battery_min_percent": "50"})", "expected a number, not the text \"50\""},
        {R"({"props": {"ro x": "1"}})", "key \"props\": \"ro x\" is no property name"},
        {R"({"props": {"ro.x": 1}})", "key \"props\": \"ro.x\": expected a pattern"},
    };
    for (const Case &c : cases) {
        error.clear();
        requirementsOf(c.requirements, &error);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.requirements << ": " << error;
    }
}

// The station file's keys of a handset's readiness, and their faults.
TEST(HandsetRequirements, StationFileKeys) {
    station::Station s;
    std::string error;
    ASSERT_TRUE(station::parseStation(R"({"name": "s"})", "s.json", &s, &error)) << error;
    EXPECT_EQ(s.bootMs, 120000);
    EXPECT_EQ(s.daemonStart, "");
    EXPECT_FALSE(s.scanSerial);
    ASSERT_TRUE(station::parseStation(R"({"name": "s", "daemon_start": "start quilvent",
        "scan_serial": true, "timeouts": {"boot_ms": 90000}})",
                                      "s.json", &s, &error))
        << error;
    EXPECT_EQ(s.bootMs, 90000);
    EXPECT_EQ(s.daemonStart, "start quilvent");
    EXPECT_TRUE(s.scanSerial);
    struct Case {
        const char *text, *error;
    };
    const Case cases[] = {
        {R"({"name": "s", "daemon_start": " "})", "key \"daemon_start\": expected a shell command"},
        {R"({"name": "s", "daemon_start": 1})", "key \"daemon_start\": expected a text"},
        {R"({"name": "s", "scan_serial": "yes"})", "key \"scan_serial\": expected true or false"},
        {R"({"name": "s", "timeouts": {"boot_ms": 0}})", "key \"boot_ms\": 0 is outside"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(station::parseStation(c.text, "s.json", &s, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(HandsetLabel, MatchedWhole) {
    EXPECT_EQ(station::labelMismatch("ZK100243", "ZK100243"), "");
    EXPECT_EQ(station::labelMismatch("ZK100234", "ZK100243"), "label ZK100234, handset ZK100243");
    EXPECT_EQ(station::labelMismatch("zk100243", "ZK100243"), "label zk100243, handset ZK100243");
    EXPECT_EQ(station::labelMismatch("ZK1", ""), "label ZK1, handset \"\"");
}

TEST(HandsetLabel, ScanLines) {
    struct Case {
        const char *line;
        bool scan;
        const char *slot, *label;
    };
    const Case cases[] = {
        {"A1 scan ZK100243", true, "A1", "ZK100243"},
        {"  a1\tscan   ZK 1002 43  ", true, "a1", "ZK 1002 43"},
        {"A1 scan", false, "", ""},
        {"A1 lcd y", false, "", ""},
        {"A1 scanner y", false, "", ""},
        {"scan ZK1", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string slot, label;
        EXPECT_EQ(station::parseScanLine(c.line, &slot, &label), c.scan) << c.line;
        if (c.scan) {
            EXPECT_EQ(slot, c.slot) << c.line;
            EXPECT_EQ(label, c.label) << c.line;
        }
    }
}

// A slot's scan: listed while it waits, taken once by its own slot's label (its name in any
// case), ended by its abort descriptor; a label for a slot that waits for none is refused.
TEST(BoardScan, WaitedForAndTakenOnce) {
    station::Board b(station::BoardInfo{"line", "p", 0});
    b.slotDeclare("A1");
    b.slotDeclare("A2");
    std::string why;
    EXPECT_FALSE(b.scanned("A1", "X", &why));
    EXPECT_EQ(why, "no scan of A1 waits");
    auto waiting = std::async(std::launch::async, [&] { return b.scanWait("A1", -1); });
    for (int i = 0; i < 200 && nlohmann::json::parse(b.snapshot())["scans"].empty(); i++)
        usleep(10000);
    EXPECT_EQ(nlohmann::json::parse(b.snapshot())["scans"],
              nlohmann::json::array({{{"slot", "A1"}}}));
    EXPECT_FALSE(b.scanned("A2", "ZK1", &why));
    EXPECT_TRUE(b.scanned("a1", "ZK100243", &why)) << why;
    EXPECT_EQ(waiting.get(), std::optional<std::string>("ZK100243"));
    EXPECT_TRUE(nlohmann::json::parse(b.snapshot())["scans"].empty());
    EXPECT_FALSE(b.scanned("A1", "ZK100243", &why));

    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    auto ended = std::async(std::launch::async, [&] { return b.scanWait("A2", stop[0]); });
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    EXPECT_EQ(ended.get(), std::nullopt);
    close(stop[0]);
    close(stop[1]);
}

// A run not tested is neither a pass nor a failure in the strip.
TEST(BoardScan, NotTestedCountedApart) {
    station::Board b(station::BoardInfo{"line", "p", 0});
    station::Station st;
    std::vector<station::TestSpec> tests = {{}};
    tests[0].name = tests[0].test = "version";
    station::Record notTested = station::recordNotTested(tests, st, "not tested: build X");
    notTested.serial = "S1";
    b.runEnded("A1", notTested);
    station::Record lost = station::recordWithoutRun(tests, st, station::Result::Skip, "gone");
    b.runEnded("A2", lost);
    nlohmann::json strip = nlohmann::json::parse(b.snapshot())["strip"];
    EXPECT_EQ(strip["runs"], 2);
    EXPECT_EQ(strip["passed"], 0);
    EXPECT_EQ(strip["failed"], 1);
    EXPECT_EQ(strip["not_tested"], 1);
}
