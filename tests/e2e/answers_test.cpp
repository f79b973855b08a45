// The operator's answers end to end: the requester program against the daemon on a simulated
// handset, answered from an answer stream (a file, a descriptor) and from a terminal (a
// pseudo-terminal: one key, no Enter), the input ending before every question is answered, and
// the profile's "unanswered" deciding what such a row is.
#include "handset.h"
#include "program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using handset::Handset;
using Json = nlohmann::json;

class Answers : public testing::Test {
  protected:
    void SetUp() override {
        dir = program::programTempDir("/tmp/qvanswers.XXXXXX");
        ASSERT_FALSE(dir.empty());
        // Long enough that a question which waited would show in the run's time.
        station =
            program::programWrite(dir, "s.json", R"({"name": "s", "timeouts": {"ask_ms": 20000}})");
        phone.installTestDriver();
        phone.withFlash();
        phone.withVibrator();
        phone.withLights();
        pid = phone.startDaemon();
        ASSERT_GT(pid, 0);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    // A profile of four rows each judged by the operator; `unanswered` its key's value or "".
    std::string profile(const std::string &unanswered) {
        std::string key = unanswered.empty() ? "" : "\"unanswered\": \"" + unanswered + "\", ";
        return program::programWrite(dir, "p.json", R"({"name": "m", )" + key + R"("tests": [
            {"test": "lcd", "hold_ms": 0}, {"test": "flash", "hold_ms": 0},
            {"test": "vibrator", "hold_ms": 0}, {"test": "lights", "hold_ms": 0}]})");
    }

    std::vector<std::string> runArgs(const std::string &prof) {
        return {"run",    "--profile", prof,    "--station",    station,
                "--json", json(),      "--ask", "--expect-pid", std::to_string(pid)};
    }

    std::string json() const { return dir + "/r.json"; }

    Json report() {
        std::ifstream in(json());
        return Json::parse(in, nullptr, false);
    }

    std::string dir, station;
    Handset phone;
    pid_t pid = -1;
};

// Answers from a file and from a descriptor: a line for a later row is kept for it, a line of
// another form is said and left out; once the stream ends, the questions left are unanswered at
// once, DONE or FAIL as the profile says, and marked so.
TEST_F(Answers, StreamAnswersAndItsEnd) {
    const std::string kLines = "flash y\nnot an answer\nlcd  n\n";
    struct {
        const char *what;
        bool fromFd;
        const char *unanswered;
        const char *left; // the result of the rows left unanswered
    } cases[] = {
        {"file, fail by default", false, "", "FAIL"},
        {"descriptor, done", true, "done", "DONE"},
        {"file, fail", false, "fail", "FAIL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = runArgs(profile(c.unanswered));
        int fds[2] = {-1, -1};
        if (c.fromFd) {
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], kLines.data(), kLines.size()),
                      static_cast<ssize_t>(kLines.size()));
            close(fds[1]);
            args.insert(args.end(), {"--answers", std::to_string(fds[0])});
        } else {
            args.insert(args.end(),
                        {"--answers=" + program::programWrite(dir, "answers.txt", kLines)});
        }
        auto start = std::chrono::steady_clock::now();
        std::string log = dir + "/out.txt";
        EXPECT_EQ(program::programRun(QV_REQUESTER_BIN, args, log), 3);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (fds[0] >= 0)
            close(fds[0]);
        std::string out = program::programRead(log);
        EXPECT_LT(seconds, 15.0) << "a question waited for input that had ended\n" << out;
        EXPECT_NE(out.find("--answers line 2: expected \"ROW y|n\", got \"not an answer\""),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("vibrator: did the handset vibrate? [y/n] no answer (input closed)"),
                  std::string::npos)
            << out;
        Json doc = report();
        ASSERT_TRUE(doc.is_object()) << out;
        ASSERT_EQ(doc["tests"].size(), 4u);
        const Json &t = doc["tests"];
        EXPECT_EQ(t[0]["result"], "FAIL") << t[0]["detail"];
        EXPECT_EQ(t[1]["result"], "PASS") << t[1]["detail"];
        for (int i : {0, 1})
            EXPECT_FALSE(t[i].contains("unanswered")) << t[i];
        for (int i : {2, 3}) {
            EXPECT_EQ(t[i]["result"], c.left) << t[i]["detail"];
            EXPECT_EQ(t[i]["unanswered"], true) << t[i];
            EXPECT_NE(t[i]["detail"].get<std::string>().find("(no answer: input closed)"),
                      std::string::npos)
                << t[i]["detail"];
        }
    }
}

