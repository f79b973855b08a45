// An abort inside the daemon (abort() in the C library or a platform library): the shutdown
// runs before the process ends, so the next daemon finds no module loaded and no wake lock held.
#include "daemon_fixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kLCD = 2, kGPIO = 7, kIIC = 17;

class AbortTest : public DaemonTest {
  protected:
    void SetUp() override {
        // The daemon inherits it: no core files from the aborts these tests cause.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        hs.installTestDriver();
    }

    void expectAbortedAndShutDown() {
        int status = hs.waitDaemonExit(20000);
        ASSERT_NE(status, -1) << "the daemon still runs";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        EXPECT_EQ(hs.countLog("signalProcess(): On signal: 6"), 1);
        EXPECT_FALSE(hs.driverLoaded());
        EXPECT_FALSE(hs.wakeLockHeld("wl_quilvent"));
        int deletes = 0;
        for (const auto &call : hs.moduleCalls())
            deletes += call == "delete_module quilvnt 0x880";
        EXPECT_EQ(deletes, 1);
        EXPECT_EQ(hs.countLog("Unable to unload"), 0);
    }

    // A daemon started after the abort loads the driver afresh.
    void expectNextDaemonLoadsTheDriver() {
        hs.writeFile("/dev/__sim__/abort_after", "");
        hs.writeFile("/dev/__sim__/quilvnt/abort", "");
        int failed = hs.countLog("init_module '/system/lib/modules/quilvnt.ko' fail");
        hs.startDaemon();
        ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
        EXPECT_GT(ask(0, {0}).result, 40);
        EXPECT_TRUE(hs.driverLoaded());
        EXPECT_EQ(hs.countLog("init_module '/system/lib/modules/quilvnt.ko' fail"), failed);
        EXPECT_TRUE(hs.wakeLockHeld("wl_quilvent"));
    }
};

TEST_F(AbortTest, AnAbortAtRestRunsTheShutdownFirst) {
    // A platform thread aborts the process a while after start-up took the wake lock, while
    // the request loop waits for requests.
    hs.writeFile("/dev/__sim__/abort_after", "4000");
    start();
    expectAbortedAndShutDown();
    EXPECT_EQ(hs.countLog("[ test_Deinit -- ]"), 1);
    expectNextDaemonLoadsTheDriver();
}

TEST_F(AbortTest, AnAbortAtRestClosesWhatRequestsLeftOpen) {
    constexpr uint8_t kKPD = 1, kWIFI = 16;
    hs.addInputDevice(0, "qmx-keypad");
    hs.withSupplicant("");
    hs.writeFile("/dev/__sim__/abort_after", "5000");
    start();
    // A MIPI on, the keypad and Wi-Fi left open when the abort comes.
    EXPECT_EQ(ask(kLCD, {0x11}).result, 0);
    EXPECT_EQ(ask(kKPD, {0x01}).result, 0);
    EXPECT_EQ(ask(kWIFI, {0x01}).result, 0);
    ASSERT_TRUE(hs.exists("/dev/__sim__/wifi/driver"));
    ASSERT_EQ(hs.countLog("On signal"), 0) << "the abort came too early";
    expectAbortedAndShutDown();
    EXPECT_EQ(hs.countLog("[ test_Deinit -- ]"), 1);
    EXPECT_FALSE(hs.exists("/dev/__sim__/wifi/driver"));
    EXPECT_EQ(hs.driverRequests().back(), "0x40044132 val 0x0");

    // The next daemon's stray MIPI off leaves its own start-up's reference alone.
    expectNextDaemonLoadsTheDriver();
    EXPECT_EQ(ask(kLCD, {0x12}).result, 0);
    EXPECT_TRUE(hs.driverLoaded());
    hs.setGpioLevel(5, 1);
    station::Reply r = ask(kGPIO, {0x00, 0x05});
    EXPECT_EQ(r.data, Bytes{1});
    EXPECT_TRUE(hs.driverLoaded());
}

TEST_F(AbortTest, AnAbortUnderTheDriversLockShutsDownInTheHandler) {
    // The LCD request aborts inside its ioctl, with the driver's lock held: the orderly close
    // can't run, and the handler closes and unloads on its own.
    hs.writeFile("/dev/__sim__/quilvnt/abort", "0x40044130\n");
    start();
    ASSERT_EQ(server.sendRequest(kLCD, {0x01, 0x00, 0x00, 0x01}), station::Status::Ok);
    expectAbortedAndShutDown();
    EXPECT_EQ(hs.countLog("[ test_Deinit -- ]"), 0);
    expectNextDaemonLoadsTheDriver();
}

