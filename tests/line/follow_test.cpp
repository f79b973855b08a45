// The bridge followed through a stand-in client (a script in the test's directory): the lists of
// each tracking child as the test scripts them, a child's end taken for the server's, and the
// TCP handsets the ended server listed connected again (`adb connect`, answered as the test says).
#include "line/follow.h"

#include "program.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The client: `track-devices` sends the Nth child's lists (track.N, whole messages), then with
// wait.N waits for the file it names and sends track.N.after; with hang.N it then stays until
// killed, else it ends (the server ended). `connect HOST:PORT` is logged in `connects`; it
// succeeds when up.HOST:PORT is there; with `gate` it first waits for `open`, its pid in
// connect.pid.
const char kClient[] = R"sh(#!/bin/sh
d='DIR'
case "$1" in
track-devices)
    n=$(( $(cat "$d/tracks" 2>/dev/null || echo 0) + 1 ))
    echo $n > "$d/tracks"
    [ -e "$d/track.$n" ] || exec sleep 1000
    cat "$d/track.$n"
    if [ -e "$d/wait.$n" ]; then
        while [ ! -e "$d/$(cat "$d/wait.$n")" ]; do sleep 0.05; done
        cat "$d/track.$n.after"
    fi
    [ -e "$d/hang.$n" ] && exec sleep 1000
    exit 0 ;;
connect)
    echo "$2" >> "$d/connects"
    if [ -e "$d/gate" ]; then
        echo $$ > "$d/connect.pid"
        while [ ! -e "$d/open" ]; do sleep 0.05; done
    fi
    if [ -e "$d/up.$2" ]; then echo "connected to $2"; exit 0; fi
    echo "failed to connect to '$2': Connection refused"
    exit 1 ;;
esac
exit 1
)sh";

// A track-devices message: the list behind its length in four hex digits.
std::string message(const std::vector<std::string> &serials) {
    std::string body;
    for (const std::string &s : serials)
        body += s + "\tdevice\n";
    char len[8];
    snprintf(len, sizeof len, "%04zx", body.size());
    return len + body;
}

class Follow : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = program::programTempDir("/tmp/qv-follow.XXXXXX");
        ASSERT_FALSE(dir_.empty());
        std::string text = kClient;
        text.replace(text.find("DIR"), 3, dir_);
        adb_ = program::programWrite(dir_, "adb", text);
        ASSERT_EQ(chmod(adb_.c_str(), 0755), 0);
    }
    void TearDown() override {
        follow_.reset();
        if (!dir_.empty())
            program::programRun("/bin/rm", {"-rf", dir_}, "/dev/null");
    }
    void file(const std::string &name, const std::string &text = "") {
        program::programWrite(dir_, name, text);
    }
    void start() {
        follow_.reset(new station::BridgeFollow(
            adb_,
            [this](const std::vector<station::BridgeDevice> &list, bool) {
                std::lock_guard<std::mutex> g(m_);
                std::string names;
                for (const auto &d : list)
                    names += (names.empty() ? "" : " ") + d.serial;
                lists_.push_back(names);
                changed_.notify_all();
            },
            [this](const std::string &note) {
                std::lock_guard<std::mutex> g(m_);
                notes_.push_back(note);
                changed_.notify_all();
            }));
        std::string error;
        ASSERT_TRUE(follow_->start(&error)) << error;
    }
    // Waits until `ok` holds of what was told (under the lock); false after 60 s.
    template <typename F> bool until(F ok) {
        std::unique_lock<std::mutex> g(m_);
        return changed_.wait_for(g, std::chrono::seconds(60), [&] { return ok(); });
    }
    // The connections tried, one serial a line.
    std::string connects() { return program::programRead(dir_ + "/connects"); }
    bool connectsAre(const std::string &want) {
        for (int waited = 0; waited < 60000; waited += 50) {
            if (connects() == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string dir_, adb_;
    std::unique_ptr<station::BridgeFollow> follow_;
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> lists_, notes_;
};

} // namespace

// After a restart the TCP handsets the ended server listed are connected again; one that can't
// be is forgotten after its tries, said once: the next restart connects only the others, and it
// is connected again once it is listed again (the operator connected it by hand).
TEST_F(Follow, ForgetsAHandsetItCouldNotConnect) {
    const std::string a = "10.0.0.1:5555", c = "10.0.0.3:5555";
    file("up." + c);
    file("track.1", message({a, c}));
    file("track.2", message({}));
    file("wait.2", "release.2");
    file("track.2.after", message({c}));
    file("track.3", message({}));
    file("wait.3", "release.3");
    file("track.3.after", message({a, c}));
    file("track.4", message({}));
    file("hang.4");
    start();
    ASSERT_TRUE(until([&] { return !notes_.empty(); })) << connects();
    EXPECT_EQ(notes_[0], "adb connect " + a + ": failed to connect to '" + a +
                             "': Connection refused; not connected again until it is listed again");
    std::string tries = a + "\n" + c + "\n" + a + "\n" + a + "\n" + a + "\n" + a + "\n";
    EXPECT_EQ(connects(), tries);
    // The next restart: c alone.
    file("release.2");
    ASSERT_TRUE(connectsAre(tries + c + "\n")) << connects();
    // Listed again, a is connected again after the restart that follows.
    file("up." + a);
    file("release.3");
    EXPECT_TRUE(connectsAre(tries + c + "\n" + a + "\n" + c + "\n")) << connects();
    follow_->stop();
    std::lock_guard<std::mutex> g(m_);
    EXPECT_EQ(notes_.size(), 1u);
}

// A connection that takes its time holds up no list: the handset the new server lists while it
// waits is told at once.
TEST_F(Follow, ConnectsOffTheListsThread) {
    const std::string t = "10.0.0.9:5555";
    file("up." + t);
    file("gate");
    file("track.1", message({t}));
    file("track.2", message({}));
    file("wait.2", "connect.pid");
    file("track.2.after", message({"emulator-5554"}));
    file("hang.2");
    start();
    ASSERT_TRUE(until([&] { return !lists_.empty() && lists_.back() == "emulator-5554"; }))
        << connects();
    pid_t connecting = std::stoi(program::programRead(dir_ + "/connect.pid"));
    EXPECT_EQ(kill(connecting, 0), 0) << "the connection ended before the list was told";
    file("open");
    EXPECT_TRUE(connectsAre(t + "\n"));
    follow_->stop();
}
