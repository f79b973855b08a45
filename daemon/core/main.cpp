// Process entry, start-up, shutdown and signal handling of the daemon.
#include "core/main.h"

#include "conn/bt.h"
#include "conn/gps.h"
#include "conn/sim.h"
#include "conn/tcard.h"
#include "conn/wifi.h"
#include "core/dispatch.h"
#include "core/done.h"
#include "core/link.h"
#include "core/log.h"
#include "core/svc.h"
#include "drv/drv.h"
#include "drv/drvtest.h"
#include "drv/input.h"
#include "drv/light.h"
#include "media/audiotest.h"
#include "media/camera.h"
#include "media/charger.h"
#include "media/fm.h"
#include "media/sensor.h"

#include <errno.h>
#include <fcntl.h>
#include <hardware_legacy/power.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kWakeLock = "wl_quilvent";
constexpr const char *kWakeUnlockFile = "/sys/power/wake_unlock";
// How long the handler of an abort waits for the signal thread's shutdown.
constexpr int kAbortShutdownWaitMs = 500;
constexpr size_t kCapturePathMax = 64;
constexpr const char *kLogcatPath = "/system/bin/logcat";

char sCapturePath[kCapturePathMax + 1];

// Command handlers, registered in this order by start-up.
// Each with the rule of the payload bytes its actions read.
const struct {
    unsigned cmd;
    TestFunc fn;
    const PayloadRule *payload;
} kHandlers[] = {
    {0, testReserved, &kReservedPayload},
    {1, testKPD, &kKpdPayload},
    {2, testLCD, &kLcdPayload},
    {5, testmipiCamParal, &kCameraPayload},
    {6, testmipiCamParal, &kCameraPayload},
    {7, testGpio, &kGpioPayload},
    {8, testTCard, &kTCardPayload},
    {9, testSIM, &kSimPayload},
    {10, testAudioIN, &kAudioInPayload},
    {11, testAudioOUT, &kAudioOutPayload},
    {12, testLKBV, &kLkbvPayload},
    {13, testFM, &kFmPayload},
    {15, testBT, &kBtPayload},
    {16, testWIFI, &kWifiPayload},
    {17, testIIC, &kIICPayload},
    {18, testCharger, &kChargerPayload},
    {21, testSensor, &kSensorPayload},
    {22, testGps, &kGpsPayload},
};

// The signal handler only records the signal in this pipe; the shutdown steps run on the
// signal thread, where taking locks and logging are safe.
int sSignalPipe[2] = {-1, -1};

// The wake lock is released once, by whoever takes this flag first: test_Deinit or the abort
// path. The unlock line is formed at start-up, so the abort path only writes it.
int sWakeHeld = 0;
char sWakeUnlockLine[64];
size_t sWakeUnlockLen = 0;

// An abort (abort() in the C library or a platform library) ends the process as soon as the
// handler returns, so the handler of the first SIGABRT waits for the signal thread's shutdown,
// which reports through sShutdownDone. When that wait runs out (the aborting thread may hold a
// lock the shutdown needs, or be the signal thread itself), the handler does the
// async-signal-safe part itself: no lock, no log.
UtilDone sShutdownDone = UTIL_DONE_INIT;
int sAbortSeen = 0;

void abortShutdown() {
    drvAbortClose();
    if (__atomic_exchange_n(&sWakeHeld, 0, __ATOMIC_ACQ_REL)) {
        int fd = open(kWakeUnlockFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = write(fd, sWakeUnlockLine, sWakeUnlockLen);
            (void)n;
            close(fd);
        }
    }
}

void signalProcess(int sig) {
    int saved = errno;
    uint8_t b = static_cast<uint8_t>(sig);
    ssize_t n = write(sSignalPipe[1], &b, 1);
    (void)n;
    if (sig == SIGABRT && !__atomic_exchange_n(&sAbortSeen, 1, __ATOMIC_ACQ_REL)) {
        if (n != 1 || utilDoneWait(&sShutdownDone, kAbortShutdownWaitMs) != 1)
            abortShutdown();
    }
    errno = saved;
}

