// The runner: the rows of a run in order, the link's state, the run record.
#include "runner.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#ifndef QV_REQUESTER_VERSION
// Used when the build defines no version; runTests puts it in each record's requesterVersion.
#define QV_REQUESTER_VERSION "0"
#endif

namespace factory {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// True means only that a reply came back: its result byte is stored, not judged, so the calling
// sequence has to look at it.
bool Ctx::ask(uint8_t sub, const Bytes &payload, req::Reply *reply) {
    // A loss is final for this Ctx: nothing here clears lost_, so later requests return at once
    // instead of each waiting replyMs.
    if (lost_)
        return false;
    req::Status s = srv_.request(sub, payload, reply, st_.replyMs);
    if (s != req::Status::Ok) {
        lost_ = true;
        lostWhy_ = fmt("sub-command %u: %s", sub, srv_.error().c_str());
        return false;
    }
    Exchange e;
    e.sub = sub;
    e.payload = payload;
    e.result = reply->result;
    e.data = reply->data;
    // row_ is null until the first begin; from then on each reply, including every one a poll
    // gets, is added to the current row.
    if (row_)
        row_->replies.push_back(e);
    return true;
}

// False means either time ran out or the link was lost; lost() tells them apart.
bool Ctx::poll(uint8_t sub, const Bytes &payload, int ms, req::Reply *reply,
               const std::function<bool(const req::Reply &)> &ready) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!ask(sub, payload, reply))
            return false;
        if (ready(*reply))
            return true;
        // The deadline is checked after the reply, so at least one request is sent, even with ms
        // 0. With ms 1000, pollMs 300 and instant replies, requests go out at about 0, 300, 600,
        // 900 and 1200 ms, the last one past the deadline.
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(st_.pollMs));
    }
}

// Needs a row set by begin. Until a Fail is stored, a later result replaces an earlier one.
void Ctx::result(Result r, const std::string &detail) {
    if (row_->result == Result::Fail)
        return;
    row_->result = r;
    row_->detail = detail;
}

void Ctx::judge(const std::string &question, const std::string &detail, int holdMs) {
    // A failed row is neither put to the operator nor held for holdMs.
    if (failed())
        return;
    if (op_ && op_->ask) {
        std::optional<bool> a = op_->ask(row_->name + ": " + question, st_.askMs);
        // No answer is neither a pass nor a failure, so the row becomes Done.
        if (!a)
            return result(Result::Done,
                          detail + " (no answer within " + secondsText(st_.askMs) + ")");
        if (*a)
            return pass(detail + ", seen by the operator");
        return fail(detail + ", but the operator saw nothing (" + question + " no)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    result(Result::Done, detail);
}

void Ctx::tell(const std::string &text) {
    if (op_ && op_->tell)
        op_->tell(text);
}

namespace {

struct SequenceEntry {
    const char *test;
    Sequence run;
};

// "version" and "keypad" are absent because runTests handles both itself.
const SequenceEntry kSequences[] = {
    {"lcd", seqLcd},           {"gpio", seqGpio},
    {"i2c", seqI2c},           {"lights", seqLights},
    {"vibrator", seqVibrator}, {"flash", seqFlash},
    {"headset", seqHeadset},   {"audio-out", seqAudioOut},
    {"audio-in", seqAudioIn},  {"fm", seqFm},
    {"camera", seqCamera},     {"sensors", seqSensor},
    {"charger", seqCharger},   {"bt", seqBt},
    {"wifi", seqWifi},         {"gps", seqGps},
    {"sim", seqSim},           {"tcard", seqTCard},
};

Sequence sequenceOf(const std::string &test) {
    for (const auto &s : kSequences)
        if (test == s.test)
            return s.run;
    return nullptr;
}

} // namespace

std::string makeRunId() {
    uint8_t u[16];
    bool filled = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A short read counts as a failure, and the fallback then refills all 16 bytes.
        filled = read(fd, u, sizeof u) == static_cast<ssize_t>(sizeof u);
        close(fd);
    }
    if (!filled) {
        std::random_device rd;
        for (auto &v : u)
            v = static_cast<uint8_t>(rd());
    }
    // The high digit becomes 4 and the low one stays random: 0xff gives 0x4f.
    u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40); // version 4
    // The top two bits become 10, so 0xff gives 0xbf and the first digit is 8, 9, a or b.
    u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string s;
    for (int i = 0; i < 16; i++) {
        // Dashes before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += fmt("%02x", u[i]);
    }
    return s;
}

