// Waiting on a descriptor with a deadline and an abort descriptor.
#include "link/wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>

namespace station {

int waitLeftMs(int64_t deadlineMs) {
    int64_t left = deadlineMs - waitNowMs();
    // A negative wait would mean "no limit" to poll, so a deadline already past becomes 0.
    return left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Woken waitFor(int fd, short events, int64_t deadlineMs, int abortFd) {
    for (;;) {
        struct pollfd p[2];
        nfds_t n = 0;
        if (fd >= 0)
            p[n++] = {fd, events, 0};
        if (abortFd >= 0)
            p[n++] = {abortFd, POLLIN, 0};
        // The time left is worked out anew on each pass, so repeated signals can't stretch the
        // deadline.
        int r = poll(p, n, deadlineMs < 0 ? -1 : waitLeftMs(deadlineMs));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Woken::Error;
        if (r == 0)
            return Woken::Timeout;
        // The abort descriptor is added last, so it is p[n - 1] whether or not `fd` is in the set.
        if (abortFd >= 0 && (p[n - 1].revents & POLLIN))
            return Woken::Aborted;
        return Woken::Ready;
    }
}

} // namespace station
