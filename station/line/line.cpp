// The line: the bridge followed, a thread per running slot, the answers read, the records stored.
#include "line/line.h"

#include "line/bridge_list.h"
#include "line/follow.h"
#include "line/line_store.h"
#include "link/bridge.h"
#include "link/trim.h"
#include "link/wait.h"
#include "model/format.h"
#include "model/profile.h"
#include "report/output.h"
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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    long transport = 0; // 0: not known (after the server's restart, until listed again)
    int64_t unboundMs = 0;
    std::thread thread;
    std::atomic<bool> ended{false};
    int wakeFd[2] = {-1, -1}; // readable once the handset is gone or a signal came
    std::mutex m;
    std::string goneWhy; // "" while the handset is there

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
        : s_(setup), board_(BoardInfo{setup.station.name, setup.profile.name, utcNowMs()}) {}
    int run();

  private:
    void runSlot(SlotRun *r);
    std::optional<Record> slotRecord(SlotRun *r, station::Bridge *bridge);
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
    std::unique_ptr<SlotRun> slotStarted(const std::string &slot, const BridgeDevice &d);
    void readAnswers();
    void answerLine(const std::string &line);

    const LineSetup &s_;
    Board board_;
    int wake_[2] = {-1, -1}; // the main loop's: a list came, a run ended
    int answersStop_[2] = {-1, -1};

    std::mutex listLock_;
    std::vector<BridgeDevice> list_;
    bool restarted_ = false;

    // The slots' runs, the main loop's own: running, or ended and kept until the handset leaves.
    // What each slot shows (a handset waiting or outside every slot, a run's result, a lost link
    // kept) is the board's alone: the steps below decide from its slot.
    std::map<std::string, std::unique_ptr<SlotRun>> runs_; // by slot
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

// The slot's run, or none when the station could not run it (its set-up: no relay for the
// handset), which the slot shows.
std::optional<Record> Line::slotRecord(SlotRun *r, station::Bridge *bridge) {
    const Station &st = s_.station;
    const Control &sig = s_.control;
    station::Server server;
    std::string why;
    // The run's serial is the handset's own: one that names no unit is refused before the relay
    // is made ready, the run kept under no serial.
    bool attached = bridge->attach(&why);
    if (attached) {
        std::string refused = serialRefusal(s_.profile, st, bridge->handsetSerial());
        if (!refused.empty()) {
            say(stderr, r->slot + ": refused: " + refused);
            return recordRefused(s_.items, st, "refused: " + refused);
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
        return recordWithoutRun(s_.items, st, Result::Skip,
                                "no link to the daemon (" + (gone.empty() ? why : gone) + ")");
    }
    server.interruptOn(r->wakeFd[0]);
    station::Status waited = server.waitDaemon(st.connectMs);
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
            why = server.error();
        say(stderr, r->slot + ": waiting for " + what + ": " + why);
        return recordWithoutRun(s_.items, st, signalled ? Result::Aborted : Result::Skip,
                                "no daemon connected (" + why + ")");
    }
    std::string model = bridge->property("ro.product.model");
    board_.runStarted(r->slot, bridge->handsetSerial(), model, static_cast<int>(s_.items.size()));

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
    setup.overlap = s_.profile.overlap;
    setup.onRowStart = [this, slot](const Row &row) { board_.rowStarted(slot, row.name, ""); };
    setup.onRow = [this, slot](const Row &row) { board_.rowEnded(slot, row); };
    RfSetup rf = rfSetupFor(st, slot, tester_.get(),
                            [bridge](const std::string &command, int ms, int abortFd) {
                                return bridge->shellRun(command, ms, abortFd);
                            });
    setup.rf = &rf;
    return runTests(server, s_.items, setup);
}

void Line::finish(SlotRun *r, Record rec, station::Bridge *bridge) {
    rec.profileName = s_.profile.name;
    rec.profileSha256 = s_.profile.hash;
    // The bridge's name is the socket's, never the unit's: a handset without a serial of its
    // own was refused, and its record has none.
    rec.handsetSerial = bridge->handsetSerial();
    rec.bridgeSerial = r->serial;
    rec.serial = rec.outcome == Outcome::Refused ? "" : rec.handsetSerial;
    rec.operatorName = s_.operatorName;
    board_.runEnded(r->slot, rec);
    std::string who = "requester line: " + r->slot + ": ";
    if (!s_.reports.empty()) {
        std::string base = s_.reports + "/" + lineReportName(rec.serial, rec.startMs, rec.runId);
        std::string error;
        if (!writeOutput(base + ".json", reportJson(rec), &error))
            say(stderr, who + "can't write the JSON report " + error);
        if (!writeOutput(base + ".xml", reportJunit(rec), &error))
            say(stderr, who + "can't write the JUnit report " + error);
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
                    summaryLine(rec) + (notStored.empty() ? "" : "; not stored: " + notStored));
}

void Line::runSlot(SlotRun *r) {
    board_.slotSeen(r->slot, r->serial, SlotState::Waiting, "starting");
    {
        station::Bridge bridge(s_.adb, r->serial, s_.relays);
        std::optional<Record> rec = slotRecord(r, &bridge);
        bridge.removeForward();
        if (rec)
            finish(r, std::move(*rec), &bridge);
    }
    r->ended = true;
    wake(wake_[1]);
}

std::unique_ptr<SlotRun> Line::slotStarted(const std::string &slot, const BridgeDevice &d) {
    auto r = std::make_unique<SlotRun>();
    r->slot = slot;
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
    auto listed = [&](const SlotRun &r) -> const BridgeDevice * {
        for (const BridgeDevice &d : list)
            if (d.serial == r.serial && d.state == "device" &&
                (r.transport == 0 || d.transport == 0 || d.transport == r.transport))
                return &d;
        return nullptr;
    };
    for (auto it = runs_.begin(); it != runs_.end();) {
        SlotRun &r = *it->second;
        const BridgeDevice *d = listed(r);
        if (d && r.transport == 0)
            r.transport = d->transport; // listed again after the restart: still there
        bool there = d != nullptr || (r.transport == 0 && now - r.unboundMs < kRebindMs);
        if (there) {
            ++it;
            continue;
        }
        if (!r.ended) {
            r.gone("link lost: the handset left the bridge");
            ++it;
            continue;
        }
        std::string slot = it->first;
        it = runs_.erase(it); // joins its thread, closes its pipe
        // The run ended: what its slot shows decides whether it stays.
        if (!lostLinkShown(board_.slotView(slot)))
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
    std::string slot, row;
    bool yes = false;
    if (!parseAnswerLine(line, &slot, &row, &yes)) {
        say(stderr, "requester line: expected \"SLOT ROW y|n\" or \"SLOT y|n\", got \"" +
                        shortName(line) + "\"");
        return;
    }
    std::string why;
    if (!board_.answer(slot, row, yes, &why))
        say(stderr, "requester line: " + why + ": \"" + shortName(line) + "\" left out");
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
        reconcile(stopping);
    }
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
