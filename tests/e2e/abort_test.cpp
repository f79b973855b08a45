// An abort inside the daemon (abort() in the C library or a platform library): the shutdown
// runs before the process ends, so the next daemon finds no module loaded and no wake lock held.
#include "daemon_fixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

constexpr uint8_t kLCD = 2;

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
        ASSERT_EQ(server.waitDaemon(kConnectMs), req::Status::Ok) << server.error();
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

TEST_F(AbortTest, AnAbortUnderTheDriversLockShutsDownInTheHandler) {
    // The LCD request aborts inside its ioctl, with the driver's lock held: the orderly close
    // can't run, and the handler closes and unloads on its own.
    hs.writeFile("/dev/__sim__/quilvnt/abort", "0x40044130\n");
    start();
    ASSERT_EQ(server.sendRequest(kLCD, {0x01, 0x00, 0x00, 0x01}), req::Status::Ok);
    expectAbortedAndShutDown();
    EXPECT_EQ(hs.countLog("[ test_Deinit -- ]"), 0);
    expectNextDaemonLoadsTheDriver();
}

} // namespace
