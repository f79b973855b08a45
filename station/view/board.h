// The line's board: what the operator sees of every slot (the handset in it, the test running,
// its progress, the result) and the questions the slots' runs wait on. The line writes to it from
// each slot's thread; the live view, the terminal and the answer stream read it and answer its
// questions. Every member is safe to call from any thread.
#pragma once

#include "model/record.h"
#include "run/sequence.h"

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace station {

// A slot's state, as the tile shows it.
enum class SlotState {
    Empty,   // no handset in it
    Waiting, // a handset in it, not ready yet (offline, unauthorized, the relay starting)
    Running,
    Ended,   // its run ended: the result stays until the handset leaves
    Outside, // a handset in no named slot: shown, not run
};
const char *slotStateName(SlotState s); // "empty", "waiting", "running", "ended", "outside"

// What a slot shows, as the line reconciles it with the bridge's list: a copy, taken under the
// board's lock.
struct SlotView {
    std::string name;
    SlotState state = SlotState::Empty;
    std::string serial;      // the handset in it, as the bridge names it ("" none)
    std::string outcome;     // its run's, as the snapshot says it ("" until one ends)
    int64_t lostSinceMs = 0; // its handset left, its lost link kept since (the line's clock), or 0
};

struct BoardInfo {
    std::string station, profile;
    int64_t startMs = 0; // the line's start, UTC ms
    bool sound = false;  // the page sounds when a slot asks or its run ends
};

// An operator's control of a slot from the view or the terminal: "retest" (run the slot's
// handset again now) or "abort" (end its run). The line's handler: true when taken, else false
// with why.
using SlotControl =
    std::function<bool(const std::string &slot, const std::string &action, std::string *why)>;

class Board {
  public:
    explicit Board(BoardInfo info);

    // Slots. A named slot is declared at the start and stays (Empty when no handset is in it); a
    // slot that is a handset's own (no named slots) or a handset outside every slot comes with
    // slotSeen and goes with slotGone.
    void slotDeclare(const std::string &slot);
    void slotSeen(const std::string &slot, const std::string &serial, SlotState state,
                  const std::string &note = "");
    void slotGone(const std::string &slot);
    // The ended run's handset left and its lost link stays shown, kept since `sinceMs` (the
    // caller's clock) until the slot is seen again or gone (a slot the board has not: nothing). The
    // snapshot does not change.
    void lostLinkKept(const std::string &slot, int64_t sinceMs);
    // The slot as it is (an empty, unnamed one when the board has no such slot), and every slot
    // in the order declared, then seen.
    SlotView slotView(const std::string &slot) const;
    std::vector<SlotView> slotViews() const;
    // A run in the slot: `serial` the run's (the handset's own, ro.serialno; "" when it has none:
    // the slot shows the bridge's), `model` as the handset says (ro.product.model, "" unknown),
    // `rows` the rows it will run.
    void runStarted(const std::string &slot, const std::string &serial, const std::string &model,
                    int rows);
    // The row that runs now (`step`: what it does, "" for none) and each row as it ends.
    void rowStarted(const std::string &slot, const std::string &row, const std::string &step);
    void rowEnded(const std::string &slot, const Row &row);
    // What the slot's row waits for on the handset: the key to press ("" when it waits no more).
    void keyWaiting(const std::string &slot, const std::string &key);
    // The run's end: its serial, outcome, failed rows with their reasons; counted in the strip.
    void runEnded(const std::string &slot, const Record &rec);
    // The ended run could be stored nowhere: its tile's note says "not stored: WHY".
    void runNotStored(const std::string &slot, const std::string &why);
    // The record of the ended run `runId` as runEnded had it, while its tile shows it (until the
    // slot's next run or its handset leaves); nullptr for any other. The live view serves its
    // report and attachments from it.
    std::shared_ptr<const Record> endedRun(const std::string &runId) const;
    // What the ended run's verification found (a golden handset's run): its tile's note.
    void runVerified(const std::string &slot, const std::string &check);
    // What the operator does with the slot's handset now its run ended ("passed: remove it").
    void runInstruction(const std::string &slot, const std::string &text);
    // What the station does with the slot's handset after its run ("rebooting", "recovering",
    // "unavailable: WHY"; "" nothing). Kept until the slot shows another handset or run.
    void slotAfter(const std::string &slot, const std::string &text);

    // The operator's controls: the line's handler (set before the view serves), and a control
    // given to it (false with why when none is set or it refuses).
    void onControl(SlotControl handler);
    bool control(const std::string &slot, const std::string &action, std::string *why);

    // A question of `slot`'s row `row`, waited on until answered (answer()), timeoutMs passes
    // (None) or abortFd (when not -1) becomes readable (Interrupted). Several slots may ask at
    // once; a slot asks one question at a time. Unasked, with the reason in `why` (when given),
    // when the question could not be put on the board (no descriptor for its wake-up).
    Answer ask(const std::string &slot, const std::string &row, const std::string &question,
               int timeoutMs, int abortFd, std::string *why = nullptr);
    // Answers the question `id` (from the view), or the one of `slot` and `row` (the terminal,
    // the answer stream: "SLOT ROW y|n"; `row` "": the slot's one question waiting, "SLOT y|n").
    // The slot's name is taken without regard to case when no slot is spelled so. True when a
    // question waited for it: that question takes it and no other, once; false when none waits
    // (already answered, ended, never asked), when several wait for a "SLOT y|n" or the name may
    // be several slots: then `why` (when given) says so.
    bool answer(uint64_t id, bool yes);
    bool answer(const std::string &slot, const std::string &row, bool yes,
                std::string *why = nullptr);

    // The slot's run waits for its handset's label to be scanned (the station's "scan_serial"):
    // the board lists the slot among those waiting for a scan until scanned() gives it a label
    // (returned), `abortFd` (when not -1) becomes readable or the board closes (nullopt both).
    std::optional<std::string> scanWait(const std::string &slot, int abortFd);
    // A label scanned for `slot` (the view's field, "SLOT scan LABEL"), its name taken as
    // answer() takes it: true when the slot waits for one, which takes it; false with `why`.
    bool scanned(const std::string &slot, const std::string &label, std::string *why = nullptr);

    // The board as JSON text (below); `version` counts its changes.
    std::string snapshot() const;
    uint64_t version() const;
    // Waits until the version is past `seen` or timeoutMs passes, or until close(); returns the
    // version then.
    uint64_t waitChange(uint64_t seen, int timeoutMs) const;
    // Ends every wait (the line ends): waitChange returns at once from now on.
    void close();
    bool closed() const;

  private:
    struct Question {
        uint64_t id = 0;
        std::string slot, row, text;
        bool answered = false, yes = false;
        int wakeFd = -1;   // the asking thread's wake-up
        int64_t endMs = 0; // when it goes unanswered, the station's clock (waitNowMs)
    };
    struct Slot {
        std::string name, serial, model, row, step, key, note;
        std::string runSerial; // the run's, shown in place of the bridge's (`serial`) when set
        std::string instruction, after;
        SlotState state = SlotState::Empty;
        bool named = false;
        int done = 0, notRun = 0, rows = 0; // rows that ran, that ended without running, all
        int64_t startMs = 0, endMs = 0;
        int64_t lostSinceMs = 0; // lostLinkKept's; 0 when no lost link is kept
        std::string outcome;     // "" until it ends
        std::string reason;      // the record's reason
        std::vector<std::pair<std::string, std::string>> failed; // row, its detail
        std::shared_ptr<const Record> record; // the ended run's, while the tile shows it
    };
    Slot &slotLocked(const std::string &name);
    // The slot as it is with no handset: its name and whether it is named, nothing else.
    static void slotClear(Slot *s);
    static SlotView slotViewOf(const Slot &s);
    void changedLocked();
    void wakeLocked(const Question &q);

    BoardInfo info_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    uint64_t version_ = 0;
    uint64_t nextQuestion_ = 1;
    bool closed_ = false;
    std::vector<Slot> slots_; // in the order declared, then seen
    std::map<uint64_t, Question> questions_;
    struct Scan {
        int wakeFd = -1; // the waiting thread's wake-up
        bool scanned = false;
        std::string label;
    };
    std::map<std::string, Scan> scans_; // by slot
    // The slot's name as the board spells it (answer()'s rule); "" with `why` when it may be
    // several.
    std::string slotNameLocked(const std::string &slot, std::string *why) const;
    // The slot among `names` as spelled there: the name itself, else the one equal to it without
    // regard to case; false with `why` when it may be several.
    static bool spelledSlot(const std::set<std::string> &names, const std::string &slot,
                            std::string *name, std::string *why);
    SlotControl control_;
    std::mutex controlLock_; // held while the handler runs, never with lock_
    // The strip: the runs ended since the start, the handsets they ran (serials: a handset run
    // again counts once), the runs passed and failed (any other outcome), each serial's first
    // run that tested it and whether it passed (the first-pass yield), and the run times.
    int runs_ = 0, passed_ = 0, failed_ = 0, firstPassed_ = 0, firstRuns_ = 0;
    int notTested_ = 0; // runs not tested: neither passed nor failed
    double seconds_ = 0;
    std::set<std::string> handsetsRun_;
    std::map<std::string, bool> seenSerials_;
};

// The snapshot:
// {"station": S, "profile": S, "started": "2026-12-21T13:00:00Z", "now": "...", "version": N,
//  "strip": {"handsets": N, "runs": N, "passed": N, "failed": N, "first_pass_yield": X|null,
//            "mean_seconds": X|null},
//  "slots": [{"name": S, "named": B, "state": "empty|waiting|running|ended|outside",
//             "serial": S, "model": S, "note": S, "row": S, "step": S, "key": S,
//             "done": N, "not_run": N, "rows": N, "elapsed_seconds": X, "outcome": "pass|fail|
//             aborted|link-lost|refused" or "", "reason": S, "failed": [{"row": S, "detail": S}],
//             "run_id": S, "attachments": [{"name": S, "type": S, "size": N}]}],
// "handsets" counts serials, "runs" runs (passed and failed: runs); "mean_seconds" is a run's.
// "run_id" is an ended run's, whose report and attachments the view serves ("" for a slot with
// none), "attachments" that run's files.
// "done" counts the rows that ran, "not_run" those that ended without running (left out by a
// lost link or an abort), "failed" the rows failed so far. The slots come named ones first, as
// declared, then the others by name (a handset's own slot, one outside every slot: its serial).
//  "questions": [{"id": N, "slot": S, "row": S, "text": S, "left_ms": N}],
//  "scans": [{"slot": S}], "sound": B}   scans: the slots waiting for a label to be scanned
// "not_tested" in the strip counts the runs not tested (a requirement, a label), neither passed
// nor failed.
// A slot has besides "instruction" (what the operator does with its handset after the run) and
// "after" (what the station does with it: "rebooting", "recovering", "unavailable: WHY"); a
// question "left_ms", the time left to answer it when the snapshot was taken.
// Every text is a handset's or a file's, to be set as text, never as markup.

} // namespace station