void *signalThread(void *) {
    for (;;) {
        uint8_t sig;
        ssize_t n = read(sSignalPipe[0], &sig, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return nullptr;
        WRNMSG_N("signalProcess", "On signal: %d\n", sig);
        test_Deinit();
        if (sig == SIGABRT)
            utilDoneRaise(&sShutdownDone);
    }
}

void signalInstall() {
    if (sSignalPipe[0] < 0) {
        if (pipe(sSignalPipe) < 0) {
            ERRMSG("pipe: %s\n", strerror(errno));
            return;
        }
        fcntl(sSignalPipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(sSignalPipe[1], F_SETFD, FD_CLOEXEC);
        // Without it an abort's handler doesn't wait: it shuts down on its own at once.
        if (utilDoneInit(&sShutdownDone) < 0)
            ERRMSG("pipe: %s\n", strerror(errno));
    }
    // The signal thread never takes these signals itself: they reach the request loop and
    // interrupt its wait, as on a daemon without the thread.
    sigset_t old;
    blockShutdownSignals(&old);
    pthread_t tid;
    if (pthread_create(&tid, nullptr, signalThread, nullptr) == 0)
        pthread_detach(tid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signalProcess;
    sigemptyset(&sa.sa_mask);
    // The second SIGHUP or SIGABRT takes the default action and ends the process.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
}

void *logcatThread(void *) {
    blockShutdownSignals(nullptr);
    char cmd[128];
    snprintf(cmd, sizeof(cmd), "rm %s", sCapturePath);
    utilSystem(cmd);

    // logcat runs as this thread's own child, without a shell in between, and gets SIGKILL when
    // this thread ends. The thread lives as long as the capture, so the capture ends with the
    // daemon, however the daemon ends (a second shutdown signal, an abort, kill -9).
    pid_t daemon = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The daemon ended before the signal was set.
        if (getppid() != daemon)
            _exit(0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(kLogcatPath, "logcat", "-v", "time", "-f", sCapturePath,
              static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return nullptr;
}

} // namespace

void logcatStart(const char *path) {
    snprintf(sCapturePath, sizeof(sCapturePath), "%s", path);
    pthread_t tid;
    if (pthread_create(&tid, nullptr, logcatThread, nullptr) == 0)
        pthread_detach(tid);
}

int test_Init() {
    int n = snprintf(sWakeUnlockLine, sizeof(sWakeUnlockLine), "%s\n", kWakeLock);
    sWakeUnlockLen = n > 0 && static_cast<size_t>(n) < sizeof(sWakeUnlockLine) ? n : 0;
    acquire_wake_lock(PARTIAL_WAKE_LOCK, kWakeLock);
    __atomic_store_n(&sWakeHeld, 1, __ATOMIC_RELEASE);
    FUN_ENTER;
    char version[256];
    verGetLine(version, sizeof(version));
    DBGMSG("%s\n", version);

    utilStopFramework(__func__);
    signalInstall();

    testClearFun();
    for (const auto &h : kHandlers) {
        testRegisterFun(h.cmd, h.fn);
        testRegisterPayload(h.cmd, h.payload);
    }

    // Held for the daemon's life. Without the driver the daemon still serves; the tests that
    // need it fail.
    if (drvOpen() < 0) {
        // Logged by the driver layer.
    }

    FUN_EXIT;
    return 0;
}

int test_Deinit() {
    FUN_ENTER;
    drvClose();
    if (__atomic_exchange_n(&sWakeHeld, 0, __ATOMIC_ACQ_REL))
        release_wake_lock(kWakeLock);
    FUN_EXIT;
    return 0;
}

int main(int argc, char **argv) {
    logcatStart("/data/logcat.log");
    quilvent_main();
    return 0;
}
