// hsroot, logcat and siminit as real processes around a temporary handset root; the platform
// calls run inside it through platform_probe, on the paths the daemon uses.
#include <gtest/gtest.h>
#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string &path) { return testfiles::readWhole(path); }

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

pid_t spawn(const std::vector<std::string> &args, int outFd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (outFd >= 0)
            dup2(outFd, STDOUT_FILENO);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    }
    return pid;
}

struct Outcome {
    int status;
    std::string out;
    pid_t pid;
};

// Runs a program to its end and collects its standard output.
Outcome run(const std::vector<std::string> &args) {
    int p[2];
    if (pipe(p) < 0)
        return {-1, "", -1};
    pid_t pid = spawn(args, p[1]);
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, pid};
}

// Waits for a condition that another process brings about; gives up after a generous limit so
// that a broken build fails instead of hanging.
bool eventually(const std::function<bool()> &cond) {
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return cond();
}

class HandsetRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvroot.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char *d : {"/dev", "/dev/log", "/dev/__properties__", "/dev/socket", "/data",
                              "/system", "/system/bin"})
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    pid_t background(const std::vector<std::string> &args) {
        pid_t pid = spawn(args, -1);
        children_.push_back(pid);
        return pid;
    }
    // Runs platform_probe inside the root and returns its output without the line feed.
    std::string probe(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {HSROOT_PATH, root_, PROBE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 0);
        if (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }
    std::string prop(const std::string &key) {
        return readFile(root_ + "/dev/__properties__/" + key);
    }

    std::string root_;
    std::vector<pid_t> children_;
};

} // namespace

