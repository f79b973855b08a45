// The Wi-Fi test end to end, as the requester drives it (open, scan until ready, report,
// close), on the simulated supplicant: the scan thread's attempts, the event thread, the
// reports' layouts, failures of the driver, the supplicant and its commands.
#include "daemon_fixture.h"
#include "files.h"
#include "proc.h"

#include <algorithm>
#include <chrono>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// One request code carries all the Wi-Fi actions, chosen by the first payload byte. Scanning is
// asynchronous: a scan request starts a thread and answers -1 until results are ready, so the
// tests poll. They watch the daemon from three sides: its replies, its log, and the simulation's
// list of driver and supplicant calls with their return values. The usual order is open, scan
// until 0, reports, close; the reports fail outside of it.
constexpr uint8_t kWIFI = 16;
constexpr uint8_t kOpen = 1, kScan = 2, kBssids = 3, kClose = 4, kLevels = 5;
// The daemon tells an empty result from a failed one by this line: the header alone means no
// access points and is tried again, a reply without it ends the scan.
constexpr const char *kHeader = "bssid / frequency / signal level / flags / ssid\n";
// An upper bound for a whole scan with its retries and pauses, not an expected duration.
constexpr int kScanMs = 30000;

// All fields are text, so that a case can put in what a number could not hold, such as "+7" or an
// extra tab.
struct Ap {
    std::string bssid, freq, level, flags, ssid;
};

std::string resultsText(const std::vector<Ap> &aps) {
    std::string text = kHeader;
    for (const auto &a : aps)
        text += a.bssid + "\t" + a.freq + "\t" + a.level + "\t" + a.flags + "\t" + a.ssid + "\n";
    return text;
}

// n access points 02:00:00:00:01:NN, levels -30 - NN, SSIDs apNN.
std::vector<Ap> manyAps(int n) {
    // The last octet is hexadecimal while level and SSID count in decimal: i = 10 gives
    // 02:00:00:00:01:0a, -40 and ap10.
    std::vector<Ap> aps;
    for (int i = 0; i < n; i++) {
        char bssid[32];
        snprintf(bssid, sizeof(bssid), "02:00:00:00:01:%02x", i);
        aps.push_back({bssid, "2412", std::to_string(-30 - i), "[ESS]", "ap" + std::to_string(i)});
    }
    return aps;
}

// One entry of the level report, 10 bytes: the address, then the level as a 32-bit two's
// complement number, low byte first. A level of -45 is 0xFFFFFFD3 and goes out as D3 FF FF FF.
Bytes levelGroup(const Bytes &mac, int32_t level) {
    Bytes g = mac;
    for (int k = 0; k < 4; k++)
        g.push_back(static_cast<uint8_t>(static_cast<uint32_t>(level) >> (8 * k)));
    return g;
}

// The lowest descriptor number the process `pid` has free.
int lowestFreeFd(pid_t pid) {
    std::vector<std::string> names;
    if (!testfiles::listEntries("/proc/" + std::to_string(pid) + "/fd", &names))
        return -1;
    std::set<int> used;
    for (const auto &n : names)
        used.insert(atoi(n.c_str()));
    // Looks for the first gap, not the highest number plus one: with 0, 1, 2, 3 and 5 open the
    // answer is 4, the number the kernel would hand out next.
    int fd = 0;
    while (used.count(fd))
        fd++;
    return fd;
}

class WifiTest : public DaemonTest {
  protected:
    // The simulation's behaviour and scan results are in place before the daemon starts. `config`
    // holds one fault or delay to a line; empty means that all goes well.
    void startWifi(const std::string &config, const std::string &results) {
        hs.withSupplicant(config);
        hs.writeSim("wifi", "scan_results", results);
        start();
    }

