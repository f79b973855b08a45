// The factory run against the simulated handset: each test's sequence and pass rule, passing
// and failing, with the request that ends each sequence (a close only after its open); the
// requester program's exit statuses and its JSON report.
#include "daemon_fixture.h"
#include "exchange_text.h"
#include "model/profile.h"
#include "program.h"
#include "report/output.h"
#include "run/catalogue.h"
#include "run/runner.h"
#include "run/seq_panel.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <linux/input.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using handset::Handset;
using station::Result;

// One row of kCases, and so one test. FactoryRun uses the fields in this order: `before`, daemon
// start, `after`, then a run of `entry`, whose single row is checked against `want`, `detail` and
// `lastSent`.
struct Case {
    const char *name;
    const char *entry;                     // one entry of a profile's "tests"
    // May be null, in which case the daemon starts on the handset as Session sets it up.
    std::function<void(Handset &)> before; // before the daemon starts
    std::function<void(Handset &)> after;  // once it is connected
    Result want;
    // Matched as a substring of rowLine(), so it may start or stop mid-line, but it must hold what
    // tells this outcome from the others.
    const char *detail;   // a part of the row's text line
    // Compared whole with sent(): the subcommand in decimal, then the payload in lower-case hex.
    // "7:0005" is subcommand 7 with the bytes 00 05.
    const char *lastSent; // "SUB:HEX" of the sequence's last request
};

// Serves as the `after` step of the SIM rows, so the modem and its one queued reply are put in
// place once the daemon is running but before the test sends its request.
void modemAnswers(Handset &h, const std::string &reply) {
    h.withModem();
    h.queueModemReply({{reply}, 0});
}

// One line of scan results, with its five tab-separated columns in the order kApHeader names them.
// Frequency, flags and name are fixed, because the rows differ only in address and level.
std::string apLine(const std::string &bssid, int level) {
    return bssid + "\t2412\t" + std::to_string(level) + "\t[ESS]\tap\n";
}

// Every scan file starts with this line. Alone, it is a scan that found no access point.
const char kApHeader[] = "bssid / frequency / signal level / flags / ssid\n";

// A tone of amplitude `a` at 16000 Hz, 16-bit little-endian.
std::string mic(int a) {
    // The sign flips at each sample, so every sample has magnitude `a` and the RMS level of any
    // stretch is exactly `a`: mic(3000) must be reported as 3000 rms. The 16000 samples make one
    // second, or 32000 bytes.
    std::string pcm;
    for (int i = 0; i < 16000; i++) {
        // `a` has to fit in 16 bits, or the cast changes the amplitude and the level no longer
        // equals it.
        int16_t s = static_cast<int16_t>(i % 2 ? a : -a);
        // Low byte first: -3000 is 0xf448 and goes out as 48 f4. The masks keep one byte each,
        // also when `s` is negative and the shift carries the sign down.
        pcm += static_cast<char>(s & 0xff);
        pcm += static_cast<char>(s >> 8 & 0xff);
    }
    return pcm;
}

