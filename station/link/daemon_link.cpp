// Frames, replies and the listening end of the daemon's link.
#include "link/daemon_link.h"

#include "link/wait.h"
#include "relay.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace station {

static_assert(kHeaderSize == 8 && kResultSize == 4, "wire layout");
static_assert(kMaxFrameSize == kRelayMaxFrame, "the relay takes what the daemon reads");

// The first four bytes stay zero, then come the length in two bytes, low byte first, the type and
// the subcommand. The length counts the header: a payload of 300 bytes gives 308, sent as 34 01 in
// hex. A length or type in the options replaces that field only; the payload still goes out whole.
std::vector<uint8_t> buildFrame(uint8_t subcmd, const std::vector<uint8_t> &payload,
                                const FrameOptions &options) {
    // Sized at once: GCC 12 at -O2 takes an insert behind the header for an overflow.
    std::vector<uint8_t> frame(kHeaderSize + payload.size(), 0);
    uint16_t len = options.len ? *options.len : static_cast<uint16_t>(kHeaderSize + payload.size());
    frame[4] = static_cast<uint8_t>(len & 0xff);
    frame[5] = static_cast<uint8_t>(len >> 8);
    frame[6] = options.type ? *options.type : kFrameType;
    frame[7] = subcmd;
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
    return frame;
}

static int32_t readLe32(const uint8_t *p) {
    // Put together unsigned, as shifting a byte into the sign bit of a signed int is best avoided;
    // memcpy then keeps the bits, so four bytes of ff give -1.
    uint32_t raw = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    int32_t v;
    memcpy(&v, &raw, sizeof v);
    return v;
}

// A result above zero is also the number of data bytes behind it; zero or a negative result has
// none. With the bytes 03 00 00 00 and four more, three are data, *used becomes 7 and one byte is
// left over. *reply and *used are written only for Complete.
Decode decodeReply(const uint8_t *bytes, size_t n, Reply *reply, size_t *used) {
    if (n < kResultSize)
        return Decode::Incomplete;
    int32_t result = readLe32(bytes);
    size_t dataLen = result > 0 ? static_cast<size_t>(result) : 0;
    // Checked before the length, so that an announcement over the limit is refused at once and not
    // reported as Incomplete, which would ask for more bytes.
    if (result > kMaxReplyData)
        return Decode::TooLarge;
    if (n - kResultSize < dataLen)
        return Decode::Incomplete;
    reply->result = result;
    reply->data.assign(bytes + kResultSize, bytes + kResultSize + dataLen);
    *used = kResultSize + dataLen;
    return Decode::Complete;
}

const char *statusName(Status s) {
    switch (s) {
    case Status::Ok:
        return "ok";
    case Status::Timeout:
        return "time-out";
    case Status::Closed:
        return "connection closed";
    case Status::Protocol:
        return "protocol error";
    case Status::Error:
        return "error";
    case Status::Interrupted:
        return "interrupted";
    }
    // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
    // when a new status has no name.
    return "?";
}

Server::~Server() {
    closeConnection();
    closeListener();
}

Status Server::fail(Status s, const std::string &what) {
    error_ = what;
    return s;
}

// Reads errno, so it must be called before anything else that could change it, close() included.
Status Server::failErrno(const std::string &what) {
    return fail(Status::Error, what + ": " + strerror(errno));
}

// The peer and the hello belong to the connection and go with it; relay_ is left as it is. May be
// called when nothing is open.
void Server::closeConnection() {
    if (conn_ >= 0)
        close(conn_);
    conn_ = -1;
    peer_.reset();
    hello_.clear();
}

// Shuts one direction only: conn_ stays open and can still send. stopWriting() is the reverse,
// where the other side reads an end of file while its replies can still be read here.
Status Server::stopReading() {
    if (conn_ < 0)
        return fail(Status::Error, "not connected");
    if (::shutdown(conn_, SHUT_RD) != 0)
        return failErrno("shutdown");
    return Status::Ok;
}

Status Server::stopWriting() {
    if (conn_ < 0)
        return fail(Status::Error, "not connected");
    if (::shutdown(conn_, SHUT_WR) != 0)
        return failErrno("shutdown");
    return Status::Ok;
}

void Server::closeListener() {
    if (listen_ >= 0)
        close(listen_);
    listen_ = -1;
}

