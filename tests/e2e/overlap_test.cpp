// The radio tests in the background: on the same handset the overlapped run and the run of one
// row after the other give the same rows, results, measurements and request sequences; a lost
// link, --stop-on-fail and the end of the run reach the rows running beside each other. The
// daemon's Bluetooth, GPS and Wi-Fi threads, its request loop and the requester's rows all run
// at once here (the threaded stage).
#include "daemon_fixture.h"
#include "model/profile.h"
#include "run/runner.h"

#include <linux/input.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using handset::Handset;
using station::Result;

const char kApHeader[] = "bssid / frequency / signal level / flags / ssid\n";

// The pieces of a fast handset: each radio answers within half a second.
void withBt(Handset &h) {
    h.withBluetooth("on_delay 50\ndevice_delay 300\ndevices 0a1b2c3d4e5f\n");
}
void withWifi(Handset &h) {
    h.withSupplicant("scan_delay 300\n");
    h.writeSim("wifi", "scan_results",
               std::string(kApHeader) + "02:00:00:00:01:01\t2412\t-60\t[ESS]\tap\n" +
                   "02:00:00:00:01:02\t2437\t-45\t[ESS]\tap2\n");
}
void withGps(Handset &h, int reportMs) {
    h.withGps("init_ms 20\nsvs 5\nreport_ms " + std::to_string(reportMs) + "\n");
}

station::Station fastStation() {
    station::Station st;
    st.btMs = 1000;
    st.wifiMs = 2000;
    st.gpsMs = 2000;
    st.keyMs = 20000;
    return st;
}

std::vector<station::TestSpec> testsOf(const std::string &entries) {
    station::Profile p;
    std::string error;
    EXPECT_TRUE(station::parseProfile(
        station::catalogue(), R"({"name": "t", "tests": [)" + entries + "]}", "case", &p, &error))
        << error;
    return p.tests;
}

// A row's requests with each run of one repeated request (a poll) taken as one: what stays the
// same however often a poll is answered "not yet".
std::vector<std::string> sequenceOf(const station::Row &row) {
    std::vector<std::string> out;
    for (const auto &e : row.replies) {
        std::string s = std::to_string(e.sub) + ":";
        char b[4];
        for (uint8_t v : e.payload) {
            snprintf(b, sizeof b, "%02x", v);
            s += b;
        }
        if (out.empty() || out.back() != s)
            out.push_back(s);
    }
    return out;
}

std::string measurementsOf(const station::Row &row) {
    std::string s;
    for (const auto &m : row.measurements)
        s += m.name + "=" + std::to_string(m.value) + m.unit + "[" +
             (m.low ? std::to_string(*m.low) : "") + ".." +
             (m.high ? std::to_string(*m.high) : "") + "]" + station::resultName(m.outcome) + ";";
    return s;
}

struct Outcome {
    station::Record rec;
    std::vector<std::string> ended; // the rows' names in the order they ended
};

// Runs `tests` on a fresh handset built by `build`: overlapped, or one row after the other.
Outcome runOn(const std::function<void(Handset &)> &build,
              const std::vector<station::TestSpec> &tests, bool overlapped, bool stopOnFail = false,
              const std::function<void(const Handset &)> &after = nullptr) {
    Session s;
    build(s.phone);
    Outcome run;
    EXPECT_TRUE(s.start());
    // Volume-up pressed and released, 200 ms apart.
    Presser presser(s.phone,
                    {{EV_KEY, KEY_VOLUMEUP, 1},
                     {EV_SYN, SYN_REPORT, 0},
                     {EV_KEY, KEY_VOLUMEUP, 0},
                     {EV_SYN, SYN_REPORT, 0}},
                    2000, 200);
    station::Station st = fastStation();
    station::RunSetup setup;
    setup.station = &st;
    setup.stopOnFail = stopOnFail;
    if (!overlapped)
        setup.overlap.clear();
    std::mutex m;
    setup.onRow = [&](const station::Row &row) {
        std::lock_guard<std::mutex> lock(m);
        run.ended.push_back(row.name);
    };
    run.rec = station::runTests(s.srv, tests, setup);
    if (after)
        after(s.phone);
    return run;
}

size_t endedAt(const Outcome &r, const std::string &name) {
    return static_cast<size_t>(std::find(r.ended.begin(), r.ended.end(), name) - r.ended.begin());
}

