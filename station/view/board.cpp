// The line's board: a slot per handset place, the questions the runs wait on, and the strip of
// the line's counts; one lock over all of it, a version that counts its changes.
#include "view/board.h"

#include "link/wait.h"
#include "model/format.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <nlohmann/json.hpp>

namespace station {

// Holds the live picture of a line in memory: callers report handsets, runs and rows into slots,
// ask() parks its caller on a question until a reply, time-out, abort or close(), and snapshot()
// renders it all as JSON. One mutex covers the state, and the helpers ending in Locked expect it
// held. Each change ends in changedLocked(), which raises the version that waitChange() sleeps on,
// so a reader can alternate snapshot() and waitChange() without polling. The strip's totals grow
// only in runEnded().
const char *slotStateName(SlotState s) {
    switch (s) {
    case SlotState::Empty:
        return "empty";
    case SlotState::Waiting:
        return "waiting";
    case SlotState::Running:
        return "running";
    case SlotState::Ended:
        return "ended";
    case SlotState::Outside:
        return "outside";
    }
    return "empty";
}

Board::Board(BoardInfo info) : info_(std::move(info)) {}

// A name not seen before gets a slot here, so reports need no slotDeclare() first and names stay
// unique. Callers use the reference only while they hold the lock.
Board::Slot &Board::slotLocked(const std::string &name) {
    for (Slot &s : slots_)
        if (s.name == name)
            return s;
    slots_.push_back(Slot());
    slots_.back().name = name;
    return slots_.back();
}

void Board::slotClear(Slot *s) {
    Slot empty;
    empty.name = s->name;
    empty.named = s->named;
    *s = empty;
}

// Called with lock_ held, after the change itself: a woken waiter must find the new version and
// the new state together.
void Board::changedLocked() {
    version_++;
    changed_.notify_all();
}

void Board::slotDeclare(const std::string &slot) {
    std::lock_guard<std::mutex> g(lock_);
    slotLocked(slot).named = true;
    changedLocked();
}

void Board::slotSeen(const std::string &slot, const std::string &serial, SlotState state,
                     const std::string &note) {
    std::lock_guard<std::mutex> g(lock_);
    Slot &s = slotLocked(slot);
    if (s.serial != serial) {
        // Another handset: nothing of the one before stays.
        slotClear(&s);
        s.serial = serial;
    }
    s.state = state;
    s.note = note;
    s.after.clear();   // what the station did with the handset before is over
    s.lostSinceMs = 0; // a handset is in it: no lost link is kept any more
    changedLocked();
}

void Board::slotGone(const std::string &slot) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->name != slot)
            continue;
        if (it->named)
            slotClear(&*it);
        else
            slots_.erase(it);
        break;
    }
    changedLocked();
}

void Board::lostLinkKept(const std::string &slot, int64_t sinceMs) {
    std::lock_guard<std::mutex> g(lock_);
    for (Slot &s : slots_)
        if (s.name == slot)
            s.lostSinceMs = sinceMs;
}

SlotView Board::slotViewOf(const Slot &s) {
    SlotView v;
    v.name = s.name;
    v.state = s.state;
    v.serial = s.serial;
    v.outcome = s.outcome;
    v.lostSinceMs = s.lostSinceMs;
    return v;
}

SlotView Board::slotView(const std::string &slot) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const Slot &s : slots_)
        if (s.name == slot)
            return slotViewOf(s);
    SlotView none;
    none.name = slot;
    return none;
}

std::vector<SlotView> Board::slotViews() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<SlotView> all;
    for (const Slot &s : slots_)
        all.push_back(slotViewOf(s));
    return all;
}

void Board::runStarted(const std::string &slot, const std::string &serial, const std::string &model,
                       int rows) {
    std::lock_guard<std::mutex> g(lock_);
    Slot &s = slotLocked(slot);
    // A run anew in the handset's slot: only the bridge's serial of it stays.
    std::string bridgeSerial = s.serial;
    slotClear(&s);
    s.serial = bridgeSerial;
    s.state = SlotState::Running;
    s.runSerial = serial;
    s.model = model;
    s.rows = rows;
    s.startMs = utcNowMs();
    changedLocked();
}

