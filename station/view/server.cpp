// The live view's server. cpp-httplib parses each request, routes it and writes the answer;
// what comes before that is the view's own, so that no client can take the server's threads or
// memory:
//
// - The gate, one thread, accepts every connection and reads its request on a poll of them all:
//   the head bounded as a whole (kViewHeadMax: 431), the body (kViewBodyMax: 413), the whole
//   request due within kViewRequestSeconds (408), each client's connections and all of them
//   bounded (kViewConnectionsPerClient, kViewConnectionsMax). A slow client costs a descriptor
//   and a few kilobytes, never a thread.
// - A request read whole goes to the workers: POST /answer and /scan to a worker of their own,
//   that nothing else takes, everything else to the pool. An open page holds a worker of the
//   pool for its event stream; the streams are bounded below the pool's size (per client too), so
//   the page itself and the state always find a free one. A stream whose page reads nothing is
//   dropped once what was written to it stays unsent for kViewUnreadSeconds, or the socket takes
//   nothing for the write time-out.
// - A request whose Host is not the view's own is refused (421): a page of another site that
//   renamed itself to the view's address (DNS rebinding) reads nothing.
//
//   GET  /        the page (its script and styles in it)
//   GET  /state   the board's snapshot (JSON)
//   GET  /token   {"answering": B}: whether the X-Line-Token header holds the line's token,
//                 how a page learns whether it answers
//   GET  /events  Server-Sent Events: the snapshot at once and after every change of the board,
//                 a comment every few seconds while nothing changes (a page gone is found
//                 when a write fails); 503 beyond the streams' bounds. ?token=TOKEN: an
//                 answering page's, in the answering pages' own streams
//   POST /answer  {"id": N, "answer": "y"|"n"} with the line's token in the X-Line-Token header:
//                 200 taken, 409 no such question waiting, 403 without the token, 400 malformed
//   GET  /runs/RUN_ID/report.json    an ended run's JSON report, while its tile shows it (404
//                 after: the store keeps it)
//   GET  /runs/RUN_ID/files/NAME     one of that run's attachments, by its name in the run's
//                 record (never a path): its media type, a binary one as a download; each
//                 sandboxed, so that no attachment's content acts as the view's page
//   POST /scan    {"slot": S, "label": S} with the token: a handset's label scanned for the slot
//                 whose run waits for it; 200 taken, 409 no scan of the slot waits, 403, 400
//   POST /control {"slot": S, "action": "retest"|"abort"} with the token likewise: the
//                 operator's control of a slot, 200 taken, 409 refused (the text says why)
#include "view/server.h"

#include "link/trim.h"
#include "link/wait.h"
#include "report/output.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace station {
namespace {

const char kPage[] =
#include "view_page.inc"
    ;

// The pool's workers beyond the event streams': for everything else.
const int kThreadsSpare = 4;
const int kPoolThreads = kViewStreamsMax + kViewAnsweringStreams + kThreadsSpare;
// An idle stream's comment: keeps proxies and the browser from timing it out, and finds a
// page that went away (its write fails).
const int kKeepAliveMs = 3000;
// How long a stream waits on the board at a time: how soon it sees stop().
const int kStreamSliceMs = 200;
// How long a write waits for the socket to take something.
const int kWriteMs = 5000;
// A connection's send buffer: what a page that reads nothing holds of the view's memory.
const int kSendBuffer = 32768;
// After a refusal (431, 413, 400), what the client still sends is read and dropped for so long
// and so much, so that it gets the refusal before the connection closes.
const int kDrainMs = 2000;
const size_t kDrainMax = 1 << 20;
const int kListenBacklog = 64;
const int kTokenBytes = 16;
const char kTokenHeader[] = "X-Line-Token";

// The page: no network but its own address, nothing from the handset run as script, never
// framed by another page (its buttons answer).
const char kPagePolicy[] = "default-src 'none'; script-src 'unsafe-inline'; "
                           "style-src 'unsafe-inline'; img-src data:; connect-src 'self'; "
                           "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// What an attachment or a run's report is served with: it is shown as text or saved, and never
// runs as a page of the view's (a sandbox of its own origin, no script).
const char kFilePolicy[] = "default-src 'none'; sandbox";

// An attachment's media type as the header carries it: a type/subtype of token characters, else
// application/octet-stream; text with its charset.
std::string viewMediaType(const std::string &type) {
    size_t slash = type.find('/');
    bool ok = slash != std::string::npos && slash > 0 && slash + 1 < type.size() &&
              type.find('/', slash + 1) == std::string::npos;
    for (char c : type)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr("/!#$&^_.+-", c));
    if (!ok)
        return "application/octet-stream";
    return type.compare(0, 5, "text/") == 0 ? type + "; charset=utf-8" : type;
}

