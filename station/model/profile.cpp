// The profile: the rows of a handset model's tests with their parameters, and the selection of
// rows to run.
#include "model/json_reader.h"
#include "model/profile.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>

namespace factory {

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
const std::map<std::string, int> kOutputs = {{"speaker", 0}, {"earpiece", 1}, {"headphone", 2}};
const std::map<std::string, int> kInputs = {{"builtin", 0}, {"headset", 1}, {"back", 2}};

std::string fmtHex(int v, int digits) {
    char b[16];
    snprintf(b, sizeof b, "0x%0*x", digits, v);
    return b;
}

std::string hex2(int v) { return fmtHex(v, 2); }

// The name before "[" as a selection may spell it: the test's name for its instances
// ("keypad[power]" for "key[power]", "sensors[light]" for "sensor[light]").
std::string instancePrefix(const std::string &prefix) {
    if (prefix == "keypad")
        return "key";
    if (prefix == "sensors")
        return "sensor";
    return prefix;
}

// Whether two parts of an instance name between "[", ":" and "]" are the same: equal texts, or
// numbers of equal value in decimal or hex ("30" and "0x1e").
bool samePart(const std::string &a, const std::string &b) {
    if (a == b)
        return true;
    auto value = [](const std::string &s, long *v) {
        char *end = nullptr;
        errno = 0;
        *v = strtol(s.c_str(), &end, 0);
        return !s.empty() && isdigit(static_cast<unsigned char>(s[0])) && *end == '\0' &&
               errno == 0;
    };
    long x = 0, y = 0;
    return value(a, &x) && value(b, &y) && x == y;
}

std::vector<std::string> splitParts(const std::string &s) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t colon = s.find(':', from);
        parts.push_back(s.substr(from, colon == std::string::npos ? colon : colon - from));
        if (colon == std::string::npos)
            return parts;
        from = colon + 1;
    }
}

// Whether the selection `n` names row `t`: its test ("gpio", "keypad"), the name before its
// "[" ("key"), or the row itself, its numbers in decimal or hex ("i2c[2:30:15]").
bool selects(const std::string &n, const TestSpec &t) {
    if (n == t.name || n == t.test || n == t.name.substr(0, t.name.find('[')))
        return true;
    size_t open = n.find('['), rowOpen = t.name.find('[');
    if (open == std::string::npos || rowOpen == std::string::npos || n.back() != ']' ||
        t.name.back() != ']')
        return false;
    if (instancePrefix(n.substr(0, open)) != t.name.substr(0, rowOpen))
        return false;
    auto a = splitParts(n.substr(open + 1, n.size() - open - 2));
    auto b = splitParts(t.name.substr(rowOpen + 1, t.name.size() - rowOpen - 2));
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!samePart(a[i], b[i]))
            return false;
    return true;
}

TestSpec makeSpec(const std::string &test, const std::string &name, Params params) {
    TestSpec t;
    t.test = test;
    t.name = name;
    t.params = params;
    return t;
}