    // Polls the scan action until it answers 0; false when it doesn't within timeout_ms.
    bool scanUntilReady(int timeout_ms = kScanMs) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            station::Reply r = ask(kWIFI, {kScan});
            if (r.result == 0)
                return true;
            EXPECT_EQ(r.result, -1);
            EXPECT_TRUE(r.data.empty());
            usleep(100 * 1000);
        }
        return false;
    }

    std::vector<std::string> calls() const { return hs.simCalls("wifi"); }

    // Compares whole lines, return value included, unlike the log counts, which look for a piece
    // of a line.
    int countCalls(const std::string &line) const {
        auto c = calls();
        return static_cast<int>(std::count(c.begin(), c.end(), line));
    }

    // Whether `want` appears in the call log in this order (other calls may come between).
    bool callsInOrder(const std::vector<std::string> &want) const {
        auto c = calls();
        auto it = c.begin();
        for (const auto &w : want) {
            it = std::find(it, c.end(), w);
            if (it == c.end())
                return false;
            // Steps past the match, so a line wanted twice must also have been called twice.
            ++it;
        }
        return true;
    }

    // Time of the first log record holding `text` (wall clock, s), or -1.
    double logTime(const std::string &text, int nth = 1) const {
        // The text is tested first, so `nth` goes down only on records that hold it; nth = 2 gives
        // the second such record.
        for (const auto &r : hs.log())
            if (r.text.find(text) != std::string::npos && --nth == 0)
                return r.time;
        return -1;
    }
};

TEST_F(WifiTest, FourteenAccessPointsReportTheFirstTen) {
    std::vector<Ap> aps = manyAps(14);
    startWifi("", resultsText(aps));
    // Closed: no scan, no reports.
    expectFailureOnly(kWIFI, {kScan});
    EXPECT_EQ(hs.countLog("wifiAsyncScanAP(): wifi not opened"), 1);
    expectFailureOnly(kWIFI, {kBssids});
    expectFailureOnly(kWIFI, {kLevels});

    station::Reply r = ask(kWIFI, {kOpen});
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(callsInOrder({"is_wifi_driver_loaded -> 0", "wifi_load_driver -> 0",
                              "wifi_start_supplicant 0 -> 0", "wifi_connect_to_supplicant -> 0"}));
    ASSERT_TRUE(hs.waitForLog("wifiEventLoop(): ---- wifiEventLoop enter ----"));
    // Opened, no scan yet.
    expectFailureOnly(kWIFI, {kBssids});
    ASSERT_TRUE(scanUntilReady());
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 1);
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifiScanThread exit: num = 14 ----"), 1);
    EXPECT_EQ(hs.countLog("wifiEventLoop(): .... scan complete ...."), 1);
    EXPECT_EQ(hs.countLog("wifiSyncScanAP(): wait done."), 1);
    EXPECT_TRUE(callsInOrder({"wifi_command 'IFNAME=wlan0 DRIVER SCAN-ACTIVE' -> 0",
                              "wifi_command 'IFNAME=wlan0 SCAN' -> 0",
                              "wifi_command 'IFNAME=wlan0 SCAN_RESULTS' -> 0"}));
    EXPECT_EQ(hs.countLog("mac = "), 14);

    Bytes bssids, levels;
    for (int i = 0; i < 10; i++) {
        Bytes mac = {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(i)};
        bssids.insert(bssids.end(), mac.begin(), mac.end());
        Bytes g = levelGroup(mac, -30 - i);
        levels.insert(levels.end(), g.begin(), g.end());
    }
    r = ask(kWIFI, {kBssids});
    EXPECT_EQ(r.result, 60);
    EXPECT_EQ(r.data, bssids);
    r = ask(kWIFI, {kLevels});
    EXPECT_EQ(r.result, 100);
    EXPECT_EQ(r.data, levels);
    // Ready results stay: no new scan.
    EXPECT_EQ(ask(kWIFI, {kScan}).result, 0);
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 1);
    // Actions without an effect.
    for (uint8_t other : {0, 6, 0xFF}) {
        r = ask(kWIFI, {other});
        EXPECT_EQ(r.result, 0) << int(other);
        EXPECT_TRUE(r.data.empty());
    }

    r = ask(kWIFI, {kClose});
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(callsInOrder({"wifi_stop_supplicant 0 -> 0", "wifi_unload_driver -> 0",
                              "wifi_close_supplicant_connection"}));
    // The reader ended before the close answered.
    EXPECT_EQ(hs.countLog("wifiEventLoop(): ---- wifiEventLoop exit ----"), 1);
    expectFailureOnly(kWIFI, {kBssids});
    expectFailureOnly(kWIFI, {kLevels});
    expectFailureOnly(kWIFI, {kScan});
    // A close while closed runs the sequence again.
    EXPECT_EQ(ask(kWIFI, {kClose}).result, 0);
    EXPECT_EQ(countCalls("wifi_close_supplicant_connection"), 2);
}

