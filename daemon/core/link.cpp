// The server link: connect with the peer check and the hello, then one request frame at a time:
// read it, dispatch it, write the reply.
#include "core/link.h"

#include "core/dispatch.h"
#include "core/done.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "daemon_names.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReqAreaSize = 2048; // largest single read: one frame
constexpr int kRspAreaSize = kLinkExchangeSize - kReqAreaSize;
constexpr int kReadTimeoutMs = 30000;
constexpr int kResultTimeoutMs = 3000;
constexpr int kRspTimeoutMs = 4000;
constexpr short kBadRevents = POLLERR | POLLHUP | POLLNVAL;

// Servers allowed to drive the daemon: root, system, or our own user.
constexpr uid_t kRootUid = 0;
constexpr uid_t kSystemUid = 1000;
// A refused server is named once, and again at most this often while it holds the name (the
// daemon tries it every second).
constexpr int64_t kRefusedRepeatMs = 60000;

// The last server refused, and when it was last named (main thread only).
pid_t sRefusedPid = 0;
uid_t sRefusedUid = 0;
int64_t sRefusedLoggedMs = 0;

bool serverTrusted(int fd) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        ERRMSG("SO_PEERCRED: %s\n", strerror(errno));
        return false;
    }
    if (cred.uid == kRootUid || cred.uid == kSystemUid || cred.uid == getuid())
        return true;
    int64_t now = utilNowMs();
    bool same = cred.pid == sRefusedPid && cred.uid == sRefusedUid && sRefusedPid != 0;
    if (!same || now - sRefusedLoggedMs >= kRefusedRepeatMs) {
        ERRMSG("refused server: pid = %d, uid = %d\n", cred.pid, cred.uid);
        sRefusedPid = cred.pid;
        sRefusedUid = cred.uid;
        sRefusedLoggedMs = now;
    }
    return false;
}

// `wakeFd` (when not -1) readable ends the wait as a signal does: -1 with EINTR.
int pollOne(const char *caller, int fd, short events, int timeout_ms, int wakeFd = -1) {
    struct pollfd pfd[2];
    memset(pfd, 0, sizeof(pfd));
    pfd[0].fd = fd;
    pfd[0].events = events;
    pfd[1].fd = wakeFd;
    pfd[1].events = POLLIN;
    errno = 0;
    int ret = poll(pfd, wakeFd >= 0 ? 2 : 1, timeout_ms);
    if (ret < 0) {
        ERRMSG_N(caller, "poll() error: %s\n", strerror(errno));
        return ret;
    }
    if (ret == 0) {
        INFMSG("poll() timeout: %d ms\n", timeout_ms);
        return 0;
    }
    if (pfd[0].revents == 0) {
        DBGMSG_N(caller, "a signal to shut down for\n");
        errno = EINTR;
        return -1;
    }
    if (pfd[0].revents & kBadRevents) {
        ERRMSG_N(caller,
                 "poll() returned  success (%d), but with an unexpected revents bitmask: %#x\n",
                 ret, pfd[0].revents);
        return -1;
    }
    return ret;
}

// A read of 0 bytes is the end of the server's stream (it closed, or shut its writing half):
// -1, like a hang-up, so the loop reconnects. Only a poll time-out gives 0.
int asynRead(int fd, uint8_t *buf, int size, int timeout_ms) {
    int ret = pollOne(__func__, fd, POLLIN, timeout_ms, signalPendingFd());
    if (ret <= 0)
        return ret;
    do {
        ret = static_cast<int>(read(fd, buf, static_cast<size_t>(size)));
    } while (ret < 0 && errno == EINTR);
    DBGMSG("read %d bytes\n", ret);
    if (ret == 0) {
        DBGMSG("server closed its end\n");
        return -1;
    }
    return ret;
}

} // namespace

int asynWrite(int fd, const void *data, int len, int timeout_ms) {
    int ret = pollOne(__func__, fd, POLLOUT, timeout_ms);
    if (ret <= 0)
        return ret;
    // MSG_NOSIGNAL: a server that went away must show up as a hang-up, not end the daemon.
    do {
        ret = static_cast<int>(send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
    } while (ret < 0 && errno == EINTR);
    DBGMSG("write %d bytes\n", ret);
    return ret;
}

int linkConnect(const char *caller) {
    int sck =
        socket_local_client(kDaemonSocketName, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    if (sck >= 0 && !serverTrusted(sck)) {
        close(sck);
        return -1;
    }
    if (sck < 0 || send(sck, kDaemonHello, kDaemonHelloSize, MSG_NOSIGNAL) < 0) {
        ERRMSG_N(caller, "error: sck = %d, errno = %d\n", sck, errno);
        if (sck >= 0)
            close(sck);
        return -1;
    }
    DBGMSG_N(caller, "aha, im connect to server.\n");
    return sck;
}

int linkServe(const char *caller, int sck, uint8_t *exchange) {
    uint8_t *req = exchange;
    uint8_t *rsp = exchange + kReqAreaSize;
    int cnt = asynRead(sck, req, kReqAreaSize, kReadTimeoutMs);
    DBGMSG_N(caller, "quilvent_main rcv_cnt=%d,errno=%d\n", cnt, errno);
    if (cnt <= 0)
        return cnt;
    DBGMSG_N(caller, "rcv cnt = %d\n", cnt);
    int32_t ret = test_DoTest(req, cnt, rsp, kRspAreaSize);

    uint8_t result[4];
    for (int i = 0; i < 4; i++)
        result[i] = static_cast<uint8_t>(static_cast<uint32_t>(ret) >> (8 * i));
    asynWrite(sck, result, sizeof(result), kResultTimeoutMs);
    if (ret > 0)
        asynWrite(sck, rsp, ret, kRspTimeoutMs);
    return cnt;
}
