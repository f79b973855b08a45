/* libwlanchip.so: the WLAN driver's RF test family, for wlrf in a simulated handset.
 *
 * User space can't register a generic-netlink family, so the handset's /system/bin/wlrf
 * (wlrf_launch.c) starts the unchanged wlrf with this library preloaded. It takes over the
 * process's AF_NETLINK sockets: socket, bind and setsockopt succeed without the kernel; each
 * request sent is served at once, as the kernel runs a family's handler inside the send, and
 * its answer is queued for the receives: the driver's reply message (NPI_ATTR_STATUS for a
 * setting, NPI_ATTR_RESULT for a query), then the acknowledgement, each a datagram of its own;
 * a refused request gets an error message alone. A receive with nothing queued fails with
 * EAGAIN. if_nametoindex knows the chip's interface (config "iface", "ifindex"); every other
 * name is unknown, as the handset has no other.
 *
 * The chip (wlanchip.h) keeps its state in /dev/__sim__/wlan/state, under its lock for each
 * request. What the driver does:
 *   - start enters the test mode with its defaults (channel 1, rate 1, power 16 dBm, count 0,
 *     20 MHz, payload 1024, LNA on), or keeps the settings when it runs already; stop leaves
 *     it, ending any transmission and reception. Outside the test mode every other request but
 *     get_mac and set_mac is refused with -ENETDOWN.
 *   - A request for another interface index is refused with -ENODEV, an NPI command the driver
 *     does not have (8, 19, 20, above 36) with -EOPNOTSUPP, a query or setting without its
 *     attribute with -EINVAL.
 *   - Settings answer status 0, or -1 for a value the chip refuses (the setting unchanged):
 *     set_channel a channel 1..14 or a 5 GHz channel (36..64 and 100..144 by 4, 149..165 by 4),
 *     set_rate above 0, set_tx_power 0..30 (dBm), set_tx_count 0 or more, set_bandwidth 0
 *     (20 MHz) or 1 (40 MHz), set_guard_interval 0 or 1, set_preamble 0..3, set_pkt_length
 *     1..4095.
 *   - tx_start starts a transmission (-1 while receiving): continuous with count 0, else
 *     count frames of frame_us each; tx_stop ends it. rx_start (-1 while transmitting) starts
 *     the receiver with its counters at 0; rx_stop stops it, the counters kept. The counters
 *     (get_rx_ok) and the RSSI (get_rssi) are what the tester's frames left.
 *   - get_tx_power answers the set power in both levels; lna_status 1 or 0 (lna_on, lna_off);
 *     get_reg and get_debug what set_reg and set_debug stored (0 for the others); speed_up,
 *     speed_down, sin_wave, get_sblock and set_sblock answer status 0.
 * Every request is logged to /dev/__sim__/wlan/calls: "COMMAND [ARGS] -> ANSWER". */
#include "wlanchip.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#define NPI_FAMILY 1022
#define MAX_QUEUED 4
#define DATAGRAM 4096
#define MAX_ATTR 40

enum {
    ATTR_IFINDEX = 1,
    ATTR_STATUS = 2,
    ATTR_RESULT = 3,
    ATTR_TX_COUNT = 12,
    ATTR_GET_RSSI = 13,
    ATTR_GET_RX_OK = 14,
    ATTR_GET_TX_POWER = 16,
    ATTR_TX_POWER = 17,
    ATTR_GET_CHANNEL = 18,
    ATTR_CHANNEL = 19,
    ATTR_RATE = 20,
    ATTR_GET_RATE = 21,
    ATTR_MAC = 22,
    ATTR_GET_MAC = 23,
    ATTR_SET_REG = 24,
    ATTR_GET_REG_LEN = 25,
    ATTR_GET_REG = 26,
    ATTR_SET_DEBUG = 27,
    ATTR_GET_DEBUG_LEN = 28,
    ATTR_GET_DEBUG_NAME = 29,
    ATTR_SBLOCK = 30,
    ATTR_LNA_STATUS = 34,
    ATTR_PKT_LENGTH = 37,
    ATTR_PREAMBLE = 38,
    ATTR_BANDWIDTH = 39,
    ATTR_GUARD_INTERVAL = 40,
};