TEST_F(HandsetRoot, RunsProgramAsItsRoot) {
    // A host file that exists, outside what the root binds in: the program must not see it.
    std::string hostOnly = HSROOT_PATH;
    ASSERT_EQ(access(hostOnly.c_str(), F_OK), 0);
    ASSERT_NE(hostOnly.rfind("/usr/", 0), 0u);
    Outcome r = run({HSROOT_PATH, root_, "/bin/sh", "-c",
                     "echo $PATH; head -1 /proc/self/status; echo $$; echo data > /data/f; "
                     "test -c /dev/null && test -L /dev/ptmx && test ! -e '" +
                         hostOnly + "' && echo ok"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "/system/bin:/usr/bin:/bin\nName:\thead\n" + std::to_string(r.pid) + "\nok\n");
    EXPECT_EQ(readFile(root_ + "/data/f"), "data\n");

    EXPECT_EQ(run({HSROOT_PATH, root_, "/nonexistent/program"}).status, 127);
    EXPECT_EQ(run({HSROOT_PATH, root_, "/bin/sh", "-c", "exit 7"}).status, 7);
}

// --pid-ns: the program runs under hsroot's init, its /proc shows only the namespace, and
// hsroot ends as the program ended; a signal to hsroot reaches the program.
TEST_F(HandsetRoot, PidNamespaceOfItsOwn) {
    Outcome r = run({HSROOT_PATH, "--pid-ns", root_, "/bin/sh", "-c",
                     "echo $$; ls /proc | grep -c '^[0-9]'; head -1 /proc/1/status; exit 7"});
    EXPECT_EQ(r.status, 7);
    // The shell, hsroot's init, and the ls and grep of the pipeline at most.
    std::istringstream lines(r.out);
    int pid = 0, seen = 0;
    std::string name;
    lines >> pid >> seen;
    std::getline(lines, name);
    std::getline(lines, name);
    // pid 2 on a PC; under qemu-arm the init's own emulator thread takes a number too.
    EXPECT_GE(pid, 2) << r.out;
    EXPECT_LE(pid, 4) << r.out;
    EXPECT_GE(seen, 2) << r.out;
    EXPECT_LE(seen, 4) << r.out;
    EXPECT_EQ(name, "Name:\thsroot");

    for (int sig : {SIGTERM, SIGHUP}) {
        std::string ready = root_ + "/data/ready";
        unlink(ready.c_str());
        pid_t p = spawn({HSROOT_PATH, "--pid-ns", root_, "/bin/sh", "-c",
                         "trap 'echo got > /data/ready; exit 3' TERM; touch /data/ready; "
                         "while :; do sleep 0.05; done"},
                        -1);
        ASSERT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
        kill(p, sig);
        int st = 0;
        waitpid(p, &st, 0);
        if (sig == SIGTERM) {
            // The program's own handler ran; hsroot ends with its status.
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
            EXPECT_EQ(readFile(ready), "got\n");
        } else {
            // Killed by the signal: hsroot ends by the same signal.
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st;
        }
    }
    EXPECT_EQ(run({HSROOT_PATH, "--ready", "3", root_, "/bin/true"}).status, 127);
}

// --net-ns: a network namespace of the program's own, its loopback up.
TEST_F(HandsetRoot, NetNamespaceOfItsOwn) {
    Outcome r = run({HSROOT_PATH, "--net-ns", root_, "/bin/sh", "-c",
                     "readlink /proc/self/ns/net; /sbin/ip -o link show lo"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::string ns, lo;
    std::getline(lines, ns);
    std::getline(lines, lo);
    char ours[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/net", ours, sizeof ours - 1), 0);
    EXPECT_NE(ns, ours);
    EXPECT_NE(lo.find("<LOOPBACK,UP"), std::string::npos) << lo;
}

// --join: a program started into a running handset has its root, its network namespace and its
// pid namespace (a small pid, the handset's processes in /proc), and ends with the handset.
TEST_F(HandsetRoot, JoinRunsInsideARunningHandset) {
    writeFile(root_ + "/data/marker", "handset\n");
    std::string ready = root_ + "/data/ready";
    pid_t hs = background({HSROOT_PATH, "--pid-ns", "--net-ns", root_, "/bin/sh", "-c",
                           "touch /data/ready; while :; do sleep 0.05; done"});
    ASSERT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
    std::string handset = std::to_string(hs);
    Outcome r = run({HSROOT_PATH, "--join", handset, root_, "/bin/sh", "-c",
                     "echo $$; readlink /proc/self/ns/net; cat /data/marker; "
                     "cat /proc/1/comm; exit 5"});
    EXPECT_EQ(r.status, 5);
    std::istringstream lines(r.out);
    int pid = 0;
    std::string ns, marker, init;
    lines >> pid;
    lines.ignore();
    std::getline(lines, ns);
    std::getline(lines, marker);
    std::getline(lines, init);
    char theirs[64] = {};
    ASSERT_GT(readlink(("/proc/" + handset + "/ns/net").c_str(), theirs, sizeof theirs - 1), 0);
    EXPECT_EQ(ns, theirs);
    EXPECT_GT(pid, 1);
    EXPECT_LT(pid, 100);
    EXPECT_EQ(marker, "handset");
    EXPECT_EQ(init, "hsroot");

    pid_t joined = spawn({HSROOT_PATH, "--join", handset, root_, "/bin/sh", "-c", "sleep 100"}, -1);
    usleep(200000);
    // The handset's program ends (a signal to its hsroot): its pid namespace takes the joined
    // program with it, and its hsroot ends by the same signal.
    kill(hs, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(joined, &st, 0), joined);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;

    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{HSROOT_PATH, "--join", "x1", root_, "/bin/true"},
          {HSROOT_PATH, "--join", handset, "--pid-ns", root_, "/bin/true"},
          {HSROOT_PATH, "--net-ns", "--join", handset, root_, "/bin/true"}})
        EXPECT_EQ(run(bad).status, 127) << bad[2];
}

TEST_F(HandsetRoot, LogcatCopiesAndFollowsTheBuffer) {
    ASSERT_EQ(system(("cp " LOGCAT_PATH " '" + root_ + "/system/bin/'").c_str()), 0);
    EXPECT_NE(probe({"log", "3", "QuilVnt", "before\nstart\n"}), "0");

    // As the daemon starts it: through the shell, by name, from /system/bin.
    background({HSROOT_PATH, root_, "/bin/sh", "-c", "exec logcat -v time -f /data/logcat.log"});
    const std::string out = root_ + "/data/logcat.log";
    ASSERT_TRUE(eventually([&] { return readFile(out).size() > 0; }));
    probe({"log", "6", "QuilVnt", "after"});
    ASSERT_TRUE(eventually([&] { return readFile(out).find("after") != std::string::npos; }));

    std::string text = readFile(out);
    std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d ([DE])/QuilVnt\( *(\d+)\): (\w+)\n)");
    std::vector<std::string> seen;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        seen.push_back((*it)[1].str() + " " + (*it)[3].str());
    EXPECT_EQ(seen, (std::vector<std::string>{"D before", "D start", "E after"})) << text;
}

TEST_F(HandsetRoot, SiminitServesControlRequests) {
    const std::string config = root_ + "/siminit.conf";
    const std::string requests = root_ + "/data/requests";
    writeFile(config, "zygote running\n"
                      "netd running delay=100\n"
                      "media stopped stuck\n");
    background({SIMINIT_PATH, root_, config, requests});
    ASSERT_TRUE(eventually(
        [&] { return access((root_ + "/dev/socket/property_service").c_str(), F_OK) == 0; }));
    EXPECT_EQ(prop("init.svc.zygote"), "running");
    EXPECT_EQ(prop("init.svc.media"), "stopped");

    EXPECT_EQ(probe({"set", "ctl.stop", "zygote"}), "0");
    EXPECT_EQ(prop("init.svc.zygote"), "stopped");
    EXPECT_EQ(probe({"get", "init.svc.zygote"}), "7 stopped");

    // Delayed: the request is answered at once and the state follows later; asking again
    // meanwhile doesn't start the delay anew.
    EXPECT_EQ(probe({"set", "ctl.stop", "netd"}), "0");
    EXPECT_EQ(probe({"set", "ctl.stop", "netd"}), "0");
    EXPECT_TRUE(eventually([&] { return prop("init.svc.netd") == "stopped"; }));

    EXPECT_EQ(probe({"set", "ctl.start", "media"}), "0"); // stuck
    EXPECT_EQ(probe({"set", "ctl.stop", "nosuch"}), "0"); // ignored
    EXPECT_EQ(probe({"set", "persist.qv.test", "1"}), "0");
    EXPECT_EQ(probe({"get", "persist.qv.test"}), "1 1");
    EXPECT_EQ(prop("init.svc.media"), "stopped");
    EXPECT_EQ(access((root_ + "/dev/__properties__/init.svc.nosuch").c_str(), F_OK), -1);

    EXPECT_EQ(readFile(requests), "ctl.stop zygote\n"
                                  "ctl.stop netd\n"
                                  "ctl.stop netd\n"
                                  "ctl.start media\n"
                                  "ctl.stop nosuch\n"
                                  "persist.qv.test 1\n");
}

TEST_F(HandsetRoot, PropertiesWithoutInit) {
    EXPECT_EQ(probe({"set", "ctl.stop", "zygote"}), "-1");
    EXPECT_EQ(probe({"set", "persist.qv.test", "on"}), "0");
    EXPECT_EQ(prop("persist.qv.test"), "on");
    EXPECT_EQ(probe({"get", "ro.build.version.release", "2.3"}), "3 2.3");
}

TEST_F(HandsetRoot, WakeLocksNeedTheKernelFiles) {
    EXPECT_EQ(probe({"lock", "QuilVent"}), "-2"); // -ENOENT: no /sys/power here
    ASSERT_EQ(mkdir((root_ + "/sys").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/sys/power").c_str(), 0755), 0);
    writeFile(root_ + "/sys/power/wake_lock", "");
    writeFile(root_ + "/sys/power/wake_unlock", "");
    EXPECT_EQ(probe({"lock", "QuilVent"}), "0");
    EXPECT_EQ(probe({"unlock", "QuilVent"}), "0");
    EXPECT_EQ(probe({"lock", "QuilVent"}), "0");
    EXPECT_EQ(readFile(root_ + "/sys/power/wake_lock"), "QuilVent\nQuilVent\n");
    EXPECT_EQ(readFile(root_ + "/sys/power/wake_unlock"), "QuilVent\n");
}