// The Content-Disposition of an attachment: text shown, anything else saved under its name.
std::string viewDisposition(const std::string &name, const std::string &type) {
    std::string quoted;
    for (char c : name)
        quoted += c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    return std::string(type.compare(0, 5, "text/") == 0 ? "inline" : "attachment") +
           "; filename=\"" + quoted + "\"";
}

bool viewToken(std::string *token, std::string *error) {
    unsigned char raw[kTokenBytes];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open /dev/urandom: ") + strerror(errno);
        return false;
    }
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = read(fd, raw + got, sizeof raw - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = std::string("cannot read /dev/urandom: ") +
                     (n < 0 ? strerror(errno) : "end of file");
            close(fd);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    static const char kHex[] = "0123456789abcdef";
    token->clear();
    for (unsigned char c : raw) {
        token->push_back(kHex[c >> 4]);
        token->push_back(kHex[c & 0xf]);
    }
    return true;
}

// Compares in a time that does not depend on where the texts first differ.
bool viewTokenEqual(const std::string &given, const std::string &token) {
    if (given.size() != token.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); i++)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

// One event of the stream: a data line per line of the text, an empty line at its end.
std::string viewEvent(const std::string &text) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t nl = text.find('\n', at);
        out += "data: ";
        out.append(text, at, nl == std::string::npos ? std::string::npos : nl - at);
        out += '\n';
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    out += '\n';
    return out;
}

// The host part of the view's address as a browser on this machine opens it.
std::string viewUrlHost(const std::string &address) {
    if (address.empty() || address == "0.0.0.0")
        return "127.0.0.1";
    if (address == "::")
        return "[::1]";
    if (address.find(':') != std::string::npos)
        return "[" + address + "]";
    return address;
}

// Ends a stream. The library makes the stream's end marker at the first end, a static of its
// own behind the compiler's guard, which ThreadSanitizer does not see in a library built
// without it: the first end goes alone, the others after it.
std::mutex sFirstEndLock;
std::atomic<bool> sFirstEndDone{false};

void viewStreamEnd(httplib::DataSink &sink) {
    if (sFirstEndDone.load(std::memory_order_acquire)) {
        sink.done();
        return;
    }
    std::lock_guard<std::mutex> g(sFirstEndLock);
    sink.done();
    sFirstEndDone.store(true, std::memory_order_release);
}

void viewText(httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Waits until `fd` is ready for `events` (or has failed: the next call on it says so) or ms pass.
bool viewWaitFd(int fd, short events, int ms) {
    return waitFor(fd, events, waitNowMs() + ms, -1) == Woken::Ready;
}

// An address as text ("127.0.0.1", "::1"; an IPv4 address mapped into IPv6 as IPv4).
std::string viewAddressText(const sockaddr *sa, socklen_t len) {
    char host[NI_MAXHOST];
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    std::string text = host;
    if (text.compare(0, 7, "::ffff:") == 0 && text.find('.') != std::string::npos)
        text.erase(0, 7);
    return text;
}

std::string viewPeerText(int fd, bool local, int *port) {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    int r = local ? getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len)
                  : getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    if (r != 0)
        return "";
    if (port) {
        *port = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
    }
    return viewAddressText(reinterpret_cast<sockaddr *>(&sa), len);
}

std::string viewLower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A request's head as the gate needs it: where it ends, what follows it, whether it answers.
struct ViewHead {
    size_t end = 0;    // past the empty line
    size_t length = 0; // the body's
    bool answer = false;
};