/* The NPI commands by id, as wlrf names them; NULL for an id the driver does not have. */
static const char *const kCommands[] = {
    NULL,
    "start",
    "stop",
    "set_mac",
    "get_mac",
    "set_channel",
    "get_channel",
    "get_rssi",
    NULL,
    "set_rate",
    "get_rate",
    "tx_start",
    "tx_stop",
    "rx_start",
    "rx_stop",
    "set_tx_power",
    "get_tx_power",
    "set_tx_count",
    "get_rx_ok",
    NULL,
    NULL,
    "get_reg",
    "set_reg",
    "set_debug",
    "get_debug",
    "set_sblock",
    "get_sblock",
    "sin_wave",
    "lna_on",
    "lna_off",
    "lna_status",
    "speed_up",
    "speed_down",
    "set_pkt_length",
    "set_preamble",
    "set_bandwidth",
    "set_guard_interval",
};
#define COMMAND_COUNT ((int)(sizeof kCommands / sizeof kCommands[0]))

struct Datagram {
    size_t length;
    unsigned char bytes[DATAGRAM];
};

static int sFd = -1;
static struct Datagram sQueue[MAX_QUEUED];
static int sQueued;
static int sNext;

typedef int (*SocketFn)(int, int, int);
typedef int (*BindFn)(int, const struct sockaddr *, socklen_t);
typedef int (*SetsockoptFn)(int, int, int, const void *, socklen_t);
typedef ssize_t (*SendmsgFn)(int, const struct msghdr *, int);
typedef ssize_t (*RecvmsgFn)(int, struct msghdr *, int);
typedef int (*CloseFn)(int);

static void *real(const char *name) { return dlsym(RTLD_NEXT, name); }

