// The bridge's services inside the handset: the shell on a pseudo-terminal, connections to the
// handset's sockets, and the process of the file service.
#include "bridged.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The handset's shell and the search path it starts with.
const char kShell[] = "/bin/sh";
const char kShellPath[] = "PATH=/system/bin:/usr/bin:/bin";

bool startsWith(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A child's signals as a new program expects them: none blocked (bridged blocks those it takes
// through its signal descriptor), SIGPIPE not ignored.
void childSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

// A 4.4 handset's shell: the command's standard output and error both go to the terminal
// (mixed, with the terminal's line ends), its exit status is not reported, and the terminal
// never sees the end of the station's input.
int shellOpen(const char *cmd, BridgeService *svc) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -errno;
    char name[64];
    int slave = -1;
    if (grantpt(master) < 0 || unlockpt(master) < 0 || ptsname_r(master, name, sizeof name) != 0 ||
        (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        int err = errno;
        close(master);
        return -err;
    }
    // The child holds the terminal from the fork on, so the master never reads as hung up
    // before the shell runs.
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(slave);
        close(master);
        return -err;
    }
    if (pid == 0) {
        childSignals();
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; fd++)
            dup2(slave, fd);
        const char *env[] = {kShellPath, nullptr};
        if (*cmd) {
            const char *argv[] = {"sh", "-c", cmd, nullptr};
            execve(kShell, const_cast<char **>(argv), const_cast<char **>(env));
        } else {
            const char *argv[] = {"sh", nullptr};
            execve(kShell, const_cast<char **>(argv), const_cast<char **>(env));
        }
        dprintf(2, "%s: %s\n", kShell, strerror(errno));
        _exit(127);
    }
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    svc->fd = master;
    svc->pid = pid;
    svc->shell = true;
    return 0;
}

int socketConnect(int fd, const struct sockaddr *addr, socklen_t len, BridgeService *svc) {
    if (connect(fd, addr, len) < 0 && errno != EINPROGRESS) {
        int err = errno;
        close(fd);
        return -err;
    }
    svc->pending = errno == EINPROGRESS;
    svc->fd = fd;
    return 0;
}

// The handset's abstract socket NAME. A listener whose backlog is full refuses at once rather
// than holding the whole bridge up.
int abstractOpen(const char *name, BridgeService *svc) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t n = strlen(name);
    if (n == 0 || n >= sizeof addr.sun_path)
        return -EINVAL;
    memcpy(addr.sun_path + 1, name, n);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    errno = 0;
    return socketConnect(fd, reinterpret_cast<struct sockaddr *>(&addr),
                         static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n),
                         svc);
}

// 127.0.0.1:PORT of the handset's own network.
int tcpOpen(const char *port, BridgeService *svc) {
    char *end = nullptr;
    long p = strtol(port, &end, 10);
    if (*port < '0' || *port > '9' || *end != '\0' || p < 1 || p > 65535)
        return -EINVAL;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    errno = 0;
    return socketConnect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, svc);
}

// The file service in a child process: it holds the stream's socket and nothing else of
// bridged's (no listener, no connection of the station's), so an unplug closes them at once.
int syncOpen(BridgeService *svc) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return -errno;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(sv[0]);
        close(sv[1]);
        return -err;
    }
    if (pid == 0) {
        childSignals();
        close(sv[0]);
        const int kServed = 3;
        if (sv[1] != kServed) {
            dup2(sv[1], kServed);
            close(sv[1]);
        }
        // Standard error stays for the sanitizers' reports.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        close_range(kServed + 1, ~0U, 0);
        syncServe(kServed);
        _exit(0);
    }
    close(sv[1]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    svc->fd = sv[0];
    svc->pid = pid;
    return 0;
}

} // namespace

int serviceOpen(const char *name, BridgeService *svc) {
    if (startsWith(name, "shell:"))
        return shellOpen(name + strlen("shell:"), svc);
    if (strcmp(name, "sync:") == 0)
        return syncOpen(svc);
    if (startsWith(name, "localabstract:"))
        return abstractOpen(name + strlen("localabstract:"), svc);
    if (startsWith(name, "tcp:"))
        return tcpOpen(name + strlen("tcp:"), svc);
    return -ENOENT;
}
