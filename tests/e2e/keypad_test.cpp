// The keypad test end to end: the device scan, keys read on the input thread and looked up in
// the test driver, the query's response, and closing.
#include "daemon_fixture.h"
#include "proc.h"

#include <chrono>
#include <linux/input.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kKPD = 1;
constexpr uint8_t kOpen = 1, kQuery = 2, kClose = 3;
const Bytes kNoKey = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
constexpr int kDevice = 1; // event1, the keypad in the usual layout

// Processor time the process `pid` has used so far, in seconds.
double cpuSeconds(pid_t pid) {
    return static_cast<double>(testproc::cpuTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class KpdTest : public DaemonTest {
  protected:
    // A touch screen at event0 and the keypad at event1; the driver knows the volume keys.
    void startUsual(bool withDriver = true) {
        hs.addInputDevice(0, "sim-touchscreen");
        hs.addInputDevice(kDevice, "qmx-keypad");
        if (withDriver) {
            hs.installTestDriver();
            hs.setKeyGpio(KEY_VOLUMEUP, 37);
            hs.setKeyGpio(KEY_VOLUMEDOWN, 300);
        }
        start();
    }

    void press(int code) {
        hs.sendInput(kDevice, {{EV_KEY, static_cast<uint16_t>(code), 1},
                               {EV_SYN, SYN_REPORT, 0},
                               {EV_KEY, static_cast<uint16_t>(code), 0},
                               {EV_SYN, SYN_REPORT, 0}});
    }

    // Queries until the response is `want`; the last response.
    Bytes queryUntil(const Bytes &want, int timeout_ms = 10000) {
        Bytes got;
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            station::Reply r = ask(kKPD, {kQuery});
            EXPECT_EQ(r.result, 6);
            got = r.data;
            if (got == want)
                break;
            usleep(20 * 1000);
        }
        return got;
    }
};

TEST_F(KpdTest, ScanOpensTheFirstKeypadAndLooksNoFurther) {
    const struct {
        const char *name;
        std::vector<std::string> devices;
        int result;
        std::vector<std::string> logged;
        std::string absent;
    } cases[] = {
        {"keypad second",
         {"sim-touchscreen", "qmx-keypad", "qmx-keypad"},
         0,
         {"openInputDev(): input evt name = /dev/input/event0, dev name = sim-touchscreen",
          "open '/dev/input/event1' OK", "[ inputThread ++ ]"},
         "/dev/input/event2"},
        {"no keypad",
         {"sim-touchscreen", "sim-headset", "sim-sensor", "gpio-keys"},
         -1,
         {"openInputDev(): input evt name = /dev/input/event3, dev name = gpio-keys",
          "openInputDev(): stat '/dev/input/event4' error!",
          "inputOpen(): open keypad 'qmx-keypad' fail!"},
         "[ inputThread ++ ]"},
        {"long name cut, keypad named by its first ten characters",
         {"sim-touchscreen-with-a-rather-long-name", "qmx-keypad-2"},
         0,
         // 31 characters: the buffer keeps its terminator.
         {"dev name = sim-touchscreen-with-a-rather-l\n", "open '/dev/input/event1' OK"},
         "/dev/input/event2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        phone.installTestDriver();
        for (size_t i = 0; i < c.devices.size(); i++)
            phone.addInputDevice(static_cast<int>(i), c.devices[i]);
        ASSERT_TRUE(session.start());
        station::Reply r;
        ASSERT_EQ(srv.request(kKPD, {kOpen}, &r, kReplyMs), station::Status::Ok);
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.data.empty());
        if (c.result == 0) {
            EXPECT_TRUE(phone.waitForLog("[ inputThread ++ ]"));
        }
        std::string all;
        for (const auto &rec : phone.log())
            all += rec.text + "\n";
        for (const auto &line : c.logged)
            EXPECT_NE(all.find(line), std::string::npos) << line;
        EXPECT_EQ(all.find(c.absent), std::string::npos) << c.absent;
        // Only an opened keypad takes a driver reference.
        EXPECT_EQ(phone.countLog("drvOpen(): already opened: cnt = 2"), c.result == 0 ? 1 : 0);
    }
}

TEST_F(KpdTest, KeysReportTheirWiringThenNoKeyAfterAnIdleWait) {
    startUsual();
    EXPECT_EQ(ask(kKPD, {kQuery}).data, Bytes(6, 0)); // before the first open
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    EXPECT_EQ(ask(kKPD, {kQuery}).data, kNoKey);

    const struct {
        int code;
        Bytes response;
    } keys[] = {
        {KEY_VOLUMEUP, {0x00, 0x01, 0x00, 0x73, 0x00, 0x25}},
        {KEY_VOLUMEDOWN, {0x00, 0x00, 0x00, 0x72, 0x01, 0x2C}},
        // Unknown to the driver: the lookup fails, the GPIO stays 0, the key is still reported.
        {KEY_POWER, {0x00, 0x00, 0x00, 0x74, 0x00, 0x00}},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.code);
        press(k.code);
        EXPECT_EQ(queryUntil(k.response), k.response);
        char rec[32];
        snprintf(rec, sizeof(rec), "0xc0084140 rec %02x%02x000000000000", k.code & 0xFF,
                 k.code >> 8);
        std::vector<std::string> reqs = hs.driverRequests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back(), rec);
    }
    EXPECT_GE(hs.countLog("KPD: key = 116"), 1);
    EXPECT_GE(hs.countLog("drvGetKpdInfo(): ioctl error: Invalid argument"), 1);

    // The next wait that ends without a key clears it.
    int timeouts = hs.countLog("pollInputDev(): poll timeout (2000 ms)");
    EXPECT_EQ(queryUntil(kNoKey), kNoKey);
    EXPECT_GT(hs.countLog("pollInputDev(): poll timeout (2000 ms)"), timeouts);
}