void Board::rowStarted(const std::string &slot, const std::string &row, const std::string &step) {
    std::lock_guard<std::mutex> g(lock_);
    Slot &s = slotLocked(slot);
    s.row = row;
    s.step = step;
    changedLocked();
}

void Board::rowEnded(const std::string &slot, const Row &row) {
    std::lock_guard<std::mutex> g(lock_);
    Slot &s = slotLocked(slot);
    // A row left out (the link lost, the run aborted before it) ended without running.
    if (row.attempts > 0)
        s.done++;
    else
        s.notRun++;
    if (row.result == Result::Fail)
        s.failed.push_back({row.name, row.detail});
    if (s.row == row.name) {
        s.row.clear();
        s.step.clear();
        s.key.clear();
    }
    changedLocked();
}

void Board::keyWaiting(const std::string &slot, const std::string &key) {
    std::lock_guard<std::mutex> g(lock_);
    slotLocked(slot).key = key;
    changedLocked();
}

void Board::runEnded(const std::string &slot, const Record &rec) {
    std::lock_guard<std::mutex> g(lock_);
    Slot &s = slotLocked(slot);
    s.state = SlotState::Ended;
    if (!rec.serial.empty())
        s.runSerial = rec.serial;
    s.outcome = outcomeName(rec.outcome);
    s.reason = rec.reason;
    s.row.clear();
    s.step.clear();
    s.key.clear();
    s.endMs = utcNowMs();
    s.record = std::make_shared<const Record>(rec);
    // The rows and the failed ones as the record has them (a row cut short by the run's end
    // among them): what ran, what did not.
    s.failed.clear();
    if (!rec.rows.empty()) {
        s.done = s.notRun = 0;
        s.rows = std::max(s.rows, static_cast<int>(rec.rows.size()));
    }
    for (const Row &r : rec.rows) {
        if (r.attempts > 0)
            s.done++;
        else
            s.notRun++;
        if (r.result == Result::Fail)
            s.failed.push_back({r.name, r.detail});
    }
    runs_++;
    if (rec.outcome == Outcome::Pass)
        passed_++;
    else if (rec.outcome == Outcome::NotTested)
        notTested_++;
    else
        failed_++;
    seconds_ += static_cast<double>(rec.endMs - rec.startMs) / 1000.0;
    // The handsets: their serials (a run without one, refused, names no handset: the bridge's
    // name of its tile is the socket's, not the unit's). A handset's first pass: its first run
    // that tested it; a golden handset's runs verify the station, no production handset.
    const std::string &serial = rec.serial;
    if (!serial.empty() && !rec.golden)
        handsetsRun_.insert(serial);
    if (!serial.empty() && !rec.golden && testedHandset(rec) && !seenSerials_.count(serial)) {
        seenSerials_[serial] = true;
        firstRuns_++;
        if (rec.outcome == Outcome::Pass)
            firstPassed_++;
    }
    changedLocked();
}

void Board::runNotStored(const std::string &slot, const std::string &why) {
    std::lock_guard<std::mutex> g(lock_);
    slotLocked(slot).note = "not stored: " + why;
    changedLocked();
}

void Board::runVerified(const std::string &slot, const std::string &check) {
    std::lock_guard<std::mutex> g(lock_);
    slotLocked(slot).note = "golden run " + check;
    changedLocked();
}

void Board::runInstruction(const std::string &slot, const std::string &text) {
    std::lock_guard<std::mutex> g(lock_);
    slotLocked(slot).instruction = text;
    changedLocked();
}

void Board::slotAfter(const std::string &slot, const std::string &text) {
    std::lock_guard<std::mutex> g(lock_);
    slotLocked(slot).after = text;
    changedLocked();
}

void Board::onControl(SlotControl handler) {
    std::lock_guard<std::mutex> g(controlLock_);
    control_ = std::move(handler);
}