static void logCall(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void logCall(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    int fd = open(WLANCHIP_DIR "/calls", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    close(fd);
}

/* The request's attributes by type (types 1..40), each checked to lie inside the message. */
struct Request {
    const struct nlmsghdr *header;
    int cmd;
    const struct nlattr *attr[MAX_ATTR + 1];
};

static int attrLen(const struct nlattr *a) { return a ? a->nla_len - NLA_HDRLEN : -1; }
static const unsigned char *attrData(const struct nlattr *a) {
    return (const unsigned char *)a + NLA_HDRLEN;
}
static int attrInt(const struct nlattr *a, int32_t *value) {
    if (attrLen(a) != 4)
        return -1;
    memcpy(value, attrData(a), 4);
    return 0;
}

static int parseRequest(const unsigned char *bytes, size_t length, struct Request *req) {
    memset(req, 0, sizeof *req);
    if (length < NLMSG_HDRLEN + GENL_HDRLEN)
        return -1;
    req->header = (const struct nlmsghdr *)bytes;
    if (req->header->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN || req->header->nlmsg_len > length)
        return -1;
    req->cmd = bytes[NLMSG_HDRLEN];
    size_t at = NLMSG_HDRLEN + GENL_HDRLEN;
    while (at + NLA_HDRLEN <= req->header->nlmsg_len) {
        const struct nlattr *a = (const struct nlattr *)(bytes + at);
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > req->header->nlmsg_len)
            break;
        int type = a->nla_type & NLA_TYPE_MASK;
        if (type >= 1 && type <= MAX_ATTR)
            req->attr[type] = a;
        at += NLA_ALIGN(a->nla_len);
    }
    return 0;
}

/* Queues one datagram: a message of `type` after the request's header, with `payload`. */
static unsigned char *queueMessage(const struct Request *req, int type, size_t payload) {
    if (sQueued >= MAX_QUEUED)
        return NULL;
    struct Datagram *d = &sQueue[sQueued++];
    memset(d, 0, sizeof *d);
    d->length = NLMSG_HDRLEN + payload;
    struct nlmsghdr *h = (struct nlmsghdr *)d->bytes;
    h->nlmsg_len = (uint32_t)d->length;
    h->nlmsg_type = (uint16_t)type;
    h->nlmsg_seq = req->header->nlmsg_seq;
    h->nlmsg_pid = req->header->nlmsg_pid;
    return d->bytes + NLMSG_HDRLEN;
}

/* The driver's reply: one attribute after the generic header. */
static void queueReply(const struct Request *req, int attrType, const void *data, size_t len) {
    unsigned char *p = queueMessage(req, NPI_FAMILY, GENL_HDRLEN + NLA_HDRLEN + NLA_ALIGN(len));
    if (!p)
        return;
    p[0] = (unsigned char)req->cmd;
    struct nlattr *a = (struct nlattr *)(p + GENL_HDRLEN);
    a->nla_len = (uint16_t)(NLA_HDRLEN + len);
    a->nla_type = (uint16_t)attrType;
    memcpy((unsigned char *)a + NLA_HDRLEN, data, len);
}

/* The kernel's acknowledgement (code 0) or error message: the code and the request's header. */
static void queueError(const struct Request *req, int code) {
    unsigned char *p = queueMessage(req, NLMSG_ERROR, sizeof(struct nlmsgerr));
    if (!p)
        return;
    struct nlmsgerr e;
    memset(&e, 0, sizeof e);
    e.error = code;
    memcpy(&e.msg, req->header, sizeof e.msg);
    memcpy(p, &e, sizeof e);
}

/* What one request gets: an error code (0: served, the reply below), and the reply. */
struct Answer {
    int error;
    int attrType; /* ATTR_STATUS or ATTR_RESULT */
    unsigned char data[1024];
    size_t length;
    char text[160]; /* for the call log */
};

static void answerStatus(struct Answer *a, int32_t status) {
    a->attrType = ATTR_STATUS;
    memcpy(a->data, &status, 4);
    a->length = 4;
    snprintf(a->text, sizeof a->text, "status %d", (int)status);
}

static void answerInt(struct Answer *a, int32_t value) {
    a->attrType = ATTR_RESULT;
    memcpy(a->data, &value, 4);
    a->length = 4;
    snprintf(a->text, sizeof a->text, "%d", (int)value);
}

static int validChannel(int32_t c) { return c > 0 && c <= 196 && wlanChipChannelMhz(c) != 0; }

/* A setting: the value of its attribute, in range or not. Returns 0 when served. */
static int applySetting(const struct Request *req, int type, int32_t low, int32_t high, int *field,
                        struct Answer *a, char *args, size_t argsCap) {
    int32_t value;
    if (attrInt(req->attr[type], &value) < 0)
        return -EINVAL;
    snprintf(args, argsCap, " %d", (int)value);
    if (value < low || value > high || (type == ATTR_CHANNEL && !validChannel(value))) {
        answerStatus(a, -1);
        return 0;
    }
    *field = value;
    answerStatus(a, 0);
    return 0;
}

static uint32_t regValue(const struct WlanChipState *s, int space, uint32_t offset) {
    for (int i = 0; i < s->regCount; i++)
        if (s->regs[i].space == space && s->regs[i].offset == offset)
            return s->regs[i].value;
    return 0;
}

static int serve(const struct Request *req, const struct WlanChipConfig *config,
                 struct WlanChipState *s, struct Answer *a, char *args, size_t argsCap) {
    int32_t ifindex;
    if (attrInt(req->attr[ATTR_IFINDEX], &ifindex) < 0)
        return -EINVAL;
    if (ifindex != config->ifindex)
        return -ENODEV;
    const int cmd = req->cmd;
    if (cmd != 1 && cmd != 2 && cmd != 3 && cmd != 4 && !s->testMode)
        return -ENETDOWN;
    const int64_t now = wlanChipNowMs();
    switch (cmd) {
    case 1: /* start */
        if (!s->testMode)
            wlanChipStartState(s);
        answerStatus(a, 0);
        return 0;
    case 2: /* stop */
        s->testMode = 0;
        s->tx = 0;
        s->rx = 0;
        s->sinWave = 0;
        answerStatus(a, 0);
        return 0;
    case 3: { /* set_mac */
        const struct nlattr *m = req->attr[ATTR_MAC];
        if (attrLen(m) != 6)
            return -EINVAL;
        memcpy(s->mac, attrData(m), 6);
        snprintf(args, argsCap, " %02x:%02x:%02x:%02x:%02x:%02x", s->mac[0], s->mac[1], s->mac[2],
                 s->mac[3], s->mac[4], s->mac[5]);
        answerStatus(a, 0);
        return 0;
    }
    case 4: /* get_mac */
        if (!req->attr[ATTR_GET_MAC])
            return -EINVAL;
        a->attrType = ATTR_RESULT;
        memcpy(a->data, s->mac, 6);
        a->length = 6;
        snprintf(a->text, sizeof a->text, "%02x:%02x:%02x:%02x:%02x:%02x", s->mac[0], s->mac[1],
                 s->mac[2], s->mac[3], s->mac[4], s->mac[5]);
        return 0;
    case 5:
        return applySetting(req, ATTR_CHANNEL, 1, 196, &s->channel, a, args, argsCap);
    case 6:
        if (!req->attr[ATTR_GET_CHANNEL])
            return -EINVAL;
        answerInt(a, s->channel);
        return 0;
    case 7:
        if (!req->attr[ATTR_GET_RSSI])
            return -EINVAL;
        answerInt(a, s->rssi);
        return 0;
    case 9:
        return applySetting(req, ATTR_RATE, 1, 0x7fffffff, &s->rate, a, args, argsCap);
    case 10:
        if (!req->attr[ATTR_GET_RATE])
            return -EINVAL;
        answerInt(a, s->rate);
        return 0;
    case 11: /* tx_start */
        if (s->rx) {
            answerStatus(a, -1);
            return 0;
        }
        s->tx = 1;
        s->txSince = now;
        answerStatus(a, 0);
        return 0;
    case 12: /* tx_stop */
        s->tx = 0;
        s->sinWave = 0;
        answerStatus(a, 0);
        return 0;
    case 13: /* rx_start */
        if (wlanChipTransmitting(config, s, now)) {
            answerStatus(a, -1);
            return 0;
        }
        s->tx = 0;
        s->rx = 1;
        s->rxOk = s->rxErr = s->fcsFail = 0;
        s->rssi = 0;
        answerStatus(a, 0);
        return 0;
    case 14: /* rx_stop */
        s->rx = 0;
        answerStatus(a, 0);
        return 0;
    case 15:
        return applySetting(req, ATTR_TX_POWER, 0, 30, &s->power, a, args, argsCap);
    case 16: { /* get_tx_power: the set level in both halves */
        if (!req->attr[ATTR_GET_TX_POWER])
            return -EINVAL;
        uint32_t level = (uint32_t)s->power & 0xffff;
        level |= level << 16;
        a->attrType = ATTR_RESULT;
        memcpy(a->data, &level, 4);
        a->length = 4;
        snprintf(a->text, sizeof a->text, "level %d,%d", s->power, s->power);
        return 0;
    }
    case 17:
        return applySetting(req, ATTR_TX_COUNT, 0, 0x7fffffff, &s->txCount, a, args, argsCap);
    case 18: { /* get_rx_ok */
        if (!req->attr[ATTR_GET_RX_OK])
            return -EINVAL;
        int32_t words[3] = {s->rxOk, s->rxErr, s->fcsFail};
        a->attrType = ATTR_RESULT;
        memcpy(a->data, words, 12);
        a->length = 12;
        snprintf(a->text, sizeof a->text, "%d %d %d", s->rxOk, s->rxErr, s->fcsFail);
        return 0;
    }
    case 21: { /* get_reg */
        const struct nlattr *g = req->attr[ATTR_GET_REG];
        if (attrLen(g) != 6)
            return -EINVAL;
        const unsigned char *p = attrData(g);
        uint32_t offset;
        memcpy(&offset, p + 1, 4);
        int space = p[0], count = p[5];
        snprintf(args, argsCap, " %d 0x%x %d", space, (unsigned)offset, count);
        a->attrType = ATTR_RESULT;
        for (int i = 0; i < count; i++) {
            uint32_t v = regValue(s, space, offset + 4u * (uint32_t)i);
            memcpy(a->data + 4 * i, &v, 4);
        }
        a->length = (size_t)count * 4;
        snprintf(a->text, sizeof a->text, "%d words", count);
        return 0;
    }
    case 22: { /* set_reg */
        const struct nlattr *r = req->attr[ATTR_SET_REG];
        if (attrLen(r) != 9)
            return -EINVAL;
        const unsigned char *p = attrData(r);
        uint32_t offset, value;
        memcpy(&offset, p + 1, 4);
        memcpy(&value, p + 5, 4);
        snprintf(args, argsCap, " %d 0x%x 0x%x", p[0], (unsigned)offset, (unsigned)value);
        int i = 0;
        while (i < s->regCount && !(s->regs[i].space == p[0] && s->regs[i].offset == offset))
            i++;
        if (i == WLANCHIP_MAX_REGS) {
            answerStatus(a, -1);
            return 0;
        }
        if (i == s->regCount)
            s->regCount++;
        s->regs[i].space = p[0];
        s->regs[i].offset = offset;
        s->regs[i].value = value;
        answerStatus(a, 0);
        return 0;
    }
    case 23: { /* set_debug: uint16 length, the name, uint32 value */
        const struct nlattr *d = req->attr[ATTR_SET_DEBUG];
        int len = attrLen(d);
        if (len < 6)
            return -EINVAL;
        const unsigned char *p = attrData(d);
        uint16_t n;
        memcpy(&n, p, 2);
        if (n > WLANCHIP_DEBUG_NAME || n + 6 != len)
            return -EINVAL;
        char name[WLANCHIP_DEBUG_NAME + 1];
        memcpy(name, p + 2, n);
        name[n] = 0;
        uint32_t value;
        memcpy(&value, p + 2 + n, 4);
        snprintf(args, argsCap, " %s 0x%x", name, (unsigned)value);
        int i = 0;
        while (i < s->debugCount && strcmp(s->debug[i].name, name) != 0)
            i++;
        if (i == WLANCHIP_MAX_DEBUG || n == 0 || strcspn(name, " \t\n") != n) {
            answerStatus(a, -1);
            return 0;
        }
        if (i == s->debugCount)
            s->debugCount++;
        memcpy(s->debug[i].name, name, (size_t)n + 1);
        s->debug[i].value = value;
        answerStatus(a, 0);
        return 0;
    }
    case 24: { /* get_debug */
        const struct nlattr *d = req->attr[ATTR_GET_DEBUG_NAME];
        int n = attrLen(d);
        if (!req->attr[ATTR_GET_DEBUG_LEN] || n < 0 || n > WLANCHIP_DEBUG_NAME)
            return -EINVAL;
        char name[WLANCHIP_DEBUG_NAME + 1];
        memcpy(name, attrData(d), (size_t)n);
        name[n] = 0;
        snprintf(args, argsCap, " %s", name);
        uint32_t value = 0;
        for (int i = 0; i < s->debugCount; i++)
            if (strcmp(s->debug[i].name, name) == 0)
                value = s->debug[i].value;
        a->attrType = ATTR_RESULT;
        memcpy(a->data, &value, 4);
        a->length = 4;
        snprintf(a->text, sizeof a->text, "0x%08x", (unsigned)value);
        return 0;
    }
    case 25:
    case 26:
        if (attrLen(req->attr[ATTR_SBLOCK]) != 8)
            return -EINVAL;
        answerStatus(a, 0);
        return 0;
    case 27:
        s->sinWave = 1;
        answerStatus(a, 0);
        return 0;
    case 28:
    case 29:
        s->lna = cmd == 28;
        answerStatus(a, 0);
        return 0;
    case 30:
        if (!req->attr[ATTR_LNA_STATUS])
            return -EINVAL;
        answerInt(a, s->lna);
        return 0;
    case 31:
    case 32:
        answerStatus(a, 0);
        return 0;
    case 33:
        return applySetting(req, ATTR_PKT_LENGTH, 1, 4095, &s->pktLength, a, args, argsCap);
    case 34:
        return applySetting(req, ATTR_PREAMBLE, 0, 3, &s->preamble, a, args, argsCap);
    case 35:
        return applySetting(req, ATTR_BANDWIDTH, 0, 1, &s->bandwidth, a, args, argsCap);
    case 36:
        return applySetting(req, ATTR_GUARD_INTERVAL, 0, 1, &s->guardInterval, a, args, argsCap);
    default:
        return -EOPNOTSUPP;
    }
}

/* Serves one request sent on the family's socket, queueing what the kernel would. */
static void handleRequest(const unsigned char *bytes, size_t length) {
    sQueued = 0;
    sNext = 0;
    struct Request req;
    if (parseRequest(bytes, length, &req) < 0)
        return;
    if (req.header->nlmsg_type != NPI_FAMILY) {
        /* No family of that id: generic netlink refuses it. */
        logCall("family %u -> error %d", req.header->nlmsg_type, -ENOENT);
        queueError(&req, -ENOENT);
        return;
    }
    const char *name = req.cmd < COMMAND_COUNT ? kCommands[req.cmd] : NULL;
    struct WlanChipConfig config;
    wlanChipReadConfig(WLANCHIP_DIR, &config);
    struct Answer answer;
    memset(&answer, 0, sizeof answer);
    char args[96] = "";
    int error = -EOPNOTSUPP;
    if (name) {
        struct WlanChipState state;
        int fd = wlanChipLock(WLANCHIP_DIR, &config, &state);
        if (fd < 0) {
            error = -EIO;
        } else {
            error = serve(&req, &config, &state, &answer, args, sizeof args);
            wlanChipUnlock(fd, &state, error == 0);
        }
    }
    char cmdName[16];
    if (!name)
        snprintf(cmdName, sizeof cmdName, "npi %d", req.cmd);
    if (error != 0) {
        logCall("%s%s -> error %d", name ? name : cmdName, args, error);
        queueError(&req, error);
        return;
    }
    logCall("%s%s -> %s", name, args, answer.text);
    queueReply(&req, answer.attrType, answer.data, answer.length);
    queueError(&req, 0);
}

int socket(int domain, int type, int protocol) {
    SocketFn next = (SocketFn)real("socket");
    if (domain != AF_NETLINK)
        return next(domain, type, protocol);
    /* A descriptor of its own that nothing else uses; the requests never reach it. */
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        sFd = fd;
        sQueued = sNext = 0;
    }
    return fd;
}

