// The factory run's pure parts: profile and station parsing with their errors, the selection
// of rows, the profile hash, the JSON report's shape and the exit statuses.
#include "model/format.h"
#include "model/json_reader.h"
#include "model/profile.h"
#include "program.h"
#include "report/output.h"
#include "run/catalogue.h"
#include "run/runner.h"
#include "run/seq_panel.h"
#include "run/seq_radio.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctype.h>
#include <string.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::string profileWith(const std::string &entries) {
    return R"({"name": "m", "tests": [)" + entries + "]}";
}

TEST(FactoryProfile, Errors) {
    struct {
        std::string text;
        std::string error;
    } cases[] = {
        // The library's own message, with line and column.
        {"{\"name\": \"m\",\n\"tests\": [\n}",
         "p.json: parse error at line 3, column 1: syntax error while parsing value - unexpected "
         "'}'; expected '[', '{', or a literal"},
        // A key given twice, in any object, by its line.
        {"{\"name\": \"m\",\n\"name\": \"n\", \"tests\": []}",
         "p.json: line 2: key \"name\" given twice"},
        {profileWith(
             "{\"test\": \"gpio\", \"pins\": [\n\n{\"gpio\": 5, \"level\": 0, \"gpio\": 6}]}"),
         "p.json: line 3: key \"gpio\" given twice"},
        {profileWith(R"({"test": "keypad", "keys": {"up": 115, "up": 116}})"),
         "p.json: line 1: key \"up\" given twice"},
        // Names from the file are shown shortened.
        {profileWith("{\"test\": \"" + std::string(100, 'x') + "\"}"),
         "p.json: tests[0]: unknown test \"" + std::string(64, 'x') + "...\""},
        {profileWith("{\"test\": \"gps\", \"" + std::string(70, 'k') + "\": 1}"),
         "key \"" + std::string(64, 'k') + "...\": unknown key"},
        {"[]", "p.json: expected an object"},
        {R"({"tests": []})", "p.json: key \"name\": missing"},
        {R"({"name": "m"})", "p.json: key \"tests\": missing"},
        {R"({"name": "m", "tests": {}})", "p.json: key \"tests\": expected an array"},
        {R"({"name": "m", "tests": [], "extra": 1})", "p.json: key \"extra\": unknown key"},
        {profileWith(R"("gps")"), "p.json: tests[0]: expected an object with a \"test\" name"},
        {profileWith(R"({"test": "radio"})"), "p.json: tests[0]: unknown test \"radio\""},
        {profileWith(R"({"test": "gps", "satelites": 4})"),
         "p.json: tests[0] (gps): key \"satelites\": unknown key"},
        {profileWith(R"({"test": "gps", "satellites": "many"})"),
         "p.json: tests[0] (gps): key \"satellites\": expected an integer, got \"many\""},
        {profileWith(R"({"test": "tcard"}, {"test": "gpio", "pins": [{"gpio": 5}]})"),
         "p.json: tests[1] (gpio): pins[0]: key \"level\": missing"},
        {profileWith(R"({"test": "gpio", "pins": [{"gpio": 300, "level": 1}]})"),
         "key \"gpio\": 300 is outside 0..255"},
        // A number past the largest signed one is outside, not read as negative.
        {profileWith(R"({"test": "wifi", "min_signal": 18446744073709551615})"),
         "key \"min_signal\": 18446744073709551615 is outside -200..0"},
        {profileWith(R"({"test": "i2c", "reads": [{"bus": 1, "addr": "0x48"}]})"),
         "p.json: tests[0] (i2c): reads[0]: key \"reg\": missing"},
        {profileWith(R"({"test": "keypad", "keys": {"up": 0}})"),
         "key \"keys\": \"up\": expected a key code 1..65534"},
        {profileWith(R"({"test": "audio-in", "min_level": 10, "max_level": 5})"),
         "key \"max_level\": below min_level"},
        {profileWith(R"({"test": "audio-out", "devices": ["tweeter"]})"),
         "key \"devices\": expected names among"},
        {profileWith(R"({"test": "sensors", "sensors": ["smell"]})"),
         "key \"sensors\": unknown sensor name \"smell\""},
        {profileWith(R"({"test": "tcard"}, {"test": "tcard"})"), "\"tcard\" is named twice"},
        {profileWith(R"({"test": "tcard", "hold_ms": 5})"), "key \"hold_ms\": unknown key"},
    };
    for (const auto &c : cases) {
        station::Profile p;
        std::string error;
        EXPECT_FALSE(station::parseProfile(station::catalogue(), c.text, "p.json", &p, &error))
            << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(FactoryProfile, InstancesAndParameters) {
    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(
        station::catalogue(),
        profileWith(R"({"test": "keypad", "keys": {"volume-up": 115, "power": 116}},
            {"test": "gpio", "pins": [{"gpio": 5, "level": 0}, {"drive": 6, "read": 7}]},
            {"test": "i2c", "reads": [{"bus": 1, "addr": "0x48", "reg": 16, "value": "0x5a"}]},
            {"test": "sensors", "sensors": {"accelerometer": 1, "baro": 6}})"),
        "p.json", &p, &error))
        << error;
    std::vector<std::string> names;
    for (const auto &it : p.tests)
        names.push_back(it.name);
    EXPECT_EQ(names, (std::vector<std::string>{"key[volume-up]", "key[power]", "gpio[5]",
                                               "gpio[6:7]", "i2c[1:0x48:0x10]",
                                               "sensor[accelerometer]", "sensor[baro]"}));
    EXPECT_EQ(station::paramsOf<station::KeyParams>(p.tests[1]).code, 116);
    EXPECT_EQ(station::paramsOf<station::GpioLevelParams>(p.tests[2]).level, 0);
    EXPECT_EQ(station::paramsOf<station::GpioPairParams>(p.tests[3]).drive, 6);
    EXPECT_EQ(station::paramsOf<station::GpioPairParams>(p.tests[3]).read, 7);
    const auto &i2c = station::paramsOf<station::I2cParams>(p.tests[4]);
    EXPECT_EQ(i2c.bus, 1);
    EXPECT_EQ(i2c.addr, 0x48);
    EXPECT_EQ(i2c.reg, 0x10);
    EXPECT_EQ(i2c.value, 0x5a);
    EXPECT_EQ(station::paramsOf<station::SensorParams>(p.tests[6]).type, 6);
    EXPECT_EQ(p.hash.size(), 64u);

    std::vector<station::TestSpec> sel;
    ASSERT_TRUE(station::selectTests(p, {"key", "gpio[6:7]", "sensors"}, &sel, &error));
    names.clear();
    for (const auto &it : sel)
        names.push_back(it.name);
    EXPECT_EQ(names, (std::vector<std::string>{"key[volume-up]", "key[power]", "gpio[6:7]",
                                               "sensor[accelerometer]", "sensor[baro]"}));
    EXPECT_FALSE(station::selectTests(p, {"wifi"}, &sel, &error));
    EXPECT_EQ(error, "no test or instance \"wifi\" in profile \"m\"");

    // Every test of the catalogue is in the built-in profile, but those with no defaults: gpio,
    // i2c, and the RF rows (a chip's settings, a tester's limits).
    station::Profile builtin = station::builtinProfile(station::catalogue());
    for (const station::TestKind *t : station::catalogue().kinds()) {
        bool found = false;
        for (const auto &it : builtin.tests)
            found = found || it.test == t->name;
        std::string name = t->name;
        EXPECT_TRUE(found || name == "gpio" || name == "i2c" || name.rfind("wlan-", 0) == 0)
            << t->name;
    }
}

// A file of 1 MiB is read, one byte more is refused; the station file likewise.
TEST(FactoryProfile, SizeLimit) {
    std::string text = profileWith(R"({"test": "tcard"})");
    std::string fits = text + std::string(station::kMaxFileBytes - text.size(), ' ');
    station::Profile p;
    station::Station st;
    std::string error;
    EXPECT_TRUE(station::parseProfile(station::catalogue(), fits, "p.json", &p, &error)) << error;
    EXPECT_FALSE(station::parseProfile(station::catalogue(), fits + " ", "p.json", &p, &error));
    EXPECT_EQ(error, "p.json: larger than 1 MiB");
    std::string station = R"({"name": "s"})";
    EXPECT_FALSE(station::parseStation(station + std::string(station::kMaxFileBytes, ' '), "s.json",
                                       &st, &error));
    EXPECT_EQ(error, "s.json: larger than 1 MiB");
}

// A file nested past the bound is refused as it is parsed, however deep (a few ten thousand
// levels would overflow the stack in the tree's copy); the bound itself is taken.
TEST(FactoryProfile, NestingBound) {
    auto nested = [](int levels) {
        return std::string(static_cast<size_t>(levels), '[') +
               std::string(static_cast<size_t>(levels), ']');
    };
    const char *const kDeep = "nests too deep (over 64 levels of arrays and objects)";
    station::Profile p;
    station::Station st;
    std::string error;
    for (int levels : {62, 30000}) {
        SCOPED_TRACE(levels);
        // The profile, its tests and a test's object around the deep value: 65 levels and more.
        EXPECT_FALSE(station::parseProfile(
            station::catalogue(), profileWith(R"({"test": "tcard", "x": )" + nested(levels) + "}"),
            "p.json", &p, &error));
        EXPECT_EQ(error, std::string("p.json: ") + kDeep);
        EXPECT_FALSE(station::parseStation(R"({"x": )" + nested(levels + 2) + R"(, "name": "s"})",
                                           "s.json", &st, &error));
        EXPECT_EQ(error, std::string("s.json: ") + kDeep);
    }
    // 64 levels: refused for the key's name only.
    EXPECT_FALSE(
        station::parseStation(R"({"name": "s", "x": )" + nested(63) + "}", "s.json", &st, &error));
    EXPECT_EQ(error.find("nests"), std::string::npos) << error;
}

// A row named on the command line: its numbers in decimal or hex, the test's name before
// "[" for keys and sensors; a long key name kept whole in its row.
TEST(FactoryProfile, SelectionSpellings) {
    std::string longKey(600, 'k');
    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(
        station::catalogue(),
        profileWith(R"({"test": "i2c", "reads": [{"bus": 2, "addr": 30, "reg": 15}]},
            {"test": "gpio", "pins": [{"gpio": 10, "level": 1}]},
            {"test": "keypad", "keys": {"power": 116, ")" +
                    longKey + R"(": 117}},
            {"test": "sensors", "sensors": ["light"]})"),
        "p.json", &p, &error))
        << error;
    struct {
        std::string name;
        std::vector<std::string> rows; // empty: refused
    } cases[] = {
        {"i2c[2:0x1e:0x0f]", {"i2c[2:0x1e:0x0f]"}},
        {"i2c[2:30:15]", {"i2c[2:0x1e:0x0f]"}},
        {"i2c[0x2:0x1E:017]", {"i2c[2:0x1e:0x0f]"}},
        {"i2c[2:30:16]", {}},
        {"i2c[2:30]", {}},
        {"gpio[0xa]", {"gpio[10]"}},
        {"keypad[power]", {"key[power]"}},
        {"key[power]", {"key[power]"}},
        {"keypad", {"key[power]", "key[" + longKey + "]"}},
        {"key[" + longKey + "]", {"key[" + longKey + "]"}},
        {"sensors[light]", {"sensor[light]"}},
        {"sensor[0x5]", {}},
    };
    for (const auto &c : cases) {
        std::vector<station::TestSpec> sel;
        bool ok = station::selectTests(p, {c.name}, &sel, &error);
        EXPECT_EQ(ok, !c.rows.empty()) << c.name.substr(0, 40);
        std::vector<std::string> names;
        for (const auto &t : sel)
            names.push_back(t.name);
        if (ok)
            EXPECT_EQ(names, c.rows) << c.name.substr(0, 40);
        else
            EXPECT_EQ(error, "no test or instance \"" + station::shortName(c.name) +
                                 "\" in profile \"m\"");
    }
}

