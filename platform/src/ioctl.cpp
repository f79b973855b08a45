// ioctl on the host. The daemon's program links this definition before the C library's, so
// every ioctl the daemon issues arrives here. A descriptor open on a simulated device - the
// node of a loaded module, or /dev/input/eventN - is served by the simulation; every other
// descriptor goes on to the kernel unchanged.
//
// Descriptors are recognised by the path the kernel reports for them in /proc/self/fd (as seen
// from the handset root), and only regular files and FIFOs are looked at, so sockets, ttys and
// the rest never leave the fast path.
#include "simdev.h"

#include <errno.h>
#include <limits.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvplat {

namespace {

constexpr char kInputPrefix[] = "/dev/input/event";

// The path of `fd` when it is a regular file or a FIFO; false otherwise. Keeps errno.
bool simPathOf(int fd, char *path, size_t cap) {
    int saved = errno;
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, cap - 1);
        if (n > 0) {
            path[n] = '\0';
            ok = true;
        }
    }
    errno = saved;
    return ok;
}

} // namespace

// EVIOCGNAME: the name from /sys/class/input/eventN/device/name (one trailing line feed
// dropped), copied with its terminator as far as the buffer takes it; the result is the number
// of bytes copied, as the kernel's.
int simInputIoctl(const char *path, unsigned long request, unsigned long arg) {
    if ((request & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT)) != EVIOCGNAME(0))
        return -2;
    char file[PATH_MAX], name[256];
    snprintf(file, sizeof(file), "/sys/class/input/%s/device/name", path + strlen("/dev/input/"));
    int len = simReadFile(file, name, sizeof(name));
    if (len < 0) {
        errno = ENOENT;
        return -1;
    }
    if (len > 0 && name[len - 1] == '\n')
        name[--len] = '\0';
    size_t n = static_cast<size_t>(len) + 1;
    if (n > _IOC_SIZE(request))
        n = _IOC_SIZE(request);
    memcpy(reinterpret_cast<void *>(arg), name, n);
    return static_cast<int>(n);
}

} // namespace qvplat

// Referenced by every link of the platform (see CMakeLists.txt) so that this file's ioctl is
// always the program's.
extern "C" const int qvplat_ioctl_anchor = 0;

int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);

    char path[PATH_MAX];
    if (qvplat::simPathOf(fd, path, sizeof(path))) {
        if (strncmp(path, qvplat::kInputPrefix, sizeof(qvplat::kInputPrefix) - 1) == 0) {
            int ret = qvplat::simInputIoctl(path, request, arg);
            if (ret != -2)
                return ret;
        } else if (qvplat::simIsDriverNode(path)) {
            return qvplat::simDriverIoctl(path, request, arg);
        }
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
