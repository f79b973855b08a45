// The line's live view end to end: requester line with its view on simulated handsets, the page
// in headless Chromium driven over WebDriver by line_page.py (Debian's chromium-driver and
// python3-selenium under the system Python). The test sets up the handsets and the line, the
// script answers in the page and compares the tiles with the reports, and the test then reads
// the answers back from the reports and the store.
#include "line_fixture.h"

#include <map>
#include <set>

using linetest::freePort;
using linetest::handsetWith;
using linetest::StoredRun;
using linetest::storedRuns;

namespace {

// Each slot asks the lights row's question; the gpio row fails on a handset whose GPIO 5 reads 1.
const char kAskingProfile[] = R"({"name": "line-view", "tests": [
  {"test": "version"},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]},
  {"test": "lights", "lcd_level": 64, "buttons_level": 255, "hold_ms": 200}
]})";

const char kStation[] = R"({"name": "line-view", "timeouts": {"ask_ms": 60000},
  "slots": [{"name": "A1", "serial": "emulator-5554"}, {"name": "A2", "serial": "emulator-5556"},
            {"name": "A3", "serial": "emulator-5558"}, {"name": "A4", "serial": "emulator-5560"}]})";

// The JSON report of the run of `serial` in `dir` (null when there is not exactly one).
nlohmann::json reportOf(const std::string &dir, const std::string &serial) {
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(serial + "-", 0) == 0 && name.size() > 5 &&
                name.compare(name.size() - 5, 5, ".json") == 0)
                found.push_back(name);
        }
        closedir(d);
    }
    if (found.size() != 1)
        return nullptr;
    return nlohmann::json::parse(program::programRead(dir + "/" + found[0]), nullptr, false);
}

// The script: "--probe" exits 77 when the browser, its driver or selenium is missing.
int script(const std::vector<std::string> &args, const std::string &outPath) {
    std::vector<std::string> words = {"/usr/bin/python3", QV_LINE_PAGE};
    words.insert(words.end(), args.begin(), args.end());
    return program::programRun(words[0], std::vector<std::string>(words.begin() + 1, words.end()),
                               outPath);
}

class LineView : public linetest::LineFixture {
  protected:
    // The view's address as the line prints it ("view: URL").
    std::string viewUrl() {
        if (!waitFor("view: http://"))
            return "";
        std::string o = out();
        size_t at = o.find("view: http://");
        size_t end = o.find('\n', at);
        return o.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    }
};

} // namespace