// Reads the head in `bytes`: 0 while it is not complete, 200 once it is, else the status that
// refuses it (400 malformed, 411 a body without its length, 413 a body too long, 431 a head too
// long).
int viewHeadRead(const std::string &bytes, ViewHead *h) {
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > kViewHeadMax)
        return bytes.size() >= kViewHeadMax ? 431 : 0;
    h->end = end + 4;
    size_t eol = bytes.find("\r\n");
    std::string line = bytes.substr(0, eol);
    size_t sp = line.find(' ');
    if (sp == std::string::npos)
        return 400;
    std::string method = line.substr(0, sp);
    size_t sp2 = line.find(' ', sp + 1);
    std::string target = line.substr(sp + 1, sp2 == std::string::npos ? sp2 : sp2 - sp - 1);
    std::string path = target.substr(0, target.find('?'));
    h->answer = method == "POST" && (path == "/answer" || path == "/scan");
    bool lengthSeen = false;
    for (size_t at = eol + 2; at < end + 2;) {
        size_t next = bytes.find("\r\n", at);
        std::string field = bytes.substr(at, next - at);
        at = next + 2;
        size_t colon = field.find(':');
        if (colon == std::string::npos)
            return 400;
        std::string name = viewLower(field.substr(0, colon));
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (name == "transfer-encoding")
            return 411;
        if (name != "content-length")
            continue;
        if (lengthSeen || value.empty() || value.size() > 9 ||
            value.find_first_not_of("0123456789") != std::string::npos)
            return 400;
        lengthSeen = true;
        h->length = static_cast<size_t>(atol(value.c_str()));
    }
    return h->length > kViewBodyMax ? 413 : 200;
}

const char *viewReason(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Service Unavailable";
    }
}

// The gate's own answer, sent as far as the socket takes it at once.
void viewRefusal(int fd, int status, const std::string &text) {
    std::string body = text + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + viewReason(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // The client is gone or takes nothing: it is closed all the same.
    }
}