TEST_F(WifiTest, ScanResultLinesAreParsedFieldByField) {
    const struct {
        Ap ap;
        std::string logged;
        Bytes group; // action 5's
    } cases[] = {
        {{"00:11:22:33:44:55", "2437", "-45", "[ESS]", "lab"},
         "mac = 00:11:22:33:44:55, name = lab, sig = -45",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD3, 0xFF, 0xFF, 0xFF}},
        {{"aa:bb:cc:dd:ee:ff", "5180", "-70", "[WPA2-PSK-CCMP][ESS]",
          "abcdefghijklmnopqrstuvwxyz0123"},
         "mac = aa:bb:cc:dd:ee:ff, name = abcdefghijklmnopqrstuvw, sig = -70",
         levelGroup({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, -70)},
        {{"0a:0b:0c:0d:0e:0f", "2462", "-88", "[ESS]", ""},
         "mac = 0a:0b:0c:0d:0e:0f, name = , sig = -88",
         levelGroup({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, -88)},
        // Two tabs between fields count as one separator.
        {{"12:34:56:78:9a:bc", "\t2412", "\t-50", "[ESS]", "\tdouble"},
         "mac = 12:34:56:78:9a:bc, name = double, sig = -50",
         levelGroup({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, -50)},
        // Octets as strtol reads them: short, and without the last ones.
        {{"1:2:3", "2412", "+7", "[ESS]", "short"},
         "mac = 1:2:3, name = short, sig = 7",
         levelGroup({0x01, 0x02, 0x03, 0x00, 0x00, 0x00}, 7)},
    };
    std::vector<Ap> aps;
    for (const auto &c : cases)
        aps.push_back(c.ap);
    // A line that ends after its BSSID: four separators missing, the rest empty; it counts.
    std::string results = resultsText(aps) + "de:ad:be:ef:00:01\n";
    startWifi("", results);
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    ASSERT_TRUE(scanUntilReady());

    Bytes want;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(hs.countLog(c.logged), 1);
        want.insert(want.end(), c.group.begin(), c.group.end());
    }
    EXPECT_EQ(hs.countLog("mac = de:ad:be:ef:00:01, name = , sig = 0"), 1);
    EXPECT_EQ(hs.countLog("!!!!!!!! wifiParseLine(), line: "), 4);
    Bytes truncated = levelGroup({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}, 0);
    want.insert(want.end(), truncated.begin(), truncated.end());
    station::Reply r = ask(kWIFI, {kLevels});
    EXPECT_EQ(r.result, 60);
    EXPECT_EQ(r.data, want);
    r = ask(kWIFI, {kBssids});
    EXPECT_EQ(r.result, 36);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 6),
              Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(ask(kWIFI, {kClose}).result, 0);
}

TEST_F(WifiTest, HeaderOnlyReplyTriesThreeTimesThenScansAnew) {
    startWifi("", kHeader);
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    expectFailureOnly(kWIFI, {kScan});
    ASSERT_TRUE(hs.waitForLog("wifiScanThread exit: num = 0", kScanMs));
    // The line is logged for the last attempt too, so three attempts give three lines and not two.
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifi retry scan ----"), 3);
    EXPECT_EQ(countCalls("wifi_command 'IFNAME=wlan0 SCAN_RESULTS' -> 0"), 3);
    // 1.4 s pauses between the attempts.
    double gap = logTime("wifi retry scan", 2) - logTime("wifi retry scan", 1);
    EXPECT_GT(gap, 1.0);
    EXPECT_LT(gap, 10.0);
    // An empty scan leaves the reports failing; they do not answer with a length of 0.
    expectFailureOnly(kWIFI, {kBssids});
    expectFailureOnly(kWIFI, {kLevels});

    // Results-ready stayed clear: the next poll starts a new scan, which finds one.
    hs.writeSim("wifi", "scan_results", resultsText(manyAps(1)));
    ASSERT_TRUE(scanUntilReady());
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 2);
    EXPECT_EQ(ask(kWIFI, {kBssids}).result, 6);
}