// Gives up an earlier listener first, even when the new name turns out to be bad. A current
// connection is not touched.
Status Server::listen(const std::string &name) {
    closeListener();
    name_ = name;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // One byte of sun_path goes to the leading zero, so with Linux's 108 bytes a name may have
    // 107.
    if (name.empty() || name.size() + 1 > sizeof addr.sun_path)
        return fail(Status::Error, "bad socket name '" + name + "'");
    memcpy(addr.sun_path + 1, name.data(), name.size()); // abstract: leading zero, no trailing
    // The length must end exactly with the name: in an abstract address every counted byte is part
    // of the name, so trailing zeros would make it a different one. For "abcd" that is 2 + 1 + 4 =
    // 7.
    socklen_t alen =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failErrno("socket");
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), alen) < 0 || ::listen(fd, 4) < 0) {
        Status s = failErrno("listen on @" + name);
        close(fd);
        return s;
    }
    listen_ = fd;
    return Status::Ok;
}

// Drops the connection held so far, so a Server has one at a time. The deadline is fixed on entry,
// and refused callers don't extend it.
Status Server::accept(int timeoutMs) {
    closeConnection();
    if (listen_ < 0)
        return fail(Status::Error, "not listening");
    int64_t deadline = waitNowMs() + timeoutMs;
    for (;;) {
        Woken w = waitFor(listen_, POLLIN, deadline, interrupt_);
        if (w == Woken::Aborted)
            return fail(Status::Interrupted, "interrupted");
        if (w == Woken::Error)
            return failErrno("poll");
        if (w == Woken::Timeout)
            return fail(Status::Timeout,
                        "no daemon connected within " + std::to_string(timeoutMs) + " ms");
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return failErrno("accept");
        // The kernel's own record of who connected, not something the other side says about
        // itself.
        struct ucred cred;
        socklen_t clen = sizeof cred;
        std::optional<Peer> peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0)
            peer = Peer{cred.pid, cred.uid, cred.gid};
        // With an expected pid set, a peer the kernel can't name is refused like a wrong one, and
        // the callback then gets an empty Peer. The wait goes on for the right process.
        if (expectPid_ > 0 && (!peer || peer->pid != expectPid_)) {
            if (onRefused_)
                onRefused_(peer ? *peer : Peer{});
            close(fd);
            continue;
        }
        conn_ = fd;
        peer_ = peer;
        return Status::Ok;
    }
}

// Takes a point in time and not a span, so that bytes trickling in can't stretch the wait and
// several reads can share one limit. On failure the bytes already read are gone from the stream,
// so the connection can't be taken up again at a frame's start.
Status Server::readExact(uint8_t *out, size_t n, int64_t deadlineMs) {
    if (conn_ < 0)
        return fail(Status::Error, "not connected");
    size_t got = 0;
    while (got < n) {
        Woken w = waitFor(conn_, POLLIN, deadlineMs, interrupt_);
        if (w == Woken::Aborted)
            return fail(Status::Interrupted, "interrupted");
        if (w == Woken::Error)
            return failErrno("poll");
        if (w == Woken::Timeout)
            return fail(Status::Timeout, "time-out after " + std::to_string(got) + " of " +
                                             std::to_string(n) + " bytes");
        ssize_t k = recv(conn_, out + got, n - got, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return failErrno("read");
        if (k < 0 && errno == ECONNRESET && relay_)
            return lost("connection reset after " + std::to_string(got) + " of " +
                        std::to_string(n) + " bytes");
        // Zero bytes mean that the other side closed in order. This goes through lost() so that
        // the relay's callback can name the cause.
        if (k == 0)
            return lost("daemon closed the connection after " + std::to_string(got) + " of " +
                        std::to_string(n) + " bytes");
        got += static_cast<size_t>(k);
    }
    return Status::Ok;
}

Status Server::readHello(int timeoutMs) {
    uint8_t buf[kHelloSize];
    Status s = readExact(buf, sizeof buf, waitNowMs() + timeoutMs);
    if (s != Status::Ok)
        return fail(s, "hello: " + error_);
    hello_.assign(reinterpret_cast<const char *>(buf), sizeof buf);
    if (memcmp(buf, kDaemonHello, kHelloSize) != 0)
        return fail(Status::Protocol, "unexpected hello");
    return Status::Ok;
}

// With a relay the connection must already stand, made by connectRelay(). Otherwise one limit
// covers both steps: if the accept took 300 of 1000 ms, the hello has about 700 left.
Status Server::waitDaemon(int timeoutMs) {
    if (relay_)
        return readRelayHello(timeoutMs);
    int64_t deadline = waitNowMs() + timeoutMs;
    Status s = accept(timeoutMs);
    if (s != Status::Ok)
        return s;
    return readHello(waitLeftMs(deadline));
}

Status Server::send(const std::vector<uint8_t> &frame) {
    if (conn_ < 0)
        return fail(Status::Error, "not connected");
    if (frame.size() > kMaxFrameSize)
        return fail(Status::Error, "a request frame of " + std::to_string(frame.size()) +
                                       " bytes, over the daemon's read of " +
                                       std::to_string(kMaxFrameSize));
    // Through the relay the frame goes behind its length, both in one write.
    std::vector<uint8_t> framed;
    if (relay_) {
        uint32_t n = static_cast<uint32_t>(frame.size());
        framed = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
        framed.insert(framed.end(), frame.begin(), frame.end());
    }
    const std::vector<uint8_t> &bytes = relay_ ? framed : frame;
    ssize_t w;
    do
        w = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w < 0)
        return errno == EPIPE || errno == ECONNRESET ? lost("daemon closed the connection")
                                                     : failErrno("write");
    if (static_cast<size_t>(w) != bytes.size())
        return fail(Status::Error, "short write of " + std::to_string(w) + " bytes");
    return Status::Ok;
}

