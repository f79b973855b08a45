// The result store on SQLite files: a run stored whole and once, foreign and corrupt files
// refused and left as they are, a schema newer than ours refused, a store of each older version
// brought to the fresh schema; reports imported (the current schema, the older reports without
// one, the refused); the yield's figures over planted runs.
#include "attachments_check.h"
#include "foreign_db.h"
#include "import_batch.h"
#include "program.h"
#include "records.h"
#include "report/import.h"
#include "report/output.h"
#include "store/store.h"
#include "store/store_summary.h"
#include "store_versions.h"
#include "yield/yield.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using records::meas;
using records::row;
using station::Outcome;
using station::Result;

class StoreFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = program::programTempDir("/tmp/qvstore.XXXXXX");
        ASSERT_FALSE(dir.empty());
        path = dir + "/store.db";
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    std::unique_ptr<station::Store> open(const std::string &url) {
        std::string error;
        auto s = station::storeOpen(url, 0, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    std::string read(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string &file, const std::string &text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    int count(station::Store &s, const std::string &sql) {
        std::vector<station::Cells> rows;
        EXPECT_TRUE(s.db->exec(sql, {}, &rows)) << s.db->error();
        return rows.empty() || !rows[0][0] ? -1 : atoi(rows[0][0]->c_str());
    }

    std::string dir, path;
};

TEST_F(StoreFile, RunStoredWholeOnceAndReadBack) {
    station::Record rec = records::run(records::idOf(1), "SN1", 1766300000000);
    station::Row w = row(1, "audio-in", Result::Fail, "chunk 0 level 100 outside 1000..5000");
    w.measurements.push_back(meas("level[0]", 100, 1000.0, 5000.0, "rms"));
    w.measurements.push_back(meas("signal_dbm", -50, -80.0, {}, "dBm"));
    w.attempts = 2;
    rec.rows.push_back(w);
    rec.rows.push_back(row(2, "tcard", Result::Aborted));
    rec.outcome = Outcome::Aborted;
    rec.exitStatus = 4;
    rec.reason = "SIGINT";
    rec.handsetSerial = "HS-0042";
    rec.bridgeSerial = "emulator-5562";
    rec.mode = station::RunMode::Engineering;
    rec.golden = true;
    rec.goldenCheck = "not accepted: the golden run did not pass (aborted)";
    rec.slot = "B2";
    {
        auto s = open("sqlite:" + path);
        ASSERT_TRUE(s);
        std::string error;
        EXPECT_EQ(station::storePut(*s, rec, &error), 1) << error;
        // The same run id again: nothing changes, even with other contents.
        station::Record again = rec;
        again.rows.pop_back();
        again.serial = "OTHER";
        EXPECT_EQ(station::storePut(*s, again, &error), 0) << error;
        EXPECT_EQ(count(*s, "SELECT count(*) FROM runs"), 1);
        EXPECT_EQ(count(*s, "SELECT count(*) FROM rows"), 2);
        EXPECT_EQ(count(*s, "SELECT count(*) FROM measurements"), 2);
        EXPECT_EQ(count(*s, "SELECT max(version) FROM schema_version"),
                  station::storeSchemaVersion());
    }
    // Opened again (a plain path this time): migrations already done, the run read back.
    auto s = open(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM schema_version"), station::storeSchemaVersion());
    std::string error;
    station::Record back;
    ASSERT_EQ(station::storeGet(*s, rec.runId, &back, &error), 1) << error;
    EXPECT_EQ(back.serial, "SN1");
    EXPECT_EQ(back.handsetSerial, "HS-0042");
    EXPECT_EQ(back.bridgeSerial, "emulator-5562");
    EXPECT_EQ(back.mode, station::RunMode::Engineering);
    EXPECT_TRUE(back.golden);
    EXPECT_FALSE(back.goldenAccepted);
    EXPECT_EQ(back.goldenCheck, rec.goldenCheck);
    EXPECT_EQ(back.slot, "B2");
    EXPECT_EQ(back.outcome, Outcome::Aborted);
    EXPECT_EQ(back.exitStatus, 4);
    EXPECT_EQ(back.reason, "SIGINT");
    EXPECT_EQ(back.startMs, rec.startMs);
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[0].attempts, 2);
    EXPECT_EQ(back.rows[0].detail, w.detail);
    ASSERT_EQ(back.rows[0].measurements.size(), 2u);
    const auto &m = back.rows[0].measurements[1];
    EXPECT_EQ(m.name, "signal_dbm");
    EXPECT_EQ(m.value, -50);
    EXPECT_EQ(m.unit, "dBm");
    EXPECT_EQ(m.low, -80.0);
    EXPECT_FALSE(m.high);
    EXPECT_EQ(back.rows[0].measurements[0].outcome, Result::Fail);
    EXPECT_EQ(back.rows[1].result, Result::Aborted);
    EXPECT_EQ(station::storeGet(*s, records::idOf(2), &back, &error), 0);
    ASSERT_TRUE(station::storeRemove(*s, rec.runId, &error)) << error;
    EXPECT_EQ(count(*s, "SELECT count(*) FROM measurements"), 0);
}

// A run's attachments and notes: read back byte for byte, a large one the store refuses named in
// a note, listed, pruned, removed with the run.
TEST_F(StoreFile, AttachmentsKeptWithTheirRun) {
    auto s = open(path);
    ASSERT_TRUE(s);
    expectAttachmentsKept(*s, {"CREATE TRIGGER refuse_large BEFORE INSERT ON attachments"
                               " WHEN NEW.size > 100000 BEGIN"
                               " SELECT RAISE(ABORT, 'row too large'); END"});
}

// A report as --reports writes it, with its attachments' listing and its notes.
std::string reportWithListing(const station::Record &rec,
                              const std::vector<station::Attachment> &listed) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(station::reportJson(rec));
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto &a : listed)
        files.push_back({{"name", a.name},
                         {"type", a.mediaType},
                         {"size", a.bytes.size()},
                         {"sha256", a.sha256}});
    doc["attachments"] = files;
    doc["notes"] = rec.notes;
    return doc.dump(2) + "\n";
}

// The JSON report lists a run's attachments and notes as import reads them back.
TEST(ReportAttachments, ListedAsImportReadsThem) {
    station::Record rec = records::run(records::idOf(3), "SN3", 1766300000000);
    records::attachSome(&rec);
    std::vector<station::ListedAttachment> listed;
    station::Record back;
    std::string error;
    ASSERT_TRUE(station::importReport(station::reportJson(rec), "r.json", &back, &listed, &error))
        << error;
    ASSERT_EQ(listed.size(), rec.attachments.size());
    for (size_t i = 0; i < listed.size(); i++) {
        EXPECT_EQ(listed[i].name, rec.attachments[i].name);
        EXPECT_EQ(listed[i].mediaType, rec.attachments[i].mediaType);
        EXPECT_EQ(listed[i].size, static_cast<int64_t>(rec.attachments[i].bytes.size()));
        EXPECT_EQ(listed[i].sha256, rec.attachments[i].sha256);
    }
    EXPECT_TRUE(back.attachments.empty()); // the bytes come from the files only
    EXPECT_EQ(back.notes, rec.notes);
    // A listing that is not one refuses the report, naming where.
    std::string bad = station::reportJson(rec);
    bad.replace(bad.find("\"size\": 70000"), 13, "\"size\": \"big\"");
    EXPECT_FALSE(station::importReport(bad, "r.json", &back, &listed, &error));
    EXPECT_NE(error.find("r.json: attachments[1]: \"size\""), std::string::npos) << error;
}

