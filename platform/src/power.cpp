// Wake locks: the lock's name goes to the kernel's wake_lock / wake_unlock files. In a handset
// root these are plain files, so a test reads the history of locks taken and released.
#include <hardware_legacy/power.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kWakeLock[] = "/sys/power/wake_lock";
static const char kWakeUnlock[] = "/sys/power/wake_unlock";

// Writes "ID\n" to `path`, which must exist. Returns 0 or -errno. Async-signal-safe (no stdio):
// a shutdown in a signal handler may release its lock.
static int writeLockName(const char *path, const char *id) {
    if (!id || !*id)
        return -EINVAL;
    size_t n = strlen(id);
    char line[256];
    if (n + 1 >= sizeof line)
        return -EINVAL;
    memcpy(line, id, n);
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    ssize_t w;
    do
        w = write(fd, line, static_cast<size_t>(n));
    while (w < 0 && errno == EINTR);
    int result = w < 0 ? -errno : 0;
    close(fd);
    return result;
}

// Test only: a handset whose /dev/__sim__/abort_after holds a number of milliseconds aborts the
// process that takes a wake lock that long after it took it, from a thread of its own, so a test
// sees an abort that hits a process at rest.
static void *abortThread(void *arg) {
    long ms = reinterpret_cast<long>(arg);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
    abort();
}

static void armAbortTrigger() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        char text[32];
        int fd = open("/dev/__sim__/abort_after", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0)
            return;
        text[n] = '\0';
        long ms = strtol(text, nullptr, 10);
        pthread_t tid;
        if (ms > 0 && pthread_create(&tid, nullptr, abortThread, reinterpret_cast<void *>(ms)) == 0)
            pthread_detach(tid);
    });
}

int acquire_wake_lock(int lock, const char *id) {
    if (lock != PARTIAL_WAKE_LOCK && lock != FULL_WAKE_LOCK)
        return -EINVAL;
    armAbortTrigger();
    return writeLockName(kWakeLock, id);
}

int release_wake_lock(const char *id) { return writeLockName(kWakeUnlock, id); }

#ifndef QV_PLATFORM_NO_SCREEN_STATE
// The screen, as the libhardware_legacy of a vendor tree may still offer it; the 4.4 release
// neither declares nor exports it (the build with QV_PLATFORM_NO_SCREEN_STATE is that). "1"
// (on) or "0" (off) appended to a file that the test handset creates for a handset with a
// screen, so a test reads the history of switches. 0, or -1 with errno set.
static const char kScreenState[] = "/dev/__sim__/screen/state";

extern "C" int set_screen_state(int on);

int set_screen_state(int on) {
    int r = writeLockName(kScreenState, on ? "1" : "0");
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return 0;
}
#endif
