// The runner: the rows of a run in order, each attempt with its time-out, the retries, the
// abort, the clean-up of what a row left open, and the run record.
#include "run/runner.h"

#include "link/wait.h"
#include "report/output.h"
#include "run/evidence.h"
#include "run/rf.h"
#include "run/seq_panel.h"
#include "run/seq_wlan.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#ifndef QV_REQUESTER_VERSION
#define QV_REQUESTER_VERSION "0"
#endif

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left < 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

void RunShared::cancel(const std::string &why) {
    std::lock_guard<std::mutex> lock(m);
    if (cancelled)
        return;
    cancelWhy = why;
    cancelled = true;
}

void RunShared::awaitProbe() {
    std::unique_lock<std::mutex> lock(m);
    probeEnded.wait(lock, [this] { return !probing; });
}

std::string RunShared::cancelReason() {
    std::lock_guard<std::mutex> lock(m);
    return cancelWhy;
}

std::string RunShared::lostReason() {
    std::lock_guard<std::mutex> lock(m);
    return lostWhy;
}

bool Ctx::checkShared() {
    if (stop_ == Stop::LinkLost || stop_ == Stop::AbortedAtOnce)
        return true;
    if (!shared_->lost && ctl_.linkGone) {
        std::string why = ctl_.linkGone();
        if (!why.empty()) {
            {
                std::lock_guard<std::mutex> texts(shared_->m);
                if (shared_->lostWhy.empty())
                    shared_->lostWhy = why;
            }
            shared_->lost = true;
        }
    }
    if (shared_->lost) {
        stop_ = Stop::LinkLost;
        lostWhy_ = shared_->lostReason();
    } else if (shared_->atOnce) {
        stop_ = Stop::AbortedAtOnce;
    } else if (shared_->cancelled && (stop_ == Stop::None || stop_ == Stop::TimedOut)) {
        stop_ = Stop::Cancelled;
        cancelWhy_ = shared_->cancelReason();
    }
    return stop_ != Stop::None;
}

void Ctx::stationFault(const std::string &why) {
    shared_->cancel(why);
    shared_->stationFault = true;
    checkShared();
}

void Ctx::firstPause() {
    if (!firstPause_)
        return;
    auto hook = std::move(firstPause_);
    firstPause_ = nullptr;
    hook();
}

bool Ctx::checkStop() {
    if (abortAsked() || checkShared() || stop_ != Stop::None)
        return true;
    if (hasDeadline_ && Clock::now() >= deadline_)
        stop_ = Stop::TimedOut;
    return stop_ != Stop::None;
}

bool Ctx::abortAsked() {
    int n = ctl_.aborts ? ctl_.aborts() : 0;
    if (n >= 2 && stop_ != Stop::LinkLost)
        stop_ = Stop::AbortedAtOnce;
    else if (n == 1 && (stop_ == Stop::None || stop_ == Stop::TimedOut || stop_ == Stop::Cancelled))
        stop_ = Stop::Aborted;
    return stop_ == Stop::Aborted || stop_ == Stop::AbortedAtOnce;
}

bool Ctx::send(uint8_t sub, const Bytes &payload, station::Reply *reply) {
    std::unique_lock<std::mutex> lock(shared_->link);
    shared_->awaitProbe();
    // What another row learnt of the link holds here too: a lost link sends nothing more, and
    // after a reply given up the next reply read would be that one.
    if (shared_->lost || shared_->atOnce) {
        lock.unlock();
        checkShared();
        return false;
    }
    station::Status s = srv_.request(sub, payload, reply, st_.replyMs);
    if (s == station::Status::Interrupted) {
        // A second abort request: the reply in flight is given up.
        stop_ = Stop::AbortedAtOnce;
        shared_->atOnce = true;
        return false;
    }
    if (s != station::Status::Ok) {
        linkEnded(sub, lock);
        return false;
    }
    lock.unlock();
    Exchange e;
    e.sub = sub;
    e.payload = payload;
    e.result = reply->result;
    e.data = reply->data;
    if (row_)
        row_->replies.push_back(e);
    return true;
}