// The rows of one entry of the profile's "tests".
void parseEntry(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    auto hold = [&r] { return r.integer("hold_ms", 0, 600000, false).value_or(500); };
    if (test == "version" || test == "charger" || test == "bt" || test == "tcard") {
        out->push_back(makeSpec(test, test, NoParams()));
    } else if (test == "wifi") {
        WifiParams p;
        p.minSignal = r.integer("min_signal", -200, 0, false);
        out->push_back(makeSpec(test, test, p));
    } else if (test == "keypad") {
        const Json *keys = r.any("keys", true);
        if (!keys)
            return;
        if (!keys->is_object() || keys->empty())
            return r.fault("keys", "expected an object of key names and codes");
        for (auto k = keys->begin(); k != keys->end(); ++k) {
            if (!k.value().is_number_integer() || k.value().get<long>() < 1 ||
                k.value().get<long>() > 0xfffe)
                return r.fault("keys",
                               "\"" + shortName(k.key()) + "\": expected a key code 1..65534");
            KeyParams p;
            p.code = k.value().get<int>();
            out->push_back(makeSpec(test, "key[" + k.key() + "]", p));
        }
    } else if (test == "lcd") {
        LcdParams p;
        p.value = r.integer("value", 0, 0xffffff, false).value_or(p.value);
        p.holdMs = hold();
        out->push_back(makeSpec(test, test, p));
    } else if (test == "gpio") {
        const Json *pins = r.array("pins", true);
        if (!pins)
            return;
        for (size_t i = 0; i < pins->size() && r.ok(); i++) {
            std::string e;
            Reader p((*pins)[i], r.where() + ": pins[" + std::to_string(i) + "]", &e);
            TestSpec t;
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
                             "gpio[" + std::to_string(g.drive) + ":" + std::to_string(g.read) + "]",
                             g);
            }
            p.finish();
            if (!e.empty())
                return r.fault(e.substr(r.where().size() + 2)); // already placed
            out->push_back(t);
        }
    } else if (test == "i2c") {
        const Json *reads = r.array("reads", true);
        if (!reads)
            return;
        for (size_t i = 0; i < reads->size() && r.ok(); i++) {
            std::string e;
            Reader p((*reads)[i], r.where() + ": reads[" + std::to_string(i) + "]", &e);
            I2cParams q;
            q.bus = p.integer("bus", 0, 255, true).value_or(0);
            q.addr = p.integer("addr", 0, 255, true).value_or(0);
            q.reg = p.integer("reg", 0, 255, true).value_or(0);
            q.value = p.integer("value", 0, 255, false);
            p.finish();
            if (!e.empty())
                return r.fault(e.substr(r.where().size() + 2));
            out->push_back(makeSpec(
                test, "i2c[" + std::to_string(q.bus) + ":" + hex2(q.addr) + ":" + hex2(q.reg) + "]",
                q));
        }
    } else if (test == "lights") {
        LightsParams p;
        p.lcdLevel = r.integer("lcd_level", 1, 255, false).value_or(p.lcdLevel);
        p.buttonsLevel = r.integer("buttons_level", 1, 255, false).value_or(p.buttonsLevel);
        p.holdMs = hold();
        out->push_back(makeSpec(test, test, p));
    } else if (test == "vibrator") {
        VibratorParams p;
        p.seconds = r.integer("seconds", 1, 255, false).value_or(p.seconds);
        p.holdMs = hold();
        out->push_back(makeSpec(test, test, p));
    } else if (test == "flash") {
        FlashParams p;
        p.level = r.integer("level", 1, 255, false).value_or(p.level);
        p.holdMs = hold();
        out->push_back(makeSpec(test, test, p));
    } else if (test == "headset") {
        HeadsetParams p;
        p.plugged = r.flag("plugged");
        out->push_back(makeSpec(test, test, p));
    } else if (test == "audio-out" || test == "audio-in") {
        const auto &names = test == "audio-out" ? kOutputs : kInputs;
        int minLevel = 0, maxLevel = 0;
        if (test == "audio-in") {
            minLevel = r.integer("min_level", 0, 32768, true).value_or(0);
            maxLevel = r.integer("max_level", 0, 32768, true).value_or(0);
            if (r.ok() && minLevel > maxLevel)
                return r.fault("max_level", "below min_level");
        }
        const Json *devs = r.array("devices", false);
        std::vector<std::string> list;
        if (devs) {
            for (const auto &d : *devs) {
                if (!d.is_string() || !names.count(d.get<std::string>())) {
                    std::string known;
                    for (const auto &n : names)
                        known += (known.empty() ? "" : ", ") + n.first;
                    return r.fault("devices", "expected names among " + known);
                }
                list.push_back(d.get<std::string>());
            }
        } else {
            list.push_back(test == "audio-out" ? "speaker" : "builtin");
        }
        int holdMs = test == "audio-out" ? hold() : 0;
        for (const auto &d : list) {
            std::string name = test + "[" + d + "]";
            if (test == "audio-out") {
                AudioOutParams p;
                p.device = names.at(d);
                p.holdMs = holdMs;
                out->push_back(makeSpec(test, name, p));
            } else {
                AudioInParams p;
                p.device = names.at(d);
                p.minLevel = minLevel;
                p.maxLevel = maxLevel;
                out->push_back(makeSpec(test, name, p));
            }
        }
    } else if (test == "fm") {
        FmParams p;
        p.frequency = r.integer("frequency", 1, 0xffffff, false).value_or(p.frequency);
        p.holdMs = hold();
        out->push_back(makeSpec(test, test, p));
    } else if (test == "camera") {
        int sub = r.integer("subcommand", 5, 6, false).value_or(5);
        const Json *ids = r.array("sensors", false);
        std::vector<int> list;
        if (ids) {
            for (const auto &d : *ids) {
                if (!d.is_number_integer() || d.get<long>() < 0 || d.get<long>() > 255)
                    return r.fault("sensors", "expected sensor ids 0..255");
                list.push_back(d.get<int>());
            }
        } else {
            list.push_back(0);
        }
        for (int id : list) {
            CameraParams p;
            p.sensor = id;
            p.subcommand = sub;
            out->push_back(makeSpec(test, "camera[" + std::to_string(id) + "]", p));
        }
    } else if (test == "sensors") {
        const Json *s = r.any("sensors", true);
        if (!s)
            return;
        if (s->is_array()) {
            for (const auto &n : *s) {
                if (!n.is_string() || !kSensorTypes.count(n.get<std::string>()))
                    return r.fault("sensors",
                                   "unknown sensor name " + shortName(n.dump()) +
                                       " (name its type in an object: {\"NAME\": TYPE})");
                SensorParams p;
                p.type = kSensorTypes.at(n.get<std::string>());
                out->push_back(makeSpec(test, "sensor[" + n.get<std::string>() + "]", p));
            }
        } else if (s->is_object()) {
            for (auto n = s->begin(); n != s->end(); ++n) {
                if (!n.value().is_number_integer() || n.value().get<long>() < 0 ||
                    n.value().get<long>() > 255)
                    return r.fault("sensors",
                                   "\"" + shortName(n.key()) + "\": expected a type 0..255");
                SensorParams p;
                p.type = n.value().get<int>();
                out->push_back(makeSpec(test, "sensor[" + n.key() + "]", p));
            }
        } else {
            return r.fault("sensors", "expected an array of names or an object of types");
        }
    } else if (test == "gps") {
        GpsParams p;
        p.satellites = r.integer("satellites", 1, 255, false).value_or(p.satellites);
        out->push_back(makeSpec(test, test, p));
    } else if (test == "sim") {
        SimParams p;
        p.channel = r.integer("channel", 0, 255, false).value_or(p.channel);
        out->push_back(makeSpec(test, test, p));
    }
}

} // namespace