TEST_F(KpdTest, KeysWithoutTheDriverKeepNoWiring) {
    startUsual(false);
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    press(KEY_VOLUMEUP);
    Bytes want = {0xFF, 0xFF, 0x00, 0x73, 0x00, 0x00};
    EXPECT_EQ(queryUntil(want), want);
    EXPECT_GE(hs.countLog("drvGetKpdInfo(): uninialize!"), 1);
}

TEST_F(KpdTest, TornReadIsLoggedAndTheReaderGoesOn) {
    startUsual();
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    hs.writeInput(kDevice, "0123456789", 10);
    ASSERT_TRUE(hs.waitForLog("inputKPDWaitKeyPress(): could not get event (wrong size: 10)"));
    EXPECT_EQ(ask(kKPD, {kQuery}).data, kNoKey);
    press(KEY_VOLUMEUP);
    Bytes want = {0x00, 0x01, 0x00, 0x73, 0x00, 0x25};
    EXPECT_EQ(queryUntil(want), want);
}

TEST_F(KpdTest, AKeypadThatGoesAwayLeavesTheReaderIdle) {
    startUsual();
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    press(KEY_VOLUMEUP);
    Bytes up = {0x00, 0x01, 0x00, 0x73, 0x00, 0x25};
    ASSERT_EQ(queryUntil(up), up);
    hs.hangUpInput(kDevice);
    EXPECT_EQ(queryUntil(kNoKey), kNoKey);

    // Every poll now wakes at once with the hang-up. A reader that polled straight again would
    // keep a processor busy all through this wait; a generous bound tells the two apart.
    double cpu = cpuSeconds(hs.daemonPid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(cpuSeconds(hs.daemonPid()) - cpu, wall.count() / 2);

    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_EQ(hs.countLog("[ inputThread -- ]"), 1);
    EXPECT_EQ(hs.countLog("inputClose(): wait thread exit timeout!"), 0);
}

TEST_F(KpdTest, CloseEndsTheReaderBeforeItAnswers) {
    startUsual();
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
        ASSERT_TRUE(hs.waitForLog("[ inputThread ++ ]"));
        station::Reply r = ask(kKPD, {kClose});
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.data.empty());
        // The reply follows the handler's return: the thread's last line came before it.
        EXPECT_EQ(hs.countLog("[ inputThread -- ]"), round);
        EXPECT_EQ(hs.countLog("inputClose(): wait thread exit timeout!"), 0);
        // The keypad's reference went; start-up's keeps the driver.
        EXPECT_EQ(hs.countLog("drvClose(): open count = 2"), round);
        EXPECT_TRUE(hs.driverLoaded());
    }
    EXPECT_EQ(hs.countLog("[ inputThread ++ ]"), 2);
}

TEST_F(KpdTest, OpeningAgainKeepsTheRunningReader) {
    startUsual();
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    ASSERT_TRUE(hs.waitForLog("[ inputThread ++ ]"));
    EXPECT_EQ(ask(kKPD, {kOpen}).result, 0);
    EXPECT_EQ(hs.countLog("!!!!!!!! inputOpen(), line: "), 1);
    EXPECT_EQ(hs.countLog("open '/dev/input/event1' OK"), 1);
    press(KEY_VOLUMEDOWN);
    Bytes want = {0x00, 0x00, 0x00, 0x72, 0x01, 0x2C};
    EXPECT_EQ(queryUntil(want), want);
    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_EQ(hs.countLog("[ inputThread ++ ]"), 1);
    EXPECT_EQ(hs.countLog("drvOpen(): already opened: cnt = 3"), 0);
    EXPECT_TRUE(hs.driverLoaded());
}

