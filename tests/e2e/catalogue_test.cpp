// The catalogue of the factory run, walked kind by kind: each kind's sample entry parses on its
// own and `requester list --profile` describes its rows; `requester list` shows the kinds in
// the catalogue's order.
#include "model/profile.h"
#include "program.h"
#include "run/catalogue.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// A kind's sample entry and the rows `requester list --profile` shows for it, in the order of
// `requester list`.
struct Sample {
    // Must equal the name of the kind in the catalogue, which is how the sample is looked up.
    const char *kind;
    // A single element of a profile's "tests" array, as raw JSON. One entry can give several rows.
    const char *entry;
    // Whole output lines, padding included: the row name fills 25 columns and the kind 11. A
    // change of column width in the listing breaks all of them.
    std::vector<std::string> rows;
};

const Sample kSamples[] = {
    {"version", R"({"test": "version"})", {"version                  version    -"}},
    {"keypad",
     R"({"test": "keypad", "keys": {"volume-up": 115, "power": 116}})",
     {"key[volume-up]           keypad     code 115",
      "key[power]               keypad     code 116"}},
    {"lcd",
     R"({"test": "lcd", "value": "0xabcdef", "hold_ms": 10})",
     {"lcd                      lcd        value 0xabcdef, hold_ms 10"}},
    {"gpio",
     R"({"test": "gpio", "pins": [{"gpio": 5, "level": 1}, {"drive": 6, "read": 7}]})",
     {"gpio[5]                  gpio       gpio 5, level 1",
      "gpio[6:7]                gpio       drive 6, read 7"}},
    {"i2c",
     R"({"test": "i2c", "reads": [{"bus": 1, "addr": "0x48", "reg": 16, "value": "0x5a"},
                                  {"bus": 2, "addr": 30, "reg": 1}]})",
     {"i2c[1:0x48:0x10]         i2c        bus 1, addr 0x48, reg 0x10, value 0x5a",
      "i2c[2:0x1e:0x01]         i2c        bus 2, addr 0x1e, reg 0x01, value any"}},
    {"lights",
     R"({"test": "lights", "lcd_level": 10, "buttons_level": 20, "hold_ms": 0})",
     {"lights                   lights     lcd_level 10, buttons_level 20, hold_ms 0"}},
    {"vibrator",
     R"({"test": "vibrator", "seconds": 2})",
     {"vibrator                 vibrator   seconds 2, hold_ms 500"}},
    {"flash", R"({"test": "flash"})", {"flash                    flash      level 1, hold_ms 500"}},
    {"headset",
     R"({"test": "headset", "plugged": true})",
     {"headset                  headset    plugged true"}},
    {"audio-out",
     R"({"test": "audio-out", "devices": ["speaker", "headphone"], "hold_ms": 7})",
     {"audio-out[speaker]       audio-out  device speaker, hold_ms 7",
      "audio-out[headphone]     audio-out  device headphone, hold_ms 7"}},
    {"audio-in",
     R"({"test": "audio-in", "min_level": 100, "max_level": 30000})",
     {"audio-in[builtin]        audio-in   device builtin, min_level 100, max_level 30000"}},
    {"fm",
     R"({"test": "fm", "frequency": 999})",
     {"fm                       fm         frequency 999, hold_ms 500"}},
    {"camera",
     R"({"test": "camera", "sensors": [0, 1], "subcommand": 6})",
     {"camera[0]                camera     sensor 0, subcommand 6",
      "camera[1]                camera     sensor 1, subcommand 6"}},
    {"sensors",
     R"({"test": "sensors", "sensors": ["light", "proximity"]})",
     {"sensor[light]            sensors    type 5", "sensor[proximity]        sensors    type 8"}},
    {"charger", R"({"test": "charger"})", {"charger                  charger    -"}},
    {"bt", R"({"test": "bt"})", {"bt                       bt         -"}},
    {"wifi",
     R"({"test": "wifi", "min_signal": -70})",
     {"wifi                     wifi       min_signal -70"}},
    {"gps",
     R"({"test": "gps", "satellites": 4})",
     {"gps                      gps        satellites 4"}},
    {"sim", R"({"test": "sim", "channel": 2})", {"sim                      sim        channel 2"}},
    {"tcard", R"({"test": "tcard"})", {"tcard                    tcard      -"}},
    {"wlan-self",
     R"({"test": "wlan-self", "channel": 11, "rate": 7, "power": 14})",
     {"wlan-self                wlan-self  wlan0, rate 7, power 14, channel 11, tx_count 100"}},
    {"wlan-tx",
     R"({"test": "wlan-tx", "channels": [1, 36], "power": 15, "bandwidth_mhz": 20,
         "power_dbm": [13, 17], "evm_db": [null, -28]})",
     {"wlan-tx[1]               wlan-tx    wlan0, power 15, 20 MHz, channel 1, power_dbm [13, 17], "
      "evm_db [-, -28], ferr_ppm [-25, 25], mask_db [0, -]",
      "wlan-tx[36]              wlan-tx    wlan0, power 15, 20 MHz, channel 36, power_dbm [13, "
      "17], "
      "evm_db [-, -28], ferr_ppm [-25, 25], mask_db [0, -]"}},
    {"wlan-rx",
     R"({"test": "wlan-rx", "channels": [6], "levels_dbm": [-65, -82], "frames": 500,
         "per_max": 0.08, "rssi_dbm": [-70, null]})",
     {"wlan-rx[6:-65]           wlan-rx    wlan0, channel 6, level -65 dBm, frames 500, per_max "
      "0.08, rssi_dbm [-70, -]",
      "wlan-rx[6:-82]           wlan-rx    wlan0, channel 6, level -82 dBm, frames 500, per_max "
      "0.08, rssi_dbm [-70, -]"}},
};

