// Driver and panel: the version line, keys, LCD, GPIO, I2C, lights, vibrator, flash, headset
// plug and sensors. Each test: its entry's parser, its describer, its sequence, its descriptor.
#include "run/seq_panel.h"

#include "model/json_reader.h"

#include <stdio.h>

#include <map>

namespace station {

namespace {

// Sensor types as the platform's sensors interface numbers them.
const std::map<std::string, int> kSensorTypes = {
    {"accelerometer", 1},
    {"magnetic-field", 2},
    {"orientation", 3},
    {"gyroscope", 4},
    {"light", 5},
    {"pressure", 6},
    {"temperature", 7},
    {"proximity", 8},
    {"gravity", 9},
    {"linear-acceleration", 10},
    {"rotation-vector", 11},
};

// `digits` is a minimum width with leading zeros: 0xff with 6 digits gives "0x0000ff", and a wider
// value is not cut. The buffer holds "0x", up to 13 digits and the terminator.
std::string fmtHex(int v, int digits) {
    char b[16];
    snprintf(b, sizeof b, "0x%0*x", digits, v);
    return b;
}

std::string hex2(int v) { return fmtHex(v, 2); }

std::string dec(int v) { return std::to_string(v); }

} // namespace

static void seqVersion(Ctx &c, const TestSpec &t) {
    station::Reply r;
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

// No cold closes are given, as the sequence opens nothing.
const TestDescriptor kVersionTest = {
    {"version", "", "the daemon answers with its version line", parseNoParams, describeNoParams, 0},
    seqVersion,
};

static void parseLcd(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    LcdParams p;
    // Three bytes are sent, hence the upper bound. Without the key the default in LcdParams
    // stands.
    p.value = r.integer("value", 0, 0xffffff, false).value_or(p.value);
    p.holdMs = entryHoldMs(r);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeLcd(const TestSpec &t) {
    const auto &l = paramsOf<LcdParams>(t);
    return "value " + fmtHex(l.value, 6) + holdText(l.holdMs);
}

static void seqLcd(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<LcdParams>(t);
    station::Reply r;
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

// A run sends MIPI off first.
static const ColdClose kLcdTestCold[] = {{kLcd, 1, {0x12}}};

const TestDescriptor kLcdTest = {
    {"lcd", "", "MIPI on, a value sent to the panel, MIPI off (judged by the operator)", parseLcd,
     describeLcd, 0},
    seqLcd,
    coldCloses(kLcdTestCold),
};

// Each element of "pins" becomes one row, in one of two forms: a line with an expected level, or a
// driven line with the line that reads it back. The parameter type stored in the spec tells the
// describer and the sequence which form it is.
static void parseGpio(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    const Json *pins = r.array("pins", true);
    if (!pins)
        return;
    for (size_t i = 0; i < pins->size() && r.ok(); i++) {
        std::string e;
        // Each element has a reader of its own that writes its fault into `e`, so the message can
        // name the index within "pins".
        Reader p((*pins)[i], r.where() + ": pins[" + std::to_string(i) + "]", &e);
        TestSpec t;
        // The "gpio" key alone picks the form. An element without it is read as a pair and must
        // have both "drive" and "read".
        if (p.has("gpio")) {
            GpioLevelParams g;
            g.pin = p.integer("gpio", 0, 255, true).value_or(0);
            g.level = p.integer("level", 0, 1, true).value_or(0);
            t = makeSpec(test, "gpio[" + std::to_string(g.pin) + "]", g);
        } else {
            GpioPairParams g;
            g.drive = p.integer("drive", 0, 255, true).value_or(0);
            g.read = p.integer("read", 0, 255, true).value_or(0);
            t = makeSpec(test,
                         "gpio[" + std::to_string(g.drive) + ":" + std::to_string(g.read) + "]", g);
        }
        p.finish();
        // The inner message starts with the outer place and ": ", which `r.fault` puts in front
        // again. With an outer place of 8 characters, the first 10 are cut. Rows for the elements
        // before the bad one are already in `out`.
        if (!e.empty())
            return r.fault(e.substr(r.where().size() + 2)); // already placed
        out->push_back(t);
    }
}

static std::string describeGpio(const TestSpec &t) {
    // `paramsIf` gives null for the other form, and what remains is then a pair.
    if (const auto *g = paramsIf<GpioLevelParams>(t))
        return "gpio " + dec(g->pin) + ", level " + dec(g->level);
    const auto &g = paramsOf<GpioPairParams>(t);
    return "drive " + dec(g.drive) + ", read " + dec(g.read);
}

static void seqGpio(Ctx &c, const TestSpec &t) {
    station::Reply r;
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
    if (const auto *p = paramsIf<GpioLevelParams>(t)) {
        if (!readPin(p->pin, &level))
            return;
        if (!c.measure("level", level, "", p->level, p->level))
            return c.fail(fmt("%s: level %d, expected %d (line stuck, or not wired as the "
                              "profile says)",
                              t.name.c_str(), level, p->level));
        return c.pass(fmt("%s: level %d", t.name.c_str(), level));
    }
    const auto &p = paramsOf<GpioPairParams>(t);
    for (int drive : {1, 0}) {
        if (!c.ask(kGpio, {1, lowByte(p.drive), lowByte(drive)}, &r))
            return;
        if (r.result != 0)
            return c.fail(fmt("%s: driving GPIO %d to %d failed (test driver missing, or no such "
                              "GPIO)",
                              t.name.c_str(), p.drive, drive));
        if (!readPin(p.read, &level))
            return;
        // Both levels are measured: a wrong one fails the row on the first.
        if (!c.measure(drive ? "level_high" : "level_low", level, "", drive, drive))
            c.fail(fmt("%s: GPIO %d driven to %d reads %d on GPIO %d (open or shorted "
                       "line)",
                       t.name.c_str(), p.drive, drive, level, p.read));
    }
    c.pass(fmt("%s: GPIO %d follows GPIO %d", t.name.c_str(), p.read, p.drive));
}

const TestDescriptor kGpioTest = {
    {"gpio", "gpio[N], gpio[OUT:IN]",
     "a line reads its expected level, or a driven line reads back on its partner", parseGpio,
     describeGpio, 0},
    seqGpio,
};

static void parseI2c(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    const Json *reads = r.array("reads", true);
    if (!reads)
        return;
    // Works like the GPIO parser: one reader per element, one row per read, and the loop stops at
    // the first fault.
    for (size_t i = 0; i < reads->size() && r.ok(); i++) {
        std::string e;
        Reader p((*reads)[i], r.where() + ": reads[" + std::to_string(i) + "]", &e);
        I2cParams q;
        q.bus = p.integer("bus", 0, 255, true).value_or(0);
        q.addr = p.integer("addr", 0, 255, true).value_or(0);
        q.reg = p.integer("reg", 0, 255, true).value_or(0);
        // The value stays optional: without the key, whatever the register holds is accepted,
        // which is different from expecting 0.
        q.value = p.integer("value", 0, 255, false);
        p.finish();
        // The outer place is cut off here too, because `r.fault` adds it again.
        if (!e.empty())
            return r.fault(e.substr(r.where().size() + 2));
        // The bus is written in decimal, the address and register in hex: bus 1, address 26 and
        // register 3 give "i2c[1:0x1a:0x03]".
        out->push_back(makeSpec(
            test, "i2c[" + std::to_string(q.bus) + ":" + hex2(q.addr) + ":" + hex2(q.reg) + "]",
            q));
    }
}

static std::string describeI2c(const TestSpec &t) {
    const auto &i = paramsOf<I2cParams>(t);
    return "bus " + dec(i.bus) + ", addr " + hex2(i.addr) + ", reg " + hex2(i.reg) + ", value " +
           (i.value ? hex2(*i.value) : std::string("any"));
}

static void seqI2c(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<I2cParams>(t);
    station::Reply r;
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

const TestDescriptor kI2cTest = {
    {"i2c", "i2c[BUS:ADDR:REG]", "a device register answers (with the expected value)", parseI2c,
     describeI2c, 0},
    seqI2c,
};

static void parseLights(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    LightsParams p;
    // Levels start at 1 because 0 is the off request, as in the keypad backlight's close.
    p.lcdLevel = r.integer("lcd_level", 1, 255, false).value_or(p.lcdLevel);
    p.buttonsLevel = r.integer("buttons_level", 1, 255, false).value_or(p.buttonsLevel);
    p.holdMs = entryHoldMs(r);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeLights(const TestSpec &t) {
    const auto &l = paramsOf<LightsParams>(t);
    return "lcd_level " + dec(l.lcdLevel) + ", buttons_level " + dec(l.buttonsLevel) +
           holdText(l.holdMs);
}

static void seqLights(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<LightsParams>(t);
    station::Reply r;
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

// A run puts the screen back to full brightness and the keypad backlight off first.
static const ColdClose kLightsTestCold[] = {{kLkbv, 2, {0, 255}}, {kLkbv, 2, {2, 0}}};

const TestDescriptor kLightsTest = {
    {"lights", "", "LCD and keypad backlights switched (judged by the operator)", parseLights,
     describeLights, 0},
    seqLights,
    coldCloses(kLightsTestCold),
};

static void parseVibrator(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    VibratorParams p;
    // One byte carries the seconds, and 0 is the stop request, hence 1..255.
    p.seconds = r.integer("seconds", 1, 255, false).value_or(p.seconds);
    p.holdMs = entryHoldMs(r);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeVibrator(const TestSpec &t) {
    const auto &v = paramsOf<VibratorParams>(t);
    return "seconds " + dec(v.seconds) + holdText(v.holdMs);
}

static void seqVibrator(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<VibratorParams>(t);
    station::Reply r;
    if (!c.ask(kLkbv, {3, lowByte(p.seconds)}, &r))
        return;
    int on = c.opened(kLkbv, {3, 0});
    c.judge("did the handset vibrate?", fmt("vibrator: on for %d s", p.seconds), p.holdMs);
    c.close(on, &r);
}

// A run stops the vibrator first.
static const ColdClose kVibratorTestCold[] = {{kLkbv, 2, {3, 0}}};

const TestDescriptor kVibratorTest = {
    {"vibrator", "", "the vibrator runs for a while (judged by the operator)", parseVibrator,
     describeVibrator, 0},
    seqVibrator,
    coldCloses(kVibratorTestCold),
};

static void parseFlash(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    FlashParams p;
    // The level 0 is kept out of the range because it switches the flash off.
    p.level = r.integer("level", 1, 255, false).value_or(p.level);
    p.holdMs = entryHoldMs(r);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeFlash(const TestSpec &t) {
    const auto &f = paramsOf<FlashParams>(t);
    return "level " + dec(f.level) + holdText(f.holdMs);
}

static void seqFlash(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<FlashParams>(t);
    station::Reply r;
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

// A run switches the flash off first.
static const ColdClose kFlashTestCold[] = {{kLkbv, 2, {4, 0}}};

const TestDescriptor kFlashTest = {
    {"flash", "", "the camera flash takes a level (judged by the operator)", parseFlash,
     describeFlash, 0},
    seqFlash,
    coldCloses(kFlashTestCold),
};

static void parseHeadset(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    HeadsetParams p;
    // Three states: true, false, or no expectation when the key is absent.
    p.plugged = r.flag("plugged");
    out->push_back(makeSpec(test, test, p));
}

static std::string describeHeadset(const TestSpec &t) {
    const auto &h = paramsOf<HeadsetParams>(t);
    // The outer choice tests whether there is an expectation, and the inner one reads it.
    return std::string("plugged ") + (!h.plugged ? "any" : *h.plugged ? "true" : "false");
}

static void seqHeadset(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<HeadsetParams>(t);
    station::Reply r;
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

const TestDescriptor kHeadsetTest = {
    {"headset", "", "the headset plug state (against the profile's expectation)", parseHeadset,
     describeHeadset, 0},
    seqHeadset,
};

// The sensors by name (their types as the platform numbers them) or by type number.
static void parseSensors(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    // Read as a value of either kind, because both an array and an object are valid here; the
    // branches below sort them out.
    const Json *s = r.any("sensors", true);
    if (!s)
        return;
    if (s->is_array()) {
        for (const auto &n : *s) {
            // The string test comes first, so that `get` is not called on another type. The fault
            // shows the way round for a sensor outside the table: ["light"] uses the table's type
            // 5, while {"NAME": 5} brings its own type.
            if (!n.is_string() || !kSensorTypes.count(n.get<std::string>()))
                return r.fault("sensors", "unknown sensor name " + shortName(n.dump()) +
                                              " (name its type in an object: {\"NAME\": TYPE})");
            SensorParams p;
            p.type = kSensorTypes.at(n.get<std::string>());
            out->push_back(makeSpec(test, "sensor[" + n.get<std::string>() + "]", p));
        }
    } else if (s->is_object()) {
        for (auto n = s->begin(); n != s->end(); ++n) {
            // The range is checked on a long before the value is narrowed to int, and 255 is the
            // most the request's single byte can carry.
            if (!n.value().is_number_integer() || n.value().get<long>() < 0 ||
                n.value().get<long>() > 255)
                return r.fault("sensors", "\"" + shortName(n.key()) + "\": expected a type 0..255");
            SensorParams p;
            p.type = n.value().get<int>();
            out->push_back(makeSpec(test, "sensor[" + n.key() + "]", p));
        }
    } else {
        return r.fault("sensors", "expected an array of names or an object of types");
    }
}

static std::string describeSensor(const TestSpec &t) {
    return "type " + dec(paramsOf<SensorParams>(t).type);
}

static void seqSensor(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<SensorParams>(t);
    station::Reply r;
    if (!c.ask(kSensor, {lowByte(p.type)}, &r))
        return;
    if (r.result == 1 && r.data.size() == 1 && r.data[0] == 0)
        return c.pass(t.name + ": activated");
    c.fail(fmt("%s: not activated (no sensors module, no sensor of type %d, or its activation "
               "failed)",
               t.name.c_str(), p.type));
}

const TestDescriptor kSensorsTest = {
    {"sensors", "sensor[NAME]", "a sensor of the type activates", parseSensors, describeSensor, 0},
    seqSensor,
};

static void parseKeys(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    const Json *keys = r.any("keys", true);
    if (!keys)
        return;
    // An empty object is a fault too, so an entry cannot end up without a key row.
    if (!keys->is_object() || keys->empty())
        return r.fault("keys", "expected an object of key names and codes");
    for (auto k = keys->begin(); k != keys->end(); ++k) {
        // The bounds leave out 0 and 65535 because `keyShown` reads both as no key: a row
        // expecting one of them could not be matched.
        if (!k.value().is_number_integer() || k.value().get<long>() < 1 ||
            k.value().get<long>() > 0xfffe)
            return r.fault("keys", "\"" + shortName(k.key()) + "\": expected a key code 1..65534");
        KeyParams p;
        p.code = k.value().get<int>();
        // `seqKey` cuts the key's name out of this row name, so the "key[" and "]" here and the
        // offsets there must change together.
        out->push_back(makeSpec(test, "key[" + k.key() + "]", p));
    }
}

static std::string describeKey(const TestSpec &t) {
    return "code " + dec(paramsOf<KeyParams>(t).code);
}

namespace {

// How long a key shown before its prompt may take to go (the daemon shows a key until a
// read of the keypad brings no event, up to about 2 s after the last).
constexpr int kKeyClearMs = 3000;

// The key a keypad reply shows: its code, 0 for none (FF FF), -1 for a malformed reply.
int keyShown(const station::Reply &x) {
    if (x.result != 6 || x.data.size() != 6)
        return -1;
    int key = x.data[2] << 8 | x.data[3];
    return key == 0xffff || key == 0 ? 0 : key;
}

} // namespace

// One key: the keypad stays open from one key row to the next.
static void seqKey(Ctx &c, const TestSpec &t) {
    int code = paramsOf<KeyParams>(t).code;
    station::Reply r;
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
    bool clear = c.poll(kKeypad, {2}, kKeyClearMs, &r,
                        [](const station::Reply &x) { return keyShown(x) <= 0; });
    if (c.stopped())
        return;
    if (!clear)
        return c.fail(fmt("%s: key %d stuck (still shown after %s with no key pressed)",
                          t.name.c_str(), keyShown(r), secondsText(kKeyClearMs).c_str()));
    std::string keyName = t.name.substr(4, t.name.size() - 5);
    c.tell("press " + keyName);
    c.keyWaiting(keyName);
    int ms = c.station().keyMs;
    int last = 0;
    bool seen = c.poll(kKeypad, {2}, ms, &r, [&](const station::Reply &x) {
        int key = keyShown(x);
        if (key > 0)
            last = key;
        return key == code;
    });
    c.keyWaiting("");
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

// A run closes the keypad first.
static const ColdClose kKeypadTestCold[] = {{kKeypad, 1, {3}}};

// One "keypad" entry yields a row per key. They share a single open keypad, so one cold close is
// enough.
const TestDescriptor kKeypadTest = {
    {"keypad", "key[NAME]", "each key of the profile reaches the keypad input device", parseKeys,
     describeKey, 0},
    seqKey,
    coldCloses(kKeypadTestCold),
};

} // namespace station