// import reads a report's attachments from the folder beside it (--reports' and --json's
// layouts), each checked against the listing: what is missing or does not match, and a listed
// name that is no plain file name, is a note of the stored run; requester attachments lists and
// writes them out, requester prune drops the older runs' bytes.
TEST_F(StoreFile, AttachmentsImportedListedExtractedPruned) {
    std::string reports = dir + "/reports", log = dir + "/out.txt";
    auto run = [&](const std::vector<std::string> &args) {
        int status = program::programRun(QV_REQUESTER_BIN, args, log);
        return std::make_pair(status, program::programRead(log));
    };
    ASSERT_EQ(system(("mkdir -p " + reports + "/SN1-a " + dir + "/json/run.json.d").c_str()), 0);
    station::Record first = records::run(records::idOf(1), "SN1", 1766300000000);
    first.rows.push_back(row(1, "tcard", Result::Fail, "tcard: no card"));
    first.outcome = Outcome::Fail;
    first.notes = {"attachment kernel.txt: not readable: permission denied"};
    station::Attachment log1 = records::attachment("daemon.log", "text/plain", "daemon line\n");
    station::Attachment wav =
        records::attachment("audio-in-builtin.wav", "audio/wav", records::binaryBytes(5000));
    station::Attachment camera = records::attachment("camera-0.bin", "application/octet-stream",
                                                     records::binaryBytes(300, 7));
    station::Attachment props = records::attachment("props.txt", "text/plain", "ro.serialno=SN1\n");
    station::Attachment logcat = records::attachment("logcat.txt", "text/plain", "logcat\n");
    station::Attachment escape = records::attachment("../escape.txt", "text/plain", "outside\n");
    station::Attachment nested = records::attachment("sub/x.txt", "text/plain", "nested\n");
    program::programWrite(
        reports, "SN1-a.json",
        reportWithListing(first, {log1, wav, camera, props, logcat, escape, nested}));
    program::programWrite(reports + "/SN1-a", "daemon.log", log1.bytes);
    program::programWrite(reports + "/SN1-a", "audio-in-builtin.wav", wav.bytes);
    program::programWrite(reports + "/SN1-a", "camera-0.bin", records::binaryBytes(300, 8));
    program::programWrite(reports + "/SN1-a", "props.txt", props.bytes + "more");
    // Where the names that are paths would lead: there, and of the listed bytes.
    program::programWrite(reports, "escape.txt", escape.bytes);
    ASSERT_EQ(system(("mkdir -p " + reports + "/SN1-a/sub").c_str()), 0);
    program::programWrite(reports + "/SN1-a/sub", "x.txt", nested.bytes);
    // --json FILE's layout: FILE.d beside it.
    station::Record second = records::run(records::idOf(2), "SN2", 1766400000000);
    second.rows.push_back(row(1, "tcard", Result::Pass));
    station::Attachment log2 = records::attachment("daemon.log", "text/plain", "second run\n");
    program::programWrite(dir + "/json", "run.json", reportWithListing(second, {log2}));
    program::programWrite(dir + "/json/run.json.d", "daemon.log", log2.bytes);

    auto [status, out] =
        run({"import", reports + "/SN1-a.json", dir + "/json/run.json", "--store", path});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("2 stored, 0 already there, 0 refused"), std::string::npos) << out;
    EXPECT_NE(out.find(reports + "/SN1-a.json: attachment logcat.txt: not read: " + reports +
                       "/SN1-a/logcat.txt: No such file or directory"),
              std::string::npos)
        << out;
    std::string error;
    station::Record back;
    {
        auto s = open(path);
        ASSERT_TRUE(s);
        ASSERT_EQ(station::storeGet(*s, first.runId, &back, &error), 1) << error;
        expectSameAttachments(back.attachments, {log1, wav});
        ASSERT_EQ(back.notes.size(), 6u);
        const char *const kNotes[] = {
            "attachment kernel.txt: not readable: permission denied",
            "attachment camera-0.bin: not kept: ", // its SHA-256
            "attachment props.txt: not kept: ",    // its size
            "attachment logcat.txt: not read: ",
            "attachment ../escape.txt: not read: not a plain file name",
            "attachment sub/x.txt: not read: not a plain file name",
        };
        for (size_t i = 0; i < back.notes.size(); i++)
            EXPECT_EQ(back.notes[i].rfind(kNotes[i], 0), 0u) << back.notes[i];
        EXPECT_NE(back.notes[1].find("SHA-256 is " +
                                     station::sha256Hex(records::binaryBytes(300, 8)) +
                                     ", the report lists " + camera.sha256),
                  std::string::npos)
            << back.notes[1];
        EXPECT_NE(back.notes[2].find("holds 20 bytes, the report lists 16"), std::string::npos)
            << back.notes[2];
        ASSERT_EQ(station::storeGet(*s, second.runId, &back, &error), 1) << error;
        expectSameAttachments(back.attachments, {log2});
    }

    std::tie(status, out) = run({"attachments", "--store", path, first.runId});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("name                  type             bytes  sha256\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("audio-in-builtin.wav  audio/wav         5000  " + wav.sha256 + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("note: attachment ../escape.txt: not read: not a plain file name\n"),
              std::string::npos)
        << out;
    std::string into = dir + "/out";
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    std::tie(status, out) = run({"attachments", "--store", path, "--extract", into, first.runId});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(read(into + "/daemon.log"), log1.bytes);
    EXPECT_TRUE(read(into + "/audio-in-builtin.wav") == wav.bytes);
    EXPECT_NE(out.find("2 attachments of run " + first.runId + " written into " + into),
              std::string::npos)
        << out;

    // The prune: the first run's bytes go, its listing, notes and rows stay; the second's stay.
    std::tie(status, out) =
        run({"prune", "--store", path, "--attachments", "--before", "2025-12-22T00:00:00Z"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "dropped the bytes of 2 attachments of 1 runs before 2025-12-22T00:00:00Z from " +
                  path + "; the runs stay\n");
    std::tie(status, out) = run({"attachments", "--store", path, first.runId});
    EXPECT_NE(out.find("daemon.log            text/plain          12  " + log1.sha256 +
                       "  (dropped by a prune)\n"),
              std::string::npos)
        << out;
    {
        auto s = open(path);
        ASSERT_TRUE(s);
        ASSERT_EQ(station::storeGet(*s, first.runId, &back, &error), 1) << error;
        EXPECT_TRUE(back.attachments.empty());
        EXPECT_EQ(back.rows.size(), 1u);
        ASSERT_EQ(station::storeGet(*s, second.runId, &back, &error), 1) << error;
        expectSameAttachments(back.attachments, {log2});
    }

    // What the commands refuse.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string said;
    } kRefused[] = {
        {{"attachments", "--store", path}, 1, "no run id named"},
        {{"attachments", "--store", path, "a", "b"}, 1, "one run id, not 2"},
        {{"attachments", "--store", path, records::idOf(9)},
         1,
         path + " holds no run " + records::idOf(9)},
        {{"attachments", "--store", dir + "/none.db", first.runId},
         2,
         dir + "/none.db: No such file or directory (no store there; nothing made)"},
        {{"attachments", "--store", path, "--extract", dir + "/nowhere", first.runId},
         2,
         dir + "/nowhere: No such file or directory"},
        {{"prune", "--store", path, "--before", "2026-01-01"}, 1, "--attachments is needed"},
        {{"prune", "--store", path, "--attachments"}, 1, "--before is needed"},
        {{"prune", "--store", path, "--attachments", "--before", "soon"},
         1,
         "bad --before \"soon\""},
        {{"prune", "--store", dir + "/none.db", "--attachments", "--before", "2026-01-01"},
         2,
         "(no store there; nothing made)"},
    };
    for (const auto &r : kRefused) {
        std::tie(status, out) = run(r.args);
        EXPECT_EQ(status, r.status) << r.args.back() << ": " << out;
        EXPECT_NE(out.find(r.said), std::string::npos) << out;
    }
    EXPECT_NE(access((dir + "/none.db").c_str(), F_OK), 0);
}

