// Every way the daemon ends leaves nothing behind: the first SIGHUP or SIGABRT shuts down what
// requests left open (a MIPI on, the keypad, Wi-Fi) and every driver reference, so that what
// ends the process next (the second signal's default action, a kill) leaves no module and no
// Wi-Fi driver loaded and no wake lock held. The daemon serves on in between; the next daemon's
// first requests, a station's clean-up (a stray MIPI off, a stray keypad close) among them,
// leave its own driver loaded and answering.
#include "daemon_fixture.h"

#include <algorithm>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <utility>

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint8_t kKPD = 1, kLCD = 2, kGPIO = 7, kWIFI = 16;
constexpr const char *kWifiDriver = "/dev/__sim__/wifi/driver";
constexpr const char *kMipiOn = "0x40044131 val 0x0";
constexpr const char *kMipiOff = "0x40044132 val 0x0";

struct Request {
    uint8_t sub;
    Bytes payload;
    int result;
};

// How the process ends: the first signal, then what ends it.
struct Ending {
    int first, then;
};
const Ending kEndings[] = {{SIGHUP, SIGHUP}, {SIGABRT, SIGKILL}};

class ShutdownTest : public testing::Test {
  protected:
    void SetUp() override {
        // The daemon inherits it: no core file from a signal's default action.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }

    // Driver, keypad and Wi-Fi on one handset.
    static void build(handset::Handset &phone) {
        phone.installTestDriver();
        phone.setGpioLevel(5, 1);
        phone.addInputDevice(0, "qmx-keypad");
        phone.withSupplicant("");
        phone.writeSim("wifi", "scan_results",
                       "bssid / frequency / signal level / flags / ssid\n"
                       "02:1a:11:f0:00:01\t2412\t-42\t[ESS]\tlab\n");
    }

    static void send(station::Server &srv, const Request &r) {
        SCOPED_TRACE(testing::Message()
                     << "sub-command " << int(r.sub) << "/" << int(r.payload[0]));
        station::Reply reply;
        ASSERT_EQ(srv.request(r.sub, r.payload, &reply, kReplyMs), station::Status::Ok)
            << srv.error();
        EXPECT_EQ(reply.result, r.result);
    }

    // No module and no Wi-Fi driver loaded, no wake lock held, each load of the module unloaded.
    static void expectNothingLeft(const handset::Handset &phone) {
        EXPECT_FALSE(phone.driverLoaded());
        EXPECT_FALSE(phone.exists(kWifiDriver));
        EXPECT_FALSE(phone.wakeLockHeld("wl_quilvent"));
        int loads = 0, unloads = 0;
        for (const auto &call : phone.moduleCalls()) {
            loads += call == "init_module quilvnt ''";
            unloads += call == "delete_module quilvnt 0x880";
        }
        EXPECT_EQ(unloads, loads);
        EXPECT_EQ(phone.countLog("Unable to unload"), 0);
    }

    // For each ending: a daemon that `opened` left something open ends so; then the next one.
    // `threadless`: the daemon's signal thread can't start (the fault shim fails its
    // pthread_create, the daemon's second: the log capture's is the first).
    void endsLeavingNothing(const std::vector<Request> &opened, bool mipi,
                            bool threadless = false) {
        for (const Ending &e : kEndings) {
            SCOPED_TRACE(testing::Message() << "signal " << e.first << ", then " << e.then);
            Session s;
            handset::Handset &phone = s.phone;
            build(phone);
            if (threadless)
                phone.withDaemonEnv({"LD_PRELOAD=" QV_FAULT_LIB, "QV_FAULT=pthread_create@2",
                                     "ASAN_OPTIONS=verify_asan_link_order=0"});
            ASSERT_TRUE(s.start());
            if (threadless) {
                ASSERT_EQ(phone.countLog("pthread_create: Resource temporarily unavailable: the "
                                         "shutdown on SIGHUP or SIGABRT runs on the request loop"),
                          1);
            }
            for (const Request &r : opened)
                send(s.srv, r);
            ASSERT_TRUE(phone.driverLoaded());

            kill(s.pid, e.first);
            ASSERT_TRUE(phone.waitForLog("[ test_Deinit -- ]", 20000));
            // An abort's handler may hold the module's one unload attempt while the shutdown
            // ends: its unload comes a moment after the shutdown's last line.
            for (int i = 0; i < 1000 && phone.driverLoaded(); i++)
                usleep(10000);
            expectNothingLeft(phone);
            // Without the thread an abort's handler has no shutdown to wait for: it closes the
            // driver itself at once, switching nothing off.
            if (mipi && !(threadless && e.first == SIGABRT)) {
                // Switched off before the module went.
                Lines requests = phone.driverRequests();
                ASSERT_FALSE(requests.empty());
                EXPECT_EQ(requests.back(), kMipiOff);
            }

            // Served on: a driver test loads and unloads the module itself.
            ASSERT_EQ(s.srv.waitDaemon(kConnectMs), station::Status::Ok) << s.srv.error();
            station::Reply r;
            ASSERT_EQ(s.srv.request(kGPIO, {0x00, 0x05}, &r, kReplyMs), station::Status::Ok);
            EXPECT_EQ(r.data, Bytes{1});
            EXPECT_FALSE(phone.driverLoaded());

            kill(s.pid, e.then);
            int status = phone.waitDaemonExit(10000);
            ASSERT_NE(status, -1) << "the daemon still runs";
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.then) << status;
            expectNothingLeft(phone);

            // The next daemon: a station's clean-up first, then a driver test.
            int offs = phone.countLog("testLCD(): no MIPI on held");
            int closes = phone.countLog("inputClose(): no driver reference held");
            size_t calls = phone.moduleCalls().size();
            phone.startDaemon();
            ASSERT_EQ(s.srv.waitDaemon(kConnectMs), station::Status::Ok) << s.srv.error();
            send(s.srv, {kLCD, {0x12}, 0});
            send(s.srv, {kKPD, {0x03}, 0});
            send(s.srv, {kWIFI, {0x04}, 0});
            EXPECT_EQ(phone.countLog("testLCD(): no MIPI on held"), offs + 1);
            EXPECT_EQ(phone.countLog("inputClose(): no driver reference held"), closes + 1);
            ASSERT_EQ(s.srv.request(kGPIO, {0x00, 0x05}, &r, kReplyMs), station::Status::Ok);
            EXPECT_EQ(r.data, Bytes{1});
            // Its own start-up's module, loaded once and still there.
            EXPECT_TRUE(phone.driverLoaded());
            Lines all = phone.moduleCalls();
            EXPECT_EQ(Lines(all.begin() + static_cast<long>(calls), all.end()),
                      Lines{"init_module quilvnt ''"});
        }
    }
};

