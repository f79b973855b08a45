// The JSON report read back: import takes from a report exactly the run the report was written
// from, over runs of every kind; and the texts' UTF-8 cleaning over the byte sequences that are
// no UTF-8.
#include "model/utf8.h"
#include "records.h"
#include "report/import.h"
#include "report/output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using records::meas;
using records::row;
using station::Measurement;
using station::Outcome;
using station::Record;
using station::Result;
using station::Row;

// U+FFFD, the replacement character.
const char kBad[] = "\xef\xbf\xbd";

// A run with every identity field set (a key the writer renamed would be read back empty).
Record base(Outcome outcome, int exitStatus) {
    Record rec = records::run("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "SN-0001", 1767323045123);
    // Both times carry milliseconds (1767323045123 and 1767323047710), so a report that kept whole
    // seconds only would fail the comparison.
    rec.endMs = rec.startMs + 2587;
    rec.outcome = outcome;
    rec.exitStatus = exitStatus;
    return rec;
}

void expectSameRun(const Record &got, const Record &want) {
    EXPECT_EQ(got.runId, want.runId);
    EXPECT_EQ(got.serial, want.serial);
    EXPECT_EQ(got.operatorName, want.operatorName);
    EXPECT_EQ(got.profileName, want.profileName);
    EXPECT_EQ(got.profileSha256, want.profileSha256);
    EXPECT_EQ(got.stationName, want.stationName);
    EXPECT_EQ(got.stationSha256, want.stationSha256);
    EXPECT_EQ(got.requesterVersion, want.requesterVersion);
    EXPECT_EQ(got.daemonVersion, want.daemonVersion);
    EXPECT_EQ(got.startMs, want.startMs);
    EXPECT_EQ(got.endMs, want.endMs);
    EXPECT_EQ(got.outcome, want.outcome);
    EXPECT_EQ(got.exitStatus, want.exitStatus);
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.golden, want.golden);
    EXPECT_EQ(got.goldenAccepted, want.goldenAccepted);
    EXPECT_EQ(got.goldenCheck, want.goldenCheck);
    EXPECT_EQ(got.slot, want.slot);
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (size_t i = 0; i < want.rows.size(); i++) {
        const Row &g = got.rows[i], &w = want.rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(g.position, w.position);
        EXPECT_EQ(g.name, w.name);
        EXPECT_EQ(g.test, w.test);
        EXPECT_EQ(g.result, w.result);
        EXPECT_EQ(g.seconds, w.seconds);
        EXPECT_EQ(g.detail, w.detail);
        EXPECT_EQ(g.attempts, w.attempts);
        EXPECT_EQ(g.unanswered, w.unanswered) << g.name;
        ASSERT_EQ(g.measurements.size(), w.measurements.size());
        for (size_t k = 0; k < w.measurements.size(); k++) {
            const Measurement &gm = g.measurements[k], &wm = w.measurements[k];
            SCOPED_TRACE("measurement " + std::to_string(k));
            EXPECT_EQ(gm.name, wm.name);
            EXPECT_EQ(gm.value, wm.value);
            EXPECT_EQ(gm.unit, wm.unit);
            EXPECT_EQ(gm.low, wm.low);
            EXPECT_EQ(gm.high, wm.high);
            EXPECT_EQ(gm.outcome, wm.outcome);
            EXPECT_EQ(gm.check, wm.check);
        }
        ASSERT_EQ(g.attributes.size(), w.attributes.size());
        for (size_t k = 0; k < w.attributes.size(); k++) {
            EXPECT_EQ(g.attributes[k].name, w.attributes[k].name);
            EXPECT_EQ(g.attributes[k].value, w.attributes[k].value);
        }
    }
}