// A row left unanswered keeps its mark in the store; a store of version 4 gains the column
// (every row held unmarked) and stores marked rows after it.
TEST_F(StoreFile, UnansweredRowsMarkedThroughTheMigration) {
    station::Record old = records::run(records::idOf(1), "SN1", 1766300000000);
    old.rows.push_back(
        row(1, "flash", Result::Done, "flash: at level 1 (no answer: input closed)"));
    station::Record rec = records::run(records::idOf(2), "SN2", 1766300060000);
    rec.rows.push_back(row(1, "lcd", Result::Pass, "lcd: value 0x123456 sent, seen"));
    rec.rows.push_back(row(2, "flash", Result::Fail, "flash: at level 1 (no answer within 30 s)"));
    rec.rows[1].unanswered = true;
    std::string error;
    auto s = open(path);
    ASSERT_TRUE(s);
    ASSERT_EQ(station::storePut(*s, old, &error), 1) << error;
    // Back to version 4, as a store before the mark was.
    ASSERT_NO_FATAL_FAILURE(reopenedFrom(s, path, 4));
    ASSERT_EQ(station::storePut(*s, rec, &error), 1) << error;
    EXPECT_EQ(count(*s, "SELECT count(*) FROM rows WHERE unanswered = 1"), 1);
    station::Record back;
    ASSERT_EQ(station::storeGet(*s, old.runId, &back, &error), 1) << error;
    ASSERT_EQ(back.rows.size(), 1u);
    EXPECT_FALSE(back.rows[0].unanswered);
    ASSERT_EQ(station::storeGet(*s, rec.runId, &back, &error), 1) << error;
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_FALSE(back.rows[0].unanswered);
    EXPECT_TRUE(back.rows[1].unanswered);
}

TEST_F(StoreFile, ForeignCorruptAndNewerFilesRefusedUntouched) {
    // A SQLite file of another program.
    std::string foreign = dir + "/foreign.db";
    ASSERT_NO_FATAL_FAILURE(makeForeignDb(foreign));
    // A newer store of ours.
    std::string newer = dir + "/newer.db";
    ASSERT_TRUE(open(newer));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string corrupt = dir + "/corrupt.db";
    write(corrupt, std::string("SQLite format 3") + std::string(200, '\x5a'));
    std::string text = dir + "/notes.txt";
    write(text, "a page of notes, not a database at all, long enough to be read as one\n");

    struct {
        std::string file;
        const char *reason;
    } cases[] = {
        {foreign, "not a result store (it holds other tables, e.g. \"parts\""},
        {newer, "schema is version 99, newer than this requester knows"},
        {corrupt, "not a database"},
        {text, "not a database"},
    };
    for (const auto &c : cases) {
        std::string before = read(c.file), error;
        EXPECT_FALSE(station::storeOpen(c.file, 0, &error)) << c.file;
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(read(c.file), before) << c.file;
        EXPECT_NE(access((c.file + "-wal").c_str(), F_OK), 0) << c.file;
    }
}

// The report of the current schema, as the writer makes it.
std::string currentReport(const std::string &id, const std::string &serial) {
    return R"({"schema": 1, "run_id": ")" + id +
           R"(", "requester": "0.3.1", "daemon": "Version 1",
 "profile": {"name": "model-a", "sha256": "aa"}, "station": {"name": "line-1", "sha256": ""},
 "serial": ")" +
           serial + R"(", "operator": "ann",
 "start": "2026-12-21T05:01:26.123Z", "end": "2026-12-21T05:01:30.500Z", "seconds": 4.377,
 "outcome": "fail", "exit_status": 3,
 "tests": [
  {"position": 1, "name": "audio-in", "test": "audio-in", "result": "FAIL", "seconds": 1.5,
   "detail": "chunk 0 level 100 outside 1000..5000", "attempts": 2,
   "measurements": [{"name": "level[0]", "value": 100, "unit": "rms", "low": 1000,
                     "high": 5000, "outcome": "fail"},
                    {"name": "signal_dbm", "value": -51.5, "unit": "dBm", "outcome": "pass"}],
   "replies": []},
  {"position": 2, "name": "tcard", "test": "tcard", "result": "ABORTED", "seconds": 0,
   "detail": "", "attempts": 0, "measurements": [], "replies": []}],
 "summary": {"passed": 0, "failed": 1, "done": 0, "skipped": 0, "aborted": 1},
 "link_lost": false})";
}

const char kOldReport[] = R"({"profile": {"name": "model-a", "sha256": "aa"},
 "station": "line-0", "serial": "OLD1", "daemon": "Version 0",
 "start": "2026-11-02T08:00:00Z", "seconds": 3.5,
 "tests": [{"name": "gpio[5]", "result": "PASS", "seconds": 0.1, "detail": "gpio[5]: level 1",
            "replies": []},
           {"name": "tcard", "result": "FAIL", "seconds": 0.2, "detail": "no card",
            "replies": []}],
 "summary": {"passed": 1, "failed": 1, "done": 0, "skipped": 0},
 "link_lost": false})";

