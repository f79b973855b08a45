// The line: the bridge followed, a thread per running slot, the answers read, the records stored.
#include "line/line.h"

#include "line/after_run.h"
#include "line/bridge_list.h"
#include "line/follow.h"
#include "line/line_store.h"
#include "link/bridge.h"
#include "link/trim.h"
#include "link/wait.h"
#include "model/format.h"
#include "model/golden.h"
#include "model/profile.h"
#include "report/output.h"
#include "run/handset_ready.h"
#include "run/evidence.h"
#include "run/rf.h"
#include "run/runner.h"
#include "run/seq_wlan.h"
#include "view/board.h"
#include "view/server.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace station {

namespace {

// After the bridge's server restarts, a handset whose run had ended keeps its slot's result if
// it is listed again within this time (it did not leave: the server did).
constexpr int64_t kRebindMs = 10000;

// A lost link stays on a slot of a handset's own (no named slots) this long after its handset
// left, unless the handset comes back: a line that runs for a shift keeps no tile of every
// handset it ever lost.
constexpr int64_t kLostShownMs = 120000;

// A handset that left the bridge mid-run and is listed again within this time came back by
// itself (a loose cable): its run ended as one lost link, and it is not run again by itself.
constexpr int64_t kLooseCableMs = 5000;

// How long an operator's control waits for the line's loop to take it.
constexpr int kControlWaitMs = 5000;

std::mutex sSayLock;

// A whole line on standard output or error, never broken into by another thread's.
void say(FILE *to, const std::string &line) {
    std::lock_guard<std::mutex> g(sSayLock);
    fputs((line + "\n").c_str(), to);
    fflush(to);
}

void wake(int fd) {
    char one = 1;
    if (write(fd, &one, 1) < 0) {
        // Full: a wake-up waits already.
    }
}

void drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// One slot's run: its thread, and what ends its waits (the handset gone, the first signal).
struct SlotRun {
    std::string slot, serial;
    // 0: not known (after the server's restart, until listed again). The main loop's; the
    // slot's thread reads it.
    std::atomic<long> transport{0};
    int64_t unboundMs = 0;
    bool retest = false;                    // the operator's retest of the slot's handset
    std::atomic<bool> operatorAbort{false}; // the operator aborted the run
    std::atomic<bool> runOver{false};       // the run is stored (what follows it may go on)
    // Until then (the line's clock) the handset's return is its own (from a reboot, a loose
    // cable): listed again under another transport it keeps the slot's result, no new run.
    std::atomic<int64_t> comebackUntilMs{0};
    // The slot's tile stays when the handset left (powered off, unavailable), until a handset
    // is in the slot again.
    std::atomic<bool> keepTile{false};
    bool leftMidRun = false; // the main loop's: the handset left while the run ran
    std::thread thread;
    std::atomic<bool> ended{false};
    int wakeFd[2] = {-1, -1}; // readable once the handset is gone or a signal came
    std::mutex m;
    std::string goneWhy;            // "" while the handset is there
    std::vector<std::string> notes; // the run's notes from before it ran (the factory's check)

    ~SlotRun() {
        if (thread.joinable())
            thread.join();
        for (int fd : wakeFd)
            if (fd >= 0)
                close(fd);
    }
    void gone(const std::string &why) {
        {
            std::lock_guard<std::mutex> g(m);
            if (!goneWhy.empty())
                return;
            goneWhy = why;
        }
        wake(wakeFd[1]);
    }
    std::string goneReason() {
        std::lock_guard<std::mutex> g(m);
        return goneWhy;
    }
};

class Line {
  public:
    explicit Line(const LineSetup &setup)
        : s_(setup), board_(BoardInfo{setup.station.name, setup.profile.name, utcNowMs(),
                                      setup.station.viewSound}),
          golden_(setup.station.golden.everyH) {}
    int run();

  private:
    void runSlot(SlotRun *r);
    std::optional<Record> slotRecord(SlotRun *r, station::Bridge *bridge);
    std::optional<Record> slotUnfit(SlotRun *r, station::Bridge *bridge);
    Record waitEnded(SlotRun *r, const std::string &what);
    void finish(SlotRun *r, Record rec, station::Bridge *bridge);
    // The slots against the bridge's last list (listTaken), its four jobs apart: the runs of a
    // server that ended let go of their handsets, the handsets gone let go of their slots, the
    // handsets listed placed (a run started, a slot shown), the lost links kept long enough
    // emptied.
    void reconcile(bool stopping);
    bool listTaken(std::vector<BridgeDevice> *list);
    void serverEnded(int64_t now);
    void handsetsGone(const std::vector<BridgeDevice> &list, int64_t now);
    void handsetsPlaced(const std::vector<BridgeDevice> &list, bool stopping);
    void lostLinksEmptied(int64_t now);
    std::unique_ptr<SlotRun> slotStarted(const std::string &slot, const BridgeDevice &d,
                                         bool retest = false);
    void readAnswers();
    void answerLine(const std::string &line);
    void deliverOutbox();
    bool toFactory() const { return !s_.factory.settings.url.empty(); }
    // What the station does with the handset once its run is stored: the station file's
    // after_run, or the recovery of one whose daemon stopped answering.
    void afterRun(SlotRun *r, Outcome outcome, const std::string &reason);
    void recoverHandset(SlotRun *r);
    // The transport the bridge's last list has `serial` in the `device` state under; -1 when not
    // listed so.
    long listedTransport(const std::string &serial);
    // Pauses `ms`, less once the line stops; false then.
    bool pause(int ms);
    // The operator's controls: given from any thread (the view's, the answers'), taken by the
    // main loop.
    bool controlGiven(const std::string &slot, const std::string &action, std::string *why);
    void controlsTaken();
    bool controlTaken(const std::string &slot, const std::string &action, std::string *why);