// Where a test can fail at its opening step, a pair of rows shows both endings: KeyPasses ends
// with the close "1:03", while the row without a keypad must stop at "1:01". A new row needs a
// unique name of letters and digits, since the name becomes part of the test's name.
const Case kCases[] = {
    {"VersionPasses", R"({"test": "version"})", nullptr, nullptr, Result::Pass,
     "version: ", "0:00"},
    {"KeyPasses", R"({"test": "keypad", "keys": {"volume-up": 115}})",
     [](Handset &h) {
         h.installTestDriver();
         // KEY_VOLUMEUP is 115, the code the profile entry gives for "volume-up". The 37 has to
         // come back in the row's text as "gpio 37".
         h.setKeyGpio(KEY_VOLUMEUP, 37);
         // The name is the one the keypad test looks for, as the failure text of the next row
         // shows. FactoryRun only presses keys when /dev/input/event0 exists.
         h.addInputDevice(0, "qmx-keypad");
     },
     nullptr, Result::Pass, "key[volume-up]: code 115, row 1, col 0, gpio 37", "1:03"},
    {"KeyWithoutKeypadFailsWithoutClose", R"({"test": "keypad", "keys": {"volume-up": 115}})",
     nullptr, nullptr, Result::Fail, "keypad not opened (no \"qmx-keypad\" input device)", "1:01"},
    {"LcdDone", R"({"test": "lcd", "value": 1193046, "hold_ms": 0})",
     [](Handset &h) { h.installTestDriver(); }, nullptr, Result::Done, "lcd: value 0x123456 sent",
     "2:12"},
    {"LcdWithoutDriverFailsWithoutMipiOff", R"({"test": "lcd", "hold_ms": 0})",
     [](Handset &h) { h.installTestDriver(false); }, nullptr, Result::Fail, "lcd: MIPI on failed",
     "2:11"},
    {"GpioPasses", R"({"test": "gpio", "pins": [{"gpio": 5, "level": 1}]})",
     [](Handset &h) {
         h.installTestDriver();
         h.setGpioLevel(5, 1);
     },
     nullptr, Result::Pass, "gpio[5]: level 1", "7:0005"},
    {"GpioWrongLevelFails", R"({"test": "gpio", "pins": [{"gpio": 5, "level": 1}]})",
     [](Handset &h) {
         h.installTestDriver();
         // The opposite of the level the profile expects, so the request itself succeeds and only
         // the comparison fails. The last request is therefore the same as in the passing row.
         h.setGpioLevel(5, 0);
     },
     nullptr, Result::Fail, "gpio[5]: level 0, expected 1", "7:0005"},
    {"GpioPairPasses", R"({"test": "gpio", "pins": [{"drive": 6, "read": 6}]})",
     [](Handset &h) { h.installTestDriver(); }, nullptr, Result::Pass,
     "gpio[6:6]: GPIO 6 follows GPIO 6", "7:0006"},
    {"I2cPasses",
     R"({"test": "i2c", "reads": [{"bus": 1, "addr": "0x48", "reg": 16, "value": 90}]})",
     [](Handset &h) {
         h.installTestDriver();
         // The profile gives the register and value in decimal: 16 is 0x10 and 90 is 0x5a.
         h.setI2CRegister(1, 0x48, 0x10, 0x5a);
     },
     nullptr, Result::Pass, "i2c[1:0x48:0x10] = 0x5a", "17:48100100"},
    {"I2cOtherValueFails",
     R"({"test": "i2c", "reads": [{"bus": 1, "addr": 72, "reg": 16, "value": 1}]})",
     [](Handset &h) {
         h.installTestDriver();
         // The same register contents as in the passing row. The profile now writes the address as
         // the number 72, which is 0x48, and expects 1, so the row fails on the value and not on
         // the read.
         h.setI2CRegister(1, 0x48, 0x10, 0x5a);
     },
     nullptr, Result::Fail, "i2c[1:0x48:0x10] = 0x5a, expected 0x01", "17:48100100"},
    {"LightsDoneAndRestored", R"({"test": "lights", "hold_ms": 0})",
     [](Handset &h) { h.withLights(); }, nullptr, Result::Done,
     "LCD backlight at 64, keypad backlight at 255", "12:0200"},
    {"VibratorDoneAndStopped", R"({"test": "vibrator", "hold_ms": 0})",
     [](Handset &h) { h.withVibrator(); }, nullptr, Result::Done, "vibrator: on for 1 s",
     "12:0300"},
    {"FlashDoneAndOff", R"({"test": "flash", "hold_ms": 0})", [](Handset &h) { h.withFlash(); },
     nullptr, Result::Done, "flash: at level 1", "12:0400"},
    {"HeadsetPasses", R"({"test": "headset", "plugged": true})",
     [](Handset &h) { h.writeFile("/sys/class/switch/h2w/state", "1\n"); }, nullptr, Result::Pass,
     "headset: plugged in", "12:06"},
    {"HeadsetUnpluggedFails", R"({"test": "headset", "plugged": true})",
     [](Handset &h) { h.writeFile("/sys/class/switch/h2w/state", "0\n"); }, nullptr, Result::Fail,
     "headset: not plugged in (expected plugged", "12:06"},
    {"HeadsetWithoutSwitchFails", R"({"test": "headset"})", nullptr, nullptr, Result::Fail,
     "headset: plug state unknown", "12:06"},
    {"AudioOutDoneAndStopped", R"({"test": "audio-out", "hold_ms": 0})",
     [](Handset &h) { h.withAudio(); }, nullptr, Result::Done, "audio-out[speaker]: tone played",
     "11:000300"},
    {"AudioInPasses", R"({"test": "audio-in", "min_level": 1000, "max_level": 5000})",
     [](Handset &h) {
         h.withAudio();
         h.listServices({"permission"});
         // Inside the profile's 1000..5000, and the exact figure the row's text must show for each
         // chunk.
         h.writeSim("audio", "mic.pcm", mic(3000));
     },
     nullptr, Result::Pass,
     "audio-in[builtin]: 4 chunks captured  [level[0] 3000 rms (1000..5000); level[1] 3000",
     "10:0004"},
    {"AudioInQuietFails", R"({"test": "audio-in", "min_level": 1000, "max_level": 5000})",
     [](Handset &h) {
         h.withAudio();
         h.listServices({"permission"});
         // Below the minimum of 1000, so chunk 0 already fails. The capture still ends with the
         // same last request as in the passing row.
         h.writeSim("audio", "mic.pcm", mic(100));
     },
     nullptr, Result::Fail, "chunk 0 level 100 outside 1000..5000", "10:0004"},
    // The row fails on its first chunk and keeps every chunk's level.
    {"AudioInQuietKeepsEveryLevel", R"({"test": "audio-in", "min_level": 1000, "max_level": 5000})",
     [](Handset &h) {
         // The set-up is that of the row above. A case holds only one text to look for, so the
         // levels at the end of the line need a case of their own.
         h.withAudio();
         h.listServices({"permission"});
         h.writeSim("audio", "mic.pcm", mic(100));
     },
     nullptr, Result::Fail,
     "level[2] 100 rms (1000..5000) FAIL; level[3] 100 rms (1000..5000) FAIL]", "10:0004"},
    {"FmDoneAndOff", R"({"test": "fm", "frequency": 1017, "hold_ms": 0})",
     [](Handset &h) {
         h.withAudio();
         // The next row leaves this out and the tuning fails. Its last request is then the tuning
         // itself, "13:010003f9", where 03f9 is 1017, the frequency used when the profile names
         // none.
         h.withFm();
     },
     nullptr, Result::Done, "fm: tuned to 1017", "13:02"},
    {"FmWithoutModuleFailsWithoutOff", R"({"test": "fm", "hold_ms": 0})", nullptr, nullptr,
     Result::Fail, "fm: not tuned to 1017", "13:010003f9"},
    {"CameraPasses", R"({"test": "camera", "sensors": [1], "subcommand": 6})",
     [](Handset &h) { h.withCamera(); }, nullptr, Result::Pass, "camera[1]: 768 image bytes",
     "6:03"},
    {"CameraWithoutLibraryFailsWithoutClose", R"({"test": "camera"})", nullptr, nullptr,
     Result::Fail, "camera[0]: test mode not entered", "5:01"},
    {"SensorPasses", R"({"test": "sensors", "sensors": ["light"]})",
     [](Handset &h) { h.withSensors("light 7 5\n"); }, nullptr, Result::Pass,
     "sensor[light]: activated", "21:05"},
    {"SensorMissingFails", R"({"test": "sensors", "sensors": ["proximity"]})",
     [](Handset &h) { h.withSensors("light 7 5\n"); }, nullptr, Result::Fail,
     "sensor[proximity]: not activated", "21:08"},
    {"ChargerPasses", R"({"test": "charger"})",
     [](Handset &h) {
         h.withCharger();
         h.writeFile(Handset::kRealTimeCurrent, "120\n");
     },
     nullptr, Result::Pass, "charger: charge current flows", "18:02"},
    {"ChargerNoCurrentFails", R"({"test": "charger"})",
     [](Handset &h) {
         h.withCharger();
         h.writeFile(Handset::kRealTimeCurrent, "0\n");
         // Both current files read 0, so neither can show a current and let the row pass.
         h.writeFile(Handset::kFguCurrent, "0\n");
     },
     nullptr, Result::Fail, "charger: no charge current", "18:02"},
    {"BtPasses", R"({"test": "bt"})",
     [](Handset &h) { h.withBluetooth("on_delay 50\ndevices 0a1b2c3d4e5f\n"); }, nullptr,
     Result::Pass, "bt: found 0a:1b:2c:3d:4e:5f", "15:04"},
    {"BtNoDeviceFailsAndCloses", R"({"test": "bt"})",
     [](Handset &h) { h.withBluetooth("on_delay 50\n"); }, nullptr, Result::Fail,
     "bt: no device found within 3 s", "15:04"},
    {"WifiPasses", R"({"test": "wifi"})",
     [](Handset &h) {
         h.withSupplicant();
         // The stronger access point comes second, so a row that simply took the first line would
         // name the wrong address. -40 is stronger than -60.
         h.writeSim("wifi", "scan_results",
                    kApHeader + apLine("02:00:00:00:01:01", -60) +
                        apLine("02:00:00:00:01:02", -40));
     },
     nullptr, Result::Pass, "wifi: 2 access points, strongest 02:00:00:00:01:02 at -40", "16:04"},
    {"WifiNoAccessPointFailsAndCloses", R"({"test": "wifi"})",
     [](Handset &h) {
         h.withSupplicant();
         // The results can be read but list nothing, so the row keeps waiting until the 3 s limit
         // set in FactoryRun runs out.
         h.writeSim("wifi", "scan_results", kApHeader);
     },
     nullptr, Result::Fail,
     "wifi: no scan results within 3 s: no access point found (scan failed, or none in range)",
     "16:04"},
    {"GpsPasses", R"({"test": "gps", "satellites": 3})",
     [](Handset &h) { h.withGps("init_ms 20\nsvs 5\nreport_ms 50\n"); }, nullptr, Result::Pass,
     "gps: 5 satellites (3 needed)", "22:04"},
    {"GpsTooFewFailsAndCloses", R"({"test": "gps", "satellites": 6})",
     [](Handset &h) { h.withGps("init_ms 20\nsvs 5\nreport_ms 50\n"); }, nullptr, Result::Fail,
     "gps: 5 satellites within 3 s, 6 needed", "22:04"},
    {"SimPasses", R"({"test": "sim"})", nullptr,
     [](Handset &h) { modemAnswers(h, "\r\n+EUICC: 1\r\nOK\r\n"); }, Result::Pass,
     "sim: card present", "9:00"},
    {"SimErrorFails", R"({"test": "sim"})", nullptr,
     [](Handset &h) { modemAnswers(h, "\r\nERROR\r\n"); }, Result::Fail, "sim: no card reported",
     "9:00"},
    {"TCardPasses", R"({"test": "tcard"})", [](Handset &h) { h.withTCard(); }, nullptr,
     Result::Pass, "tcard: card present", "8:00"},
    {"TCardMissingFails", R"({"test": "tcard"})",
     [](Handset &h) { h.withTCard("/sys/devices/platform/zelk-sdhci.0", false); }, nullptr,
     Result::Fail, "tcard: no card under the host controller", "8:00"},
};