// A connection handed on to the workers with its request read whole: the library reads the
// request from what the gate read and writes its answer to the socket.
class ViewConnStream : public httplib::Stream {
  public:
    ViewConnStream(int fd, std::string bytes) : fd_(fd), bytes_(std::move(bytes)) {}
    bool is_readable() const override { return at_ < bytes_.size(); }
    bool is_writable() const override {
        return !unreadTooLong() && viewWaitFd(fd_, POLLOUT, kWriteMs);
    }
    ssize_t read(char *ptr, size_t size) override {
        size_t n = std::min(size, bytes_.size() - at_);
        memcpy(ptr, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (unreadTooLong() || !viewWaitFd(fd_, POLLOUT, kWriteMs))
            return -1;
        ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = viewPeerText(fd_, false, &port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = viewPeerText(fd_, true, &port);
    }
    socket_t socket() const override { return fd_; }

  private:
    // Whether what was written has stayed unsent (the client takes nothing) for too long.
    bool unreadTooLong() const {
        int unsent = 0;
        if (ioctl(fd_, SIOCOUTQNSD, &unsent) != 0 || unsent <= 0) {
            stuck_ = false;
            return false;
        }
        int64_t now = waitNowMs();
        if (!stuck_) {
            stuck_ = true;
            stuckSinceMs_ = now;
        }
        return now - stuckSinceMs_ >= int64_t(kViewUnreadSeconds) * 1000;
    }

    int fd_;
    std::string bytes_;
    size_t at_ = 0;
    mutable bool stuck_ = false;
    mutable int64_t stuckSinceMs_ = 0;
};

// A request served from memory, its answer dropped: how the server is warmed up.
class ViewMemoryStream : public httplib::Stream {
  public:
    explicit ViewMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
    bool is_readable() const override { return at_ < bytes_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override {
        size_t n = std::min(size, bytes_.size() - at_);
        memcpy(ptr, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

  private:
    std::string bytes_;
    size_t at_ = 0;
};

// The library's server, fed by the gate: a request is processed from a stream of the view's.
class ViewHttp : public httplib::Server {
  public:
    void serve(httplib::Stream &strm) {
        bool closed = false;
        process_request(strm, true, closed, nullptr);
    }
    // The library's streams run while it has a listening socket: the gate's.
    void listening(socket_t sock) { svr_sock_ = sock; }
};

// A request read whole, on its way to a worker.
struct ViewConn {
    int fd = -1;
    std::string peer, bytes;
};

// A queue of requests and its workers.
struct ViewQueue {
    std::mutex lock;
    std::condition_variable more;
    std::deque<ViewConn> conns;
    bool ended = false;
    std::vector<std::thread> threads;
};

// A connection the gate still reads.
struct ViewPending {
    int fd = -1;
    std::string peer, bytes;
    int64_t dueMs = 0;
    bool draining = false; // refused: what comes is dropped until it ends or `dueMs`
    size_t drained = 0;
};

enum class StreamKind { Refused, Watching, Answering };

} // namespace

struct ViewServer::Impl {
    ViewHttp http;
    std::thread gate;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    Board *board = nullptr;
    std::string token;
    std::string address; // as bound, without brackets
    std::vector<std::string> hosts;
    int port = 0;
    ViewQueue pool, answers;

    std::mutex lock;
    std::condition_variable stopSignal;
    bool stopping = false;

    // The connections open (the gate's and the workers'), by client; the streams by client,
    // the watching and the answering pages'.
    std::mutex countLock;
    std::map<std::string, int> connsOf;
    int conns = 0;
    std::map<std::string, int> streamsOf;
    int watching = 0, answering = 0;

    // A stream's own state, from one call of its provider to the next.
    struct Stream {
        bool sent = false;
        uint64_t seen = 0;
        int64_t lastWriteMs = 0;
    };

    // While the server is warmed up: a stream ends after its first event.
    bool warming = false;

    void routes();
    void warmUp();
    bool hostAllowed(const httplib::Request &req) const;
    bool streamStep(Stream &st, httplib::DataSink &sink);
    StreamKind streamTake(const std::string &peer, bool withToken);
    void streamGive(const std::string &peer, StreamKind kind);
    bool listenOn(const std::string &addr, int port, std::string *error);
    void gateRun();
    void gateAccept(std::vector<ViewPending> *pending);
    bool gateRead(ViewPending &c);
    void connClose(int fd, const std::string &peer);
    void work(ViewQueue *q);
    void end();
    bool isStopping() {
        std::lock_guard<std::mutex> g(lock);
        return stopping;
    }
    // Waits up to ms or until stop().
    void pause(int ms) {
        std::unique_lock<std::mutex> g(lock);
        stopSignal.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping; });
    }
};

// Writes what the stream has to say next: the snapshot first, then each change, or a comment
// when nothing changed for a while. Returns false to drop the stream (the page is gone).
bool ViewServer::Impl::streamStep(Stream &st, httplib::DataSink &sink) {
    auto send = [&](const std::string &text) {
        st.lastWriteMs = waitNowMs();
        return sink.write(text.data(), text.size());
    };
    if (!st.sent) {
        st.sent = true;
        st.seen = board->version();
        // A page that loses the stream tries again after this many ms.
        return send("retry: 2000\n\n" + viewEvent(board->snapshot()));
    }
    for (;;) {
        if (warming || isStopping()) {
            viewStreamEnd(sink);
            return true;
        }
        uint64_t v;
        if (board->closed()) {
            pause(kStreamSliceMs); // waitChange returns at once from now on
            v = board->version();
        } else {
            v = board->waitChange(st.seen, kStreamSliceMs);
        }
        if (v != st.seen) {
            st.seen = v;
            return send(viewEvent(board->snapshot()));
        }
        if (waitNowMs() - st.lastWriteMs >= kKeepAliveMs)
            return send(": keep-alive\n\n");
    }
}

StreamKind ViewServer::Impl::streamTake(const std::string &peer, bool withToken) {
    std::lock_guard<std::mutex> g(countLock);
    if (withToken && answering < kViewAnsweringStreams) {
        answering++;
        return StreamKind::Answering;
    }
    int &mine = streamsOf[peer];
    if (watching < kViewStreamsMax && mine < kViewStreamsPerClient) {
        watching++;
        mine++;
        return StreamKind::Watching;
    }
    if (mine == 0)
        streamsOf.erase(peer);
    return StreamKind::Refused;
}

void ViewServer::Impl::streamGive(const std::string &peer, StreamKind kind) {
    std::lock_guard<std::mutex> g(countLock);
    if (kind == StreamKind::Answering) {
        answering--;
    } else if (kind == StreamKind::Watching) {
        watching--;
        if (--streamsOf[peer] <= 0)
            streamsOf.erase(peer);
    }
}

// The Host header ("name:port", "[v6]:port", a name alone for port 80) against the view's own
// names: "localhost", the address bound or the one the connection came in on, the station's.
bool ViewServer::Impl::hostAllowed(const httplib::Request &req) const {
    std::string host = viewLower(req.get_header_value("Host"));
    std::string name, portText;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        name = host.substr(1, close - 1);
        std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
        portText = rest.empty() ? "" : rest.substr(1);
    } else {
        size_t colon = host.find(':');
        if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos)
            return false; // an IPv6 address without its brackets
        name = host.substr(0, colon);
        portText = colon == std::string::npos ? "" : host.substr(colon + 1);
    }
    if (portText.empty() ? port != 80 : portText != std::to_string(port))
        return false;
    if (name.empty())
        return false;
    // Bound to every address: the one the connection came in on is the view's.
    bool wildcard = address.empty() || address == "0.0.0.0" || address == "::";
    if (name == "localhost" || (!wildcard && name == viewLower(address)) ||
        name == viewLower(req.local_addr))
        return true;
    for (const std::string &h : hosts)
        if (name == viewLower(h))
            return true;
    return false;
}