void Ctx::linkEnded(uint8_t sub, std::unique_lock<std::mutex> &lock) {
    // Why the link ended is asked of the bridge (seconds of its calls) with the link let go;
    // the rows beside this one wait for the answer before they would send.
    {
        std::lock_guard<std::mutex> texts(shared_->m);
        shared_->probing = true;
    }
    lock.unlock();
    bool told = srv_.explainLoss(ctl_.atOnceFd);
    lostWhy_ = fmt("sub-command %u: %s", sub, srv_.error().c_str());
    // A second abort request that came first ends the run at once, the cause of the link's end
    // unknown. Either stands before the rows that waited send.
    stop_ = told ? Stop::LinkLost : Stop::AbortedAtOnce;
    {
        std::lock_guard<std::mutex> texts(shared_->m);
        if (told) {
            shared_->lostWhy = lostWhy_;
            shared_->lost = true;
        } else {
            shared_->atOnce = true;
        }
        shared_->probing = false;
    }
    shared_->probeEnded.notify_all();
}

bool Ctx::ask(uint8_t sub, const Bytes &payload, station::Reply *reply) {
    if (checkStop())
        return false;
    return send(sub, payload, reply);
}

bool Ctx::wait(int ms) {
    firstPause();
    if (checkStop())
        return false;
    int left = ms;
    if (hasDeadline_ && msUntil(deadline_) < left)
        left = msUntil(deadline_);
    // Until the time is up, or at once when an abort is asked.
    if (left > 0)
        station::waitFor(-1, 0, station::waitNowMs() + left, ctl_.abortFd);
    return !checkStop();
}

bool Ctx::poll(uint8_t sub, const Bytes &payload, int ms, station::Reply *reply,
               const std::function<bool(const station::Reply &)> &ready) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!ask(sub, payload, reply))
            return false;
        if (ready(*reply))
            return true;
        if (Clock::now() >= end)
            return false;
        if (!wait(st_.pollMs))
            return false;
    }
}

int Ctx::opened(uint8_t sub, const Bytes &undo, bool keep) {
    open_.push_back(Open{nextHandle_, sub, undo, keep});
    return nextHandle_++;
}

bool Ctx::holds(uint8_t sub) const {
    for (const auto &o : open_)
        if (o.sub == sub)
            return true;
    return false;
}

bool Ctx::close(int handle, station::Reply *reply) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->handle != handle)
            continue;
        if (checkStop())
            return false;
        Open o = *it;
        open_.erase(it);
        return send(o.sub, o.undo, reply);
    }
    return false;
}

void Ctx::undo(bool keepForNext) {
    std::vector<Open> kept;
    while (!open_.empty()) {
        Open o = open_.back();
        open_.pop_back();
        if (keepForNext && o.keep) {
            kept.insert(kept.begin(), o);
            continue;
        }
        // Nothing more goes to a daemon that is gone, or after a second abort request.
        if (stop_ == Stop::LinkLost || stop_ == Stop::AbortedAtOnce)
            continue;
        station::Reply r;
        send(o.sub, o.undo, &r);
    }
    open_ = kept;
}

void Ctx::result(Result r, const std::string &detail) {
    if (row_->result == Result::Fail)
        return;
    row_->result = r;
    row_->detail = detail;
}

bool Ctx::measure(const std::string &name, double value, const std::string &unit,
                  std::optional<double> low, std::optional<double> high) {
    Measurement m;
    m.name = name;
    m.value = value;
    m.unit = unit;
    m.low = low;
    m.high = high;
    bool ok = (!low || value >= *low) && (!high || value <= *high);
    m.outcome = ok ? Result::Pass : Result::Fail;
    m.check = exactLimits(low, high);
    row_->measurements.push_back(m);
    return ok;
}

void Ctx::attribute(const std::string &name, const std::string &value) {
    row_->attributes.push_back(Attribute{name, value});
}