TEST_F(KpdTest, CloseWithoutOpenDropsNoReference) {
    startUsual();
    for (uint8_t other : {0, 4, 0xFF}) {
        station::Reply r = ask(kKPD, {other});
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.data.empty());
    }
    // A station's clean-up before its run: start-up's reference is not the close's to drop.
    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_EQ(hs.countLog("inputClose(): no driver reference held"), 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count"), 0);
    EXPECT_TRUE(hs.driverLoaded());
    // Nor the second close of an open.
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_EQ(hs.countLog("inputClose(): no driver reference held"), 2);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 2"), 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 1"), 0);
    EXPECT_TRUE(hs.driverLoaded());
    press(KEY_VOLUMEUP);
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    press(KEY_VOLUMEDOWN);
    Bytes want = {0x00, 0x00, 0x00, 0x72, 0x01, 0x2C};
    EXPECT_EQ(queryUntil(want), want);
}

TEST_F(KpdTest, ShutdownWhileReadingClosesTheKeypadAndALaterOpenReadsAfresh) {
    startUsual();
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    ASSERT_TRUE(hs.waitForLog("[ inputThread ++ ]"));
    kill(hs.daemonPid(), SIGHUP);
    ASSERT_TRUE(hs.waitForLog("[ test_Deinit -- ]"));
    // The reader ended first, then the keypad's reference and start-up's went: nothing loaded.
    EXPECT_EQ(hs.countLog("[ inputThread -- ]"), 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 2"), 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 1"), 1);
    EXPECT_FALSE(hs.driverLoaded());
    for (const auto &target : hs.daemonDescriptors())
        EXPECT_EQ(target.find("/dev/input/event"), std::string::npos) << target;

    // The daemon serves on: a new open loads the driver again and reads keys under it.
    ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    EXPECT_TRUE(hs.driverLoaded());
    press(KEY_VOLUMEDOWN);
    Bytes want = {0x00, 0x00, 0x00, 0x72, 0x01, 0x2C};
    EXPECT_EQ(queryUntil(want), want);
    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_FALSE(hs.driverLoaded());
}

TEST_F(KpdTest, AStalledKeyLookupBoundsTheCloseAndTheNextOpen) {
    startUsual();
    // The key lookup of the next key stalls in the driver, with the thread inside it.
    hs.writeFile("/dev/__sim__/quilvnt/delay", "0xC0084140 10000\n");
    ASSERT_EQ(ask(kKPD, {kOpen}).result, 0);
    ASSERT_TRUE(hs.waitForLog("[ inputThread ++ ]"));
    hs.sendInput(kDevice, {{EV_KEY, KEY_VOLUMEUP, 1}});
    bool stalled = false;
    for (int i = 0; i < 500 && !stalled; i++) {
        for (const auto &r : hs.driverRequests())
            stalled |= r.rfind("0xc0084140", 0) == 0;
        usleep(10 * 1000);
    }
    ASSERT_TRUE(stalled);

    auto seconds = [](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    // Each waits its 3 s for the thread and answers; neither waits for the lookup's end.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_GE(seconds(t0), 2.5);
    EXPECT_EQ(hs.countLog("inputClose(): wait thread exit timeout!"), 1);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(kKPD, {kOpen}).result, -1);
    EXPECT_GE(seconds(t0), 2.5);
    EXPECT_EQ(hs.countLog("inputOpen(): input thread of the last open still running!"), 1);
    EXPECT_EQ(hs.countLog("[ inputThread -- ]"), 0);
    EXPECT_GT(ask(0, {0}).result, 40);

    // Once the lookup returns, the thread ends and drops the keypad's descriptor and driver
    // reference itself; the next open starts a new reader.
    ASSERT_TRUE(hs.waitForLog("[ inputThread -- ]", 20000));
    ASSERT_TRUE(hs.waitForLog("drvClose(): open count = 2"));
    EXPECT_TRUE(hs.driverLoaded());
    hs.writeFile("/dev/__sim__/quilvnt/delay", "");
    EXPECT_EQ(ask(kKPD, {kOpen}).result, 0);
    press(KEY_VOLUMEDOWN);
    Bytes want = {0x00, 0x00, 0x00, 0x72, 0x01, 0x2C};
    EXPECT_EQ(queryUntil(want), want);
    EXPECT_EQ(ask(kKPD, {kClose}).result, 0);
    EXPECT_EQ(hs.countLog("[ inputThread -- ]"), 2);
}

} // namespace
