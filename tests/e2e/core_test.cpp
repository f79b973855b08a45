// The daemon's link, dispatch, version/mirror sub-command and signal handling, end to end.
#include "daemon_fixture.h"
#include "files.h"
#include "proc.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using station::Status;

TEST_F(DaemonTest, VersionReplyNamesTheRelease) {
    for (const char *release : {"4.4.2", ""}) {
        SCOPED_TRACE(release);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        if (*release)
            phone.setProperty("ro.build.version.release", release);
        ASSERT_TRUE(session.start());
        EXPECT_EQ(srv.hello(), "ImQuilvent");

        station::Reply reply;
        ASSERT_EQ(srv.request(0, {0}, &reply, kReplyMs), Status::Ok);
        std::string want = std::string("Quilvent Version: QuilVent for android ") +
                           (*release ? release : "2.3") +
                           ", [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} v0.3.1";
        std::string got(reply.data.begin(), reply.data.end());
        EXPECT_EQ(reply.result, static_cast<int>(got.size()));
        EXPECT_TRUE(std::regex_match(got, std::regex(want))) << got;
        // Start-up logs the same line.
        EXPECT_GE(phone.countLog("test_Init(): " + got), 1);
    }
}

// Each number goes through expectFailureOnly, which also listens 100 ms longer, so a failure
// followed by stray data bytes would be caught.
TEST_F(DaemonTest, UnservedSubCommandsAnswerMinusOneAlone) {
    start();
    for (int sub : {3, 4, 14, 19, 20, 23, 31, 32, 0x40, 255})
        expectFailureOnly(static_cast<uint8_t>(sub));
    EXPECT_EQ(hs.countLog("test_DoTest(): invalid sub cmd: 0x40"), 1);
    // Sub-command 3 answers -1 as 0x40 does, but without the "invalid" line. No other number in
    // the list starts with 0x3 in hex, so a match here could only come from 3 itself.
    EXPECT_EQ(hs.countLog("test_DoTest(): invalid sub cmd: 0x3"), 0);
}

TEST_F(DaemonTest, FaultyHeadersAreLoggedAndStillServed) {
    start();
    int asserted = hs.countLog("Asserted");
    station::FrameOptions wrongType;
    wrongType.type = 0x37;
    EXPECT_GT(ask(0, {0}, wrongType).result, 40);
    station::FrameOptions longLen;
    longLen.len = 100;
    EXPECT_GT(ask(0, {0}, longLen).result, 40);
    ASSERT_TRUE(hs.waitForLog("[ test_DoTest -- ]"));
    EXPECT_EQ(hs.countLog("Asserted") - asserted, 2);
    EXPECT_GE(hs.countLog("!!!!!!!! test_DoTest(), line: "), 2);
}

TEST_F(DaemonTest, FrameShorterThanHeaderAnswersMinusOne) {
    start();
    ASSERT_EQ(server.send({0, 0, 9, 0, 0x38}), Status::Ok);
    station::Reply reply;
    ASSERT_EQ(server.readReply(&reply, kReplyMs), Status::Ok);
    EXPECT_EQ(reply.result, -1);
    EXPECT_TRUE(reply.data.empty());
    EXPECT_EQ(hs.countLog("frame too short: 5 bytes"), 1);
    // The connection goes on.
    EXPECT_GT(ask(0, {0}).result, 0);
}

TEST_F(DaemonTest, OneReadIsOneFrame) {
    start();
    // Two frames in one write: the daemon serves the first header once, with both as payload.
    std::vector<uint8_t> bytes = station::buildFrame(0, {2});
    std::vector<uint8_t> second = station::buildFrame(0, {0});
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_EQ(server.send(bytes), Status::Ok);
    station::Reply reply;
    ASSERT_EQ(server.readReply(&reply, kReplyMs), Status::Ok);
    EXPECT_EQ(reply.result, 0); // action 2 of the first frame, not the version of the second
    std::vector<uint8_t> extra;
    EXPECT_EQ(server.readRaw(&extra, 64, 300), Status::Timeout) << extra.size();
    EXPECT_GE(hs.countLog("test_DoTest(): test_DoTest dh->len=9,req_len=18"), 1);
}

