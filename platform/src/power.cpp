// Wake locks: the lock's name goes to the kernel's wake_lock / wake_unlock files. In a handset
// root these are plain files, so a test reads the history of locks taken and released.
#include <hardware_legacy/power.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kWakeLock[] = "/sys/power/wake_lock";
static const char kWakeUnlock[] = "/sys/power/wake_unlock";

// Writes "ID\n" to `path`, which must exist. Returns 0 or -errno.
static int writeLockName(const char *path, const char *id)
{
    if (!id || !*id)
        return -EINVAL;
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    char line[256];
    int n = snprintf(line, sizeof line, "%s\n", id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        close(fd);
        return -EINVAL;
    }
    ssize_t w;
    do
        w = write(fd, line, static_cast<size_t>(n));
    while (w < 0 && errno == EINTR);
    int result = w < 0 ? -errno : 0;
    close(fd);
    return result;
}

int acquire_wake_lock(int lock, const char *id)
{
    if (lock != PARTIAL_WAKE_LOCK && lock != FULL_WAKE_LOCK)
        return -EINVAL;
    return writeLockName(kWakeLock, id);
}

int release_wake_lock(const char *id)
{
    return writeLockName(kWakeUnlock, id);
}

// The screen: "1" (on) or "0" (off) appended to a file that the test handset creates for a
// handset with a screen, so a test reads the history of switches.
static const char kScreenState[] = "/dev/__sim__/screen/state";

int set_screen_state(int on)
{
    int r = writeLockName(kScreenState, on ? "1" : "0");
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return 0;
}
