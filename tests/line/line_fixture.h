// The line's end-to-end fixture: simulated handsets on the bridge (simhandset --bridge) at the
// emulator ports, Debian's adb server of the test's own, and `requester line` started as a child
// with its outputs in the test's directory, its store (SQLite) and reports there too. Each test
// runs in a network namespace of its own (e2e_main), its loopback brought up here.
#pragma once

#include "bridge_line.h"
#include "program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace linetest {

using bridgeline::AdbServer;
using bridgeline::BridgedHandset;

// The demo's handset with its own serial; `failing`: its GPIO 5 reads 1 (the gpio row fails).
inline std::string handsetWith(const std::string &serial, bool failing = false) {
    nlohmann::json d = nlohmann::json::parse(program::programRead(QV_DEMO_DIR "/handset.json"));
    d["handset"]["properties"]["ro.serialno"] = serial;
    if (failing)
        d["handset"]["driver"]["gpio"] = nlohmann::json::array({nlohmann::json::array({5, 1})});
    return d.dump();
}

// The entries of a directory, its dot files left out; -1 when it can't be read.
inline int entries(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// The regular files in `dir` (a run's reports; its attachments are in a directory beside them).
inline int reportFiles(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' && e->d_type == DT_REG)
            n++;
    closedir(d);
    return n;
}

// A loopback port nobody holds now; -1 when none could be had.
inline int freePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

struct StoredRun {
    std::string runId, serial, outcome, reason, bridgeSerial;
};

// The store's runs, in the order stored.
inline std::vector<StoredRun> storedRuns(const std::string &path) {
    std::vector<StoredRun> v;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT run_id, serial, outcome, reason, bridge_serial FROM runs"
                               " ORDER BY id",
                               -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                StoredRun r;
                std::string *into[] = {&r.runId, &r.serial, &r.outcome, &r.reason, &r.bridgeSerial};
                for (int i = 0; i < 5; i++) {
                    const unsigned char *t = sqlite3_column_text(st, i);
                    *into[i] = t ? reinterpret_cast<const char *>(t) : "";
                }
                v.push_back(r);
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

class LineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        bridgeline::loopbackUp();
        dir_ = program::programTempDir("/tmp/qv-line.XXXXXX");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(mkdir((dir_ + "/reports").c_str(), 0755), 0);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {answers_, stdin_})
            if (fd >= 0)
                close(fd);
        handsets_.clear();
        if (!dir_.empty())
            program::programRun("/bin/rm", {"-rf", dir_}, "/dev/null");
    }

    // Handsets at the emulator ports 5555, 5557, ... (emulator-5554, emulator-5556, ...).
    void plugIn(const std::vector<std::string> &descriptions) {
        for (size_t i = 0; i < descriptions.size(); i++)
            handsets_.emplace_back(
                new BridgedHandset(descriptions[i], std::to_string(5555 + 2 * i)));
    }
    static std::string emulator(size_t i) { return "emulator-" + std::to_string(5554 + 2 * i); }

    // Starts the line; its answer stream is a pipe (answer() writes to it), or `answerSource_`
    // when set; its standard input /dev/null, or with `stdinPipe_` a pipe (typed() writes to it).
    // `path`: the PATH the line finds adb on ("" the test's own).
    void start(const std::string &profile, const std::string &station,
               std::vector<std::string> more = {}, const std::string &path = "") {
        std::vector<std::string> words = {
            "ADB_SERVER_SOCKET=tcp:localhost:" + std::to_string(adb_.port()), "HOME=" + adb_.dir(),
            "TMPDIR=" + adb_.dir(),
            "PATH=" + (path.empty() ? std::string(getenv("PATH") ? getenv("PATH") : "") : path)};
        words.insert(words.end(), env_.begin(), env_.end());
        words.insert(words.end(),
                     {QV_REQUESTER_BIN, "line", "--profile",
                      program::programWrite(dir_, "profile.json", profile), "--station",
                      program::programWrite(dir_, "station.json", station), "--store", store(),
                      "--reports", dir_ + "/reports", "--operator", "Ann", "--answers",
                      answerSource_.empty() ? "3" : answerSource_});
        if (!relay_.empty())
            words.insert(words.end(), {"--relay", relay_});
        words.insert(words.end(), more.begin(), more.end());
        // Both ends close on exec: the line holds only descriptor 3 (the answers' pipe, unless
        // `answerSource_` is set), the reading end, and with `stdinPipe_` its standard input.
        int p[2], typed[2] = {-1, -1};
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        if (stdinPipe_) {
            ASSERT_EQ(pipe2(typed, O_CLOEXEC), 0);
        }
        program::ProgramIo io;
        if (stdinPipe_)
            io.inFd = typed[0];
        else
            io.inPath = "/dev/null";
        io.outPath = dir_ + "/line.out";
        io.errPath = dir_ + "/line.err";
        if (answerSource_.empty())
            io.fd3 = p[0];
        pid_ = program::programStart("/usr/bin/env", words, io);
        close(p[0]);
        answers_ = p[1];
        if (stdinPipe_) {
            close(typed[0]);
            stdin_ = typed[1];
        }
    }
    std::string store() const { return storePath_.empty() ? dir_ + "/store.db" : storePath_; }
    std::string out() const { return program::programRead(dir_ + "/line.out"); }
    std::string err() const { return program::programRead(dir_ + "/line.err"); }
    std::string said() const { return "out:\n" + out() + "err:\n" + err(); }

    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // Waits until the line's output (standard output, or error with `onErr`) holds `what` at
    // least `times` times.
    bool waitFor(const std::string &what, size_t times = 1, bool onErr = false, int ms = 60000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (count(onErr ? err() : out(), what) >= times)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return count(onErr ? err() : out(), what) >= times;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The question of `slot`'s row `row` has been asked (the `times`th time).
    bool asked(const std::string &slot, const std::string &row, size_t times = 1) {
        return waitFor("(answer: " + slot + " " + row + " y|n)", times, true);
    }
    void answer(const std::string &line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(answers_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // A line typed on the line's standard input (with `stdinPipe_`).
    void typed(const std::string &line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // A writer of its own on the FIFO at `path`: opens it (once the line reads it), writes
    // `text`, closes it.
    static void fifoWriter(const std::string &path, const std::string &text) {
        int fd = -1;
        for (int waited = 0; fd < 0 && waited < 20000; waited += 50) {
            // Without a reader the open fails (ENXIO) rather than waiting.
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(fd, 0) << "no reader on " << path;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // Signals the line and waits for its end: its exit status (-1 if it did not end in time).
    int end(int sig = SIGINT, int ms = 60000) {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        int status = AdbServer::finish(pid_, ms);
        pid_ = -1;
        return status;
    }
    // The line's descriptors and threads.
    int fds() const { return entries("/proc/" + std::to_string(pid_) + "/fd"); }
    int threads() const { return entries("/proc/" + std::to_string(pid_) + "/task"); }
    // Waits until the line holds `n` threads (its slots' threads ended and joined).
    bool threadsBackTo(int n, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (threads() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    AdbServer adb_;
    std::vector<std::unique_ptr<BridgedHandset>> handsets_;
    std::string dir_;
    pid_t pid_ = -1;
    int answers_ = -1;
    std::string answerSource_;     // --answers: "" the pipe of answer()
    std::vector<std::string> env_; // the line's environment besides the fixture's ("NAME=VALUE")
    bool stdinPipe_ = false;
    int stdin_ = -1;
    std::string relay_ = QV_RELAY_BIN; // --relay ("": none given, the build's found)
    std::string storePath_;            // --store: "" the test directory's store.db
};

} // namespace linetest
