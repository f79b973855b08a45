// A line's handsets made ready before their runs, end to end with Debian's adb and simulated
// handsets on the bridge: a booting handset waited for, a wrong build and a low battery not tested
// (their end lines, their records, the view's strip counting them apart), a daemon started by the
// station; and the station that scans labels ("SLOT scan LABEL" on standard input): a matching
// label runs, a wrong one is not tested.
#include "line_fixture.h"

#include "line_view_state.h"

using linetest::StoredRun;
using linetest::storedRuns;
using linetest::viewState;

namespace {

// The demo's handset with its serial and a patch of its own ("handset" merged with it).
std::string handsetPatched(const std::string &serial, nlohmann::json patch) {
    nlohmann::json d = nlohmann::json::parse(program::programRead(QV_DEMO_DIR "/handset.json"));
    patch["properties"]["ro.serialno"] = serial;
    d["handset"].merge_patch(patch);
    return d.dump();
}

const char kReadyProfile[] = R"({"name": "line-ready",
  "requires": {"boot_completed": true, "build": ["ZS1-2027*"], "battery_min_percent": 20},
  "tests": [{"test": "version"}, {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}]})";
const char kQuickProfile[] = R"({"name": "line-quick",
  "tests": [{"test": "version"}, {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}]})";

using LineReady = linetest::LineFixture;

} // namespace

TEST_F(LineReady, HandsetsReadyBeforeTheirRuns) {
    plugIn(
        {handsetPatched("LINE-0001", {{"boot_ms", 4000}}),
         handsetPatched("LINE-0002", {{"properties", {{"ro.build.fingerprint", "ZS1-20261201"}}}}),
         handsetPatched("LINE-0003", {{"battery", {{"capacity", "5"}}}}),
         handsetPatched("LINE-0004", {{"daemon_service", "quilvent"}})});
    start(kReadyProfile, R"({"name": "line-ready", "daemon_start": "start quilvent",
                             "timeouts": {"boot_ms": 60000, "connect_ms": 20000}})",
          {"--view", "0"});
    ASSERT_TRUE(waitFor("emulator-5556 LINE-0002 not-tested: 2 tests: 0 passed, 0 failed, 0 done, "
                        "2 skipped in "))
        << said();
    EXPECT_NE(out().find("; not tested: build ZS1-20261201 is not one of the profile's: ZS1-2027*"),
              std::string::npos)
        << said();
    ASSERT_TRUE(waitFor("emulator-5558 LINE-0003 not-tested: ")) << said();
    EXPECT_NE(out().find("; not tested: battery at 5%, below the profile's 20%"), std::string::npos)
        << said();
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass: 2 tests: 2 passed")) << said();
    EXPECT_NE(err().find("emulator-5554: booting: waiting up to 60 s for its boot to complete"),
              std::string::npos)
        << said();
    ASSERT_TRUE(waitFor("emulator-5560 LINE-0004 pass: 2 tests: 2 passed")) << said();
    EXPECT_NE(err().find("emulator-5560: no daemon at the relay: starting it (start quilvent)"),
              std::string::npos)
        << said();
    EXPECT_EQ(err().find("emulator-5554: no daemon at the relay"), std::string::npos) << said();

    std::map<std::string, std::string> outcomes;
    for (const StoredRun &r : storedRuns(store()))
        outcomes[r.serial] += r.outcome + "/" + r.reason;
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                            {"LINE-0001", "pass/"},
                            {"LINE-0002", "not-tested/not tested: build ZS1-20261201 is not one "
                                          "of the profile's: ZS1-2027*"},
                            {"LINE-0003", "not-tested/not tested: battery at 5%, below the "
                                          "profile's 20%"},
                            {"LINE-0004", "pass/"}}));
    // The yield: two handsets tested, both passed; the two not tested apart, no failure.
    std::string text = dir_ + "/yield.out", json = dir_ + "/yield.json", page = dir_ + "/y.html";
    EXPECT_EQ(program::programRun(QV_REQUESTER_BIN, {"yield", "--store", store()}, text), 0);
    EXPECT_EQ(program::programRun(QV_REQUESTER_BIN, {"yield", "--store", store(), "--json"}, json),
              0);
    EXPECT_EQ(program::programRun(QV_REQUESTER_BIN, {"yield", "--store", store(), "--html", page},
                                  "/dev/null"),
              0);
    std::string y = program::programRead(text);
    EXPECT_NE(y.find("runs 4 "), std::string::npos) << y;
    EXPECT_NE(y.find(", handsets 2\n"), std::string::npos) << y;
    // Not tested is neither the station's nor the handset's.
    EXPECT_EQ(y.find("runs the station ended or refused"), std::string::npos) << y;
    EXPECT_NE(y.find("runs not tested (the handset not fit or not due): 2"), std::string::npos)
        << y;
    EXPECT_NE(y.find("first-pass yield 100.0% (2 of 2)"), std::string::npos) << y;
    EXPECT_NE(y.find("failing tests\n  none\n"), std::string::npos) << y;
    nlohmann::json doc = nlohmann::json::parse(program::programRead(json), nullptr, false);
    EXPECT_EQ(doc["not_tested_runs"], 2) << doc.dump();
    EXPECT_EQ(doc["apart_runs"], 2) << doc.dump();
    EXPECT_EQ(doc["first_pass"]["passed"], 2) << doc.dump();
    EXPECT_EQ(doc["failing"].size(), 0u) << doc.dump();
    std::string html = program::programRead(page);
    EXPECT_NE(html.find("runs not tested (the handset not fit or not due)"), std::string::npos);
    EXPECT_NE(html.find("\"not_tested_runs\": 2,"), std::string::npos);

    // The strip: two passed, none failed, two not tested.
    nlohmann::json state = viewState(out());
    ASSERT_TRUE(state.is_object()) << said();
    EXPECT_EQ(state["strip"]["passed"], 2) << state.dump();
    EXPECT_EQ(state["strip"]["failed"], 0) << state.dump();
    EXPECT_EQ(state["strip"]["not_tested"], 2) << state.dump();
    EXPECT_EQ(end(SIGINT), 4) << said();
}

