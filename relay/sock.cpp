// The relay's sockets: abstract names (a zero byte, then the name without its terminating zero,
// the address length saying where it ends), as the handset's local sockets name them.
#include "sock.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The address of `name`, and its length; -ENAMETOOLONG when it doesn't fit.
int sockAddress(const char *name, struct sockaddr_un *addr, socklen_t *len) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(name);
    // The leading zero byte takes one place and no terminating zero is stored: with Linux's
    // 108-byte sun_path a name of 107 characters fits, one of 108 is refused.
    if (n + 1 > sizeof addr->sun_path)
        return -ENAMETOOLONG;
    // sun_path[0] stays zero from the memset; that zero is what makes the name abstract instead of
    // a file's path.
    memcpy(addr->sun_path + 1, name, n);
    *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    return 0;
}

// Takes errno before close, which may overwrite it, so the caller gets the reason of the call that
// failed.
int sockFail(int fd) {
    int err = errno;
    close(fd);
    return -err;
}

} // namespace

int sockListen(const char *name, int backlog) {
    struct sockaddr_un addr;
    socklen_t len;
    int ret = sockAddress(name, &addr, &len);
    if (ret < 0)
        return ret;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -errno;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) < 0)
        return sockFail(fd);
    if (listen(fd, backlog) < 0)
        return sockFail(fd);
    // A client may be gone between poll and accept; a blocking listener would then hang the
    // caller.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return sockFail(fd);
    return fd;
}

int sockConnect(const char *name) {
    struct sockaddr_un addr;
    socklen_t len;
    int ret = sockAddress(name, &addr, &len);
    if (ret < 0)
        return ret;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -errno;
    do
        ret = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
    while (ret < 0 && errno == EINTR);
    if (ret < 0)
        return sockFail(fd);
    return fd;
}

// On Linux the accepted descriptor doesn't inherit the listener's O_NONBLOCK: its sends block, up
// to any send time-out, and sockRecv has to ask for no waiting itself.
int sockAccept(int listener) {
    int fd;
    do
        fd = accept(listener, nullptr, nullptr);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    return fd;
}

int sockPeer(int fd, pid_t *pid, uid_t *uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
        return -errno;
    *pid = cred.pid;
    *uid = cred.uid;
    return 0;
}

int sockSetSendTimeout(int fd, int ms) {
    struct timeval tv;
    memset(&tv, 0, sizeof tv);
    // 2500 ms becomes 2 s and 500000 us; 0 ms sets no limit at all.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        return -errno;
    return 0;
}

namespace {

// One send; EINTR comes only when nothing was sent, so it is tried again.
int sockSendSome(int fd, const void *data, int n) {
    ssize_t ret;
    do
        ret = send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    while (ret < 0 && errno == EINTR);
    // On a blocking socket EAGAIN means that the send time-out ran out with nothing sent; when
    // part went out, send returns that count instead.
    if (ret < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? -ETIMEDOUT : -errno;
    return static_cast<int>(ret);
}

} // namespace

// The time-out applies to each send, not to the whole, and after a failure part of the data may
// already be on its way.
int sockSendAll(int fd, const void *data, int n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        int ret = sockSendSome(fd, p, n);
        if (ret < 0)
            return ret;
        p += ret;
        n -= ret;
    }
    return 0;
}

int sockSendOnce(int fd, const void *data, int n) {
    int ret = sockSendSome(fd, data, n);
    if (ret < 0)
        return ret;
    return ret == n ? 0 : -EMSGSIZE;
}

// n must be above 0: a zero-size read returns 0 too, which callers take for the peer's end.
int sockRecv(int fd, void *buf, int n) {
    ssize_t ret;
    do
        ret = recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
    while (ret < 0 && errno == EINTR);
    if (ret < 0)
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    return static_cast<int>(ret);
}