void ViewServer::Impl::routes() {
    http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});
    http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (hostAllowed(req))
            return httplib::Server::HandlerResponse::Unhandled;
        viewText(res, 421, "this is the line's view: open it at its own address");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Security-Policy", kPagePolicy);
        res.set_content(kPage, sizeof kPage - 1, "text/html; charset=utf-8");
    });
    http.Get("/state", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(board->snapshot(), "application/json");
    });
    http.Get("/token", [this](const httplib::Request &req, httplib::Response &res) {
        bool answers = viewTokenEqual(req.get_header_value(kTokenHeader), token);
        res.set_content(answers ? "{\"answering\": true}" : "{\"answering\": false}",
                        "application/json");
    });
    http.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
        std::string peer = req.remote_addr;
        StreamKind kind = streamTake(peer, viewTokenEqual(req.get_param_value("token"), token));
        if (kind == StreamKind::Refused) {
            res.set_header("Retry-After", "5");
            viewText(res, 503, "too many pages open on the line's view");
            return;
        }
        auto st = std::make_shared<Stream>();
        // The releaser goes with the response, copies included: the stream counts off once.
        auto counted = std::make_shared<std::atomic<bool>>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, st](size_t, httplib::DataSink &sink) { return streamStep(*st, sink); },
            [this, counted, peer, kind](bool) {
                if (counted->exchange(false))
                    streamGive(peer, kind);
            });
    });
    http.Get(R"(/runs/([0-9a-f-]{36})/report\.json)",
             [this](const httplib::Request &req, httplib::Response &res) {
                 std::shared_ptr<const Record> rec = board->endedRun(req.matches[1]);
                 if (!rec) {
                     viewText(res, 404, "no ended run of that id on the line's board");
                     return;
                 }
                 res.set_header("Content-Security-Policy", kFilePolicy);
                 res.set_content(reportJson(*rec), "application/json");
             });
    http.Get(R"(/runs/([0-9a-f-]{36})/files/([^/]+))",
             [this](const httplib::Request &req, httplib::Response &res) {
                 std::shared_ptr<const Record> rec = board->endedRun(req.matches[1]);
                 if (!rec) {
                     viewText(res, 404, "no ended run of that id on the line's board");
                     return;
                 }
                 std::string name = req.matches[2];
                 for (const Attachment &a : rec->attachments) {
                     if (a.name != name)
                         continue;
                     std::string type = viewMediaType(a.mediaType);
                     res.set_header("Content-Security-Policy", kFilePolicy);
                     res.set_header("Content-Disposition", viewDisposition(a.name, type));
                     res.set_content(a.bytes, type);
                     return;
                 }
                 viewText(res, 404, "the run has no attachment of that name");
             });
    http.Post("/answer", [this](const httplib::Request &req, httplib::Response &res) {
        if (!viewTokenEqual(req.get_header_value(kTokenHeader), token)) {
            viewText(res, 403, "answering needs the line's token");
            return;
        }
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("id") ||
            !body["id"].is_number_unsigned() || !body.contains("answer") ||
            !body["answer"].is_string()) {
            viewText(res, 400, "expected {\"id\": N, \"answer\": \"y\" or \"n\"}");
            return;
        }
        std::string answer = body["answer"].get<std::string>();
        if (answer != "y" && answer != "n") {
            viewText(res, 400, "the answer is \"y\" or \"n\"");
            return;
        }
        if (board->answer(body["id"].get<uint64_t>(), answer == "y"))
            viewText(res, 200, "taken");
        else
            viewText(res, 409, "no such question waiting");
    });
    // A handset's label scanned into a slot's field (the station's "scan_serial").
    http.Post("/scan", [this](const httplib::Request &req, httplib::Response &res) {
        if (!viewTokenEqual(req.get_header_value(kTokenHeader), token)) {
            viewText(res, 403, "scanning needs the line's token");
            return;
        }
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("slot") ||
            !body["slot"].is_string() || !body.contains("label") || !body["label"].is_string()) {
            viewText(res, 400, "expected {\"slot\": S, \"label\": S}");
            return;
        }
        std::string label = station::trimmed(body["label"].get<std::string>());
        if (label.empty()) {
            viewText(res, 400, "the label is blank");
            return;
        }
        std::string why;
        if (board->scanned(body["slot"].get<std::string>(), label, &why))
            viewText(res, 200, "taken");
        else
            viewText(res, 409, why);
    });
    http.Post("/control", [this](const httplib::Request &req, httplib::Response &res) {
        if (!viewTokenEqual(req.get_header_value(kTokenHeader), token)) {
            viewText(res, 403, "the line's controls need its token");
            return;
        }
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("slot") ||
            !body["slot"].is_string() || !body.contains("action") || !body["action"].is_string()) {
            viewText(res, 400, "expected {\"slot\": S, \"action\": \"retest\" or \"abort\"}");
            return;
        }
        std::string action = body["action"].get<std::string>();
        if (action != "retest" && action != "abort") {
            viewText(res, 400, "the action is \"retest\" or \"abort\"");
            return;
        }
        std::string why;
        if (board->control(body["slot"].get<std::string>(), action, &why))
            viewText(res, 200, "taken");
        else
            viewText(res, 409, why);
    });
}

