// The simulated WLAN tester (simtester) on its SCPI socket, with simulated handsets whose chips
// the real wlrf drives: the commands and their answers and errors, what it measures from a
// chip's state, the port's loss and the planted faults, the frames a receiver counts by its
// sensitivity, the seeded noise, one client at a time, and the faults it plays (down, slow,
// an error in the queue, a connection dropped mid-command).
#include "bridge_line.h"
#include "handset.h"
#include "program.h"
#include "sim_tester.h"
#include "wlanchip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using testerline::ScpiClient;
using testerline::SimTester;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Runs /system/bin/wlrf ARGS in the handset (its answer on standard output).
std::string wlrf(const handset::Handset &hs, const std::string &args) {
    hs.runInRoot("/bin/sh", {"-c", "/system/bin/wlrf wlan0 " + args + " >/data/wlrf.out 2>&1"});
    return hs.readFile("/data/wlrf.out");
}

// A tester whose noise is off, with the handset on port 1 and nothing on port 2.
std::string quietConfig(const handset::Handset &hs, const std::string &loss) {
    return R"({"idn": "Simulated,WT-1,0042,1.0", "measure_ms": 0, "frame_us": 1,
               "noise": {"power_db": 0, "evm_db": 0, "freq_error_ppm": 0, "mask_margin_db": 0},
               "ports": [{"port": 1, "handset": ")" +
           hs.path("") + R"(", "loss_db": )" + loss + R"(}, {"port": 2}]})";
}

class TesterTest : public ::testing::Test {
  protected:
    void SetUp() override { bridgeline::loopbackUp(); }
};

// The command set: short and long forms in any case, a compound line, every query's answer,
// and the error queue after each command.
TEST_F(TesterTest, CommandsAnswersAndErrors) {
    handset::Handset hs;
    hs.withWlanChip("tx_offset_db 0.5\nevm_db -31.5\nfreq_error_ppm -2.25\nmask_margin_db 7\n");
    ASSERT_EQ(wlrf(hs, "start"), "ret: status 0 :end\n");
    ASSERT_EQ(wlrf(hs, "set_channel 6"), "ret: status 0 :end\n");
    ASSERT_EQ(wlrf(hs, "tx_start"), "ret: status 0 :end\n");
    SimTester tester(quietConfig(hs, "[[2412, 3.0], [2462, 4.0]]"));
    ASSERT_GT(tester.port(), 0) << tester.output();
    ScpiClient c(tester.port());
    ASSERT_TRUE(c.connected());
    const char *none = "0,\"No error\"";
    struct Case {
        const char *send;
        const char *answer; // nullptr: no answer
        const char *error;  // SYST:ERR? right after it
    } cases[] = {
        {"*IDN?", "Simulated,WT-1,0042,1.0", none},
        {"*OPC?", "1", none},
        {"ROUT:PORT?", "RF1", none},
        {"ROUT:PORT RF2", nullptr, none},
        {"rout:port?", "RF2", none},
        {"ROUTe:PORT 1", nullptr, none},
        {"ROUT:PORT RF9", nullptr, "-222,\"Data out of range\""},
        {"ROUT:PORT RFX", nullptr, "-104,\"Data type error\""},
        {"ROUT:PORT", nullptr, "-109,\"Missing parameter\""},
        {"ROUT:PORT?", "RF1", none},
        {"FETC:WLAN:POW?", "9.91E37", "-221,\"Settings conflict\""},
        {"CONF:WLAN:FREQ 2437;BW 40", nullptr, none},
        {"CONF:WLAN:FREQ?", "2437", none},
        {"CONF:WLAN:BW?", "40", none},
        {"configure:wlan:bw 20", nullptr, none},
        // 16 dBm set + 0.5 dB offset - 3.5 dB loss (halfway between 3 and 4).
        {"FETC:WLAN:POW?", "1.300E+01", none},
        {"FETCh:WLAN:POWer?", "1.300E+01", none},
        {"FETC:WLAN:EVM?", "-3.150E+01", none},
        {"FETC:WLAN:FERR?", "-2.250E+00", none},
        {"fetc:wlan:mask?", "7.000E+00", none},
        {"CONF:WLAN:FREQ 2.412GHZ", nullptr, none},
        {"FETC:WLAN:POW?", "9.91E37", none}, // the handset sends on 2437
        {"CONF:WLAN:FREQ 2413", nullptr, "-222,\"Data out of range\""},
        {"CONF:WLAN:FREQ abc", nullptr, "-104,\"Data type error\""},
        {"CONF:WLAN:FREQ", nullptr, "-109,\"Missing parameter\""},
        {"CONF:WLAN:BW 30", nullptr, "-222,\"Data out of range\""},
        {"CONF:WLAN:FREQ?", "2412", none},
        {"FOO:BAR", nullptr, "-113,\"Undefined header\""},
        {"CONF:WLAN", nullptr, "-113,\"Undefined header\""},
        {"SOUR:WLAN:SEND -60", nullptr, "-109,\"Missing parameter\""},
        {"SOUR:WLAN:SEND -60,0", nullptr, "-222,\"Data out of range\""},
        {"SOUR:WLAN:SEND x,10", nullptr, "-104,\"Data type error\""},
        {"*RST", nullptr, none},
        {"CONF:WLAN:FREQ?", "0", none},
        {"SOUR:WLAN:SEND -60,10", nullptr, "-221,\"Settings conflict\""},
        {":CONF:WLAN:FREQ 2437; :FETC:WLAN:POW?", "1.300E+01", none},
    };
    for (const Case &k : cases) {
        c.send(k.send);
        if (k.answer) {
            EXPECT_EQ(c.read(), k.answer) << k.send;
        }
        EXPECT_EQ(c.ask("SYST:ERR?"), k.error) << k.send;
    }
    // The queue keeps its errors in order; reading it empties it, *ESR? tells their kinds.
    c.send("FOO");
    c.send("CONF:WLAN:FREQ 1");
    EXPECT_EQ(c.ask("*ESR?"), "48");
    EXPECT_EQ(c.ask("*ESR?"), "0");
    EXPECT_EQ(c.ask("SYST:ERR?"), "-113,\"Undefined header\"");
    EXPECT_EQ(c.ask("SYST:ERR?"), "-222,\"Data out of range\"");
    EXPECT_EQ(c.ask("SYST:ERR?"), none);
    c.send("FOO");
    c.send("*CLS");
    EXPECT_EQ(c.ask("SYST:ERR?"), none);
    for (int i = 0; i < 20; i++)
        c.send("FOO");
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(c.ask("SYST:ERR?"), "-113,\"Undefined header\"");
    EXPECT_EQ(c.ask("SYST:ERR?"), "-350,\"Queue overflow\"");
    EXPECT_EQ(c.ask("SYST:ERR?"), none);
    // An unknown query gets no answer: the next answer is the next query's.
    c.send("FOO?");
    EXPECT_EQ(c.ask("*OPC?"), "1");
    // The log has each command with its port and answer.
    EXPECT_NE(tester.log().find(" RF1 FETC:WLAN:EVM? -> -3.150E+01\n"), std::string::npos)
        << tester.log();
}