std::string sentLast(const station::Row &row) {
    return row.replies.empty() ? "" : sent(row.replies.back());
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing test would print the struct's raw bytes in place of its name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FactoryRun : public testing::TestWithParam<Case> {};

TEST_P(FactoryRun, SequenceAndPassRule) {
    const Case &c = GetParam();
    Session s;
    if (c.before)
        c.before(s.phone);
    ASSERT_TRUE(s.start());
    if (c.after)
        c.after(s.phone);

    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(station::catalogue(),
                                      std::string(R"({"name": "t", "tests": [)") + c.entry + "]}",
                                      "case", &p, &error))
        << error;
    station::Station st;
    st.btMs = st.wifiMs = st.gpsMs = st.keyMs = 3000;
    // Presses the profile's key until the run ends, each press followed by a read without a key
    // event (nothing shown), as a hand off the keypad does.
    std::optional<Presser> presser;
    if (p.tests[0].test == "keypad" && s.phone.exists("/dev/input/event0")) {
        uint16_t code =
            static_cast<uint16_t>(station::paramsOf<station::KeyParams>(p.tests[0]).code);
        presser.emplace(s.phone,
                        std::vector<handset::InputEvent>{{EV_KEY, code, 1}, {EV_KEY, code, 0}}, 0,
                        100);
    }
    station::Record rep = station::runTests(s.srv, p.tests, st, nullptr, nullptr);
    presser.reset();

    ASSERT_EQ(rep.rows.size(), 1u);
    const station::Row &row = rep.rows[0];
    EXPECT_EQ(station::resultName(row.result), std::string(station::resultName(c.want)))
        << row.detail;
    EXPECT_NE(station::rowLine(row).find(c.detail), std::string::npos) << station::rowLine(row);
    ASSERT_FALSE(row.replies.empty());
    EXPECT_EQ(sent(row.replies.back()), c.lastSent);
    EXPECT_NE(rep.outcome, station::Outcome::LinkLost);
    // The device found is the Bluetooth row's attribute, not a measure.
    if (row.test == "bt" && row.result == Result::Pass) {
        EXPECT_TRUE(row.measurements.empty());
        ASSERT_EQ(row.attributes.size(), 1u);
        EXPECT_EQ(row.attributes[0].name, "address");
        EXPECT_NE(row.detail.find(row.attributes[0].value), std::string::npos) << row.detail;
    }
}