bool Board::control(const std::string &slot, const std::string &action, std::string *why) {
    std::lock_guard<std::mutex> g(controlLock_);
    if (!control_) {
        *why = "the line takes no controls";
        return false;
    }
    return control_(slot, action, why);
}

Answer Board::ask(const std::string &slot, const std::string &row, const std::string &question,
                  int timeoutMs, int abortFd, std::string *why) {
    int64_t end = station::waitNowMs() + timeoutMs;
    // The question's own wake-up: answer() and close() write a byte to it, so that the wait
    // sees an answer and the abort descriptor at once. Without it the question is never shown:
    // nobody was asked, so nothing went unanswered.
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (why)
            *why = strerror(errno);
        return Answer::Unasked;
    }
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = nextQuestion_++;
        Question &q = questions_[id];
        q.id = id;
        q.slot = slot;
        q.row = row;
        q.text = question;
        q.wakeFd = wake[1];
        q.endMs = end;
        changedLocked();
    }
    Answer a = Answer::None;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            const Question &q = questions_[id];
            if (q.answered) {
                a = q.yes ? Answer::Yes : Answer::No;
                break;
            }
            if (closed_) {
                a = Answer::Interrupted;
                break;
            }
        }
        station::Woken w = station::waitFor(wake[0], POLLIN, end, abortFd);
        if (w == station::Woken::Aborted) {
            a = Answer::Interrupted;
            break;
        }
        if (w == station::Woken::Timeout)
            break;
        char drain[16];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // An answer that came with the time-out or the abort still counts.
        const Question &q = questions_[id];
        if (q.answered && a != Answer::Interrupted)
            a = q.yes ? Answer::Yes : Answer::No;
        questions_.erase(id);
        changedLocked();
    }
    ::close(wake[0]);
    ::close(wake[1]);
    return a;
}

void Board::wakeLocked(const Question &q) {
    char one = 1;
    if (write(q.wakeFd, &one, 1) < 0) {
        // Full: a wake-up waits already.
    }
}

// Only the first answer counts: a second one, or one for a question already gone, gets false. The
// entry stays until ask() collects it.
bool Board::answer(uint64_t id, bool yes) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = questions_.find(id);
    if (it == questions_.end() || it->second.answered)
        return false;
    it->second.answered = true;
    it->second.yes = yes;
    wakeLocked(it->second);
    changedLocked();
    return true;
}

bool Board::answer(const std::string &slot, const std::string &row, bool yes, std::string *why) {
    std::string said;
    if (!why)
        why = &said;
    std::lock_guard<std::mutex> g(lock_);
    // The slot as the board spells it: the name itself, else the one equal to it without regard
    // to case (an operator types "a1" for A1).
    std::set<std::string> names;
    for (const Slot &s : slots_)
        names.insert(s.name);
    for (const auto &e : questions_)
        names.insert(e.second.slot);
    std::string name;
    if (!spelledSlot(names, slot, &name, why))
        return false;
    std::vector<Question *> waiting;
    for (auto &e : questions_) {
        Question &q = e.second;
        if (q.slot == name && !q.answered && (row.empty() || q.row == row))
            waiting.push_back(&q);
    }
    if (waiting.empty()) {
        *why = "no question of " + name + (row.empty() ? "" : " " + row) + " waits";
        return false;
    }
    // "SLOT y|n" answers a slot's only question; with several waiting it would be a guess.
    if (row.empty() && waiting.size() > 1) {
        std::string rows;
        for (const Question *q : waiting)
            rows += (rows.empty() ? "" : ", ") + q->row;
        *why = std::to_string(waiting.size()) + " questions of " + name + " wait (" + rows +
               "): say which, \"" + name + " ROW y|n\"";
        return false;
    }
    Question &q = *waiting.front();
    q.answered = true;
    q.yes = yes;
    wakeLocked(q);
    changedLocked();
    return true;
}

std::shared_ptr<const Record> Board::endedRun(const std::string &runId) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const Slot &s : slots_)
        if (s.state == SlotState::Ended && s.record && s.record->runId == runId)
            return s.record;
    return nullptr;
}