// A stream that stays open and says nothing more: the question waits its ask_ms, no longer.
TEST_F(Answers, SilentStreamTimesOut) {
    std::string quick =
        program::programWrite(dir, "quick.json", R"({"name": "s", "timeouts": {"ask_ms": 300}})");
    std::vector<std::string> args = runArgs(profile("fail"));
    args[4] = quick;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "lcd y\n", 6), 6);
    args.insert(args.end(), {"--answers", std::to_string(fds[0]), "lcd", "flash"});
    std::string log = dir + "/out.txt";
    EXPECT_EQ(program::programRun(QV_REQUESTER_BIN, args, log), 3);
    close(fds[0]);
    close(fds[1]);
    Json doc = report();
    ASSERT_EQ(doc["tests"].size(), 2u) << program::programRead(log);
    EXPECT_EQ(doc["tests"][0]["result"], "PASS");
    EXPECT_EQ(doc["tests"][1]["result"], "FAIL");
    EXPECT_EQ(doc["tests"][1]["unanswered"], true);
    EXPECT_NE(doc["tests"][1]["detail"].get<std::string>().find("(no answer within "),
              std::string::npos)
        << doc["tests"][1]["detail"];
}

// A FIFO that one writer after another opens, answers a question and closes: each is read (a
// writer's end is no end of the stream), and the run does not wait for the first writer to start.
TEST_F(Answers, FifoOfWritersOneAfterAnother) {
    std::string fifo = dir + "/answers";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = runArgs(profile(""));
    args.insert(args.end(), {"--answers", fifo, "lcd", "flash", "vibrator"});
    std::string log = dir + "/out.txt";
    std::future<int> status = std::async(
        std::launch::async, [&] { return program::programRun(QV_REQUESTER_BIN, args, log); });
    // The run's own questions, each answered by a writer of its own once it is asked.
    const char *writers[][2] = {{"lcd: did the panel", "lcd y\n"},
                                {"flash: did the flash light?", "flash n\n"},
                                {"vibrator: did the handset vibrate?", "vibrator y"}};
    for (const auto &w : writers) {
        bool asked = false;
        for (int waited = 0; !asked && waited < 20000; waited += 50) {
            asked = program::programRead(log).find(w[0]) != std::string::npos;
            if (!asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Not asked: still written, so that a run waiting for a writer ends.
        EXPECT_TRUE(asked) << w[0] << "\n" << program::programRead(log);
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "no reader on the FIFO at " << w[0];
        std::string text = w[1];
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    EXPECT_EQ(status.get(), 3) << program::programRead(log);
    Json doc = report();
    ASSERT_EQ(doc["tests"].size(), 3u) << program::programRead(log);
    const char *want[] = {"PASS", "FAIL", "PASS"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(doc["tests"][i]["result"], want[i]) << doc["tests"][i]["detail"];
        EXPECT_FALSE(doc["tests"][i].contains("unanswered")) << doc["tests"][i];
    }
}

// An answer stream that can't be read is refused before anything runs.
TEST_F(Answers, UnreadableStreamRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct {
        std::string source, says;
    } cases[] = {
        {dir + "/none.txt", "can't read the answers " + dir + "/none.txt: No such file"},
        {"987", "--answers 987: no descriptor open for reading"},
        {std::to_string(fds[1]), "--answers " + std::to_string(fds[1]) + ": no descriptor open"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = runArgs(profile(""));
        args.insert(args.end(), {"--answers", c.source});
        std::string log = dir + "/out.txt";
        EXPECT_EQ(program::programRun(QV_REQUESTER_BIN, args, log), 1) << c.source;
        std::string out = program::programRead(log);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("waiting for the daemon"), std::string::npos) << out;
    }
    close(fds[0]);
    close(fds[1]);
}

// The requester on a pseudo-terminal: the master side plays the operator's keyboard.
class Terminal {
  public:
    explicit Terminal(const std::vector<std::string> &args) {
        child_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (child_ == 0) {
            std::vector<char *> av{const_cast<char *>(QV_REQUESTER_BIN)};
            for (const auto &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(QV_REQUESTER_BIN, av.data());
            _exit(127);
        }
    }
    ~Terminal() {
        if (child_ > 0 && !ended_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    bool started() const { return child_ > 0 && master_ >= 0; }

    // Reads what the requester printed until `text` has come `times` times in all (at most
    // 20 s); whether it came.
    bool awaitCount(const std::string &text, int times) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count(text) < times) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    void key(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }

    // The terminal's line discipline as the requester left it: canonical and echoing.
    bool canonical() const {
        struct termios t;
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }

    // The requester's exit status (-1 a signal), the rest of its output read.
    int wait() {
        for (;;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                break;
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            seen_.append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        waitpid(child_, &status, 0);
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string &seen() const { return seen_; }

  private:
    int count(const std::string &text) const {
        int n = 0;
        for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1))
            n++;
        return n;
    }

    int master_ = -1;
    pid_t child_ = -1;
    bool ended_ = false;
    std::string seen_;
};

// A bare key answers, without Enter; Ctrl-D ends the input, and the question after it is
// unanswered at once (a failed row, as the profile says nothing); the terminal is back in its own
// mode afterwards.
TEST_F(Answers, TerminalKeysWithoutEnter) {
    Terminal term(runArgs(profile("")));
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.awaitCount("[y/n] ", 1)) << term.seen();
    // Raw while it asks.
    EXPECT_FALSE(term.canonical());
    term.key('x'); // no answer: the question goes on waiting
    term.key('y');
    ASSERT_TRUE(term.awaitCount("[y/n] ", 2)) << term.seen();
    term.key('N');
    ASSERT_TRUE(term.awaitCount("[y/n] ", 3)) << term.seen();
    term.key('\x04');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(term.wait(), 3) << term.seen();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0)
        << term.seen();
    EXPECT_TRUE(term.canonical());
    EXPECT_NE(term.seen().find("lights: did the LCD backlight dim and the keypad backlight light? "
                               "[y/n] no answer (input closed)"),
              std::string::npos)
        << term.seen();
    Json doc = report();
    ASSERT_EQ(doc["tests"].size(), 4u) << term.seen();
    const Json &t = doc["tests"];
    EXPECT_EQ(t[0]["result"], "PASS") << t[0]["detail"];
    EXPECT_EQ(t[1]["result"], "FAIL") << t[1]["detail"];
    for (int i : {2, 3}) {
        EXPECT_EQ(t[i]["result"], "FAIL") << t[i]["detail"];
        EXPECT_EQ(t[i]["unanswered"], true) << t[i];
    }
}

// Ctrl-C while a question waits: the run is aborted, and the terminal is restored all the same.
TEST_F(Answers, TerminalRestoredOnInterrupt) {
    Terminal term(runArgs(profile("fail")));
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.awaitCount("[y/n] ", 1)) << term.seen();
    EXPECT_FALSE(term.canonical());
    term.key('\x03');
    EXPECT_EQ(term.wait(), 4) << term.seen();
    EXPECT_TRUE(term.canonical());
    Json doc = report();
    ASSERT_EQ(doc["tests"].size(), 4u) << term.seen();
    EXPECT_EQ(doc["tests"][0]["result"], "ABORTED");
    EXPECT_FALSE(doc["tests"][0].contains("unanswered"));
}

} // namespace