// The case name becomes the last part of the test's name, as in
// Tests/FactoryRun.SequenceAndPassRule/VersionPasses, which is also what a --gtest_filter matches.
INSTANTIATE_TEST_SUITE_P(Tests, FactoryRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// The charger's sequence leaves charging enabled: its last write to the switch is "0".
TEST(FactoryRunState, ChargerEndsWithChargingEnabled) {
    Session s;
    s.phone.withCharger();
    s.phone.writeFile(Handset::kStopCharge, "1");
    s.phone.writeFile(Handset::kRealTimeCurrent, "0\n");
    ASSERT_TRUE(s.start());
    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(station::catalogue(),
                                      R"({"name": "t", "tests": [{"test": "charger"}]})", "case",
                                      &p, &error));
    station::Record rep = station::runTests(s.srv, p.tests, station::Station(), nullptr, nullptr);
    EXPECT_EQ(rep.rows[0].result, Result::Fail);
    EXPECT_EQ(s.phone.readFile(Handset::kStopCharge), std::string("0", 2));
}

// An operator judges what no reply can: yes passes, no fails, no answer fails it (the default) or
// leaves it done.
TEST(FactoryRunState, OperatorJudgesTheFlash) {
    Session s;
    s.phone.withFlash();
    ASSERT_TRUE(s.start());
    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(station::catalogue(),
                                      R"({"name": "t", "tests": [{"test": "flash"}]})", "case", &p,
                                      &error));
    struct {
        station::Answer answer;
        bool done; // the profile's "unanswered": "done"
        Result want;
        const char *detail;
    } cases[] = {
        {station::Answer::Yes, false, Result::Pass, "flash: at level 1, seen by the operator"},
        {station::Answer::No, false, Result::Fail,
         "flash: at level 1, but the operator saw nothing"},
        {station::Answer::None, false, Result::Fail, "flash: at level 1 (no answer within 30 s)"},
        {station::Answer::Closed, false, Result::Fail,
         "flash: at level 1 (no answer: input closed)"},
        {station::Answer::None, true, Result::Done, "flash: at level 1 (no answer within 30 s)"},
        {station::Answer::Closed, true, Result::Done,
         "flash: at level 1 (no answer: input closed)"},
        // Never asked (no descriptor for it): failed with the reason, whatever "unanswered" says.
        {station::Answer::Unasked, false, Result::Fail,
         "flash: at level 1 (the question could not be asked: Too many open files)"},
        {station::Answer::Unasked, true, Result::Fail,
         "flash: at level 1 (the question could not be asked: Too many open files)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> asked;
        station::Operator op;
        if (c.done)
            op.unansweredFails = false;
        op.ask = [&](const std::string &, const std::string &q, int, std::string *why) {
            asked.push_back(q);
            if (c.answer == station::Answer::Unasked)
                *why = strerror(EMFILE);
            return c.answer;
        };
        station::Record rep = station::runTests(s.srv, p.tests, station::Station(), &op, nullptr);
        EXPECT_EQ(rep.rows[0].result, c.want) << rep.rows[0].detail;
        // Left unanswered only when it was asked.
        EXPECT_EQ(rep.rows[0].unanswered,
                  c.answer == station::Answer::None || c.answer == station::Answer::Closed);
        EXPECT_NE(rep.rows[0].detail.find(c.detail), std::string::npos) << rep.rows[0].detail;
        EXPECT_EQ(asked, std::vector<std::string>{"flash: did the flash light?"});
        // The flash is switched off again in every case.
        EXPECT_EQ(sentLast(rep.rows[0]), "12:0400");
    }
}