TEST_F(StoreFile, ImportCurrentAndOlderReports) {
    std::string error;
    station::Record rec;
    ASSERT_TRUE(
        station::importReport(currentReport(records::idOf(7), "SN7"), "a.json", &rec, &error))
        << error;
    EXPECT_EQ(rec.runId, records::idOf(7));
    EXPECT_EQ(rec.operatorName, "ann");
    EXPECT_EQ(rec.stationName, "line-1");
    EXPECT_EQ(rec.startMs, 1797829286123);
    EXPECT_EQ(rec.endMs, 1797829290500);
    EXPECT_EQ(rec.outcome, Outcome::Fail);
    EXPECT_EQ(rec.exitStatus, 3);
    ASSERT_EQ(rec.rows.size(), 2u);
    EXPECT_EQ(rec.rows[0].attempts, 2);
    ASSERT_EQ(rec.rows[0].measurements.size(), 2u);
    EXPECT_EQ(rec.rows[0].measurements[0].high, 5000.0);
    EXPECT_FALSE(rec.rows[0].measurements[1].low);
    EXPECT_EQ(rec.rows[0].measurements[0].outcome, Result::Fail);
    EXPECT_EQ(rec.rows[1].result, Result::Aborted);

    station::Record old, again;
    ASSERT_TRUE(station::importReport(kOldReport, "old.json", &old, &error)) << error;
    ASSERT_TRUE(station::importReport(kOldReport, "copy-of-old.json", &again, &error)) << error;
    EXPECT_EQ(old.runId, again.runId); // from the bytes, not the name
    EXPECT_EQ(old.runId.size(), 36u);
    EXPECT_EQ(old.runId[14], '8');
    EXPECT_EQ(old.stationName, "line-0");
    EXPECT_EQ(old.outcome, Outcome::Fail);
    EXPECT_EQ(old.endMs - old.startMs, 3500);
    ASSERT_EQ(old.rows.size(), 2u);
    EXPECT_EQ(old.rows[0].test, "gpio");
    EXPECT_EQ(old.rows[1].position, 2);

    auto s = open(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(station::storePut(*s, old, &error), 1);
    EXPECT_EQ(station::storePut(*s, again, &error), 0);
}

std::string repeated(const std::string &piece, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += piece;
    return out;
}

TEST_F(StoreFile, ImportRefusesNamingFileAndWhy) {
    std::string good = currentReport(records::idOf(1), "S");
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    struct {
        std::string text;
        const char *why;
    } cases[] = {
        {"{\"schema\": 1,", "r.json: not a JSON document"},
        {"[1, 2]", "r.json: not a report"},
        {replaced("\"schema\": 1", "\"schema\": 3"), "r.json: report schema 3 is not one"},
        {replaced("\"schema\": 1", "\"schema\": 0"), "r.json: report schema 0 is not one"},
        // Schema 2 asks for what it added.
        {replaced("\"schema\": 1", "\"schema\": 2"), "r.json: \"reason\" missing"},
        {replaced("\"schema\": 1", "\"schema\": \"1\""), "report schema \"1\" is not one"},
        {replaced("\"run_id\"", "\"runid\""), "r.json: \"run_id\" missing"},
        {replaced("05:01:26.123Z", "05:01:26"), "r.json: \"start\" is not a UTC time"},
        {replaced("\"result\": \"FAIL\"", "\"result\": \"BROKEN\""),
         "r.json: tests[0]: unknown result \"BROKEN\""},
        {replaced("\"value\": 100", "\"value\": \"100\""),
         "tests[0]: measurements: \"value\" is not a number"},
        // Integers are JSON numbers that fit, neither texts nor wrapped round.
        {replaced("\"position\": 1", "\"position\": \"1\""),
         "r.json: tests[0]: \"position\" is not an integer"},
        {replaced("\"position\": 1", "\"position\": 4294967297"),
         "r.json: tests[0]: \"position\" 4294967297 is outside -2147483648..2147483647"},
        {replaced("\"exit_status\": 3", "\"exit_status\": -4294967293"),
         "r.json: \"exit_status\" -4294967293 is outside"},
        {replaced("\"tests\": [", "\"tests\": [7, "), "r.json: tests[0]: \"position\" missing"},
        {replaced("\"outcome\": \"fail\", \"exit", "\"outcome\": \"meh\", \"exit"),
         "r.json: unknown outcome \"meh\""},
        {R"({"profile": {"name": "m", "sha256": ""}, "serial": "", "start": "x"})",
         "r.json: \"station\" missing"},
        // A mode of neither, a golden run's verdict that is no flag.
        {replaced("\"schema\": 1", "\"schema\": 1, \"mode\": \"trial\""),
         "r.json: \"mode\" expected \"production\" or \"engineering\", got \"trial\""},
        {replaced("\"schema\": 1", "\"schema\": 1, \"golden\": {\"accepted\": 1}"),
         "r.json: golden: \"accepted\" is not true or false"},
        // A run id is a UUID as the requesters write it, 36 characters of any other kind are none.
        {replaced(records::idOf(1), repeated("\\u0000", 36)), "r.json: \"run_id\" is not a UUID"},
        {replaced(records::idOf(1), "00000000-0000-4000-8000-00000000000g"),
         "r.json: \"run_id\" is not a UUID"},
        {replaced(records::idOf(1), "00000000-0000-4000-8000-00000000000A"),
         "r.json: \"run_id\" is not a UUID"},
        {replaced(records::idOf(1), "00000000-0000-4000-80000-00000000001"),
         "r.json: \"run_id\" is not a UUID"},
        {replaced(records::idOf(1), "{0000000-0000-4000-8000-000000000001}"),
         "r.json: \"run_id\" is not a UUID"},
        // One row a position, named before any of the run is stored.
        {replaced("\"position\": 2", "\"position\": 1"),
         "r.json: tests[1]: \"position\" 1 given twice (tests[0] has it)"},
        // Nested past the bound, wherever it is: refused before its tree is built.
        {replaced("{\"schema\"", "{\"notes\": " + importbatch::nested(30000) + ", \"schema\""),
         "r.json: nests too deep (over 64 levels of arrays and objects)"},
        {replaced("\"replies\": []}]", "\"replies\": " + importbatch::nested(62) + "}]"),
         "r.json: nests too deep"},
        {importbatch::nested(30000), "r.json: nests too deep"},
    };
    for (const auto &c : cases) {
        std::string error;
        station::Record rec;
        EXPECT_FALSE(station::importReport(c.text, "r.json", &rec, &error)) << c.why;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    // The bound itself is taken: 64 levels, the last 61 in a row's replies.
    std::string error;
    station::Record rec;
    EXPECT_TRUE(station::importReport(
        replaced("\"replies\": []}]", "\"replies\": " + importbatch::nested(61) + "}]"), "r.json",
        &rec, &error))
        << error;
}

// A batch goes on past the files it refuses: the good reports on either side are stored.
TEST_F(StoreFile, ImportStoresTheOthersOfABatch) {
    importbatch::importBatch(
        QV_REQUESTER_BIN, dir, path,
        importbatch::batch([](const std::string &id) { return currentReport(id, "SN"); },
                           [](int n) { return records::idOf(n); }));
    auto s = open(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM runs WHERE run_id IN ('" + records::idOf(1) + "', '" +
                            records::idOf(2) + "')"),
              2);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM rows"), 4);
}

// Planted runs over two hours: A fails then passes, B passes, C is aborted, D loses the link
// then passes; one run without a serial; one run of another profile, one outside the window.
TEST_F(StoreFile, YieldOverPlantedRuns) {
    const int64_t t0 = 1766300400000; // on the hour
    std::vector<station::Record> runs;
    auto add = [&](const std::string &serial, int64_t at, Outcome o, double level,
                   const char *failDetail = nullptr) {
        station::Record r =
            records::run(records::idOf(static_cast<long>(runs.size()) + 1), serial, at);
        r.outcome = o;
        station::Row a = row(1, "audio-in", level < 1000 ? Result::Fail : Result::Pass);
        a.measurements.push_back(meas("level[0]", level, 1000.0, 5000.0, "rms"));
        r.rows.push_back(a);
        r.rows.push_back(row(2, "lcd", Result::Done));
        r.rows.push_back(row(3, "tcard", failDetail ? Result::Fail : Result::Pass,
                             failDetail ? failDetail : "tcard: present"));
        runs.push_back(r);
    };
    add("A", t0 + 1000, Outcome::Fail, 500);
    add("B", t0 + 2000, Outcome::Pass, 3000);
    add("C", t0 + 3000, Outcome::Aborted, 3000);
    add("D", t0 + 4000, Outcome::LinkLost, 3000);
    add("", t0 + 5000, Outcome::Pass, 3000);
    add("A", t0 + 3600000 + 1000, Outcome::Pass, 3100);
    add("D", t0 + 3600000 + 2000, Outcome::Fail, 2900, "tcard: no card");
    add("D", t0 + 3600000 + 3000, Outcome::Fail, 2900, "tcard: no card");
    add("E", t0 + 3600000 + 4000, Outcome::Fail, 2000, "tcard: bad block");
    add("OUT", t0 + 7200000 + 1, Outcome::Pass, 3000); // outside the window
    runs.back().rows[0].measurements[0].low = 0;       // and with other limits
    add("F", t0 + 6000, Outcome::Pass, 3000);
    runs.back().profileName = "model-b";

    auto s = open(path);
    ASSERT_TRUE(s);
    std::string error;
    for (const auto &r : runs)
        ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;

    station::YieldQuery q;
    q.profile = "model-a";
    q.sinceMs = t0;
    q.untilMs = t0 + 7200000;
    station::YieldReport y;
    ASSERT_TRUE(station::yieldCompute(*s, q, &y, &error)) << error;
    EXPECT_EQ(y.runs, 9);
    EXPECT_EQ(y.stationRuns, 2);      // C aborted, D's link lost: they say nothing of the handset
    EXPECT_EQ(y.handsets, 4);         // A B D E
    EXPECT_EQ(y.untestedHandsets, 1); // C
    EXPECT_EQ(y.firstPassed, 1);      // B (D's first verdict is its failed run after the lost link)
    EXPECT_EQ(y.finalPassed, 2);      // A, B
    EXPECT_EQ(y.unserialRuns, 1);
    EXPECT_EQ(y.unserialPassed, 1);
    EXPECT_DOUBLE_EQ(y.runsPerHour, 4.5); // 9 runs over the 2 h window
    ASSERT_EQ(y.hours.size(), 2u);
    EXPECT_EQ(y.hours[0].runs, 5);
    EXPECT_EQ(y.hours[1].passed, 1);

    ASSERT_EQ(y.failing.size(), 2u);
    EXPECT_EQ(y.failing[0].name, "tcard");
    EXPECT_EQ(y.failing[0].failures, 3);
    EXPECT_EQ(y.failing[0].ran, 7); // not in C's or D's lost link's
    EXPECT_EQ(y.failing[0].cause, "tcard: no card");
    EXPECT_EQ(y.failing[0].causeCount, 2);
    EXPECT_FALSE(y.failing[0].causeIsMeasurement);
    EXPECT_EQ(y.failing[1].name, "audio-in");
    EXPECT_EQ(y.failing[1].cause, "level[0]");
    EXPECT_TRUE(y.failing[1].causeIsMeasurement);

    ASSERT_EQ(y.measurements.size(), 1u);
    const auto &m = y.measurements[0];
    EXPECT_EQ(m.row, "audio-in");
    EXPECT_EQ(m.count, 7);
    EXPECT_EQ(m.min, 500);
    EXPECT_EQ(m.max, 3100);
    EXPECT_EQ(m.median, 2900);
    std::vector<double> v = {500, 3000, 3000, 3100, 2900, 2900, 2000};
    double mean = 0, sq = 0;
    for (double x : v)
        mean += x / v.size();
    for (double x : v)
        sq += (x - mean) * (x - mean);
    double sd = sqrt(sq / (v.size() - 1));
    ASSERT_TRUE(m.mean && m.stddev);
    EXPECT_NEAR(*m.mean, mean, 1e-9);
    EXPECT_NEAR(*m.stddev, sd, 1e-9);
    ASSERT_TRUE(m.cpk);
    EXPECT_NEAR(*m.cpk, std::min(5000 - mean, mean - 1000) / (3 * sd), 1e-9);
    int binned = 0;
    for (int b : m.bins)
        binned += b;
    EXPECT_EQ(binned, 7);

    // The whole store: other limits in one run, so no Cpk; two profiles.
    ASSERT_TRUE(station::yieldCompute(*s, station::YieldQuery(), &y, &error)) << error;
    EXPECT_EQ(y.runs, 11);
    ASSERT_EQ(y.measurements.size(), 1u);
    EXPECT_TRUE(y.measurements[0].limitsVary);
    EXPECT_FALSE(y.measurements[0].cpk);

    // The outputs carry the same figures.
    std::string text = station::yieldText(y);
    EXPECT_NE(text.find("handsets 6"), std::string::npos) << text;
    EXPECT_NE(text.find("varies"), std::string::npos) << text;
    nlohmann::json doc = nlohmann::json::parse(station::yieldJson(y));
    EXPECT_EQ(doc["runs"], 11);
    EXPECT_EQ(doc["failing"][0]["step"], "tcard: no card");
    EXPECT_TRUE(doc["measurements"][0]["cpk"].is_null());
}

// The yield read from the summary tables (whole hours) and from the runs (the part-hours at a
// window's edges) is the yield of exactly the runs in the window; a removed run leaves it; a
// store of version 1 gets its summaries made by the migration.
TEST_F(StoreFile, SummariesAgreeWithTheRunsThemselves) {
    const int64_t t0 = 1766300400000; // on the hour
    std::vector<station::Record> all;
    for (int i = 0; i < 60; i++) {
        station::Record r = records::demoShape(records::idOf(i), "H" + std::to_string(i % 17),
                                               t0 + i * 7 * 60000 + 1234, i, i % 6 == 0);
        if (i % 10 == 3)
            r.rows[5].measurements[0].low = 950; // limits that differ between runs
        all.push_back(r);
    }
    station::YieldQuery q;
    q.sinceMs = t0 + 37 * 60000 + 5;           // inside the first hour
    q.untilMs = t0 + 5 * 3600000 + 11 * 60000; // inside the sixth
    auto full = open(path);
    auto only = open(dir + "/only.db");
    ASSERT_TRUE(full && only);
    std::string error;
    for (const auto &r : all) {
        ASSERT_EQ(station::storePut(*full, r, &error), 1) << error;
        if (r.startMs >= *q.sinceMs && r.startMs < *q.untilMs) {
            ASSERT_EQ(station::storePut(*only, r, &error), 1) << error;
        }
    }
    auto same = [&](station::Store &a, station::Store &b, const station::YieldQuery &qa,
                    const station::YieldQuery &qb) {
        station::YieldReport ya, yb;
        EXPECT_TRUE(station::yieldCompute(a, qa, &ya, &error)) << error;
        EXPECT_TRUE(station::yieldCompute(b, qb, &yb, &error)) << error;
        ya.store = yb.store = "";
        yb.query = ya.query;
        yb.runsPerHour = ya.runsPerHour;
        EXPECT_GT(ya.runs, 0);
        EXPECT_EQ(station::yieldJson(ya), station::yieldJson(yb));
    };
    same(*full, *only, q, station::YieldQuery());
    // Removing runs keeps the summaries right.
    for (int i : {7, 8, 20})
        ASSERT_TRUE(station::storeRemove(*full, all[i].runId, &error)) << error;
    for (int i : {7, 8, 20})
        ASSERT_TRUE(station::storeRemove(*only, all[i].runId, &error)) << error;
    same(*full, *only, q, station::YieldQuery());
    // A store of version 1: the migrations make the summaries of the runs it holds, and the
    // runs' columns of version 3.
    ASSERT_NO_FATAL_FAILURE(expectYieldKeptFrom(full, path, 1));
}

// A store from before the handset's serial (version 7) or the bridge's (version 10) was kept:
// its runs read back without the serials it did not hold, and the runs stored after the
// migration keep theirs.
TEST_F(StoreFile, HandsetSerialMigration) {
    const struct {
        int before; // the version rolled back to
        bool handsetKept;
    } kCases[] = {{6, false}, {9, true}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.before);
        unlink(path.c_str());
        station::Record old = records::run(records::idOf(1), "SN1", 1766300000000);
        old.handsetSerial = "HS-1";
        old.bridgeSerial = "emulator-5554";
        std::string error;
        auto s = open(path);
        ASSERT_TRUE(s);
        ASSERT_EQ(station::storePut(*s, old, &error), 1) << error;
        ASSERT_NO_FATAL_FAILURE(reopenedFrom(s, path, c.before));
        station::Record back;
        ASSERT_EQ(station::storeGet(*s, old.runId, &back, &error), 1) << error;
        EXPECT_EQ(back.serial, "SN1");
        EXPECT_EQ(back.handsetSerial, c.handsetKept ? "HS-1" : "");
        EXPECT_EQ(back.bridgeSerial, "");
        station::Record bridged = records::run(records::idOf(2), "LABEL-7", 1766300100000);
        bridged.handsetSerial = "HS-2";
        bridged.bridgeSerial = "emulator-5556";
        ASSERT_EQ(station::storePut(*s, bridged, &error), 1) << error;
        ASSERT_EQ(station::storeGet(*s, bridged.runId, &back, &error), 1) << error;
        EXPECT_EQ(back.serial, "LABEL-7");
        EXPECT_EQ(back.handsetSerial, "HS-2");
        EXPECT_EQ(back.bridgeSerial, "emulator-5556");
    }
}

// A constant gets no mean, deviation or Cpk; the histogram's axis holds the data and each limit
// near it, and names a limit far off; each test's time is its median and 95th percentile (of the
// runs with a verdict on the handset); every run that did not pass has a cause, the aborted one
// the station's.
TEST_F(StoreFile, YieldOfConstantsTimesAndCauses) {
    const int64_t t0 = 1766300400000;
    auto s = open(path);
    ASSERT_TRUE(s);
    std::string error;
    for (int i = 0; i < 20; i++) {
        station::Record r = records::run(records::idOf(i + 1), "S" + std::to_string(i), t0 + i);
        station::Row a = row(1, "keys", Result::Pass);
        a.measurements.push_back(meas("code", 116, 115.0, 117.0));
        a.measurements.push_back(meas("level", 1000 + i, 0.0, 1e6));
        a.seconds = i + 1; // 1..20 s
        r.rows.push_back(a);
        r.rows.push_back(row(2, "lcd", i % 4 == 1 ? Result::Fail : Result::Pass, "lcd: dark"));
        r.outcome = i % 4 == 1 ? Outcome::Fail : Outcome::Pass;
        if (i == 6) {
            r.outcome = Outcome::Aborted;
            r.reason = "aborted by SIGINT";
        }
        ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;
    }
    station::YieldReport y;
    ASSERT_TRUE(station::yieldCompute(*s, station::YieldQuery(), &y, &error)) << error;
    ASSERT_EQ(y.measurements.size(), 2u);
    const auto &code = y.measurements[0], &level = y.measurements[1];
    EXPECT_EQ(code.name, "code");
    EXPECT_FALSE(code.mean || code.stddev || code.cpk);
    EXPECT_LE(code.axisLow, 116);
    EXPECT_GE(code.axisHigh, 116);
    ASSERT_TRUE(level.mean && level.cpk);
    // 0 and 10^6 would squeeze 1000..1019 into a sliver; the code's limits lie by its value.
    EXPECT_TRUE(level.lowOffAxis && level.highOffAxis);
    EXPECT_FALSE(code.lowOffAxis || code.highOffAxis);
    EXPECT_GE(level.axisLow, 900);
    EXPECT_LT(level.axisHigh, 1100);
    std::string text = station::yieldText(y);
    EXPECT_NE(text.find("constant"), std::string::npos) << text;
    nlohmann::json doc = nlohmann::json::parse(station::yieldJson(y));
    EXPECT_TRUE(doc["measurements"][0]["mean"].is_null());
    EXPECT_EQ(doc["zone"], "UTC");

    ASSERT_EQ(y.times.size(), 2u);
    EXPECT_EQ(y.times[0].name, "keys");
    EXPECT_EQ(y.times[0].count, 19);         // 1..20 s but the aborted run's 7 s
    EXPECT_DOUBLE_EQ(y.times[0].median, 11); // the 10th of 1..6, 8..20
    EXPECT_DOUBLE_EQ(y.times[0].p95, 20);    // rank 19 of 19

    EXPECT_EQ(y.stationRuns, 1);
    EXPECT_EQ(y.handsets, 19);
    ASSERT_EQ(y.causes.size(), 1u); // lcd in runs 1 5 9 13 17
    EXPECT_EQ(y.causes[0].cause, "lcd: dark");
    EXPECT_EQ(y.causes[0].runs, 5);
    ASSERT_EQ(y.stationCauses.size(), 1u); // the aborted run 6
    EXPECT_EQ(y.stationCauses[0].cause, "aborted by SIGINT");
    EXPECT_EQ(y.stationCauses[0].category, station::CauseCategory::Station);
    ASSERT_EQ(y.stations.size(), 1u);
    EXPECT_EQ(y.stations[0].runs, 20);
    EXPECT_EQ(y.stations[0].tested, 19);
    EXPECT_EQ(y.stations[0].passed, 14);
}

TEST(StationTime, LocalTimesAndOffsets) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const int64_t utc5 = 1766293200000; // 2025-12-21T05:00:00Z
    struct {
        const char *text;
        std::optional<int64_t> want;
    } cases[] = {
        {"2025-12-21T05:00:00Z", utc5},
        {"2025-12-21T05:00:00.250Z", utc5 + 250},
        {"2025-12-21T06:00+01:00", utc5},
        {"2025-12-21T06:00+0100", utc5},
        {"2025-12-21T00:00-05", utc5},
        {"2025-12-21 06:00", utc5},                    // Berlin's winter time, +01:00
        {"2025-06-21 07:00", utc5 - 183 * 86400000LL}, // and its summer time, +02:00
        {"2025-12-21", utc5 - 6 * 3600000},            // local midnight
        {"2025-12-21T06:00:00", utc5},
        {"2025-12-21 6:00", std::nullopt},
        {"2025-13-01", std::nullopt},
        {"2025-12-21T05:00+01:0x", std::nullopt},
        {"2025-12-21T05:00Z trailing", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto &c : cases) {
        int64_t ms = 0;
        bool ok = station::parseStationTime(c.text, &ms);
        EXPECT_EQ(ok, c.want.has_value()) << c.text;
        if (ok && c.want) {
            EXPECT_EQ(ms, *c.want) << c.text;
        }
    }
    unsetenv("TZ");
    tzset();
}

// A store of version 3 held the Bluetooth address among the measurements, and no checks: the
// migration makes it the row's attribute (out of the summaries) and marks the checks; a run of
// version 4 keeps its attributes and checks as they were.
TEST_F(StoreFile, MigrationMakesAddressesAttributesAndMarksChecks) {
    std::string error;
    auto s = open(path);
    ASSERT_TRUE(s);
    station::Record old = records::run(records::idOf(1), "SN1", 1767323045123);
    old.rows.push_back(records::row(1, "bt", Result::Pass, "bt: found 0a:1b:2c:3d:4e:5f"));
    old.rows[0].measurements.push_back(records::meas("address", 0x0a1b2c3d4e5f, {}, {}));
    old.rows.push_back(records::row(2, "key[power]", Result::Pass, "key[power]: code 116"));
    old.rows[1].measurements.push_back(records::meas("key_code", 116, 116.0, 116.0));
    old.rows.push_back(records::row(3, "gps", Result::Pass, "gps: 8 satellites"));
    old.rows[2].measurements.push_back(records::meas("satellites", 8, 4.0, {}));
    station::Record now = old;
    now.runId = records::idOf(2);
    now.rows[0].measurements.clear();
    now.rows[0].attributes.push_back({"address", "0a:1b:2c:3d:4e:5f"});
    ASSERT_EQ(station::storePut(*s, old, &error), 1) << error;
    EXPECT_EQ(count(*s, "SELECT count(*) FROM hour_values WHERE name = 'address'"), 1);
    // Back to version 3.
    ASSERT_NO_FATAL_FAILURE(reopenedFrom(s, path, 3));
    ASSERT_EQ(station::storePut(*s, now, &error), 1) << error;
    for (const auto &id : {old.runId, now.runId}) {
        SCOPED_TRACE(id);
        station::Record back;
        ASSERT_EQ(station::storeGet(*s, id, &back, &error), 1) << error;
        ASSERT_EQ(back.rows.size(), 3u);
        EXPECT_TRUE(back.rows[0].measurements.empty());
        ASSERT_EQ(back.rows[0].attributes.size(), 1u);
        EXPECT_EQ(back.rows[0].attributes[0].name, "address");
        EXPECT_EQ(back.rows[0].attributes[0].value, "0a:1b:2c:3d:4e:5f");
        ASSERT_EQ(back.rows[1].measurements.size(), 1u);
        EXPECT_TRUE(back.rows[1].measurements[0].check);
        ASSERT_EQ(back.rows[2].measurements.size(), 1u);
        EXPECT_FALSE(back.rows[2].measurements[0].check);
    }
    EXPECT_EQ(count(*s, "SELECT count(*) FROM hour_values WHERE name = 'address'"), 0);
    // A removed run takes its attributes along.
    ASSERT_TRUE(station::storeRemove(*s, old.runId, &error)) << error;
    EXPECT_EQ(count(*s, "SELECT count(*) FROM attributes"), 1);
}

// A check (a key code, an I2C value) is counted, not measured: how often it missed and the value
// asked, no mean, deviation, Cpk or histogram; the same from the summaries (whole hours), from
// the runs (a window's part-hours) and from a store of version 4, whose summaries knew no checks.
TEST_F(StoreFile, YieldCountsChecksMissed) {
    const int64_t t0 = 1766300400000; // on the hour
    auto s = open(path);
    ASSERT_TRUE(s);
    std::string error;
    int keyMisses = 0, windowRuns = 0, windowMisses = 0;
    station::YieldQuery q;
    q.sinceMs = t0 + 20 * 60000;
    q.untilMs = t0 + 2 * 3600000 + 20 * 60000;
    for (int i = 0; i < 30; i++) {
        int64_t at = t0 + i * 5 * 60000 + 17; // 2.5 h: whole hours and part-hours
        station::Record r = records::run(records::idOf(i + 1), "S" + std::to_string(i), at);
        bool miss = i % 7 == 2;
        station::Row k = row(1, "key[power]", miss ? Result::Fail : Result::Pass);
        k.measurements.push_back(meas("key_code", miss ? 114 : 116, 116.0, 116.0));
        r.rows.push_back(k);
        // An I2C value asked of one revision, another of the next: the value asked varies.
        station::Row c = row(2, "i2c[pmic]", Result::Pass);
        c.measurements.push_back(
            meas("chip_id", i < 15 ? 0x35 : 0x36, i < 15 ? 0x35 : 0x36, i < 15 ? 0x35 : 0x36));
        c.measurements.push_back(meas("volts", (370 + i) / 100.0, 3.0, 4.4, "V"));
        r.rows.push_back(c);
        r.outcome = miss ? Outcome::Fail : Outcome::Pass;
        keyMisses += miss;
        if (at >= *q.sinceMs && at < *q.untilMs) {
            windowRuns++;
            windowMisses += miss;
        }
        ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;
    }
    auto check = [&](const station::YieldReport &y, int runs, int misses) {
        ASSERT_EQ(y.checks.size(), 2u);
        const auto &chip = y.checks[0], &key = y.checks[1];
        EXPECT_EQ(key.row, "key[power]");
        EXPECT_EQ(key.name, "key_code");
        EXPECT_EQ(key.count, runs);
        EXPECT_EQ(key.misses, misses);
        ASSERT_TRUE(key.expected);
        EXPECT_EQ(*key.expected, 116);
        EXPECT_FALSE(key.expectedVaries);
        EXPECT_EQ(chip.name, "chip_id");
        EXPECT_EQ(chip.misses, 0);
        EXPECT_TRUE(chip.expectedVaries);
        EXPECT_FALSE(chip.expected);
        // Only the measure is measured.
        ASSERT_EQ(y.measurements.size(), 1u);
        EXPECT_EQ(y.measurements[0].name, "volts");
    };
    station::YieldReport all, window;
    ASSERT_TRUE(station::yieldCompute(*s, station::YieldQuery(), &all, &error)) << error;
    check(all, 30, keyMisses);
    ASSERT_TRUE(station::yieldCompute(*s, q, &window, &error)) << error;
    check(window, windowRuns, windowMisses);
    EXPECT_LT(windowRuns, 30);
    EXPECT_GT(windowMisses, 0);

    std::string text = station::yieldText(all);
    size_t ms = text.find("\nmeasurements\n"), at = text.find("\nchecks");
    ASSERT_TRUE(ms != std::string::npos && at != std::string::npos && ms < at) << text;
    EXPECT_EQ(text.substr(ms, at - ms).find("key_code"), std::string::npos) << text;
    std::string line = text.substr(text.find("key[power]/key_code", at));
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find(" " + std::to_string(keyMisses) + " "), std::string::npos) << line;
    EXPECT_NE(line.find("116"), std::string::npos) << line;
    nlohmann::json doc = nlohmann::json::parse(station::yieldJson(all));
    ASSERT_EQ(doc["checks"].size(), 2u);
    const auto &key = doc["checks"][1];
    EXPECT_EQ(key["count"], 30);
    EXPECT_EQ(key["misses"], keyMisses);
    EXPECT_EQ(key["expected"], 116);
    EXPECT_FALSE(key.contains("mean") || key.contains("cpk") || key.contains("histogram"));
    EXPECT_TRUE(doc["checks"][0]["expected"].is_null());
    ASSERT_EQ(doc["measurements"].size(), 1u);

    // Back to version 5: the migration makes the summaries again, knowing the checks.
    ASSERT_NO_FATAL_FAILURE(expectYieldKeptFrom(s, path, 5));
}