TEST_F(ShutdownTest, AMipiLeftOnIsSwitchedOff) { endsLeavingNothing({{kLCD, {0x11}, 0}}, true); }

TEST_F(ShutdownTest, AKeypadLeftOpenIsClosed) { endsLeavingNothing({{kKPD, {0x01}, 0}}, false); }

// Without its signal thread (none to be had): said at ERROR, and the request loop shuts down
// between requests instead, as the thread would have.
TEST_F(ShutdownTest, WithoutTheSignalThreadTheRequestLoopShutsDown) {
    endsLeavingNothing({{kLCD, {0x11}, 0}, {kKPD, {0x01}, 0}}, true, true);
}

TEST_F(ShutdownTest, WifiLeftOpenIsClosedAndItsDriverUnloaded) {
    // Open, with a scan started.
    endsLeavingNothing({{kWIFI, {0x01}, 0}, {kWIFI, {0x02}, -1}}, false);
}

TEST_F(ShutdownTest, RadiosLeftOnAreSwitchedOff) {
    constexpr uint8_t kFM = 13, kBT = 15, kGPS = 22;
    Session s;
    handset::Handset &phone = s.phone;
    build(phone);
    phone.withBluetooth();
    phone.withGps();
    phone.withAudio();
    phone.withFm();
    ASSERT_TRUE(s.start());
    send(s.srv, {kBT, {0x01}, 0});
    send(s.srv, {kGPS, {0x01}, 0});
    send(s.srv, {kGPS, {0x02}, 0});
    send(s.srv, {kFM, {0x01, 0x00, 0x27, 0x10}, 0});
    auto has = [&phone](const std::string &id, const std::string &call) {
        Lines calls = phone.simCalls(id);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    // The engine started once its init was done; the adapter reported on.
    ASSERT_TRUE(waitUntil([&] { return has("gps", "start -> 0"); }));
    ASSERT_TRUE(waitUntil([&] { return has("bluetooth", "cb adapter_state 1"); }));

    kill(s.pid, SIGHUP);
    ASSERT_TRUE(phone.waitForLog("[ test_Deinit -- ]", 20000));
    EXPECT_TRUE(has("bluetooth", "disable -> 0"));
    EXPECT_TRUE(has("gps", "stop -> 0"));
    EXPECT_TRUE(has("gps", "cleanup"));
    EXPECT_TRUE(has("gps", "close"));
    EXPECT_TRUE(has("fm", "set_control 0x8000004 0"));
    EXPECT_TRUE(has("fm", "close"));
    EXPECT_TRUE(has("fm", "unload"));
    expectNothingLeft(phone);

    // Served on: the radios open afresh.
    ASSERT_EQ(s.srv.waitDaemon(kConnectMs), station::Status::Ok) << s.srv.error();
    send(s.srv, {kGPS, {0x01}, 0});
    send(s.srv, {kFM, {0x01, 0x00, 0x27, 0x10}, 0});
    Lines fm = phone.simCalls("fm");
    EXPECT_EQ(std::count(fm.begin(), fm.end(), "load"), 2);
}

} // namespace