std::string Board::snapshot() const {
    using nlohmann::json;
    std::lock_guard<std::mutex> g(lock_);
    int64_t now = utcNowMs();
    json doc = {{"station", info_.station},
                {"profile", info_.profile},
                {"started", utcIso(info_.startMs, false)},
                {"now", utcIso(now, false)},
                {"version", version_}};
    json strip = {{"handsets", handsetsRun_.size()},
                  {"runs", runs_},
                  {"passed", passed_},
                  {"failed", failed_},
                  {"not_tested", notTested_}};
    strip["first_pass_yield"] =
        firstRuns_ > 0 ? json(static_cast<double>(firstPassed_) / firstRuns_) : json(nullptr);
    strip["mean_seconds"] = runs_ > 0 ? json(seconds_ / runs_) : json(nullptr);
    doc["strip"] = strip;
    // One order whatever comes and goes: the named slots as declared, then the others (a
    // handset's own, one outside every slot) by their names, the handsets' serials.
    std::vector<const Slot *> order;
    for (const Slot &s : slots_)
        order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const Slot *a, const Slot *b) {
        if (a->named != b->named)
            return a->named;
        return !a->named && a->name < b->name;
    });
    json slots = json::array();
    for (const Slot *p : order) {
        const Slot &s = *p;
        double elapsed = 0;
        if (s.startMs > 0)
            elapsed = static_cast<double>((s.endMs > 0 ? s.endMs : now) - s.startMs) / 1000.0;
        json failed = json::array();
        for (const auto &f : s.failed)
            failed.push_back({{"row", f.first}, {"detail", f.second}});
        json files = json::array();
        bool ended = s.state == SlotState::Ended && s.record;
        if (ended)
            for (const auto &a : s.record->attachments)
                files.push_back(
                    {{"name", a.name}, {"type", a.mediaType}, {"size", a.bytes.size()}});
        slots.push_back({{"name", s.name},
                         {"named", s.named},
                         {"state", slotStateName(s.state)},
                         {"serial", s.runSerial.empty() ? s.serial : s.runSerial},
                         {"model", s.model},
                         {"note", s.note},
                         {"row", s.row},
                         {"step", s.step},
                         {"key", s.key},
                         {"done", s.done},
                         {"not_run", s.notRun},
                         {"rows", s.rows},
                         {"elapsed_seconds", elapsed},
                         {"outcome", s.outcome},
                         {"reason", s.reason},
                         {"instruction", s.instruction},
                         {"after", s.after},
                         {"failed", failed},
                         {"run_id", ended ? s.record->runId : std::string()},
                         {"attachments", files}});
    }
    doc["slots"] = slots;
    json questions = json::array();
    int64_t waitNow = station::waitNowMs();
    for (const auto &e : questions_)
        if (!e.second.answered)
            questions.push_back({{"id", e.second.id},
                                 {"slot", e.second.slot},
                                 {"row", e.second.row},
                                 {"text", e.second.text},
                                 {"left_ms", std::max<int64_t>(0, e.second.endMs - waitNow)}});
    doc["questions"] = questions;
    json scans = json::array();
    for (const auto &e : scans_)
        if (!e.second.scanned)
            scans.push_back({{"slot", e.first}});
    doc["scans"] = scans;
    doc["sound"] = info_.sound;
    // Texts from a handset may carry any bytes: replaced, never refused.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

uint64_t Board::version() const {
    std::lock_guard<std::mutex> g(lock_);
    return version_;
}

// Returns at once if the version has already moved on: with 7 seen and 9 reached, it gives 9. An
// unchanged number means the time ran out or the board is closed; after close() it no longer
// blocks, so a loop around it has to check closed().
uint64_t Board::waitChange(uint64_t seen, int timeoutMs) const {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return closed_ || version_ > seen; });
    return version_;
}

// Wakes both kinds of waiter: the pipes release each ask(), which returns Interrupted unless its
// answer is already in, and the version change releases waitChange().
void Board::close() {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    for (const auto &e : questions_)
        wakeLocked(e.second);
    changedLocked();
}

bool Board::closed() const {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

} // namespace station