bool ViewServer::Impl::listenOn(const std::string &addr, int wanted, std::string *error) {
    std::string where = addr + ":" + std::to_string(wanted);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int gai = getaddrinfo(addr.empty() ? nullptr : addr.c_str(), std::to_string(wanted).c_str(),
                          &hints, &found);
    if (gai != 0) {
        *error = "cannot listen on " + where + ": " + gai_strerror(gai);
        return false;
    }
    int err = 0;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // The address alone is reused (a restart within TIME_WAIT), not the port: a second
        // line on the same port would bind as well and take every other page.
        int on = 1, off = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ai->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, kListenBacklog) == 0) {
            listenFd = fd;
            viewPeerText(fd, true, &port);
            break;
        }
        err = errno;
        close(fd);
    }
    freeaddrinfo(found);
    if (listenFd < 0) {
        *error = "cannot listen on " + where + (err ? std::string(": ") + strerror(err) : "");
        return false;
    }
    return true;
}

void ViewServer::Impl::connClose(int fd, const std::string &peer) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    std::lock_guard<std::mutex> g(countLock);
    conns--;
    if (--connsOf[peer] <= 0)
        connsOf.erase(peer);
}

void ViewServer::Impl::gateAccept(std::vector<ViewPending> *pending) {
    for (;;) {
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&sa), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause(50); // out of descriptors: the others end first
            return;
        }
        std::string peer = viewAddressText(reinterpret_cast<sockaddr *>(&sa), len);
        int buffer = kSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        // Over a bound, the oldest connection still sending its request (the client's own
        // first) makes room: a slow client cannot keep a fresh request out.
        bool admitted = false;
        for (int round = 0; round < 2 && !admitted; round++) {
            bool clientFull;
            {
                std::lock_guard<std::mutex> g(countLock);
                clientFull = connsOf.count(peer) && connsOf[peer] >= kViewConnectionsPerClient;
                if (!clientFull && conns < kViewConnectionsMax) {
                    conns++;
                    connsOf[peer]++;
                    admitted = true;
                    break;
                }
            }
            auto victim = std::find_if(pending->begin(), pending->end(), [&](const ViewPending &c) {
                return !clientFull || c.peer == peer;
            });
            if (victim == pending->end())
                break;
            connClose(victim->fd, victim->peer);
            pending->erase(victim);
        }
        if (!admitted) {
            viewRefusal(fd, 503, "too many connections to the line's view");
            close(fd);
            continue;
        }
        ViewPending c;
        c.fd = fd;
        c.peer = peer;
        c.dueMs = waitNowMs() + int64_t(kViewRequestSeconds) * 1000;
        pending->push_back(std::move(c));
    }
}

