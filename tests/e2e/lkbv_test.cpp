// Sub-command 12 end to end: the backlights through the lights module (its call log shows
// what the daemon asked and what the brightness files held at each call), the vibrator, the
// flash and the headset state.
#include "daemon_fixture.h"

#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The payload of this sub-command starts with an action byte, and for the actions that take one, a
// value byte follows: {2, 0x40} sets the buttons to 64.
constexpr uint8_t kLKBV = 12;
constexpr uint8_t kLcd = 0, kButtons = 2, kVibrator = 3, kFlash = 4, kHeadset = 6;
const std::string kLights = "lights";
const std::string kHeadsetState = "/sys/class/switch/h2w/state";

// Builds one set_light line of the module's call log. The color, flash and mode fields are what
// the daemon asked for, while kbd and lcd are the contents of the brightness files at that moment,
// so they prove the other light was darkened before the call and not after it.
std::string lightSet(const std::string &dev, const std::string &color, const std::string &kbd,
                     const std::string &lcd) {
    return "set_light " + dev + " color=" + color + " flash=0,0,0 mode=0 keyboard_led=" + kbd +
           " lcd=" + lcd;
}

// One request that finds the module unloaded opens all three devices, whichever light it is about.
// The lists are compared whole, so the order of the lines counts too.
const Lines kOpened = {"load /system/lib/hw/lights.default.so", "open backlight", "open keyboard",
                       "open buttons"};
const Lines kClosed = {"close backlight", "close keyboard", "close buttons", "unload"};