    const LineSetup &s_;
    Board board_;
    GoldenLock golden_;      // the slots the golden handsets have verified
    int wake_[2] = {-1, -1}; // the main loop's: a list came, a run ended
    int answersStop_[2] = {-1, -1};

    // The outbox's retries: stopped at the line's end.
    std::mutex outboxLock_;
    std::condition_variable outboxWake_;
    bool outboxStop_ = false;

    std::mutex listLock_;
    std::vector<BridgeDevice> list_;
    bool restarted_ = false;

    // The slots' runs, the main loop's own: running, or ended and kept until the handset leaves.
    // What each slot shows (a handset waiting or outside every slot, a run's result, a lost link
    // kept) is the board's alone: the steps below decide from its slot.
    std::map<std::string, std::unique_ptr<SlotRun>> runs_; // by slot

    std::atomic<bool> stopping_{false};
    struct PendingControl {
        std::string slot, action, why;
        bool done = false, taken = false;
    };
    std::mutex controlLock_;
    std::condition_variable controlDone_;
    std::deque<std::shared_ptr<PendingControl>> controls_;
    bool controlsClosed_ = false;
    // The tester the slots' RF rows share, one slot at a time (null: none).
    std::unique_ptr<Tester> tester_;
};

std::string outcomeWord(const Record &rec) { return outcomeName(rec.outcome); }

// The slot shows a run that ended as a lost link.
bool lostLinkShown(const SlotView &v) {
    return v.state == SlotState::Ended && v.outcome == outcomeName(Outcome::LinkLost);
}

// The slot shows a handset without a run of it: one waiting, or one outside every slot.
bool handsetShown(const SlotView &v) {
    return v.state == SlotState::Waiting || v.state == SlotState::Outside;
}

} // namespace

std::string lineReportName(const std::string &serial, int64_t startMs, const std::string &runId) {
    // The serial as it is when it fits the names' alphabet and makes no hidden file; else what
    // is left of it (or "serial") and "+" with a short hash of the whole serial, so that two
    // serials changed alike still get names of their own ("+" is in no serial kept as it is).
    auto fits = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    std::string kept;
    for (char c : serial)
        if (fits(c) && !(kept.empty() && c == '.'))
            kept += c;
    if (kept != serial || kept.empty())
        kept = (kept.empty() ? std::string("serial") : kept) + "+" + sha256Hex(serial).substr(0, 8);
    time_t t = static_cast<time_t>(startMs / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &tm);
    std::string id;
    for (char c : runId)
        if (isalnum(static_cast<unsigned char>(c)) || c == '-')
            id += c;
    return kept + "-" + when + "-" + id;
}

bool parseScanLine(const std::string &line, std::string *slot, std::string *label) {
    std::string t = station::trimmed(line);
    size_t first = t.find_first_of(" \t");
    if (first == std::string::npos)
        return false;
    std::string rest = station::trimmed(t.substr(first));
    size_t second = rest.find_first_of(" \t");
    if (second == std::string::npos || rest.substr(0, second) != "scan")
        return false;
    *slot = t.substr(0, first);
    *label = station::trimmed(rest.substr(second));
    return true;
}

bool parseAnswerLine(const std::string &line, std::string *slot, std::string *row, bool *yes) {
    std::string t = station::trimmed(line);
    size_t first = t.find_first_of(" \t");
    size_t last = t.find_last_of(" \t");
    if (first == std::string::npos)
        return false;
    std::string word = t.substr(last + 1);
    if (word == "y" || word == "Y" || word == "yes")
        *yes = true;
    else if (word == "n" || word == "N" || word == "no")
        *yes = false;
    else
        return false;
    *slot = t.substr(0, first);
    *row = first == last ? "" : station::trimmed(t.substr(first, last - first));
    return true;
}