// Returns a pointer into the static table, or null for a kind without a sample, which the caller
// must check before using it.
const Sample *sampleOf(const std::string &kind) {
    for (const auto &s : kSamples)
        if (kind == s.kind)
            return &s;
    return nullptr;
}

// Runs the real requester program, with a temporary directory per test for its input and captured
// output.
class Catalogue : public testing::Test {
  protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs without
    // its directory.
    void SetUp() override {
        dir = program::programTempDir("/tmp/catalogue.XXXXXX");
        ASSERT_FALSE(dir.empty());
    }
    // The quotes keep the path a single shell word. Removing the directory takes the profile and
    // the captured output with it.
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    // `requester list` with `args`: its exit status, its standard output in `out`.
    int list(const std::vector<std::string> &args, std::string *out) {
        std::vector<std::string> all = {"list"};
        all.insert(all.end(), args.begin(), args.end());
        // The output passes through a file in the test's directory. It is read back whatever the
        // exit status, so the caller has to check both.
        std::string o = dir + "/.stdout";
        int status = program::programRun(QV_REQUESTER_BIN, all, o);
        *out = program::programRead(o);
        return status;
    }

    std::string dir;
};

TEST_F(Catalogue, EachKindsSampleParsesAndIsListed) {
    for (const station::TestKind *kind : station::catalogue().kinds()) {
        SCOPED_TRACE(kind->name);
        const Sample *s = sampleOf(kind->name);
        ASSERT_NE(s, nullptr) << "no sample entry of " << kind->name << " in kSamples";
        std::string text = std::string(R"({"name": "k", "tests": [)") + s->entry + "]}";
        station::Profile p;
        std::string error;
        ASSERT_TRUE(station::parseProfile(station::catalogue(), text, "k.json", &p, &error))
            << error;
        ASSERT_EQ(p.tests.size(), s->rows.size());
        for (const auto &row : p.tests)
            EXPECT_EQ(row.test, kind->name) << row.name;

        std::string want = "profile k, " + std::to_string(s->rows.size()) + " rows (sha256 " +
                           station::sha256Hex(text) + ")\n";
        for (const auto &line : s->rows)
            want += line + "\n";
        std::string out;
        EXPECT_EQ(list({"--profile", program::programWrite(dir, "k.json", text)}, &out), 0);
        EXPECT_EQ(out, want);
    }
}

TEST_F(Catalogue, ListShowsTheKindsInOrder) {
    std::string out;
    ASSERT_EQ(list({}, &out), 0);
    std::vector<std::string> listed, kinds, samples;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        listed.push_back(line.substr(0, line.find(' ')));
    for (const station::TestKind *kind : station::catalogue().kinds())
        kinds.push_back(kind->name);
    for (const auto &s : kSamples)
        samples.push_back(s.kind);
    EXPECT_EQ(listed, kinds);
    EXPECT_EQ(listed, samples);
}

} // namespace
