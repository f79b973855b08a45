// requester run --store against the real daemon on a simulated handset: the passing and the
// failing run in a SQLite store; a server that can't be reached puts the run into the spool
// with the run's own exit status; a store file that can't be one is refused before the run; the
// station file read no further than its parser takes it, in run and in sync; the yield over
// real runs and imported reports counts what happened, from a store it can't write.
#include "foreign_db.h"
#include "handset.h"
#include "program.h"
#include "store/store.h"

#include "model/json_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using handset::Handset;

class StoreRun : public testing::Test {
  protected:
    void SetUp() override {
        dir = program::programTempDir("/tmp/qvstorerun.XXXXXX");
        ASSERT_FALSE(dir.empty());
        profile = write("p.json", R"({"name": "model-a", "tests": [
            {"test": "version"}, {"test": "tcard"}, {"test": "flash", "hold_ms": 0}]})");
        station = write("s.json", R"({"name": "line-1", "timeouts": {"store_ms": 1500}})");
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    std::string write(const std::string &name, const std::string &text) {
        return program::programWrite(dir, name, text);
    }

    int run(const std::vector<std::string> &args, std::string *out) {
        std::string log = dir + "/out.txt";
        int status = program::programRun(QV_REQUESTER_BIN, args, log);
        *out = program::programRead(log);
        return status;
    }

    // Runs the profile on a handset with or without its card.
    int runOnHandset(bool card, const std::vector<std::string> &storeArgs, std::string *out) {
        Handset phone;
        if (card)
            phone.withTCard();
        phone.withFlash();
        pid_t pid = phone.startDaemon();
        std::vector<std::string> args{"run",       "--profile",    profile,
                                      "--station", station,        "--serial",
                                      "SN1",       "--expect-pid", std::to_string(pid)};
        args.insert(args.end(), storeArgs.begin(), storeArgs.end());
        return run(args, out);
    }

    int count(const std::string &db, const std::string &sql) {
        std::string error;
        auto s = store::storeOpen(db, 0, &error);
        EXPECT_TRUE(s) << error;
        std::vector<store::Cells> rows;
        if (!s || !s->db->exec(sql, {}, &rows) || rows.empty() || !rows[0][0])
            return -1;
        return atoi(rows[0][0]->c_str());
    }

    std::string dir, profile, station;
};