struct Case {
    const char *name;
    const char *radios; // the profile's radio entries, between a key row and the memory card
    std::function<void(Handset &)> build;
    Result bt, wifi, gps, tcard;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const char kRadios[] = R"({"test": "bt"}, {"test": "wifi"}, {"test": "gps", "satellites": 3})";

const Case kCases[] = {
    {"AllPass", kRadios,
     [](Handset &h) {
         withKeypad(h), withBt(h), withWifi(h), withGps(h, 300);
         h.withTCard();
     },
     Result::Pass, Result::Pass, Result::Pass, Result::Pass},
    // No device in sight: the row fails after bt_ms, and again on its retry, both in the
    // background.
    {"RadioFails",
     R"({"test": "bt", "retries": 1}, {"test": "wifi"}, {"test": "gps", "satellites": 3})",
     [](Handset &h) {
         withKeypad(h), withWifi(h), withGps(h, 300);
         h.withBluetooth("on_delay 50\n");
         h.withTCard();
     },
     Result::Fail, Result::Pass, Result::Pass, Result::Pass},
    // The first satellites come after the row's time-out, judged on a poll.
    {"RadioTimesOut",
     R"({"test": "bt"}, {"test": "wifi"}, {"test": "gps", "satellites": 3, "timeout_ms": 600})",
     [](Handset &h) {
         withKeypad(h), withBt(h), withWifi(h), withGps(h, 3000);
         h.withTCard();
     },
     Result::Pass, Result::Pass, Result::Fail, Result::Pass},
    // The memory card fails while the radios run; they go on undisturbed.
    {"ForegroundFails", kRadios,
     [](Handset &h) {
         withKeypad(h), withBt(h), withWifi(h), withGps(h, 300);
         h.withTCard("/sys/devices/platform/zelk-sdhci.0", false);
     },
     Result::Pass, Result::Pass, Result::Pass, Result::Fail},
};

class OverlapAgrees : public testing::TestWithParam<Case> {};

TEST_P(OverlapAgrees, WithTheSequentialRun) {
    const Case &c = GetParam();
    auto tests =
        testsOf(std::string(R"({"test": "version"}, {"test": "keypad", "keys": {"volume-up":
        115}}, )") +
                c.radios + R"(, {"test": "tcard"})");
    Outcome seq = runOn(c.build, tests, false);
    Outcome ovl = runOn(c.build, tests, true);
    ASSERT_EQ(seq.rec.rows.size(), tests.size());
    ASSERT_EQ(ovl.rec.rows.size(), tests.size());
    for (size_t i = 0; i < tests.size(); i++) {
        const station::Row &a = seq.rec.rows[i], &b = ovl.rec.rows[i];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.position, a.position);
        EXPECT_EQ(b.result, a.result) << b.detail;
        EXPECT_EQ(b.detail, a.detail);
        EXPECT_EQ(b.attempts, a.attempts);
        ASSERT_EQ(b.earlier.size(), a.earlier.size());
        for (size_t k = 0; k < a.earlier.size(); k++)
            EXPECT_EQ(b.earlier[k].detail, a.earlier[k].detail);
        EXPECT_EQ(measurementsOf(b), measurementsOf(a));
        EXPECT_EQ(sequenceOf(b), sequenceOf(a));
    }
    auto result = [&](const char *name) {
        for (const auto &r : ovl.rec.rows)
            if (r.name == name)
                return r.result;
        return Result::Skip;
    };
    EXPECT_EQ(result("bt"), c.bt);
    EXPECT_EQ(result("wifi"), c.wifi);
    EXPECT_EQ(result("gps"), c.gps);
    EXPECT_EQ(result("tcard"), c.tcard);
    EXPECT_EQ(ovl.rec.exitStatus, seq.rec.exitStatus);
    // One row after the other, the rows end in profile order; overlapped, Wi-Fi (done within
    // a second) ends while the key row still waits for its press (2 s in).
    EXPECT_EQ(seq.ended, (std::vector<std::string>{"version", "key[volume-up]", "bt", "wifi", "gps",
                                                   "tcard"}));
    EXPECT_LT(endedAt(ovl, "wifi"), endedAt(ovl, "key[volume-up]"));
}

