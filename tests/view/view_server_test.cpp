// The live view's server over real HTTP on a free port of the loopback, serving a board filled
// by hand: answers taken only with the line's token and by their own question once; event
// streams that start with the present state, follow the board and end at stop(); the streams'
// bound that keeps threads free for the answers.
#include "view/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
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

using factory::Answer;
using factory::Board;
using factory::SlotState;
using factory::ViewServer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

factory::BoardInfo info() {
    factory::BoardInfo i;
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

    Served() {
        board.slotDeclare("A1");
        board.slotDeclare("A2");
        board.slotSeen("A1", "SN-0001", SlotState::Running);
        board.runStarted("A1", "SN-0001", "Zelk One", 25);
        std::string error;
        EXPECT_TRUE(view.start(&board, "127.0.0.1", 0, &url, &error)) << error;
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
    explicit Stream(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(10, 0);
        thread_ = std::thread([this] {
            auto r = client_.Get(
                "/events",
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

TEST(ViewServer, StartsOnTheLoopbackWithATokenOfItsOwn) {
    Served a, b;
    ASSERT_GT(a.port, 0);
    EXPECT_TRUE(std::regex_match(a.token, std::regex("[0-9a-f]{32}"))) << a.url;
    EXPECT_NE(a.token, b.token);

    // The port taken: refused with the reason.
    Board board(info());
    ViewServer again;
    std::string url, error;
    EXPECT_FALSE(again.start(&board, "127.0.0.1", a.port, &url, &error));
    EXPECT_EQ(error,
              "cannot listen on 127.0.0.1:" + std::to_string(a.port) + ": Address already in use");
    // It may try again elsewhere, and serves once.
    ASSERT_TRUE(again.start(&board, "127.0.0.1", 0, &url, &error)) << error;
    EXPECT_FALSE(again.start(&board, "127.0.0.1", 0, &url, &error));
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
    EXPECT_NE(page->body.find("new EventSource('/events')"), std::string::npos);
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

TEST(ViewServer, StreamsBeyondTheBoundAreRefusedWhileAnswersGoOn) {
    Served s;
    std::vector<std::unique_ptr<Stream>> pages;
    for (int i = 0; i < factory::kViewStreamsMax; i++) {
        pages.emplace_back(new Stream(s.port));
        std::string data;
        ASSERT_TRUE(pages.back()->next(&data, 3000)) << i;
    }
    {
        Stream more(s.port);
        EXPECT_EQ(more.status(3000), 503);
        EXPECT_TRUE(more.ended(3000));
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

} // namespace
