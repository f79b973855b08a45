// The logcat capture ends with the daemon, however the daemon ends, so a restarted daemon runs
// the only capture.
#include "daemon_fixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

// The capture as its command line reads (with or without a shell or an emulator before it).
constexpr const char *kCapture = "logcat -v time -f /data/logcat.log";

class CaptureTest : public DaemonTest {
  protected:
    void SetUp() override {
        // No core files from the aborts.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        ASSERT_EQ(server.listen(), station::Status::Ok) << server.error();
    }

    void TearDown() override {
        for (pid_t g : groups_)
            kill(-g, SIGKILL);
    }

    // Capture processes of every daemon started so far.
    size_t captures() const {
        size_t n = 0;
        for (pid_t g : groups_)
            n += handset::Handset::groupProcesses(g, kCapture).size();
        return n;
    }

    // Signals `sig` and waits until the shutdown it starts has ended.
    void shutDown(int sig) {
        int done = hs.countLog("[ test_Deinit -- ]");
        kill(hs.daemonPid(), sig);
        ASSERT_TRUE(waitUntil([&] { return hs.countLog("[ test_Deinit -- ]") > done; }, 20000));
        // The signal broke the receive wait: the daemon has connected again.
        ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    }

  public:
    // The first shutdown signal shuts down, the second takes the default action.
    void endBySecondHangUp() {
        shutDown(SIGHUP);
        kill(hs.daemonPid(), SIGHUP);
    }
    void endBySecondAbort() {
        shutDown(SIGABRT);
        kill(hs.daemonPid(), SIGABRT);
    }
    void endByKill() { kill(hs.daemonPid(), SIGKILL); }

  protected:
    std::vector<pid_t> groups_; // each daemon leads a process group of its own
};

TEST_F(CaptureTest, TheCaptureEndsWithTheDaemon) {
    const struct {
        const char *name;
        int abortAfterMs; // the platform aborts the daemon that long after start-up
        void (CaptureTest::*end)();
    } ends[] = {
        {"second SIGHUP", 0, &CaptureTest::endBySecondHangUp},
        {"second SIGABRT", 0, &CaptureTest::endBySecondAbort},
        {"abort()", 2500, nullptr},
        {"kill -9", 0, &CaptureTest::endByKill},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.name);
        hs.writeFile("/dev/__sim__/abort_after",
                     e.abortAfterMs ? std::to_string(e.abortAfterMs) : "");
        groups_.push_back(hs.startDaemon());
        ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
        ASSERT_TRUE(waitUntil([&] { return captures() > 0; })) << "no capture runs";
        usleep(300 * 1000);
        EXPECT_EQ(captures(), 1u) << "one capture, and none of an earlier daemon";

        if (e.end)
            (this->*e.end)();
        int status = hs.waitDaemonExit(20000, false);
        ASSERT_NE(status, -1) << "the daemon still runs";
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_TRUE(waitUntil([&] { return captures() == 0; }, 5000))
            << captures() << " capture processes outlived the daemon";
    }
}

} // namespace
