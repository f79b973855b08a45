// The relay's loop on a clock that starts next to a wrap of 32-bit milliseconds (2^31 ms, 24.9
// days of the handset's uptime, and 2^32 ms): a client's time for its opening word and a daemon's
// time for its hello stay 5 s across it, neither gone nor over at once. The loop is the
// program's, compiled in the handset dialect; the clock is this file's (clockNowMs, in the
// program's own clock.cpp).
#include "clock.h"
#include "loop.h"
#include "relay.h"
#include "sock.h"

#include "shifted_clock.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

using testclock::ClockStart;
using testclock::kWrap31;
using testclock::kWrap32;
using testclock::realNowMs;

constexpr int kLimitMs = 5000;
// Generous either way: a loaded machine delays the close, never brings it forward.
constexpr int kEarliestMs = kLimitMs - 1000;
constexpr int kLatestMs = kLimitMs + 15000;

// The relay's clock, started by each test.
testclock::ShiftedClock sClock;

} // namespace

// The relay's clock in this program: the real monotonic clock's pace from a chosen start.
int64_t clockNowMs() { return sClock.now(); }

namespace {

// Each begins a little before the wrap, so that the limits end past it, or just past it.
const ClockStart kStarts[] = {
    {"Across2e31", kWrap31 - kLimitMs / 2},
    {"Past2e31", kWrap31 + 500},
    {"Across2e32", kWrap32 - kLimitMs / 2},
};

class RelayLoopClock : public ::testing::TestWithParam<ClockStart> {
  protected:
    void SetUp() override {
        std::string base = "qvrelay_loop_test." + std::to_string(getpid());
        stationName_ = base + ".station";
        daemonName_ = base + ".daemon";
    }

    void TearDown() override {
        if (relay_ > 0) {
            kill(relay_, SIGKILL);
            waitpid(relay_, nullptr, 0);
        }
        if (signalWrite_ >= 0)
            close(signalWrite_);
    }

    // The relay's loop in a child of its own (its state is the file's), on the clock from `start`.
    void relayStart(int64_t start) {
        int station = sockListen(stationName_.c_str(), 4);
        int daemon = sockListen(daemonName_.c_str(), 4);
        ASSERT_GE(station, 0) << strerror(-station);
        ASSERT_GE(daemon, 0) << strerror(-daemon);
        int sig[2];
        ASSERT_EQ(pipe(sig), 0);
        relay_ = fork();
        ASSERT_GE(relay_, 0);
        if (relay_ == 0) {
            close(sig[1]);
            sClock.begin(start);
            RelayEnds ends = {station, daemon, sig[0], "qvrelay test\n"};
            _exit(relayRun(&ends) == 0 ? 0 : 1);
        }
        close(sig[0]);
        close(station);
        close(daemon);
        signalWrite_ = sig[1];
    }

    // Ends the relay as a signal would, and its status.
    int relayStop() {
        unsigned char byte = SIGTERM;
        EXPECT_EQ(write(signalWrite_, &byte, 1), 1);
        int status = 0;
        EXPECT_EQ(waitpid(relay_, &status, 0), relay_);
        relay_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string stationName_, daemonName_;
    pid_t relay_ = -1;
    int signalWrite_ = -1;
};

// Milliseconds until the relay ends `fd`'s connection (at most kLatestMs, then -1).
int64_t msUntilClosed(int fd) {
    int64_t t0 = realNowMs();
    for (;;) {
        int64_t left = t0 + kLatestMs - realNowMs();
        if (left <= 0)
            return -1;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        char c;
        ssize_t k = recv(fd, &c, 1, MSG_DONTWAIT);
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR))
            return realNowMs() - t0;
        // A byte: not the end the test waits for; the relay sends none here.
        if (k > 0)
            return -2;
    }
}

// A client of the station's name that never says its opening word is closed after 5 s.
TEST_P(RelayLoopClock, AnOpeningWordHasItsFiveSeconds) {
    relayStart(GetParam().ms);
    int client = sockConnect(stationName_.c_str());
    ASSERT_GE(client, 0) << strerror(-client);
    int64_t ms = msUntilClosed(client);
    close(client);
    EXPECT_GE(ms, kEarliestMs) << "closed at once (-1: never in " << kLatestMs << " ms)";
    EXPECT_EQ(relayStop(), 0);
}

// A daemon that connects and never says its hello is closed after 5 s; the relay takes daemons
// of root and system alone.
TEST_P(RelayLoopClock, AHelloHasItsFiveSeconds) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the relay takes a daemon of root or system only";
    relayStart(GetParam().ms);
    int daemon = sockConnect(daemonName_.c_str());
    ASSERT_GE(daemon, 0) << strerror(-daemon);
    int64_t ms = msUntilClosed(daemon);
    close(daemon);
    EXPECT_GE(ms, kEarliestMs) << "closed at once (-1: never in " << kLatestMs << " ms)";
    EXPECT_EQ(relayStop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Wrap, RelayLoopClock, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<ClockStart> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