// A SIGABRT from another process doesn't end the daemon. When its shutdown outlasts the
// handler's wait, the handler closes the driver on its own, and the daemon serves on: the
// driver must then be as a finished shutdown leaves it, and every later test loads it afresh.
class LateAbortTest : public AbortTest {
  protected:
    void SetUp() override {
        AbortTest::SetUp();
        hs.setGpioLevel(5, 1);
        hs.setI2CRegister(2, 0x1c, 0x0f, 0x33);
    }

    // Signals the daemon and waits for the end of its shutdown number `n` and its reconnection
    // (the signal broke its receive wait).
    void shutDown(int sig, int n) {
        kill(hs.daemonPid(), sig);
        ASSERT_TRUE(waitUntil([&] { return hs.countLog("[ test_Deinit -- ]") == n; }, 20000));
        ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    }

    int driverDescriptors() const {
        int n = 0;
        for (const auto &target : hs.daemonDescriptors())
            n += target.find("/dev/quilvnt") != std::string::npos;
        return n;
    }

    // Node closed, module unloaded, and each load unloaded once: every delete_module either
    // unloaded the module, found it busy (the `busy` scripted), or was a close without a
    // reference that found nothing to unload (logged).
    void expectClosedAndBalanced(int busy) {
        EXPECT_TRUE(waitUntil([&] { return !hs.driverLoaded(); }, 10000));
        EXPECT_EQ(driverDescriptors(), 0);
        int loads = 0, deletes = 0;
        for (const auto &call : hs.moduleCalls()) {
            loads += call == "init_module quilvnt ''";
            deletes += call == "delete_module quilvnt 0x880";
        }
        int nothing = hs.countLog("rmmod(): Unable to unload driver module \"quilvnt\": No such "
                                  "file or directory");
        EXPECT_EQ(deletes, loads + busy + nothing);
        EXPECT_LE(nothing, 1);
        EXPECT_EQ(hs.countLog("Resource temporarily unavailable"), 0);
        EXPECT_EQ(hs.countLog("File exists"), 0);
    }

    // The GPIO read and the I2C test answer as before, each loading and unloading the driver.
    void expectDriverTestsServe() {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            station::Reply r = ask(kGPIO, {0x00, 0x05});
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.data, Bytes{1});
            EXPECT_EQ(ask(kIIC, {0x1c, 0x0f, 0x02, 0x00}).data, (Bytes{0x00, 0x33}));
            EXPECT_FALSE(hs.driverLoaded());
            EXPECT_EQ(driverDescriptors(), 0);
        }
    }
};

TEST_F(LateAbortTest, ASlowUnloadLeavesTheDriverAsAFinishedShutdown) {
    start();
    EXPECT_EQ(driverDescriptors(), 1);
    // Nine busy answers: the shutdown's unload takes over 4 s, past the handler's wait for its
    // end.
    hs.setUnloadBusy(9);
    shutDown(SIGABRT, 1);
    expectClosedAndBalanced(9);
    EXPECT_FALSE(hs.wakeLockHeld("wl_quilvent"));
    expectDriverTestsServe();
    expectClosedAndBalanced(9);

    // A second shutdown finds nothing held, and the tests still serve after it.
    shutDown(SIGHUP, 2);
    expectClosedAndBalanced(9);
    expectDriverTestsServe();
    expectClosedAndBalanced(9);
}

TEST_F(LateAbortTest, AnAbortBehindARequestLeavesTheDriverAsAFinishedShutdown) {
    start();
    // After a first shutdown each driver test opens and closes the driver itself.
    shutDown(SIGHUP, 1);
    // The GPIO read's direction request stalls inside the driver, holding the lock the abort's
    // shutdown needs for its close.
    hs.writeFile("/dev/__sim__/quilvnt/delay", "0xc0084110 1500\n");
    ASSERT_EQ(server.sendRequest(kGPIO, {0x00, 0x05}), station::Status::Ok);
    ASSERT_TRUE(waitUntil([&] { return !hs.driverRequests().empty(); }));
    kill(hs.daemonPid(), SIGABRT);
    station::Reply r;
    ASSERT_EQ(server.readReply(&r, kReplyMs), station::Status::Ok) << server.error();
    ASSERT_TRUE(waitUntil([&] { return hs.countLog("[ test_Deinit -- ]") == 2; }, 20000));
    hs.writeFile("/dev/__sim__/quilvnt/delay", "");
    expectClosedAndBalanced(0);
    expectDriverTestsServe();
    expectClosedAndBalanced(0);
}

} // namespace
