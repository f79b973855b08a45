// The demo's simulated handset (simhandset) on a Ctrl-C: the terminal's interrupt reaches the
// requester, not the daemon or init, and simhandset then stops both by their pids and removes
// the handset root; nothing of the handset is left.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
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

} // namespace