// Action 1 of sub-command 0 switches the mirror file on and action 2 switches it off. The test
// walks through never on, on, off and on again, comparing the file's content at each stage.
TEST_F(DaemonTest, MirrorFileFollowsTheSwitch) {
    start();
    ask(0, {0});
    ask(3);
    EXPECT_FALSE(hs.exists("/data/quilvnt.log")); // never switched on

    EXPECT_EQ(ask(0, {1}).result, 0);
    ask(0, {0});
    std::string on = hs.readFile("/data/quilvnt.log");
    // The request that switches the mirror on is already mirrored from its own closing traces.
    // Those of the later version request may still be unwritten when its reply arrives.
    EXPECT_NE(on.find("[ testReserved -- ]\n[ test_DoTest -- ]\n"), std::string::npos) << on;
    EXPECT_NE(on.find("D test_DoTest(): test_DoTest dh->len=9,req_len=9\n"), std::string::npos);
    // The payload dump of the version request. The switching request carried 1, so this line can't
    // be its own.
    EXPECT_NE(on.find("\ndata[0] = 0\n"), std::string::npos);

    EXPECT_EQ(ask(0, {2}).result, 0);
    std::string off = hs.readFile("/data/quilvnt.log");
    ask(0, {0});
    EXPECT_EQ(hs.readFile("/data/quilvnt.log"), off);

    ask(0, {1});
    ask(0x40);
    std::string again = hs.readFile("/data/quilvnt.log");
    // Searching backwards from position 0 can match only at the start, so this tests that the file
    // begins with its former content.
    EXPECT_EQ(again.rfind(off, 0), 0u); // appended to the same file
    // The search begins behind the former content, so only lines written since the second
    // switch-on count.
    EXPECT_NE(again.find("E test_DoTest(): invalid sub cmd: 0x40\n", off.size()),
              std::string::npos);
}

TEST_F(DaemonTest, MirrorSizeCapAppliesAtFirstLineOfAProcess) {
    for (size_t size : {size_t(524288), size_t(524289)}) {
        SCOPED_TRACE(size);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        phone.writeFile("/data/quilvnt.log", std::string(size, '#'));
        ASSERT_TRUE(session.start());
        station::Reply reply;
        ASSERT_EQ(srv.request(0, {1}, &reply, kReplyMs), Status::Ok);
        std::string file = phone.readFile("/data/quilvnt.log");
        if (size == 524288) {
            EXPECT_EQ(file.rfind(std::string(size, '#'), 0), 0u);
            EXPECT_GT(file.size(), size);
        } else {
            EXPECT_EQ(file.find('#'), std::string::npos);
            EXPECT_NE(file.find("[ testReserved -- ]"), std::string::npos);
        }
    }
}

TEST_F(DaemonTest, ReconnectsAtOnceWhenTheServerCloses) {
    start();
    server.closeConnection();
    // Closing the connection leaves the server listening, so the daemon's next connection can be
    // taken without another listen().
    ASSERT_EQ(server.waitDaemon(kConnectMs), Status::Ok) << server.error();
    EXPECT_GT(ask(0, {0}).result, 0);
    EXPECT_GE(hs.countLog("asynRead(): poll() returned  success (1), but with an unexpected "
                          "revents bitmask"),
              1);
    EXPECT_EQ(hs.countLog("error: sck ="), 0); // no failed connect, so no pause
}

