// The bridge's child (adbSpawn, adbRun) when a step of its spawn's set-up fails: nothing is
// started, the step's error is the answer, no descriptor is left behind. The steps fail in the
// fault shim (tests/support/fault.c), which this program runs under: it starts itself again
// with the shim preloaded.
#include "link/bridge.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// The process's open descriptors.
int openFds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// QV_FAULT for the life of one case.
struct Fault {
    explicit Fault(const std::string &rules) { setenv("QV_FAULT", rules.c_str(), 1); }
    ~Fault() { unsetenv("QV_FAULT"); }
};

struct Step {
    const char *fault;
    bool errorsToo;
    int error;
};

// Every step, with the errors to the pipe and to /dev/null.
const Step kSteps[] = {
    {"posix_spawn_file_actions_init", false, ENOMEM},
    {"posix_spawn_file_actions_addopen", true, ENOMEM},
    {"posix_spawn_file_actions_addopen", false, ENOMEM},
    {"posix_spawn_file_actions_adddup2", true, ENOMEM},
    {"posix_spawnattr_init", false, ENOMEM},
    {"posix_spawnattr_setsigdefault", true, EINVAL},
    {"posix_spawnattr_setsigmask", false, EINVAL},
    {"posix_spawnattr_setflags", true, EINVAL},
};

TEST(SpawnFault, AStepThatFailsStartsNothingAndSaysWhy) {
    for (const Step &s : kSteps) {
        SCOPED_TRACE(testing::Message() << s.fault << (s.errorsToo ? ", errors too" : ""));
        int fds = openFds();
        int out = -1, error = 0;
        pid_t pid;
        {
            Fault f(s.fault);
            pid = station::adbSpawn("/bin/echo", {"started"}, &out, s.errorsToo, &error);
        }
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(error, s.error) << strerror(error);
        EXPECT_EQ(out, -1);
        EXPECT_EQ(openFds(), fds);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was started";
    }
}

// adbRun says the step's error as the child's output, with no status.
TEST(SpawnFault, ARunWhoseSpawnFailsSaysWhy) {
    station::AdbResult r;
    {
        Fault f("posix_spawn_file_actions_adddup2");
        r = station::adbRun("/bin/echo", {"started"}, 5000);
    }
    EXPECT_EQ(r.out, std::string("/bin/echo: ") + strerror(ENOMEM));
    EXPECT_NE(r.status, 0);
    // Without a fault it runs.
    r = station::adbRun("/bin/echo", {"started"}, 5000);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.status, 0);
}

} // namespace

int main(int argc, char **argv) {
    // Once more with the shim, which hands every call on until a case sets QV_FAULT.
    if (!getenv("QV_FAULT_SHIM")) {
        setenv("QV_FAULT_SHIM", "1", 1);
        setenv("LD_PRELOAD", QV_FAULT_LIB, 1);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS",
               (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        execv("/proc/self/exe", argv);
        perror("exec");
        return 127;
    }
    // Loaded here: the children the cases start run without it.
    unsetenv("LD_PRELOAD");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