// A row left unanswered (DONE) is counted apart, neither a pass nor a failure; one that failed
// stays a failure. The same from the summaries (whole hours), from the runs (a window's
// part-hours) and from a store of version 6, whose summaries knew no unanswered rows.
TEST_F(StoreFile, YieldCountsUnansweredRowsApart) {
    const int64_t t0 = 1766300400000; // on the hour
    auto s = open(path);
    ASSERT_TRUE(s);
    std::string error;
    station::YieldQuery q;
    q.sinceMs = t0 + 25 * 60000;
    q.untilMs = t0 + 2 * 3600000 + 25 * 60000;
    struct Count {
        int ran = 0, failures = 0, unanswered = 0;
    } all, window;
    for (int i = 0; i < 30; i++) {
        int64_t at = t0 + i * 5 * 60000 + 17; // 2.5 h: whole hours and part-hours
        station::Record r = records::run(records::idOf(i + 1), "S" + std::to_string(i), at);
        bool failed = i % 4 == 1, unanswered = i % 4 == 0 || i == 5;
        station::Row f = row(1, "flash", failed ? Result::Fail : Result::Done);
        f.unanswered = unanswered;
        r.rows.push_back(f);
        r.outcome = failed ? Outcome::Fail : Outcome::Pass;
        ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;
        for (Count *c : {&all, &window}) {
            if (c == &window && (at < *q.sinceMs || at >= *q.untilMs))
                continue;
            c->ran++;
            c->failures += failed;
            c->unanswered += unanswered && !failed;
        }
    }
    auto check = [&](const station::YieldReport &y, const Count &c) {
        ASSERT_EQ(y.failing.size(), 1u);
        const station::FailingTest &f = y.failing[0];
        EXPECT_EQ(f.name, "flash");
        EXPECT_EQ(f.ran, c.ran);
        EXPECT_EQ(f.failures, c.failures);
        EXPECT_EQ(f.unanswered, c.unanswered);
        EXPECT_EQ(f.passed, c.ran - c.failures - c.unanswered);
    };
    station::YieldReport y, part;
    ASSERT_TRUE(station::yieldCompute(*s, station::YieldQuery(), &y, &error)) << error;
    check(y, all);
    ASSERT_TRUE(station::yieldCompute(*s, q, &part, &error)) << error;
    check(part, window);
    EXPECT_LT(window.ran, 30);
    EXPECT_GT(window.unanswered, 0);
    EXPECT_NE(station::yieldText(y).find("unanswered " + std::to_string(all.unanswered) + "\n"),
              std::string::npos)
        << station::yieldText(y);
    nlohmann::json doc = nlohmann::json::parse(station::yieldJson(y));
    EXPECT_EQ(doc["failing"][0]["unanswered"], all.unanswered);
    EXPECT_EQ(doc["failing"][0]["passed"], all.ran - all.failures - all.unanswered);

    // A row only left unanswered is listed too, with no failure and no pass.
    station::Record r = records::run(records::idOf(31), "S31", t0 + 10 * 60000);
    r.rows.push_back(row(1, "lcd", Result::Done));
    r.rows[0].unanswered = true;
    ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;
    ASSERT_TRUE(station::yieldCompute(*s, station::YieldQuery(), &y, &error)) << error;
    ASSERT_EQ(y.failing.size(), 2u);
    EXPECT_EQ(y.failing[1].name, "lcd");
    EXPECT_EQ(y.failing[1].failures, 0);
    EXPECT_EQ(y.failing[1].unanswered, 1);
    EXPECT_EQ(y.failing[1].passed, 0);

    // Back to version 7: the migration makes the summaries again, knowing the unanswered rows.
    ASSERT_NO_FATAL_FAILURE(expectYieldKeptFrom(s, path, 7));
}