// The requester program: exit statuses, and the JSON report of a run.
class RequesterProgram : public testing::Test {
  protected:
    // Runs the requester with `args`, its output in `out`; its exit status.
    int run(const std::vector<std::string> &args, std::string *out = nullptr) {
        // Every run of a test uses the same log path, so the text has to be fetched before the
        // next run.
        std::string log = dir + "/out.txt";
        int status = program::programRun(QV_REQUESTER_BIN, args, log);
        if (out)
            *out = program::programRead(log);
        return status;
    }

    // Returns the path of the new file, which the tests pass straight on as an argument.
    std::string write(const std::string &name, const std::string &text) {
        return program::programWrite(dir, name, text);
    }

    void SetUp() override {
        dir = program::programTempDir("/tmp/reqprog.XXXXXX");
        // An empty name means the directory could not be made. The test body is then skipped, but
        // TearDown still runs.
        ASSERT_FALSE(dir.empty());
    }
    // With an empty `dir` the command has no operand and removes nothing.
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    std::string dir;
};

TEST_F(RequesterProgram, UsageAndBadFilesExitOneWithoutRunning) {
    std::string good = write("good.json", R"({"name": "m", "tests": [{"test": "tcard"}]})");
    std::string bad = write("bad.json", "{\"name\": \"m\",\n \"tests\": [}\n");
    std::string empty = write("empty.json", R"({"name": "m", "tests": []})");
    std::string serial = write("serial.json", R"({"name": "m", "serial_required": true,
        "tests": [{"test": "tcard"}]})");
    std::string pattern = write("pattern.json", R"({"name": "m", "serial_pattern": "ZK[0-9]{4}",
        "tests": [{"test": "tcard"}]})");
    std::string refusing =
        write("refusing.json", R"({"name": "st", "refused_serials": ["N/A", "TEST-[0-9]+"]})");
    std::string badRefused =
        write("bad-refused.json", R"({"name": "st", "refused_serials": ["N/A", "("]})");
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"run", "--profile", bad}, "bad.json: parse error at line 2, column 12:"},
        {{"run", "--profile", dir + "/none.json"}, "can't read profile"},
        {{"run", "--profile", good, "gps"}, "no test or instance \"gps\""},
        {{"run", "--station", bad}, "bad.json: parse error at line 2, column 12:"},
        {{"run", "--bogus"}, "unknown option --bogus"},
        {{"run", "--timeout", "0"}, "bad --timeout"},
        {{"run", "--json", dir + "/none/r.json"},
         "can't create the report " + dir + "/none/r.json: No such file or directory"},
        {{"run", "--json", dir}, "can't create the report " + dir + ": Is a directory"},
        {{"run", "--profile", empty}, "requester run: nothing to run"},
        {{"run", "--profile", serial}, "profile m needs the handset's serial number (--serial)"},
        {{"run", "--profile", pattern, "--serial", "zk1234"},
         "serial \"zk1234\" does not match profile m's pattern \"ZK[0-9]{4}\""},
        {{"run", "--profile", pattern, "--serial", " \t "}, "--serial is blank"},
        {{"run", "--profile", pattern, "--serial", "ZK\r1234"},
         "--serial has a control character (0x0d)"},
        {{"run", "--serial", "--operator", "Ann"},
         "--serial needs a value, not the option --operator"},
        {{"run", "--profile", good, "--serial", "A", "--profile", good},
         "--profile is given twice"},
        // The raw mode builds no frame over the daemon's one read, before it listens.
        {{"0:00", "1:" + std::string(2 * 2041, '0')},
         "requester: request '1:000000000000000000000000000000000000000000000000000000000000"
         "00...' makes a frame of 2049 bytes, over the daemon's read of 2048 (at most 2040 "
         "payload bytes)"},
        // A --serial that names no unit: the station's refused serials (its own, else the
        // default's), before the profile's pattern.
        {{"run", "--profile", good, "--serial", "unknown"},
         "requester run: serial \"unknown\" is one of the station's refused serials"},
        {{"run", "--profile", pattern, "--serial", "0000000"},
         "requester run: serial \"0000000\" is one of the station's refused serials"},
        {{"run", "--profile", good, "--serial", "0123456789ABCDEF"},
         "serial \"0123456789ABCDEF\" is one of the station's refused serials"},
        {{"run", "--station", refusing, "--serial", "N/A"},
         "serial \"N/A\" is one of the station's refused serials"},
        {{"run", "--station", refusing, "--serial", "TEST-17"},
         "serial \"TEST-17\" is one of the station's refused serials"},
        {{"run", "--station", badRefused}, "refused_serials[1]: \"(\" is not an extended regular"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, &out), 1) << c.args.back();
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("waiting for the daemon"), std::string::npos) << out;
        EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
    }
}

