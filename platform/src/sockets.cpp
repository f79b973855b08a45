// Local sockets: real unix domain sockets in the three namespaces of the handset.
#include <cutils/sockets.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kReservedDir[] = "/dev/socket/";

// Fills `addr` for `name` in `namespace_id`; returns the address length or -1.
static int makeAddress(const char *name, int namespace_id, struct sockaddr_un *addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(name);
    size_t base = offsetof(struct sockaddr_un, sun_path);
    switch (namespace_id) {
    case ANDROID_SOCKET_NAMESPACE_ABSTRACT:
        // A zero byte, then the name without a terminating zero: the length says where it ends.
        if (n + 1 > sizeof addr->sun_path)
            break;
        memcpy(addr->sun_path + 1, name, n);
        return static_cast<int>(base + 1 + n);
    case ANDROID_SOCKET_NAMESPACE_RESERVED:
        if (sizeof kReservedDir - 1 + n + 1 > sizeof addr->sun_path)
            break;
        memcpy(addr->sun_path, kReservedDir, sizeof kReservedDir - 1);
        memcpy(addr->sun_path + sizeof kReservedDir - 1, name, n);
        return static_cast<int>(base + sizeof kReservedDir - 1 + n + 1);
    case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
        if (n + 1 > sizeof addr->sun_path)
            break;
        memcpy(addr->sun_path, name, n);
        return static_cast<int>(base + n + 1);
    default:
        errno = EINVAL;
        return -1;
    }
    errno = ENAMETOOLONG;
    return -1;
}

int socket_local_client(const char *name, int namespace_id, int type) {
    struct sockaddr_un addr;
    int alen = makeAddress(name, namespace_id, &addr);
    if (alen < 0)
        return -1;
    // Close-on-exec, so that shell commands the caller starts do not keep its connection open.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    do
        r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), static_cast<socklen_t>(alen));
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