Status Server::sendRequest(uint8_t subcmd, const std::vector<uint8_t> &payload,
                           const FrameOptions &options) {
    return send(buildFrame(subcmd, payload, options));
}

// Reads the four result bytes first, as only they tell how much follows. The limit is checked
// before the buffer grows, so a bad count can't ask for a huge one. A result of 5 makes it 9 bytes
// and reads 5 more behind the first 4, within the same deadline.
Status Server::readReply(Reply *reply, int timeoutMs) {
    int64_t deadline = waitNowMs() + timeoutMs;
    std::vector<uint8_t> bytes(kResultSize);
    Status s = readExact(bytes.data(), kResultSize, deadline);
    if (s != Status::Ok)
        return fail(s, "reply: " + error_);
    int32_t result = readLe32(bytes.data());
    if (result > kMaxReplyData)
        return fail(Status::Protocol, "reply announces " + std::to_string(result) + " bytes");
    if (result > 0) {
        bytes.resize(kResultSize + static_cast<size_t>(result));
        s = readExact(bytes.data() + kResultSize, static_cast<size_t>(result), deadline);
        if (s != Status::Ok)
            return fail(s, "reply data: " + error_);
    }
    size_t used = 0;
    if (decodeReply(bytes.data(), bytes.size(), reply, &used) != Decode::Complete)
        return fail(Status::Protocol, "reply could not be decoded");
    return Status::Ok;
}

// A reply carries nothing that names its request: it is simply the next bytes on the stream. Each
// reply must therefore be read before the next request, or it would be taken for the answer to
// that one.
Status Server::request(uint8_t subcmd, const std::vector<uint8_t> &payload, Reply *reply,
                       int timeoutMs, const FrameOptions &options) {
    Status s = sendRequest(subcmd, payload, options);
    if (s != Status::Ok)
        return s;
    return readReply(reply, timeoutMs);
}

// Returns what a single read brings, from 1 to `max` bytes, with no regard to frames. `max` must
// be above zero, as a read of zero bytes would look like a closed connection. On failure *bytes is
// empty.
Status Server::readRaw(std::vector<uint8_t> *bytes, size_t max, int timeoutMs) {
    bytes->clear();
    if (conn_ < 0)
        return fail(Status::Error, "not connected");
    int64_t deadline = waitNowMs() + timeoutMs;
    for (;;) {
        Woken w = waitFor(conn_, POLLIN, deadline, interrupt_);
        if (w == Woken::Aborted)
            return fail(Status::Interrupted, "interrupted");
        if (w == Woken::Error)
            return failErrno("poll");
        if (w == Woken::Timeout)
            return fail(Status::Timeout, "nothing arrived");
        bytes->resize(max);
        ssize_t k = recv(conn_, bytes->data(), max, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            bytes->clear();
            return errno == ECONNRESET ? fail(Status::Closed, "connection reset")
                                       : failErrno("read");
        }
        bytes->resize(static_cast<size_t>(k));
        if (k == 0)
            return fail(Status::Closed, "daemon closed the connection");
        return Status::Ok;
    }
}

