// requester run --store against the real daemon on a simulated handset: the passing and the
// failing run in a SQLite store; a row left unanswered marked there; a server that can't be reached
// puts the run into the spool with the run's own exit status; a store file that can't be one, or
// can't be written, is refused before the run; the store's spellings; sync and yield make no store;
// a spool that can't be opened is moved aside and the run goes on, and what can still be read from
// it is salvaged; the station file read no further than its parser takes it, in run and in sync;
// the yield over real runs and imported reports counts what happened, from a store it can't write.
#include "foreign_db.h"
#include "handset.h"
#include "program.h"
#include "records.h"
#include "store/store.h"

#include "model/json_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <functional>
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
        auto s = station::storeOpen(db, 0, &error);
        EXPECT_TRUE(s) << error;
        std::vector<station::Cells> rows;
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

// A question the answer stream leaves unanswered marks its row in the store, failed.
TEST_F(StoreRun, UnansweredRowMarkedInTheStore) {
    std::string db = dir + "/station.db", out;
    std::string answers = write("answers.txt", "version y\n");
    EXPECT_EQ(runOnHandset(true, {"--store", db, "--ask", "--answers", answers}, &out), 3) << out;
    EXPECT_NE(out.find("flash: did the flash light? [y/n] no answer (input closed)"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(db, "SELECT count(*) FROM rows WHERE unanswered = 1"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM rows WHERE name = 'flash' AND unanswered = 1 AND"
                        " result = 'FAIL'"),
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

// A store is a path, sqlite:PATH or a PostgreSQL URL; any other word before a colon is refused
// as a usage error in every mode, and no file of that name is made.
TEST_F(StoreRun, StoreSpellings) {
    std::string db = dir + "/r.db", out;
    ASSERT_TRUE(station::storeOpen(db, 0, &out)) << out;
    for (const char *bad : {"pg:results", "postgresq://db/r", "mysql://db/r", "sqlite3:r.db"}) {
        const std::vector<std::string> lines[] = {
            {"run", "--store", bad, "tcard"},
            {"import", dir + "/none.json", "--store", bad},
            {"sync", "--spool", db, "--store", bad},
            {"sync", "--spool", bad, "--store", db},
            {"yield", "--store", bad},
        };
        for (const auto &args : lines) {
            EXPECT_EQ(run(args, &out), 1) << bad;
            EXPECT_NE(out.find(std::string("\"") + bad +
                               "\" is no store: a file path, sqlite:PATH, postgresql://... or "
                               "postgres://..."),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("waiting for the daemon"), std::string::npos) << out;
            EXPECT_NE(access(bad, F_OK), 0) << bad << " made by " << args[0];
        }
    }
    // A server's URL without its "://" is no path: the URL meant is named. A SQLite store in a
    // directory that is not there says so, in every mode.
    const struct {
        std::string url;
        const char *says;
    } kMisspelt[] = {
        {"postgresql//db/r",
         "\"postgresql//db/r\" is no store: a server's URL is postgresql://db/r"},
        {"postgres:/db/r", "\"postgres:/db/r\" is no store: a server's URL is postgres://db/r"},
    };
    for (const auto &m : kMisspelt) {
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"run", "--store", m.url, "tcard"}, {"yield", "--store", m.url}}) {
            EXPECT_EQ(run(args, &out), 1) << m.url;
            EXPECT_NE(out.find(m.says), std::string::npos) << out;
        }
    }
    EXPECT_NE(access("postgresql", F_OK), 0) << "made by run";
    std::string nowhere = dir + "/missing/r.db";
    const struct {
        std::vector<std::string> args;
        int status;
    } kNowhere[] = {
        {{"run", "--store", nowhere, "tcard"}, 1},
        {{"run", "--store", db, "--spool", nowhere, "tcard"}, 1},
        {{"import", dir + "/none.json", "--store", nowhere}, 2},
        {{"yield", "--store", nowhere}, 2},
        {{"sync", "--spool", nowhere, "--store", db}, 2},
    };
    for (const auto &n : kNowhere) {
        EXPECT_EQ(run(n.args, &out), n.status) << n.args[0];
        EXPECT_NE(out.find(nowhere + ": no such directory " + dir + "/missing"), std::string::npos)
            << n.args[0] << ": " << out;
        EXPECT_EQ(out.find("waiting for the daemon"), std::string::npos) << out;
    }
    // A colon after a slash is part of a path.
    std::string odd = dir + "/line:1.db";
    EXPECT_EQ(runOnHandset(true, {"--store", odd}, &out), 0) << out;
    EXPECT_EQ(count(odd, "SELECT count(*) FROM runs"), 1);
    EXPECT_EQ(run({"yield", "--store", "sqlite:" + odd}, &out), 0) << out;
}

