// The SIM check: one AT query on the modem's channel, one bounded wait, one read, no state.
#include "conn/sim.h"

#include "core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char *kChannelW = "/dev/CHNPTYW";
constexpr const char *kChannelT = "/dev/CHNPTYT"; // fallback
constexpr int kChannelBase = 13;
constexpr char kQuery[] = "AT+EUICC?\r\n"; // sent without its terminating zero
constexpr int kReplyTimeoutMs = 1000;
constexpr int kReplyMax = 63;
constexpr short kPollBad = POLLERR | POLLHUP | POLLNVAL;

// The channel is a terminal: O_NOCTTY, so that a daemon that leads its session (as init starts
// it) never takes the modem as its controlling terminal and gets SIGHUP when it hangs up.
int simOpenChannel(const char *path) { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }

// One exchange on the open channel: 0 or one of simCheck's negative results.
int simQuery(int fd) {
    // Whatever an earlier, long or late reply left waiting is not the answer to this query.
    if (tcflush(fd, TCIFLUSH) != 0) {
        // Not a terminal: nothing buffered to discard.
    }
    if (write(fd, kQuery, sizeof(kQuery) - 1) < 0) {
        ERRMSG_N("simCheck", "write fail: %s\n", strerror(errno));
        return -1;
    }
    errno = 0;
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int n = poll(&pfd, 1, kReplyTimeoutMs);
    if (n < 0) {
        ERRMSG_N("simCheck", "poll() error: %s\n", strerror(errno));
        return -1;
    }
    if (n == 0) {
        WRNMSG_N("simCheck", "poll() timeout: %d ms\n", kReplyTimeoutMs);
        return -1;
    }
    if (pfd.revents & kPollBad) {
        ERRMSG_N("simCheck",
                 "poll() returned  success (%d), but with an unexpected revents bitmask: %#x\n", n,
                 pfd.revents);
        return -2;
    }
    char reply[kReplyMax + 1];
    ssize_t got = read(fd, reply, kReplyMax);
    if (got < 0) {
        ERRMSG_N("simCheck", "read fail: %s\n", strerror(errno));
        return -3;
    }
    reply[got] = 0;
    DBGMSG_N("simCheck", "read OK: %s\n", reply);
    const char *p = strstr(reply, "EUICC");
    if (p == nullptr)
        return -5;
    // Only the first digit behind "EUICC" counts.
    p += strlen("EUICC");
    while (*p != 0 && !(*p >= '0' && *p <= '9'))
        p++;
    DBGMSG_N("simCheck", "%s\n", p);
    return *p == '0' || *p == '1' ? 0 : -4;
}

// 0 when the modem reports the SIM; -1 no channel, write failure, poll failure or no reply
// within 1 s; -2 error or hang-up on the channel; -3 read failure; -4 no state 0 or 1 behind
// "EUICC"; -5 no "EUICC" in the reply.
int simCheck(int index) {
    char path[32];
    snprintf(path, sizeof(path), "%s%d", kChannelW, index + kChannelBase);
    int fd = simOpenChannel(path);
    int ret;
    if (fd < 0) {
        ERRMSG("open w %s fail: %s\n", path, strerror(errno));
        memset(path, 0, sizeof(path));
        snprintf(path, sizeof(path), "%s%d", kChannelT, index + kChannelBase);
        fd = simOpenChannel(path);
        if (fd < 0)
            ERRMSG("open t %s fail: %s\n", path, strerror(errno));
    }
    if (fd < 0) {
        ret = -1;
    } else {
        ret = simQuery(fd);
        close(fd);
    }
    DBGMSG("simCheck: ret = %d\n", ret);
    return ret;
}

const PayloadNeed kSimNeeds[] = {{0, 1}}; // channel index

} // namespace

const PayloadRule kSimPayload = PAYLOAD_RULE(kPayloadNoSelector, kSimNeeds);

int testSIM(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    int ret = simCheck(data[0]) >= 0 ? 0 : -1;
    FUN_EXIT;
    return ret;
}
