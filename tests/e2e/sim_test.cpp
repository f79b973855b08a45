// The SIM check end to end, against a modem on a real pseudo-terminal: the replies it judges,
// the channel devices, the bounded wait, and the channel as a terminal.
#include "daemon_fixture.h"
#include "proc.h"

#include <chrono>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kSIM = 9;
const std::string kQuery = "AT+EUICC?";

class SimTest : public DaemonTest {
  protected:
    // Waits until the daemon has closed the channel `n` times in all.
    bool waitCloses(int n) {
        for (int i = 0; i < 1000 && hs.modemCloses() < n; i++)
            usleep(10 * 1000);
        return hs.modemCloses() == n;
    }
};

TEST_F(SimTest, TheFirstDigitBehindEuiccDecides) {
    const std::string filler(60, ' ');
    const struct {
        const char *name;
        handset::ModemReply reply;
        int result;
        int check; // simCheck's own result, as logged
    } cases[] = {
        {"present, then OK", {{"\r\n+EUICC: 0\r\n\r\nOK\r\n"}}, 0, 0},
        {"state 1", {{"\r\n+EUICC: 1\r\n"}}, 0, 0},
        {"10 passes on its first digit", {{"\r\n+EUICC: 10\r\n"}}, 0, 0},
        {"state 2", {{"\r\n+EUICC: 2\r\n\r\nOK\r\n"}}, -1, -4},
        {"no digit", {{"\r\n+EUICC: \r\nOK"}}, -1, -4},
        {"error only", {{"\r\nERROR\r\n"}}, -1, -5},
        // Judged on the first piece; the rest comes after the channel is closed.
        {"split reply", {{"\r\n+EUI", "CC: 0\r\nOK\r\n"}, 300}, -1, -5},
        {"after a split reply", {{"\r\n+EUICC: 1\r\nOK\r\n"}}, 0, 0},
        // Judged on its first 63 bytes; what is left unread is not the next check's answer.
        {"over 63 bytes", {{"\r\n+EUICC: 0\r\n" + filler + "\r\n+EUICC: 0\r\nOK\r\n"}}, 0, 0},
        {"after a long reply", {{"\r\nERROR\r\n"}}, -1, -5},
    };
    start();
    hs.withModem();
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hs.queueModemReply(c.reply);
        int checks = hs.countLog("simCheck(): simCheck: ret = " + std::to_string(c.check));
        station::Reply r = ask(kSIM, {0});
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(hs.countLog("simCheck(): simCheck: ret = " + std::to_string(c.check)),
                  checks + 1);
        // The modem has written its whole reply and seen the channel closed.
        EXPECT_TRUE(waitCloses(++n));
    }
    EXPECT_EQ(hs.modemCommands(), std::vector<std::string>(n, kQuery));
    EXPECT_EQ(hs.countLog("simCheck(): read OK: "), n);
    EXPECT_EQ(hs.countLog("open w"), 0);
}

TEST_F(SimTest, ChannelDevices) {
    const struct {
        const char *name;
        const char *device; // null: no modem
        uint8_t index;
        int result;
        std::vector<std::string> logged;
    } cases[] = {
        {"channel 13", "/dev/CHNPTYW13", 0, 0, {}},
        {"channel 14", "/dev/CHNPTYW14", 1, 0, {}},
        {"fallback device",
         "/dev/CHNPTYT13",
         0,
         0,
         {"simCheck(): open w /dev/CHNPTYW13 fail: No such file or directory"}},
        {"both missing",
         nullptr,
         0,
         -1,
         {"simCheck(): open w /dev/CHNPTYW13 fail: No such file or directory",
          "simCheck(): open t /dev/CHNPTYT13 fail: No such file or directory",
          "simCheck(): simCheck: ret = -1"}},
        {"index 255",
         nullptr,
         255,
         -1,
         {"simCheck(): open w /dev/CHNPTYW268 fail", "simCheck(): open t /dev/CHNPTYT268 fail"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handset::Handset h;
        station::Server s;
        ASSERT_EQ(s.listen(), station::Status::Ok) << s.error();
        h.startDaemon();
        ASSERT_EQ(s.waitDaemon(kConnectMs), station::Status::Ok) << s.error();
        if (c.device) {
            h.withModem(c.device);
            h.queueModemReply({{"\r\n+EUICC: 1\r\nOK\r\n"}});
        }
        station::Reply r;
        ASSERT_EQ(s.request(kSIM, {c.index}, &r, kReplyMs), station::Status::Ok) << s.error();
        EXPECT_EQ(r.result, c.result);
        for (const auto &line : c.logged)
            EXPECT_EQ(h.countLog(line), 1) << line;
        if (c.device) {
            EXPECT_EQ(h.modemCommands(), std::vector<std::string>{kQuery});
        }
    }
}

TEST_F(SimTest, SilentModemTimesOutAfterAboutASecondAndTheChannelIsClosed) {
    start();
    hs.withModem();
    auto t0 = Clock::now();
    station::Reply r = ask(kSIM, {0});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(r.result, -1);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 8000);
    EXPECT_EQ(hs.countLog("simCheck(): poll() timeout: 1000 ms"), 1);
    EXPECT_TRUE(waitCloses(1));
    EXPECT_EQ(hs.modemCommands(), std::vector<std::string>{kQuery});
}

TEST_F(SimTest, ASessionLeaderTakesNoControllingTerminal) {
    ASSERT_EQ(server.listen(), station::Status::Ok) << server.error();
    pid_t pid = hs.startDaemonAsSessionLeader();
    ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    hs.withModem();
    hs.queueModemReply({{"\r\n+EUICC: 0\r\nOK\r\n"}});
    EXPECT_EQ(ask(kSIM, {0}).result, 0);
    std::vector<std::string> f = testproc::statFields(pid);
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[3], std::to_string(pid)); // session id: it leads its session
    EXPECT_EQ(f[4], "0");                 // tty_nr: no controlling terminal
}

TEST_F(SimTest, WithoutTheIndexTheRequestFails) {
    start();
    expectFailureOnly(kSIM, {});
    EXPECT_EQ(hs.countLog("simCheck"), 0);
}

} // namespace