// After a half-close, poll() keeps reporting the stream as readable and each read returns end of
// file at once. A daemon that stayed on such a connection would spin, so the test bounds both its
// processor time and its log output.
TEST_F(DaemonTest, AServerThatHalfClosesIsLeftAndMetAgain) {
    start();
    EXPECT_GT(ask(0, {0}).result, 0);
    pid_t pid = hs.daemonPid();
    std::string logPath = hs.path("/dev/log/main");
    size_t logBefore = testfiles::readWhole(logPath).size();
    long ticksBefore = testproc::cpuTicks(pid);
    auto t0 = std::chrono::steady_clock::now();

    // The server's end of the stream ends; it holds the connection and still listens.
    ASSERT_EQ(server.stopWriting(), Status::Ok) << server.error();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(3));

    long ticks = testproc::cpuTicks(pid) - ticksBefore;
    // A fifth of a second of processor time: with 100 ticks a second, fewer than 20 ticks over the
    // 3 seconds.
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 5) << "processor time over 3 s, in ticks";
    std::string grown = testfiles::readWhole(logPath).substr(logBefore);
    EXPECT_LT(std::count(grown.begin(), grown.end(), '\n'), 20) << grown.substr(0, 2000);
    EXPECT_EQ(hs.countLog("asynRead(): server closed its end"), 1);
    EXPECT_EQ(hs.countLog("error: sck ="), 0); // reconnected at once
    // Connected again: the new connection waits to be taken, its hello sent.
    ASSERT_EQ(server.waitDaemon(kConnectMs), Status::Ok) << server.error();
    EXPECT_GT(ask(0, {0}).result, 0);
}

// Writing to a stream whose peer has stopped reading fails and by default raises SIGPIPE, which
// would end the process. The daemon has to log the failed write and live on.
TEST_F(DaemonTest, AReplyToAServerThatStoppedReadingDoesNotEndTheDaemon) {
    start();
    ASSERT_EQ(server.stopReading(), Status::Ok) << server.error();
    // Sent without waiting for a reply, since none can be read any more.
    ASSERT_EQ(server.sendRequest(0, {0}), Status::Ok);
    // Waiting here before the close makes sure that the write failed because of the stopped
    // reading, not because the connection was gone.
    ASSERT_TRUE(hs.waitForLog("asynWrite(): write -1 bytes"));
    server.closeConnection();
    ASSERT_EQ(server.waitDaemon(kConnectMs), Status::Ok) << server.error();
    EXPECT_GT(ask(0, {0}).result, 0);
}