// What is measured follows the chip: its channel against the configured frequency, its
// transmission, its set power with its offset on that channel (a weak channel) and the port's
// loss; a counted transmission that is through measures nothing, a port with no handset too.
TEST_F(TesterTest, MeasuresTheChipsTransmission) {
    handset::Handset hs;
    hs.withWlanChip("tx_offset_db 1\ntx_offset_db 6 -5\nframe_us 100\n");
    SimTester tester(quietConfig(hs, "[[2412, 2.0], [2462, 4.0], [5180, 6.0], [5825, 8.0]]"));
    ScpiClient c(tester.port());
    ASSERT_TRUE(c.connected()) << tester.output();
    ASSERT_EQ(wlrf(hs, "start"), "ret: status 0 :end\n");
    struct Case {
        const char *setup; // wlrf commands, "" for none
        int mhz;
        const char *port;
        const char *power;
        const char *what;
    } cases[] = {
        {"set_channel 1;set_tx_power 15", 2412, "RF1", "9.91E37", "not transmitting yet"},
        {"tx_start", 2412, "RF1", "1.400E+01", "15 + 1 - 2 on channel 1"},
        {"", 2412, "RF2", "9.91E37", "nothing cabled to port 2"},
        {"set_channel 6", 2437, "RF1", "7.000E+00", "15 - 5 - 3: the weak channel"},
        {"", 2412, "RF1", "9.91E37", "the tester on another channel"},
        {"set_channel 11;set_tx_power 20", 2462, "RF1", "1.700E+01", "20 + 1 - 4"},
        {"set_channel 149", 5745, "RF1", "1.325E+01", "20 + 1 - 7.75 (interpolated)"},
        {"tx_stop", 5745, "RF1", "9.91E37", "stopped"},
        {"set_tx_count 10;tx_start", 5745, "RF1", "9.91E37", "10 frames sent already"},
        {"set_tx_count 0;tx_start;stop", 5745, "RF1", "9.91E37", "the test mode left"},
    };
    for (const Case &k : cases) {
        std::string setup = k.setup;
        size_t from = 0;
        while (!setup.empty() && from <= setup.size()) {
            size_t semi = setup.find(';', from);
            std::string one = setup.substr(from, semi == std::string::npos ? semi : semi - from);
            ASSERT_EQ(wlrf(hs, one), "ret: status 0 :end\n") << one;
            from = semi == std::string::npos ? setup.size() + 1 : semi + 1;
        }
        if (std::string(k.what) == "10 frames sent already")
            usleep(100 * 1000); // 10 frames of 100 us
        c.send(std::string("ROUT:PORT ") + k.port + ";:CONF:WLAN:FREQ " + std::to_string(k.mhz));
        EXPECT_EQ(c.ask("FETC:WLAN:POW?"), k.power) << k.what;
        EXPECT_EQ(c.ask("SYST:ERR?"), "0,\"No error\"") << k.what;
    }
}