// A daemon that never connects: no row runs, and the report still says so, with the reason.
TEST_F(RequesterProgram, NoDaemonExitsTwoWithAReport) {
    std::string out;
    std::string json = dir + "/r.json";
    // Nothing is started to connect, so the 300 ms limit always runs out. The same figure must
    // appear in the report's link_error.
    EXPECT_EQ(run({"run", "--timeout", "300", "--json", json, "tcard", "gps"}, &out), 2);
    EXPECT_NE(out.find("waiting for the daemon"), std::string::npos) << out;
    EXPECT_NE(out.find("2 tests: 0 passed, 0 failed, 0 done, 2 skipped"), std::string::npos) << out;
    std::ifstream in(json);
    // The last argument turns exceptions off: a missing or broken report gives a discarded value,
    // which the next line turns into an ordinary test failure.
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["link_lost"], true);
    EXPECT_NE(doc["link_error"].get<std::string>().find("no daemon connected within 300 ms"),
              std::string::npos)
        << doc["link_error"];
    ASSERT_EQ(doc["tests"].size(), 2u);
    EXPECT_EQ(doc["tests"][0]["result"], "SKIP");
    EXPECT_TRUE(doc["tests"][0]["replies"].empty());
}

TEST_F(RequesterProgram, PassingAndFailingRunsWithTheirJsonReport) {
    // The order matters: the checks below read the memory card's row at index 1 and the flash's at
    // index 2.
    std::string profile = write("p.json", R"({"name": "model-a", "tests": [
        {"test": "version"}, {"test": "tcard"}, {"test": "flash", "hold_ms": 0}]})");
    std::string station = write("s.json", R"({"name": "line-1"})");
    // The two passes differ only in the card, so any change in exit status or report comes from
    // the tcard row.
    for (bool card : {true, false}) {
        SCOPED_TRACE(card ? "card" : "no card");
        // A new handset and daemon for each pass, so the card state cannot carry over.
        Handset phone;
        if (card)
            phone.withTCard();
        phone.withFlash();
        pid_t pid = phone.startDaemon();
        // Both passes write to the same path. The card-dependent checks would fail if the second
        // pass left the first report in place.
        std::string json = dir + "/r.json", out;
        // Without a terminal nobody is asked: the flash stays DONE.
        EXPECT_EQ(run({"run", "--profile", profile, "--station", station, "--serial", "SN1",
                       "--json", json, "--ask", "--expect-pid", std::to_string(pid)},
                      &out),
                  card ? 0 : 3)
            << out;
        EXPECT_NE(out.find(card ? "PASS" : "FAIL"), std::string::npos) << out;
        EXPECT_NE(out.find("3 tests: "), std::string::npos) << out;
        EXPECT_NE(out.find("--ask without a terminal: nobody is asked"), std::string::npos);

        std::ifstream in(json);
        nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
        ASSERT_FALSE(doc.is_discarded());
        EXPECT_EQ(doc["profile"]["name"], "model-a");
        // A SHA-256 digest is 32 bytes, hence 64 hex digits.
        EXPECT_EQ(doc["profile"]["sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(doc["station"]["name"], "line-1");
        EXPECT_EQ(doc["serial"], "SN1");
        EXPECT_NE(doc["daemon"].get<std::string>().find("Version"), std::string::npos);
        EXPECT_EQ(doc["start"].get<std::string>().size(), 24u); // 2026-01-01T00:00:00.000Z
        ASSERT_EQ(doc["tests"].size(), 3u);
        const auto &t = doc["tests"][1];
        EXPECT_EQ(t["name"], "tcard");
        EXPECT_EQ(t["result"], card ? "PASS" : "FAIL");
        EXPECT_TRUE(t["seconds"].is_number());
        EXPECT_TRUE(t["detail"].is_string());
        ASSERT_EQ(t["replies"].size(), 1u);
        EXPECT_EQ(t["replies"][0]["subcommand"], 8);
        // Together with the subcommand this is the "8:00" that kCases expects as the last request
        // of the tcard rows.
        EXPECT_EQ(t["replies"][0]["payload"], "00");
        EXPECT_EQ(t["replies"][0]["result"], card ? 0 : -1);
        EXPECT_EQ(t["replies"][0]["data"], "");
        EXPECT_EQ(doc["tests"][2]["result"], "DONE");
        // Only the missing card counts as failed; the flash's DONE does not, in either pass.
        EXPECT_EQ(doc["summary"]["failed"], card ? 0 : 1);
    }
}

// The serial as the report keeps it: trimmed, and matched whole against the profile's pattern.
TEST_F(RequesterProgram, SerialTrimmedAndMatched) {
    std::string profile = write("p.json", R"({"name": "model-z", "serial_pattern": "ZK[0-9]{4}",
        "serial_required": true, "tests": [{"test": "version"}]})");
    Handset phone;
    pid_t pid = phone.startDaemon();
    std::string json = dir + "/r.json", out;
    // The serial has spaces before it and a newline after it. Matched whole and untrimmed, it
    // would not fit ZK[0-9]{4}, so status 0 shows that trimming comes first.
    EXPECT_EQ(run({"run", "--profile", profile, "--serial", "  ZK0042\n", "--json", json,
                   "--expect-pid", std::to_string(pid)},
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("profile model-z, 1 tests, serial ZK0042; waiting"), std::string::npos)
        << out;
    std::ifstream in(json);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["serial"], "ZK0042");
}

