// The result store against a real PostgreSQL server (started by this program, stopped at its
// end): a run stored once; the store-and-forward spool through a server that goes away before
// the commit, one that is not there at all and one that hangs; sync past a run the server
// refuses; sixteen requester processes storing 50 runs each at once into a fresh database; an
// import that goes on past the files it refuses; a store of each older version brought to the
// fresh schema; the yield the same as on SQLite; the retest limit of two stations sharing the
// server, and the repair that releases a serial.
#include "attachments_check.h"
#include "import_batch.h"
#include "model/format.h"
#include "pg_server.h"
#include "program.h"
#include "records.h"
#include "store/store.h"
#include "store/store_spool.h"
#include "store_versions.h"
#include "yield/yield.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <fstream>

namespace {

pgtest::Server *sServer;

class PgEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { sServer = new pgtest::Server(); }
    void TearDown() override {
        delete sServer;
        sServer = nullptr;
    }
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

class PgStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sServer && sServer->ok()) << (sServer ? sServer->why() : "no server");
        dir = program::programTempDir("/tmp/qvpgt.XXXXXX");
        ASSERT_FALSE(dir.empty());
        // A database of each test's own.
        db = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (auto &c : db)
            c = static_cast<char>(tolower(c));
        ASSERT_TRUE(sServer->psql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db));
        url = sServer->url(db);
    }
    void TearDown() override {
        station::storeSetBeforeCommit(nullptr);
        system(("rm -rf " + dir).c_str());
    }

    int count(const std::string &sql) {
        std::string out;
        EXPECT_TRUE(sServer->psql(sql, &out, db)) << out;
        return atoi(out.c_str());
    }

    std::string dir, db, url;
};