// The summaries' values read back as strtod reads them, bit for bit: the texts summaryAppendValue
// writes (short decimals, 15 and 17 digits, exponents) and texts it never writes.
TEST(SummaryValues, ReadAsStrtodReadsThem) {
    auto byStrtod = [](const std::string &vals) {
        std::vector<double> out;
        const char *p = vals.c_str();
        while (*p) {
            char *end = nullptr;
            double v = strtod(p, &end);
            if (end == p)
                break;
            out.push_back(v);
            p = *end == ',' ? end + 1 : end;
        }
        return out;
    };
    auto same = [](const std::vector<double> &a, const std::vector<double> &b) {
        return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * 8) == 0);
    };
    const char *texts[] = {
        "",
        "0.25,0.25,",
        "1123,-40,0,-0,",
        "0.1,0.7,-0.3,123456789012345,1234567890123456,",
        "0.30000000000000004,1e+20,1.5e-07,-2.2250738585072014e-308,4.9406564584124654e-324,",
        "999999999999999.9,0.000000000000001,000000000000012.5,",
        "1e400,-1e400,", // out of a double's range: strtod's infinities
        "+1,+0.5, 2,",   // signs and blanks summaryAppendValue never writes
        "1.,.5,-.5,5.e3,",
        "0x10,inf,nan,",
        "1,,2,",
        "1,x,2,",
        "1.5.5,",
        "-,",
        "12abc",
        "3",
    };
    for (const char *t : texts) {
        std::vector<double> got;
        station::summaryParseValues(t, &got);
        EXPECT_TRUE(same(got, byStrtod(t))) << "\"" << t << "\"";
    }
    // Values written and read back are the values, bit for bit.
    std::mt19937_64 rng(7);
    std::vector<double> values = {0.0, -0.0, 1e-300, -1e300, 0.1, 1.0 / 3, 2.5e-5};
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        if (isfinite(v))
            values.push_back(v);
        values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
                         (i % 2 ? 1000 : 7));
    }
    std::string vals;
    for (double v : values)
        station::summaryAppendValue(&vals, v);
    std::vector<double> back;
    station::summaryParseValues(vals, &back);
    EXPECT_TRUE(same(back, values));
    EXPECT_TRUE(same(back, byStrtod(vals)));
}