// Frames reach the receiver at the level less the port's loss and are counted by its
// sensitivity; only a receiver in rx on the tester's frequency counts, a dead one nothing.
TEST_F(TesterTest, FramesCountedBySensitivity) {
    struct Case {
        const char *chip;
        const char *setup;
        int level;
        int lowOk, highOk; // the received frames of 1000
        int lowErr, highErr;
        int rssi;
        const char *what;
    } cases[] = {
        {"", "rx_start", -60, 1000, 1000, 0, 0, -64, "far above the sensitivity"},
        {"rx_sensitivity_dbm -70\n", "rx_start", -66, 850, 950, 50, 150, -70,
         "at the sensitivity: 10 % lost"},
        {"rx_sensitivity_dbm -70\n", "rx_start", -72, 0, 5, 995, 1000, -76, "6 dB below it"},
        {"rx_sensitivity_dbm -70\n", "rx_start", -90, 0, 0, 0, 0, 0, "not even heard"},
        {"rx_dead 1\n", "rx_start", -60, 0, 0, 0, 0, 0, "a dead receiver"},
        {"", "rx_start;rx_stop", -60, 0, 0, 0, 0, 0, "the receiver stopped"},
        {"", "set_channel 6;rx_start", -60, 0, 0, 0, 0, 0, "the receiver on channel 6"},
    };
    for (const Case &k : cases) {
        handset::Handset hs;
        hs.withWlanChip(k.chip);
        SimTester tester(quietConfig(hs, "[[2412, 4.0], [2484, 4.0]]"));
        ScpiClient c(tester.port());
        ASSERT_TRUE(c.connected()) << tester.output();
        ASSERT_EQ(wlrf(hs, "start"), "ret: status 0 :end\n");
        std::string setup = k.setup;
        for (size_t from = 0; from <= setup.size();) {
            size_t semi = setup.find(';', from);
            if (semi == std::string::npos)
                semi = setup.size();
            ASSERT_EQ(wlrf(hs, setup.substr(from, semi - from)), "ret: status 0 :end\n");
            from = semi + 1;
        }
        c.send("CONF:WLAN:FREQ 2412;:SOUR:WLAN:SEND " + std::to_string(k.level) + ",1000");
        ASSERT_EQ(c.ask("*OPC?"), "1");
        WlanChipConfig config;
        wlanChipReadConfig(hs.path(handset::Handset::kWlanChip).c_str(), &config);
        WlanChipState s;
        wlanChipInitState(&config, &s);
        wlanChipParseState(hs.readSim("wlan", "state").c_str(), &s);
        EXPECT_GE(s.rxOk, k.lowOk) << k.what;
        EXPECT_LE(s.rxOk, k.highOk) << k.what;
        EXPECT_GE(s.rxErr, k.lowErr) << k.what;
        EXPECT_LE(s.rxErr, k.highErr) << k.what;
        EXPECT_EQ(s.rxOk + s.rxErr, k.lowErr + k.lowOk == 0 ? 0 : 1000) << k.what;
        EXPECT_EQ(s.rssi, k.rssi) << k.what;
        // What wlrf reads back is the same.
        EXPECT_EQ(wlrf(hs, "get_rx_ok"), "ret: reg value: rx_end_count=" + std::to_string(s.rxOk) +
                                             " rx_err_end_count=" + std::to_string(s.rxErr) +
                                             " fcs_fail_count=" + std::to_string(s.fcsFail) +
                                             " :end\n")
            << k.what;
    }
}

