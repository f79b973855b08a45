/* The round-trip benchmark's reference peer: a minimal client in the handset root that makes the
 * calls the daemon's request loop must make for one request (poll, read, poll, write) and
 * answers every frame -1, without a handler or a log line. */
#include "daemon_names.h"

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(void) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, kDaemonSocketName, sizeof kDaemonSocketName - 1);
    socklen_t len =
        (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + sizeof kDaemonSocketName - 1);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, len) < 0)
        return 1;
    if (send(fd, kDaemonHello, kDaemonHelloSize, MSG_NOSIGNAL) != kDaemonHelloSize)
        return 1;
    uint8_t buf[2048];
    const int32_t minusOne = -1;
    for (;;) {
        struct pollfd in = {fd, POLLIN, 0};
        if (poll(&in, 1, 30000) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return 0;
        struct pollfd out = {fd, POLLOUT, 0};
        if (poll(&out, 1, 30000) <= 0)
            return 1;
        if (send(fd, &minusOne, sizeof minusOne, MSG_NOSIGNAL) != sizeof minusOne)
            return 0;
    }
}