void Ctx::keep(const std::string &name, const std::string &mediaType, const std::string &bytes) {
    const TestDescriptor *kind = row_ ? descriptorOf(row_->test) : nullptr;
    if (!kind || !kind->keeps)
        return;
    Attachment a = attachmentOf(name, mediaType, bytes);
    std::lock_guard<std::mutex> lock(shared_->m);
    for (Attachment &k : shared_->kept)
        if (k.name == a.name)
            return void(k = std::move(a));
    shared_->kept.push_back(std::move(a));
}

void Ctx::judge(const std::string &question, const std::string &detail, int holdMs) {
    if (failed() || checkStop())
        return;
    if (op_ && op_->ask) {
        int ms = st_.askMs;
        if (hasDeadline_ && msUntil(deadline_) < ms)
            ms = msUntil(deadline_);
        std::string unasked;
        Answer a = op_->ask(row_->name, row_->name + ": " + question, ms, &unasked);
        if (a == Answer::Interrupted && !checkStop())
            stop_ = Stop::Aborted;
        if (checkStop())
            return;
        switch (a) {
        case Answer::Yes:
            return pass(detail + ", seen by the operator");
        case Answer::No:
            return fail(detail + ", but the operator saw nothing (" + question + " no)");
        case Answer::Unasked:
            return fail(detail + " (the question could not be asked: " + unasked + ")");
        case Answer::Closed:
        case Answer::None:
        case Answer::Interrupted: {
            row_->unanswered = true;
            std::string why = a == Answer::Closed
                                  ? " (no answer: input closed)"
                                  : " (no answer within " + secondsText(st_.askMs) + ")";
            return result(op_->unansweredFails ? Result::Fail : Result::Done, detail + why);
        }
        }
    }
    if (!wait(holdMs))
        return;
    result(Result::Done, detail);
}

void Ctx::tell(const std::string &text) {
    if (op_ && op_->tell)
        op_->tell(row_ ? row_->name : std::string(), text);
}

void Ctx::keyWaiting(const std::string &key) {
    if (op_ && op_->key)
        op_->key(key);
}

void Ctx::beginAttempt(Row *row, int timeoutMs) {
    row_ = row;
    if (stop_ == Stop::TimedOut)
        stop_ = Stop::None;
    hasDeadline_ = timeoutMs > 0;
    deadline_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
}