// Many values of one measurement and one test's times (one run of 700 rows of the same name):
// the figures are those of the values sorted, from the summaries (whole hours) and from the runs
// (a window inside the hour) alike.
TEST_F(StoreFile, YieldFiguresOfManyValuesAreThoseOfTheSortedValues) {
    const int64_t start = 1766300400000 + 20 * 60000; // 20 minutes into an hour
    station::Record rec = records::run(records::idOf(1), "SN1", start);
    std::mt19937 rng(11);
    std::vector<double> values, seconds;
    for (int i = 1; i <= 700; i++) {
        station::Row w = row(i, "level", Result::Pass);
        // Thousandths: exact in the store's text either way.
        w.seconds = (rng() % 900000) / 1000.0;
        double v = (static_cast<double>(rng() % 2000001) - 1000000) / 1000.0;
        w.measurements.push_back(meas("rms", v, -2000.0, 2000.0, "rms"));
        values.push_back(v);
        seconds.push_back(w.seconds);
        rec.rows.push_back(w);
    }
    auto s = open(path);
    ASSERT_TRUE(s);
    std::string error;
    ASSERT_EQ(station::storePut(*s, rec, &error), 1) << error;
    std::sort(values.begin(), values.end());
    std::sort(seconds.begin(), seconds.end());
    size_t n = values.size();
    double sum = 0, sq = 0;
    for (double x : values)
        sum += x;
    double mean = sum / n;
    for (double x : values)
        sq += (x - mean) * (x - mean);
    station::YieldQuery inside;
    inside.sinceMs = start - 60000;
    inside.untilMs = start + 60000;
    for (const station::YieldQuery &q : {station::YieldQuery(), inside}) {
        SCOPED_TRACE(q.sinceMs ? "from the runs" : "from the summaries");
        station::YieldReport y;
        ASSERT_TRUE(station::yieldCompute(*s, q, &y, &error)) << error;
        ASSERT_EQ(y.measurements.size(), 1u);
        const station::MeasurementStats &m = y.measurements[0];
        EXPECT_EQ(m.count, 700);
        EXPECT_EQ(m.min, values.front());
        EXPECT_EQ(m.max, values.back());
        EXPECT_EQ(m.median, (values[349] + values[350]) / 2);
        ASSERT_TRUE(m.mean && m.stddev);
        EXPECT_EQ(*m.mean, mean);
        EXPECT_EQ(*m.stddev, sqrt(sq / (n - 1)));
        ASSERT_EQ(y.times.size(), 1u);
        EXPECT_EQ(y.times[0].median, (seconds[349] + seconds[350]) / 2);
        EXPECT_EQ(y.times[0].p95, seconds[664]); // the 665th of 700
    }
}