TEST_F(WifiTest, ReplyWithoutHeaderEndsTheScanAtOnce) {
    startWifi("", "FAIL-BUSY\n");
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    expectFailureOnly(kWIFI, {kScan});
    // -2 stands for a failure and 0, as in the test before, for nothing found. Only the latter is
    // worth another attempt, which is why no retry is logged below.
    ASSERT_TRUE(hs.waitForLog("wifiScanThread exit: num = -2", kScanMs));
    EXPECT_EQ(hs.countLog("wifiGetScanResult(): scan results fail: FAIL-BUSY"), 1);
    EXPECT_EQ(hs.countLog("wifi retry scan"), 0);
    EXPECT_EQ(countCalls("wifi_command 'IFNAME=wlan0 SCAN_RESULTS' -> 0"), 1);
    expectFailureOnly(kWIFI, {kBssids});
    // The failed scan is over, so this poll starts another one, the second in the count.
    expectFailureOnly(kWIFI, {kScan});
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 2);
}

TEST_F(WifiTest, ScanCommandFailingThreeTimesEndsTheScan) {
    // The rule names the error and the command: with 16 the daemon sees EBUSY, as the expected
    // warnings show.
    startWifi("fail 16 SCAN\n", resultsText(manyAps(2)));
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    expectFailureOnly(kWIFI, {kScan});
    ASSERT_TRUE(hs.waitForLog("wifiScanThread exit: num = -2", kScanMs));
    // The number in brackets after the command counts the tries from 0, so three tries log 0, 1
    // and 2.
    for (int i = 0; i < 3; i++) {
        std::string warn = "wifiCommand(): 'IFNAME=wlan0 SCAN'(" + std::to_string(i) +
                           "): error, " + strerror(EBUSY) + "(16)";
        EXPECT_EQ(hs.countLog(warn), 1) << warn;
    }
    // About 1 s between the tries.
    double gap = logTime("'IFNAME=wlan0 SCAN'(1)") - logTime("'IFNAME=wlan0 SCAN'(0)");
    EXPECT_GT(gap, 0.5);
    EXPECT_LT(gap, 5.0);
    EXPECT_EQ(hs.countLog("wifiCommand(): 'SCAN' retry 3, always fail!"), 1);
    EXPECT_EQ(hs.countLog("wifiSyncScanAP(): scan fail: "), 1);
    // The three tries belong to the command. Once they are used up, the results are not asked for
    // and the scan as a whole is not tried again.
    EXPECT_EQ(countCalls("wifi_command 'IFNAME=wlan0 SCAN' -> -1"), 3);
    EXPECT_EQ(countCalls("wifi_command 'IFNAME=wlan0 SCAN_RESULTS' -> 0"), 0);
    EXPECT_EQ(hs.countLog("wifi retry scan"), 0);
    expectFailureOnly(kWIFI, {kLevels});
}

TEST_F(WifiTest, ActiveScanSwitchFailingIsOnlyLogged) {
    startWifi("fail 95 DRIVER SCAN-ACTIVE\n", resultsText(manyAps(3)));
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    ASSERT_TRUE(scanUntilReady());
    // The switch has its three tries like other commands, but giving up on it does not stop the
    // scan: SCAN follows, and the three access points give 18 bytes.
    EXPECT_EQ(countCalls("wifi_command 'IFNAME=wlan0 DRIVER SCAN-ACTIVE' -> -1"), 3);
    EXPECT_EQ(hs.countLog("wifiCommand(): 'DRIVER SCAN-ACTIVE' retry 3, always fail!"), 1);
    EXPECT_EQ(hs.countLog("wifiSyncScanAP(): scan passive fail: "), 1);
    EXPECT_TRUE(callsInOrder({"wifi_command 'IFNAME=wlan0 DRIVER SCAN-ACTIVE' -> -1",
                              "wifi_command 'IFNAME=wlan0 SCAN' -> 0"}));
    EXPECT_EQ(ask(kWIFI, {kBssids}).result, 18);
}

