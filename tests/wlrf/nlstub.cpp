// Stand-in for the WLAN driver's generic-netlink family, for tests. Loaded ahead of the C
// library (LD_PRELOAD, or linked into a test), it takes over every AF_NETLINK socket: bind and
// setsockopt succeed, each sendmsg is appended as one hex line to $WLRF_STUB_SENT, and
// recvmsg hands out the scripted answers of $WLRF_STUB_SCRIPT in order, then -EAGAIN.
//
// Script, one item per line (read when the socket is created):
//   reply <source port id> <hex bytes | ->   one datagram ("-" is a zero-byte datagram)
//   recverr <errno>                          one failing receive
//   socketerr <errno>                        socket() fails
//   senderr <errno>                          every sendmsg fails
//
// A caller that keeps polling long after the script ran out would never end; the stub ends the
// process with status 99 instead.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kMaxItems = 64;
constexpr size_t kMaxDatagram = 8192;
constexpr long kMaxIdlePolls = 200000;

struct Item {
    bool isError;
    int error;
    unsigned pid;
    size_t length;
    unsigned char bytes[kMaxDatagram];
};

Item sItems[kMaxItems];
int sItemCount = 0;
int sNext = 0;
int sFd = -1;
int sSendError = 0;
long sIdlePolls = 0;

template <typename F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int hexValue(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Returns the errno socket() is to fail with, or 0.
int loadScript() {
    sItemCount = 0;
    sNext = 0;
    sSendError = 0;
    sIdlePolls = 0;
    int socketError = 0;
    const char *path = getenv("WLRF_STUB_SCRIPT");
    if (path == nullptr)
        return 0;
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return 0;
    static char line[2 * kMaxDatagram + 64];
    while (fgets(line, sizeof(line), file) != nullptr) {
        char word[16] = {};
        int value = 0;
        int used = 0;
        if (sscanf(line, "%15s %d %n", word, &value, &used) < 2)
            continue;
        if (strcmp(word, "socketerr") == 0) {
            socketError = value;
        } else if (strcmp(word, "senderr") == 0) {
            sSendError = value;
        } else if (sItemCount < kMaxItems && strcmp(word, "recverr") == 0) {
            Item &item = sItems[sItemCount++];
            item.isError = true;
            item.error = value;
        } else if (sItemCount < kMaxItems && strcmp(word, "reply") == 0) {
            Item &item = sItems[sItemCount++];
            item.isError = false;
            item.pid = static_cast<unsigned>(value);
            item.length = 0;
            for (const char *p = line + used; p[0] != '\0' && p[1] != '\0';) {
                const int high = hexValue(p[0]);
                const int low = hexValue(p[1]);
                if (high < 0 || low < 0) {
                    ++p;
                    continue;
                }
                if (item.length < kMaxDatagram)
                    item.bytes[item.length++] = static_cast<unsigned char>(high << 4 | low);
                p += 2;
            }
        }
    }
    fclose(file);
    return socketError;
}

void recordSent(const struct msghdr *message) {
    const char *path = getenv("WLRF_STUB_SENT");
    if (path == nullptr)
        return;
    FILE *file = fopen(path, "a");
    if (file == nullptr)
        return;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        const unsigned char *bytes =
            static_cast<const unsigned char *>(message->msg_iov[i].iov_base);
        for (size_t j = 0; j < message->msg_iov[i].iov_len; ++j)
            fprintf(file, "%02x", bytes[j]);
    }
    fprintf(file, "\n");
    fclose(file);
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
    if (domain != AF_NETLINK)
        return real<int (*)(int, int, int)>("socket")(domain, type, protocol);
    const int socketError = loadScript();
    if (socketError != 0) {
        errno = socketError;
        return -1;
    }
    sFd = open("/dev/null", O_RDWR);
    return sFd;
}

int bind(int fd, const struct sockaddr *address, socklen_t length) {
    if (fd >= 0 && fd == sFd)
        return 0;
    return real<int (*)(int, const struct sockaddr *, socklen_t)>("bind")(fd, address, length);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
    if (fd >= 0 && fd == sFd)
        return 0;
    return real<int (*)(int, int, int, const void *, socklen_t)>("setsockopt")(fd, level, name,
                                                                               value, length);
}

ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
    if (fd < 0 || fd != sFd)
        return real<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg")(fd, message, flags);
    if (sSendError != 0) {
        errno = sSendError;
        return -1;
    }
    recordSent(message);
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i)
        total += message->msg_iov[i].iov_len;
    return static_cast<ssize_t>(total);
}

ssize_t recvmsg(int fd, struct msghdr *message, int flags) {
    if (fd < 0 || fd != sFd)
        return real<ssize_t (*)(int, struct msghdr *, int)>("recvmsg")(fd, message, flags);
    if (sNext >= sItemCount) {
        if (++sIdlePolls > kMaxIdlePolls) {
            fprintf(stderr, "nlstub: still polling after the script ran out\n");
            _exit(99);
        }
        errno = EAGAIN;
        return -1;
    }
    const Item &item = sItems[sNext++];
    if (item.isError) {
        errno = item.error;
        return -1;
    }
    if (message->msg_name != nullptr && message->msg_namelen >= sizeof(struct sockaddr_nl)) {
        struct sockaddr_nl source = {};
        source.nl_family = AF_NETLINK;
        source.nl_pid = item.pid;
        memcpy(message->msg_name, &source, sizeof(source));
        message->msg_namelen = sizeof(source);
    }
    // Netlink cuts a datagram to the buffer and returns the bytes copied.
    size_t copied = 0;
    for (size_t i = 0; i < message->msg_iovlen && copied < item.length; ++i) {
        size_t chunk = message->msg_iov[i].iov_len;
        if (chunk > item.length - copied)
            chunk = item.length - copied;
        memcpy(message->msg_iov[i].iov_base, item.bytes + copied, chunk);
        copied += chunk;
    }
    return static_cast<ssize_t>(copied);
}

int close(int fd) {
    if (fd >= 0 && fd == sFd)
        sFd = -1;
    return real<int (*)(int)>("close")(fd);
}

} // extern "C"