// The noise is the seed's: the same commands give the same answers with the same seed, others
// with another; the readings spread around the true value.
TEST_F(TesterTest, NoiseIsSeeded) {
    handset::Handset hs;
    hs.withWlanChip("rx_sensitivity_dbm -70\n");
    ASSERT_EQ(wlrf(hs, "start"), "ret: status 0 :end\n");
    ASSERT_EQ(wlrf(hs, "tx_start"), "ret: status 0 :end\n");
    std::string config = R"({"measure_ms": 0, "frame_us": 1, "noise": {"power_db": 0.5},
                             "ports": [{"port": 1, "handset": ")" +
                         hs.path("") + R"(", "loss_db": [[2412, 0]]}]})";
    auto readings = [&](const char *seed) {
        SimTester tester(config, {"--seed", seed});
        ScpiClient c(tester.port());
        std::vector<std::string> out;
        c.send("CONF:WLAN:FREQ 2412");
        for (int i = 0; i < 20; i++)
            out.push_back(c.ask("FETC:WLAN:POW?"));
        return out;
    };
    std::vector<std::string> a = readings("7"), b = readings("7"), other = readings("8");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    double sum = 0, low = 1e9, high = -1e9;
    for (const std::string &r : a) {
        double v = atof(r.c_str());
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_NEAR(sum / a.size(), 16.0, 0.5); // power 16 dBm, no loss, sigma 0.5
    EXPECT_LT(low, high);
}

// One client at a time: a second connection waits, unanswered, until the first has closed.
TEST_F(TesterTest, OneClientAtATime) {
    handset::Handset hs;
    SimTester tester(quietConfig(hs, "[[2412, 1]]"));
    auto first = std::make_unique<ScpiClient>(tester.port());
    ASSERT_EQ(first->ask("*IDN?"), "Simulated,WT-1,0042,1.0");
    ScpiClient second(tester.port());
    ASSERT_TRUE(second.connected());
    second.send("*IDN?");
    EXPECT_EQ(second.read(300), "");
    EXPECT_FALSE(second.closed());
    EXPECT_EQ(first->ask("*OPC?"), "1");
    first.reset();
    EXPECT_EQ(second.read(), "Simulated,WT-1,0042,1.0");
}

// The faults a tester plays: down (refused), slow answers, an error queued by a command, a
// connection dropped in the middle of a query or a command; SIGUSR1 takes it down, SIGUSR2
// brings it up again.
TEST_F(TesterTest, PlaysFaults) {
    handset::Handset hs;
    hs.withWlanChip("");
    ASSERT_EQ(wlrf(hs, "start"), "ret: status 0 :end\n");
    ASSERT_EQ(wlrf(hs, "rx_start"), "ret: status 0 :end\n");
    const std::string config = quietConfig(hs, "[[2412, 1]]");
    {
        SimTester down(config, {"--down"});
        ASSERT_GT(down.port(), 0);
        ScpiClient c(down.port());
        EXPECT_FALSE(c.connected());
        EXPECT_EQ(c.error(), ECONNREFUSED);
    }
    {
        SimTester slow(config, {"--slow", "300"});
        ScpiClient c(slow.port());
        auto start = Clock::now();
        EXPECT_EQ(c.ask("*OPC?"), "1");
        EXPECT_GE(msSince(start), 300);
    }
    {
        SimTester errors(config,
                         {"--error-on", "FETC:WLAN:POW?@2", "--error-on", "sour:wlan:send"});
        ScpiClient c(errors.port());
        c.send("CONF:WLAN:FREQ 2412");
        for (const char *want : {"0,\"No error\"", "-200,\"Execution error\"", "0,\"No error\""}) {
            EXPECT_EQ(c.ask("FETC:WLAN:POW?"), "9.91E37");
            EXPECT_EQ(c.ask("SYST:ERR?"), want);
        }
        // The command is done all the same.
        c.send("SOUR:WLAN:SEND -50,5");
        EXPECT_EQ(c.ask("SYST:ERR?"), "-200,\"Execution error\"");
        EXPECT_NE(hs.readSim("wlan", "state").find("rx_ok 5\n"), std::string::npos);
    }
    {
        SimTester drops(config, {"--drop-on", "FETC:WLAN:EVM?", "--drop-on", "SOUR:WLAN:SEND@1"});
        ScpiClient c(drops.port());
        c.send("CONF:WLAN:FREQ 2412");
        EXPECT_EQ(c.ask("FETC:WLAN:EVM?"), "");
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(c.rest(), "9.9"); // half an answer
        ScpiClient again(drops.port());
        again.send("CONF:WLAN:FREQ 2412");
        again.send("SOUR:WLAN:SEND -50,7");
        EXPECT_EQ(again.read(), "");
        EXPECT_TRUE(again.closed());
        EXPECT_NE(hs.readSim("wlan", "state").find("rx_ok 5\n"), std::string::npos)
            << "a dropped send sends nothing";
        ScpiClient third(drops.port());
        third.send("CONF:WLAN:FREQ 2412;:SOUR:WLAN:SEND -50,7");
        EXPECT_EQ(third.ask("*OPC?"), "1");
        EXPECT_NE(hs.readSim("wlan", "state").find("rx_ok 12\n"), std::string::npos);
    }
    {
        SimTester toggled(config);
        auto c = std::make_unique<ScpiClient>(toggled.port());
        ASSERT_EQ(c->ask("*OPC?"), "1");
        toggled.down();
        EXPECT_EQ(c->read(), "");
        EXPECT_TRUE(c->closed());
        // Refused until it is up again (the signal is served before the next connection).
        bool refused = false;
        for (int i = 0; i < 500 && !refused; i++) {
            ScpiClient probe(toggled.port());
            refused = !probe.connected() && probe.error() == ECONNREFUSED;
            if (!refused)
                usleep(10000);
        }
        EXPECT_TRUE(refused);
        toggled.up();
        bool up = false;
        for (int i = 0; i < 500 && !up; i++) {
            ScpiClient probe(toggled.port());
            up = probe.connected() && probe.ask("*OPC?") == "1";
            if (!up)
                usleep(10000);
        }
        EXPECT_TRUE(up);
    }
}

