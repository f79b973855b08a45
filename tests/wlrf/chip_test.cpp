// The WLAN chip of a simulated handset, driven by the real, unchanged wlrf inside the handset
// (/system/bin/wlrf, with the driver's stand-in preloaded): every command's answer, exit status
// and the chip's state after it, the refusals of the driver, a counted transmission's end, the
// description's interface and address, and the chip reached through the debug bridge's shell.
#include "bridge_line.h"
#include "handset.h"
#include "wlanchip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs /system/bin/wlrf ARGS in the handset's root, as its shell does.
Result wlrf(const handset::Handset &hs, const std::string &args) {
    int status = hs.runInRoot(
        "/bin/sh", {"-c", "/system/bin/wlrf " + args + " >/data/wlrf.out 2>/data/wlrf.err"});
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = hs.readFile("/data/wlrf.out");
    r.err = hs.readFile("/data/wlrf.err");
    return r;
}

WlanChipState chipState(const handset::Handset &hs) {
    WlanChipConfig config;
    wlanChipReadConfig(hs.path(handset::Handset::kWlanChip).c_str(), &config);
    WlanChipState state;
    wlanChipInitState(&config, &state);
    wlanChipParseState(hs.readSim("wlan", "state").c_str(), &state);
    return state;
}

struct Step {
    const char *args;
    const char *out;
    int status;
    const char *err;                                  // "" for none
    std::function<bool(const WlanChipState &)> state; // what the chip holds afterwards
    const char *what;
};

bool any(const WlanChipState &) { return true; }