bool parseProfile(const std::string &text, const std::string &file, Profile *out,
                  std::string *error) {
    error->clear();
    Json doc;
    if (!parseJson(text, file, &doc, error))
        return false;
    Profile p;
    p.hash = sha256Hex(text);
    Reader top(doc, file, error);
    p.name = top.text("name", true).value_or("");
    p.serialRequired = top.flag("serial_required").value_or(false);
    if (const Json *overlap = top.array("overlap", false)) {
        p.overlap.clear();
        for (const auto &v : *overlap) {
            if (v.is_string() && overlapAllowed(v.get<std::string>())) {
                p.overlap.push_back(v.get<std::string>());
                continue;
            }
            std::string name =
                v.is_string() ? "\"" + shortName(v.get<std::string>()) + "\"" : shortName(v.dump());
            top.fault("overlap", name + " can't run in the background (only gps, bt and wifi can)");
        }
    }
    const Json *tests = top.array("tests", true);
    top.finish();
    if (!error->empty())
        return false;
    std::set<std::string> seen;
    for (size_t i = 0; i < tests->size(); i++) {
        const Json &e = (*tests)[i];
        std::string where = file + ": tests[" + std::to_string(i) + "]";
        if (!e.is_object() || !e.contains("test") || !e.at("test").is_string()) {
            *error = where + ": expected an object with a \"test\" name";
            return false;
        }
        std::string test = e.at("test").get<std::string>();
        bool known = false;
        for (const auto &t : catalogue())
            known = known || test == t.name;
        if (!known) {
            *error = where + ": unknown test \"" + shortName(test) +
                     "\" (requester list shows the tests)";
            return false;
        }
        Reader r(e, where + " (" + test + ")", error);
        r.text("test", true);
        int retries = r.integer("retries", 0, 100, false).value_or(0);
        int timeoutMs = r.integer("timeout_ms", 1, 3600000, false).value_or(0);
        size_t first = p.tests.size();
        parseEntry(r, test, &p.tests);
        r.finish();
        for (size_t k = first; k < p.tests.size(); k++) {
            p.tests[k].retries = retries;
            p.tests[k].timeoutMs = timeoutMs;
        }
        if (!error->empty())
            return false;
    }
    for (const auto &it : p.tests) {
        if (!seen.insert(it.name).second) {
            *error = file + ": \"" + shortName(it.name) + "\" is named twice";
            return false;
        }
    }
    *out = p;
    return true;
}