// The report carries every field of the record but the earlier attempts (and what only the
// JUnit report reads, a row cut short); the replies are written, not read.
TEST(ReportRoundTrip, ImportReadsBackWhatTheRunWrote) {
    struct Case {
        const char *what;
        Record rec;
        Record want; // the record as the report holds it
    };
    std::vector<Case> cases;
    auto add = [&cases](const char *what, const Record &rec) { cases.push_back({what, rec, rec}); };

    Record pass = base(Outcome::Pass, 0);
    pass.rows.push_back(row(1, "audio-in[builtin]", Result::Pass, "levels 5657"));
    pass.rows[0].measurements.push_back(meas("level[0]", 5657, 1000.0, 20000.0, "rms"));
    pass.rows[0].measurements.push_back(meas("signal_dbm", -51.5, -80.0, {}, "dBm"));
    pass.rows[0].replies.push_back({7, {0, 5}, 0, {1, 2}});
    pass.rows.push_back(row(2, "lcd", Result::Done, "lcd: value 0x123456 sent"));
    pass.rows.push_back(row(3, "bt", Result::Pass, "bt: found 0a:1b:2c:3d:4e:5f"));
    pass.rows[2].attributes.push_back({"address", "0a:1b:2c:3d:4e:5f"});
    pass.rows[2].attributes.push_back({"name", "fixture \"A\""});
    pass.rows.push_back(row(4, "key[volume-up]", Result::Pass, "key[volume-up]: code 115"));
    pass.rows[3].measurements.push_back(meas("key_code", 115, 115.0, 115.0));
    pass.rows.push_back(row(5, "bt", Result::Skip, "bt: the station sees no device"));
    pass.rows.push_back(row(6, "flash", Result::Done, "flash: at level 1 (no answer within 30 s)"));
    pass.rows[5].unanswered = true;
    add("passing", pass);

    // Every value of a failed row, the one that failed first and those after it; the checks.
    Record fail = base(Outcome::Fail, 3);
    fail.rows.push_back(row(1, "gpio[6:7]", Result::Fail, "gpio[6:7]: GPIO 6 driven to 1"));
    fail.rows[0].measurements.push_back(meas("level_high", 0, 1.0, 1.0, ""));
    fail.rows[0].measurements.push_back(meas("level_low", 0, 0.0, 0.0, ""));
    fail.rows.push_back(row(2, "tcard", Result::Pass, "tcard: present"));
    add("failing", fail);

    Record stopped = base(Outcome::Fail, 3);
    stopped.reason = "--stop-on-fail after sim failed";
    stopped.rows.push_back(row(1, "sim", Result::Fail, "sim: no card reported"));
    stopped.rows.push_back(row(2, "tcard", Result::Aborted, "tcard: not run, --stop-on-fail"));
    stopped.rows[1].attempts = 0;
    add("stopped on a failure", stopped);

    Record never = base(Outcome::LinkLost, 2);
    never.reason = "no daemon connected (no daemon within 5 s)";
    never.rows.push_back(row(1, "tcard", Result::Skip, "tcard: not run, no daemon connected"));
    never.rows[0].attempts = 0;
    add("no daemon", never);

    Record lost = base(Outcome::LinkLost, 2);
    lost.reason = "sub-command 8: connection reset";
    lost.rows.push_back(row(1, "version", Result::Pass, "version: Version 1.0"));
    lost.rows.push_back(row(2, "wifi", Result::Fail, "wifi: link to the daemon lost"));
    lost.rows.push_back(row(3, "gps", Result::Skip, "gps: not run, link lost"));
    add("link lost", lost);

    Record aborted = base(Outcome::Aborted, 4);
    aborted.reason = "aborted by SIGINT, ended at once";
    aborted.rows.push_back(row(1, "keypad[up]", Result::Aborted, "keypad[up]: aborted"));
    aborted.rows.push_back(row(2, "charger", Result::Aborted, "charger: not run, aborted"));
    aborted.rows[1].attempts = 0;
    add("aborted", aborted);

    Record retried = base(Outcome::Pass, 0);
    Row again = row(1, "sim", Result::Pass, "sim: ready");
    again.attempts = 3;
    again.seconds = 1.0 / 3; // a number JSON must carry to the last bit
    again.earlier.push_back({Result::Fail, 0.1, "sim: no reply"});
    again.earlier.push_back({Result::Fail, 0.2, "sim: no reply"});
    retried.rows.push_back(again);
    add("retried", retried);

    // An engineering run of a golden handset in a line's slot, its verification with it.
    Record golden = base(Outcome::Pass, 0);
    golden.mode = station::RunMode::Engineering;
    golden.golden = true;
    golden.goldenCheck = "not accepted: wifi/signal_dbm -50 off the reference's -42 by more than 3";
    golden.slot = "A1";
    golden.rows.push_back(row(1, "wifi", Result::Pass, "wifi: 2 access points"));
    golden.rows[0].measurements.push_back(meas("signal_dbm", -50, {}, {}, "dBm"));
    add("a golden run", golden);
    Record accepted = golden;
    accepted.mode = station::RunMode::Production;
    accepted.goldenAccepted = true;
    accepted.goldenCheck = "accepted: the first, the reference";
    add("a golden run accepted", accepted);

    Record bare = base(Outcome::Pass, 0);
    bare.rows.push_back(row(1, "sensors", Result::Pass, "sensors: 3 read"));
    bare.rows[0].measurements.push_back(meas("accel_x", 0.1 + 0.2, {}, {}, "m/s2"));
    bare.rows[0].measurements.push_back(meas("code", 7, {}, {}, ""));
    add("measurements without limits", bare);

    // Bytes that are no UTF-8 come back as U+FFFD each; NUL and control characters are text.
    Record odd = base(Outcome::Fail, 3);
    odd.serial = "SN\xff";
    odd.operatorName = "O'Neil & \"Sons\" <\x01>";
    odd.daemonVersion = std::string("v1\0", 3) + "\xc0\xaf";
    odd.rows.push_back(row(1, "audio-in", Result::Fail, "chunk \xed\xa0\x80 \xf4\x90\x80\x80"));
    odd.rows[0].measurements.push_back(
        meas("level\x80", 100, 1000.0, {}, "\xe2\x82\xac \xf0\x9f\x98\x80"));
    Record oddWant = odd;
    oddWant.serial = std::string("SN") + kBad;
    oddWant.daemonVersion = std::string("v1\0", 3) + kBad + kBad;
    oddWant.rows[0].detail =
        "chunk " + std::string(kBad) + kBad + kBad + " " + kBad + kBad + kBad + kBad;
    oddWant.rows[0].measurements[0].name = std::string("level") + kBad;
    cases.push_back({"text that is not UTF-8", odd, oddWant});

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string json = station::reportJson(c.rec), error;
        Record back;
        ASSERT_TRUE(station::importReport(json, "r.json", &back, &error)) << error << "\n" << json;
        expectSameRun(back, c.want);
    }
}