namespace {

std::string abortWhy(const Control &ctl) {
    std::string why = ctl.abortWhy ? ctl.abortWhy() : "";
    return why.empty() ? "an abort request" : why;
}

// The detail of an attempt that stopped for `why` ("" for none of those stops).
std::string stopDetail(const Row &row, Stop why, const TestSpec &t, const Ctx &c,
                       const Control &ctl) {
    switch (why) {
    case Stop::LinkLost:
        return row.name + ": link to the daemon lost (" + c.lostWhy() + ")";
    case Stop::TimedOut:
        return fmt("%s: timed out after %d ms", row.name.c_str(), t.timeoutMs);
    case Stop::Aborted:
        return row.name + ": aborted by " + abortWhy(ctl);
    case Stop::AbortedAtOnce:
        // What was known of a link that ended as the run did.
        return row.name + ": aborted by " + abortWhy(ctl) + ", ended at once" +
               (c.lostWhy().empty() ? "" : "; " + c.lostWhy());
    case Stop::Cancelled:
        return row.name + ": aborted, " + c.cancelWhy();
    case Stop::None:
        break;
    }
    return "";
}

// Settles an attempt's result from why it stopped and from its measurements.
void settle(Row *row, Stop why, const TestSpec &t, const Ctx &c, const Control &ctl) {
    // A FAIL the sequence gave stands; a stop makes the others FAIL (a lost link, a time-out)
    // or ABORTED.
    if (why != Stop::None && row->result != Result::Fail) {
        bool fails = why == Stop::LinkLost || why == Stop::TimedOut;
        row->result = fails ? Result::Fail : Result::Aborted;
        row->detail = stopDetail(*row, why, t, c, ctl);
    }
    row->cutShort = why == Stop::LinkLost || why == Stop::Aborted || why == Stop::AbortedAtOnce;
    if (row->result == Result::Fail || row->result == Result::Aborted)
        return;
    // The verdict follows from the measurements: one outside its limits fails the row.
    for (const auto &m : row->measurements) {
        if (m.outcome == Result::Fail) {
            row->result = Result::Fail;
            row->detail = fmt("%s: %s %g%s%s (%s)", row->name.c_str(), m.name.c_str(), m.value,
                              m.unit.empty() ? "" : " ", m.unit.c_str(), limitsText(m).c_str());
            return;
        }
    }
}

// Sends every test's cold closes, in the catalogue's order; their answers are not judged (-1:
// nothing was open).
void coldStart(Ctx &c) {
    for (const TestDescriptor *d : descriptors()) {
        for (size_t i = 0; i < d->cold.count; i++) {
            const ColdClose &k = d->cold.at[i];
            station::Reply r;
            if (!c.ask(k.sub, Bytes(k.payload, k.payload + k.size), &r))
                return;
        }
    }
}

// Runs one row, attempt after attempt, each from its own open; `keepForNext` lets the row
// leave open what the next row (of the same test) goes on with.
void runRow(Ctx &c, const TestSpec &t, Row *row, bool keepForNext, const Control &ctl) {
    const TestDescriptor *kind = descriptorOf(t.test);
    auto start = Clock::now();
    for (int attempt = 1;; attempt++) {
        auto at = Clock::now();
        row->result = Result::Done;
        row->detail.clear();
        row->measurements.clear();
        row->attributes.clear();
        row->unanswered = false;
        row->attempts = attempt;
        c.beginAttempt(row, t.timeoutMs);
        if (kind)
            kind->run(c, t);
        else
            c.fail(t.name + ": no test \"" + t.test + "\" in the catalogue");
        Stop why = c.stopReason();
        settle(row, why, t, c, ctl);
        bool failed = row->result == Result::Fail;
        c.undo(keepForNext && !failed && why == Stop::None);
        // A lost link, an abort or the run's end is never tried again.
        c.abortAsked();
        bool ended = c.checkShared() && c.stopReason() != Stop::TimedOut;
        bool again = failed && attempt <= t.retries && !ended &&
                     (why == Stop::None || why == Stop::TimedOut);
        if (!again)
            break;
        row->earlier.push_back(Attempt{row->result, secondsSince(at), row->detail});
    }
    c.firstPause();
    row->seconds = secondsSince(start);
    if (row->attempts > 1)
        row->detail += fmt(" (attempt %d of %d)", row->attempts, t.retries + 1);
}

} // namespace

std::string makeRunId() {
    uint8_t u[16];
    bool filled = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        filled = read(fd, u, sizeof u) == static_cast<ssize_t>(sizeof u);
        close(fd);
    }
    if (!filled) {
        std::random_device rd;
        for (auto &v : u)
            v = static_cast<uint8_t>(rd());
    }
    u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40); // version 4
    u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string s;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += fmt("%02x", u[i]);
    }
    return s;
}

namespace {

// A radio row on a thread of its own. Its requests take turns with the other rows' on the
// link (RunShared::link); its pauses between polls are its own, so it is polled at most every
// poll_ms whatever the foreground does (a prompt, a key wait, a hold).
struct BackgroundRow {
    std::unique_ptr<Ctx> ctx;
    std::thread thread;
};

// What the steps of one run share: its setup, its record, the foreground's side of the run and
// the rows in the background.
struct Run {
    station::Server &server;
    const std::vector<TestSpec> &tests;
    const RunSetup &setup;
    const Station &station;
    const Control &ctl;
    Record &rec;
    RunShared &shared;
    Ctx &c; // the foreground's
    // Rows end on the foreground and on the background threads: one line at a time.
    std::mutex emitLock;
    std::vector<bool> inBackground;
    std::vector<std::unique_ptr<BackgroundRow>> background;

