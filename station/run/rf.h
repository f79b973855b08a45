// The RF side of a run: the handset's WLAN RF tool run through a shell (the bridge's, or the
// handset's own when the requester runs on it), the tester on the network that the line's
// slots share one at a time, and the slot's path loss. The RF rows (seq_wlan.cpp) use it.
#pragma once

#include "link/bridge.h"
#include "model/rf_file.h"
#include "model/test_kind.h"

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace station {

// A command line run on the handset: its output (standard output and error) and exit status
// (-1 when it could not run, was killed or timed out). `abortFd` (when not -1) readable ends it.
using HandsetShell =
    std::function<AdbResult(const std::string &command, int timeoutMs, int abortFd)>;

// The shell of the machine the requester runs on (the handset's own, /system/bin/sh; else
// /bin/sh): for a requester on the handset.
AdbResult localShell(const std::string &command, int timeoutMs, int abortFd);

// Turns taken one holder at a time, in the order they were asked for. A waiter that gives up
// (its abort) leaves the queue.
class Turns {
  public:
    // Waits for the turn: true once held, false when `abortFd` (when not -1) became readable.
    // *waited: the seconds spent waiting.
    bool take(int abortFd, double *waited);
    void give();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<uint64_t> queue_;
    uint64_t next_ = 0;
    bool held_ = false;
};

// The tester: one SCPI connection (a raw socket, a line per command), opened at its first use and
// again after it was lost. After each command and query the station reads its error queue
// (SYST:ERR?); anything but 0 is the command's fault. Every fault is the station's: the
// tester's address and what failed in the text ("tester 10.0.0.5:5025: no answer to
// \"FETC:WLAN:POW?\" within 5 s").
class Tester {
  public:
    explicit Tester(TesterSettings settings) : settings_(std::move(settings)) {}
    ~Tester();
    Tester(const Tester &) = delete;
    Tester &operator=(const Tester &) = delete;

    const TesterSettings &settings() const { return settings_; }
    // Asks *IDN? (kept: idn()); false with why.
    [[nodiscard]] bool identify(std::string *why);
    std::string idn();
    // The template `key` expanded with `values`: sent as a command (no response) or a query (its
    // response line in *answer), then SYST:ERR?. False with why.
    [[nodiscard]] bool command(const std::string &key, const TemplateValues &values,
                               std::string *why, int abortFd = -1);
    [[nodiscard]] bool query(const std::string &key, const TemplateValues &values,
                             std::string *answer, std::string *why, int abortFd = -1);
    // *OPC?: waits for the operations sent before it (its own time-out: the tester's).
    [[nodiscard]] bool complete(std::string *why, int abortFd = -1);

    // The slots' turns at the tester, and how long it was held: its busy time, from the first
    // turn's start to the last turn's end.
    bool take(int abortFd, double *waited);
    void give();
    double busySeconds();
    double spanSeconds(); // from the first turn's start to the last's end (0 before any)

  private:
    bool exchange(const std::string &line, bool query, std::string *answer, std::string *why,
                  int abortFd);
    bool connectNow(std::string *why);
    bool sendLine(const std::string &line, std::string *why, int abortFd);
    bool readLine(const std::string &sent, std::string *line, std::string *why, int abortFd);
    void drop();
    std::string who() const { return "tester " + settings_.address(); }

    TesterSettings settings_;
    std::mutex io_; // one exchange at a time on the connection
    int fd_ = -1;
    std::string pending_;
    std::string idn_;
    Turns turns_;
    std::mutex statsM_;
    bool any_ = false;
    std::chrono::steady_clock::time_point first_, last_, heldSince_;
    double busy_ = 0;
};

// What a run's RF rows are given: the shell, the tester (null: none), the slot's path loss
// (null: none) and the tester's port for the slot.
struct RfSetup {
    HandsetShell shell;
    Tester *tester = nullptr;
    const PathLoss *pathLoss = nullptr;
    std::string slot; // as messages name it ("" for a run of its own)
    int testerPort = 1;
    std::string wlrf = "/system/bin/wlrf";
};

// A run's RF side: its setup and the handset's one chip, taken by one RF row at a time in the
// order the rows asked.
struct RfRun {
    const RfSetup &setup;
    Turns chip;
    explicit RfRun(const RfSetup &s) : setup(s) {}
};

struct Station;

// The RF side of slot `slot`'s runs ("" for a run of its own: the station's one slot, when it has
// just one): the slot's path loss and tester port as the station file has them.
RfSetup rfSetupFor(const Station &st, const std::string &slot, Tester *tester, HandsetShell shell);

// Whether the rows include an RF row (a run then stops the RF test mode at its cold start).
bool hasRfRows(const std::vector<TestSpec> &tests);
// The cold start's stop of the RF test mode: `wlrf IFACE stop`, its answer not judged, for each
// interface the rows name.
void rfColdStop(const RfSetup &rf, const std::vector<TestSpec> &tests);

} // namespace station
