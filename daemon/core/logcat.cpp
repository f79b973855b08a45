// The logcat capture: a detached thread whose child logcat writes the Android log into a file.
#include "core/logcat.h"

#include "core/done.h"
#include "core/svc.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kCapturePathMax = 64;
constexpr const char *kLogcatPath = "/system/bin/logcat";

char sCapturePath[kCapturePathMax + 1];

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