    void emit(const Row &row) {
        std::lock_guard<std::mutex> lock(emitLock);
        if (setup.onRow)
            setup.onRow(row);
    }
};

// The version line names the daemon in the record, whether or not it is a row: `identity`
// is the row for a `version` row of the profile.
void readIdentity(Run &run, Row *identity) {
    auto runStart = Clock::now();
    identity->name = identity->test = "version";
    identity->attempts = 1;
    run.c.beginAttempt(identity, 0);
    TestSpec versionSpec;
    versionSpec.test = versionSpec.name = "version";
    kVersionTest.run(run.c, versionSpec);
    settle(identity, run.c.stopReason(), versionSpec, run.c, run.ctl);
    identity->seconds = secondsSince(runStart);
    run.rec.daemonVersion = run.c.daemonVersion();
}

// A cold handset: what a run may have left open is closed before the first test. Its requests
// go to `cold`, apart from the version row's.
void startCold(Run &run, Row *cold) {
    if (!run.setup.coldStart || run.c.stopped())
        return;
    run.c.beginAttempt(cold, 0);
    coldStart(run.c);
    if (run.setup.rf && hasRfRows(run.tests))
        rfColdStop(*run.setup.rf, run.tests);
    if (!run.c.stopped() && run.setup.onNote)
        run.setup.onNote(kColdStartLine);
}

// The record's rows in profile order; each is written by the one thread that runs it.
void nameRows(Run &run) {
    run.rec.rows.resize(run.tests.size());
    for (size_t i = 0; i < run.tests.size(); i++) {
        run.rec.rows[i].position = static_cast<int>(i) + 1;
        run.rec.rows[i].name = run.tests[i].name;
        run.rec.rows[i].test = run.tests[i].test;
    }
}

bool overlaps(const Run &run, const std::string &test) {
    if (!catalogue().overlapAllowed(test))
        return false;
    for (const auto &o : run.setup.overlap)
        if (o == test)
            return true;
    return false;
}

// The radio tests the profile lets overlap are opened and started first, in profile order,
// one after the other; each then goes on in the background.
void startBackground(Run &run) {
    run.inBackground.assign(run.tests.size(), false);
    for (size_t i = 0; i < run.tests.size(); i++) {
        if (!overlaps(run, run.tests[i].test))
            continue;
        if (run.c.lost() || run.c.abortAsked() || run.c.checkShared())
            break;
        auto bg = std::make_unique<BackgroundRow>();
        bg->ctx = std::make_unique<Ctx>(run.server, run.station, nullptr, run.ctl, &run.shared);
        bg->ctx->setRf(run.c.rf());
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> opened = started->get_future();
        bg->ctx->onFirstPause([started] { started->set_value(); });
        Ctx *bc = bg->ctx.get();
        Row *row = &run.rec.rows[i];
        try {
            bg->thread = std::thread([&run, bc, row, i] {
                const TestSpec &t = run.tests[i];
                if (run.setup.onRowStart)
                    run.setup.onRowStart(*row);
                runRow(*bc, t, row, false, run.ctl);
                if (row->result == Result::Fail && run.setup.stopOnFail)
                    run.shared.cancel("--stop-on-fail after " + t.name + " failed");
                run.emit(*row);
            });
        } catch (const std::system_error &) {
            continue; // no thread to be had: the row runs in the foreground, in its turn
        }
        run.inBackground[i] = true;
        run.background.push_back(std::move(bg));
        opened.wait();
    }
}

// Why the rows left are not run ("" while they are): the run aborted, or ended by a row in the
// background (--stop-on-fail). A lost link is the foreground's own stop.
void noteRunEnd(Run &run, std::string *notRun) {
    if (!notRun->empty())
        return;
    if (run.c.abortAsked())
        *notRun = "the run was aborted by " + abortWhy(run.ctl);
    else if (run.c.stopReason() == Stop::Cancelled)
        *notRun = run.c.cancelWhy();
}

// A row left out: SKIP after a lost link (FAIL for the first row when the first request lost
// it), ABORTED with `notRun`.
void leaveOut(Run &run, size_t i, bool lostAtFirst, const std::string &notRun) {
    const TestSpec &t = run.tests[i];
    Row &row = run.rec.rows[i];
    if (!run.c.lost()) {
        row.result = Result::Aborted;
        row.detail = t.name + ": not run, " + notRun;
    } else if (i == 0 && lostAtFirst) {
        // The first request lost the link: this row failed, it was not left out.
        row.result = Result::Fail;
        row.detail = t.name + ": link to the daemon lost (" + run.c.lostWhy() + ")";
        row.attempts = 1;
        row.cutShort = true;
    } else {
        row.result = Result::Skip;
        row.detail = t.name + ": not run, the link to the daemon is lost";
    }
}

// The rows not in the background, in profile order; a `version` row is the identity read
// first. Returns the last row that ran (null: none).
Row *runForeground(Run &run, const Row &identity, bool lostAtFirst) {
    Ctx &c = run.c;
    std::string notRun;     // why the rows left are ABORTED
    Row *lastRan = nullptr; // the last foreground row that ran
    for (size_t i = 0; i < run.tests.size(); i++) {
        if (run.inBackground[i])
            continue;
        const TestSpec &t = run.tests[i];
        Row &row = run.rec.rows[i];
        // A background row may have lost the link, or ended the run (--stop-on-fail).
        c.checkShared();
        if (!c.lost())
            noteRunEnd(run, &notRun);
        if (c.lost() || !notRun.empty()) {
            leaveOut(run, i, lostAtFirst, notRun);
        } else if (t.test == "version") {
            int position = row.position;
            row = identity;
            row.position = position;
        } else {
            bool nextSame = i + 1 < run.tests.size() && run.tests[i + 1].test == t.test;
            if (run.setup.onRowStart)
                run.setup.onRowStart(row);
            runRow(c, t, &row, nextSame, run.ctl);
            if (row.result == Result::Fail && run.setup.stopOnFail) {
                notRun = "--stop-on-fail after " + t.name + " failed";
                run.shared.cancel(notRun);
            }
        }
        // What a row left open for the next is closed once no next row runs; the requests go
        // with the row that opened it (the last foreground row that ran).
        if (!notRun.empty() && row.attempts == 0 && lastRan) {
            c.attach(lastRan);
            c.undo(false);
        } else if (!notRun.empty() || c.lost()) {
            c.attach(&row);
            c.undo(false);
        }
        if (row.attempts > 0)
            lastRan = &row;
        run.emit(row);
    }
    return lastRan;
}

// What the last row that ran left open is closed; the rows in the background end.
void closeLeftOpen(Run &run, Row *lastRan) {
    if (lastRan)
        run.c.attach(lastRan);
    run.c.undo(false);
    run.c.attach(nullptr);
    for (auto &bg : run.background)
        bg->thread.join();
}

// The run's outcome and its reason: a lost link, an abort (at once when any row ended so), else
// PASS or FAIL by the rows; --stop-on-fail's reason when it ended the run early.
void judgeOutcome(Run &run) {
    Record &rec = run.rec;
    Ctx &c = run.c;
    c.checkShared();
    if (c.lost()) {
        rec.outcome = Outcome::LinkLost;
        rec.reason = c.lostWhy();
    } else if (c.abortAsked()) {
        rec.outcome = Outcome::Aborted;
        Stop how = c.stopReason();
        for (auto &bg : run.background)
            if (bg->ctx->stopReason() == Stop::AbortedAtOnce)
                how = Stop::AbortedAtOnce;
        rec.reason = "aborted by " + abortWhy(run.ctl) +
                     (how == Stop::AbortedAtOnce ? ", ended at once" : "");
    } else if (run.shared.stationFault) {
        rec.outcome = Outcome::StationFault;
        rec.reason = "station fault: " + run.shared.cancelReason();
    } else {
        rec.outcome = Outcome::Pass;
        for (const auto &r : rec.rows)
            if (r.result == Result::Fail)
                rec.outcome = Outcome::Fail;
        if (run.shared.cancelled)
            rec.reason = run.shared.cancelReason();
    }
    rec.exitStatus = exitStatus(rec);
}

} // namespace

