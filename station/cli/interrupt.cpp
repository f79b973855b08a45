// The signal handlers of a run and their wake-up pipes.
#include "cli/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace station {

namespace {

// Written by the handler, read by the run's threads (the foreground and the background rows),
// through __atomic builtins.
sig_atomic_t sCount = 0;
sig_atomic_t sFirst = 0;
// sPipes[k]: written once the (k+1)th signal has come; its read end stays readable.
int sPipes[2][2] = {{-1, -1}, {-1, -1}};

void onSignal(int sig) {
    int saved = errno;
    int n = __atomic_load_n(&sCount, __ATOMIC_ACQUIRE);
    if (n == 0)
        __atomic_store_n(&sFirst, sig, __ATOMIC_RELEASE);
    if (n < 2) {
        char c = 1;
        ssize_t w = write(sPipes[n][1], &c, 1);
        (void)w;
    }
    __atomic_store_n(&sCount, n + 1, __ATOMIC_RELEASE);
    errno = saved;
}

} // namespace

void interruptInstall() {
    for (auto &p : sPipes) {
        if (p[0] >= 0)
            continue;
        if (pipe(p) != 0)
            p[0] = p[1] = -1;
        for (int fd : p)
            if (fd >= 0)
                fcntl(fd, F_SETFD, FD_CLOEXEC), fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int interruptCount() { return __atomic_load_n(&sCount, __ATOMIC_ACQUIRE); }

const char *interruptName() {
    switch (__atomic_load_n(&sFirst, __ATOMIC_ACQUIRE)) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    }
    return "";
}

int interruptFd(int n) { return n >= 1 && n <= 2 ? sPipes[n - 1][0] : -1; }

} // namespace station
