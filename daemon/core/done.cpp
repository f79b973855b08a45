// Bounded waits on a pipe: the report of a thread's or a shutdown's end.
#include "core/done.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

// Waits here run against one absolute deadline, so retries after interrupted polls or empty reads
// can't stretch a time-out. utilDoneInit opens the pipe first; a byte raised before anyone waits
// stays there for the next utilDoneWait. After utilDoneFree the slots hold -1, which later raises
// skip and later waits report as an error.
int64_t utilNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int utilPollUntil(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - utilNowMs();
        // A negative time-out would make poll block without limit; 0 still reports a descriptor
        // that is already ready.
        if (left < 0)
            left = 0;
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n > 0)
            return pfd.revents;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

int utilDoneInit(UtilDone *d) {
    int fd[2];
    if (pipe(fd) < 0)
        return -1;
    for (int i = 0; i < 2; i++) {
        fcntl(fd[i], F_SETFD, FD_CLOEXEC);
        int fl = fcntl(fd[i], F_GETFL);
        // Two waiters can wake for one byte: the loser's read then gives EAGAIN instead of
        // blocking past its deadline.
        if (fl >= 0)
            fcntl(fd[i], F_SETFL, fl | O_NONBLOCK);
    }
    d->fd[0] = fd[0];
    d->fd[1] = fd[1];
    return 0;
}

void utilDoneRaise(UtilDone *d) {
    int saved = errno;
    int fd = __atomic_load_n(&d->fd[1], __ATOMIC_ACQUIRE);
    if (fd >= 0) {
        char b = 1;
        ssize_t n;
        do
            n = write(fd, &b, 1);
        while (n < 0 && errno == EINTR);
    }
    errno = saved;
}

int utilDoneWait(UtilDone *d, int timeout_ms) {
    int fd = d->fd[0];
    if (fd < 0)
        return -1;
    // With 500 ms from 10000 the deadline is 10500; an empty wake at 10200 leaves 300.
    int64_t deadline = utilNowMs() + timeout_ms;
    for (;;) {
        int rev = utilPollUntil(fd, POLLIN, deadline);
        if (rev <= 0)
            return rev;
        char b;
        ssize_t n = read(fd, &b, 1);
        if (n == 1)
            return 1;
        if (n == 0)
            return -1; // every write end closed: no report can come
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        // Woken without a byte (taken by another waiter): wait on for the time left.
    }
}

void utilDoneFree(UtilDone *d) {
    // Write end first: a raise after only the read end closed would get SIGPIPE.
    for (int i = 1; i >= 0; i--) {
        int fd = __atomic_exchange_n(&d->fd[i], -1, __ATOMIC_ACQ_REL);
        if (fd >= 0)
            close(fd);
    }
}

void blockShutdownSignals(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGABRT);
    // Threads created afterwards inherit this mask, as signalInstall's signal thread does.
    pthread_sigmask(SIG_BLOCK, &set, old);
}