Record runTests(station::Server &server, const std::vector<TestSpec> &tests,
                const RunSetup &setup) {
    static const Station kDefaultStation;
    static const Control kNoControl;
    const Station &station = setup.station ? *setup.station : kDefaultStation;
    const Control &ctl = setup.control ? *setup.control : kNoControl;
    Record rec;
    rec.runId = makeRunId();
    rec.startMs = utcNowMs();
    rec.stationName = station.name;
    rec.stationSha256 = station.hash;
    rec.requesterVersion = QV_REQUESTER_VERSION;
    server.interruptOn(ctl.atOnceFd);
    // A failed request asks why the link ended once it has let the link go (Ctx::linkEnded).
    server.deferLossCause(true);
    RunShared shared;
    Ctx c(server, station, setup.op, ctl, &shared);
    std::unique_ptr<RfRun> rf;
    if (setup.rf) {
        rf = std::make_unique<RfRun>(*setup.rf);
        c.setRf(rf.get());
        if (setup.rf->pathLoss)
            rec.pathLossSha256 = setup.rf->pathLoss->sha256;
    }
    Run run{server, tests, setup, station, ctl, rec, shared, c, {}, {}, {}};

    Row identity, cold, mirror;
    // The daemon's mirror on first: its lines of the run begin with the run's first request.
    if (setup.mirrorLog) {
        c.beginAttempt(&mirror, 0);
        station::Reply r;
        c.ask(0, {1}, &r);
    }
    readIdentity(run, &identity);
    startCold(run, &cold);
    bool lostAtFirst = c.lost();
    nameRows(run);
    startBackground(run);
    Row *lastRan = runForeground(run, identity, lostAtFirst);
    closeLeftOpen(run, lastRan);
    // The mirror off again, unless nothing more may go to the daemon.
    if (setup.mirrorLog && !c.lost() && !shared.lost && !shared.atOnce &&
        c.stopReason() != Stop::AbortedAtOnce) {
        // Its answer changes nothing of the run: a link lost now is found by the next run.
        station::Reply r;
        (void)server.request(0, {2}, &r, station.replyMs);
    }
    rec.attachments = std::move(shared.kept);
    server.interruptOn(-1);
    server.deferLossCause(false);
    rec.endMs = utcNowMs();
    if (setup.rf && setup.rf->tester && hasRfRows(tests))
        rec.testerIdn = setup.rf->tester->idn();
    judgeOutcome(run);
    return rec;
}

