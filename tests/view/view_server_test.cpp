// The live view's server over real HTTP on a free port of the loopback, serving a board filled
// by hand: answers taken only with the line's token and by their own question once; event
// streams that start with the present state, follow the board and end at stop(); the streams'
// bound that keeps threads free for the answers.
#include "view/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using nlohmann::json;
using station::Answer;
using station::Board;
using station::SlotState;
using station::ViewServer;
using Clock = std::chrono::steady_clock;

station::BoardInfo info() {
    station::BoardInfo i;
    i.station = "line-1";
    i.profile = "model-a";
    i.startMs = 1766300000000;
    return i;
}

int64_t msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A board with two slots and a view serving it.
struct Served {
    Board board{info()};
    ViewServer view;
    std::string url, token;
    int port = 0;

    explicit Served(const std::vector<std::string> &hosts = {}) {
        board.slotDeclare("A1");
        board.slotDeclare("A2");
        board.slotSeen("A1", "SN-0001", SlotState::Running);
        board.runStarted("A1", "SN-0001", "Zelk One", 25);
        std::string error;
        EXPECT_TRUE(view.start(&board, "127.0.0.1", 0, hosts, &url, &error)) << error;
        port = view.port();
        std::smatch m;
        if (std::regex_match(url, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/\\?token=(.*)"))) {
            EXPECT_EQ(std::stoi(m[1]), port);
            token = m[2];
        }
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        return c;
    }
    int post(const std::string &body, const httplib::Headers &headers) const {
        auto r = client().Post("/answer", headers, body, "application/json");
        return r ? r->status : -1;
    }
    int answer(uint64_t id, const std::string &yn) const {
        return post(json({{"id", id}, {"answer", yn}}).dump(), {{"X-Line-Token", token}});
    }
    // The questions waiting, by slot, once `n` of them wait.
    std::map<std::string, uint64_t> questions(size_t n) const {
        uint64_t seen = 0;
        for (auto t0 = Clock::now(); msSince(t0) < 5000;) {
            json doc = json::parse(board.snapshot());
            if (doc["questions"].size() == n) {
                std::map<std::string, uint64_t> ids;
                for (const auto &q : doc["questions"])
                    ids[q["slot"].get<std::string>()] = q["id"].get<uint64_t>();
                return ids;
            }
            seen = board.waitChange(seen, 50);
        }
        return {};
    }
};

// An event stream as a page holds it, read on a thread of its own: its status and its events'
// data in order.
class Stream {
  public:
    explicit Stream(int port, const std::string &path = "/events") : client_("127.0.0.1", port) {
        client_.set_read_timeout(10, 0);
        thread_ = std::thread([this, path] {
            auto r = client_.Get(
                path,
                [this](const httplib::Response &res) {
                    std::lock_guard<std::mutex> g(lock_);
                    status_ = res.status;
                    type_ = res.get_header_value("Content-Type");
                    cv_.notify_all();
                    return true;
                },
                [this](const char *data, size_t len) {
                    std::lock_guard<std::mutex> g(lock_);
                    raw_.append(data, len);
                    size_t end;
                    while ((end = raw_.find("\n\n")) != std::string::npos) {
                        std::string block = raw_.substr(0, end);
                        raw_.erase(0, end + 2);
                        std::string event;
                        size_t at = 0;
                        while (at <= block.size()) {
                            size_t nl = block.find('\n', at);
                            std::string line = block.substr(
                                at, nl == std::string::npos ? std::string::npos : nl - at);
                            if (line.compare(0, 6, "data: ") == 0)
                                event += (event.empty() ? "" : "\n") + line.substr(6);
                            else if (line.compare(0, 1, ":") == 0)
                                comments_++;
                            if (nl == std::string::npos)
                                break;
                            at = nl + 1;
                        }
                        if (!event.empty())
                            events_.push_back(event);
                    }
                    cv_.notify_all();
                    return true;
                });
            std::lock_guard<std::mutex> g(lock_);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~Stream() {
        client_.stop();
        thread_.join();
    }
    // The status, once the answer's head came (-1: none within ms).
    int status(int ms) {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return status_ != -1 || ended_; });
        return status_;
    }
    std::string type() {
        std::lock_guard<std::mutex> g(lock_);
        return type_;
    }
    // The next event's data; false when none came within ms.
    bool next(std::string *data, int ms) {
        std::unique_lock<std::mutex> g(lock_);
        if (!cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return !events_.empty(); }))
            return false;
        *data = events_.front();
        events_.pop_front();
        return true;
    }
    // The next event's snapshot that satisfies `ok`.
    bool until(const std::function<bool(const json &)> &ok, int ms, json *doc) {
        for (auto t0 = Clock::now(); msSince(t0) < ms;) {
            std::string data;
            if (!next(&data, static_cast<int>(ms - msSince(t0))))
                return false;
            *doc = json::parse(data);
            if (ok(*doc))
                return true;
        }
        return false;
    }
    // Waits until `n` comments came.
    bool comments(int n, int ms) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return comments_ >= n; });
    }
    bool ended(int ms) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return ended_; });
    }
    // Drops the connection, as a page closed.
    void close() { client_.stop(); }

  private:
    httplib::Client client_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    int status_ = -1;
    std::string type_, raw_;
    std::deque<std::string> events_;
    int comments_ = 0;
    bool ended_ = false;
};