TEST(FactoryStation, ValuesAndErrors) {
    station::Station s;
    std::string error;
    ASSERT_TRUE(station::parseStation(
        R"({"name": "line-3", "access_points": 4, "bt_devices": 0,
            "timeouts": {"poll_ms": 50, "gps_ms": 90000}})",
        "s.json", &s, &error))
        << error;
    EXPECT_EQ(s.name, "line-3");
    EXPECT_EQ(s.accessPoints, 4);
    EXPECT_EQ(s.btDevices, 0);
    EXPECT_EQ(s.pollMs, 50);
    EXPECT_EQ(s.gpsMs, 90000);
    EXPECT_EQ(s.wifiMs, station::Station().wifiMs);

    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"{\"name\": \"x\",,}",
         "s.json: parse error at line 1, column 14: syntax error while parsing object key - "
         "unexpected ','; expected string literal"},
        {"{\"name\": \"x\",\n \"timeouts\": {\"gps_ms\": 1,\n\"gps_ms\": 2}}",
         "s.json: line 3: key \"gps_ms\" given twice"},
        {R"({"access_points": 1})", "s.json: key \"name\": missing"},
        {R"({"name": "x", "access_points": -1})", "key \"access_points\": -1 is outside 0..1000"},
        {R"({"name": "x", "timeouts": {"poll_ms": 500}})",
         "s.json: timeouts: key \"poll_ms\": 500 is outside 1..100"},
        {R"({"name": "x", "timeouts": {"scan_ms": 5}})",
         "s.json: timeouts: key \"scan_ms\": unknown key"},
        {R"({"name": "x", "timeouts": 5})", "s.json: timeouts: expected an object"},
        // Numbers are JSON numbers: a text is no time-out nor count.
        {R"({"name": "x", "timeouts": {"ask_ms": "30000"}})",
         "s.json: timeouts: key \"ask_ms\": expected a number, not the text \"30000\""},
        {R"({"name": "x", "timeouts": {"connect_ms": "0x100"}})",
         "s.json: timeouts: key \"connect_ms\": expected a number, not the text \"0x100\""},
        {R"({"name": "x", "access_points": "2"})",
         "s.json: key \"access_points\": expected a number, not the text \"2\""},
        {R"({"name": "x", "bt_devices": ""})",
         "s.json: key \"bt_devices\": expected a number, not the text \"\""},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(station::parseStation(c.text, "s.json", &s, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The line's handset after its run: after_run, recover, boot_ms, the operator's instructions
// by outcome, the view's sound; each fault names the key.
TEST(FactoryStation, AfterTheRun) {
    station::Station s;
    std::string error;
    ASSERT_TRUE(station::parseStation(R"({"name": "x"})", "s.json", &s, &error)) << error;
    EXPECT_EQ(s.afterRun, station::AfterRun::Leave);
    EXPECT_FALSE(s.recoverReboot);
    EXPECT_EQ(s.bootMs, 120000);
    EXPECT_TRUE(s.instructions.empty());
    EXPECT_FALSE(s.viewSound);
    ASSERT_TRUE(station::parseStation(
        R"({"name": "x", "after_run": "reboot", "recover": "reboot",
            "timeouts": {"boot_ms": 90000}, "view": {"sound": true},
            "instructions": {"pass": "to the packing table", "not-tested": "to the shelf"}})",
        "s.json", &s, &error))
        << error;
    EXPECT_EQ(s.afterRun, station::AfterRun::Reboot);
    EXPECT_TRUE(s.recoverReboot);
    EXPECT_EQ(s.bootMs, 90000);
    EXPECT_TRUE(s.viewSound);
    EXPECT_EQ(s.instructions, (std::map<std::string, std::string>{{"pass", "to the packing table"},
                                                                  {"not-tested", "to the shelf"}}));
    ASSERT_TRUE(station::parseStation(
        R"({"name": "x", "after_run": "poweroff", "recover": "none"})", "s.json", &s, &error));
    EXPECT_EQ(s.afterRun, station::AfterRun::PowerOff);
    EXPECT_FALSE(s.recoverReboot);

    struct {
        const char *text, *error;
    } cases[] = {
        {R"({"name": "x", "after_run": "halt"})",
         "s.json: key \"after_run\": expected \"leave\", \"reboot\" or \"poweroff\", got \"halt\""},
        {R"({"name": "x", "after_run": 1})", "s.json: key \"after_run\": expected a text"},
        {R"({"name": "x", "recover": "replug"})",
         "s.json: key \"recover\": expected \"reboot\" or \"none\", got \"replug\""},
        {R"({"name": "x", "timeouts": {"boot_ms": 0}})",
         "s.json: timeouts: key \"boot_ms\": 0 is outside 1..3600000"},
        {R"({"name": "x", "instructions": {"passed": "remove it"}})",
         "s.json: instructions: key \"passed\": expected an outcome"},
        {R"({"name": "x", "instructions": {"pass": 3}})",
         "s.json: instructions: key \"pass\": expected a text"},
        {R"({"name": "x", "instructions": ["pass"]})", "s.json: key \"instructions\""},
        {R"({"name": "x", "view": {"sound": "yes"}})", "key \"sound\""},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(station::parseStation(c.text, "s.json", &s, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

// The line's slots and view: by USB port path or by serial, one word each, none twice; each
// fault names the file, the slot and the key.
TEST(FactoryStation, SlotsAndView) {
    station::Station s;
    std::string error;
    ASSERT_TRUE(station::parseStation(
        R"({"name": "line-3", "view": "0.0.0.0:8090",
            "slots": [{"name": "A1", "usb": "1-1.2"}, {"name": "A2", "serial": "emulator-5556"}]})",
        "s.json", &s, &error))
        << error;
    ASSERT_EQ(s.slots.size(), 2u);
    EXPECT_EQ(s.slots[0].name, "A1");
    EXPECT_EQ(s.slots[0].usb, "1-1.2");
    EXPECT_EQ(s.slots[0].serial, "");
    EXPECT_EQ(s.slots[1].serial, "emulator-5556");
    EXPECT_EQ(s.viewAddress, "0.0.0.0");
    EXPECT_EQ(s.viewPort, 8090);
    EXPECT_TRUE(s.viewHosts.empty());
    ASSERT_TRUE(station::parseStation(R"({"name": "x"})", "s.json", &s, &error));
    EXPECT_TRUE(s.slots.empty());
    EXPECT_EQ(s.viewPort, 0);
    // The view's address and the names its machine goes by; either may be left out.
    ASSERT_TRUE(station::parseStation(
        R"({"name": "x", "view": {"address": "0.0.0.0:8091", "hosts": ["line3.local", "line3"]}})",
        "s.json", &s, &error))
        << error;
    EXPECT_EQ(s.viewAddress, "0.0.0.0");
    EXPECT_EQ(s.viewPort, 8091);
    EXPECT_EQ(s.viewHosts, (std::vector<std::string>{"line3.local", "line3"}));
    ASSERT_TRUE(
        station::parseStation(R"({"name": "x", "view": {"hosts": []}})", "s.json", &s, &error))
        << error;
    EXPECT_EQ(s.viewPort, 0);
    EXPECT_TRUE(s.viewHosts.empty());

    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {R"({"name": "x", "slots": {"name": "A1"}})", "s.json: key \"slots\": expected an array"},
        {R"({"name": "x", "slots": []})",
         "s.json: key \"slots\": expected at least one slot (without \"slots\" every handset is "
         "a slot of its own)"},
        {R"({"name": "x", "slots": ["A1"]})", "s.json: slots[0]: expected an object"},
        {R"({"name": "x", "slots": [{"usb": "1-1"}]})", "s.json: slots[0]: key \"name\": missing"},
        {R"({"name": "x", "slots": [{"name": "A 1", "usb": "1-1"}]})",
         "s.json: slots[0]: key \"name\": expected one word, got \"A 1\""},
        {R"({"name": "x", "slots": [{"name": "A1"}]})",
         "s.json: slots[0]: expected one of \"usb\" and \"serial\""},
        {R"({"name": "x", "slots": [{"name": "A1", "usb": "1-1", "serial": "S"}]})",
         "s.json: slots[0]: expected one of \"usb\" and \"serial\""},
        {R"({"name": "x", "slots": [{"name": "A1", "usb": 5}]})",
         "s.json: slots[0]: key \"usb\": expected a text"},
        {R"({"name": "x", "slots": [{"name": "A1", "serial": ""}]})",
         "s.json: slots[0]: key \"serial\": expected one word"},
        {R"({"name": "x", "slots": [{"name": "A1", "usb": "1-1", "port": 2}]})",
         "s.json: slots[0]: key \"port\": unknown key"},
        {R"({"name": "x", "slots": [{"name": "A1", "usb": "1-1"}, {"name": "A1", "usb": "1-2"}]})",
         "s.json: slots[1]: key \"name\": \"A1\" names another slot too"},
        {R"({"name": "x", "slots": [{"name": "A1", "serial": "S"}, {"name": "A2", "serial": "S"}]})",
         "s.json: slots[1]: key \"serial\": \"S\" is another slot's too"},
        {R"({"name": "x", "view": 8080})",
         "s.json: key \"view\": expected \"ADDR:PORT\" or an object"},
        {R"({"name": "x", "view": {"address": "8080"}})",
         "s.json: key \"view\": expected \"ADDR:PORT\", got \"8080\""},
        {R"({"name": "x", "view": {"hosts": "line3.local"}})",
         "s.json: view: key \"hosts\": expected an array"},
        {R"({"name": "x", "view": {"hosts": ["line 3"]}})",
         "s.json: view: key \"hosts\": expected names of one word each"},
        {R"({"name": "x", "view": {"hosts": [3]}})",
         "s.json: view: key \"hosts\": expected names of one word each"},
        {R"({"name": "x", "view": {"port": 8080}})", "s.json: view: key \"port\": unknown key"},
        {R"({"name": "x", "view": "8080"})",
         "s.json: key \"view\": expected \"ADDR:PORT\", got \"8080\""},
        {R"({"name": "x", "view": "localhost:80800"})",
         "s.json: key \"view\": expected \"ADDR:PORT\", got \"localhost:80800\""},
        {R"({"name": "x", "view": "localhost:"})", "s.json: key \"view\": expected"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(station::parseStation(c.text, "s.json", &s, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

// A view's address as --view and the station file spell it.
TEST(FactoryStation, ViewAddress) {
    struct {
        const char *text;
        bool ok;
        const char *address;
        int port;
    } cases[] = {
        {"8088", true, "", 8088},
        {"127.0.0.1:8088", true, "127.0.0.1", 8088},
        {"0", true, "", 0},
        {"[::1]:80", true, "[::1]", 80},
        {"localhost:65535", true, "localhost", 65535},
        {"", false, "", 0},
        {":80", false, "", 0},
        {"host:", false, "", 0},
        {"65536", false, "", 0},
        {"host:8x", false, "", 0},
        {"-1", false, "", 0},
        {"a b:80", false, "", 0},
    };
    for (const auto &c : cases) {
        std::string address = "?";
        int port = -1;
        EXPECT_EQ(station::parseViewAddress(c.text, &address, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(FactoryProfile, Sha256) {
    EXPECT_EQ(station::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(station::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(station::sha256Hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// At the lengths where the padding changes: the length fits in the last block (55), just
// doesn't (56), the block ends (63, 64), one more block (65, 119, 120); against sha256sum.
TEST(FactoryProfile, Sha256AtThePaddingBoundaries) {
    std::string dir = program::programTempDir("/tmp/qvsha.XXXXXX");
    ASSERT_FALSE(dir.empty());
    for (size_t n : {0, 55, 56, 63, 64, 65, 119, 120}) {
        // Every byte value in turn, 0x00 and 0x80 among them.
        std::string bytes;
        for (size_t i = 0; i < n; i++)
            bytes += static_cast<char>((i * 37 + 11) & 0xff);
        std::string file = program::programWrite(dir, "m" + std::to_string(n), bytes);
        ASSERT_EQ(program::programRead(file), bytes);
        std::string out = dir + "/sum";
        ASSERT_EQ(program::programRun(QV_SHA256SUM, {file}, out), 0) << n;
        EXPECT_EQ(station::sha256Hex(bytes) + "  " + file + "\n", program::programRead(out)) << n;
    }
    system(("rm -rf '" + dir + "'").c_str());
}

TEST(FactoryReport, JsonShapeAndExitStatus) {
    station::Record rep;
    rep.profileName = "m";
    rep.profileSha256 = std::string(64, 'a');
    rep.stationName = "line-1";
    rep.serial = "SN";
    rep.daemonVersion = "v1";
    rep.startMs = 1767323045000; // 2026-01-02T03:04:05Z
    rep.endMs = rep.startMs + 500;
    station::Row row;
    row.name = "i2c[1:0x48:0x10]";
    row.result = station::Result::Pass;
    row.seconds = 0.5;
    row.detail = "i2c[1:0x48:0x10] = 0x5a";
    row.replies.push_back({17, {0x48, 0x10, 0x01, 0x00}, 2, {0x00, 0x5a}});
    rep.rows.push_back(row);
    EXPECT_EQ(station::exitStatus(rep), 0);
    EXPECT_EQ(station::rowLine(row), "PASS    0.50 s  i2c[1:0x48:0x10] = 0x5a");

    auto doc = nlohmann::json::parse(station::reportJson(rep));
    EXPECT_EQ(doc["profile"], (nlohmann::json{{"name", "m"}, {"sha256", rep.profileSha256}}));
    EXPECT_EQ(doc["station"], (nlohmann::json{{"name", "line-1"}, {"sha256", ""}}));
    EXPECT_EQ(doc["serial"], "SN");
    EXPECT_EQ(doc["daemon"], "v1");
    EXPECT_EQ(doc["start"], "2026-01-02T03:04:05.000Z");
    ASSERT_EQ(doc["tests"].size(), 1u);
    EXPECT_EQ(doc["tests"][0]["name"], "i2c[1:0x48:0x10]");
    EXPECT_EQ(doc["tests"][0]["result"], "PASS");
    EXPECT_EQ(doc["tests"][0]["seconds"], 0.5);
    EXPECT_EQ(doc["tests"][0]["detail"], "i2c[1:0x48:0x10] = 0x5a");
    EXPECT_EQ(doc["tests"][0]["replies"],
              (nlohmann::json{
                  {{"subcommand", 17}, {"payload", "48100100"}, {"result", 2}, {"data", "005a"}}}));
    EXPECT_EQ(doc["summary"]["passed"], 1);
    EXPECT_EQ(doc["link_lost"], false);

    rep.rows.push_back(row);
    rep.rows.back().result = station::Result::Fail;
    EXPECT_EQ(station::exitStatus(rep), 3);
    rep.outcome = station::Outcome::LinkLost;
    EXPECT_EQ(station::exitStatus(rep), 2);
    EXPECT_NE(station::summaryLine(rep).find("2 tests: 1 passed, 1 failed, 0 done, 0 skipped"),
              std::string::npos);
}

} // namespace

namespace {

TEST(FactoryProfile, RowOptionsAndSerial) {
    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(station::catalogue(),
                                      R"({"name": "m", "serial_required": true, "tests": [
            {"test": "keypad", "keys": {"up": 115, "down": 114}, "retries": 2,
             "timeout_ms": 5000},
            {"test": "wifi", "min_signal": -70}, {"test": "tcard"}]})",
                                      "p.json", &p, &error))
        << error;
    EXPECT_TRUE(p.serialRequired);
    ASSERT_EQ(p.tests.size(), 4u);
    for (int i : {0, 1}) {
        EXPECT_EQ(p.tests[i].retries, 2);
        EXPECT_EQ(p.tests[i].timeoutMs, 5000);
    }
    EXPECT_EQ(station::paramsOf<station::WifiParams>(p.tests[2]).minSignal, -70);
    EXPECT_EQ(p.tests[3].retries, 0);
    EXPECT_EQ(p.tests[3].timeoutMs, 0);
    for (const auto &t : station::builtinProfile(station::catalogue()).tests) {
        if (t.test == "wifi") {
            EXPECT_FALSE(station::paramsOf<station::WifiParams>(t).minSignal);
        }
    }

    struct {
        const char *entry;
        const char *error;
    } cases[] = {
        {R"({"test": "tcard", "retries": -1})", "key \"retries\": -1 is outside 0..100"},
        {R"({"test": "tcard", "timeout_ms": 0})", "key \"timeout_ms\": 0 is outside"},
        {R"({"test": "wifi", "min_signal": 5})", "key \"min_signal\": 5 is outside -200..0"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(station::parseProfile(station::catalogue(), profileWith(c.entry), "p.json", &p,
                                           &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_FALSE(station::parseProfile(station::catalogue(),
                                       R"({"name": "m", "serial_required": 1, "tests": []})",
                                       "p.json", &p, &error));
    EXPECT_NE(error.find("key \"serial_required\": expected true or false"), std::string::npos)
        << error;
}

// "serial_pattern": an extended regular expression the whole serial matches.
TEST(FactoryProfile, SerialPattern) {
    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(station::catalogue(),
                                      R"({"name": "m", "serial_pattern": "ZK[0-9]{4}|DEMO-.+",
                                          "tests": []})",
                                      "p.json", &p, &error))
        << error;
    struct {
        const char *serial;
        bool matches;
    } cases[] = {
        {"ZK1234", true},   {"DEMO-1", true},    {"ZK123", false}, {"ZK12345", false},
        {"xZK1234", false}, {"ZK1234 x", false}, {"DEMO-", false}, {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(station::serialMatches(p, c.serial), c.matches) << c.serial;
    EXPECT_TRUE(station::serialMatches(station::Profile(), "anything"));
    EXPECT_FALSE(station::parseProfile(station::catalogue(),
                                       R"({"name": "m", "serial_pattern": "ZK[0-9", "tests": []})",
                                       "p.json", &p, &error));
    EXPECT_NE(error.find("key \"serial_pattern\": not an extended regular expression ("),
              std::string::npos)
        << error;
}

// Why a serial can't be a run's, the first that applies: blank, one of the station's refused
// serials (the default's: "unknown", the common placeholder, all zeros), the profile's pattern.
TEST(FactoryProfile, SerialRefusal) {
    station::Profile p;
    std::string error;
    ASSERT_TRUE(station::parseProfile(station::catalogue(),
                                      R"({"name": "m", "serial_pattern": "ZK[0-9]+|0+|[^Z].*",
                                          "tests": []})",
                                      "p.json", &p, &error))
        << error;
    station::Station fixed, own;
    ASSERT_TRUE(station::parseStation(R"({"name": "st", "refused_serials": ["N/A", "ZK9+"]})",
                                      "s.json", &own, &error))
        << error;
    const char kList[] = "is one of the station's refused serials";
    struct {
        const station::Station *station;
        const char *serial;
        std::string why; // "" accepted
    } cases[] = {
        {&fixed, "ZK0042", ""},
        {&fixed, "", "the handset has no serial"},
        {&fixed, " \t", "the handset has no serial"},
        {&fixed, "unknown", std::string("serial \"unknown\" ") + kList},
        {&fixed, "0123456789ABCDEF", std::string("serial \"0123456789ABCDEF\" ") + kList},
        {&fixed, "0", std::string("serial \"0\" ") + kList},
        {&fixed, "0000000000", std::string("serial \"0000000000\" ") + kList},
        {&fixed, "00000001", ""},
        {&fixed, "UNKNOWN", ""},
        {&fixed, "unknown2", ""},
        {&fixed, "ZKx", "serial \"ZKx\" does not match profile m's pattern \"ZK[0-9]+|0+|[^Z].*\""},
        {&fixed, "Z\x1b[2J", "serial \"Z\\x1b[2J\" does not match profile m's pattern"},
        {&own, "unknown", ""},
        {&own, "000", ""},
        {&own, "N/A", std::string("serial \"N/A\" ") + kList},
        {&own, "ZK999", std::string("serial \"ZK999\" ") + kList},
        {&own, "ZK9990", ""},
    };
    for (const auto &c : cases) {
        std::string why = station::serialRefusal(p, *c.station, c.serial);
        if (c.why.empty())
            EXPECT_EQ(why, "") << c.serial;
        else
            EXPECT_EQ(why.compare(0, c.why.size(), c.why), 0) << c.serial << ": " << why;
    }
    EXPECT_EQ(station::serialRefusal(station::Profile(), fixed, "anything"), "");

    struct {
        const char *text, *error;
    } bad[] = {
        {R"({"name": "x", "refused_serials": "unknown"})",
         "s.json: key \"refused_serials\": expected an array"},
        {R"({"name": "x", "refused_serials": ["a", 5]})",
         "s.json: refused_serials[1]: expected a text"},
        {R"({"name": "x", "refused_serials": ["a", "b[0-"]})",
         "s.json: refused_serials[1]: \"b[0-\" is not an extended regular expression ("},
    };
    station::Station st;
    for (const auto &c : bad) {
        EXPECT_FALSE(station::parseStation(c.text, "s.json", &st, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

// A serial on the terminal: no control character, no byte that is no UTF-8 reaches it; a
// serial with a space, or none, is one quoted word.
TEST(FactoryFormat, SerialShown) {
    struct {
        const char *serial, *shown;
    } cases[] = {
        {"DEMO-0001", "DEMO-0001"},
        {"", "\"\""},
        {"A B", "\"A B\""},
        {"\x1b[31mRED\x1b[0m", "\\x1b[31mRED\\x1b[0m"},
        {"\x1b[2J 7", "\"\\x1b[2J 7\""},
        {"up\rdown\nx\ty\x7f", "up\\x0ddown\\x0ax\\x09y\\x7f"},
        {"a\\b\"c", "a\\\\b\\\"c"},
        {"s\xc3\xa9rie", "s\xc3\xa9rie"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u009b2J"},
        {"bad\xff\xc3", "bad\\xff\\xc3"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(station::serialShown(c.serial), c.shown) << c.serial;
    EXPECT_EQ(station::serialEscaped("A B"), "A B");
}

// A run refused for its serial: every row SKIP and not run, the reason kept, the outcome
// refused, exit status 1; not a lost link in either report, an error of the JUnit suite.
TEST(FactoryReport, RefusedRun) {
    std::vector<station::TestSpec> tests(2);
    tests[0].name = tests[0].test = "version";
    tests[1].name = "gpio[5]";
    tests[1].test = "gpio";
    station::Station st;
    station::Record rec = station::recordRefused(tests, st, "refused: the handset has no serial");
    EXPECT_EQ(rec.outcome, station::Outcome::Refused);
    EXPECT_EQ(rec.exitStatus, 1);
    EXPECT_FALSE(station::testedHandset(rec));
    EXPECT_EQ(station::runCause(rec), "refused: the handset has no serial");
    EXPECT_EQ(station::summaryLine(rec).find("2 tests: 0 passed, 0 failed, 0 done, 2 skipped"), 0u);
    EXPECT_NE(station::summaryLine(rec).find("; refused: the handset has no serial"),
              std::string::npos);
    auto doc = nlohmann::json::parse(station::reportJson(rec));
    EXPECT_EQ(doc["outcome"], "refused");
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_EQ(doc["link_lost"], false);
    EXPECT_EQ(doc["tests"][1]["result"], "SKIP");
    EXPECT_EQ(doc["tests"][1]["detail"], "gpio[5]: not run, refused: the handset has no serial");
    std::string junit = station::reportJunit(rec);
    EXPECT_NE(junit.find("errors=\"1\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("type=\"refused\""), std::string::npos) << junit;
    EXPECT_EQ(station::outcomeFromName("refused"), station::Outcome::Refused);
}

// "unanswered": what a question left unanswered makes of its row; without the key it fails, so
// that a handset nobody looked at never passes.
TEST(FactoryProfile, Unanswered) {
    struct {
        const char *key; // the key and its value, or ""
        bool fails;
        const char *error; // nullptr: accepted
    } cases[] = {
        {"", true, nullptr},
        {R"("unanswered": "done",)", false, nullptr},
        {R"("unanswered": "fail",)", true, nullptr},
        {R"("unanswered": "FAIL",)", false,
         "key \"unanswered\": expected \"fail\" or \"done\", got \"FAIL\""},
        {R"("unanswered": true,)", false, "key \"unanswered\": expected"},
    };
    for (const auto &c : cases) {
        station::Profile p;
        std::string error;
        bool ok = station::parseProfile(
            station::catalogue(), std::string(R"({"name": "m", )") + c.key + R"( "tests": []})",
            "p.json", &p, &error);
        EXPECT_EQ(ok, c.error == nullptr) << c.key << ": " << error;
        if (c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        else
            EXPECT_EQ(p.unansweredFails, c.fails) << c.key;
    }
}

// "overlap" names the tests that run in the background: the radios gps, bt and wifi and the RF
// rows by default, none with [], and no other test.
TEST(FactoryProfile, Overlap) {
    struct {
        const char *overlap; // the key's value, or "" for no key
        std::vector<std::string> want;
        const char *error; // nullptr: accepted
    } cases[] = {
        {"", {"gps", "bt", "wifi", "wlan-self", "wlan-tx", "wlan-rx"}, nullptr},
        {"[]", {}, nullptr},
        {R"(["wifi", "gps"])", {"wifi", "gps"}, nullptr},
        {R"(["gps", "sim"])", {}, "key \"overlap\": \"sim\" can't run in the background"},
        {R"(["keypad"])", {}, "key \"overlap\": \"keypad\" can't run in the background"},
        {"[1]",
         {},
         "key \"overlap\": 1 can't run in the background (only gps, bt, wifi, wlan-self, wlan-tx "
         "and wlan-rx can)"},
        {R"("gps")", {}, "key \"overlap\": expected an array"},
    };
    for (const auto &c : cases) {
        std::string text = std::string(R"({"name": "m", )") +
                           (*c.overlap ? std::string(R"("overlap": )") + c.overlap + ", " : "") +
                           R"("tests": [{"test": "gps"}]})";
        station::Profile p;
        std::string error;
        bool ok = station::parseProfile(station::catalogue(), text, "p.json", &p, &error);
        if (!c.error) {
            EXPECT_TRUE(ok) << text << ": " << error;
            EXPECT_EQ(p.overlap, c.want) << text;
        } else {
            EXPECT_FALSE(ok) << text;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    EXPECT_EQ(station::builtinProfile(station::catalogue()).overlap,
              (std::vector<std::string>{"gps", "bt", "wifi", "wlan-self", "wlan-tx", "wlan-rx"}));
}

// A long name from a file or the command line is cut alike in every message: its first 64
// characters and "...", inside its quotes.
TEST(FactoryProfile, LongNamesCutAlike) {
    const std::string name(100, 'n');
    const std::string cut = "\"" + name.substr(0, 64) + "...\"";
    std::string error;
    station::Profile p;
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"an unknown test", profileWith("{\"test\": \"" + name + "\"}")},
        {"no radio in overlap", R"({"name": "m", "overlap": [")" + name + R"("], "tests": []})"},
        {"an unknown key", profileWith("{\"test\": \"tcard\", \"" + name + "\": 1}")},
        {"a key twice",
         profileWith("{\"test\": \"tcard\", \"" + name + "\": 1, \"" + name + "\": 2}")},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(station::parseProfile(station::catalogue(), c.text, "p.json", &p, &error))
            << c.what;
        EXPECT_NE(error.find(cut), std::string::npos) << c.what << ": " << error;
    }
    ASSERT_TRUE(station::parseProfile(station::catalogue(), profileWith(R"({"test": "tcard"})"),
                                      "p.json", &p, &error))
        << error;
    std::vector<station::TestSpec> sel;
    EXPECT_FALSE(station::selectTests(p, {name}, &sel, &error));
    EXPECT_NE(error.find(cut), std::string::npos) << error;
}

// The exit status, the first that applies: link lost, aborted, a row failed.
TEST(FactoryReport, ExitStatusOrder) {
    struct {
        station::Outcome outcome;
        bool failedRow;
        int status;
    } cases[] = {
        {station::Outcome::Pass, false, 0},
        {station::Outcome::Fail, true, 3},
        {station::Outcome::Aborted, false, 4},
        {station::Outcome::Aborted, true, 4},
        {station::Outcome::LinkLost, true, 2},
        {station::Outcome::LinkLost, false, 2},
        {station::Outcome::Refused, false, 1},
        {station::Outcome::NotTested, false, 2},
        // A station fault cut a row short: still no handset's failure.
        {station::Outcome::StationFault, true, 2},
    };
    for (const auto &c : cases) {
        station::Record rec;
        rec.outcome = c.outcome;
        station::Row row;
        row.result = c.failedRow ? station::Result::Fail : station::Result::Pass;
        rec.rows.push_back(row);
        EXPECT_EQ(station::exitStatus(rec), c.status) << station::outcomeName(c.outcome);
        EXPECT_EQ(station::outcomeFromName(station::outcomeName(c.outcome)), c.outcome);
    }
}

TEST(FactoryReport, TextShowsValuesAgainstLimits) {
    station::Measurement m;
    m.name = "level[0]";
    m.value = 100;
    m.unit = "rms";
    m.low = 1000;
    m.high = 5000;
    m.outcome = station::Result::Fail;
    struct {
        std::optional<double> low, high;
        const char *text;
    } limits[] = {
        {1000, 5000, "1000..5000"},       {115, 115, "expected 115"},
        {4, std::nullopt, "at least 4"},  {std::nullopt, 3, "at most 3"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto &l : limits) {
        station::Measurement x = m;
        x.low = l.low;
        x.high = l.high;
        EXPECT_EQ(station::limitsText(x), l.text);
    }

    station::Row row;
    row.result = station::Result::Fail;
    row.seconds = 0.25;
    row.detail = "audio-in[builtin]: chunk 0 level 100 outside 1000..5000";
    row.measurements.push_back(m);
    station::Measurement free; // no limits: not shown
    free.name = "address";
    free.value = 1;
    row.measurements.push_back(free);
    EXPECT_EQ(station::rowLine(row), "FAIL    0.25 s  audio-in[builtin]: chunk 0 level 100 outside "
                                     "1000..5000  [level[0] 100 rms (1000..5000) FAIL]");

    station::Record rec;
    rec.startMs = 1000;
    rec.endMs = 3500;
    rec.outcome = station::Outcome::Aborted;
    rec.reason = "aborted by SIGINT";
    rec.rows.push_back(row);
    rec.rows.push_back(station::Row());
    rec.rows.back().result = station::Result::Aborted;
    EXPECT_EQ(station::summaryLine(rec),
              "2 tests: 0 passed, 1 failed, 0 done, 0 skipped, 1 aborted in 2.50 s; aborted by "
              "SIGINT");
}

TEST(FactoryReport, RunIdAndTimes) {
    std::string a = station::makeRunId(), b = station::makeRunId();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    for (size_t i = 0; i < a.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_EQ(a[i] == '-', dash) << a;
        EXPECT_TRUE(dash || isxdigit(static_cast<unsigned char>(a[i]))) << a;
    }
    EXPECT_EQ(a[14], '4') << a;
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
    EXPECT_EQ(station::utcIso(1767323045678, true), "2026-01-02T03:04:05.678Z");
    EXPECT_EQ(station::utcIso(1767323045678, false), "2026-01-02T03:04:05Z");
}

} // namespace