namespace {

std::string nameOf(const std::map<std::string, int> &names, int v) {
    for (const auto &n : names)
        if (n.second == v)
            return n.first;
    return std::to_string(v);
}

std::string holdText(int ms) { return ", hold_ms " + std::to_string(ms); }

} // namespace

std::string paramsText(const TestSpec &t) {
    auto d = [](int v) { return std::to_string(v); };
    const Params &p = t.params;
    if (const auto *k = std::get_if<KeyParams>(&p))
        return "code " + d(k->code);
    if (const auto *l = std::get_if<LcdParams>(&p))
        return "value " + fmtHex(l->value, 6) + holdText(l->holdMs);
    if (const auto *g = std::get_if<GpioLevelParams>(&p))
        return "gpio " + d(g->pin) + ", level " + d(g->level);
    if (const auto *g = std::get_if<GpioPairParams>(&p))
        return "drive " + d(g->drive) + ", read " + d(g->read);
    if (const auto *i = std::get_if<I2cParams>(&p))
        return "bus " + d(i->bus) + ", addr " + hex2(i->addr) + ", reg " + hex2(i->reg) +
               ", value " + (i->value ? hex2(*i->value) : std::string("any"));
    if (const auto *l = std::get_if<LightsParams>(&p))
        return "lcd_level " + d(l->lcdLevel) + ", buttons_level " + d(l->buttonsLevel) +
               holdText(l->holdMs);
    if (const auto *v = std::get_if<VibratorParams>(&p))
        return "seconds " + d(v->seconds) + holdText(v->holdMs);
    if (const auto *f = std::get_if<FlashParams>(&p))
        return "level " + d(f->level) + holdText(f->holdMs);
    if (const auto *h = std::get_if<HeadsetParams>(&p))
        return std::string("plugged ") + (!h->plugged ? "any" : *h->plugged ? "true" : "false");
    if (const auto *a = std::get_if<AudioOutParams>(&p))
        return "device " + nameOf(kOutputs, a->device) + holdText(a->holdMs);
    if (const auto *a = std::get_if<AudioInParams>(&p))
        return "device " + nameOf(kInputs, a->device) + ", min_level " + d(a->minLevel) +
               ", max_level " + d(a->maxLevel);
    if (const auto *f = std::get_if<FmParams>(&p))
        return "frequency " + d(f->frequency) + holdText(f->holdMs);
    if (const auto *c = std::get_if<CameraParams>(&p))
        return "sensor " + d(c->sensor) + ", subcommand " + d(c->subcommand);
    if (const auto *s = std::get_if<SensorParams>(&p))
        return "type " + d(s->type);
    if (const auto *g = std::get_if<GpsParams>(&p))
        return "satellites " + d(g->satellites);
    if (const auto *s = std::get_if<SimParams>(&p))
        return "channel " + d(s->channel);
    return "";
}

Profile builtinProfile() {
    static const char kText[] = R"({
  "name": "builtin",
  "tests": [
    {"test": "version"}, {"test": "keypad", "keys": {"volume-up": 115, "volume-down": 114}},
    {"test": "lcd"}, {"test": "lights"}, {"test": "vibrator"}, {"test": "flash"},
    {"test": "headset"}, {"test": "audio-out"},
    {"test": "audio-in", "min_level": 100, "max_level": 30000}, {"test": "fm"},
    {"test": "camera"}, {"test": "sensors", "sensors": ["accelerometer"]}, {"test": "charger"},
    {"test": "bt"}, {"test": "wifi"}, {"test": "gps"}, {"test": "sim"}, {"test": "tcard"}
  ]
})";
    Profile p;
    std::string error;
    if (!parseProfile(kText, "builtin profile", &p, &error)) {
        fprintf(stderr, "requester: %s\n", error.c_str());
        abort();
    }
    p.hash.clear();
    return p;
}

bool selectTests(const Profile &profile, const std::vector<std::string> &names,
                 std::vector<TestSpec> *out, std::string *error) {
    out->clear();
    for (const auto &n : names) {
        bool found = false;
        for (const auto &it : profile.tests)
            found = found || selects(n, it);
        if (!found) {
            *error = "no test or instance \"" + shortName(n) + "\" in profile \"" +
                     shortName(profile.name) + "\"";
            return false;
        }
    }
    for (const auto &it : profile.tests) {
        bool wanted = names.empty();
        for (const auto &n : names)
            wanted = wanted || selects(n, it);
        if (wanted)
            out->push_back(it);
    }
    return true;
}

} // namespace factory