// A report of schema 1 is read as it was written: its Bluetooth "address" measurement becomes
// the row's attribute, limits of one exact value make a check, a lost link's "link_error" is
// the run's reason (and an aborted run has none).
TEST(ReportImport, SchemaOneAsItWasWritten) {
    Record rec = base(Outcome::LinkLost, 2);
    rec.reason = "sub-command 10: connection reset";
    rec.rows.push_back(row(1, "bt", Result::Pass, "bt: found 0a:1b:2c:3d:4e:5f"));
    rec.rows[0].measurements.push_back(meas("address", 0x0a1b2c3d4e5f, {}, {}));
    rec.rows.push_back(row(2, "key[power]", Result::Fail, "key[power]: code 116 not seen"));
    rec.rows[1].measurements.push_back(meas("key_code", 114, 116.0, 116.0));
    rec.rows.push_back(row(3, "audio-in[builtin]", Result::Fail, "link to the daemon lost"));
    rec.rows[2].measurements.push_back(meas("level[0]", 20, 1000.0, 20000.0, "rms"));
    // The layout of schema 1: this requester's report without what schema 2 added.
    nlohmann::json doc = nlohmann::json::parse(station::reportJson(rec));
    doc["schema"] = 1;
    doc.erase("reason");
    for (auto &t : doc["tests"]) {
        t.erase("attributes");
        for (auto &m : t["measurements"])
            m.erase("check");
    }
    Record want = rec;
    want.rows[0].measurements.clear();
    want.rows[0].attributes.push_back({"address", "0a:1b:2c:3d:4e:5f"});
    std::string error;
    Record back;
    ASSERT_TRUE(station::importReport(doc.dump(), "old.json", &back, &error)) << error;
    expectSameRun(back, want);

    doc["outcome"] = "aborted";
    doc["exit_status"] = 4;
    doc["link_lost"] = false;
    doc.erase("link_error");
    ASSERT_TRUE(station::importReport(doc.dump(), "old.json", &back, &error)) << error;
    EXPECT_EQ(back.outcome, Outcome::Aborted);
    EXPECT_EQ(back.reason, "");

    // Schema 2 asks for what it added.
    doc = nlohmann::json::parse(station::reportJson(rec));
    doc["tests"][0].erase("attributes");
    EXPECT_FALSE(station::importReport(doc.dump(), "new.json", &back, &error));
    EXPECT_NE(error.find("attributes"), std::string::npos) << error;
    doc = nlohmann::json::parse(station::reportJson(rec));
    doc["schema"] = 3;
    EXPECT_FALSE(station::importReport(doc.dump(), "new.json", &back, &error));
    EXPECT_NE(error.find("is not one this requester reads (1 or 2)"), std::string::npos) << error;
}