// One handset, the commands in order: the test mode entered, every setting set and read back,
// a transmission and a reception, the values the chip refuses, and the test mode left.
TEST(WlanChip, EveryCommandAnswersAndKeepsItsState) {
    handset::Handset hs;
    hs.withWlanChip("mac 02:1a:11:00:00:07\n");
    const std::string down = "command failed: Network is down (-100)\n";
    const Step steps[] = {
        {"wlan0 get_channel", "", 156, down.c_str(),
         [](const WlanChipState &s) { return s.testMode == 0; }, "refused outside the test mode"},
        {"wlan0 tx_start", "", 156, down.c_str(), [](const WlanChipState &s) { return !s.tx; },
         "no transmission outside the test mode"},
        {"wlan0 get_mac", "ret: mac: 02:1a:11:00:00:07 :end\n", 0, "", any,
         "the address outside the test mode"},
        {"wlan0 start", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.testMode == 1; }, "start"},
        {"wlan0 get_channel", "ret: 1 :end\n", 0, "", any, "default channel"},
        {"wlan0 get_rate", "ret: 1 :end\n", 0, "", any, "default rate"},
        {"wlan0 get_tx_power", "ret: level_a:16,level_b:16 :end\n", 0, "", any, "default power"},
        {"wlan0 set_channel 6", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.channel == 6; }, "2.4 GHz channel"},
        {"wlan0 set_channel 15", "ret: status -1 :end\n", 0, "",
         [](const WlanChipState &s) { return s.channel == 6; }, "no channel 15"},
        {"wlan0 set_channel 38", "ret: status -1 :end\n", 0, "",
         [](const WlanChipState &s) { return s.channel == 6; }, "no channel 38"},
        {"wlan0 set_channel 149", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.channel == 149; }, "5 GHz channel"},
        {"wlan0 get_channel", "ret: 149 :end\n", 0, "", any, "channel read back"},
        {"wlan0 set_rate 54", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.rate == 54; }, "rate"},
        {"wlan0 set_rate 0", "ret: status -1 :end\n", 0, "",
         [](const WlanChipState &s) { return s.rate == 54; }, "rate 0 refused"},
        {"wlan0 get_rate", "ret: 54 :end\n", 0, "", any, "rate read back"},
        {"wlan0 set_tx_power 18", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.power == 18; }, "power"},
        {"wlan0 set_tx_power 31", "ret: status -1 :end\n", 0, "",
         [](const WlanChipState &s) { return s.power == 18; }, "power above 30 refused"},
        {"wlan0 get_tx_power", "ret: level_a:18,level_b:18 :end\n", 0, "", any, "power read back"},
        {"wlan0 set_tx_count 0", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.txCount == 0; }, "count 0: until stopped"},
        {"wlan0 set_tx_count -1", "ret: status -1 :end\n", 0, "", any, "negative count"},
        {"wlan0 set_bandwidth 1", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.bandwidth == 1; }, "40 MHz"},
        {"wlan0 set_bandwidth 2", "ret: status -1 :end\n", 0, "",
         [](const WlanChipState &s) { return s.bandwidth == 1; }, "no bandwidth 2"},
        {"wlan0 set_guard_interval 1", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.guardInterval == 1; }, "short guard interval"},
        {"wlan0 set_preamble 2", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.preamble == 2; }, "preamble"},
        {"wlan0 set_pkt_length 1500", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.pktLength == 1500; }, "payload"},
        {"wlan0 tx_start", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.tx == 1 && s.rx == 0; }, "transmitting"},
        {"wlan0 rx_start", "ret: status -1 :end\n", 0, "",
         [](const WlanChipState &s) { return s.tx == 1 && s.rx == 0; }, "no rx while sending"},
        {"wlan0 tx_stop", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.tx == 0; }, "transmission ended"},
        {"wlan0 rx_start", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.rx == 1 && s.rxOk == 0; }, "receiving"},
        {"wlan0 tx_start", "ret: status -1 :end\n", 0, "",
         [](const WlanChipState &s) { return s.tx == 0 && s.rx == 1; }, "no tx while receiving"},
        {"wlan0 get_rx_ok",
         "ret: reg value: rx_end_count=0 rx_err_end_count=0 fcs_fail_count=0 :end\n", 0, "", any,
         "nothing received"},
        {"wlan0 get_rssi", "ret: 0 :end\n", 0, "", any, "no frame heard"},
        {"wlan0 rx_stop", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.rx == 0; }, "reception ended"},
        {"wlan0 set_mac 02:1a:11:00:00:99", "ret: status 0 :end\n", 0, "", any, "address set"},
        {"wlan0 get_mac", "ret: mac: 02:1a:11:00:00:99 :end\n", 0, "", any, "address read back"},
        {"wlan0 set_reg rf 0x14 0xdead", "ret: status 0 :end\n", 0, "", any, "register set"},
        {"wlan0 get_reg rf 0x10 3", "reg values is :\n0x00000000\t0x0000dead\t0x00000000\t\n", 0,
         "", any, "registers read back, unset ones 0"},
        {"wlan0 get_reg mac 0x14", "reg values is :\n0x00000000\t\n", 0, "", any,
         "another space's register"},
        {"wlan0 set_debug gain 0x12", "ret: status 0 :end\n", 0, "", any, "debug value set"},
        {"wlan0 get_debug gain", "ret: 0x00000012 :end\n", 0, "", any, "debug value read back"},
        {"wlan0 get_debug other", "ret: 0x00000000 :end\n", 0, "", any, "unset debug value"},
        {"wlan0 lna_status", "ret: 1 :end\n", 0, "", any, "LNA on by default"},
        {"wlan0 lna_off", "ret: status 0 :end\n", 0, "", any, "LNA off"},
        {"wlan0 lna_status", "ret: 0 :end\n", 0, "", any, "LNA read back"},
        {"wlan0 speed_up", "ret: status 0 :end\n", 0, "", any, "speed up"},
        {"wlan0 set_sblock 1500 10", "ret: status 0 :end\n", 0, "", any, "sblock"},
        {"wlan0 sin_wave", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.sinWave == 1; }, "sine wave"},
        {"wlan0 start", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.channel == 149 && s.power == 18; },
         "start again keeps the settings"},
        {"wlan0 tx_start", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.tx == 1; }, "transmitting before stop"},
        {"wlan9 get_channel", "", 237, "command failed: No such device (-19)\n", any,
         "no interface wlan9"},
        {"wlan0 stop", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) { return s.testMode == 0 && s.tx == 0 && s.rx == 0; },
         "stop ends the transmission and the test mode"},
        {"wlan0 get_rate", "", 156, down.c_str(), any, "refused after stop"},
        {"wlan0 stop", "ret: status 0 :end\n", 0, "", any, "stop outside the test mode"},
        {"wlan0 start", "ret: status 0 :end\n", 0, "",
         [](const WlanChipState &s) {
             return s.channel == 1 && s.power == 16 && s.bandwidth == 0 && s.lna == 1;
         },
         "a new start has the defaults again"},
    };
    for (const Step &step : steps) {
        Result r = wlrf(hs, step.args);
        EXPECT_EQ(r.out, step.out) << step.what << ": " << step.args;
        EXPECT_EQ(r.status, step.status) << step.what << ": " << step.args;
        EXPECT_EQ(r.err, step.err) << step.what << ": " << step.args;
        EXPECT_TRUE(step.state(chipState(hs))) << step.what << ": " << step.args << "\n"
                                               << hs.readSim("wlan", "state");
    }
    // Each request is in the call log with its answer.
    std::vector<std::string> calls = hs.simCalls("wlan");
    ASSERT_EQ(calls.size(), sizeof steps / sizeof steps[0]);
    EXPECT_EQ(calls[0], "get_channel -> error -100");
    EXPECT_EQ(calls[7], "set_channel 6 -> status 0");
    EXPECT_EQ(calls[8], "set_channel 15 -> status -1");
}