namespace {

// The record of a slot's run that a wait before it ended: the handset gone (not tested: it was
// never ready to be) or a signal (aborted).
Record Line::waitEnded(SlotRun *r, const std::string &what) {
    const Control &sig = s_.control;
    if (sig.aborts && sig.aborts() > 0) {
        Record rec = recordWithoutRun(s_.items, s_.station, Result::Aborted,
                                      "waiting for " + what + " ended by " +
                                          (sig.abortWhy ? sig.abortWhy() : ""));
        rec.outcome = Outcome::Aborted;
        rec.exitStatus = exitStatus(rec);
        return rec;
    }
    std::string gone = r->goneReason();
    const std::string lost = "link lost: ";
    if (gone.compare(0, lost.size(), lost) == 0)
        gone = gone.substr(lost.size());
    std::string why =
        (gone.empty() ? std::string("the wait ended") : gone) + " (waiting for " + what + ")";
    say(stderr, r->slot + ": not tested: " + why);
    return recordNotTested(s_.items, s_.station, "not tested: " + why);
}

// Before the relay: the handset's label scanned and matched (the station's "scan_serial"), the
// profile's requirements met (a booting handset waited for). The record of a run not tested (or
// ended meanwhile), none when the handset is ready.
std::optional<Record> Line::slotUnfit(SlotRun *r, station::Bridge *bridge) {
    const Station &st = s_.station;
    if (st.scanSerial) {
        board_.slotSeen(r->slot, r->serial, SlotState::Waiting, "scan the handset's label");
        say(stderr, r->slot + ": scan the handset's label  (or: " + r->slot + " scan LABEL)");
        std::optional<std::string> label = board_.scanWait(r->slot, r->wakeFd[0]);
        if (!label)
            return waitEnded(r, "its label");
        std::string mismatch = labelMismatch(*label, bridge->handsetSerial());
        if (!mismatch.empty()) {
            say(stderr, r->slot + ": not tested: " + mismatch);
            return recordNotTested(s_.items, st, "not tested: " + mismatch);
        }
        say(stderr, r->slot + ": label " + serialShown(*label) + " is the handset's");
    }
    std::string why;
    Readiness ready = handsetReadiness(
        *bridge, s_.profile.requirements, st.bootMs, r->wakeFd[0],
        [this, r, &st] {
            say(stderr, r->slot + ": booting: waiting up to " + secondsText(st.bootMs) +
                            " for its boot to complete");
            board_.slotSeen(r->slot, r->serial, SlotState::Waiting, "booting");
        },
        &why);
    if (ready == Readiness::Ended)
        return waitEnded(r, "its boot");
    if (ready == Readiness::Unfit) {
        say(stderr, r->slot + ": not tested: " + why);
        return recordNotTested(s_.items, st, "not tested: " + why);
    }
    board_.slotSeen(r->slot, r->serial, SlotState::Waiting, "starting");
    return std::nullopt;
}

// The slot's run, or none when the station could not run it (its set-up: no relay for the
// handset), which the slot shows.
std::optional<Record> Line::slotRecord(SlotRun *r, station::Bridge *bridge) {
    const Station &st = s_.station;
    // The process's signals, and the operator's abort of this slot's run besides: a first
    // request either way.
    const Control &process = s_.control;
    Control sig = process;
    sig.aborts = [&process, r] {
        int n = process.aborts ? process.aborts() : 0;
        return std::max(n, r->operatorAbort ? 1 : 0);
    };
    sig.abortWhy = [&process, r] {
        if (process.aborts && process.aborts() > 0 && process.abortWhy)
            return process.abortWhy();
        return std::string("the operator (") + r->slot + " abort)";
    };
    station::Server server;
    std::string why;
    // The run's serial is the handset's own: one that names no unit is refused before the relay
    // is made ready, the run kept under no serial.
    bool attached = bridge->attach(&why);
    // A golden handset runs the golden profile, in any slot.
    bool golden = attached && goldenSerial(st, bridge->handsetSerial());
    const std::vector<TestSpec> &items = golden ? s_.goldenItems : s_.items;
    if (attached && !golden) {
        std::string refused = serialRefusal(s_.profile, st, bridge->handsetSerial());
        if (!refused.empty()) {
            say(stderr, r->slot + ": refused: " + refused);
            return recordRefused(s_.items, st, "refused: " + refused);
        }
        // A slot no golden handset has verified (since the line started, or within the station's
        // every_h) tests no other handset.
        if (!st.golden.serials.empty() && golden_.locked(r->slot, station::waitNowMs())) {
            say(stderr, r->slot + ": not tested: " + kGoldenLocked);
            return recordNotTested(s_.items, st, std::string("not tested: ") + kGoldenLocked);
        }
    }
    if (attached) {
        std::optional<Record> unfit = slotUnfit(r, bridge);
        if (unfit)
            return unfit;
    }
    if (attached && !golden) {
        // The unit due here at all: the retest limit, the factory's check.
        CheckAsk ask{bridge->handsetSerial(), st.name,         r->slot,
                     s_.profile.name,         s_.profile.hash, s_.operatorName};
        std::string due =
            factoryGate(toFactory() ? &s_.factory : nullptr, st, s_.store, ask, &r->notes);
        for (const std::string &n : r->notes)
            say(stderr, r->slot + ": " + n);
        if (!due.empty()) {
            say(stderr, r->slot + ": " + due);
            return recordNotTested(s_.items, st, due);
        }
    }
    if (!attached || !station::bridgeConnect(bridge, &server, &why)) {
        if (bridge->stationFault()) {
            say(stderr, r->slot + ": not run: " + why);
            board_.slotSeen(r->slot, r->serial, SlotState::Waiting, "not run: " + why);
            return std::nullopt;
        }
        say(stderr, r->slot + ": " + why);
        std::string gone = r->goneReason();
        return recordWithoutRun(items, st, Result::Skip,
                                "no link to the daemon (" + (gone.empty() ? why : gone) + ")");
    }
    server.interruptOn(r->wakeFd[0]);
    std::string waitedWhy;
    station::Status waited = daemonAwait(
        &server, *bridge, st.daemonStart, st.connectMs,
        [this, r](const std::string &command) {
            say(stderr, r->slot + ": no daemon at the relay: starting it (" + command + ")");
            board_.slotSeen(r->slot, r->serial, SlotState::Waiting, "starting the daemon");
        },
        &waitedWhy);
    server.interruptOn(-1);
    if (waited != station::Status::Ok) {
        bool signalled = sig.aborts && sig.aborts() > 0;
        std::string gone = r->goneReason();
        std::string what = "the daemon through the relay";
        if (signalled)
            why = "waiting for " + what + " ended by " + (sig.abortWhy ? sig.abortWhy() : "");
        else if (waited == station::Status::Interrupted && !gone.empty())
            why = gone;
        else
            why = waitedWhy;
        say(stderr, r->slot + ": waiting for " + what + ": " + why);
        return recordWithoutRun(items, st, signalled ? Result::Aborted : Result::Skip,
                                "no daemon connected (" + why + ")");
    }
    std::string model = bridge->property("ro.product.model");
    board_.runStarted(r->slot, bridge->handsetSerial(), model, static_cast<int>(items.size()));

    std::string slot = r->slot;
    Operator op;
    op.unansweredFails = s_.profile.unansweredFails;
    int askFd = r->wakeFd[0];
    op.ask = [this, slot, askFd](const std::string &row, const std::string &q, int ms,
                                 std::string *why) {
        say(stderr, slot + ": " + q + " [y/n]  (answer: " + slot + " " + row + " y|n)");
        Answer a = board_.ask(slot, row, q, ms, askFd, why);
        if (a == Answer::Unasked) {
            say(stderr, slot + ": " + row + ": the question could not be asked: " + *why);
            return a;
        }
        const char *how = a == Answer::Yes           ? "y (answered)"
                          : a == Answer::No          ? "n (answered)"
                          : a == Answer::Interrupted ? "(interrupted)"
                                                     : "(no answer)";
        say(stderr, slot + ": " + row + ": " + how);
        return a;
    };
    // What the operator is told is the step of the row it came from.
    op.tell = [this, slot](const std::string &row, const std::string &text) {
        say(stderr, "  >> " + slot + ": " + text);
        board_.rowStarted(slot, row, text);
    };
    op.key = [this, slot](const std::string &key) { board_.keyWaiting(slot, key); };
    Control control = sig;
    control.abortFd = r->wakeFd[0];
    control.linkGone = [r] { return r->goneReason(); };
    RunSetup setup;
    setup.station = &st;
    setup.op = &op;
    setup.control = &control;
    setup.overlap = golden ? s_.goldenProfile.overlap : s_.profile.overlap;
    setup.onRowStart = [this, slot](const Row &row) { board_.rowStarted(slot, row.name, ""); };
    setup.onRow = [this, slot](const Row &row) { board_.rowEnded(slot, row); };
    RfSetup rf = rfSetupFor(st, slot, tester_.get(),
                            [bridge](const std::string &command, int ms, int abortFd) {
                                return bridge->shellRun(command, ms, abortFd);
                            });
    setup.rf = &rf;
    // The run's evidence through the bridge: marked now, taken after the last row.
    EvidencePlan plan = evidencePlan(st, s_.profile);
    BridgeFiles files(*bridge);
    EvidenceStart marks = evidenceMark(&files, plan);
    setup.mirrorLog = plan.when != AttachWhen::Never;
    Record rec = runTests(server, items, setup);
    files.abortFd = sig.atOnceFd;
    evidenceTake(&rec, &files, marks, plan);
    return rec;
}

void Line::finish(SlotRun *r, Record rec, station::Bridge *bridge) {
    // The bridge's name is the socket's, never the unit's: a handset without a serial of its
    // own was refused, and its record has none.
    rec.handsetSerial = bridge->handsetSerial();
    rec.bridgeSerial = r->serial;
    rec.serial = rec.outcome == Outcome::Refused ? "" : rec.handsetSerial;
    rec.golden = goldenSerial(s_.station, rec.serial);
    const Profile &profile = rec.golden ? s_.goldenProfile : s_.profile;
    rec.profileName = profile.name;
    rec.profileSha256 = profile.hash;
    rec.operatorName = s_.operatorName;
    // The operator's retest: said in the record, so that the yield can count it apart.
    if (r->retest) {
        std::string retest = "retest of " + serialShown(rec.handsetSerial) + " by the operator";
        rec.reason = rec.reason.empty() ? retest : rec.reason + "; " + retest;
        rec.notes.push_back(retest);
    }
    rec.notes.insert(rec.notes.begin(), r->notes.begin(), r->notes.end());
    rec.mode = s_.mode;
    rec.slot = r->slot;
    std::string goldenLine;
    if (rec.golden) {
        // Judged before it is stored (its verdict with it); an accepted run unlocks its slot.
        goldenJudge(s_.station.golden, s_.store, s_.station.storeMs, &rec);
        if (rec.goldenAccepted)
            golden_.verified(r->slot, station::waitNowMs());
        else
            golden_.doubted(r->slot);
        goldenLine = "; golden run " + rec.goldenCheck;
        say(stderr, r->slot + ": golden run " + rec.goldenCheck);
    }
    board_.runEnded(r->slot, rec);
    if (rec.golden)
        board_.runVerified(r->slot, rec.goldenCheck);
    board_.runInstruction(r->slot, afterRunInstruction(s_.station, rec.outcome));
    std::string who = "requester line: " + r->slot + ": ";
    if (!s_.reports.empty()) {
        std::string base = s_.reports + "/" + lineReportName(rec.serial, rec.startMs, rec.runId);
        std::string error;
        if (!writeOutput(base + ".json", reportJson(rec), &error))
            say(stderr, who + "can't write the JSON report " + error);
        // The attachments' files are in the folder of the report's name beside it.
        if (!writeOutput(base + ".xml", reportJunit(rec, base), &error))
            say(stderr, who + "can't write the JUnit report " + error);
        // The attachments in a directory of the report's name beside it.
        if (!writeAttachments(base, rec, &error))
            say(stderr, who + "can't write the run's attachments " + error);
    }
    // The end line comes once the run is stored: a run stored nowhere says so there and on its
    // tile, not only on standard error.
    std::string notStored;
    if (!s_.store.empty())
        storeAfterRun(rec, s_.store, s_.spool, s_.station.storeMs, rec.exitStatus, who,
                      r->slot + ": ", &notStored);
    if (!notStored.empty())
        board_.runNotStored(r->slot, notStored);
    say(stdout, r->slot + " " + serialShown(rec.serial) + " " + outcomeWord(rec) + ": " +
                    summaryLine(rec) + goldenLine +
                    (notStored.empty() ? "" : "; not stored: " + notStored));
    // Told to the factory after the end line: a factory slow to answer holds up no operator.
    if (toFactory() && s_.factory.settings.publish) {
        bool kept = true;
        std::string line = factoryAfterRun(s_.factory, rec, &kept);
        say(kept ? stdout : stderr, (kept ? r->slot + ": " : who) + line);
    }
}

void Line::runSlot(SlotRun *r) {
    board_.slotSeen(r->slot, r->serial, SlotState::Waiting, r->retest ? "retest" : "starting");
    std::optional<Outcome> outcome;
    std::string reason;
    {
        station::Bridge bridge(s_.adb, r->serial, s_.relays);
        std::optional<Record> rec = slotRecord(r, &bridge);
        bridge.removeForward();
        if (rec) {
            outcome = rec->outcome;
            reason = rec->reason;
            finish(r, std::move(*rec), &bridge);
        }
    }
    r->runOver = true;
    if (outcome)
        afterRun(r, *outcome, reason);
    r->ended = true;
    wake(wake_[1]);
}

long Line::listedTransport(const std::string &serial) {
    std::lock_guard<std::mutex> g(listLock_);
    for (const BridgeDevice &d : list_)
        if (d.serial == serial && d.state == "device")
            return d.transport;
    return -1;
}

bool Line::pause(int ms) {
    for (int waited = 0; waited < ms && !stopping_; waited += 50)
        usleep(50000);
    return !stopping_;
}

void Line::afterRun(SlotRun *r, Outcome outcome, const std::string &reason) {
    if (stopping_)
        return;
    const Station &st = s_.station;
    if (outcome == Outcome::LinkLost) {
        // A daemon that stopped answering on a handset still on the bridge; one that left (or
        // whose server ended) is the operator's to plug in again.
        bool left = !r->goneReason().empty() ||
                    reason.find("left the bridge") != std::string::npos ||
                    reason.find("server ended") != std::string::npos;
        long t = listedTransport(r->serial);
        if (st.recoverReboot && !left && t >= 0 && (t == 0 || t == r->transport))
            recoverHandset(r);
        return;
    }
    if (st.afterRun == AfterRun::Leave)
        return;
    bool off = st.afterRun == AfterRun::PowerOff;
    // Its return from the reboot is its own: the result stays, no new run. A handset powered
    // off keeps its tile once it left.
    if (off)
        r->keepTile = true;
    else
        r->comebackUntilMs = station::waitNowMs() + st.bootMs + kRebindMs;
    board_.slotAfter(r->slot, off ? "powering off" : "rebooting");
    std::string why;
    if (!handsetPower(s_.adb, r->serial, off, &why)) {
        r->keepTile = false;
        r->comebackUntilMs = 0;
        std::string what = off ? "not powered off: " : "not rebooted: ";
        say(stderr, "requester line: " + r->slot + ": " + what + why);
        board_.slotAfter(r->slot, what + why);
    }
}

// The handset rebooted and waited for: back on the bridge (under another transport, or after
// it was seen gone) with sys.boot_completed 1, within the station's boot_ms. One that does not
// come back is unavailable until it is plugged in again.
void Line::recoverHandset(SlotRun *r) {
    const Station &st = s_.station;
    say(stderr, "requester line: " + r->slot + ": recovering: rebooting the handset");
    board_.slotAfter(r->slot, "recovering");
    long before = r->transport;
    std::string why;
    bool back = false;
    if (!handsetPower(s_.adb, r->serial, false, &why)) {
        why = "the reboot could not be sent: " + why;
    } else {
        int64_t end = station::waitNowMs() + st.bootMs;
        bool seenGone = false, listed = false;
        while (!back && station::waitNowMs() < end && pause(250)) {
            long t = listedTransport(r->serial);
            seenGone = seenGone || t < 0;
            listed = t >= 0 && (seenGone || (t != 0 && t != before));
            if (!listed)
                continue;
            AdbResult p =
                adbRun(s_.adb, {"-s", r->serial, "shell", "getprop sys.boot_completed"}, 5000);
            back = p.status == 0 && station::trimmed(p.out) == "1";
        }
        std::string within = std::to_string((st.bootMs + 999) / 1000) + " s of its reboot";
        why = listed ? "not booted within " + within + " (sys.boot_completed)"
                     : "not back on the bridge within " + within;
    }
    if (stopping_)
        return;
    // Listed again: kept in its slot under its new transport, not run by itself. One away is
    // the operator's to plug in again, which runs it.
    if (listedTransport(r->serial) >= 0)
        r->comebackUntilMs = station::waitNowMs() + kRebindMs;
    if (back) {
        say(stderr, "requester line: " + r->slot + ": recovered");
        board_.slotAfter(r->slot, "recovered");
        return;
    }
    r->keepTile = true;
    say(stderr, "requester line: " + r->slot + ": unavailable: " + why);
    board_.slotAfter(r->slot, "unavailable: " + why);
}

std::unique_ptr<SlotRun> Line::slotStarted(const std::string &slot, const BridgeDevice &d,
                                           bool retest) {
    auto r = std::make_unique<SlotRun>();
    r->slot = slot;
    r->retest = retest;
    r->serial = d.serial;
    r->transport = d.transport;
    if (pipe2(r->wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(stderr, "requester line: " + slot + ": no pipe: " + strerror(errno));
        return nullptr;
    }
    SlotRun *raw = r.get();
    try {
        r->thread = std::thread([this, raw] { runSlot(raw); });
    } catch (const std::system_error &e) {
        say(stderr, "requester line: " + slot + ": no thread: " + e.what());
        return nullptr;
    }
    return r;
}

// The slots against the bridge's last list: runs started for handsets new in a free slot, the
// runs of handsets gone ended as lost links, ended slots emptied once their handset left.
void Line::reconcile(bool stopping) {
    std::vector<BridgeDevice> list;
    bool restarted = listTaken(&list);
    int64_t now = station::waitNowMs();
    if (restarted)
        serverEnded(now);
    handsetsGone(list, now);
    handsetsPlaced(list, stopping);
    lostLinksEmptied(now);
}

// The last list, and whether the server ended before it.
bool Line::listTaken(std::vector<BridgeDevice> *list) {
    std::lock_guard<std::mutex> g(listLock_);
    *list = list_;
    bool restarted = restarted_;
    restarted_ = false;
    return restarted;
}

// Every handset left with the server; a run in progress ends as a lost link, an ended slot waits
// a while for its handset to be listed again.
void Line::serverEnded(int64_t now) {
    for (auto &e : runs_) {
        SlotRun *r = e.second.get();
        if (!r->ended)
            r->gone("link lost: the bridge's server ended");
        r->transport = 0;
        r->unboundMs = now;
    }
}

// The runs whose handset is no longer listed: one in progress ends as a lost link; an ended one
// lets go of its slot (a lost link stays shown until a handset is in the slot again; another
// result goes with its handset).
void Line::handsetsGone(const std::vector<BridgeDevice> &list, int64_t now) {
    // A handset back from its own reboot or a loose cable comes under another transport.
    auto listed = [&](const SlotRun &r) -> const BridgeDevice * {
        bool comeback = now < r.comebackUntilMs;
        for (const BridgeDevice &d : list)
            if (d.serial == r.serial && d.state == "device" &&
                (r.transport == 0 || d.transport == 0 || d.transport == r.transport || comeback))
                return &d;
        return nullptr;
    };
    for (auto it = runs_.begin(); it != runs_.end();) {
        SlotRun &r = *it->second;
        const BridgeDevice *d = listed(r);
        if (d && r.transport == 0)
            r.transport = d->transport; // listed again after the restart: still there
        if (d && d->transport != 0 && d->transport != r.transport && r.ended) {
            // Back by itself: its slot keeps the result.
            r.transport = d->transport;
            r.comebackUntilMs = 0;
            if (!r.leftMidRun && s_.station.afterRun == AfterRun::Reboot &&
                !lostLinkShown(board_.slotView(it->first)))
                board_.slotAfter(it->first, "rebooted");
        }
        bool there = d != nullptr || (r.transport == 0 && now - r.unboundMs < kRebindMs) ||
                     (r.ended && now < r.comebackUntilMs);
        if (there) {
            ++it;
            continue;
        }
        if (!r.ended) {
            r.gone("link lost: the handset left the bridge");
            if (!r.runOver && !r.leftMidRun) {
                r.leftMidRun = true;
                r.comebackUntilMs = now + kLooseCableMs;
            }
            ++it;
            continue;
        }
        std::string slot = it->first;
        bool keep = r.keepTile;
        if (keep && s_.station.afterRun == AfterRun::PowerOff &&
            board_.slotView(slot).state == SlotState::Ended &&
            !lostLinkShown(board_.slotView(slot)))
            board_.slotAfter(slot, "powered off");
        it = runs_.erase(it); // joins its thread, closes its pipe
        // The run ended: what its slot shows decides whether it stays.
        if (!keep && !lostLinkShown(board_.slotView(slot)))
            board_.slotGone(slot);
        else if (s_.station.slots.empty())
            board_.lostLinkKept(slot, now);
    }
}

// The handsets listed: a run started for one in the `device` state in a free slot; another
// shown (waiting, outside every named slot); a slot shown before and now without its handset
// emptied.
void Line::handsetsPlaced(const std::vector<BridgeDevice> &list, bool stopping) {
    std::set<std::string> shown;
    for (const BridgeDevice &d : list) {
        std::string slot = slotOf(s_.station.slots, d);
        if (slot.empty()) {
            // Outside every named slot: shown by its serial, not run.
            shown.insert(d.serial);
            board_.slotSeen(d.serial, d.serial, SlotState::Outside, d.state);
            continue;
        }
        if (runs_.count(slot))
            continue;
        if (d.state == "device" && !stopping) {
            std::unique_ptr<SlotRun> r = slotStarted(slot, d);
            if (r)
                runs_[slot] = std::move(r);
            continue;
        }
        shown.insert(slot);
        board_.slotSeen(slot, d.serial, SlotState::Waiting, d.state);
    }
    // A slot that showed a handset without a run, and this list has none shown in it: emptied.
    for (const SlotView &v : board_.slotViews())
        if (handsetShown(v) && !runs_.count(v.name) && !shown.count(v.name))
            board_.slotGone(v.name);
}

// A lost link kept on a slot of a handset's own long enough, and no run in it since, is emptied.
void Line::lostLinksEmptied(int64_t now) {
    for (const SlotView &v : board_.slotViews())
        if (v.lostSinceMs != 0 && !runs_.count(v.name) && now - v.lostSinceMs >= kLostShownMs)
            board_.slotGone(v.name);
}

void Line::answerLine(const std::string &text) {
    std::string line = station::trimmed(text);
    if (line.empty())
        return;
    std::string slot, row, action;
    bool yes = false;
    std::string label;
    if (parseScanLine(line, &slot, &label)) {
        std::string why;
        if (!board_.scanned(slot, label, &why))
            say(stderr, "requester line: " + why + ": \"" + shortName(line) + "\" left out");
        return;
    }
    if (parseControlLine(line, &slot, &action)) {
        std::string why;
        if (!board_.control(slot, action, &why))
            say(stderr, "requester line: " + why + ": \"" + shortName(line) + "\" left out");
        return;
    }
    if (!parseAnswerLine(line, &slot, &row, &yes)) {
        say(stderr, "requester line: expected \"SLOT ROW y|n\", \"SLOT y|n\", \"SLOT retest\", "
                    "\"SLOT abort\" or \"SLOT scan LABEL\", got \"" +
                        shortName(line) + "\"");
        return;
    }
    std::string why;
    if (!board_.answer(slot, row, yes, &why))
        say(stderr, "requester line: " + why + ": \"" + shortName(line) + "\" left out");
}

// The reports the factory did not take, published again from the line's start and every
// retry_ms, until the line ends.
void Line::deliverOutbox() {
    std::unique_lock<std::mutex> g(outboxLock_);
    while (!outboxStop_) {
        g.unlock();
        int delivered = 0, left = 0;
        std::string why, error;
        if (!outboxDeliver(s_.factory, &delivered, &left, &why, &error))
            say(stderr, "requester line: " + error);
        else if (delivered > 0)
            say(stdout, "requester line: " + std::to_string(delivered) +
                            " reports published to the factory from the outbox" +
                            (left ? ", " + std::to_string(left) + " left (" + why + ")" : ""));
        g.lock();
        outboxWake_.wait_for(g, std::chrono::milliseconds(s_.factory.settings.retryMs),
                             [this] { return outboxStop_; });
    }
}

// From the view's thread or the answers': handed to the main loop, which alone changes the
// slots' runs, and waited for.
bool Line::controlGiven(const std::string &slot, const std::string &action, std::string *why) {
    if (action != "retest" && action != "abort") {
        *why = "no control \"" + shortName(action) + "\" (retest, abort)";
        return false;
    }
    auto c = std::make_shared<PendingControl>();
    c->slot = slot;
    c->action = action;
    std::unique_lock<std::mutex> g(controlLock_);
    if (controlsClosed_) {
        *why = "the line is ending";
        return false;
    }
    controls_.push_back(c);
    wake(wake_[1]);
    if (!controlDone_.wait_for(g, std::chrono::milliseconds(kControlWaitMs),
                               [&] { return c->done; })) {
        *why = "the line did not take it in time";
        return false;
    }
    *why = c->why;
    return c->taken;
}

void Line::controlsTaken() {
    std::deque<std::shared_ptr<PendingControl>> taken;
    {
        std::lock_guard<std::mutex> g(controlLock_);
        taken.swap(controls_);
    }
    for (auto &c : taken) {
        std::string why;
        bool ok = controlTaken(c->slot, c->action, &why);
        std::lock_guard<std::mutex> g(controlLock_);
        c->taken = ok;
        c->why = why;
        c->done = true;
    }
    if (!taken.empty())
        controlDone_.notify_all();
}

bool Line::controlTaken(const std::string &given, const std::string &action, std::string *why) {
    // The slot as the board spells it: the name itself, else the one equal to it without
    // regard to case.
    std::string slot = given;
    std::vector<SlotView> views = board_.slotViews();
    bool known = false;
    for (const SlotView &v : views)
        known = known || v.name == given;
    for (const SlotView &v : views)
        if (!known && strcasecmp(v.name.c_str(), given.c_str()) == 0)
            slot = v.name;
    auto it = runs_.find(slot);
    SlotRun *r = it == runs_.end() ? nullptr : it->second.get();
    if (action == "abort") {
        if (!r || r->runOver) {
            *why = "no run of " + slot + " to abort";
            return false;
        }
        r->operatorAbort = true;
        wake(r->wakeFd[1]);
        say(stderr, "requester line: " + slot + ": aborted by the operator");
        return true;
    }
    if (r && !r->ended) {
        *why = r->runOver ? slot + " is recovering its handset: retest it once it is back"
                          : slot + " is running: abort it first";
        return false;
    }
    // The handset in the slot, on the bridge now: the ended run's, or one the slot shows.
    std::string serial = r ? r->serial : board_.slotView(slot).serial;
    BridgeDevice device;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(listLock_);
        for (const BridgeDevice &d : list_)
            if (!serial.empty() && d.serial == serial && d.state == "device" &&
                slotOf(s_.station.slots, d) == slot)
                device = d, found = true;
    }
    if (!found) {
        *why = "no handset in " + slot + " to retest";
        return false;
    }
    if (r) {
        runs_.erase(it); // its thread ended: joined
        it = runs_.end();
    }
    std::unique_ptr<SlotRun> again = slotStarted(slot, device, true);
    if (!again) {
        *why = slot + ": the retest could not start";
        return false;
    }
    runs_[slot] = std::move(again);
    say(stderr, "requester line: " + slot + ": retest by the operator");
    return true;
}

void Line::readAnswers() {
    std::vector<TextInput> inputs = s_.answers;
    while (!inputs.empty()) {
        std::vector<struct pollfd> p;
        p.push_back({answersStop_[0], POLLIN, 0});
        for (const TextInput &in : inputs)
            p.push_back({in.fd, POLLIN, 0});
        int n = poll(p.data(), p.size(), -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (p[0].revents & POLLIN))
            break;
        for (size_t i = 1; i < p.size(); i++) {
            if (!p[i].revents)
                continue;
            TextInput &in = inputs[i - 1];
            if (textInputRead(&in, [this](const std::string &line) { answerLine(line); }))
                continue;
            say(stderr, "requester line: " + in.name + " ended: no more answers from it");
            inputs.erase(inputs.begin() + static_cast<long>(i - 1));
            break;
        }
    }
    for (TextInput &in : inputs)
        textInputClose(&in);
}

int Line::run() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(answersStop_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "requester line: pipe: %s\n", strerror(errno));
        return 1;
    }
    for (const SlotSpec &slot : s_.station.slots)
        board_.slotDeclare(slot.name);
    board_.onControl([this](const std::string &slot, const std::string &action, std::string *why) {
        return controlGiven(slot, action, why);
    });
    // The tester is asked who it is once, at the line's start; its runs keep the answer. One
    // that does not answer now is asked again by the first RF row that needs it.
    if (s_.station.tester.given() && hasRfRows(s_.items)) {
        tester_ = std::make_unique<Tester>(s_.station.tester);
        std::string why;
        if (tester_->identify(&why))
            say(stdout, "tester " + s_.station.tester.address() + ": " + tester_->idn());
        else
            say(stderr, "requester line: " + why);
    }

    ViewServer view;
    if (s_.view) {
        std::string url, error;
        if (!view.start(&board_, s_.viewAddress, s_.viewPort, s_.station.viewHosts, &url, &error)) {
            fprintf(stderr, "requester line: the view at %s:%d: %s\n", s_.viewAddress.c_str(),
                    s_.viewPort, error.c_str());
            return 1;
        }
        say(stdout, "view: " + url);
    }

    std::thread answers;
    if (!s_.answers.empty())
        answers = std::thread([this] { readAnswers(); });
    std::thread outbox;
    if (toFactory() && s_.factory.settings.publish)
        outbox = std::thread([this] { deliverOutbox(); });

    BridgeFollow follow(
        s_.adb,
        [this](const std::vector<BridgeDevice> &list, bool restarted) {
            {
                std::lock_guard<std::mutex> g(listLock_);
                list_ = list;
                restarted_ = restarted_ || restarted;
            }
            wake(wake_[1]);
        },
        [](const std::string &note) { say(stderr, "requester line: " + note); });
    std::string error;
    int status = 4;
    if (!follow.start(&error)) {
        fprintf(stderr, "requester line: %s\n", error.c_str());
        status = 1;
    } else {
        say(stdout, "line " + (s_.station.name.empty() ? std::string("-") : s_.station.name) +
                        ", profile " + s_.profile.name + ", " + std::to_string(s_.items.size()) +
                        " tests; following the bridge");
    }

    // Until the first signal: the lists followed, the slots run.
    bool stopping = status != 4;
    while (!stopping) {
        struct pollfd p[2] = {{wake_[0], POLLIN, 0}, {s_.control.abortFd, POLLIN, 0}};
        int n = poll(p, s_.control.abortFd >= 0 ? 2 : 1, 1000);
        if (n < 0 && errno != EINTR) {
            // No signal ended it: the line can't wait on anything, a fault of its own.
            say(stderr,
                std::string("requester line: can't wait for the bridge or a signal: poll: ") +
                    strerror(errno));
            status = 1;
            break;
        }
        drain(wake_[0]);
        stopping = s_.control.aborts && s_.control.aborts() > 0;
        if (!stopping)
            controlsTaken();
        reconcile(stopping);
    }
    // No control is taken from now on: those waiting are told.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> g(controlLock_);
        controlsClosed_ = true;
        for (auto &c : controls_) {
            c->why = "the line is ending";
            c->done = true;
        }
        controls_.clear();
    }
    controlDone_.notify_all();
    // Every running slot aborts (the runner sees the signal); the waits of each end at once.
    for (auto &e : runs_)
        wake(e.second->wakeFd[1]);
    for (;;) {
        bool running = false;
        for (auto &e : runs_)
            running = running || !e.second->ended;
        if (!running)
            break;
        station::waitFor(wake_[0], POLLIN, station::waitNowMs() + 1000, -1);
        drain(wake_[0]);
    }
    runs_.clear();
    follow.stop();
    wake(answersStop_[1]);
    if (answers.joinable())
        answers.join();
    {
        std::lock_guard<std::mutex> g(outboxLock_);
        outboxStop_ = true;
    }
    outboxWake_.notify_all();
    if (outbox.joinable())
        outbox.join();
    board_.close();
    view.stop();
    for (int fd : {wake_[0], wake_[1], answersStop_[0], answersStop_[1]})
        close(fd);
    if (status == 4 && s_.control.abortWhy)
        say(stderr, "requester line: ended by " + s_.control.abortWhy());
    return status;
}

} // namespace

int lineRun(const LineSetup &setup) {
    Line line(setup);
    return line.run();
}

} // namespace station