// A client of its own making, on a plain socket: from any address of the loopback
// (127.0.0.0/8), with a receive buffer as small as it likes, sending as slowly as it likes.
class Raw {
  public:
    // Connects to the view at `port` from `from` (a receive buffer of `rcvbuf` bytes when > 0).
    Raw(int port, const char *from = "127.0.0.1", int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        if (rcvbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, from, &sa.sin_addr);
        bool bound = bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (!bound || connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            closeNow();
    }
    ~Raw() { closeNow(); }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;
    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all of `bytes`; false once the view closed the connection.
    bool send(const std::string &bytes) {
        size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }
    // A GET of `path` with the Host header of the view.
    bool get(const std::string &path, int port) {
        return send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n\r\n");
    }
    // What came within ms (until the view's answer head is in, or the connection ends); the
    // status of the answer, -1 for none (nothing came, or the connection ended without one).
    int status(int ms) {
        auto t0 = Clock::now();
        while (fd_ >= 0 && got_.find("\r\n") == std::string::npos && msSince(t0) < ms) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                ended_ = true;
                break;
            }
            got_.append(buf, static_cast<size_t>(n));
        }
        std::smatch m;
        std::string line = got_.substr(0, got_.find("\r\n"));
        if (std::regex_match(line, m, std::regex("HTTP/1\\.1 (\\d+) .*")))
            return std::stoi(m[1]);
        return -1;
    }
    // Whether the view closed the connection within ms (what comes before is kept).
    bool ended(int ms) {
        auto t0 = Clock::now();
        while (fd_ >= 0 && !ended_ && msSince(t0) < ms) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                ended_ = true;
            else
                got_.append(buf, static_cast<size_t>(n));
        }
        return ended_;
    }
    const std::string &got() const { return got_; }

  private:
    void closeNow() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::string got_;
    bool ended_ = false;
};

// The process's resident memory, in kB.
long residentKb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