TEST_F(WifiTest, ScanThatNeverReportsIsReadAtItsDeadline) {
    // With -1 the scan is accepted but its completion is never announced, so the wait can end only
    // by its deadline.
    startWifi("scan_delay -1\n", resultsText(manyAps(2)));
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    ASSERT_TRUE(scanUntilReady());
    std::string warn =
        std::string("wifiSyncScanAP(): wait timeout or error: ") + strerror(ETIMEDOUT) + "!";
    EXPECT_EQ(hs.countLog(warn), 1);
    EXPECT_EQ(hs.countLog("scan complete"), 0);
    // The deadline is the calendar second of the wait's start plus 4 s: 3 to 4 s.
    double waited = logTime(warn) - logTime("wifiScanThread enter");
    EXPECT_GT(waited, 2.5);
    EXPECT_LT(waited, 8.0);
    // Running into the deadline is no failure: the results are read all the same, two entries of
    // 10 bytes.
    EXPECT_EQ(ask(kWIFI, {kLevels}).result, 20);
}

TEST_F(WifiTest, OpenFailuresUndoWhatTheyDid) {
    const struct {
        const char *name;
        bool wifi; // the handset has Wi-Fi
        std::string config;
        std::string error;
        std::vector<std::string> calls; // in this order
        int connects;
    } cases[] = {
        {"no wifi", false, "", "wifiOpen(): wifi_load_driver fail!", {}, 0},
        {"driver",
         true,
         "load_fail 1\n",
         "wifiOpen(): wifi_load_driver fail!",
         {"wifi_load_driver -> -1"},
         0},
        {"supplicant",
         true,
         "start_fail 1\n",
         "wifiOpen(): wifi_start_supplicant fail!",
         {"wifi_start_supplicant 0 -> -1", "wifi_unload_driver -> 0"},
         0},
        {"connection",
         true,
         "connect_fail 5\n",
         "wifiOpen(): wifi_connect_to_supplicant fail!",
         {"wifi_connect_to_supplicant -> -1", "wifi_stop_supplicant 0 -> 0",
          "wifi_unload_driver -> 0"},
         5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        if (c.wifi)
            phone.withSupplicant(c.config);
        ASSERT_TRUE(session.start());
        station::Reply r;
        ASSERT_EQ(srv.request(kWIFI, {kOpen}, &r, kReplyMs), station::Status::Ok);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(phone.countLog(c.error), 1);
        std::vector<std::string> got = phone.simCalls("wifi");
        auto it = got.begin();
        for (const auto &w : c.calls) {
            it = std::find(it, got.end(), w);
            EXPECT_NE(it, got.end()) << w;
        }
        EXPECT_EQ(std::count(got.begin(), got.end(), "wifi_connect_to_supplicant -> -1"),
                  c.connects);
        EXPECT_FALSE(phone.exists("/dev/__sim__/wifi/driver"));
        // The opened flag stayed clear.
        ASSERT_EQ(srv.request(kWIFI, {kScan}, &r, kReplyMs), station::Status::Ok);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(phone.countLog("wifiAsyncScanAP(): wifi not opened"), 1);
        EXPECT_EQ(phone.countLog("wifiEventLoop enter"), 0);
    }
}

TEST_F(WifiTest, ConnectSucceedingAtTheFifthAttempt) {
    // Four failures are the most an open survives; with the five of the failure table it gives up.
    startWifi("connect_fail 4\n", resultsText(manyAps(1)));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(took.count(), 0.8); // five 200 ms pauses
    EXPECT_EQ(countCalls("wifi_connect_to_supplicant -> -1"), 4);
    EXPECT_EQ(countCalls("wifi_connect_to_supplicant -> 0"), 1);
    ASSERT_TRUE(scanUntilReady());
    EXPECT_EQ(ask(kWIFI, {kBssids}).result, 6);
}

TEST_F(WifiTest, OpenWhileOpenAndADriverLoadedBefore) {
    startWifi("", resultsText(manyAps(1)));
    // Makes the driver count as loaded although this daemon has not loaded it.
    hs.writeSim("wifi", "driver", "");
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    // A driver loaded before: a full close first.
    EXPECT_TRUE(callsInOrder({"is_wifi_driver_loaded -> 1", "wifi_stop_supplicant 0 -> -1",
                              "wifi_unload_driver -> 0", "wifi_close_supplicant_connection",
                              "wifi_load_driver -> 0", "wifi_start_supplicant 0 -> 0"}));
    // A second open answers success without doing anything; the counts below stay at one because
    // the driver is not even asked about again.
    EXPECT_EQ(ask(kWIFI, {kOpen}).result, 0);
    EXPECT_EQ(hs.countLog("testWIFI(): already opened"), 1);
    EXPECT_EQ(countCalls("wifi_load_driver -> 0"), 1);
    EXPECT_EQ(countCalls("is_wifi_driver_loaded -> 1"), 1);
    EXPECT_EQ(hs.countLog("[ wifiOpen ++ ]"), 1);
    ASSERT_TRUE(scanUntilReady());
    // Still one reader: a second one would compete with the first for the supplicant's events.
    EXPECT_EQ(hs.countLog("wifiEventLoop enter"), 1);
}

TEST_F(WifiTest, CloseDuringAScanEndsItsThreadBeforeTheNextOpen) {
    const struct {
        const char *name;
        std::string config, results;
        std::string before; // the call after which the close comes
    } cases[] = {
        // The scan reports late: the close comes while the thread waits for it.
        {"scan wait", "scan_delay 2500\n", resultsText(manyAps(14)),
         "wifi_command 'IFNAME=wlan0 SCAN' -> 0"},
        // Between two tries of a failing command.
        {"command retry", "fail 16 SCAN\n", resultsText(manyAps(14)),
         "wifi_command 'IFNAME=wlan0 SCAN' -> -1"},
        // Nothing found: in the pause before the next attempt.
        {"attempt pause", "", kHeader, "wifi_command 'IFNAME=wlan0 SCAN_RESULTS' -> 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        phone.withSupplicant(c.config);
        phone.writeSim("wifi", "scan_results", c.results);
        ASSERT_TRUE(session.start());
        auto send = [&srv](uint8_t action) {
            station::Reply r;
            EXPECT_EQ(srv.request(kWIFI, {action}, &r, kReplyMs), station::Status::Ok)
                << srv.error();
            return r;
        };
        auto calls = [&phone] { return phone.simCalls("wifi"); };
        ASSERT_EQ(send(kOpen).result, 0);
        EXPECT_EQ(send(kScan).result, -1);
        ASSERT_TRUE(waitUntil([&] {
            auto all = calls();
            return std::find(all.begin(), all.end(), c.before) != all.end();
        }));
        usleep(100 * 1000);

        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(send(kClose).result, 0);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took.count(), 1.0);
        // The scan thread ended before the close answered, without results.
        EXPECT_EQ(phone.countLog("wifiScanThread(): scan stopped by the close"), 1);
        EXPECT_EQ(phone.countLog("wifiScanThread(): ---- wifiScanThread exit: num = 0 ----"), 1);
        EXPECT_EQ(phone.countLog("exit timeout"), 0);
        size_t closed = calls().size();

        // Re-opened at once: the new open's session carries its own scan's commands only.
        phone.writeSim("wifi", "config", "");
        phone.writeSim("wifi", "scan_results", resultsText(manyAps(2)));
        ASSERT_EQ(send(kOpen).result, 0);
        EXPECT_EQ(send(kBssids).result, -1);
        bool ready = waitUntil([&] { return send(kScan).result == 0; }, kScanMs);
        ASSERT_TRUE(ready);
        auto all = calls();
        std::vector<std::string> commands;
        for (size_t i = closed; i < all.size(); i++)
            if (all[i].compare(0, 13, "wifi_command ") == 0)
                commands.push_back(all[i]);
        EXPECT_EQ(commands,
                  std::vector<std::string>({"wifi_command 'IFNAME=wlan0 DRIVER SCAN-ACTIVE' -> 0",
                                            "wifi_command 'IFNAME=wlan0 SCAN' -> 0",
                                            "wifi_command 'IFNAME=wlan0 SCAN_RESULTS' -> 0"}));
        EXPECT_EQ(phone.countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 2);
        EXPECT_EQ(phone.countLog("wifiScanThread exit: num = 2"), 1);
        station::Reply r = send(kBssids);
        EXPECT_EQ(r.result, 12);
        EXPECT_EQ(r.data, Bytes({0x02, 0, 0, 0, 0x01, 0x00, 0x02, 0, 0, 0, 0x01, 0x01}));
        EXPECT_EQ(send(kClose).result, 0);
        EXPECT_EQ(phone.countLog("wifiEventLoop exit"), 2);
    }
}

TEST_F(WifiTest, AScanThreadThatCannotStartLeavesNoScanRunning) {
    startWifi("", resultsText(manyAps(1)));
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    ASSERT_TRUE(hs.waitForLog("wifiEventLoop enter"));
    // With no descriptor left to the daemon, the scan thread's signal pipe can't be made.
    pid_t pid = hs.daemonPid();
    struct rlimit old;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowestFreeFd(pid));
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
    station::Reply r = ask(kWIFI, {kScan});
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(hs.countLog("wifiScanThread enter"), 0);
    // The scanning bit went with the failure: the next poll starts the scan.
    ASSERT_TRUE(scanUntilReady());
    EXPECT_EQ(hs.countLog("wifiScanThread enter"), 1);
    EXPECT_EQ(ask(kWIFI, {kBssids}).result, 6);
}