// Four handsets at once, each asking in the view: A1's button says yes, A2's no, A3's yes while
// its gpio row has failed; A4 is unplugged while it asks (a lost link). Each answer reaches its
// own slot's run, once; the ended tiles show what the reports say, A4's lost link among them;
// the page without the token has no buttons; the browser logs no error. The store then holds
// every run once.
TEST_F(LineView, AnsweredInTheBrowser) {
    std::string probe = dir_ + "/probe.out";
    int probed = script({"--probe"}, probe);
    if (probed == 77)
        GTEST_SKIP() << program::programRead(probe);
    ASSERT_EQ(probed, 0) << program::programRead(probe);

    plugIn({handsetWith("VIEW-0001"), handsetWith("VIEW-0002"), handsetWith("VIEW-0003", true),
            handsetWith("VIEW-0004")});
    int port = freePort();
    ASSERT_GT(port, 0);
    start(kAskingProfile, kStation, {"--view", "127.0.0.1:" + std::to_string(port)});
    std::string url = viewUrl();
    ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/?token=", 0), 0u)
        << url << said();

    // A4 unplugged while its question waits: its slot shows the lost link (A4=-: no answer).
    ASSERT_TRUE(asked("A4", "lights")) << said();
    handsets_[3]->unplug();
    ASSERT_TRUE(waitFor("A4 VIEW-0004 link-lost:")) << said();

    std::string log = dir_ + "/page.out";
    int rc = script({url, dir_ + "/reports", "A1=y", "A2=n", "A3=y", "A4=-"}, log);
    ASSERT_EQ(rc, 0) << program::programRead(log) << said();

    // Each answer reached its own slot's run, once.
    for (const char *line :
         {"A1: lights: y (answered)", "A2: lights: n (answered)", "A3: lights: y (answered)"})
        EXPECT_EQ(count(err(), line), 1u) << line << "\n" << err();
    EXPECT_EQ(count(err(), "(answered)"), 3u) << err();
    ASSERT_TRUE(waitFor("stored in", 4)) << said();
    EXPECT_TRUE(waitFor("A1 VIEW-0001 pass: 3 tests: 3 passed, 0 failed")) << said();
    EXPECT_TRUE(waitFor("A2 VIEW-0002 fail: 3 tests: 2 passed, 1 failed")) << said();
    EXPECT_TRUE(waitFor("A3 VIEW-0003 fail: 3 tests: 2 passed, 1 failed")) << said();
    // Each report's lights row holds what that slot's button said.
    const std::map<std::string, std::pair<std::string, std::string>> judged = {
        {"VIEW-0001", {"PASS", "seen by the operator"}},
        {"VIEW-0002", {"FAIL", "but the operator saw nothing"}},
        {"VIEW-0003", {"PASS", "seen by the operator"}}};
    for (const auto &j : judged) {
        nlohmann::json rep = reportOf(dir_ + "/reports", j.first);
        ASSERT_TRUE(rep.is_object()) << j.first;
        const nlohmann::json &lights = rep["tests"][2];
        EXPECT_EQ(lights.value("name", ""), "lights") << j.first;
        EXPECT_EQ(lights.value("result", ""), j.second.first) << j.first << " " << lights.dump();
        EXPECT_NE(lights.value("detail", "").find(j.second.second), std::string::npos)
            << j.first << " " << lights.dump();
    }

    // Ended by a signal with every run ended: nothing more is stored.
    EXPECT_EQ(end(SIGINT), 4) << said();
    std::vector<StoredRun> runs = storedRuns(store());
    std::set<std::string> ids;
    std::map<std::string, std::vector<std::string>> bySerial;
    for (const auto &r : runs) {
        ids.insert(r.runId);
        bySerial[r.serial].push_back(r.outcome);
    }
    EXPECT_EQ(runs.size(), 4u);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(bySerial["VIEW-0001"], std::vector<std::string>{"pass"});
    EXPECT_EQ(bySerial["VIEW-0002"], std::vector<std::string>{"fail"});
    EXPECT_EQ(bySerial["VIEW-0003"], std::vector<std::string>{"fail"});
    EXPECT_EQ(bySerial["VIEW-0004"], std::vector<std::string>{"link-lost"});
    EXPECT_EQ(bySerial.size(), 4u);
}

// The operator's controls in the page: A1's question shows its time left and draws the eye; its
// Abort ends the run as aborted by the operator, its Retest runs the handset again (answered
// yes in the page), each stored with its reason; the station's sound is on.
TEST_F(LineView, RetestAndAbortInTheBrowser) {
    std::string probe = dir_ + "/probe.out";
    int probed = script({"--probe"}, probe);
    if (probed == 77)
        GTEST_SKIP() << program::programRead(probe);
    ASSERT_EQ(probed, 0) << program::programRead(probe);

    plugIn({handsetWith("VIEW-0001")});
    int port = freePort();
    ASSERT_GT(port, 0);
    start(kAskingProfile, R"({"name": "line-ctl", "timeouts": {"ask_ms": 45000},
        "view": {"sound": true}, "slots": [{"name": "A1", "serial": "emulator-5554"}]})",
          {"--view", "127.0.0.1:" + std::to_string(port)});
    std::string url = viewUrl();
    ASSERT_FALSE(url.empty()) << said();
    std::string log = dir_ + "/page.out";
    int rc = script({"--controls", url, "A1", "VIEW-0001"}, log);
    ASSERT_EQ(rc, 0) << program::programRead(log) << said();
    ASSERT_TRUE(waitFor("stored in", 2)) << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    std::vector<StoredRun> runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 2u) << said();
    EXPECT_EQ(runs[0].outcome, "aborted");
    EXPECT_EQ(runs[0].reason, "aborted by the operator (A1 abort)");
    EXPECT_EQ(runs[1].outcome, "pass");
    EXPECT_EQ(runs[1].reason, "retest of VIEW-0001 by the operator");
}
