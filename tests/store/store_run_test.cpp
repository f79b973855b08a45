// requester run --store against the real daemon on a simulated handset: the passing and the
// failing run in a SQLite store; a row left unanswered marked there; a server that can't be reached
// puts the run into the spool with the run's own exit status; a store file that can't be one is
// refused before the run; the station file read no further than its parser takes it, in run and in
// sync.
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

// A question the answer stream leaves unanswered marks its row in the store.
TEST_F(StoreRun, UnansweredRowMarkedInTheStore) {
    std::string db = dir + "/station.db", out;
    std::string answers = write("answers.txt", "version y\n");
    EXPECT_EQ(runOnHandset(true, {"--store", db, "--ask", "--answers", answers}, &out), 0) << out;
    EXPECT_NE(out.find("flash: did the flash light? [y/n] no answer (input closed)"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(db, "SELECT count(*) FROM rows WHERE unanswered = 1"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM rows WHERE name = 'flash' AND unanswered = 1 AND"
                        " result = 'DONE'"),
              1);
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

} // namespace