TEST_F(StoreRun, PassingAndFailingRunsStored) {
    std::string db = dir + "/station.db", out;
    EXPECT_EQ(runOnHandset(true, {"--store", "sqlite:" + db}, &out), 0) << out;
    EXPECT_NE(out.find(" stored in sqlite:" + db), std::string::npos) << out;
    EXPECT_EQ(runOnHandset(false, {"--store", db}, &out), 3) << out;
    EXPECT_EQ(count(db, "SELECT count(*) FROM runs WHERE serial = 'SN1' AND profile_name ="
                        " 'model-a' AND station_name = 'line-1'"),
              2);
    EXPECT_EQ(count(db, "SELECT count(*) FROM runs WHERE outcome = 'fail' AND exit_status = 3"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM rows"), 6);
    EXPECT_EQ(count(db, "SELECT count(*) FROM rows WHERE name = 'tcard' AND result = 'FAIL'"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM rows WHERE name = 'flash' AND result = 'DONE'"), 2);

    EXPECT_EQ(run({"yield", "--store", db}, &out), 0) << out;
    EXPECT_NE(out.find("first-pass yield 100.0% (1 of 1)"), std::string::npos) << out;
    EXPECT_NE(out.find("final yield      0.0% (0 of 1)"), std::string::npos) << out;
}

TEST_F(StoreRun, UnreachableServerSpoolsWithTheRunsOwnStatus) {
    // A server that is not there: its socket directory holds no socket.
    std::string url = "postgresql:///factory?host=" + dir + "&user=postgres";
    std::string spool = dir + "/spool.db", out;
    EXPECT_EQ(runOnHandset(false, {"--store", url, "--spool", spool}, &out), 3) << out;
    EXPECT_NE(out.find("kept in the spool " + spool), std::string::npos) << out;
    EXPECT_EQ(count(spool, "SELECT count(*) FROM runs"), 1);
    EXPECT_EQ(count(spool, "SELECT count(*) FROM rows"), 3);
    // Without a spool the run is stored nowhere: a passing run says so with status 5.
    EXPECT_EQ(runOnHandset(true, {"--store", url}, &out), 5) << out;
    EXPECT_NE(out.find("not stored: PostgreSQL: "), std::string::npos) << out;
    // sync can't forward yet: the run stays.
    EXPECT_EQ(run({"sync", "--spool", spool, "--store", url, "--station", station}, &out), 2)
        << out;
    EXPECT_EQ(count(spool, "SELECT count(*) FROM runs"), 1);
}

TEST_F(StoreRun, BadStoreRefusedBeforeTheRun) {
    std::string foreign = dir + "/foreign.db";
    ASSERT_NO_FATAL_FAILURE(makeForeignDb(foreign));
    std::string out;
    EXPECT_EQ(run({"run", "--store", foreign, "tcard"}, &out), 1);
    EXPECT_NE(out.find(foreign + ": not a result store"), std::string::npos) << out;
    EXPECT_EQ(out.find("waiting for the daemon"), std::string::npos) << out;
    EXPECT_EQ(run({"run", "--store", "postgresql://u:secret@db.example/r", "tcard"}, &out), 1);
    EXPECT_NE(out.find("carries a password"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(run({"run", "--spool", dir + "/s.db", "tcard"}, &out), 1);
    EXPECT_NE(out.find("--spool needs --store"), std::string::npos) << out;
}

// Every mode that reads a station file reads it only as far as its parser takes it: a file that
// goes on past 1 MiB (a pipe kept open) is refused by its size at once, not read to its end.
TEST_F(StoreRun, StationFileReadToItsLimitInEveryMode) {
    signal(SIGPIPE, SIG_IGN);
    std::string fifo = dir + "/station.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> modes[] = {
        {"run", "--station", fifo, "tcard"},
        {"sync", "--spool", dir + "/s.db", "--store", dir + "/r.db", "--station", fifo},
    };
    for (const auto &args : modes) {
        std::atomic<bool> ended{false};
        bool heldOpen = false; // the pipe was still open when the requester ended
        std::thread writer([&] {
            int fd = -1;
            for (int i = 0; i < 100 && fd < 0 && !ended; i++) {
                fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // ENXIO: no reader yet
                if (fd < 0)
                    usleep(50000);
            }
            if (fd < 0)
                return;
            fcntl(fd, F_SETFL, 0);
            std::string bytes(factory::kMaxFileBytes + 1, ' ');
            for (size_t off = 0; off < bytes.size();) {
                ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
                if (w <= 0)
                    break;
                off += static_cast<size_t>(w);
            }
            for (int i = 0; i < 100 && !ended; i++)
                usleep(100000);
            heldOpen = ended;
            close(fd);
        });
        std::string out;
        EXPECT_EQ(run(args, &out), 1) << args[0];
        ended = true;
        writer.join();
        EXPECT_TRUE(heldOpen) << args[0] << ": did not end while the pipe was open";
        EXPECT_NE(out.find("requester " + args[0] + ": " + fifo + ": larger than 1 MiB"),
                  std::string::npos)
            << out;
    }
}

// A run that never reached the daemon is counted apart and is not the handset's first pass; a
// report stamped by a clock never set is kept, flagged and placed at its import; --since takes
// offsets and local times; a store this user can't write is read without a write.
TEST_F(StoreRun, YieldCountsWhatHappened) {
    std::string db = dir + "/station.db", out, report = dir + "/r.json";
    EXPECT_EQ(runOnHandset(true, {"--store", db}, &out), 0) << out;
    std::string quick =
        write("quick.json", R"({"name": "line-1", "timeouts": {"connect_ms": 300}})");
    EXPECT_EQ(run({"run", "--profile", profile, "--station", quick, "--serial", "SN2", "--name",
                   "qv-nodaemon-" + std::to_string(getpid()), "--store", db},
                  &out),
              2)
        << out;
    {
        Handset phone;
        phone.withFlash();
        pid_t pid = phone.startDaemon();
        EXPECT_EQ(run({"run", "--profile", profile, "--station", station, "--serial", "SN2",
                       "--expect-pid", std::to_string(pid), "--store", db, "--json", report},
                      &out),
                  3)
            << out;
    }
    // The same run as a report from a handset whose clock was never set: another run id.
    std::string text = program::programRead(report);
    size_t at = text.find("\"run_id\": \"");
    ASSERT_NE(at, std::string::npos) << text;
    text[at + 12] = text[at + 12] == 'f' ? '0' : 'f';
    for (const char *field : {"\"start\": \"", "\"end\": \""}) {
        size_t f = text.find(field);
        ASSERT_NE(f, std::string::npos);
        text.replace(f + strlen(field), 4, "2000");
    }
    // Read through the bridge: the handset's own serial beside the run's, kept by the import.
    text.insert(text.find('{') + 1, "\"handset_serial\": \"HS-77\", ");
    std::string old = write("old.json", text);
    EXPECT_EQ(run({"import", old, "--store", db}, &out), 0) << out;
    EXPECT_EQ(count(db, "SELECT count(*) FROM runs WHERE handset_serial = 'HS-77' AND"
                        " serial = 'SN2' AND clock_suspect = 1"),
              1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM runs WHERE handset_serial = ''"), 3);
    EXPECT_NE(out.find("before this requester was built"), std::string::npos) << out;
    EXPECT_EQ(count(db, "SELECT count(*) FROM runs WHERE clock_suspect = 1 AND start_ms <"
                        " 978307200000 AND placed_ms > 1735689600000"),
              1);

    // Read as a user who can't write the store: nothing written, not even a journal.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    std::string before = program::programRead(db);
    std::vector<std::string> yield{
        "yield", "--store", db, "--since", "2026-01-01 00:00", "--until", "2999-01-01T00:00+01:00"};
    std::string log = dir + "/yield.txt";
    int status = geteuid() == 0
                     ? program::programRun(
                           "/usr/bin/setpriv",
                           [&] {
                               std::vector<std::string> a{"--reuid=65534", "--regid=65534",
                                                          "--clear-groups", QV_REQUESTER_BIN};
                               a.insert(a.end(), yield.begin(), yield.end());
                               return a;
                           }(),
                           log)
                     : program::programRun(QV_REQUESTER_BIN, yield, log);
    out = program::programRead(log);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(program::programRead(db), before);
    struct stat st;
    EXPECT_NE(stat((db + "-wal").c_str(), &st), 0);
    EXPECT_NE(out.find("times in UTC"), std::string::npos) << out;
    EXPECT_NE(out.find("runs 4 "), std::string::npos) << out;
    EXPECT_NE(out.find("runs apart (never reached the daemon, or aborted): 1"), std::string::npos)
        << out;
    EXPECT_NE(out.find("runs placed at their import"), std::string::npos) << out;
    // SN1 passed; SN2's first run that tested it failed (its first run never reached the daemon).
    EXPECT_NE(out.find("first-pass yield 50.0% (1 of 2)"), std::string::npos) << out;
    EXPECT_NE(out.find("apart: no daemon connected"), std::string::npos) << out;
    EXPECT_NE(out.find("     2  tcard: "), std::string::npos) << out; // every failed run, a cause
    EXPECT_NE(out.find("line-1"), std::string::npos) << out;
    // A window in the future, in local time and with an offset: nothing.
    EXPECT_EQ(run({"yield", "--store", db, "--since", "2999-01-01 05:00"}, &out), 0) << out;
    EXPECT_NE(out.find("runs 0 "), std::string::npos) << out;
    EXPECT_EQ(run({"yield", "--store", db, "--since", "2026-12-19T05:00+0x"}, &out), 1) << out;
    EXPECT_NE(out.find("bad --since"), std::string::npos) << out;

    // An older schema in a store that can't be written: refused, saying why, left as it is.
    ASSERT_EQ(chmod(db.c_str(), 0644), 0);
    {
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "DELETE FROM schema_version WHERE version ="
                               " (SELECT max(version) FROM schema_version)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    before = program::programRead(db);
    if (geteuid() == 0)
        status = program::programRun("/usr/bin/setpriv",
                                     {"--reuid=65534", "--regid=65534", "--clear-groups",
                                      QV_REQUESTER_BIN, "yield", "--store", db},
                                     log);
    else
        status = program::programRun(QV_REQUESTER_BIN, {"yield", "--store", db}, log);
    out = program::programRead(log);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("can't be written"), std::string::npos) << out;
    EXPECT_EQ(program::programRead(db), before);
}

} // namespace