// Reads what came on a connection; false once it is no longer the gate's (closed, or handed on
// to a worker).
bool ViewServer::Impl::gateRead(ViewPending &c) {
    char buf[4096];
    ssize_t k = recv(c.fd, buf, sizeof buf, 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (k <= 0) {
        connClose(c.fd, c.peer);
        return false;
    }
    if (c.draining) {
        c.drained += static_cast<size_t>(k);
        if (c.drained <= kDrainMax)
            return true;
        connClose(c.fd, c.peer);
        return false;
    }
    c.bytes.append(buf, static_cast<size_t>(k));
    ViewHead head;
    int status = viewHeadRead(c.bytes, &head);
    if (status == 0)
        return true;
    if (status != 200) {
        viewRefusal(c.fd, status,
                    status == 431   ? "the request's headers are too long"
                    : status == 413 ? "the request's body is too long"
                    : status == 411 ? "the request's body needs its length"
                                    : "a malformed request");
        shutdown(c.fd, SHUT_WR);
        c.draining = true;
        c.bytes.clear();
        c.bytes.shrink_to_fit();
        c.dueMs = waitNowMs() + kDrainMs;
        return true;
    }
    if (c.bytes.size() < head.end + head.length)
        return true;
    ViewQueue &q = head.answer ? answers : pool;
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.conns.push_back(ViewConn{c.fd, c.peer, std::move(c.bytes)});
    }
    q.more.notify_one();
    return false;
}

void ViewServer::Impl::gateRun() {
    std::vector<ViewPending> pending;
    std::vector<struct pollfd> p;
    while (!isStopping()) {
        p.clear();
        p.push_back({wake[0], POLLIN, 0});
        p.push_back({listenFd, POLLIN, 0});
        int64_t wait = 1000;
        for (const ViewPending &c : pending) {
            p.push_back({c.fd, POLLIN, 0});
            wait = std::min<int64_t>(wait, waitLeftMs(c.dueMs) + 1);
        }
        int n = poll(p.data(), p.size(), static_cast<int>(wait));
        if (n < 0 && errno != EINTR)
            break;
        std::vector<ViewPending> kept;
        int64_t now = waitNowMs();
        for (size_t i = 0; i < pending.size(); i++) {
            ViewPending &c = pending[i];
            if (n > 0 && p[i + 2].revents && !gateRead(c))
                continue;
            if (now >= c.dueMs) {
                if (!c.draining)
                    viewRefusal(c.fd, 408, "the request took too long to come");
                connClose(c.fd, c.peer);
                continue;
            }
            kept.push_back(std::move(c));
        }
        pending.swap(kept);
        if (n > 0 && (p[1].revents & POLLIN))
            gateAccept(&pending);
    }
    for (const ViewPending &c : pending)
        connClose(c.fd, c.peer);
}

void ViewServer::Impl::work(ViewQueue *q) {
    for (;;) {
        ViewConn c;
        {
            std::unique_lock<std::mutex> g(q->lock);
            q->more.wait(g, [q] { return q->ended || !q->conns.empty(); });
            if (q->ended)
                break;
            c = std::move(q->conns.front());
            q->conns.pop_front();
        }
        {
            ViewConnStream strm(c.fd, std::move(c.bytes));
            http.serve(strm);
        }
        connClose(c.fd, c.peer);
    }
    // Stopped: what still waits is not served.
    std::lock_guard<std::mutex> g(q->lock);
    while (!q->conns.empty()) {
        connClose(q->conns.front().fd, q->conns.front().peer);
        q->conns.pop_front();
    }
}

