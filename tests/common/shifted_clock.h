// A clock at the real monotonic clock's pace from a start the test chooses, for the programs'
// time seams (the relay's clockNowMs, the station's waitNowMs): started next to a wrap of 32-bit
// milliseconds (2^31 ms, 24.9 days of uptime, and 2^32 ms), it shows what the time's arithmetic
// makes of it.
#pragma once

#include <stdint.h>

#include <chrono>
#include <ostream>

namespace testclock {

constexpr int64_t kWrap31 = int64_t(1) << 31;
constexpr int64_t kWrap32 = int64_t(1) << 32;

// The real monotonic clock in milliseconds.
inline int64_t realNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Where a test's clock starts, by name for the test's title.
struct ClockStart {
    const char *name;
    int64_t ms;
};

inline void PrintTo(const ClockStart &s, std::ostream *os) {
    *os << s.name << " (" << s.ms << " ms)";
}

// Reads `startMs` at begin(), then runs at the real clock's pace.
class ShiftedClock {
  public:
    void begin(int64_t startMs) {
        startMs_ = startMs;
        realStartMs_ = realNowMs();
    }
    int64_t now() const { return startMs_ + (realNowMs() - realStartMs_); }

  private:
    int64_t startMs_ = 0;
    int64_t realStartMs_ = 0;
};

} // namespace testclock