// The left list is taken by value, so the shared constants kOpened and kClosed stay unchanged when
// a step appends its own lines.
Lines operator+(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LkbvTest : public DaemonTest {
  protected:
    // The module calls that arrived since the last call.
    Lines newCalls() { return calls_.take(hs.simCalls(kLights)); }

    // Carries the position in the call log from one step to the next. A request whose calls are
    // not taken leaves them to show up in the following comparison.
    FreshLines calls_;
};

TEST_F(LkbvTest, BacklightsAreSetEachWithTheOtherDarkAndCloseAtZero) {
    hs.withLights();
    start();
    const struct {
        const char *name;
        Bytes payload;
        Lines calls;
    } steps[] = {
        {"lcd 128: keypad LED off first",
         {kLcd, 0x80},
         kOpened + Lines{lightSet("backlight", "0xff808080", "0", "255")}},
        {"buttons 64 while open: LCD off first",
         {kButtons, 0x40},
         {lightSet("buttons", "0xff404040", "0", "0")}},
        {"lcd 255", {kLcd, 0xFF}, {lightSet("backlight", "0xffffffff", "0", "0")}},
        // Every opened device is closed before the library goes.
        {"lcd 0 closes",
         {kLcd, 0x00},
         Lines{lightSet("backlight", "0xff000000", "0", "0")} + kClosed},
        {"buttons 16 opens again",
         {kButtons, 0x10},
         kOpened + Lines{lightSet("buttons", "0xff101010", "0", "0")}},
        {"buttons 0 closes",
         {kButtons, 0x00},
         Lines{lightSet("buttons", "0xff000000", "0", "0")} + kClosed},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        station::Reply r = ask(kLKBV, s.payload);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(newCalls(), s.calls);
    }
    EXPECT_EQ(hs.countLog("lightOpen(): ligth alread opened!"), 4);
    EXPECT_EQ(hs.countLog("set_light(): ####LIGHT_INDEX_BACKLIGHT off led"), 3);
    EXPECT_EQ(hs.countLog("set_light(): ####LIGHT_INDEX_BUTTONS off lcd"), 3);
    EXPECT_EQ(hs.countLog("set LCD backlight( 128 ) OK."), 1);
    EXPECT_EQ(hs.countLog("set buttons backlight( 0 ) OK."), 1);
    // The platform has set_screen_state here: called at each open.
    EXPECT_EQ(hs.readFile("/dev/__sim__/screen/state"), "1\n1\n");
    EXPECT_EQ(hs.countLog("set_screen_state not available"), 0);
    EXPECT_GE(hs.countLog("data[0] = 2,data[1] = 64"), 1);
}

// Linked against a platform without set_screen_state (the 4.4 release's libhardware_legacy):
// the backlights are set through the lights module as before, the screen is never switched,
// and the missing call is logged once.
TEST_F(LkbvTest, WithoutSetScreenStateTheBacklightsAreSetAllTheSame) {
    hs.withLights();
    hs.useDaemon(QV_DAEMON_NOSCREEN_BIN);
    start();
    const struct {
        Bytes payload;
        Lines calls;
    } steps[] = {
        {{kLcd, 0x80}, kOpened + Lines{lightSet("backlight", "0xff808080", "0", "255")}},
        {{kLcd, 0x00}, Lines{lightSet("backlight", "0xff000000", "0", "255")} + kClosed},
        {{kButtons, 0x10}, kOpened + Lines{lightSet("buttons", "0xff101010", "0", "0")}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(static_cast<int>(s.payload[1]));
        station::Reply r = ask(kLKBV, s.payload);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(newCalls(), s.calls);
    }
    EXPECT_EQ(hs.readFile("/dev/__sim__/screen/state"), "");
    int logged = 0;
    for (const auto &rec : hs.log())
        if (rec.text == "lightOpen(): set_screen_state not available") {
            EXPECT_EQ(rec.prio, 'D');
            logged++;
        }
    EXPECT_EQ(logged, 1);
}

TEST_F(LkbvTest, MissingLightsAreLoggedAndAnswerZero) {
    const struct {
        const char *name;
        bool module;
        std::string config;
        Bytes payload;
        Lines logged;
    } cases[] = {
        {"no module",
         false,
         "",
         {kLcd, 0x80},
         {"lightOpen(): hw_get_module('lights') error: -2", "set_light(): light not opened!",
          "lightSetLCD(): set LCD backlight( 128 ) Fail(-1)!"}},
        {"no module, buttons",
         false,
         "",
         {kButtons, 0x00},
         {"set_light(): light not opened!",
          "lightSetButtons(): set buttons backlight( 0 ) Fail(-1)!"}},
        {"no backlight device",
         true,
         "absent_backlight 1\n",
         {kLcd, 0x00},
         {"No LCD light device"}},
        {"no buttons device",
         true,
         "absent_buttons 1\n",
         {kButtons, 0x20},
         {"No buttons light device"}},
        {"device fails",
         true,
         "result_buttons -5\n",
         {kButtons, 0x20},
         {"lightSetButtons(): set buttons backlight( 32 ) Fail(-5)!"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handset::Handset h;
        station::Server s;
        if (c.module)
            h.withLights();
        h.writeSim(kLights, "config", c.config);
        ASSERT_EQ(s.listen(), station::Status::Ok) << s.error();
        h.startDaemon();
        ASSERT_EQ(s.waitDaemon(kConnectMs), station::Status::Ok) << s.error();
        station::Reply r;
        ASSERT_EQ(s.request(kLKBV, c.payload, &r, kReplyMs), station::Status::Ok) << s.error();
        EXPECT_EQ(r.result, 0);
        for (const auto &line : c.logged)
            EXPECT_EQ(h.countLog(line), 1) << line;
    }
}

TEST_F(LkbvTest, DevicesWithoutCloseAreDroppedAndTheModuleUnloads) {
    hs.withLights();
    hs.writeSim(kLights, "config", "noclose 1\n");
    start();
    EXPECT_EQ(ask(kLKBV, {kLcd, 0x00}).result, 0);
    EXPECT_EQ(newCalls(),
              (kOpened + Lines{lightSet("backlight", "0xff000000", "0", "255"), "unload"}));
    // The second request must load and open everything again, which shows that no device pointer
    // outlived the unload. Brightness 1 is not zero, so this time nothing is closed afterwards.
    EXPECT_EQ(ask(kLKBV, {kLcd, 0x01}).result, 0);
    EXPECT_EQ(newCalls(), (kOpened + Lines{lightSet("backlight", "0xff010101", "0", "255")}));
}

// The module search: a variant property's file before the default, /vendor before /system.
TEST_F(LkbvTest, TheModuleIsFoundByTheVariantProperties) {
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> properties;
        Lines files; // installed copies of the module, paths in the root
        std::string loaded;
    } cases[] = {
        {"default only",
         {},
         {"/system/lib/hw/lights.default.so"},
         "/system/lib/hw/lights.default.so"},
        {"vendor default first",
         {},
         {"/vendor/lib/hw/lights.default.so", "/system/lib/hw/lights.default.so"},
         "/vendor/lib/hw/lights.default.so"},
        {"ro.hardware before the default",
         {{"ro.hardware", "zelk"}},
         {"/system/lib/hw/lights.zelk.so", "/vendor/lib/hw/lights.default.so"},
         "/system/lib/hw/lights.zelk.so"},
        {"vendor before system",
         {{"ro.product.board", "brd"}},
         {"/system/lib/hw/lights.brd.so", "/vendor/lib/hw/lights.brd.so"},
         "/vendor/lib/hw/lights.brd.so"},
        {"a value without a file is passed over",
         {{"ro.hardware", "none"}, {"ro.board.platform", "plt"}},
         {"/system/lib/hw/lights.plt.so", "/system/lib/hw/lights.default.so"},
         "/system/lib/hw/lights.plt.so"},
        {"the properties in their order",
         {{"ro.arch", "arm"}, {"ro.product.board", "brd"}},
         {"/system/lib/hw/lights.arm.so", "/system/lib/hw/lights.brd.so"},
         "/system/lib/hw/lights.brd.so"},
        {"ro.arch last",
         {{"ro.arch", "arm"}},
         {"/vendor/lib/hw/lights.arm.so"},
         "/vendor/lib/hw/lights.arm.so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handset::Handset h;
        station::Server s;
        h.withLights();
        unlink(h.path("/system/lib/hw/lights.default.so").c_str());
        for (const auto &f : c.files) {
            size_t slash = f.rfind('/');
            h.installModule("lights.default.so", f.substr(slash + 1), f.substr(0, slash));
        }
        for (const auto &p : c.properties)
            h.setProperty(p.first, p.second);
        ASSERT_EQ(s.listen(), station::Status::Ok) << s.error();
        h.startDaemon();
        ASSERT_EQ(s.waitDaemon(kConnectMs), station::Status::Ok) << s.error();
        station::Reply r;
        ASSERT_EQ(s.request(kLKBV, {kLcd, 0x00}, &r, kReplyMs), station::Status::Ok) << s.error();
        Lines calls = h.simCalls(kLights);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "load " + c.loaded);
        EXPECT_EQ(calls.back(), "unload");
    }
}

TEST_F(LkbvTest, VibratorRunsForTheSecondsAndStops) {
    hs.withVibrator();
    start();
    EXPECT_EQ(ask(kLKBV, {kVibrator, 5}).result, 0);
    EXPECT_EQ(ask(kLKBV, {kVibrator, 0}).result, 0);
    // The request counts in seconds and the vibrator in milliseconds, hence 5 becomes 5000; zero
    // turns it off.
    EXPECT_EQ(hs.readSim("vibrator", "calls"), "on 5000\noff\n");
    EXPECT_EQ(hs.countLog("vibrator on 5 s"), 1);
}

TEST_F(LkbvTest, WithoutVibratorTheFailureIsOnlyLogged) {
    start();
    EXPECT_EQ(ask(kLKBV, {kVibrator, 2}).result, 0);
    EXPECT_EQ(ask(kLKBV, {kVibrator, 0}).result, 0);
    // The 2 in brackets is the errno ENOENT, not the two seconds that were asked for.
    EXPECT_EQ(hs.countLog("vibTurnOn(): vibrator on error: No such file or directory(2)"), 1);
}

TEST_F(LkbvTest, FlashLevelIsWrittenAsTwoHexDigits) {
    hs.withFlash();
    start();
    const struct {
        Bytes payload;
        std::string value;
    } cases[] = {{{kFlash, 10}, "0x0a\n"}, {{kFlash, 0}, "0x00\n"}, {{kFlash, 0xFF}, "0xff\n"}};
    for (const auto &c : cases) {
        station::Reply r = ask(kLKBV, c.payload);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(hs.readFile(handset::Handset::kFlashValue), c.value);
    }
    EXPECT_EQ(hs.countLog("flashlightSetValue(): cmd = echo 0x0a > "
                          "/sys/class/flash_test/flash_test/flash_value,ret = 0"),
              1);
}

// Unlike the lights and the vibrator, a flash that cannot be written makes the command itself
// fail.
TEST_F(LkbvTest, WithoutFlashTheCommandFails) {
    start();
    expectFailureOnly(kLKBV, {kFlash, 10});
    EXPECT_EQ(hs.countLog("flashlightSetValue(): cmd = echo 0x0a > "
                          "/sys/class/flash_test/flash_test/flash_value,ret = -1"),
              1);
}

TEST_F(LkbvTest, HeadsetStateAndOtherActions) {
    start();
    const struct {
        const char *name;
        const char *state; // null: no switch file
        Bytes payload;
        int result;
        Bytes data;
    } cases[] = {
        {"headset plugged", "2\n", {kHeadset}, 1, {0x02}},
        {"nothing plugged", "0\n", {kHeadset, 0x33}, 1, {0x00}},
        {"no switch file", nullptr, {kHeadset}, 1, {0xFF}},
        {"action 1", nullptr, {1, 5}, 0, {}},
        {"action 5", nullptr, {5}, 0, {}},
        {"action 9", nullptr, {9, 1}, 0, {}},
        {"lcd without its brightness", nullptr, {kLcd}, -1, {}},
        {"flash without its level", nullptr, {kFlash}, -1, {}},
        {"no action", nullptr, {}, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.state)
            hs.writeFile(kHeadsetState, c.state);
        else
            unlink(hs.path(kHeadsetState).c_str());
        station::Reply r = ask(kLKBV, c.payload);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.data, c.data);
    }
    // No lights were touched by the other actions.
    EXPECT_EQ(hs.countLog("lightOpen"), 0);
}

} // namespace