TEST_F(PgStore, RunStoredOnceAndReadBack) {
    std::string error;
    auto s = station::storeOpen(url, 5000, &error);
    ASSERT_TRUE(s) << error;
    station::Record rec = records::demoShape(records::idOf(1), "SN1", 1766300000000, 1, true);
    rec.rows[0].detail = "quote ' and $1 and \\ stay text";
    rec.rows[1].detail = "a stray byte \xff and \xc3\xa9";
    EXPECT_EQ(station::storePut(*s, rec, &error), 1) << error;
    EXPECT_EQ(station::storePut(*s, rec, &error), 0) << error;
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM rows"), 25);
    EXPECT_EQ(count("SELECT count(*) FROM measurements"), 40);
    station::Record back;
    ASSERT_EQ(station::storeGet(*s, rec.runId, &back, &error), 1) << error;
    EXPECT_EQ(back.rows[0].detail, rec.rows[0].detail);
    EXPECT_EQ(back.rows[1].detail, "a stray byte \xef\xbf\xbd and \xc3\xa9");
    EXPECT_EQ(back.rows[2].result, station::Result::Fail);
    EXPECT_EQ(back.rows[0].measurements[0].value, rec.rows[0].measurements[0].value);
    EXPECT_FALSE(back.rows[0].measurements[1].high);
    // A second opening finds the schema made.
    auto again = station::storeOpen(url, 5000, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(count("SELECT count(*) FROM schema_version"), station::storeSchemaVersion());

    // A password in the URL is refused before any connection.
    std::string withPassword = "postgresql://postgres:secret@localhost/" + db;
    EXPECT_FALSE(station::storeOpen(withPassword, 5000, &error));
    EXPECT_NE(error.find("carries a password"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

TEST_F(PgStore, AttachmentsKeptWithTheirRun) {
    std::string error;
    auto s = station::storeOpen(url, 5000, &error);
    ASSERT_TRUE(s) << error;
    expectAttachmentsKept(*s, {"CREATE FUNCTION refuse_large() RETURNS trigger AS $$ BEGIN"
                               " RAISE EXCEPTION 'row too large'; END $$ LANGUAGE plpgsql",
                               "CREATE TRIGGER refuse_large BEFORE INSERT ON attachments"
                               " FOR EACH ROW WHEN (NEW.size > 100000)"
                               " EXECUTE FUNCTION refuse_large()"});
}

TEST_F(PgStore, SpoolKeepsWhatTheServerDidNotCommitAndSyncForwardsItOnce) {
    station::Target t;
    t.url = url;
    t.spool = dir + "/spool.db";
    t.storeMs = 5000;
    std::string line, error;
    ASSERT_TRUE(station::storeOpen(url, 5000, &error)) << error; // the schema, once

    // 1: stored on the server directly.
    EXPECT_EQ(
        station::storeRun(t, records::demoShape(records::idOf(1), "S1", 1000, 1, false), &line), 0)
        << line;
    // 2: the server goes away just before the commit.
    // (Once: the spool's own commit comes next.)
    station::storeSetBeforeCommit([] {
        station::storeSetBeforeCommit(nullptr);
        EXPECT_TRUE(sServer->stop()) << sServer->why();
    });
    EXPECT_EQ(
        station::storeRun(t, records::demoShape(records::idOf(2), "S2", 2000, 2, true), &line), 1)
        << line;
    EXPECT_NE(line.find("kept in the spool " + t.spool), std::string::npos) << line;
    station::storeSetBeforeCommit(nullptr);
    // 3: no server at all: spooled within the store time.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        station::storeRun(t, records::demoShape(records::idOf(3), "S3", 3000, 3, false), &line), 1)
        << line;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(t.storeMs + 2000));
    int n = 0;
    EXPECT_LT(station::storeSync(t, &n, &error), 0);
    EXPECT_EQ(n, 0);

    ASSERT_TRUE(sServer->start()) << sServer->why();
    // 1 again, now also in the spool (as when the commit went through but its answer was lost).
    {
        auto spool = station::storeOpen(t.spool, 0, &error);
        ASSERT_TRUE(spool) << error;
        ASSERT_EQ(station::storePut(
                      *spool, records::demoShape(records::idOf(1), "S1", 1000, 1, false), &error),
                  1);
    }
    EXPECT_EQ(station::storeSync(t, &n, &error), 3) << error;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(station::storeSync(t, &n, &error), 0) << error; // nothing left
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 3);
    EXPECT_EQ(count("SELECT count(DISTINCT run_id) FROM runs"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM rows"), 75);
    EXPECT_EQ(count("SELECT count(*) FROM measurements"), 120);
    EXPECT_EQ(count("SELECT count(*) FROM runs WHERE run_id = '" + records::idOf(2) +
                    "' AND outcome = 'fail'"),
              1);

    // A later run with the spool forwards what waits there.
    auto spool = station::storeOpen(t.spool, 0, &error);
    ASSERT_TRUE(spool) << error;
    ASSERT_EQ(station::storePut(*spool, records::demoShape(records::idOf(4), "S4", 4000, 4, false),
                                &error),
              1);
    EXPECT_EQ(
        station::storeRun(t, records::demoShape(records::idOf(5), "S5", 5000, 5, false), &line), 0);
    EXPECT_NE(line.find("1 spooled runs forwarded"), std::string::npos) << line;
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 5);
    std::vector<std::string> left;
    ASSERT_TRUE(station::storeRunIds(*spool, &left, &error));
    EXPECT_TRUE(left.empty());
}

// A run with its attachments kept in the spool while the server is away, and forwarded by
// requester sync: the server holds every byte (its own SHA-256 of each says so).
TEST_F(PgStore, SpoolAndSyncCarryAttachmentsByteForByte) {
    station::Target t;
    t.url = url;
    t.spool = dir + "/spool.db";
    t.storeMs = 2000;
    std::string line, error, out, log = dir + "/out.txt";
    ASSERT_TRUE(station::storeOpen(url, 5000, &error)) << error;
    station::Record rec = records::demoShape(records::idOf(1), "S1", 1766300000000, 1, true);
    records::attachSome(&rec);
    ASSERT_TRUE(sServer->stop()) << sServer->why();
    EXPECT_EQ(station::storeRun(t, rec, &line), 1) << line;
    ASSERT_TRUE(sServer->start()) << sServer->why();
    int status =
        program::programRun(QV_REQUESTER_BIN, {"sync", "--spool", t.spool, "--store", url}, log);
    out = program::programRead(log);
    EXPECT_EQ(status, 0) << out;
    ASSERT_TRUE(sServer->psql("SELECT name || ' ' || size || ' ' || encode(sha256(bytes), 'hex')"
                              " FROM attachments ORDER BY position",
                              &out, db))
        << out;
    std::string want;
    for (const auto &a : rec.attachments)
        want += a.name + " " + std::to_string(a.bytes.size()) + " " + a.sha256 + "\n";
    EXPECT_EQ(out, want);
    station::Record back;
    auto s = station::storeOpen(url, 5000, &error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(station::storeGet(*s, rec.runId, &back, &error), 1) << error;
    expectSameAttachments(back.attachments, rec.attachments);
    EXPECT_EQ(back.notes, rec.notes);
}

TEST_F(PgStore, HungServerCostsTheRunOnlyItsStoreTime) {
    station::Target t;
    t.url = url;
    t.spool = dir + "/spool.db";
    t.storeMs = 800;
    std::string line, error;
    ASSERT_TRUE(station::storeOpen(url, 5000, &error)) << error;
    ASSERT_TRUE(sServer->freeze(true));
    auto t0 = std::chrono::steady_clock::now();
    int r = station::storeRun(t, records::demoShape(records::idOf(1), "S1", 1000, 1, false), &line);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(sServer->freeze(false));
    EXPECT_EQ(r, 1) << line;
    EXPECT_NE(line.find("no answer from the server in time"), std::string::npos) << line;
    EXPECT_LT(took, std::chrono::milliseconds(t.storeMs + 1500));
    int n = 0;
    EXPECT_EQ(station::storeSync(t, &n, &error), 1) << error;
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 1);
}

// sync goes past a run the server refuses: that run stays in the spool, named and counted, the
// others are forwarded; once the server takes it, it goes too.
TEST_F(PgStore, SyncGoesPastARefusedRun) {
    std::string error, out, spool = dir + "/spool.db", log = dir + "/out.txt";
    ASSERT_TRUE(station::storeOpen(url, 5000, &error)) << error; // the schema
    ASSERT_TRUE(sServer->psql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN"
                              " RAISE EXCEPTION 'serial % refused', NEW.serial; END $$"
                              " LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON runs"
                              " FOR EACH ROW WHEN (NEW.serial = 'BAD') EXECUTE FUNCTION refuse()",
                              &out, db))
        << out;
    {
        auto s = station::storeOpen(spool, 0, &error);
        ASSERT_TRUE(s) << error;
        for (int i = 1; i <= 3; i++)
            ASSERT_EQ(
                station::storePut(*s,
                                  records::demoShape(records::idOf(i),
                                                     i == 2 ? "BAD" : "S" + std::to_string(i),
                                                     1000 * i, static_cast<unsigned>(i), false),
                                  &error),
                1)
                << error;
    }
    auto sync = [&] {
        int status =
            program::programRun(QV_REQUESTER_BIN, {"sync", "--spool", spool, "--store", url}, log);
        out = program::programRead(log);
        return status;
    };
    EXPECT_EQ(sync(), 2) << out;
    EXPECT_NE(out.find("requester sync: 2 runs forwarded from " + spool + " to " + url +
                       "; 1 refused by the store, kept in the spool: " + records::idOf(2) +
                       " (PostgreSQL: ERROR:  serial BAD refused"),
              std::string::npos)
        << out;
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM runs WHERE serial = 'BAD'"), 0);
    std::vector<std::string> left;
    {
        auto s = station::storeOpen(spool, 0, &error);
        ASSERT_TRUE(s) << error;
        ASSERT_TRUE(station::storeRunIds(*s, &left, &error)) << error;
    }
    EXPECT_EQ(left, std::vector<std::string>{records::idOf(2)});

    ASSERT_TRUE(sServer->psql("DROP TRIGGER refuse ON runs", &out, db)) << out;
    EXPECT_EQ(sync(), 0) << out;
    EXPECT_NE(out.find("1 runs forwarded from " + spool + " to " + url), std::string::npos) << out;
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM rows"), 75);
}

// The report of the current schema for a record (what requester run --json writes).
std::string reportOf(const station::Record &r) {
    using Json = nlohmann::ordered_json;
    Json doc;
    doc["schema"] = 1;
    doc["run_id"] = r.runId;
    doc["requester"] = r.requesterVersion;
    doc["daemon"] = r.daemonVersion;
    doc["profile"] = {{"name", r.profileName}, {"sha256", r.profileSha256}};
    doc["station"] = {{"name", r.stationName}, {"sha256", r.stationSha256}};
    doc["serial"] = r.serial;
    doc["operator"] = r.operatorName;
    doc["start"] = station::utcIso(r.startMs, true);
    doc["end"] = station::utcIso(r.endMs, true);
    doc["seconds"] = (r.endMs - r.startMs) / 1000.0;
    doc["outcome"] = station::outcomeName(r.outcome);
    doc["exit_status"] = r.exitStatus;
    Json tests = Json::array();
    for (const auto &w : r.rows) {
        Json ms = Json::array();
        for (const auto &m : w.measurements) {
            Json j = {{"name", m.name}, {"value", m.value}, {"unit", m.unit}};
            if (m.low)
                j["low"] = *m.low;
            if (m.high)
                j["high"] = *m.high;
            j["outcome"] = m.outcome == station::Result::Fail ? "fail" : "pass";
            ms.push_back(j);
        }
        tests.push_back({{"position", w.position},
                         {"name", w.name},
                         {"test", w.test},
                         {"result", station::resultName(w.result)},
                         {"seconds", w.seconds},
                         {"detail", w.detail},
                         {"attempts", w.attempts},
                         {"measurements", ms},
                         {"replies", Json::array()}});
    }
    doc["tests"] = tests;
    doc["link_lost"] = false;
    return doc.dump(1);
}

TEST_F(PgStore, SixteenRequestersAtOnceIntoAFreshDatabase) {
    const int kProcs = 16, kRuns = 50;
    std::vector<std::vector<std::string>> files(kProcs);
    for (int p = 0; p < kProcs; p++)
        for (int i = 0; i < kRuns; i++) {
            std::string f = dir + "/r" + std::to_string(p) + "-" + std::to_string(i) + ".json";
            std::ofstream(f) << reportOf(records::demoShape(
                records::idOf(i, p), "P" + std::to_string(p), 1766300000000 + i * 1000,
                static_cast<unsigned>(p * 100 + i), i % 7 == 0));
            files[p].push_back(f);
        }
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<const char *> av{QV_REQUESTER_BIN, "import"};
            for (const auto &f : files[p])
                av.push_back(f.c_str());
            av.push_back("--store");
            av.push_back(url.c_str());
            av.push_back(nullptr);
            freopen("/dev/null", "w", stdout);
            execv(QV_REQUESTER_BIN, const_cast<char **>(av.data()));
            _exit(127);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(count("SELECT count(*) FROM runs"), kProcs * kRuns);
    EXPECT_EQ(count("SELECT count(*) FROM rows"), kProcs * kRuns * 25);
    EXPECT_EQ(count("SELECT count(*) FROM measurements"), kProcs * kRuns * 40);
    EXPECT_EQ(count("SELECT count(*) FROM schema_version"), station::storeSchemaVersion());
}

// The files refused are refused before the server sees them (a run id of NULs, two rows at one
// position would fail its statements): the good reports on either side are stored.
TEST_F(PgStore, ImportStoresTheOthersOfABatch) {
    importbatch::importBatch(QV_REQUESTER_BIN, dir, url,
                             importbatch::batch(
                                 [](const std::string &id) {
                                     return reportOf(
                                         records::demoShape(id, "SN", 1766300000000, 1, false));
                                 },
                                 [](int n) { return records::idOf(n); }));
    EXPECT_EQ(count("SELECT count(*) FROM runs WHERE run_id IN ('" + records::idOf(1) + "', '" +
                    records::idOf(2) + "')"),
              2);
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM rows"), 50);
}

// A store rolled back to any older version and opened again has the schema of a fresh store, as
// PostgreSQL's catalogue lists it (tables, columns, indexes, constraints), and the yield it had.
TEST_F(PgStore, EveryOlderVersionMigratesToTheFreshSchema) {
    auto fresh = storeOpened(url);
    ASSERT_TRUE(fresh);
    const std::string want = storeCatalogue(*fresh);
    for (const char *line : {"column runs bridge_serial text NO ''::text NO NULL\n",
                             "index runs runs_yield CREATE INDEX runs_yield ON ",
                             "key measurements measurements_run_row_fkey f FOREIGN KEY "})
        EXPECT_NE(want.find(line), std::string::npos) << line << " in\n" << want;
    for (int v = 1; v < station::storeSchemaVersion(); v++) {
        std::string older = "older_" + std::to_string(v);
        ASSERT_TRUE(
            sServer->psql("DROP DATABASE IF EXISTS " + older + "; CREATE DATABASE " + older));
        expectFreshSchemaFrom(sServer->url(older), v, want);
    }
}

TEST_F(PgStore, YieldSameAsOnSqlite) {
    std::string error, file = dir + "/same.db";
    auto pg = station::storeOpen(url, 5000, &error);
    ASSERT_TRUE(pg) << error;
    auto lite = station::storeOpen(file, 0, &error);
    ASSERT_TRUE(lite) << error;
    for (int i = 0; i < 30; i++) {
        station::Record r = records::demoShape(records::idOf(i), "H" + std::to_string(i % 11),
                                               1766300000000 + i * 600000, i, i % 4 == 0);
        if (i % 9 == 0)
            r.serial = "";
        ASSERT_EQ(station::storePut(*pg, r, &error), 1) << error;
        ASSERT_EQ(station::storePut(*lite, r, &error), 1) << error;
    }
    station::YieldQuery q;
    q.sinceMs = 1766300000000 + 3 * 600000;
    station::YieldReport a, b;
    ASSERT_TRUE(station::yieldCompute(*pg, q, &a, &error)) << error;
    ASSERT_TRUE(station::yieldCompute(*lite, q, &b, &error)) << error;
    a.store = b.store = "";
    EXPECT_EQ(a.runs, 27);
    EXPECT_EQ(station::yieldJson(a), station::yieldJson(b));
}

} // namespace

namespace {

// A run of `serial` at `stationName`, `agoMin` minutes ago, with the outcome `outcome`: a failed
// row for a failure, every row skipped for a run that never reached the handset.
station::Record retestRun(long n, const std::string &serial, const std::string &stationName,
                          int64_t agoMin, station::Outcome outcome) {
    station::Record rec =
        records::run(records::idOf(n, 35), serial, station::utcNowMs() - agoMin * 60000);
    rec.stationName = stationName;
    rec.outcome = outcome;
    bool ran = outcome == station::Outcome::Fail || outcome == station::Outcome::Pass;
    rec.rows = {records::row(1, "version", ran ? station::Result::Pass : station::Result::Skip),
                records::row(2, "tcard",
                             outcome == station::Outcome::Fail ? station::Result::Fail
                             : ran                             ? station::Result::Pass
                                                               : station::Result::Skip)};
    if (outcome == station::Outcome::LinkLost)
        rec.reason = "no daemon connected";
    rec.exitStatus = station::exitStatus(rec);
    return rec;
}

// "HH:MM" of the station's local clock.
std::string localClock(int64_t ms) {
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[8];
    strftime(text, sizeof text, "%H:%M", &tm);
    return text;
}

} // namespace

// Two stations share the server: each counts the failures of a serial at itself only, within its
// window, of runs that tested the handset; at the limit the run is not tested ("to repair"),
// stored so; a release counts every failure before it out, at every station.
TEST_F(PgStore, RetestLimitPerStationUntilARelease) {
    std::string error;
    auto s = station::storeOpen(url, 5000, &error);
    ASSERT_TRUE(s) << error;
    using station::Outcome;
    int64_t firstMs = 0;
    const struct {
        const char *serial, *station;
        int64_t agoMin;
        Outcome outcome;
    } kRuns[] = {
        {"SN1", "line-1", 9 * 60, Outcome::Fail}, // outside the 8 h window
        {"SN1", "line-1", 50, Outcome::Fail},
        {"SN1", "line-1", 40, Outcome::LinkLost}, // never reached the handset
        {"SN1", "line-1", 35, Outcome::NotTested},
        {"SN1", "line-1", 30, Outcome::Aborted},
        {"SN1", "line-1", 25, Outcome::Pass},
        {"SN1", "line-2", 20, Outcome::Fail}, // another station's
        {"SN1", "line-2", 15, Outcome::Fail},
        {"SN2", "line-1", 10, Outcome::Fail}, // another serial
        {"SN2", "line-1", 9, Outcome::Fail},
        {"SN1", "line-1", 5, Outcome::Fail},
    };
    long n = 0;
    for (const auto &r : kRuns) {
        station::Record rec = retestRun(++n, r.serial, r.station, r.agoMin, r.outcome);
        if (n == 2)
            firstMs = rec.startMs;
        ASSERT_EQ(station::storePut(*s, rec, &error), 1) << error;
    }
    std::string profile = program::programWrite(
        dir, "p.json", R"({"name": "model-a", "tests": [{"test": "version"}]})");
    auto stationFile = [&](const std::string &name) {
        return program::programWrite(dir, name + ".json",
                                     R"({"name": ")" + name +
                                         R"(", "retest": {"max_fails": 3, "window_h": 8}})");
    };
    std::string line1 = stationFile("line-1"), line2 = stationFile("line-2");
    // A run: no daemon comes, so one let through ends as a link never made (2), which counts
    // for nothing; one held back says why.
    auto run = [&](const std::string &stationPath, const std::string &serial, std::string *out) {
        std::string log = dir + "/out.txt";
        int status = program::programRun(QV_REQUESTER_BIN,
                                         {"run", "--profile", profile, "--station", stationPath,
                                          "--serial", serial, "--store", url, "--timeout", "200",
                                          "--json", dir + "/r.json"},
                                         log);
        *out = program::programRead(log);
        return status;
    };
    auto outcome = [&] {
        return nlohmann::json::parse(program::programRead(dir + "/r.json"))["outcome"]
            .get<std::string>();
    };
    std::string out;
    // Two failures at line-1 within the window: run.
    EXPECT_EQ(run(line1, "SN1", &out), 2) << out;
    EXPECT_EQ(outcome(), "link-lost") << out;
    EXPECT_EQ(out.find("to repair"), std::string::npos) << out;

    // The third.
    ASSERT_EQ(station::storePut(*s, retestRun(++n, "SN1", "line-1", 2, Outcome::Fail), &error), 1)
        << error;
    EXPECT_EQ(run(line1, "SN1", &out), 2) << out;
    EXPECT_EQ(outcome(), "not-tested") << out;
    std::string why = "not tested: to repair: failed 3 times here since " + localClock(firstMs);
    EXPECT_NE(out.find(why), std::string::npos) << out;
    EXPECT_EQ(
        count("SELECT count(*) FROM runs WHERE outcome = 'not-tested' AND reason = '" + why + "'"),
        1);
    // At line-2 it failed twice: run there; another serial at line-1 too.
    EXPECT_EQ(run(line2, "SN1", &out), 2) << out;
    EXPECT_EQ(outcome(), "link-lost") << out;
    EXPECT_EQ(run(line1, "SN2", &out), 2) << out;
    EXPECT_EQ(outcome(), "link-lost") << out;

    // The repair recorded: SN1 runs again at line-1.
    std::string log = dir + "/release.txt";
    EXPECT_EQ(program::programRun(QV_REQUESTER_BIN,
                                  {"release", "SN1", "--store", url, "--reason",
                                   "replaced the SIM holder", "--operator", "Bob"},
                                  log),
              0)
        << program::programRead(log);
    EXPECT_NE(program::programRead(log).find("SN1 released by Bob at "), std::string::npos)
        << program::programRead(log);
    EXPECT_EQ(count("SELECT count(*) FROM releases WHERE serial = 'SN1' AND operator_name = 'Bob'"
                    " AND reason = 'replaced the SIM holder'"),
              1);
    EXPECT_EQ(run(line1, "SN1", &out), 2) << out;
    EXPECT_EQ(outcome(), "link-lost") << out;
    EXPECT_EQ(out.find("to repair"), std::string::npos) << out;
}