TEST_F(DaemonTest, LogCaptureStartsAfreshWithTimestampedLines) {
    hs.writeFile("/data/logcat.log", "line of an earlier run\n");
    start();
    ask(0, {0});
    std::string capture;
    // The capture can trail the reply, so it is polled for up to 10 seconds (200 times 50 ms)
    // until the request's closing trace shows.
    for (int i = 0; i < 200; i++) {
        capture = hs.readFile("/data/logcat.log");
        if (capture.find("[ testReserved -- ]") != std::string::npos)
            break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(capture.find("earlier run"), std::string::npos);
    std::smatch m;
    // One line in logcat's time format: month-day, time with milliseconds, priority/tag and the
    // process id padded with blanks. The last part stands for eight literal dots.
    EXPECT_TRUE(std::regex_search(capture, m,
                                  std::regex("(^|\n)[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                             "\\.[0-9]{3} D/QuilVnt\\( *[0-9]+\\): "
                                             "quilvent_main\\(\\): \\.{8} quilvent_main enter")))
        << capture.substr(0, 400);
    EXPECT_NE(capture.find("I/QuilVnt"), std::string::npos);
    EXPECT_NE(capture.find("[ testReserved -- ]"), std::string::npos);
}

// The daemon starts with nobody listening. At least three failed connects give two or more gaps to
// measure, and the server that then appears must be found by a later retry.
TEST_F(DaemonTest, RetriesEverySecondWhileTheServerIsAbsent) {
    hs.startDaemon();
    const std::string failed = "quilvent_main(): error: sck = -1, errno = ";
    for (int i = 0; i < 100 && hs.countLog(failed) < 3; i++)
        usleep(100 * 1000);
    std::vector<double> times;
    for (const auto &r : hs.log())
        if (r.text.find(failed) != std::string::npos && r.prio == 'E')
            times.push_back(r.time);
    ASSERT_GE(times.size(), 3u);
    for (size_t i = 1; i < times.size(); i++) {
        // Slightly under a second is let through for timing jitter; the upper bound leaves room
        // for a slow machine.
        EXPECT_GE(times[i] - times[i - 1], 0.95);
        EXPECT_LT(times[i] - times[i - 1], 3.0);
    }
    ASSERT_EQ(server.listen(), Status::Ok);
    ASSERT_EQ(server.waitDaemon(kConnectMs), Status::Ok) << server.error();
    EXPECT_GT(ask(0, {0}).result, 0);
}

TEST_F(DaemonTest, FirstShutdownSignalShutsDownSecondEndsTheProcess) {
    for (int sig : {SIGHUP, SIGABRT}) {
        SCOPED_TRACE(sig);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        ASSERT_TRUE(session.start());
        pid_t pid = session.pid;
        EXPECT_TRUE(phone.wakeLockHeld("wl_quilvent"));

        kill(pid, sig);
        std::string warning = "signalProcess(): On signal: " + std::to_string(sig);
        ASSERT_TRUE(phone.waitForLog("[ test_Deinit -- ]"));
        EXPECT_EQ(phone.countLog(warning), 1);
        for (const auto &r : phone.log()) {
            if (r.text == warning) {
                EXPECT_EQ(r.prio, 'E');
            }
        }
        EXPECT_FALSE(phone.wakeLockHeld("wl_quilvent"));

        // The signal broke the receive wait: the daemon reconnects and serves on.
        ASSERT_EQ(srv.waitDaemon(kConnectMs), Status::Ok) << srv.error();
        station::Reply reply;
        ASSERT_EQ(srv.request(0, {0}, &reply, kReplyMs), Status::Ok);
        EXPECT_GT(reply.result, 0);
        EXPECT_EQ(phone.waitDaemonExit(0), -1);

        kill(pid, sig);
        int status = phone.waitDaemonExit(10000);
        ASSERT_NE(status, -1);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
    }
}

TEST_F(DaemonTest, RefusesAServerOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    constexpr uid_t kStranger = 4321;
    // A process of another user holds the name for `ms`, taking each connection the daemon
    // makes: exits with their number (none with a hello), 100 on a failure.
    auto stranger = [](int ms) {
        pid_t child = fork();
        if (child == 0) {
            if (setgid(kStranger) != 0 || setuid(kStranger) != 0)
                _exit(100);
            station::Server srv;
            if (srv.listen() != Status::Ok)
                _exit(100);
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            int taken = 0;
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (left.count() <= 0 || srv.accept(static_cast<int>(left.count())) != Status::Ok)
                    break;
                // No hello: the daemon closes at once.
                if (srv.waitClosed(5000) != Status::Ok || !srv.hello().empty())
                    _exit(100);
                taken++;
            }
            _exit(taken);
        }
        return child;
    };
    auto connections = [](pid_t child) {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    pid_t first = stranger(3500);
    hs.startDaemon();
    int tries = connections(first);
    EXPECT_GE(tries, 2);
    EXPECT_LT(tries, 100);
    // Once for the peer, not once a try.
    EXPECT_EQ(hs.countLog("refused server: pid = "), 1);
    EXPECT_EQ(hs.countLog("uid = 4321"), 1);
    EXPECT_EQ(hs.countLog("refused server: pid = " + std::to_string(first)), 1);

    // Another process: once more.
    pid_t second = stranger(2500);
    tries = connections(second);
    EXPECT_GE(tries, 1);
    EXPECT_LT(tries, 100);
    EXPECT_EQ(hs.countLog("refused server: pid = "), 2);
    EXPECT_EQ(hs.countLog("refused server: pid = " + std::to_string(second)), 1);

    // A trusted server gets the daemon on the next try.
    ASSERT_EQ(server.listen(), Status::Ok);
    ASSERT_EQ(server.waitDaemon(kConnectMs), Status::Ok) << server.error();
    EXPECT_GT(ask(0, {0}).result, 0);
}

} // namespace