// Version 9's index holds every column the yield reads of the runs in its window, so that read
// never visits the runs' rows; a store of version 8 gains it.
TEST_F(StoreFile, YieldReadsTheRunsFromOneIndex) {
    auto s = open(path);
    ASSERT_TRUE(s);
    std::string error;
    ASSERT_EQ(station::storePut(
                  *s, records::demoShape(records::idOf(1), "SN1", 1766300000000, 1, false), &error),
              1)
        << error;
    ASSERT_NO_FATAL_FAILURE(reopenedFrom(s, path, 8));
    for (const char *filter : {"", "model-a"}) {
        std::vector<station::Cells> plan;
        ASSERT_TRUE(s->db->exec(
            "EXPLAIN QUERY PLAN SELECT r.serial, r.outcome, r.placed_ms, r.station_name,"
            " r.operator_name, r.tested, r.cause, r.clock_suspect FROM runs r WHERE"
            " ($1 = '' OR r.profile_name = $1) AND ($2 = '' OR r.station_name = $2) AND"
            " r.placed_ms >= $3 AND r.placed_ms < $4 ORDER BY r.placed_ms, r.id",
            {filter, "", int64_t(0), int64_t(1) << 60}, &plan))
            << s->db->error();
        std::string text;
        for (const auto &r : plan)
            text += station::cellText(r.back()) + "\n";
        EXPECT_NE(text.find("COVERING INDEX runs_yield"), std::string::npos) << text;
    }
    station::YieldReport y;
    ASSERT_TRUE(station::yieldCompute(*s, station::YieldQuery(), &y, &error)) << error;
    EXPECT_EQ(y.runs, 1);
    EXPECT_EQ(y.handsets, 1);
}

// A store rolled back to any older version and opened again has the schema of a fresh store, as
// SQLite's catalogue lists it (tables, columns, indexes, keys), and the yield it had.
TEST_F(StoreFile, EveryOlderVersionMigratesToTheFreshSchema) {
    auto fresh = open(path);
    ASSERT_TRUE(fresh);
    const std::string want = storeCatalogue(*fresh);
    for (const char *line :
         {"column runs bridge_serial TEXT 1 '' 0\n", "index runs runs_yield 0 c 0 9 clock_suspect",
          "key measurements 0 1 rows row position "})
        EXPECT_NE(want.find(line), std::string::npos) << line << " in\n" << want;
    for (int v = 1; v < station::storeSchemaVersion(); v++)
        expectFreshSchemaFrom(dir + "/v" + std::to_string(v) + ".db", v, want);
}

TEST(YieldCpk, LimitsAndDeviation) {
    struct {
        double mean, sd;
        std::optional<double> low, high, want;
    } cases[] = {
        {10, 1, 4.0, 19.0, 2.0},          // nearer the low limit
        {10, 1, {}, 13.0, 1.0},           // one-sided, high
        {10, 2, 4.0, {}, 1.0},            // one-sided, low
        {10, 0, 4.0, 19.0, std::nullopt}, // no deviation
        {10, 1, {}, {}, std::nullopt},    // no limits
        {20, 1, 4.0, 19.0, -1.0 / 3},     // outside: negative
    };
    for (const auto &c : cases) {
        auto got = station::yieldCpk(c.mean, c.sd, c.low, c.high);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.mean << " " << c.sd;
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-12);
        }
    }
}

} // namespace