// Serves a request of each kind once, from memory, before the workers start: what the library
// makes once, at its first use, behind the compiler's guard (statics of its own), is made on
// this thread and not by two workers at once, which ThreadSanitizer would not see guarded in a
// library built without it.
void ViewServer::Impl::warmUp() {
    warming = true;
    std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
    std::string body = "{\"id\": 0, \"answer\": \"y\"}";
    const std::string requests[] = {
        "GET / HTTP/1.1\r\n" + host + "\r\n",
        "GET /state HTTP/1.1\r\n" + host + "\r\n",
        "GET /token HTTP/1.1\r\n" + host + "X-Line-Token: x\r\n\r\n",
        "GET /events HTTP/1.1\r\n" + host + "\r\n",
        "GET /events?token=x HTTP/1.1\r\n" + host + "\r\n",
        "POST /answer HTTP/1.1\r\n" + host + "X-Line-Token: " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body,
        "GET /runs/00000000-0000-0000-0000-000000000000/report.json HTTP/1.1\r\n" + host + "\r\n",
        "GET /runs/00000000-0000-0000-0000-000000000000/files/x HTTP/1.1\r\n" + host + "\r\n",
        "GET /nowhere HTTP/1.1\r\n" + host + "\r\n",
        "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n",
    };
    for (const std::string &r : requests) {
        ViewMemoryStream strm(r);
        http.serve(strm);
    }
    warming = false;
}

ViewServer::ViewServer() : impl_(new Impl) { impl_->routes(); }

ViewServer::~ViewServer() { stop(); }

bool ViewServer::start(Board *board, const std::string &address, int port,
                       const std::vector<std::string> &hosts, std::string *url,
                       std::string *error) {
    Impl &d = *impl_;
    // A view serves once: one that failed to start may try again.
    if (d.board) {
        *error = "the view is started already";
        return false;
    }
    if (!viewToken(&d.token, error))
        return false;
    if (!d.listenOn(address, port, error))
        return false;
    if (pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        close(d.listenFd);
        d.listenFd = -1;
        return false;
    }
    d.board = board;
    d.address = address;
    if (d.address.size() > 1 && d.address.front() == '[' && d.address.back() == ']')
        d.address = d.address.substr(1, d.address.size() - 2);
    d.hosts = hosts;
    d.http.listening(d.listenFd);
    d.warmUp();
    try {
        for (int i = 0; i < kPoolThreads; i++)
            d.pool.threads.emplace_back([&d] { d.work(&d.pool); });
        d.answers.threads.emplace_back([&d] { d.work(&d.answers); });
        d.gate = std::thread([&d] { d.gateRun(); });
    } catch (const std::system_error &e) {
        // Served in part it would not be the view: the threads started end, nothing is served.
        *error = std::string("no thread to serve it: ") + e.what();
        d.end();
        d.board = nullptr;
        d.stopping = false;
        d.pool.ended = d.answers.ended = false;
        return false;
    }
    *url = "http://" + viewUrlHost(address) + ":" + std::to_string(d.port) + "/?token=" + d.token;
    return true;
}

void ViewServer::stop() {
    if (impl_->gate.joinable())
        impl_->end();
}

// Ends the gate and the workers that run, and closes the listening socket and the wake-up.
void ViewServer::Impl::end() {
    Impl &d = *this;
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.stopping = true;
    }
    d.stopSignal.notify_all();
    char one = 1;
    if (write(d.wake[1], &one, 1) < 0) {
        // Full: the gate is woken already.
    }
    if (d.gate.joinable())
        d.gate.join(); // nothing more is accepted or handed on
    for (ViewQueue *q : {&d.pool, &d.answers}) {
        {
            std::lock_guard<std::mutex> g(q->lock);
            q->ended = true;
        }
        q->more.notify_all();
        for (std::thread &t : q->threads)
            t.join(); // the streams among them have ended
        q->threads.clear();
    }
    d.http.listening(INVALID_SOCKET);
    close(d.listenFd);
    d.listenFd = -1;
    close(d.wake[0]);
    close(d.wake[1]);
    d.wake[0] = d.wake[1] = -1;
}

int ViewServer::port() const { return impl_->port; }

} // namespace station