// A fetch takes the measurement's time and a send the frames' air time, and the log counts
// them as the tester's busy time.
TEST_F(TesterTest, BusyTimeOfItsCommands) {
    handset::Handset hs;
    SimTester tester(R"({"measure_ms": 50, "frame_us": 100, "ports": [{"port": 1}]})");
    ScpiClient c(tester.port());
    c.send("CONF:WLAN:FREQ 2412");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c.ask("FETC:WLAN:POW?"), "9.91E37");
    c.send("SOUR:WLAN:SEND -60,2000"); // 200 ms of frames
    EXPECT_EQ(c.ask("*OPC?"), "1");
    EXPECT_GE(tester.busyMs(), 4 * 50 + 200);
}

// A port may name its handset by simhandset's record, read at each use: a handset that
// starts after the tester is measured once its record names it.
TEST_F(TesterTest, PortByRecord) {
    handset::Handset hs;
    hs.withWlanChip("");
    std::string dir = program::programTempDir("/tmp/simtester-record.XXXXXX");
    std::string record = dir + "/record";
    SimTester tester(R"({"measure_ms": 0, "noise": {"power_db": 0},
                      "ports": [{"port": 1, "record": ")" +
                     record + R"(", "loss_db": [[2412, 2]]}]})");
    ScpiClient c(tester.port());
    c.send("CONF:WLAN:FREQ 2412");
    EXPECT_EQ(c.ask("FETC:WLAN:POW?"), "9.91E37");
    program::programWrite(dir, "record", "daemon 1\ninit 2\nroot " + hs.path("") + "\n");
    ASSERT_EQ(wlrf(hs, "start"), "ret: status 0 :end\n");
    ASSERT_EQ(wlrf(hs, "tx_start"), "ret: status 0 :end\n");
    EXPECT_EQ(c.ask("FETC:WLAN:POW?"), "1.400E+01");
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A bad configuration or option ends it at once with 2 and says why.
TEST_F(TesterTest, RefusesBadConfiguration) {
    std::string dir = program::programTempDir("/tmp/simtester-bad.XXXXXX");
    struct Case {
        const char *config;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {R"({"ports": [{"port": 1, "lost_db": []}]})", {}, "no key \"lost_db\""},
        {R"({"ports": [{"port": 1, "loss_db": [[2484, 1], [2412, 1]]}]})",
         {},
         "not in rising frequency"},
        {R"({"ports": [{"port": 1}, {"port": 1}]})", {}, "given twice"},
        {R"({"port": []})", {}, "no key \"port\""},
        {R"({})", {"--drop-on", "FETC:WLAN:NOPE?"}, "is no command"},
        {R"({})", {"--listen", "nowhere:1"}, "bad address"},
        {R"({})", {"--frobnicate"}, "usage: simtester"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args{program::programWrite(dir, "c.json", k.config)};
        args.insert(args.end(), k.args.begin(), k.args.end());
        EXPECT_EQ(program::programRun(QV_SIMTESTER_BIN, args, dir + "/out"), 2) << k.says;
        EXPECT_NE(program::programRead(dir + "/out").find(k.says), std::string::npos)
            << program::programRead(dir + "/out");
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