// Here the close is the success: Closed becomes Ok, and whatever arrives before it is read and
// thrown away. The deadline holds for the whole wait, however much arrives.
Status Server::waitClosed(int timeoutMs) {
    int64_t deadline = waitNowMs() + timeoutMs;
    std::vector<uint8_t> bytes;
    for (;;) {
        Status s = readRaw(&bytes, 4096, waitLeftMs(deadline));
        if (s == Status::Closed)
            return Status::Ok;
        if (s != Status::Ok)
            return s;
    }
}

Status Server::lost(const std::string &what) {
    if (relay_ && onLost_ && deferLoss_) {
        lossPending_ = what;
        return fail(Status::Closed, what);
    }
    std::string cause = relay_ && onLost_ ? onLost_(-1) : "";
    return fail(Status::Closed, cause.empty() ? what : cause);
}

bool Server::explainLoss(int abortFd) {
    if (lossPending_.empty())
        return true;
    std::string what;
    what.swap(lossPending_);
    std::string cause = onLost_(abortFd);
    // The bare end is the last of error(), behind what the request was at ("reply: ").
    size_t at = error_.rfind(what);
    if (!cause.empty() && at != std::string::npos)
        error_.replace(at, what.size(), cause);
    return abortFd < 0 || waitFor(abortFd, POLLIN, 0, -1) != Woken::Ready;
}

Status Server::connectRelay(const std::string &host, int port, int timeoutMs) {
    closeConnection();
    // Set before the attempt, since lost() below depends on it. It stays set when the attempt
    // fails.
    relay_ = true;
    struct addrinfo hints, *found = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string service = std::to_string(port);
    int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (r != 0)
        return fail(Status::Error, "relay at " + host + ":" + service + ": " + gai_strerror(r));
    std::string why = "no address";
    int64_t deadline = waitNowMs() + timeoutMs;
    // A name may have several addresses, IPv4 and IPv6; they are tried in turn until one connects,
    // all under the one deadline. `why` keeps the last reason.
    for (struct addrinfo *a = found; a && conn_ < 0; a = a->ai_next) {
        // Non-blocking so that the connect can be waited for with a deadline and be interrupted; a
        // blocking one would last as long as the system lets it.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        int c = connect(fd, a->ai_addr, a->ai_addrlen);
        if (c < 0 && errno == EINPROGRESS) {
            Woken w = waitFor(fd, POLLOUT, deadline, interrupt_);
            // This value stands when the wait ends without the socket being ready. When it is
            // ready, SO_ERROR tells whether the connect worked, as being writable alone doesn't
            // say so. The result goes into errno for the text below.
            int soError = ETIMEDOUT;
            socklen_t len = sizeof soError;
            if (w == Woken::Ready)
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            errno = soError;
            c = soError == 0 ? 0 : -1;
        }
        int flags = fcntl(fd, F_GETFL);
        // Back to blocking, which send() relies on: on a non-blocking socket a full buffer would
        // give an error or a short write.
        if (c == 0 && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            conn_ = fd;
            break;
        }
        why = strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    if (conn_ < 0)
        return fail(Status::Error, "relay at " + host + ":" + service + ": " + why);
    // Small frames leave at once instead of waiting to be joined with later ones, which would
    // delay each request.
    int one = 1;
    setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssize_t w;
    do
        w = ::send(conn_, kRelayWordStation, kRelayWordSize, MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w != kRelayWordSize)
        return lost("the relay closed the link before the daemon's hello");
    return Status::Ok;
}

Status Server::readRelayHello(int timeoutMs) {
    if (conn_ < 0)
        return fail(Status::Error, "not connected");
    int64_t deadline = waitNowMs() + timeoutMs;
    // The hello has no line end; every status line has one.
    std::string got;
    for (;;) {
        uint8_t c;
        Status s = readExact(&c, 1, deadline);
        if (s == Status::Timeout)
            return fail(s, got.empty() ? "no daemon connected to the relay within " +
                                             std::to_string(timeoutMs) + " ms"
                                       : "the relay's answer cut short");
        if (s == Status::Closed && got.empty())
            return fail(s, "the relay closed the link before the daemon's hello");
        if (s != Status::Ok)
            return s;
        if (c == '\n')
            return fail(Status::Error, got);
        got += static_cast<char>(c);
        if (got.size() == kHelloSize && got == kDaemonHello) {
            hello_ = got;
            return Status::Ok;
        }
        if (got.size() > 200)
            return fail(Status::Protocol, "unexpected hello from the relay");
    }
}

} // namespace station
