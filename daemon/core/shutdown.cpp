// The wake lock, the signal handling and the abort path of the daemon's shutdown.
#include "core/shutdown.h"

#include "core/done.h"
#include "core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <hardware_legacy/power.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr const char *kWakeLock = "wl_quilvent";
constexpr const char *kWakeUnlockFile = "/sys/power/wake_unlock";
// How long the handler of an abort waits for the signal thread's shutdown to get under way (a
// request in flight holds it up), and then for its end (the keypad's reader, the radios, the
// driver's unload).
constexpr int kAbortStartWaitMs = 500;
constexpr int kAbortShutdownWaitMs = 4000;

// The shutdown steps, as signalInstall was given them.
int (*sShutdown)() = nullptr;
void (*sAbortClose)() = nullptr;

// The signal handler only records the signal in this pipe; the shutdown steps run on the
// signal thread, where taking locks and logging are safe.
int sSignalPipe[2] = {-1, -1};

// The wake lock is released once, by whoever takes this flag first: test_Deinit or the abort
// path. The unlock line is formed at start-up, so the abort path only writes it.
int sWakeHeld = 0;
char sWakeUnlockLine[64];
size_t sWakeUnlockLen = 0;

// An abort (abort() in the C library or a platform library) ends the process as soon as the
// handler returns, so the handler of the first SIGABRT waits for the signal thread's shutdown
// of that signal: its start (sShutdownStarted) and its end (sShutdownDone). When a wait runs
// out (the aborting thread may hold a lock the shutdown needs, the shutdown thread may be busy
// with an earlier one), or the handler runs on the signal thread itself, the handler does the
// async-signal-safe part itself: no lock, no log.
UtilDone sShutdownStarted = UTIL_DONE_INIT;
UtilDone sShutdownDone = UTIL_DONE_INIT;
int sAbortSeen = 0;
// The signal the signal thread is shutting down for (its own), and its thread id.
int sShutdownSig = 0;
pid_t sSignalTid = 0;
// Set once the signal thread runs. Without it the request loop runs the shutdown between two
// requests (signalRunPending), and an abort's handler has nobody to wait for.
int sThreadRuns = 0;

void abortShutdown() {
    void (*abortClose)() = __atomic_load_n(&sAbortClose, __ATOMIC_ACQUIRE);
    if (abortClose != nullptr)
        abortClose();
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
        bool done = false;
        if (n == 1 && __atomic_load_n(&sThreadRuns, __ATOMIC_ACQUIRE) &&
            gettid() != __atomic_load_n(&sSignalTid, __ATOMIC_ACQUIRE) &&
            utilDoneWait(&sShutdownStarted, kAbortStartWaitMs) == 1)
            done = utilDoneWait(&sShutdownDone, kAbortShutdownWaitMs) == 1;
        if (!done)
            abortShutdown();
    }
    errno = saved;
}

// The shutdown of a signal the handler recorded: on the signal thread, else on the request
// loop between two requests.
void signalShutdown(uint8_t sig) {
    WRNMSG_N("signalProcess", "On signal: %d\n", sig);
    sShutdownSig = sig;
    int (*shutdown)() = __atomic_load_n(&sShutdown, __ATOMIC_ACQUIRE);
    if (shutdown != nullptr)
        shutdown();
    if (sig == SIGABRT)
        utilDoneRaise(&sShutdownDone);
}

void *signalThread(void *) {
    __atomic_store_n(&sSignalTid, gettid(), __ATOMIC_RELEASE);
    for (;;) {
        uint8_t sig;
        ssize_t n = read(sSignalPipe[0], &sig, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return nullptr;
        signalShutdown(sig);
    }
}

} // namespace

void wakeLockAcquire() {
    int n = snprintf(sWakeUnlockLine, sizeof(sWakeUnlockLine), "%s\n", kWakeLock);
    sWakeUnlockLen = n > 0 && static_cast<size_t>(n) < sizeof(sWakeUnlockLine) ? n : 0;
    acquire_wake_lock(PARTIAL_WAKE_LOCK, kWakeLock);
    __atomic_store_n(&sWakeHeld, 1, __ATOMIC_RELEASE);
}

void wakeLockRelease() {
    if (__atomic_exchange_n(&sWakeHeld, 0, __ATOMIC_ACQ_REL))
        release_wake_lock(kWakeLock);
}

void shutdownUnderWay() {
    // Only the signal thread's shutdown of an abort has a handler waiting for it.
    if (gettid() == __atomic_load_n(&sSignalTid, __ATOMIC_ACQUIRE) && sShutdownSig == SIGABRT)
        utilDoneRaise(&sShutdownStarted);
}

void signalInstall(int (*shutdown)(), void (*abortClose)()) {
    __atomic_store_n(&sShutdown, shutdown, __ATOMIC_RELEASE);
    __atomic_store_n(&sAbortClose, abortClose, __ATOMIC_RELEASE);
    if (sSignalPipe[0] < 0) {
        if (pipe(sSignalPipe) < 0) {
            ERRMSG("pipe: %s\n", strerror(errno));
            return;
        }
        fcntl(sSignalPipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(sSignalPipe[1], F_SETFD, FD_CLOEXEC);
        // Without them an abort's handler doesn't wait: it shuts down on its own at once.
        if (utilDoneInit(&sShutdownStarted) < 0 || utilDoneInit(&sShutdownDone) < 0)
            ERRMSG("pipe: %s\n", strerror(errno));
    }
    // The signal thread never takes these signals itself: they reach the request loop and
    // interrupt its wait, as on a daemon without the thread.
    sigset_t old;
    blockShutdownSignals(&old);
    pthread_t tid;
    int err = pthread_create(&tid, nullptr, signalThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err == 0) {
        pthread_detach(tid);
        __atomic_store_n(&sThreadRuns, 1, __ATOMIC_RELEASE);
    } else {
        // The signals still interrupt the request loop's wait: the loop reads the pipe, without
        // waiting on it, and runs the shutdown itself.
        ERRMSG("pthread_create: %s: the shutdown on SIGHUP or SIGABRT runs on the request loop, "
               "between requests\n",
               strerror(err));
        if (!__atomic_load_n(&sThreadRuns, __ATOMIC_ACQUIRE))
            fcntl(sSignalPipe[0], F_SETFL, fcntl(sSignalPipe[0], F_GETFL) | O_NONBLOCK);
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signalProcess;
    sigemptyset(&sa.sa_mask);
    // The second SIGHUP or SIGABRT takes the default action and ends the process.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
}

int signalPendingFd() {
    if (__atomic_load_n(&sThreadRuns, __ATOMIC_ACQUIRE))
        return -1;
    return sSignalPipe[0];
}

void signalRunPending() {
    if (__atomic_load_n(&sThreadRuns, __ATOMIC_ACQUIRE) || sSignalPipe[0] < 0)
        return;
    uint8_t sig;
    ssize_t n;
    while ((n = read(sSignalPipe[0], &sig, 1)) == 1 || (n < 0 && errno == EINTR)) {
        if (n == 1)
            signalShutdown(sig);
    }
}