// sync and yield read a store or spool that is there; one that is not is refused (exit 2), not
// made empty and reported as nothing.
TEST_F(StoreRun, SyncAndYieldMakeNoStore) {
    std::string db = dir + "/r.db", missing = dir + "/missing.db", out;
    ASSERT_TRUE(station::storeOpen(db, 0, &out)) << out;
    const std::vector<std::string> lines[] = {
        {"yield", "--store", missing},
        {"yield", "--store", "sqlite:" + missing},
        {"sync", "--spool", missing, "--store", db},
        {"sync", "--spool", db, "--store", missing},
        {"sync", "--salvage", missing, "--store", db},
    };
    for (const auto &args : lines) {
        EXPECT_EQ(run(args, &out), 2) << args[0];
        EXPECT_NE(out.find("requester " + args[0] + ": " + missing +
                           ": No such file or directory (no store there; nothing made)"),
                  std::string::npos)
            << out;
        EXPECT_NE(access(missing.c_str(), F_OK), 0) << args[0] << " made " << missing;
    }
}

// A store the requester can't write is refused before anything runs (exit 1), not found after
// the run and lost under the run's own status. The requester runs as "nobody" when the test
// runs as root (who writes any file).
TEST_F(StoreRun, UnwritableStoreRefusedBeforeTheRun) {
    std::string db = dir + "/r.db", spool = dir + "/spool.db", out;
    ASSERT_TRUE(station::storeOpen(db, 0, &out)) << out;
    ASSERT_TRUE(station::storeOpen(spool, 0, &out)) << out;
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    ASSERT_EQ(chmod(spool.c_str(), 0444), 0);
    auto runAsUser = [&](const std::vector<std::string> &args) {
        std::string log = dir + "/out.txt";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, 1);
            dup2(fd, 2);
            // Opened while still root: the build's directory need not be open to the user.
            int exe = open(QV_REQUESTER_BIN, O_RDONLY | O_CLOEXEC);
            if (exe < 0 || (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)))
                _exit(126);
            std::vector<const char *> av{QV_REQUESTER_BIN};
            for (const auto &a : args)
                av.push_back(a.c_str());
            av.push_back(nullptr);
            fexecve(exe, const_cast<char **>(av.data()), environ);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        out = program::programRead(log);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string url = "postgresql:///factory?host=" + dir + "&user=postgres";
    const std::vector<std::string> lines[] = {
        {"run", "--timeout", "200", "--store", db, "tcard"},
        {"run", "--timeout", "200", "--store", "sqlite:" + db, "tcard"},
        {"run", "--timeout", "200", "--store", url, "--spool", spool, "tcard"},
    };
    for (const auto &args : lines) {
        EXPECT_EQ(runAsUser(args), 1) << out;
        std::string refused = args[4] == url ? spool : db;
        EXPECT_NE(out.find("requester run: " + (args[4] == url ? spool : args[4]) +
                           " can't be written: " + refused +
                           ": attempt to write a readonly database"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("waiting for the daemon"), std::string::npos) << out;
    }
    // Read, it still is.
    EXPECT_EQ(runAsUser({"sync", "--spool", spool, "--store", db}), 0) << out;
}