// A counted transmission sends its frames and ends by itself; a count of 0 sends until
// tx_stop. (The air times are far from the pause: 10 frames of 100 us, 10^6 of 1 ms.)
TEST(WlanChip, CountedTransmissionEnds) {
    handset::Handset hs;
    hs.withWlanChip("frame_us 100\n");
    WlanChipConfig config;
    wlanChipReadConfig(hs.path(handset::Handset::kWlanChip).c_str(), &config);
    struct Case {
        const char *count;
        const char *frameUs;
        bool sending;
    } cases[] = {{"10", "100", false}, {"1000000", "1000", true}, {"0", "100", true}};
    for (const Case &c : cases) {
        hs.writeSim("wlan", "config", std::string("frame_us ") + c.frameUs + "\n");
        wlanChipReadConfig(hs.path(handset::Handset::kWlanChip).c_str(), &config);
        ASSERT_EQ(wlrf(hs, "wlan0 start").status, 0);
        ASSERT_EQ(wlrf(hs, std::string("wlan0 set_tx_count ") + c.count).out,
                  "ret: status 0 :end\n");
        ASSERT_EQ(wlrf(hs, "wlan0 tx_start").out, "ret: status 0 :end\n");
        usleep(100 * 1000);
        WlanChipState s = chipState(hs);
        EXPECT_EQ(wlanChipTransmitting(&config, &s, wlanChipNowMs()) != 0, c.sending)
            << c.count << " frames";
        // A finished counted transmission doesn't keep the receiver from starting.
        EXPECT_EQ(wlrf(hs, "wlan0 rx_start").out,
                  c.sending ? "ret: status -1 :end\n" : "ret: status 0 :end\n")
            << c.count << " frames";
        ASSERT_EQ(wlrf(hs, "wlan0 stop").status, 0);
    }
}

// The description names the interface, its index and the address; another name is no device.
TEST(WlanChip, DescriptionNamesInterfaceAndAddress) {
    handset::Handset hs;
    hs.withWlanChip("iface wlan1\nifindex 7\nmac 0a:0b:0c:0d:0e:0f\n");
    EXPECT_EQ(hs.readFile("/sys/class/net/wlan1/address"), "0a:0b:0c:0d:0e:0f\n");
    EXPECT_EQ(wlrf(hs, "wlan1 get_mac").out, "ret: mac: 0a:0b:0c:0d:0e:0f :end\n");
    Result other = wlrf(hs, "wlan0 get_mac");
    EXPECT_EQ(other.status, 237);
    EXPECT_EQ(other.err, "command failed: No such device (-19)\n");
    // The usage names the program as the shell called it.
    Result usage = wlrf(hs, "wlan1 set_channel");
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out.rfind("Usage:\t/system/bin/wlrf [options] set_channel <NUM>\n", 0), 0u)
        << usage.out;
}

bool uidMapped(uid_t uid) {
    std::ifstream in("/proc/self/uid_map");
    long inside, outside, count;
    while (in >> inside >> outside >> count)
        if (uid >= static_cast<uid_t>(inside) && uid < static_cast<uid_t>(inside + count))
            return true;
    return false;
}

// Through the debug bridge's shell, as the station runs it: /system/bin/wlrf on the handset's
// PATH reaches the chip the description set up, as the shell user where one can be had.
TEST(WlanChip, ReachedThroughTheBridgesShell) {
    bridgeline::loopbackUp();
    bridgeline::AdbServer adb;
    std::vector<std::string> extra;
    if (uidMapped(2000))
        extra.push_back("--shell-user");
    bridgeline::BridgedHandset handset(R"({
      "profile": {"name": "chip-test"},
      "handset": {"properties": {"ro.serialno": "CHIP-0001"}, "init": "",
                  "wlan": {"mac": "02:1a:11:00:00:42", "tx_offset_db": {"default": 0.5, "6": -6}}}
    })",
                                       "5555", extra);
    ASSERT_TRUE(adb.waitFor("emulator-5554", "device", 10000)) << handset.output();
    auto shell = [&](const std::string &cmd) {
        return adb.run({"-s", "emulator-5554", "shell", cmd}).out;
    };
    EXPECT_EQ(shell("wlrf wlan0 start; echo rc=$?"), "ret: status 0 :end\r\nrc=0\r\n");
    EXPECT_EQ(shell("/system/bin/wlrf wlan0 set_channel 6; echo rc=$?"),
              "ret: status 0 :end\r\nrc=0\r\n");
    EXPECT_EQ(shell("/system/bin/wlrf wlan0 get_mac"), "ret: mac: 02:1a:11:00:00:42 :end\r\n");
    // The interface's own address, as the shell reads it on a handset, is the chip's.
    EXPECT_EQ(shell("cat /sys/class/net/wlan0/address"), "02:1a:11:00:00:42\r\n");
    EXPECT_EQ(shell("/system/bin/wlrf wlan0 tx_start"), "ret: status 0 :end\r\n");
    std::string dir = handset.root() + handset::Handset::kWlanChip;
    WlanChipConfig config;
    wlanChipReadConfig(dir.c_str(), &config);
    EXPECT_DOUBLE_EQ(config.txOffsetDb[6], -6);
    EXPECT_DOUBLE_EQ(config.txOffsetDb[1], 0.5);
    WlanChipState state;
    int fd = wlanChipLock(dir.c_str(), &config, &state);
    ASSERT_GE(fd, 0);
    wlanChipUnlock(fd, &state, 0);
    EXPECT_TRUE(wlanChipTransmitting(&config, &state, wlanChipNowMs()));
    EXPECT_EQ(state.channel, 6);
    EXPECT_EQ(shell("wlrf wlan0 stop; echo rc=$?"), "ret: status 0 :end\r\nrc=0\r\n");
}

} // namespace