INSTANTIATE_TEST_SUITE_P(Handsets, OverlapAgrees, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// The link lost while the radios run: the rows that ended before keep their results, the
// running rows (radio rows and the key row waiting for its press) FAIL, the rest SKIP.
TEST(Overlap, LinkLostWhileTheRadiosRun) {
    Session s;
    withKeypad(s.phone);
    withWifi(s.phone);
    withGps(s.phone, 30000);
    s.phone.withBluetooth("on_delay 50\n");
    s.phone.withTCard();
    ASSERT_TRUE(s.start());
    auto tests = testsOf(R"({"test": "version"}, {"test": "wifi"}, {"test": "gps"}, {"test": "bt"},
        {"test": "tcard"}, {"test": "keypad", "keys": {"volume-up": 115}}, {"test": "sim"})");
    station::Station st;
    st.keyMs = 30000;
    station::RunSetup setup;
    setup.station = &st;
    // The daemon ends once the Wi-Fi row has ended.
    setup.onRow = [&](const station::Row &row) {
        if (row.name == "wifi")
            kill(-s.pid, SIGKILL);
    };
    station::Record rec = station::runTests(s.srv, tests, setup);
    struct {
        const char *name;
        Result result;
        const char *detail;
    } want[] = {
        {"version", Result::Pass, "version: "},
        {"wifi", Result::Pass, "wifi: 2 access points"},
        {"gps", Result::Fail, "gps: link to the daemon lost ("},
        {"bt", Result::Fail, "bt: link to the daemon lost ("},
        {"tcard", Result::Pass, "tcard: card present"},
        {"key[volume-up]", Result::Fail, "key[volume-up]: link to the daemon lost ("},
        {"sim", Result::Skip, "sim: not run, the link to the daemon is lost"},
    };
    ASSERT_EQ(rec.rows.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < rec.rows.size(); i++) {
        EXPECT_EQ(rec.rows[i].name, want[i].name);
        EXPECT_EQ(rec.rows[i].result, want[i].result) << rec.rows[i].detail;
        EXPECT_EQ(rec.rows[i].detail.rfind(want[i].detail, 0), 0u) << rec.rows[i].detail;
    }
    EXPECT_EQ(rec.outcome, station::Outcome::LinkLost);
    EXPECT_EQ(rec.exitStatus, 2);
}

// The last GPS calls after the engine's start: stopped, cleaned up and closed.
std::vector<std::string> gpsEnd(const Handset &h) {
    std::vector<std::string> after;
    bool started = false;
    for (const auto &l : h.simCalls("gps")) {
        started = started || l.rfind("start", 0) == 0;
        if (started && l.rfind("start", 0) != 0 && l.rfind("sv_status", 0) != 0 &&
            l != "location" && l.rfind("thread ", 0) != 0)
            after.push_back(l);
    }
    return after;
}

// --stop-on-fail: a foreground failure aborts the radio rows running (cleaned up), and a radio
// row's failure aborts the foreground row running (its keypad closed); the rows left are
// ABORTED.
TEST(Overlap, StopOnFailAbortsTheRowsRunning) {
    {
        Outcome r = runOn(
            [](Handset &h) {
                withGps(h, 30000);
                h.withTCard("/sys/devices/platform/zelk-sdhci.0", false);
            },
            testsOf(R"({"test": "gps"}, {"test": "tcard"}, {"test": "version"})"), true, true,
            [](const Handset &h) {
                EXPECT_EQ(gpsEnd(h), (std::vector<std::string>{"stop -> 0", "cleanup", "close"}));
            });
        ASSERT_EQ(r.rec.rows.size(), 3u);
        EXPECT_EQ(r.rec.rows[0].result, Result::Aborted) << r.rec.rows[0].detail;
        EXPECT_EQ(r.rec.rows[0].detail, "gps: aborted, --stop-on-fail after tcard failed");
        EXPECT_EQ(sequenceOf(r.rec.rows[0]).back(), "22:04");
        EXPECT_EQ(r.rec.rows[1].result, Result::Fail);
        EXPECT_EQ(r.rec.rows[2].result, Result::Aborted);
        EXPECT_EQ(r.rec.rows[2].detail, "version: not run, --stop-on-fail after tcard failed");
        EXPECT_EQ(r.rec.exitStatus, 3);
    }
    {
        Session s;
        withKeypad(s.phone);
        s.phone.withBluetooth("on_delay 50\n");
        ASSERT_TRUE(s.start());
        station::Station st = fastStation();
        st.btMs = 500;
        station::RunSetup setup;
        setup.station = &st;
        setup.stopOnFail = true;
        // Nobody presses: the key row waits until the Bluetooth row fails.
        station::Record rec = station::runTests(
            s.srv, testsOf(R"({"test": "bt"}, {"test": "keypad", "keys": {"volume-up": 115}},
                {"test": "version"})"),
            setup);
        ASSERT_EQ(rec.rows.size(), 3u);
        EXPECT_EQ(rec.rows[0].result, Result::Fail) << rec.rows[0].detail;
        EXPECT_EQ(sequenceOf(rec.rows[0]).back(), "15:04");
        EXPECT_EQ(rec.rows[1].result, Result::Aborted) << rec.rows[1].detail;
        EXPECT_EQ(rec.rows[1].detail, "key[volume-up]: aborted, --stop-on-fail after bt failed");
        EXPECT_EQ(sequenceOf(rec.rows[1]).back(), "1:03");
        EXPECT_EQ(rec.rows[2].result, Result::Aborted);
        EXPECT_EQ(rec.exitStatus, 3);
    }
}

} // namespace