// sync goes past a run a SQLite store refuses (a trigger's): kept in the spool, named, counted;
// the others go.
TEST_F(StoreRun, SyncGoesPastARefusedRun) {
    std::string db = dir + "/r.db", spool = dir + "/spool.db", out, error;
    {
        auto s = station::storeOpen(db, 0, &error);
        ASSERT_TRUE(s) << error;
        ASSERT_TRUE(s->db->exec("CREATE TRIGGER refuse BEFORE INSERT ON runs WHEN NEW.serial ="
                                " 'BAD' BEGIN SELECT RAISE(ABORT, 'serial BAD refused'); END",
                                {}))
            << s->db->error();
        auto p = station::storeOpen(spool, 0, &error);
        ASSERT_TRUE(p) << error;
        for (int i = 1; i <= 4; i++)
            ASSERT_EQ(
                station::storePut(*p,
                                  records::demoShape(records::idOf(i), i % 2 ? "S" : "BAD",
                                                     1000 * i, static_cast<unsigned>(i), false),
                                  &error),
                1)
                << error;
    }
    EXPECT_EQ(run({"sync", "--spool", spool, "--store", db}, &out), 2) << out;
    EXPECT_NE(out.find("requester sync: 2 runs forwarded from " + spool + " to " + db +
                       "; 2 refused by the store, kept in the spool: " + records::idOf(2) + " (" +
                       db + ": serial BAD refused), " + records::idOf(4) + " (" + db +
                       ": serial BAD refused)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(db, "SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(count(spool, "SELECT count(*) FROM runs WHERE serial = 'BAD'"), 2);
    EXPECT_EQ(count(spool, "SELECT count(*) FROM runs"), 2);
}

// The names in `dir` that begin with `prefix`; with `files`, not SQLite's -wal and -shm.
std::vector<std::string> namesLike(const std::string &dir, const std::string &prefix,
                                   bool files = true) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d));) {
        std::string n = e->d_name;
        bool journal = n.size() > 4 && (n.compare(n.size() - 4, 4, "-wal") == 0 ||
                                        n.compare(n.size() - 4, 4, "-shm") == 0);
        if (n.rfind(prefix, 0) == 0 && !(files && journal))
            names.push_back(n);
    }
    if (d)
        closedir(d);
    return names;
}

