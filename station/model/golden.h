// The golden handset's verification of a station: a golden run judged against the reference (the
// first accepted run of that golden handset on the station with the golden profile), and the lock
// of a line's slots until a golden handset has verified each.
#pragma once

#include "model/profile.h"
#include "model/record.h"

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

namespace station {

// What a slot that is locked says; a run there of another handset is not tested with it.
constexpr const char *kGoldenLocked = "verification: run a golden handset";

// Judges a golden run: accepted when it passed and each of its measurements named in the
// tolerance is within it of the same row's measurement in `reference` (none: the run is the
// first accepted, the reference itself). Sets run->goldenAccepted and run->goldenCheck (what was
// found: "within tolerance of run ID", or each value out of it, or why it could not be judged).
void goldenVerify(const GoldenSettings &settings, const Record *reference, Record *run);

// The slots a line's golden handsets have verified, and until when: every slot is locked at the
// start (a slot never verified), again `everyH` hours after its last verification (0: not
// again while the line runs), and after a golden run there that was not accepted. Safe across the
// slots' threads.
class GoldenLock {
  public:
    explicit GoldenLock(int everyH) : everyMs_(int64_t(everyH) * 3600000) {}
    // Whether the slot is locked at `nowMs` (any clock, the same for every call).
    bool locked(const std::string &slot, int64_t nowMs);
    // A golden run accepted in the slot at `nowMs`: unlocked until its time runs out.
    void verified(const std::string &slot, int64_t nowMs);
    // A golden run not accepted in the slot: the fixture is in doubt, locked again.
    void doubted(const std::string &slot);

  private:
    int64_t everyMs_;
    std::mutex m_;
    std::map<std::string, int64_t> verifiedMs_; // by slot
};

} // namespace station
