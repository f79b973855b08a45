// The demo's simulated handset (simhandset) on a Ctrl-C: the terminal's interrupt reaches the
// requester, not the daemon or init, and simhandset then stops both by their pids and removes
// the handset root; nothing of the handset is left.
#include "program.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool gone(pid_t pid) { return kill(pid, 0) < 0 && errno == ESRCH; }

TEST(Demo, CtrlCLeavesNothingOfTheHandset) {
    char tmpl[] = "/tmp/qvdemotest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, record = dir + "/record", out = dir + "/out";
    // As a terminal runs it: a foreground process group of its own, the default signals.
    pid_t sim = fork();
    if (sim == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        freopen(out.c_str(), "w", stdout);
        dup2(fileno(stdout), STDERR_FILENO);
        execl(QV_SIMHANDSET_BIN, "simhandset", QV_DEMO_DIR "/handset.json", "--record",
              record.c_str(), "--", QV_REQUESTER_BIN, "run", "--station",
              QV_DEMO_DIR "/station.json", static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(sim, sim);
    // Interrupted while the rows run.
    bool running = false;
    for (int i = 0; i < 3000 && !running; i++) {
        running = readWhole(out).find("key[volume-down]") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running) << readWhole(out);
    std::map<std::string, std::string> rec;
    std::istringstream lines(readWhole(record));
    std::string key, value;
    while (lines >> key >> value)
        rec[key] = value;
    pid_t daemon = atoi(rec["daemon"].c_str()), init = atoi(rec["init"].c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_GT(init, 0);
    // Outside the terminal's process group.
    EXPECT_NE(getpgid(daemon), sim);
    EXPECT_NE(getpgid(init), sim);
    kill(-sim, SIGINT);

    int status = 0;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_TRUE(gone(daemon));
    EXPECT_TRUE(gone(init));
    struct stat st;
    EXPECT_NE(stat(rec["root"].c_str(), &st), 0) << rec["root"];
    EXPECT_NE(stat((rec["root"] + ".init").c_str(), &st), 0);
    system(("rm -rf '" + dir + "'").c_str());
}

// A keypad nobody reads: the daemon never opens it (no keypad test in a long session), the
// presser goes on pressing and the device's buffer fills. simhandset still ends with its
// requester.
TEST(Demo, AKeypadNobodyReadsDoesNotHoldUpTheHandsetsEnd) {
    char tmpl[] = "/tmp/qvdemotest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, record = dir + "/record", out = dir + "/out";
    std::string desc = dir + "/handset.json";
    {
        std::ofstream d(desc);
        d << R"({"profile": {"name": "keys", "tests": []},
                 "handset": {"keypad": {"device": 0, "presses": [115], "every_ms": 10}}})";
    }
    pid_t sim = fork();
    if (sim == 0) {
        freopen(out.c_str(), "w", stdout);
        dup2(fileno(stdout), STDERR_FILENO);
        // The requester: a session that outlasts the presses, without a keypad test.
        execl(QV_SIMHANDSET_BIN, "simhandset", desc.c_str(), "--record", record.c_str(), "--",
              "/bin/sh", "-c", "sleep 2", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::map<std::string, std::string> rec;
    for (int i = 0; i < 1000 && !rec.count("root"); i++) {
        std::istringstream lines(readWhole(record));
        std::string key, value;
        while (lines >> key >> value)
            rec[key] = value;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(rec.count("root")) << readWhole(out);
    // What minutes of presses leave in the device: its buffer full.
    int fd = open((rec["root"] + "/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string block(4096, '\0');
    size_t filled = 0;
    ssize_t n;
    while ((n = write(fd, block.data(), block.size())) > 0)
        filled += static_cast<size_t>(n);
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
    EXPECT_GT(filled, 0u);

    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1500 && ended == 0; i++) {
        ended = waitpid(sim, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        // Held up: clean up what it would have.
        kill(sim, SIGKILL);
        waitpid(sim, &status, 0);
        kill(atoi(rec["daemon"].c_str()), SIGKILL);
        kill(atoi(rec["init"].c_str()), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        system(("rm -rf '" + rec["root"] + "' '" + rec["root"] + ".init' '" + rec["root"] +
                ".requests' '" + dir + "'")
                   .c_str());
    }
    ASSERT_EQ(ended, sim) << "simhandset still runs 15 s after its requester's end";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << readWhole(out);
    EXPECT_TRUE(gone(atoi(rec["daemon"].c_str())));
    struct stat st;
    EXPECT_NE(stat(rec["root"].c_str(), &st), 0) << rec["root"];
    system(("rm -rf '" + dir + "'").c_str());
}

// simhandset appends its profile only to a command that names none (and not to the raw mode),
// and takes each of its own options once (--without repeats).
TEST(Demo, SimhandsetKeepsTheCommandsProfile) {
    std::string dir = program::programTempDir("/tmp/qvdemoprof.XXXXXX");
    ASSERT_FALSE(dir.empty());
    std::string own = program::programWrite(
        dir, "own.json", R"({"name": "own-model", "tests": [{"test": "version"}]})");
    std::string out = dir + "/out";
    int status = program::programRun(QV_SIMHANDSET_BIN,
                                     {QV_DEMO_DIR "/handset.json", "--without", "keypad",
                                      "--without", "camera", "--", QV_REQUESTER_BIN, "run",
                                      "--profile", own, "--timeout", "20000"},
                                     out);
    std::string text = program::programRead(out);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("profile own-model, 1 tests"), std::string::npos) << text;
    EXPECT_EQ(text.find("given twice"), std::string::npos) << text;

    // The raw mode takes no profile: its requests go as they are.
    status = program::programRun(
        QV_SIMHANDSET_BIN, {QV_DEMO_DIR "/handset.json", "--", QV_REQUESTER_BIN, "0:00", "3:"},
        out);
    text = program::programRead(out);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("text: \"Quilvent Version:"), std::string::npos) << text;
    EXPECT_NE(text.find("request 3:: sub-command 3"), std::string::npos) << text;

    status = program::programRun(QV_SIMHANDSET_BIN,
                                 {QV_DEMO_DIR "/handset.json", "--merge", own, "--merge", own, "--",
                                  QV_REQUESTER_BIN, "run"},
                                 out);
    EXPECT_EQ(status, 125);
    EXPECT_NE(program::programRead(out).find("simhandset: --merge is given twice"),
              std::string::npos);
    system(("rm -rf " + dir).c_str());
}

} // namespace