int bind(int fd, const struct sockaddr *address, socklen_t length) {
    if (fd >= 0 && fd == sFd)
        return 0;
    return ((BindFn)real("bind"))(fd, address, length);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
    if (fd >= 0 && fd == sFd)
        return 0;
    return ((SetsockoptFn)real("setsockopt"))(fd, level, name, value, length);
}

ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
    if (fd < 0 || fd != sFd)
        return ((SendmsgFn)real("sendmsg"))(fd, message, flags);
    static unsigned char bytes[DATAGRAM];
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; i++) {
        size_t n = message->msg_iov[i].iov_len;
        if (total + n > sizeof bytes) {
            errno = EMSGSIZE;
            return -1;
        }
        memcpy(bytes + total, message->msg_iov[i].iov_base, n);
        total += n;
    }
    handleRequest(bytes, total);
    return (ssize_t)total;
}

ssize_t recvmsg(int fd, struct msghdr *message, int flags) {
    if (fd < 0 || fd != sFd)
        return ((RecvmsgFn)real("recvmsg"))(fd, message, flags);
    if (sNext >= sQueued) {
        errno = EAGAIN;
        return -1;
    }
    const struct Datagram *d = &sQueue[sNext++];
    if (message->msg_name && message->msg_namelen >= sizeof(struct sockaddr_nl)) {
        struct sockaddr_nl source;
        memset(&source, 0, sizeof source);
        source.nl_family = AF_NETLINK;
        memcpy(message->msg_name, &source, sizeof source);
        message->msg_namelen = sizeof source;
    }
    /* Netlink cuts a datagram to the buffer and returns the bytes copied. */
    size_t copied = 0;
    for (size_t i = 0; i < message->msg_iovlen && copied < d->length; i++) {
        size_t chunk = message->msg_iov[i].iov_len;
        if (chunk > d->length - copied)
            chunk = d->length - copied;
        memcpy(message->msg_iov[i].iov_base, d->bytes + copied, chunk);
        copied += chunk;
    }
    return (ssize_t)copied;
}

int close(int fd) {
    if (fd >= 0 && fd == sFd)
        sFd = -1;
    return ((CloseFn)real("close"))(fd);
}

unsigned int if_nametoindex(const char *name) {
    struct WlanChipConfig config;
    wlanChipReadConfig(WLANCHIP_DIR, &config);
    return name && strcmp(name, config.iface) == 0 ? (unsigned)config.ifindex : 0;
}
