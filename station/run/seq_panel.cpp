// Driver and panel: the version line, keys, LCD, GPIO, I2C, lights, vibrator, flash, headset
// plug and sensors.
#include "run/sequence.h"

#include <variant>

namespace factory {

void seqVersion(Ctx &c, const TestSpec &t) {
    req::Reply r;
    if (!c.ask(kVersion, {0}, &r))
        return;
    if (r.result <= 0)
        return c.fail(fmt("version: no version line (reply %d)", r.result));
    std::string version = std::string(r.data.begin(), r.data.end());
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    c.setDaemonVersion(version);
    c.pass("version: " + version);
}

void seqLcd(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<LcdParams>(t.params);
    req::Reply r;
    if (!c.ask(kLcd, {0x11}, &r))
        return;
    if (r.result != 0)
        return c.fail("lcd: MIPI on failed (test driver not loaded, or the panel did not answer)");
    int mipi = c.opened(kLcd, {0x12});
    int v = p.value;
    if (c.ask(kLcd, {1, lowByte(v >> 16), lowByte(v >> 8), lowByte(v)}, &r) && r.result != 0)
        c.fail(fmt("lcd: value 0x%06x not sent to the panel (test driver refused it)", v));
    c.judge("did the panel show the test value?", fmt("lcd: value 0x%06x sent", v), p.holdMs);
    if (c.close(mipi, &r) && r.result != 0)
        c.fail("lcd: MIPI off failed (test driver refused it)");
}

void seqGpio(Ctx &c, const TestSpec &t) {
    req::Reply r;
    auto readPin = [&](int pin, int *level) {
        if (!c.ask(kGpio, {0, lowByte(pin)}, &r))
            return false;
        if (r.result != 1 || r.data.size() != 1) {
            c.fail(fmt("%s: reading GPIO %d failed (test driver missing, or no such GPIO)",
                       t.name.c_str(), pin));
            return false;
        }
        *level = r.data[0];
        return true;
    };
    int level = 0;
    if (const auto *p = std::get_if<GpioLevelParams>(&t.params)) {
        if (!readPin(p->pin, &level))
            return;
        if (!c.measure("level", level, "", p->level, p->level))
            return c.fail(fmt("%s: level %d, expected %d (line stuck, or not wired as the "
                              "profile says)",
                              t.name.c_str(), level, p->level));
        return c.pass(fmt("%s: level %d", t.name.c_str(), level));
    }
    const auto &p = std::get<GpioPairParams>(t.params);
    for (int drive : {1, 0}) {
        if (!c.ask(kGpio, {1, lowByte(p.drive), lowByte(drive)}, &r))
            return;
        if (r.result != 0)
            return c.fail(fmt("%s: driving GPIO %d to %d failed (test driver missing, or no such "
                              "GPIO)",
                              t.name.c_str(), p.drive, drive));
        if (!readPin(p.read, &level))
            return;
        if (!c.measure(drive ? "level_high" : "level_low", level, "", drive, drive))
            return c.fail(fmt("%s: GPIO %d driven to %d reads %d on GPIO %d (open or shorted "
                              "line)",
                              t.name.c_str(), p.drive, drive, level, p.read));
    }
    c.pass(fmt("%s: GPIO %d follows GPIO %d", t.name.c_str(), p.read, p.drive));
}

void seqI2c(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<I2cParams>(t.params);
    req::Reply r;
    if (!c.ask(kI2c, {lowByte(p.addr), lowByte(p.reg), lowByte(p.bus), 0}, &r))
        return;
    if (r.result != 2 || r.data.size() != 2)
        return c.fail(fmt("%s: read failed (no device 0x%02x on bus %d, a bus fault, or the test "
                          "driver missing)",
                          t.name.c_str(), p.addr, p.bus));
    int v = r.data[1];
    if (!p.value) {
        c.measure("value", v, "");
    } else if (!c.measure("value", v, "", *p.value, *p.value)) {
        return c.fail(fmt("%s = 0x%02x, expected 0x%02x (another device at that address, or a "
                          "wrong register)",
                          t.name.c_str(), v, *p.value));
    }
    c.pass(fmt("%s = 0x%02x", t.name.c_str(), v));
}

void seqLights(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<LightsParams>(t.params);
    req::Reply r;
    // Back to the screen at full brightness and the keypad backlight off (and released).
    if (!c.ask(kLkbv, {0, lowByte(p.lcdLevel)}, &r))
        return;
    int lcd = c.opened(kLkbv, {0, 255});
    if (!c.ask(kLkbv, {2, lowByte(p.buttonsLevel)}, &r))
        return;
    int buttons = c.opened(kLkbv, {2, 0});
    c.judge("did the LCD backlight dim and the keypad backlight light?",
            fmt("lights: LCD backlight at %d, keypad backlight at %d", p.lcdLevel, p.buttonsLevel),
            p.holdMs);
    if (c.close(lcd, &r))
        c.close(buttons, &r);
}

void seqVibrator(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<VibratorParams>(t.params);
    req::Reply r;
    if (!c.ask(kLkbv, {3, lowByte(p.seconds)}, &r))
        return;
    int on = c.opened(kLkbv, {3, 0});
    c.judge("did the handset vibrate?", fmt("vibrator: on for %d s", p.seconds), p.holdMs);
    c.close(on, &r);
}

void seqFlash(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<FlashParams>(t.params);
    req::Reply r;
    if (!c.ask(kLkbv, {4, lowByte(p.level)}, &r))
        return;
    if (r.result != 0)
        return c.fail(fmt("flash: level %d not taken (no flash control file, or it refused "
                          "the write)",
                          p.level));
    int on = c.opened(kLkbv, {4, 0});
    c.judge("did the flash light?", fmt("flash: at level %d", p.level), p.holdMs);
    c.close(on, &r);
}

void seqHeadset(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<HeadsetParams>(t.params);
    req::Reply r;
    if (!c.ask(kLkbv, {6}, &r))
        return;
    if (r.result != 1 || r.data.size() != 1)
        return c.fail(fmt("headset: no plug state (reply %d)", r.result));
    // 255: the daemon could not read the plug switch.
    if (r.data[0] == 255)
        return c.fail("headset: plug state unknown (no headset switch, or it can't be read)");
    bool plugged = r.data[0] != 0;
    std::string state = plugged ? "headset: plugged in" : "headset: not plugged in";
    if (!p.plugged) {
        c.measure("plugged", plugged, "");
        return c.result(Result::Done, state);
    }
    if (!c.measure("plugged", plugged, "", *p.plugged, *p.plugged))
        return c.fail(state + (plugged ? " (expected unplugged: a stuck plug switch)"
                                       : " (expected plugged: headset not inserted, or its "
                                         "plug switch broken)"));
    c.pass(state);
}

void seqSensor(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<SensorParams>(t.params);
    req::Reply r;
    if (!c.ask(kSensor, {lowByte(p.type)}, &r))
        return;
    if (r.result == 1 && r.data.size() == 1 && r.data[0] == 0)
        return c.pass(t.name + ": activated");
    c.fail(fmt("%s: not activated (no sensors module, no sensor of type %d, or its activation "
               "failed)",
               t.name.c_str(), p.type));
}

namespace {

// How long a key shown before its prompt may take to go (the daemon shows a key until a
// read of the keypad brings no event, up to about 2 s after the last).
constexpr int kKeyClearMs = 3000;

// The key a keypad reply shows: its code, 0 for none (FF FF), -1 for a malformed reply.
int keyShown(const req::Reply &x) {
    if (x.result != 6 || x.data.size() != 6)
        return -1;
    int key = x.data[2] << 8 | x.data[3];
    return key == 0xffff || key == 0 ? 0 : key;
}

} // namespace

void seqKey(Ctx &c, const TestSpec &t) {
    int code = std::get<KeyParams>(t.params).code;
    req::Reply r;
    if (!c.holds(kKeypad)) {
        if (!c.ask(kKeypad, {1}, &r))
            return;
        if (r.result != 0)
            return c.fail(t.name + ": keypad not opened (no \"qmx-keypad\" input device)");
        c.opened(kKeypad, {3}, true);
        // A fresh open shows no key until the daemon's reader has read what is pending.
        if (!c.wait(c.station().pollMs))
            return;
    }
    // A key that shows before its prompt is held down or stuck: it would pass any row.
    bool clear =
        c.poll(kKeypad, {2}, kKeyClearMs, &r, [](const req::Reply &x) { return keyShown(x) <= 0; });
    if (c.stopped())
        return;
    if (!clear)
        return c.fail(fmt("%s: key %d stuck (still shown after %s with no key pressed)",
                          t.name.c_str(), keyShown(r), secondsText(kKeyClearMs).c_str()));
    c.tell("press " + t.name.substr(4, t.name.size() - 5));
    int ms = c.station().keyMs;
    int last = 0;
    bool seen = c.poll(kKeypad, {2}, ms, &r, [&](const req::Reply &x) {
        int key = keyShown(x);
        if (key > 0)
            last = key;
        return key == code;
    });
    if (c.stopped())
        return;
    if (seen) {
        c.measure("key_code", code, "", code, code);
        c.pass(fmt("%s: code %d, row %d, col %d, gpio %d", t.name.c_str(), code, r.data[1],
                   r.data[0], r.data[4] << 8 | r.data[5]));
    } else if (last > 0) {
        c.measure("key_code", last, "", code, code);
        c.fail(fmt("%s: code %d not seen within %s, last key %d (wrong key pressed, or the key "
                   "is wired elsewhere)",
                   t.name.c_str(), code, secondsText(ms).c_str(), last));
    } else {
        c.fail(fmt("%s: code %d not seen within %s, no key at all (key not pressed, or stuck)",
                   t.name.c_str(), code, secondsText(ms).c_str()));
    }
}

} // namespace factory