// The station's own refused serials take the default's place: "unknown" names a unit there.
TEST_F(RequesterProgram, StationsRefusedSerialsReplaceTheDefault) {
    std::string profile = write("p.json", R"({"name": "m", "tests": [{"test": "version"}]})");
    std::string station = write("st.json", R"({"name": "st", "refused_serials": ["N/A"]})");
    Handset phone;
    pid_t pid = phone.startDaemon();
    std::string json = dir + "/r.json", out;
    EXPECT_EQ(run({"run", "--profile", profile, "--station", station, "--serial", "unknown",
                   "--json", json, "--expect-pid", std::to_string(pid)},
                  &out),
              0)
        << out;
    std::ifstream in(json);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["serial"], "unknown");
}

TEST_F(RequesterProgram, LinkLostMidRunExitsTwo) {
    // The simulated receiver below reports 1 satellite, so asking for 9 keeps the test polling
    // until the daemon is killed.
    std::string profile = write("p.json", R"({"name": "m", "tests": [
        {"test": "gps", "satellites": 9}, {"test": "tcard"}]})");
    // The limit of 60 s leaves ample time for the kill, so the row does not end by its own timeout
    // first.
    std::string station = write("s.json", R"({"name": "s", "timeouts": {"gps_ms": 60000}})");
    Handset phone;
    phone.withGps("init_ms 20\nsvs 1\nreport_ms 50\n");
    pid_t pid = phone.startDaemon();
    // The daemon ends while the requester polls for satellites.
    std::thread killer([&] {
        // Gives up after 2000 rounds of 10 ms, about 20 s, so that join() returns even if the
        // receiver is never started.
        for (int i = 0; i < 2000; i++) {
            // The simulator's list of calls tells when the test has really begun. rfind with
            // position 0 is a prefix check.
            for (const auto &l : phone.simCalls("gps"))
                if (l.rfind("start", 0) == 0) {
                    // 200 ms is four of the receiver's 50 ms report intervals, so the requester is
                    // by then in its polling.
                    usleep(200000);
                    // The negative number signals the whole process group led by the daemon.
                    // SIGKILL cannot be caught, so the daemon gets no chance to end the link in an
                    // orderly way.
                    kill(-pid, SIGKILL);
                    return;
                }
            usleep(10000);
        }
    });
    std::string out;
    // One test after the other: the memory card's row comes after the link is lost.
    EXPECT_EQ(run({"run", "--sequential", "--profile", profile, "--station", station,
                   "--expect-pid", std::to_string(pid)},
                  &out),
              2)
        << out;
    // A joinable thread must be joined before it is destroyed, or the program terminates. The
    // check above is therefore an EXPECT, which does not leave the function when it fails.
    killer.join();
    EXPECT_NE(out.find("gps: link to the daemon lost"), std::string::npos) << out;
    // The tcard row was still to come when the link broke, so it is reported as skipped and not as
    // failed.
    EXPECT_NE(out.find("SKIP"), std::string::npos) << out;
}

} // namespace