TEST(ViewServer, StartsOnTheLoopbackWithATokenOfItsOwn) {
    Served a, b;
    ASSERT_GT(a.port, 0);
    EXPECT_TRUE(std::regex_match(a.token, std::regex("[0-9a-f]{32}"))) << a.url;
    EXPECT_NE(a.token, b.token);

    // The port taken: refused with the reason.
    Board board(info());
    ViewServer again;
    std::string url, error;
    EXPECT_FALSE(again.start(&board, "127.0.0.1", a.port, {}, &url, &error));
    EXPECT_EQ(error,
              "cannot listen on 127.0.0.1:" + std::to_string(a.port) + ": Address already in use");
    // It may try again elsewhere, and serves once.
    ASSERT_TRUE(again.start(&board, "127.0.0.1", 0, {}, &url, &error)) << error;
    EXPECT_FALSE(again.start(&board, "127.0.0.1", 0, {}, &url, &error));
    EXPECT_EQ(error, "the view is started already");

    // Not on every address: another of this machine's own is not served.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(a.port));
    inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    EXPECT_NE(connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(s);
}

TEST(ViewServer, ServesThePageAndTheState) {
    Served s;
    s.board.slotSeen("A2", "<b>x</b>", SlotState::Waiting, "unauthorized");
    auto page = s.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("new EventSource('/events'"), std::string::npos);
    // Nothing fetched from elsewhere, the token not in the page, no other page may frame it.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(page->body.find(s.token), std::string::npos);
    EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);

    auto state = s.client().Get("/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
    json doc = json::parse(state->body);
    EXPECT_EQ(doc["slots"][0]["serial"], "SN-0001");
    EXPECT_EQ(doc["slots"][1]["serial"], "<b>x</b>");

    // Nothing for other origins: no CORS header on any answer.
    for (const char *path : {"/", "/state", "/nowhere"}) {
        auto r = s.client().Get(path, {{"Origin", "http://elsewhere.example"}});
        ASSERT_TRUE(r) << path;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
    }
    auto r = s.client().Get("/nowhere");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

// An ended run's report and attachments, served from the board's record while its tile shows
// it: each by its name in that run (no other run's, no path), with its media type, a binary one
// as a download, sandboxed; gone with the run's tile.
TEST(ViewServer, ServesAnEndedRunsReportAndAttachments) {
    Served s;
    station::Record rec;
    rec.runId = "0a1b2c3d-0000-4000-8000-00000000a001";
    rec.serial = "SN-0001";
    rec.outcome = station::Outcome::Fail;
    std::string wav("RIFF\0\0\xff\x80", 8);
    rec.attachments = {{"daemon.log", "text/plain", "line one\nline two\n", ""},
                       {"audio-in-builtin.wav", "audio/wav", wav, ""},
                       {"odd.bin", "text/html\r\nX-Evil: 1", "<script>x</script>", ""}};
    rec.notes = {"attachment logcat.txt: not readable: no such file"};
    s.board.runEnded("A1", rec);
    // Another slot's run, with an attachment of its own.
    station::Record other = rec;
    other.runId = "0a1b2c3d-0000-4000-8000-00000000a002";
    other.attachments = {{"props.txt", "text/plain", "ro.serialno=SN-0002\n", ""}};
    s.board.slotSeen("A2", "SN-0002", SlotState::Running);
    s.board.runStarted("A2", "SN-0002", "", 1);
    s.board.runEnded("A2", other);

    json doc = json::parse(s.board.snapshot());
    EXPECT_EQ(doc["slots"][0]["run_id"], rec.runId);
    EXPECT_EQ(doc["slots"][0]["attachments"],
              json::parse(R"([{"name": "daemon.log", "type": "text/plain", "size": 18},
                              {"name": "audio-in-builtin.wav", "type": "audio/wav", "size": 8},
                              {"name": "odd.bin", "type": "text/html\r\nX-Evil: 1",
                               "size": 18}])"));

    const std::string base = "/runs/" + rec.runId;
    auto report = s.client().Get(base + "/report.json");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 200);
    EXPECT_EQ(report->get_header_value("Content-Type"), "application/json");
    json r = json::parse(report->body);
    EXPECT_EQ(r["run_id"], rec.runId);
    EXPECT_EQ(r["attachments"][1]["name"], "audio-in-builtin.wav");
    EXPECT_EQ(r["notes"][0], rec.notes[0]);

    const struct {
        std::string path;
        int status;
        std::string type, disposition, body;
    } kCases[] = {
        {base + "/files/daemon.log", 200, "text/plain; charset=utf-8",
         "inline; filename=\"daemon.log\"", rec.attachments[0].bytes},
        {base + "/files/audio-in-builtin.wav", 200, "audio/wav",
         "attachment; filename=\"audio-in-builtin.wav\"", wav},
        // A media type that is none: bytes to save, never a page.
        {base + "/files/odd.bin", 200, "application/octet-stream",
         "attachment; filename=\"odd.bin\"", "<script>x</script>"},
        // Only that run's names: another run's file, a path, a name not there.
        {base + "/files/props.txt", 404, "", "", ""},
        {base + "/files/..%2F..%2Fetc%2Fpasswd", 404, "", "", ""},
        {base + "/files/daemon.log/x", 404, "", "", ""},
        {"/runs/" + other.runId + "/files/props.txt", 200, "text/plain; charset=utf-8",
         "inline; filename=\"props.txt\"", other.attachments[0].bytes},
        {"/runs/0a1b2c3d-0000-4000-8000-00000000a009/report.json", 404, "", "", ""},
    };
    for (const auto &c : kCases) {
        auto got = s.client().Get(c.path);
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->status, c.status) << c.path;
        if (c.status != 200)
            continue;
        EXPECT_EQ(got->get_header_value("Content-Type"), c.type) << c.path;
        EXPECT_EQ(got->get_header_value("Content-Disposition"), c.disposition) << c.path;
        EXPECT_EQ(got->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox")
            << c.path;
        EXPECT_FALSE(got->has_header("X-Evil")) << c.path;
        EXPECT_TRUE(got->body == c.body) << c.path;
    }
    // Only GET: the view changes nothing of a run.
    auto put = s.client().Post(base + "/files/daemon.log", "x", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 404);

    // The slot's next run (or its handset leaving) ends what is served of the one before.
    s.board.runStarted("A1", "SN-0001", "", 1);
    auto gone = s.client().Get(base + "/files/daemon.log");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(json::parse(s.board.snapshot())["slots"][0]["run_id"], "");
    s.board.slotGone("A2");
    gone = s.client().Get("/runs/" + other.runId + "/report.json");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

TEST(ViewServer, AnAnswerNeedsTheTokenAndReachesItsQuestionOnce) {
    Served s;
    auto a1 = std::async(std::launch::async,
                         [&] { return s.board.ask("A1", "lights", "lit?", 10000, -1); });
    auto a2 = std::async(std::launch::async,
                         [&] { return s.board.ask("A2", "lights", "lit?", 10000, -1); });
    auto ids = s.questions(2);
    ASSERT_EQ(ids.size(), 2u);
    std::string body = json({{"id", ids["A1"]}, {"answer", "y"}}).dump();

    // Refused without the token, with a wrong one, with it elsewhere than its header.
    std::string wrong = s.token;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const struct {
        const char *what;
        httplib::Headers headers;
        std::string path;
    } refused[] = {
        {"no token", {}, "/answer"},
        {"a wrong token", {{"X-Line-Token", wrong}}, "/answer"},
        {"the token cut short", {{"X-Line-Token", s.token.substr(0, 31)}}, "/answer"},
        {"the token in the query", {}, "/answer?token=" + s.token},
        {"the token as a cookie", {{"Cookie", "token=" + s.token}}, "/answer"},
    };
    for (const auto &c : refused) {
        auto r = s.client().Post(c.path, c.headers, body, "application/json");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 403) << c.what;
    }
    // A page checks its token: the right one answers, any other only watches.
    for (const auto &c : {std::make_pair(s.token, true), std::make_pair(wrong, false),
                          std::make_pair(s.token.substr(0, 31), false)}) {
        auto r = s.client().Get("/token", {{"X-Line-Token", c.first}});
        ASSERT_TRUE(r) << c.first;
        EXPECT_EQ(r->status, 200) << c.first;
        EXPECT_EQ(json::parse(r->body), json({{"answering", c.second}})) << c.first;
    }
    auto noToken = s.client().Get("/token?token=" + s.token);
    ASSERT_TRUE(noToken);
    EXPECT_EQ(json::parse(noToken->body), json({{"answering", false}}));
    // Malformed, with the token.
    for (const char *bad :
         {"", "{", "[]", "{\"id\": \"1\", \"answer\": \"y\"}", "{\"id\": -1, \"answer\": \"y\"}",
          "{\"id\": 1.5, \"answer\": \"y\"}", "{\"id\": 1, \"answer\": \"yes\"}",
          "{\"id\": 1, \"answer\": true}", "{\"answer\": \"y\"}"})
        EXPECT_EQ(s.post(bad, {{"X-Line-Token", s.token}}), 400) << bad;
    // Still waiting, both of them.
    EXPECT_EQ(a1.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(s.questions(2).size(), 2u);

    // With the token: A1's question takes it, A2's still waits; once only.
    EXPECT_EQ(s.answer(ids["A1"], "n"), 200);
    EXPECT_EQ(a1.get(), Answer::No);
    EXPECT_EQ(s.answer(ids["A1"], "y"), 409);
    EXPECT_EQ(a2.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(s.answer(ids["A2"] + 100, "y"), 409); // never asked
    EXPECT_EQ(s.answer(ids["A2"], "y"), 200);
    EXPECT_EQ(a2.get(), Answer::Yes);
    EXPECT_EQ(s.answer(ids["A2"], "n"), 409);
}

// The operator's controls of a slot: only with the token in its header, well formed, and
// then as the line's handler says (409 with its why).
TEST(ViewServer, AControlNeedsTheTokenAndSaysWhyItWasRefused) {
    Served s;
    std::vector<std::string> given;
    s.board.onControl([&](const std::string &slot, const std::string &action, std::string *why) {
        given.push_back(slot + " " + action);
        if (slot == "A1" && action == "abort")
            return true;
        *why = "no run of " + slot + " to " + action;
        return false;
    });
    auto post = [&](const std::string &body, const httplib::Headers &headers) {
        auto r = s.client().Post("/control", headers, body, "application/json");
        return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
    };
    std::string abortA1 = json({{"slot", "A1"}, {"action", "abort"}}).dump();
    const httplib::Headers withToken = {{"X-Line-Token", s.token}};
    const struct {
        const char *what;
        std::string body;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", abortA1, {}, 403},
        {"a wrong token", abortA1, {{"X-Line-Token", s.token.substr(1) + "0"}}, 403},
        {"not JSON", "{", withToken, 400},
        {"no slot", json({{"action", "abort"}}).dump(), withToken, 400},
        {"a slot that is no text", json({{"slot", 1}, {"action", "abort"}}).dump(), withToken, 400},
        {"another action", json({{"slot", "A1"}, {"action", "reboot"}}).dump(), withToken, 400},
        {"refused", json({{"slot", "A2"}, {"action", "retest"}}).dump(), withToken, 409},
        {"taken", abortA1, withToken, 200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(post(c.body, c.headers).first, c.status) << c.what;
    EXPECT_NE(post(json({{"slot", "A2"}, {"action", "retest"}}).dump(), withToken)
                  .second.find("no run of A2 to retest"),
              std::string::npos);
    // Only the well-formed ones with the token reached the line.
    EXPECT_EQ(given, (std::vector<std::string>{"A2 retest", "A1 abort", "A2 retest"}));
}

TEST(ViewServer, AStreamStartsWithThePresentStateAndFollowsTheBoard) {
    Served s;
    s.board.rowStarted("A1", "wifi", "scanning");
    Stream st(s.port);
    ASSERT_EQ(st.status(5000), 200);
    EXPECT_EQ(st.type(), "text/event-stream");
    std::string data;
    ASSERT_TRUE(st.next(&data, 2000)); // at once, with no change
    json doc = json::parse(data);
    EXPECT_EQ(doc["version"], s.board.version());
    EXPECT_EQ(doc["slots"][0]["row"], "wifi");
    EXPECT_EQ(doc["slots"][0]["step"], "scanning");

    // Each change is pushed.
    s.board.slotSeen("A2", "SN-0002", SlotState::Waiting, "offline");
    ASSERT_TRUE(
        st.until([](const json &d) { return d["slots"][1]["serial"] == "SN-0002"; }, 3000, &doc));
    EXPECT_EQ(doc["slots"][1]["note"], "offline");
    auto asked = std::async(std::launch::async,
                            [&] { return s.board.ask("A1", "lights", "lit?", 10000, -1); });
    ASSERT_TRUE(st.until([](const json &d) { return d["questions"].size() == 1; }, 3000, &doc));
    EXPECT_EQ(doc["questions"][0]["text"], "lit?");
    EXPECT_EQ(s.answer(doc["questions"][0]["id"].get<uint64_t>(), "y"), 200);
    EXPECT_EQ(asked.get(), Answer::Yes);
    ASSERT_TRUE(st.until([](const json &d) { return d["questions"].empty(); }, 3000, &doc));

    // A page opened late sees the same present state at once.
    Stream late(s.port);
    ASSERT_TRUE(late.next(&data, 2000));
    doc = json::parse(data);
    EXPECT_EQ(doc["version"], s.board.version());
    EXPECT_EQ(doc["slots"][1]["serial"], "SN-0002");
    EXPECT_TRUE(doc["questions"].empty());

    // The board closed (the line ends): the streams stay, quiet, until stop().
    s.board.close();
    auto t0 = Clock::now();
    s.view.stop();
    EXPECT_TRUE(st.ended(2000));
    EXPECT_TRUE(late.ended(2000));
    EXPECT_LT(msSince(t0), 2000);
}

TEST(ViewServer, AQuietStreamGetsAKeepAliveComment) {
    Served s;
    Stream st(s.port);
    std::string data;
    ASSERT_TRUE(st.next(&data, 2000));
    auto t0 = Clock::now();
    EXPECT_TRUE(st.comments(1, 6000));
    EXPECT_GE(msSince(t0), 2000); // not one a slice
    EXPECT_FALSE(st.next(&data, 0));
}

TEST(ViewServer, StopEndsTheOpenStreamsPromptly) {
    Served s;
    std::vector<std::unique_ptr<Stream>> pages;
    for (int i = 0; i < 3; i++) {
        pages.emplace_back(new Stream(s.port));
        std::string data;
        ASSERT_TRUE(pages.back()->next(&data, 3000)) << i;
    }
    auto t0 = Clock::now();
    s.view.stop();
    int64_t took = msSince(t0);
    EXPECT_LT(took, 1500);
    for (auto &p : pages)
        EXPECT_TRUE(p->ended(500));
    // Nothing listens any more; the board stays.
    auto r = s.client().Get("/state");
    EXPECT_FALSE(r);
    EXPECT_FALSE(json::parse(s.board.snapshot())["slots"].empty());
    s.view.stop(); // again: nothing to do
}

TEST(ViewServer, StreamsBeyondTheBoundsAreRefusedWhileAnswersGoOn) {
    Served s;
    // One client: its own bound.
    std::vector<std::unique_ptr<Stream>> pages;
    for (int i = 0; i < station::kViewStreamsPerClient; i++) {
        pages.emplace_back(new Stream(s.port));
        std::string data;
        ASSERT_TRUE(pages.back()->next(&data, 3000)) << i;
    }
    {
        Stream more(s.port);
        EXPECT_EQ(more.status(3000), 503);
        EXPECT_TRUE(more.ended(3000));
    }
    // Other clients: the bound of all.
    std::vector<std::unique_ptr<Raw>> others;
    const char *from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = station::kViewStreamsPerClient; i < station::kViewStreamsMax; i++) {
        others.emplace_back(new Raw(s.port, from[i % 4]));
        ASSERT_TRUE(others.back()->get("/events", s.port)) << i;
        EXPECT_EQ(others.back()->status(3000), 200) << i;
    }
    Raw beyond(s.port, "127.0.0.6");
    ASSERT_TRUE(beyond.get("/events", s.port));
    EXPECT_EQ(beyond.status(3000), 503);
    // An answering page's stream (the token): its own, whatever the watching pages hold; a
    // wrong token watches.
    std::string wrong = s.token;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    {
        Stream refused(s.port, "/events?token=" + wrong);
        EXPECT_EQ(refused.status(3000), 503);
    }
    std::vector<std::unique_ptr<Stream>> answering;
    for (int i = 0; i < station::kViewAnsweringStreams; i++) {
        answering.emplace_back(new Stream(s.port, "/events?token=" + s.token));
        std::string data;
        ASSERT_TRUE(answering.back()->next(&data, 3000)) << i;
    }
    {
        Stream more(s.port, "/events?token=" + s.token);
        EXPECT_EQ(more.status(3000), 503);
    }

    // The page, the state and the answers still have threads.
    auto asked = std::async(std::launch::async,
                            [&] { return s.board.ask("A2", "vibrator", "felt?", 10000, -1); });
    auto ids = s.questions(1);
    ASSERT_EQ(ids.size(), 1u);
    for (int i = 0; i < 3; i++) {
        auto page = s.client().Get("/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }
    EXPECT_EQ(s.answer(ids["A2"], "y"), 200);
    EXPECT_EQ(asked.get(), Answer::Yes);

    // A page gone frees its stream, found on the next writes to it.
    pages.front()->close();
    pages.erase(pages.begin());
    int status = -1;
    for (auto t0 = Clock::now(); msSince(t0) < 8000 && status != 200;) {
        s.board.rowStarted("A1", "gps", "fix " + std::to_string(msSince(t0)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Stream again(s.port);
        status = again.status(3000);
    }
    EXPECT_EQ(status, 200);
}

// Streams whose pages read nothing: they cannot lock the operator's page out (their client's
// bound, the answering pages' own streams), and they are dropped once the view's writes to them
// stay unsent.
TEST(ViewServer, StreamsNeverReadLockNoPageOutAndAreDropped) {
    Served s;
    std::vector<std::unique_ptr<Raw>> unread;
    for (int i = 0; i < station::kViewStreamsMax; i++) {
        unread.emplace_back(new Raw(s.port, "127.0.0.1", 2048));
        ASSERT_TRUE(unread.back()->get("/events", s.port)) << i;
    }
    // The operator's page, on the same machine, has its stream.
    Stream operatorPage(s.port, "/events?token=" + s.token);
    std::string data;
    ASSERT_TRUE(operatorPage.next(&data, 3000));
    // Of the client's own, its bound; another client's page still watches.
    Stream more(s.port);
    EXPECT_EQ(more.status(3000), 503);
    Raw elsewhere(s.port, "127.0.0.2");
    ASSERT_TRUE(elsewhere.get("/events", s.port));
    EXPECT_EQ(elsewhere.status(3000), 200);

    // The board changes, as a busy line's does: the streams read fill up and are dropped, and
    // their client has streams again. The operator's page follows all along.
    std::string note(2000, 'n');
    int status = -1;
    for (auto t0 = Clock::now(); msSince(t0) < 60000 && status != 200;) {
        for (int i = 0; i < 20; i++)
            s.board.slotSeen("A2", "SN-0002", SlotState::Waiting, note + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Stream again(s.port);
        status = again.status(3000);
    }
    EXPECT_EQ(status, 200);
    int dropped = 0;
    for (auto &u : unread)
        dropped += u->ended(100) ? 1 : 0;
    EXPECT_GE(dropped, 1);
    s.board.rowStarted("A1", "wifi", "after the drop");
    json doc;
    EXPECT_TRUE(operatorPage.until(
        [](const json &d) { return d["slots"][0]["step"] == "after the drop"; }, 5000, &doc));
}

// Clients that send their requests a byte at a time: they hold no thread, an answer with the
// token goes through at once while they are connected, and each is cut at the request's
// deadline. Beyond a client's bound, its oldest connection still sending makes room.
TEST(ViewServer, SlowClientsHoldNoThreadAndMeetTheirDeadline) {
    Served s;
    auto asked = std::async(std::launch::async,
                            [&] { return s.board.ask("A1", "lights", "lit?", 30000, -1); });
    auto ids = s.questions(1);
    ASSERT_EQ(ids.size(), 1u);

    const int kSlow = station::kViewConnectionsPerClient + 8;
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < kSlow; i++)
        slow.emplace_back(new Raw(s.port));
    std::atomic<bool> sending{true};
    std::string head = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                       "\r\nX-Slow: " + std::string(200, 's');
    std::thread drip([&] {
        for (size_t at = 0; sending && at < head.size(); at++) {
            for (auto &c : slow)
                c->send(head.substr(at, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Meanwhile: the page and the answer.
    auto t0 = Clock::now();
    auto page = s.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(s.answer(ids["A1"], "y"), 200);
    EXPECT_EQ(asked.get(), Answer::Yes);
    EXPECT_LT(msSince(t0), station::kViewRequestSeconds * 1000 - 1000); // the slow ones still on

    // The slow ones: the oldest cut for the newer (no answer), the others at their deadline.
    int cut = 0, late = 0;
    for (auto &c : slow) {
        int st = c->status(station::kViewRequestSeconds * 1000 + 10000);
        if (st == 408)
            late++;
        else if (st == -1 && c->ended(1000))
            cut++;
    }
    sending = false;
    drip.join();
    EXPECT_GE(cut, kSlow - station::kViewConnectionsPerClient);
    EXPECT_EQ(cut + late, kSlow);
}

// Requests bigger than their bounds are refused with their status, a head of many small headers
// among them; the memory stays bounded while clients send headers as fast as they can.
TEST(ViewServer, RequestsBeyondTheirBoundsAreRefusedAndMemoryStaysBounded) {
    Served s;
    std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    std::string justFits = "GET /state HTTP/1.1\r\n" + host;
    while (justFits.size() + 20 < station::kViewHeadMax)
        justFits += "X-A: b\r\n";
    justFits += "\r\n";
    const struct {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"a head within the bound", justFits, 200},
        {"a head beyond it",
         "GET /state HTTP/1.1\r\n" + host + "X-Long: " + std::string(station::kViewHeadMax, 'x') +
             "\r\n\r\n",
         431},
        {"a body beyond its bound",
         "POST /answer HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n", 413},
        {"a body without its length",
         "POST /answer HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"a length twice",
         "POST /answer HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
         400},
    };
    for (const auto &c : cases) {
        Raw r(s.port);
        r.send(c.request);
        EXPECT_EQ(r.status(5000), c.status) << c.what;
    }

    // Four clients sending headers, a few lines at a time, as fast as they can (at most 16 MB
    // each): each is refused, and what the process holds stays within a bound.
    long before = residentKb();
    ASSERT_GT(before, 0);
    std::vector<std::future<int>> floods;
    for (int i = 0; i < 4; i++)
        floods.push_back(std::async(std::launch::async, [&] {
            Raw r(s.port);
            r.send("GET /state HTTP/1.1\r\n" + host);
            std::string lines;
            for (int k = 0; k < 256; k++)
                lines += "X-" + std::to_string(k) + ": v\r\n";
            size_t sent = 0;
            for (auto t0 = Clock::now(); sent < (16u << 20) && msSince(t0) < 20000;) {
                struct pollfd p = {r.fd(), POLLIN | POLLOUT, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                if (p.revents & POLLIN)
                    break;
                if (!r.send(lines))
                    break;
                sent += lines.size();
            }
            return r.status(3000);
        }));
    long most = before;
    for (auto &f : floods) {
        EXPECT_EQ(f.get(), 431);
        most = std::max(most, residentKb());
    }
    EXPECT_LT(most - before, 64 * 1024) << "kB, before " << before;
    auto state = s.client().Get("/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
}

// A request whose Host is not the view's own is refused, whatever it asks: a page of another
// site renamed to the view's address (DNS rebinding) reads nothing and answers nothing.
TEST(ViewServer, RequestsForAnotherHostAreRefused) {
    Served s({"Line3.example"});
    auto asked = std::async(std::launch::async,
                            [&] { return s.board.ask("A1", "lights", "lit?", 30000, -1); });
    auto ids = s.questions(1);
    ASSERT_EQ(ids.size(), 1u);
    std::string port = std::to_string(s.port);
    const struct {
        std::string host;
        bool served;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LocalHost:" + port, true},
        {"line3.example:" + port, true},
        {"rebound.example:" + port, false},
        {"127.0.0.1.rebound.example:" + port, false},
        {"127.0.0.1", false}, // port 80
        {"127.0.0.1:1", false},
        {"127.0.0.1:" + port + "0", false},
        {"[::1]:" + port, false}, // not bound there
        {"localhost:" + port + "@rebound.example", false},
        {"", false},
    };
    std::string body = json({{"id", ids["A1"] + 100}, {"answer", "y"}}).dump();
    for (const auto &c : cases) {
        for (const char *path : {"/", "/state", "/events"}) {
            Raw r(s.port);
            r.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
            EXPECT_EQ(r.status(5000), c.served ? 200 : 421) << c.host << " " << path;
        }
        Raw r(s.port);
        r.send("POST /answer HTTP/1.1\r\nHost: " + c.host + "\r\nX-Line-Token: " + s.token +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(r.status(5000), c.served ? 409 : 421) << c.host;
    }
    // No Host at all.
    Raw none(s.port);
    none.send("GET /state HTTP/1.0\r\n\r\n");
    EXPECT_EQ(none.status(5000), 421);
    EXPECT_EQ(s.answer(ids["A1"], "y"), 200);
    EXPECT_EQ(asked.get(), Answer::Yes);

    // Bound to IPv6's loopback: its bracketed form.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (probe >= 0)
        close(probe);
    if (!v6)
        GTEST_SKIP() << "no IPv6 loopback";
    Board board(info());
    ViewServer view;
    std::string url, error;
    ASSERT_TRUE(view.start(&board, "::1", 0, {}, &url, &error)) << error;
    EXPECT_EQ(url.find("http://[::1]:" + std::to_string(view.port()) + "/?token="), 0u) << url;
    httplib::Client c("::1", view.port());
    for (const auto &h : {std::make_pair("[::1]:" + std::to_string(view.port()), 200),
                          std::make_pair("localhost:" + std::to_string(view.port()), 200),
                          std::make_pair("::1:" + std::to_string(view.port()), 421),
                          std::make_pair("127.0.0.1:" + std::to_string(view.port()), 421)}) {
        auto r = c.Get("/state", {{"Host", h.first}});
        ASSERT_TRUE(r) << h.first;
        EXPECT_EQ(r->status, h.second) << h.first;
    }
}

} // namespace