Record runTests(station::Server &server, const std::vector<TestSpec> &tests, const Station &station,
                const Operator *op, const std::function<void(const Row &)> &onRow) {
    RunSetup setup;
    setup.station = &station;
    setup.op = op;
    setup.onRow = onRow;
    return runTests(server, tests, setup);
}

Record recordWithoutRun(const std::vector<TestSpec> &tests, const Station &station, Result rows,
                        const std::string &why) {
    Record rec;
    rec.runId = makeRunId();
    rec.startMs = rec.endMs = utcNowMs();
    rec.stationName = station.name;
    rec.stationSha256 = station.hash;
    rec.requesterVersion = QV_REQUESTER_VERSION;
    rec.outcome = Outcome::LinkLost;
    rec.reason = why;
    for (size_t i = 0; i < tests.size(); i++) {
        Row row;
        row.position = static_cast<int>(i) + 1;
        row.name = tests[i].name;
        row.test = tests[i].test;
        row.result = rows;
        row.detail = tests[i].name + ": not run, " + why;
        rec.rows.push_back(row);
    }
    rec.exitStatus = exitStatus(rec);
    return rec;
}

// A run that did not start, every row SKIP, its outcome `outcome`.
static Record recordSkipped(const std::vector<TestSpec> &tests, const Station &station,
                            Outcome outcome, const std::string &why) {
    Record rec = recordWithoutRun(tests, station, Result::Skip, why);
    rec.outcome = outcome;
    rec.exitStatus = exitStatus(rec);
    return rec;
}

Record recordRefused(const std::vector<TestSpec> &tests, const Station &station,
                     const std::string &why) {
    return recordSkipped(tests, station, Outcome::Refused, why);
}

Record recordNotTested(const std::vector<TestSpec> &tests, const Station &station,
                       const std::string &why) {
    return recordSkipped(tests, station, Outcome::NotTested, why);
}

} // namespace station