// What utf8Clean keeps and what it replaces: each byte that starts no valid sequence is one
// U+FFFD ("?" below), and so is NUL.
TEST(Utf8, CleaningKeepsCharactersAndReplacesTheRest) {
    struct {
        const char *what;
        std::string in;
        std::string out; // "?" for U+FFFD
    } cases[] = {
        {"empty", "", ""},
        {"ASCII", "level 5657 <ok>", "level 5657 <ok>"},
        {"NUL", std::string("a\0b", 3), "a?b"},
        {"the least and the most of each length",
         "\x01\x7f \xc2\x80\xdf\xbf \xe0\xa0\x80\xef\xbf\xbf \xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\x01\x7f \xc2\x80\xdf\xbf \xe0\xa0\x80\xef\xbf\xbf \xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"overlong NUL and slash", "\xc0\x80 \xc0\xaf \xc1\xbf", "?? ?? ??"},
        {"overlong of three bytes", "\xe0\x80\xaf \xe0\x9f\xbf", "??? ???"},
        {"overlong of four bytes", "\xf0\x80\x80\xaf \xf0\x8f\xbf\xbf", "???? ????"},
        {"surrogates", "\xed\xa0\x80 \xed\xaf\xbf \xed\xb0\x80 \xed\xbf\xbf", "??? ??? ??? ???"},
        {"beside the surrogates", "\xed\x9f\xbf \xee\x80\x80", "\xed\x9f\xbf \xee\x80\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80 \xf5\x80\x80\x80 \xf7\xbf\xbf\xbf", "???? ???? ????"},
        {"five and six bytes", "\xf8\x88\x80\x80\x80 \xfc\x84\x80\x80\x80\x80", "????? ??????"},
        {"bytes never in UTF-8", "\xfe\xff", "??"},
        {"stray continuation bytes", "a\x80z \xbf\xbf", "a?z ??"},
        {"cut at the end", "\xc2 x\xe2\x82 y\xf0\x9f\x98", "? x?? y???"},
        {"cut by another character", "\xe2\x82x \xf0\x9f\x98\xe2\x82\xac", "??x ???\xe2\x82\xac"},
        {"cut by a new start", "\xe2\xe2\x82\xac", "?\xe2\x82\xac"},
    };
    for (const auto &c : cases) {
        std::string want;
        for (char ch : c.out)
            want += ch == '?' ? std::string(kBad) : std::string(1, ch);
        EXPECT_EQ(station::utf8Clean(c.in), want) << c.what;
    }
}

// The decoder's code points, and one byte taken for a bad one.
TEST(Utf8, NextGivesTheCodePoint) {
    struct {
        std::string in;
        long cp;
        size_t len;
    } cases[] = {
        {"A", 'A', 1},
        {"\xc2\xa9", 0xa9, 2},
        {"\xe2\x82\xac", 0x20ac, 3},
        {"\xef\xbf\xbe", 0xfffe, 3},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"\xc0\x80", -1, 1},
        {"\xed\xa0\x80", -1, 1},
        {"\xf4\x90\x80\x80", -1, 1},
        {"\xe2\x82", -1, 1},
    };
    for (const auto &c : cases) {
        size_t i = 0;
        EXPECT_EQ(station::utf8Next(c.in, &i), c.cp) << c.in;
        EXPECT_EQ(i, c.len) << c.in;
    }
}

} // namespace
