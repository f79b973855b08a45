// The bridge's child programs on a clock that starts next to a wrap of 32-bit milliseconds (2^31
// ms, 24.9 days of uptime, and 2^32 ms), as the ARM requester meets it: a program that ends in its
// time keeps its exit status, one that outlives its time is ended at its time, not at once. The
// bridge code is the station's; the clock is this file's (station::waitNowMs, in the station's own
// link/wait_clock.cpp).
#include "link/bridge.h"
#include "link/wait.h"

#include "shifted_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testclock::ClockStart;
using testclock::kWrap31;
using testclock::kWrap32;
using testclock::realNowMs;

// The station's clock, started by each test.
testclock::ShiftedClock sClock;

} // namespace

// The station's clock in this program: the real monotonic clock's pace from a chosen start.
int64_t station::waitNowMs() { return sClock.now(); }

namespace {

// Each begins a little before the wrap, so that the time-outs end past it, or just past it.
const ClockStart kStarts[] = {
    {"Across2e31", kWrap31 - 1000},
    {"Past2e31", kWrap31 + 500},
    {"Across2e32", kWrap32 - 1000},
};

class BridgeClock : public ::testing::TestWithParam<ClockStart> {
  protected:
    void SetUp() override { sClock.begin(GetParam().ms); }
};

// Its output closed, the program ends a moment later: its status is waited for in its time.
TEST_P(BridgeClock, AProgramThatEndsInItsTimeKeepsItsStatus) {
    station::AdbResult r =
        station::adbRun("/bin/sh", {"-c", "echo said; exec >&- 2>&-; sleep 0.3; exit 7"}, 10000);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "said\n");
}

// A program that outlives its time is ended at its time (generously), not at once nor never.
TEST_P(BridgeClock, AProgramThatOutlivesItsTimeEndsAtItsTime) {
    int64_t t0 = realNowMs();
    station::AdbResult r = station::adbRun("/bin/sh", {"-c", "echo said; exec sleep 30"}, 2000);
    int64_t ms = realNowMs() - t0;
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "said\n");
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 20000);
}

INSTANTIATE_TEST_SUITE_P(Wrap, BridgeClock, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<ClockStart> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