TEST_F(WifiTest, OpenScanCloseCyclesLeaveNoThreadOrDescriptorBehind) {
    startWifi("", resultsText(manyAps(1)));
    pid_t pid = hs.daemonPid();
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // The daemon's own threads and descriptors, before Wi-Fi.
    int threads = testproc::threadCount(pid);
    int descriptors = testfiles::countEntries(fds);
    ASSERT_GT(threads, 0);
    ASSERT_GT(descriptors, 0);
    // One round could hide a leak that shows only in some timings of the close against the scan;
    // thirty give it more chances.
    constexpr int kRounds = 30;
    for (int round = 1; round <= kRounds; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
        // The scan starts, and the close comes while it runs.
        EXPECT_EQ(ask(kWIFI, {kScan}).result, -1);
        ASSERT_EQ(ask(kWIFI, {kClose}).result, 0);
        // Each reader ended before its close answered: never two on one connection.
        EXPECT_EQ(hs.countLog("wifiEventLoop(): ---- wifiEventLoop exit ----"), round);
        // Back to the counts within a second of the close.
        bool back = waitUntil(
            [&] {
                // Both counts must be right in the same poll, and exactly: a thread or descriptor
                // too few is as wrong as one too many.
                return testproc::threadCount(pid) == threads &&
                       testfiles::countEntries(fds) == descriptors;
            },
            1000);
        // Stops at the first round that does not return to the starting counts; later rounds would
        // only add to the difference.
        ASSERT_TRUE(back) << testproc::threadCount(pid) << " threads (" << threads << " before), "
                          << testfiles::countEntries(fds) << " descriptors (" << descriptors
                          << " before)";
    }
    // One event thread and one scan thread for each round, started and ended, with no close having
    // given up on a thread.
    EXPECT_EQ(hs.countLog("wifiEventLoop enter"), kRounds);
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifiScanThread enter ----"), kRounds);
    EXPECT_EQ(hs.countLog("wifiScanThread(): ---- wifiScanThread exit"), kRounds);
    EXPECT_EQ(hs.countLog("exit timeout"), 0);
    // And the last cycle can still scan.
    ASSERT_EQ(ask(kWIFI, {kOpen}).result, 0);
    ASSERT_TRUE(scanUntilReady());
    EXPECT_EQ(ask(kWIFI, {kBssids}).result, 6);
}

} // namespace