// The station scans labels: each run waits for its slot's label; the one that is the handset's
// serial runs, another is not tested and stored; a scan for a slot that waits for none is said
// and left out.
TEST_F(LineReady, ScannedLabels) {
    plugIn({handsetPatched("ZK100243", {}), handsetPatched("ZK100250", {})});
    stdinPipe_ = true;
    start(kQuickProfile, R"({"name": "line-scan", "scan_serial": true})");
    ASSERT_TRUE(waitFor("emulator-5554: scan the handset's label", 1, true)) << said();
    ASSERT_TRUE(waitFor("emulator-5556: scan the handset's label", 1, true)) << said();
    EXPECT_EQ(out().find(" pass: "), std::string::npos) << "no run before its label: " << said();
    typed("emulator-5554 scan ZK100234");
    typed("EMULATOR-5556 scan  ZK100250 ");
    ASSERT_TRUE(waitFor("emulator-5554 ZK100243 not-tested: ")) << said();
    EXPECT_NE(out().find("; not tested: label ZK100234, handset ZK100243"), std::string::npos)
        << said();
    ASSERT_TRUE(waitFor("emulator-5556 ZK100250 pass: ")) << said();
    typed("emulator-5556 scan ZK100250");
    ASSERT_TRUE(waitFor("requester line: no scan of emulator-5556 waits: \"emulator-5556 scan "
                        "ZK100250\" left out",
                        1, true))
        << said();
    std::vector<StoredRun> runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 2u) << said();
    std::map<std::string, std::string> outcomes;
    for (const StoredRun &r : runs)
        outcomes[r.serial] = r.outcome + "/" + r.reason;
    EXPECT_EQ(outcomes["ZK100243"], "not-tested/not tested: label ZK100234, handset ZK100243");
    EXPECT_EQ(outcomes["ZK100250"], "pass/");
    EXPECT_EQ(end(SIGINT), 4) << said();
}

// The labels scanned in the view's fields in headless Chromium (line_scan_page.py): a field only
// on the page with the token, each label its own slot's; the matching one runs, the wrong one is
// not tested and its tile says so.
TEST_F(LineReady, ScannedInTheView) {
    std::string probe = dir_ + "/probe.out";
    int probed = program::programRun("/usr/bin/python3", {QV_LINE_SCAN_PAGE, "--probe"}, probe);
    if (probed == 77)
        GTEST_SKIP() << program::programRead(probe);
    ASSERT_EQ(probed, 0) << program::programRead(probe);

    plugIn({handsetPatched("ZK100243", {}), handsetPatched("ZK100250", {})});
    start(kQuickProfile, R"({"name": "line-scan", "scan_serial": true,
                            "slots": [{"name": "A1", "serial": "emulator-5554"},
                                      {"name": "A2", "serial": "emulator-5556"}]})",
          {"--view", "0"});
    ASSERT_TRUE(waitFor("view: http://")) << said();
    std::string o = out();
    size_t at = o.find("view: http://");
    std::string url = o.substr(at + 6, o.find('\n', at) - at - 6);
    std::string log = dir_ + "/page.out";
    int rc = program::programRun("/usr/bin/python3",
                                 {QV_LINE_SCAN_PAGE, url, "A1=ZK100234", "A2=ZK100250"}, log);
    std::string page = program::programRead(log);
    ASSERT_EQ(rc, 0) << page << said();
    EXPECT_NE(page.find("A1 not-tested\n"), std::string::npos) << page;
    EXPECT_NE(page.find("A2 pass\n"), std::string::npos) << page;
    ASSERT_TRUE(waitFor("A1 ZK100243 not-tested: ")) << said();
    EXPECT_NE(out().find("; not tested: label ZK100234, handset ZK100243"), std::string::npos)
        << said();
    ASSERT_TRUE(waitFor("A2 ZK100250 pass: ")) << said();
    std::map<std::string, std::string> outcomes;
    for (const StoredRun &r : storedRuns(store()))
        outcomes[r.serial] += r.outcome + "/" + r.reason;
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                            {"ZK100243", "not-tested/not tested: label ZK100234, handset ZK100243"},
                            {"ZK100250", "pass/"}}));
    EXPECT_EQ(end(SIGINT), 4) << said();
}
