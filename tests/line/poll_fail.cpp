// A stand-in for poll() for the line's tests, preloaded into `requester line`: once the file
// $QV_POLL_FAIL names exists, each poll() that waits exactly a second (the line's main loop
// waits so) fails with ENOMEM; every other poll() is the C library's. Its children (adb) are
// started without it.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using PollFn = int (*)(struct pollfd *, nfds_t, int);

const char *sPath = nullptr;
PollFn sReal = nullptr;

// Before the program's threads: what they read is set once, here.
__attribute__((constructor)) void pollFailStart() {
    sPath = getenv("QV_POLL_FAIL");
    sReal = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeoutMs) {
    if (timeoutMs == 1000 && sPath && access(sPath, F_OK) == 0) {
        errno = ENOMEM;
        return -1;
    }
    return sReal(fds, n, timeoutMs);
}
