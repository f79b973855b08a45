// The bridge's file service from the station: one connection to the bridge's server per file.
#include "link/bridge_sync.h"

#include "link/wait.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace station {

namespace {

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The server's host and port as the bridge's client finds them; false with why.
bool serverAddress(std::string *host, std::string *port, std::string *why) {
    *host = "127.0.0.1";
    *port = "5037";
    const char *sock = getenv("ADB_SERVER_SOCKET");
    if (sock && *sock) {
        std::string s = sock;
        size_t colon = s.rfind(':');
        if (s.compare(0, 4, "tcp:") != 0 || colon <= 4) {
            *why = "the bridge's server " + s + " is no tcp:HOST:PORT";
            return false;
        }
        *host = s.substr(4, colon - 4);
        *port = s.substr(colon + 1);
        return true;
    }
    const char *p = getenv("ANDROID_ADB_SERVER_PORT");
    if (p && *p)
        *port = p;
    return true;
}

// One connection to the server's file service for a handset.
class SyncLink {
  public:
    SyncLink(int64_t deadline, int abortFd) : deadline_(deadline), abortFd_(abortFd) {}
    ~SyncLink() {
        if (fd_ >= 0) {
            if (synced_)
                sendRequest("QUIT", "");
            close(fd_);
        }
    }
    SyncLink(const SyncLink &) = delete;
    SyncLink &operator=(const SyncLink &) = delete;

    bool open(const std::string &serial, std::string *why) {
        std::string host, port;
        if (!serverAddress(&host, &port, why))
            return false;
        struct addrinfo hints, *res = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
            *why = "the bridge's server " + host + ":" + port + " can't be found";
            return false;
        }
        for (struct addrinfo *a = res; a && fd_ < 0; a = a->ai_next) {
            int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0)
                continue;
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
                fd_ = fd;
            else
                close(fd);
        }
        freeaddrinfo(res);
        if (fd_ < 0) {
            *why = "the bridge's server does not answer (" + std::string(strerror(errno)) + ")";
            return false;
        }
        if (!hostRequest("host:transport:" + serial, why) || !hostRequest("sync:", why))
            return false;
        synced_ = true;
        return true;
    }

    bool sendRequest(const char *id, const std::string &arg) {
        std::string r(id, 4);
        uint32_t n = static_cast<uint32_t>(arg.size());
        for (int i = 0; i < 4; i++)
            r += static_cast<char>((n >> (8 * i)) & 0xff);
        r += arg;
        return sendAll(r);
    }

    // Exactly `n` bytes; false with why.
    bool receive(void *buf, size_t n, std::string *why) {
        uint8_t *p = static_cast<uint8_t *>(buf);
        while (n > 0) {
            Woken w = waitFor(fd_, POLLIN, deadline_, abortFd_);
            if (w == Woken::Aborted) {
                *why = "ended at once";
                return false;
            }
            if (w != Woken::Ready) {
                *why = "the handset did not answer in time";
                return false;
            }
            ssize_t k = recv(fd_, p, n, 0);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                *why = "the bridge ended the transfer (the handset left?)";
                return false;
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

  private:
    bool sendAll(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            if (waitFor(fd_, POLLOUT, deadline_, abortFd_) != Woken::Ready)
                return false;
            ssize_t k = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            done += static_cast<size_t>(k);
        }
        return true;
    }
    // A host request: "%04x" and the text, answered OKAY or FAIL with a message.
    bool hostRequest(const std::string &text, std::string *why) {
        char len[5];
        snprintf(len, sizeof len, "%04x", static_cast<unsigned>(text.size() & 0xffff));
        if (!sendAll(len + text)) {
            *why = "the bridge's server took no request";
            return false;
        }
        char status[4];
        if (!receive(status, 4, why))
            return false;
        if (memcmp(status, "OKAY", 4) == 0)
            return true;
        char hex[5] = {0};
        std::string said;
        if (memcmp(status, "FAIL", 4) == 0 && receive(hex, 4, why)) {
            size_t n = strtoul(hex, nullptr, 16);
            said.resize(n);
            if (n > 0 && !receive(&said[0], n, why))
                said.clear();
        }
        *why = said.empty() ? "the bridge's server refused " + text : said;
        return false;
    }

    int fd_ = -1;
    bool synced_ = false;
    int64_t deadline_;
    int abortFd_;
};

} // namespace

bool syncSize(const std::string &serial, const std::string &path, int64_t deadlineMs, int abortFd,
              int64_t *size, std::string *why) {
    SyncLink link(deadlineMs, abortFd);
    if (!link.open(serial, why))
        return false;
    uint8_t reply[16];
    if (!link.sendRequest("STAT", path)) {
        *why = "the bridge took no request";
        return false;
    }
    if (!link.receive(reply, sizeof reply, why))
        return false;
    if (memcmp(reply, "STAT", 4) != 0) {
        *why = "the bridge answered no STAT";
        return false;
    }
    uint32_t mode = le32(reply + 4);
    if (mode == 0) {
        *why = "no such file";
        return false;
    }
    *size = le32(reply + 8);
    return true;
}

bool syncRead(const std::string &serial, const std::string &path, int64_t skip, int64_t keepLast,
              int64_t deadlineMs, int abortFd, std::string *bytes, int64_t *total,
              std::string *why) {
    bytes->clear();
    *total = 0;
    SyncLink link(deadlineMs, abortFd);
    if (!link.open(serial, why))
        return false;
    if (!link.sendRequest("RECV", path)) {
        *why = "the bridge took no request";
        return false;
    }
    int64_t seen = 0;
    std::string chunk;
    for (;;) {
        uint8_t head[8];
        if (!link.receive(head, sizeof head, why))
            break;
        uint32_t n = le32(head + 4);
        if (memcmp(head, "DONE", 4) == 0) {
            if (static_cast<int64_t>(bytes->size()) > keepLast)
                bytes->erase(0, bytes->size() - static_cast<size_t>(keepLast));
            return true;
        }
        bool data = memcmp(head, "DATA", 4) == 0, fail = memcmp(head, "FAIL", 4) == 0;
        if ((!data && !fail) || n > 1024 * 1024) {
            *why = "the bridge's answer is no file's";
            break;
        }
        chunk.resize(n);
        if (n > 0 && !link.receive(&chunk[0], n, why))
            break;
        if (fail) {
            *why = chunk.empty() ? "the handset refused the file" : chunk;
            break;
        }
        // Past the skipped part, the last keepLast bytes are kept.
        int64_t from = seen >= skip ? 0 : skip - seen;
        seen += n;
        if (from < n) {
            bytes->append(chunk, static_cast<size_t>(from), std::string::npos);
            *total += n - from;
        }
        if (static_cast<int64_t>(bytes->size()) > 2 * keepLast + 65536)
            bytes->erase(0, bytes->size() - static_cast<size_t>(keepLast));
    }
    if (static_cast<int64_t>(bytes->size()) > keepLast)
        bytes->erase(0, bytes->size() - static_cast<size_t>(keepLast));
    return false;
}

} // namespace station
