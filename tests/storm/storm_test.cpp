// The storm itself: against a fake daemon that answers well it passes, a fault planted in the
// fake's replies (a byte too many, a result out of range, data where none belongs, no reply, a
// descriptor or a thread left behind) fails it, its last close undoes the MIPI ons it left
// without an off, and a seed gives the same frames every time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

struct StormRun {
    int status = -1; // exit status of the storm, -1 when it was killed for taking too long
    std::string out;
};

pid_t spawn(const std::vector<std::string> &args, int outFd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (outFd >= 0) {
            dup2(outFd, STDOUT_FILENO);
            dup2(outFd, STDERR_FILENO);
        }
        std::vector<char *> av;
        for (const auto &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

// The storm with `args` against a fake daemon with `fault` planted from its frame `from` on.
StormRun storm(const std::vector<std::string> &args, const std::string &fault = "none",
               long from = 0) {
    static int n = 0;
    std::string name = "qvstorm." + std::to_string(getpid()) + "." + std::to_string(n++);
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return {};
    std::vector<std::string> cmd = {QV_STORM_BIN, "--name", name, "--level-off-ms", "1000"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    pid_t s = spawn(cmd, pipeFd[1]);
    close(pipeFd[1]);
    pid_t d = spawn({QV_FAKEDAEMON_BIN, name, fault, std::to_string(from)}, -1);
    StormRun run;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        struct pollfd p = {pipeFd[0], POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t k = read(pipeFd[0], buf, sizeof buf);
        if (k <= 0)
            break;
        run.out.append(buf, static_cast<size_t>(k));
    }
    close(pipeFd[0]);
    // Its output has ended: it exits now, unless the time ran out.
    int st = 0;
    pid_t got = 0;
    for (int i = 0; i < 500 && (got = waitpid(s, &st, WNOHANG)) == 0; i++)
        usleep(10 * 1000);
    if (got == 0) {
        kill(s, SIGKILL);
        waitpid(s, &st, 0);
    } else if (got == s && WIFEXITED(st)) {
        run.status = WEXITSTATUS(st);
    }
    kill(d, SIGKILL);
    waitpid(d, nullptr, 0);
    return run;
}

std::string match(const std::string &text, const std::string &re) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

TEST(Storm, AWellAnsweringDaemonPasses) {
    StormRun r = storm({"--seed", "7", "--frames", "400"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("storm: seed 7: 400 frames ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": passed"), std::string::npos) << r.out;
    // About a tenth of the frames is malformed, and every sub-command comes up.
    long malformed = atol(match(r.out, "400 frames \\(([0-9]+) malformed\\)").c_str());
    EXPECT_GT(malformed, 20) << r.out;
    EXPECT_LT(malformed, 100) << r.out;
    EXPECT_NE(r.out.find("over 32 sub-commands"), std::string::npos) << r.out;
}

TEST(Storm, PlantedFaultsFailIt) {
    const struct {
        const char *fault;
        const char *report;
    } cases[] = {
        {"extra", "framing: 1 bytes after the reply of "},
        {"big", "framing: the result announces 4000 bytes, more than 2048"},
        {"data", "range: 3 data bytes from sub-command "},
        {"hang", "result: hang: 0 of 4 bytes"},
        {"fd", "descriptors or threads not back to the first close's counts"},
        {"thread", "descriptors or threads not back to the first close's counts"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Frame 100 of the fake is well into the storm (the warm-up and the first close take
        // 45 frames).
        StormRun r =
            storm({"--seed", "7", "--frames", "400", "--hang-margin-ms", "300"}, c.fault, 100);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("storm: FAILED"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(": passed"), std::string::npos) << r.out;
    }
}

TEST(Storm, ItsLastCloseSwitchesOffTheMipiItLeftOn) {
    // Seed 11 ends its 300 frames with a MIPI on that no off followed; the fake holds a
    // descriptor for it, as the daemon holds its driver node, until the last close's off.
    StormRun r = storm({"--seed", "11", "--frames", "300", "--trace"}, "mipi");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("storm: last close 000000000900380212 -> 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": passed"), std::string::npos) << r.out;
}

TEST(Storm, ASeedGivesTheSameFramesAndAFailureReplays) {
    auto digest = [](const StormRun &r) { return match(r.out, "digest ([0-9a-f]{16})"); };
    StormRun a = storm({"--seed", "11", "--frames", "300"});
    StormRun b = storm({"--seed", "11", "--frames", "300"});
    StormRun c = storm({"--seed", "12", "--frames", "300"});
    ASSERT_FALSE(digest(a).empty()) << a.out;
    EXPECT_EQ(digest(a), digest(b));
    EXPECT_NE(digest(a), digest(c));

    // The same failure at the same frame, and the printed replay runs the frames up to it.
    StormRun f1 = storm({"--seed", "11", "--frames", "300"}, "extra", 150);
    StormRun f2 = storm({"--seed", "11", "--frames", "300"}, "extra", 150);
    std::string at = match(f1.out, "(FAILED at frame [0-9]+ .*)");
    ASSERT_FALSE(at.empty()) << f1.out;
    EXPECT_EQ(at, match(f2.out, "(FAILED at frame [0-9]+ .*)"));
    std::string frames = match(f1.out, "replay: storm --seed 11 --frames ([0-9]+)");
    ASSERT_FALSE(frames.empty()) << f1.out;
    StormRun replay = storm({"--seed", "11", "--frames", frames});
    EXPECT_EQ(replay.status, 0) << replay.out;
    EXPECT_NE(replay.out.find("storm: seed 11: " + frames + " frames"), std::string::npos)
        << replay.out;
}

} // namespace
