// The Bluetooth test end to end: the adapter switched on and off through the stand-in HAL, the
// inquiry polled by the requester, the list the stack's reports build, and the HAL's failures.
#include "daemon_fixture.h"

#include <algorithm>
#include <chrono>
#include <hardware/bluetooth.h>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBT = 15;
constexpr uint8_t kOn = 1, kInquire = 2, kReport = 3, kOff = 4;
constexpr const char *kId = "bluetooth";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The requester's side of one daemon with the stand-in module.
struct Bt {
    handset::Handset &hs;
    station::Server &srv;

    station::Reply ask(uint8_t action) {
        station::Reply r;
        EXPECT_EQ(srv.request(kBT, {action}, &r, kReplyMs), station::Status::Ok) << srv.error();
        return r;
    }
    int act(uint8_t action) { return ask(action).result; }

    int calls(const std::string &line) const {
        auto all = hs.simCalls(kId);
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    // Waits until the module's call log holds `line` at least `n` times.
    bool waitCalls(const std::string &line, int n = 1, int timeout_ms = 10000) const {
        return waitUntil([&] { return calls(line) >= n; }, timeout_ms);
    }
    // With the adapter on: one action 2 starts the inquiry; after the stack's "started" report
    // action 2 is polled until it answers 0. (Polls before that report would start the
    // inquiry anew, each emptying the list.)
    bool inquire(int timeout_ms = 10000) {
        int started = calls("cb discovery_state 1");
        EXPECT_EQ(act(kInquire), -1);
        if (!waitCalls("cb discovery_state 1", started + 1))
            return false;
        return waitUntil([&] { return act(kInquire) == 0; }, timeout_ms);
    }
    // The device count that the last inquiry poll logged.
    int lastFoundNum() const {
        int num = -1;
        const std::string key = "btGetInquireResult(): BT found device num = ";
        for (const auto &rec : hs.log())
            if (rec.text.compare(0, key.size(), key) == 0)
                num = std::stoi(rec.text.substr(key.size()));
        return num;
    }
};

class BtTest : public DaemonTest {
  protected:
    Bt bt{hs, server};
};

// The requester's sequence, with what the edges of each step answer on the way.
TEST_F(BtTest, SwitchOnInquireReportSwitchOff) {
    // The adapter comes on late enough that one request can see it still off.
    hs.withBluetooth("on_delay 3000\ndevices 001122334455\n");
    start();

    EXPECT_EQ(bt.act(kReport), -1); // no inquiry yet
    EXPECT_EQ(bt.act(0), 0);
    EXPECT_EQ(bt.act(5), 0);
    EXPECT_EQ(ask(kBT, {}).result, -1); // no action byte
    EXPECT_TRUE(hs.simCalls(kId).empty());

    ASSERT_EQ(bt.act(kOn), 0);
    // The stack got the whole table of this build's platform.
    EXPECT_EQ(bt.calls("init size=" + std::to_string(sizeof(bt_callbacks_t)) + " -> 0"), 1);
    EXPECT_EQ(bt.act(kInquire), -1);
    EXPECT_TRUE(hs.waitForLog("btAsyncInquire(): Device is not available"));
    EXPECT_EQ(bt.calls("start_discovery -> 0"), 0);

    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1"));
    EXPECT_EQ(bt.act(kOn), 0); // reported on: no second load or enable
    EXPECT_EQ(bt.calls("enable -> 0"), 1);
    EXPECT_EQ(bt.calls("open bluetooth"), 1);

    ASSERT_TRUE(bt.inquire());
    EXPECT_EQ(bt.calls("start_discovery -> 0"), 1);
    EXPECT_EQ(hs.countLog("testBT(): BT IRQ:Begin to Search!"), 2);
    EXPECT_GE(hs.countLog("btDiscoveryStateChangedCallback(): BT Discovery State Changed: "
                          "BT_DISCOVERY_STARTED"),
              1);
    EXPECT_GE(hs.countLog("btGetInquireResult(): BT first found dev = 0:11:22:33:44:55"), 1);

    station::Reply r = bt.ask(kReport);
    EXPECT_EQ(r.result, 6);
    EXPECT_EQ(r.data, (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
    EXPECT_EQ(hs.countLog("testBT(): BT get inquire:num = 1, pb = "), 1);

    EXPECT_EQ(bt.act(kOff), 0);
    EXPECT_TRUE(bt.waitCalls("cb adapter_state 0"));
    EXPECT_EQ(bt.calls("disable -> 0"), 1);
    EXPECT_EQ(hs.countLog("BT disable OK"), 1);
    // The switch-off leaves no inquiry reported: no report until the next one.
    EXPECT_EQ(bt.act(kReport), -1);
    EXPECT_EQ(hs.countLog("testBT(): Return Value:6"), 1);
}

TEST_F(BtTest, InquiryListHoldsDistinctDevicesWithAnAddress) {
    std::string thirteen;
    for (int i = 1; i <= 13; i++) {
        char tok[16];
        snprintf(tok, sizeof(tok), " a0a1a2a3a4%02x", i);
        thirteen += tok;
    }
    const struct {
        const char *name;
        std::string devices;
        int reports;
        int entries;
        Bytes first;
        std::string logged;
        int times;
    } cases[] = {
        {"one device reported twice",
         "00aabbccddee 00aabbccddee",
         2,
         1,
         {0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x00},
         "btDeviceFoundCallback(): BT inquiry device was OLD:0:170:187:204:221:238",
         1},
        {"thirteen devices",
         thirteen,
         13,
         12,
         {0x01, 0xa4, 0xa3, 0xa2, 0xa1, 0xa0},
         "btDeviceFoundCallback(): BT inquiry device list was full!",
         1},
        {"reports without an address of six bytes",
         "- 0102 null 010203040506",
         4,
         1,
         {0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         "btDeviceFoundCallback(): BT found device without address: ignored",
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        phone.withBluetooth("devices " + c.devices + "\n");
        ASSERT_TRUE(session.start());
        Bt b{phone, srv};

        ASSERT_EQ(b.act(kOn), 0);
        ASSERT_TRUE(b.waitCalls("cb adapter_state 1"));
        ASSERT_TRUE(b.inquire());
        // Every report delivered before the list is read.
        for (int waited = 0; waited < 10000; waited += 20) {
            auto all = phone.simCalls(kId);
            if (std::count_if(all.begin(), all.end(), [](const std::string &l) {
                    return l.rfind("cb device_found ", 0) == 0;
                }) == c.reports)
                break;
            sleepMs(20);
        }
        EXPECT_EQ(b.act(kInquire), 0);
        EXPECT_EQ(b.lastFoundNum(), c.entries);
        station::Reply r = b.ask(kReport);
        EXPECT_EQ(r.result, 6);
        EXPECT_EQ(r.data, c.first);
        EXPECT_EQ(phone.countLog(c.logged), c.times);
        EXPECT_EQ(phone.countLog("BT totally found (" + std::to_string(c.entries) + ") device(s)."),
                  1);
        EXPECT_EQ(b.act(kOff), 0);
    }
}

TEST_F(BtTest, DiscoveryStoppedEmptyNeedsOffAndOnForANewInquiry) {
    hs.withBluetooth("stop_delay 50\n");
    start();
    ASSERT_EQ(bt.act(kOn), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1"));
    EXPECT_EQ(bt.act(kInquire), -1);
    ASSERT_TRUE(bt.waitCalls("cb discovery_state 0"));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bt.act(kInquire), -1);
    EXPECT_EQ(bt.act(kReport), -1);
    EXPECT_EQ(bt.calls("start_discovery -> 0"), 1);
    EXPECT_EQ(bt.lastFoundNum(), 0);

    EXPECT_EQ(bt.act(kOff), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 0"));
    // Switched on again: the module is opened again and its init answers "done", no failure.
    ASSERT_EQ(bt.act(kOn), 0);
    EXPECT_EQ(bt.calls("open bluetooth"), 2);
    EXPECT_TRUE(hs.waitForLog("btInit(): BT init: 5"));
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1", 2));
    EXPECT_EQ(bt.act(kInquire), -1);
    EXPECT_EQ(bt.calls("start_discovery -> 0"), 2);
}

// A discovery still running at the switch-off reports its stop only after the next switch-on.
// The stop belongs to the old inquiry: it must not make the old list the new inquiry's answer.
TEST_F(BtTest, LateStopOfAnOldDiscoveryIsNoResult) {
    hs.withBluetooth("devices 0a0b0c0d0e0f\nlate_stop 500\n");
    start();
    ASSERT_EQ(bt.act(kOn), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1"));
    ASSERT_TRUE(bt.inquire());
    EXPECT_EQ(bt.ask(kReport).data, (Bytes{0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a}));
    EXPECT_EQ(bt.act(kOff), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 0"));

    hs.writeSim(kId, "config", "devices 112233445566\n");
    ASSERT_EQ(bt.act(kOn), 0);
    ASSERT_TRUE(bt.waitCalls("cb discovery_state 0"));
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1", 2));
    EXPECT_EQ(hs.countLog("btDiscoveryStateChangedCallback(): BT discovery state "
                          "BT_DISCOVERY_STOPPED before an inquiry was asked: ignored"),
              1);
    EXPECT_EQ(bt.act(kReport), -1);
    ASSERT_TRUE(bt.inquire()); // a new inquiry starts
    EXPECT_EQ(bt.calls("start_discovery -> 0"), 2);
    EXPECT_EQ(bt.ask(kReport).data, (Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(bt.lastFoundNum(), 1);
}

TEST_F(BtTest, HalFailures) {
    const struct {
        const char *name;
        bool installed;
        std::string config;
        int on; // result of action 1
        std::vector<std::string> logged;
        std::vector<std::string> calls;
        std::string noCall;
    } cases[] = {
        {"no module", false, "", -1, {"btHalLoad(): HAL library loaded ("}, {}, "init"},
        {"null interface",
         true,
         "null_interface\n",
         -1,
         {"btHalLoad(): no bluetooth interface"},
         {"open bluetooth", "get_bluetooth_interface -> null"},
         "init"},
        {"init fails", true, "init_status 1\n", -1, {"btInit(): BT init: 1"}, {}, "enable"},
        {"enable refused",
         true,
         "enable_status 2\n",
         -1,
         {"btCheckRtnVal(): HAL REQUEST FAILED", "btOpen(): BT enable Fail(2)!"},
         {"enable -> 2"},
         "cb adapter_state 1"},
        {"disable refused",
         true,
         "disable_status 3\n",
         0,
         {"btCheckRtnVal(): HAL REQUEST SUCCESS", "btClose(): BT disable Fail(3)!"},
         {"disable -> 3"},
         "cb adapter_state 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        if (c.installed)
            phone.withBluetooth(c.config);
        ASSERT_TRUE(session.start());
        Bt b{phone, srv};

        EXPECT_EQ(b.act(kOn), c.on);
        if (c.on == 0)
            ASSERT_TRUE(b.waitCalls("cb adapter_state 1"));
        else
            EXPECT_EQ(b.act(kInquire), -1); // adapter not on: no inquiry
        // A refused or impossible switch-off still answers 0.
        EXPECT_EQ(b.act(kOff), 0);
        ASSERT_TRUE(phone.waitForLog("[ testBT -- ]"));
        sleepMs(300); // what the module would report after the switch-off
        for (const auto &l : c.logged)
            EXPECT_GE(phone.countLog(l), 1) << l;
        for (const auto &l : c.calls)
            EXPECT_EQ(b.calls(l), 1) << l;
        auto all = phone.simCalls(kId);
        for (const auto &l : all)
            EXPECT_NE(l.rfind(c.noCall, 0), 0u) << l;
        bool held = c.installed && c.config != "null_interface\n";
        // Nothing to call: answered as a refused disable.
        EXPECT_EQ(phone.countLog("btClose(): BT disable Fail(-1)!"), held ? 0 : 1);
    }
}

TEST_F(BtTest, SwitchOffBeforeAnyOnCallsNothing) {
    hs.withBluetooth();
    start();
    EXPECT_EQ(bt.act(kOff), 0);
    EXPECT_TRUE(hs.waitForLog("btClose(): BT disable Fail(-1)!"));
    EXPECT_EQ(bt.act(kInquire), -1);
    EXPECT_TRUE(hs.waitForLog("btAsyncInquire(): Device is not available"));
    EXPECT_TRUE(hs.simCalls(kId).empty());
    // The next switch-on works as the first.
    ASSERT_EQ(bt.act(kOn), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1"));
}

// After quick off/on cycles the late stop of an earlier discovery ends that discovery only: the
// next switch-off still drops what the newer one has left to report.
TEST_F(BtTest, ALateStopLeavesANewerDiscoveryItsOwn) {
    hs.withBluetooth("devices 0a0b0c0d0e0f\nlate_stop 600\n");
    start();
    ASSERT_EQ(bt.act(kOn), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1"));
    ASSERT_TRUE(bt.inquire());
    EXPECT_EQ(bt.act(kOff), 0); // meets the discovery running: its stop comes after the next on
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 0"));

    hs.writeSim(kId, "config",
                "devices 111111111111 222222222222 333333333333\ndevice_delay 500\n"
                "late_stop 600\n");
    ASSERT_EQ(bt.act(kOn), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 1", 2));
    EXPECT_EQ(bt.act(kInquire), -1);                   // the newer discovery
    ASSERT_TRUE(bt.waitCalls("cb discovery_state 0")); // the earlier one's late stop
    ASSERT_TRUE(bt.waitCalls("cb device_found 111111111111"));
    EXPECT_EQ(bt.act(kOff), 0);
    ASSERT_TRUE(bt.waitCalls("cb adapter_state 0", 2));
    sleepMs(1500);
    EXPECT_EQ(bt.calls("cb device_found 333333333333"), 0);
    auto calls = hs.simCalls(kId);
    auto off = std::find(calls.rbegin(), calls.rend(), "disable -> 0");
    ASSERT_NE(off, calls.rend());
    EXPECT_EQ(
        std::count_if(calls.rbegin(), off,
                      [](const std::string &l) { return l.rfind("cb device_found", 0) == 0; }),
        0)
        << "devices reported after the switch-off";
}

} // namespace
