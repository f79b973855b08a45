// What a test sequence sees of the run: one request at a time through the runner, the row's
// result and measurements, the operator. The sequences (seq_*.cpp, a file per family of tests,
// each sequence beside its test's descriptor) only drive requests and say what came of them; the
// runner (runner.cpp) owns the link, the rows and the report.
//
// Each sequence leaves the handset as it found it: a close follows only a successful open (a
// keypad close or an LCD MIPI off without its open drops the daemon's own test-driver
// reference), and whatever ends a row early (a failure, a time-out, an abort), the runner sends
// the undo requests of what is still open; the charger ends with charging enabled.
#pragma once

#include "link/daemon_link.h"
#include "model/format.h"
#include "model/profile.h"
#include "model/record.h"
#include "model/test_kind.h"

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace station {

struct RfRun;

// The daemon's sub-commands the sequences send.
enum Sub : uint8_t {
    kVersion = 0,
    kKeypad = 1,
    kLcd = 2,
    kGpio = 7,
    kTCard = 8,
    kSim = 9,
    kAudioIn = 10,
    kAudioOut = 11,
    kLkbv = 12,
    kFm = 13,
    kBt = 15,
    kWifi = 16,
    kI2c = 17,
    kCharger = 18,
    kSensor = 21,
    kGps = 22,
};

using Bytes = std::vector<uint8_t>;

// The low 8 bits of `v`, one byte of a request's payload (`lowByte(v >> 8)` the next above).
inline uint8_t lowByte(int v) { return static_cast<uint8_t>(v); }

// The operator's answer to a question.
enum class Answer {
    Yes,
    No,
    None,        // no answer within the time-out
    Closed,      // the input ended (EOF, a closed terminal)
    Interrupted, // the run was asked to end meanwhile
    Unasked,     // the question could not be put to the operator (why: its reason)
};

// The operator at the station: `ask` judges an output no reply can judge (null: nobody is
// asked, --ask without a terminal or answers), `row` the row's name as the report spells it and
// `question` what the operator reads (`why`: set with Unasked, what kept it from being asked);
// `tell` says what to do ("press volume-up"), `row` the row it is said for.
// `unansweredFails` (the profile's "unanswered", "fail" by default): a question left unanswered
// (no answer in time, the input ended) fails its row; else the row stays DONE. Either way the row
// is marked unanswered. A question that could not be asked fails its row, never unanswered.
struct Operator {
    std::function<Answer(const std::string &row, const std::string &question, int timeoutMs,
                         std::string *why)>
        ask;
    std::function<void(const std::string &row, const std::string &text)> tell;
    bool unansweredFails = true;
    // The key a row waits for on the handset ("volume-up"), then "" once it waits no more (null:
    // nobody is shown).
    std::function<void(const std::string &key)> key;
};

// What may end a run early: abort requests (a signal) and the descriptors that show them.
struct Control {
    std::function<int()> aborts;           // requests so far (null: none ever)
    std::function<std::string()> abortWhy; // what asked, e.g. "SIGINT"
    int abortFd = -1;                      // readable after the first request: waits end
    int atOnceFd = -1; // readable after the second: the request in flight is given up
    // The link known lost from outside the run (the handset left the bridge): "" while it
    // stands, else why; the run then ends as a lost link at once (null: never). abortFd should
    // then become readable too, so that waits end.
    std::function<std::string()> linkGone;
};

// Why an attempt stopped before its sequence's end.
enum class Stop {
    None,
    LinkLost,
    TimedOut,      // the row's timeout_ms passed (judged between requests)
    Aborted,       // an abort request: clean up, end the run
    AbortedAtOnce, // a second one: end at once, nothing more is sent
    Cancelled,     // the run ends for another row (--stop-on-fail): clean up, end
};

// What the rows running at once (a foreground row and the radio rows in the background) share:
// the link carries one request and its reply at a time, and what one row learns of the link
// or of the run's end holds for all.
struct RunShared {
    std::mutex link; // held from a request's send to its reply
    // A request that ended the link asks the bridge why after it lets the link go; the
    // requests after it wait for that answer (probeEnded) and then send nothing.
    bool probing = false; // guarded by m
    std::condition_variable probeEnded;
    std::atomic<bool> lost{false};
    std::atomic<bool> atOnce{false}; // a reply was given up: nothing more goes on the link
    std::atomic<bool> cancelled{false};
    // The run was ended by a fault of the station's own (its tester): it says nothing of the
    // handset (cancelWhy says why).
    std::atomic<bool> stationFault{false};
    std::mutex m; // guards the texts below
    std::string lostWhy;
    std::string cancelWhy;
    std::vector<Attachment> kept; // what the rows kept of their own (Ctx::keep), guarded by m

    // Ends every running row (Stop::Cancelled) with `why`; the first call's reason stands.
    void cancel(const std::string &why);
    // Waits while a failed request asks why the link ended (that asking ends promptly at a
    // second abort request).
    void awaitProbe();
    std::string cancelReason();
    std::string lostReason();
};

// The row's side of the run, as a sequence sees it. Every call that can wait returns false
// once the attempt must stop (link lost, time-out, abort); the sequence then returns, and the
// runner undoes what is still open.
class Ctx {
  public:
    // `shared`: what this row shares with the rows running beside it (null: runs alone).
    Ctx(station::Server &srv, const Station &st, const Operator *op, const Control &ctl,
        RunShared *shared = nullptr)
        : srv_(srv), st_(st), op_(op), ctl_(ctl), shared_(shared ? shared : &own_) {}
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;

    const Station &station() const { return st_; }
    // The run's RF side (null: none; the RF rows are then SKIP).
    RfRun *rf() const { return rf_; }
    void setRf(RfRun *rf) { rf_ = rf; }
    // Readable once the run is asked to end (-1: never): the waits of a row's own end with it.
    int abortFd() const { return ctl_.abortFd; }
    // Whether the attempt may go on: false once it must stop (a lost link, a time-out, an
    // abort, the run's end).
    bool carryOn() { return !checkStop(); }
    // A fault of the station's own (the tester failing, a slot's path loss missing): the run
    // ends there, this row and the rows left ABORTED, its outcome station-fault with `why` as its
    // reason: it says nothing of the handset.
    void stationFault(const std::string &why);
    const std::string &rowName() const { return row_->name; }
    bool lost() const { return stop_ == Stop::LinkLost; }
    bool stopped() const { return stop_ != Stop::None; }

    // One request and its reply, kept in the row. False (nothing sent) once the attempt must
    // stop; a request that was sent gets its reply within the station's reply_ms, or the link
    // counts as lost.
    bool ask(uint8_t sub, const Bytes &payload, station::Reply *reply);
    // Polls `sub` with `payload` every poll_ms until `ready` holds (true) or `ms` has passed
    // (false, with the last reply in *reply).
    bool poll(uint8_t sub, const Bytes &payload, int ms, station::Reply *reply,
              const std::function<bool(const station::Reply &)> &ready);
    // Pauses `ms`; false when the attempt must stop.
    bool wait(int ms);

    // After a successful open: the request that undoes it. The runner sends it when the row
    // ends with it still open (a failure, a time-out, an abort); `keep` lets it stay open for a
    // following row of the same test that did not fail. Returns the handle for close().
    int opened(uint8_t sub, const Bytes &undo, bool keep = false);
    bool holds(uint8_t sub) const;
    // Sends the undo request of `handle` now. False when it was not sent (the runner sends it).
    bool close(int handle, station::Reply *reply);

    // The row's result; the first failure of a sequence stands, clean-up steps don't replace
    // it.
    void result(Result r, const std::string &detail);
    void pass(const std::string &d) { result(Result::Pass, d); }
    void fail(const std::string &d) { result(Result::Fail, d); }
    bool failed() const { return row_->result == Result::Fail; }

    // A measured value against its limits, kept in the row: true within them. A value outside
    // fails the row whatever the sequence says; the values measured after it are kept too.
    // Limits of one exact value make it a check.
    bool measure(const std::string &name, double value, const std::string &unit,
                 std::optional<double> low = std::nullopt,
                 std::optional<double> high = std::nullopt);

    // A value that names what the row found (an address): the row's attribute, no measure.
    void attribute(const std::string &name, const std::string &value);

    // An output that no reply can judge: the operator's answer, or DONE after holding it.
    void judge(const std::string &question, const std::string &detail, int holdMs);
    void tell(const std::string &text);
    // The key the row waits for now ("" once it waits no more).
    void keyWaiting(const std::string &key);

    // What the row received, kept with the run under `name` (a plain file name) where its test
    // kind declares what it keeps (TestDescriptor::keeps); a later attempt's replaces an
    // earlier's.
    void keep(const std::string &name, const std::string &mediaType, const std::string &bytes);

    const std::string &daemonVersion() const { return daemonVersion_; }
    void setDaemonVersion(const std::string &v) { daemonVersion_ = v; }

    // The runner's side.
    struct Open {
        int handle;
        uint8_t sub;
        Bytes undo;
        bool keep;
    };
    void beginAttempt(Row *row, int timeoutMs);
    // The row that the next requests belong to (null: none).
    void attach(Row *row) { row_ = row; }
    Stop stopReason() const { return stop_; }
    // Why the link was lost; after a second abort request that cut short the asking why, what
    // was known of the link's end.
    const std::string &lostWhy() const { return lostWhy_; }
    // Undoes what is open, newest first; `keepFor` true keeps what may stay for the next row.
    void undo(bool keepForNext);
    // Checks for an abort request between rows.
    bool abortAsked();
    // Takes in what a row beside this one learnt: a lost link, the run's end (between rows).
    bool checkShared();
    // Called once, at the sequence's first pause (its first poll's wait) or at the row's end:
    // a background row has then opened and started what it tests.
    void onFirstPause(std::function<void()> hook) { firstPause_ = std::move(hook); }
    void firstPause();
    const std::string &cancelWhy() const { return cancelWhy_; }

  private:
    bool checkStop();
    bool send(uint8_t sub, const Bytes &payload, station::Reply *reply);
    // A request ended the link (`lock`, the link's, held): why, and the stop that follows.
    void linkEnded(uint8_t sub, std::unique_lock<std::mutex> &lock);

    station::Server &srv_;
    const Station &st_;
    const Operator *op_;
    const Control &ctl_;
    RunShared own_;
    RunShared *shared_;
    RfRun *rf_ = nullptr;
    std::function<void()> firstPause_;
    std::string cancelWhy_;
    Row *row_ = nullptr;
    Stop stop_ = Stop::None;
    std::string lostWhy_;
    std::string daemonVersion_;
    std::vector<Open> open_;
    int nextHandle_ = 1;
    bool hasDeadline_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// A test's sequence: runs one attempt of row `t` (its parameters paramsOf its kind's type).
using Sequence = void(Ctx &c, const TestSpec &t);

} // namespace station
