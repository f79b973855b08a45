// The live view's server: cpp-httplib's server on a pool of threads of its own. An open page
// holds one thread for its event stream; the streams are bounded below the pool's size, so the
// page itself, the state and the answers always find a free thread.
//
//   GET  /        the page (its script and styles in it)
//   GET  /state   the board's snapshot (JSON)
//   GET  /events  Server-Sent Events: the snapshot at once and after every change of the board,
//                 a comment every few seconds while nothing changes (a page gone is found
//                 when a write fails); 503 beyond the streams' bound
//   POST /answer  {"id": N, "answer": "y"|"n"} with the line's token in the X-Line-Token header:
//                 200 taken, 409 no such question waiting, 403 without the token, 400 malformed
#include "view/server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace factory {
namespace {

const char kPage[] =
#include "view_page.inc"
    ;

// The pool's threads beyond the event streams' (kViewStreamsMax): for everything else.
const int kThreadsSpare = 4;
// An idle stream's comment: keeps proxies and the browser from timing it out, and finds a
// page that went away (its write fails).
const int kKeepAliveMs = 3000;
// How long a stream waits on the board at a time: how soon it sees stop().
const int kStreamSliceMs = 200;
// A connection serves one request: an idle connection kept open would hold a thread of the
// pool. One opened and left silent (a browser's spare) is closed after this long.
const time_t kIdleConnectionSeconds = 1;
const size_t kBodyMax = 4096;
const int kTokenBytes = 16;
const char kTokenHeader[] = "X-Line-Token";

// The page: no network but its own address, nothing from the handset run as script, never
// framed by another page (its buttons answer).
const char kPagePolicy[] = "default-src 'none'; script-src 'unsafe-inline'; "
                           "style-src 'unsafe-inline'; img-src data:; connect-src 'self'; "
                           "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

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

} // namespace

struct ViewServer::Impl {
    httplib::Server http;
    std::thread listener;
    std::atomic<bool> listenEnded{false};
    Board *board = nullptr;
    std::string token;
    int port = 0;
    std::atomic<int> streams{0};

    std::mutex lock;
    std::condition_variable stopSignal;
    bool stopping = false;

    // A stream's own state, from one call of its provider to the next.
    struct Stream {
        bool sent = false;
        uint64_t seen = 0;
        std::chrono::steady_clock::time_point lastWrite;
    };

    void routes();
    bool streamStep(Stream &st, httplib::DataSink &sink);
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
    using Clock = std::chrono::steady_clock;
    auto send = [&](const std::string &text) {
        st.lastWrite = Clock::now();
        return sink.write(text.data(), text.size());
    };
    if (!st.sent) {
        st.sent = true;
        st.seen = board->version();
        // A page that loses the stream tries again after this many ms.
        return send("retry: 2000\n\n" + viewEvent(board->snapshot()));
    }
    for (;;) {
        if (isStopping()) {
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
        if (Clock::now() - st.lastWrite >= std::chrono::milliseconds(kKeepAliveMs))
            return send(": keep-alive\n\n");
    }
}

void ViewServer::Impl::routes() {
    http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});
    http.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Security-Policy", kPagePolicy);
        res.set_content(kPage, sizeof kPage - 1, "text/html; charset=utf-8");
    });
    http.Get("/state", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(board->snapshot(), "application/json");
    });
    http.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        if (streams.fetch_add(1) >= kViewStreamsMax) {
            streams.fetch_sub(1);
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
            [this, counted](bool) {
                if (counted->exchange(false))
                    streams.fetch_sub(1);
            });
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
}

ViewServer::ViewServer() : impl_(new Impl) {
    Impl &d = *impl_;
    d.routes();
    d.http.new_task_queue = [] { return new httplib::ThreadPool(kViewStreamsMax + kThreadsSpare); };
    d.http.set_keep_alive_max_count(1);
    d.http.set_keep_alive_timeout(kIdleConnectionSeconds);
    d.http.set_payload_max_length(kBodyMax);
    // The library's own options add SO_REUSEPORT: a second line on the same port would bind as
    // well and take every other page. The address alone is reused (a restart within TIME_WAIT).
    d.http.set_socket_options([](socket_t sock) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
}

ViewServer::~ViewServer() { stop(); }

bool ViewServer::start(Board *board, const std::string &address, int port, std::string *url,
                       std::string *error) {
    Impl &d = *impl_;
    // A view serves once: one that failed to start may try again.
    if (d.board) {
        *error = "the view is started already";
        return false;
    }
    if (!viewToken(&d.token, error))
        return false;
    d.board = board;
    errno = 0;
    bool bound;
    if (port == 0) {
        d.port = d.http.bind_to_any_port(address);
        bound = d.port > 0;
    } else {
        d.port = port;
        bound = d.http.bind_to_port(address, port);
    }
    if (!bound) {
        int err = errno;
        *error = "cannot listen on " + address + ":" + std::to_string(port) +
                 (err ? std::string(": ") + strerror(err) : std::string());
        d.port = 0;
        d.board = nullptr;
        return false;
    }
    d.listener = std::thread([&d] {
        d.http.listen_after_bind();
        d.listenEnded = true;
    });
    *url = "http://" + viewUrlHost(address) + ":" + std::to_string(d.port) + "/?token=" + d.token;
    return true;
}

void ViewServer::stop() {
    Impl &d = *impl_;
    if (!d.listener.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.stopping = true;
    }
    d.stopSignal.notify_all();
    // The server stops only once it runs: until then stop() would not reach it.
    while (!d.http.is_running() && !d.listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.http.stop();
    d.listener.join(); // the pool's threads, the streams' among them, have ended
}

int ViewServer::port() const { return impl_->port; }

} // namespace factory