// A spool that can't be opened never stops the station: moved aside with the time in its name,
// a new spool started, the operator told on standard error, the run stored. Garbage, and a
// spool cut short: sync --salvage forwards every run still readable from the old file (none
// from garbage) and says how many could not be read; the old file is left as it is.
TEST_F(StoreRun, DamagedSpoolMovedAsideAndSalvaged) {
    std::string url = "postgresql:///factory?host=" + dir + "&user=postgres";
    std::string spool = dir + "/spool.db", db = dir + "/r.db", out, error;
    ASSERT_TRUE(station::storeOpen(db, 0, &error)) << error;
    const int kRuns = 40;
    struct Case {
        const char *what;
        std::function<void()> damage;
        const char *why;
        bool some; // some runs can still be read
    } cases[] = {
        {"garbage", [&] { write("spool.db", std::string(20000, 'x')); }, "file is not a database",
         false},
        {"cut short",
         [&] {
             {
                 auto s = station::storeOpen(spool, 0, &error);
                 ASSERT_TRUE(s) << error;
                 for (int i = 0; i < kRuns; i++)
                     ASSERT_EQ(
                         station::storePut(*s,
                                           records::demoShape(records::idOf(i), "SN", 1000 * i,
                                                              static_cast<unsigned>(i), false),
                                           &error),
                         1)
                         << error;
             }
             struct stat st;
             ASSERT_EQ(stat(spool.c_str(), &st), 0);
             ASSERT_EQ(truncate(spool.c_str(), st.st_size * 2 / 3), 0);
         },
         "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(spool.c_str());
        for (const auto &n : namesLike(dir, "spool.db.damaged-", false))
            unlink((dir + "/" + n).c_str());
        ASSERT_NO_FATAL_FAILURE(c.damage());
        std::string bytes = program::programRead(spool);

        EXPECT_EQ(runOnHandset(true, {"--store", url, "--spool", spool}, &out), 0) << out;
        std::vector<std::string> aside = namesLike(dir, "spool.db.damaged-");
        ASSERT_EQ(aside.size(), 1u) << out;
        std::string old = dir + "/" + aside[0];
        // "spool.db.damaged-20261221T052000Z"
        EXPECT_EQ(aside[0].size(), strlen("spool.db.damaged-20261221T052000Z")) << aside[0];
        EXPECT_NE(out.find("requester run: WARNING: the spool " + spool + " can't be opened (" +
                           spool + ": " + c.why),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("): moved aside to " + old +
                           ", a new spool started; requester sync --salvage " + old + " --store " +
                           url + " forwards what can still be read from it\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("kept in the spool " + spool), std::string::npos) << out;
        EXPECT_EQ(count(spool, "SELECT count(*) FROM runs"), 1);

        // A later run finds the new spool sound: nothing more moved aside.
        EXPECT_EQ(runOnHandset(true, {"--store", url, "--spool", spool}, &out), 0) << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        EXPECT_EQ(namesLike(dir, "spool.db.damaged-").size(), 1u);

        int before = count(db, "SELECT count(*) FROM runs");
        EXPECT_EQ(run({"sync", "--salvage", old, "--store", db}, &out), 2) << out;
        int got = count(db, "SELECT count(*) FROM runs") - before;
        EXPECT_NE(out.find("requester sync: " + std::to_string(got) + " runs forwarded from " +
                           old + " to " + db + "; "),
                  std::string::npos)
            << out;
        if (c.some) {
            EXPECT_GT(got, 0) << out;
            EXPECT_LT(got, kRuns) << out;
            EXPECT_NE(out.find(" can't be read"), std::string::npos) << out;
            // Each run forwarded whole: every row and measurement of its shape.
            EXPECT_EQ(count(db, "SELECT count(*) FROM rows"), got * 25);
            EXPECT_EQ(count(db, "SELECT count(*) FROM measurements"), got * 40);
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_NE(out.find("nothing can be read from it (" + old + ": file is not a database)"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(program::programRead(old), bytes) << "the old spool was changed";
        // A second salvage stores nothing twice.
        EXPECT_EQ(run({"sync", "--salvage", old, "--store", db}, &out), 2) << out;
        EXPECT_EQ(count(db, "SELECT count(*) FROM runs") - before, got);
        // The sync of a damaged spool sends to the salvage.
        write("broken.db", "not a spool at all, not even close to one");
        EXPECT_EQ(run({"sync", "--spool", dir + "/broken.db", "--store", db}, &out), 2) << out;
        EXPECT_NE(out.find("requester sync --salvage " + dir + "/broken.db"), std::string::npos)
            << out;
    }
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
            std::string bytes(station::kMaxFileBytes + 1, ' ');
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
    // Read through the bridge: the handset's own serial and the bridge's beside the run's, kept
    // by the import.
    text.insert(text.find('{') + 1,
                "\"handset_serial\": \"HS-77\", \"bridge_serial\": \"emulator-5562\", ");
    std::string old = write("old.json", text);
    EXPECT_EQ(run({"import", old, "--store", db}, &out), 0) << out;
    EXPECT_EQ(count(db, "SELECT count(*) FROM runs WHERE handset_serial = 'HS-77' AND"
                        " bridge_serial = 'emulator-5562' AND serial = 'SN2' AND"
                        " clock_suspect = 1"),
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
    EXPECT_NE(out.find("runs the station ended or refused (a lost link, an abort, a refusal): 1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("runs placed at their import"), std::string::npos) << out;
    // SN1 passed; SN2's first run that tested it failed (its first run never reached the daemon).
    EXPECT_NE(out.find("first-pass yield 50.0% (1 of 2)"), std::string::npos) << out;
    EXPECT_NE(
        out.find("runs the station ended or refused, by reason\n       1  no daemon connected"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("     2  tcard: "), std::string::npos) << out; // every failed run, a cause
    EXPECT_NE(out.find("line-1"), std::string::npos) << out;
    // A window in the future, in local time and with an offset: nothing.
    EXPECT_EQ(run({"yield", "--store", db, "--since", "2999-01-01 05:00"}, &out), 0) << out;
    EXPECT_NE(out.find("runs 0 "), std::string::npos) << out;
    EXPECT_EQ(run({"yield", "--store", db, "--since", "2026-12-19T05:00+0x"}, &out), 1) << out;
    EXPECT_NE(out.find("bad --since"), std::string::npos) << out;
    // A filter naming what the store holds no run of says so and names what it holds; one it
    // holds finds nothing in an empty window, and that is no fault.
    const struct {
        std::vector<std::string> filter;
        int status;
        const char *says;
    } kFilters[] = {
        {{"--profile", "model-b"},
         1,
         "holds no run of the profile \"model-b\" (its profiles: model-a)"},
        {{"--station", "line-9", "--profile", "model-a"},
         1,
         "holds no run of the station \"line-9\" (its stations: line-1)"},
        {{"--profile", "model-a", "--station", "line-1", "--since", "2999-01-01"}, 0, "runs 0 "},
        {{"--profile", "model-a", "--station", "line-1"}, 0, "runs 4 "},
    };
    for (const auto &f : kFilters) {
        std::vector<std::string> args = {"yield", "--store", db};
        args.insert(args.end(), f.filter.begin(), f.filter.end());
        EXPECT_EQ(run(args, &out), f.status) << f.filter[1] << ": " << out;
        EXPECT_NE(out.find(f.says), std::string::npos) << out;
    }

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