Record runTests(req::Server &server, const std::vector<TestSpec> &tests, const Station &station,
                const Operator *op, const std::function<void(const Row &)> &onRow) {
    Record rec;
    rec.runId = makeRunId();
    rec.startMs = utcNowMs();
    rec.stationName = station.name;
    rec.stationSha256 = station.hash;
    rec.requesterVersion = QV_REQUESTER_VERSION;
    // Durations use the steady clock, so a change of the system time doesn't distort them; startMs
    // and endMs are UTC.
    auto runStart = Clock::now();
    Ctx c(server, station, op);

    // The version line names the daemon in the record, whether or not it is a row.
    Row identity;
    identity.name = "version";
    identity.test = "version";
    identity.attempts = 1;
    c.begin(&identity);
    TestSpec versionSpec;
    versionSpec.test = versionSpec.name = "version";
    seqVersion(c, versionSpec);
    rec.daemonVersion = c.daemonVersion();
    identity.seconds = std::chrono::duration<double>(Clock::now() - runStart).count();

    // Settles a row before onRow sees it. A link lost during the row makes it Fail, but a failure
    // already found keeps its own detail.
    auto finish = [&](Row &row) {
        if (c.lost() && row.result != Result::Fail && row.result != Result::Skip) {
            row.result = Result::Fail;
            row.detail = row.name + ": link to the daemon lost (" + c.lostWhy() + ")";
        }
        if (row.result != Result::Skip)
            row.attempts = 1;
        if (onRow)
            onRow(row);
    };

    for (size_t i = 0; i < tests.size(); i++) {
        const TestSpec &t = tests[i];
        // Every test left still gets a row, so the record shows what was not run.
        if (c.lost()) {
            Row row;
            row.position = static_cast<int>(rec.rows.size()) + 1;
            row.name = t.name;
            row.test = t.test;
            row.result = Result::Skip;
            row.detail = t.name + ": not run, the link to the daemon is lost";
            rec.rows.push_back(row);
            if (onRow)
                onRow(rec.rows.back());
            continue;
        }
        // Neighbouring keypad tests go to seqKeys as one group; keypad tests further on, after
        // another test, form a group of their own.
        if (t.test == "keypad") {
            std::vector<const TestSpec *> keys;
            while (i < tests.size() && tests[i].test == "keypad")
                keys.push_back(&tests[i++]);
            // The inner loop stops one past the group and the for loop adds one more. For keys at
            // 3 to 5, i ends at 6, goes back to 5, and the next pass starts at 6.
            i--;
            seqKeys(c, keys, &rec.rows, [&](Row &row) {
                // The position comes from the row's place in the vector, so seqKeys must pass an
                // element of rec.rows, not a copy: the third element gives 2 + 1 = 3.
                row.position = static_cast<int>(&row - &rec.rows[0]) + 1;
                finish(row);
            });
            continue;
        }
        rec.rows.push_back(Row());
        Row &row = rec.rows.back();
        row.position = static_cast<int>(rec.rows.size());
        row.name = t.name;
        row.test = t.test;
        auto start = Clock::now();
        // The context keeps a pointer into rec.rows, which the next push_back may invalidate, so
        // begin follows the push for each row.
        c.begin(&row);
        if (t.test == "version") {
            int position = row.position;
            // The daemon was already asked, so its row is copied, replies included. The copy
            // overwrites the whole row, hence the saved position.
            row = identity;
            row.position = position;
        } else if (Sequence run = sequenceOf(t.test)) {
            run(c, t);
        }
        // A version row keeps the time of the real request, not that of the copy.
        if (t.test != "version")
            row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        finish(row);
    }
    rec.endMs = utcNowMs();
    // A lost link takes precedence over failed rows.
    if (c.lost()) {
        rec.outcome = Outcome::LinkLost;
        rec.reason = c.lostWhy();
    } else {
        rec.outcome = Outcome::Pass;
        for (const auto &r : rec.rows)
            if (r.result == Result::Fail)
                rec.outcome = Outcome::Fail;
    }
    // Must come after the outcome is set, since exitStatus reads it.
    rec.exitStatus = exitStatus(rec);
    return rec;
}

int exitStatus(const Record &rec) {
    // Checked before the rows, because the row that was running when the link went is itself a
    // Fail and would give 3.
    if (rec.outcome == Outcome::LinkLost)
        return 2;
    for (const auto &r : rec.rows)
        if (r.result == Result::Fail)
            return 3;
    return 0;
}

} // namespace factory
