// The test catalogue, the profile and station files, and the selection of rows to run.
#include "factory.h"

#include <nlohmann/json.hpp>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>

namespace factory {

using Json = nlohmann::ordered_json;

// parseProfile checks each entry's test name against this table, and parseEntry has a branch for
// each name in it. A new row here needs its own branch there: a name no branch matches passes the
// check but yields no rows.
const std::vector<TestInfo> &catalogue() {
    static const std::vector<TestInfo> kTests = {
        {"version", "", "the daemon answers with its version line"},
        {"keypad", "key[NAME]", "each key of the profile reaches the keypad input device"},
        {"lcd", "", "MIPI on, a value sent to the panel, MIPI off (judged by the operator)"},
        {"gpio", "gpio[N], gpio[OUT:IN]",
         "a line reads its expected level, or a driven line "
         "reads back on its partner"},
        {"i2c", "i2c[BUS:ADDR:REG]", "a device register answers (with the expected value)"},
        {"lights", "", "LCD and keypad backlights switched (judged by the operator)"},
        {"vibrator", "", "the vibrator runs for a while (judged by the operator)"},
        {"flash", "", "the camera flash takes a level (judged by the operator)"},
        {"headset", "", "the headset plug state (against the profile's expectation)"},
        {"audio-out", "audio-out[DEVICE]",
         "a test tone plays on an output (judged by the "
         "operator)"},
        {"audio-in", "audio-in[DEVICE]",
         "a microphone's four captured chunks lie within the "
         "level limits"},
        {"fm", "", "the FM receiver tunes and plays on the headset (judged by the operator)"},
        {"camera", "camera[SENSOR]", "a sensor enters its test mode and delivers an image"},
        {"sensors", "sensor[NAME]", "a sensor of the type activates"},
        {"charger", "", "charging switches on and the daemon sees charge current"},
        {"bt", "", "the adapter comes up and an inquiry finds a device"},
        {"wifi", "", "a scan reports the access points the station can see"},
        {"gps", "", "the engine reports the satellites the profile needs"},
        {"sim", "", "the modem reports a SIM card"},
        {"tcard", "", "a memory card sits under the SD host controller"},
    };
    return kTests;
}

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
// The device codes end up in Item::id. The maps also supply the list of allowed names in the
// "devices" message, which comes out in the map's alphabetical order, not in code order.
const std::map<std::string, int> kOutputs = {{"speaker", 0}, {"earpiece", 1}, {"headphone", 2}};
const std::map<std::string, int> kInputs = {{"builtin", 0}, {"headset", 1}, {"back", 2}};

// Pads to two digits, so 10 becomes "0x0a". An I2C address written as 72 or as "0x48" therefore
// gives one and the same row name, which lets the duplicate check catch the pair.
std::string hex2(int v) {
    char b[16];
    snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

// Reads one object's keys, each at most once, and reports the first fault with its place.
class Reader {
  public:
    // Keeps a reference to the object and the caller's error string, so both must outlive the
    // Reader. The string must be empty at the start: its emptiness is the only sign that all is
    // well, and a leftover text would make each read return nothing.
    Reader(const Json &obj, std::string where, std::string *error)
        : obj_(obj), where_(std::move(where)), error_(error) {
        // Anything but an object is faulted at once. The reads that follow then find nothing, so
        // callers need no check of their own before reading.
        if (!obj_.is_object())
            fault("expected an object");
    }

    // Looks at the shared string, not at a flag of its own, so a fault recorded by any code that
    // writes to the same string also stops this Reader.
    bool ok() const { return error_->empty(); }
    // Does not mark the key as read. A caller that picks a form by has() must still read the key,
    // or finish() reports it as unknown.
    bool has(const char *key) const { return obj_.is_object() && obj_.contains(key); }

    // An integer, as a JSON number or a text in C notation ("0x48", "72").
    std::optional<int> integer(const char *key, long lo, long hi, bool required) {
        // An empty result means either an absent optional key or a fault already recorded. Callers
        // can thus write value_or(default) and check the error once at the end; a default used
        // after a fault goes nowhere.
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        long n = 0;
        if (v->is_number_integer()) {
            n = v->get<long>();
        } else if (v->is_string()) {
            std::string s = v->get<std::string>();
            char *end = nullptr;
            // Base 0 lets the prefix choose the notation: "0x48" gives 72, "72" gives 72, and
            // "010" is octal and gives 8. Text left after the digits, as in "72ms", leaves end
            // before the terminator and is refused below.
            n = strtol(s.c_str(), &end, 0);
            if (s.empty() || *end != '\0')
                return fault(key, "expected an integer, got \"" + s + "\""), std::nullopt;
        } else {
            return fault(key, "expected an integer"), std::nullopt;
        }
        // The range is checked while the value is still a long, so the narrowing to int below
        // loses nothing as long as callers pass limits that fit an int.
        if (n < lo || n > hi)
            return fault(key, std::to_string(n) + " is outside " + std::to_string(lo) + ".." +
                                  std::to_string(hi)),
                   std::nullopt;
        return static_cast<int>(n);
    }

    std::optional<std::string> text(const char *key, bool required) {
        const Json *v = take(key, required);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            return fault(key, "expected a text"), std::nullopt;
        return v->get<std::string>();
    }

    // Three outcomes matter here: true, false and absent. The headset test uses the last to mean
    // that the profile expects nothing in particular.
    std::optional<bool> flag(const char *key) {
        const Json *v = take(key, false);
        if (!v)
            return std::nullopt;
        if (!v->is_boolean())
            return fault(key, "expected true or false"), std::nullopt;
        return v->get<bool>();
    }

    // The pointer leads into the parsed document and is valid only while that document lives. Null
    // stands for an absent optional key as well as for a fault; ok() tells them apart.
    const Json *array(const char *key, bool required) {
        const Json *v = take(key, required);
        if (v && !v->is_array())
            return fault(key, "expected an array"), nullptr;
        return v;
    }

    // Leaves the type unchecked, for keys that take an object or more than one form. The caller
    // has to test the type before using the value.
    const Json *any(const char *key, bool required) { return take(key, required); }

    // After the reads: any key not read is unknown.
    void finish() {
        // Must come after the last read, since a key not yet read counts as unknown. It is skipped
        // after a fault because parsing then stopped early, and keys that are perfectly valid may
        // still be unread.
        if (!ok() || !obj_.is_object())
            return;
        for (auto it = obj_.begin(); it != obj_.end(); ++it)
            if (!used_.count(it.key()))
                return fault(it.key().c_str(), "unknown key");
    }

    // Only the first fault is kept. Later ones are often mere consequences of it, and overwriting
    // would hide the real cause.
    void fault(const char *key, const std::string &what) {
        if (ok())
            *error_ = where_ + ": key \"" + key + "\": " + what;
    }
    void fault(const std::string &what) {
        if (ok())
            *error_ = where_ + ": " + what;
    }
    const std::string &where() const { return where_; }

  private:
    const Json *take(const char *key, bool required) {
        // Once a fault is recorded every read turns into a no-op, which is what allows callers to
        // run through a series of reads without testing each one.
        if (!ok() || !obj_.is_object())
            return nullptr;
        // Recorded before the presence test and whatever the value's type, so the set holds the
        // keys that were asked for, not those that were found.
        used_.insert(key);
        if (!obj_.contains(key)) {
            if (required)
                fault(key, "missing");
            return nullptr;
        }
        return &obj_.at(key);
    }

    const Json &obj_;
    std::string where_;
    std::string *error_;
    std::set<std::string> used_;
};

bool parseJson(const std::string &text, const std::string &file, Json *out, std::string *error) {
    try {
        *out = Json::parse(text);
    } catch (const Json::parse_error &e) {
        // The line of the byte where parsing stopped.
        size_t at = e.byte > 0 ? e.byte - 1 : 0;
        int line = 1;
        for (size_t i = 0; i < at && i < text.size(); i++)
            line += text[i] == '\n';
        std::string what = e.what();
        size_t colon = what.rfind(": ");
        *error = file + ": line " + std::to_string(line) + ": " +
                 (colon == std::string::npos ? what : what.substr(colon + 2));
        return false;
    }
    return true;
}

// Fields not set by the caller keep the defaults of Item. GPIO and I2C rows start with an empty
// name, because theirs is built from numbers read later.
Item item(const std::string &test, const std::string &name) {
    Item it;
    it.test = test;
    it.name = name;
    return it;
}

// The rows of one entry of the profile's "tests".
void parseEntry(Reader &r, const std::string &test, std::vector<Item> *out) {
    // Reading the key is also what makes it legal: in a test that does not call this, finish()
    // rejects "hold_ms" as unknown. The limit is ten minutes, the default half a second.
    auto hold = [&r] { return r.integer("hold_ms", 0, 600000, false).value_or(500); };
    if (test == "version" || test == "charger" || test == "bt" || test == "wifi" ||
        test == "tcard") {
        // These tests take no parameters, so any key besides "test" is left unread and is refused
        // by finish().
        out->push_back(item(test, test));
    } else if (test == "keypad") {
        const Json *keys = r.any("keys", true);
        if (!keys)
            return;
        if (!keys->is_object() || keys->empty())
            return r.fault("keys", "expected an object of key names and codes");
        // The ordered JSON type keeps the keys in file order, so the rows run in the order the
        // profile lists them. Codes must be JSON numbers here; a text such as "0x73", which
        // Reader::integer would take, is refused.
        for (auto k = keys->begin(); k != keys->end(); ++k) {
            if (!k.value().is_number_integer() || k.value().get<long>() < 1 ||
                k.value().get<long>() > 0xfffe)
                return r.fault("keys", "\"" + k.key() + "\": expected a key code 1..65534");
            Item it = item(test, "key[" + k.key() + "]");
            it.id = k.value().get<int>();
            out->push_back(it);
        }
    } else if (test == "lcd") {
        Item it = item(test, test);
        it.value = r.integer("value", 0, 0xffffff, false).value_or(0x123456);
        it.holdMs = hold();
        out->push_back(it);
    } else if (test == "gpio") {
        const Json *pins = r.array("pins", true);
        if (!pins)
            return;
        for (size_t i = 0; i < pins->size() && r.ok(); i++) {
            // Each pin gets its own error string, so that its Reader can name the pin as the
            // place. The fault must be handed to r afterwards, since parseProfile sees only r's
            // string.
            std::string e;
            Reader p((*pins)[i], r.where() + ": pins[" + std::to_string(i) + "]", &e);
            Item it = item(test, "");
            // The "gpio" key decides the form. {"gpio": 5, "level": 1} gives gpio[5] with expect 1
            // and id2 left at -1; {"drive": 12, "read": 13} gives gpio[12:13] with no expected
            // level. A mixture of both fails in finish(), because the other form's keys stay
            // unread.
            if (p.has("gpio")) {
                it.id = p.integer("gpio", 0, 255, true).value_or(0);
                it.expect = p.integer("level", 0, 1, true);
                it.name = "gpio[" + std::to_string(it.id) + "]";
            } else {
                it.id = p.integer("drive", 0, 255, true).value_or(0);
                it.id2 = p.integer("read", 0, 255, true).value_or(0);
                it.name = "gpio[" + std::to_string(it.id) + ":" + std::to_string(it.id2) + "]";
            }
            p.finish();
            // The message already begins with r's place and ": ", which r.fault() will add again.
            // Cutting that many characters leaves, for instance, pins[0]: key "level": missing, so
            // the place appears once.
            if (!e.empty())
                return r.fault(e.substr(r.where().size() + 2)); // already placed
            out->push_back(it);
        }
    } else if (test == "i2c") {
        const Json *reads = r.array("reads", true);
        if (!reads)
            return;
        for (size_t i = 0; i < reads->size() && r.ok(); i++) {
            std::string e;
            Reader p((*reads)[i], r.where() + ": reads[" + std::to_string(i) + "]", &e);
            Item it = item(test, "");
            it.bus = p.integer("bus", 0, 255, true).value_or(0);
            it.id = p.integer("addr", 0, 255, true).value_or(0);
            it.id2 = p.integer("reg", 0, 255, true).value_or(0);
            // Optional, unlike the level of a GPIO line: without it expect stays empty and the row
            // carries no value to compare with.
            it.expect = p.integer("value", 0, 255, false);
            p.finish();
            if (!e.empty())
                return r.fault(e.substr(r.where().size() + 2));
            // Bus in decimal, address and register in hex: bus 2, address 72 and register 10 give
            // i2c[2:0x48:0x0a].
            it.name =
                "i2c[" + std::to_string(it.bus) + ":" + hex2(it.id) + ":" + hex2(it.id2) + "]";
            out->push_back(it);
        }
    } else if (test == "lights") {
        Item it = item(test, test);
        it.value = r.integer("lcd_level", 1, 255, false).value_or(64);
        it.value2 = r.integer("buttons_level", 1, 255, false).value_or(255);
        it.holdMs = hold();
        out->push_back(it);
    } else if (test == "vibrator") {
        Item it = item(test, test);
        // This value is in seconds, whereas the hold time next to it is in milliseconds.
        it.value = r.integer("seconds", 1, 255, false).value_or(1);
        it.holdMs = hold();
        out->push_back(it);
    } else if (test == "flash") {
        Item it = item(test, test);
        it.value = r.integer("level", 1, 255, false).value_or(1);
        it.holdMs = hold();
        out->push_back(it);
    } else if (test == "headset") {
        Item it = item(test, test);
        // An absent key leaves expect empty, which is different from false, stored as 0.
        if (auto p = r.flag("plugged"))
            it.expect = *p ? 1 : 0;
        out->push_back(it);
    } else if (test == "audio-out" || test == "audio-in") {
        const auto &names = test == "audio-out" ? kOutputs : kInputs;
        int minLevel = 0, maxLevel = 0;
        // The limits are read, and required, for audio-in alone. In an audio-out entry they stay
        // unread and are reported as unknown keys.
        if (test == "audio-in") {
            minLevel = r.integer("min_level", 0, 32768, true).value_or(0);
            maxLevel = r.integer("max_level", 0, 32768, true).value_or(0);
            // Compared only if both reads succeeded, as a failed one has left a 0 that means
            // nothing. Equal limits are allowed.
            if (r.ok() && minLevel > maxLevel)
                return r.fault("max_level", "below min_level");
        }
        // Without the key one default device is tested. An array, when given, replaces that
        // default entirely and makes one row per name, such as audio-in[back] with id 2.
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
        // Called just for audio-out, so "hold_ms" in an audio-in entry is an unknown key.
        int holdMs = test == "audio-out" ? hold() : 0;
        for (const auto &d : list) {
            Item it = item(test, test + "[" + d + "]");
            it.id = names.at(d);
            it.holdMs = holdMs;
            it.minLevel = minLevel;
            it.maxLevel = maxLevel;
            out->push_back(it);
        }
    } else if (test == "fm") {
        Item it = item(test, test);
        it.value = r.integer("frequency", 1, 0xffffff, false).value_or(1017);
        it.holdMs = hold();
        out->push_back(it);
    } else if (test == "camera") {
        // One sub-command serves the whole entry: every sensor row made below gets the same one.
        // Testing sensors with different sub-commands takes separate entries.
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
            Item it = item(test, "camera[" + std::to_string(id) + "]");
            it.id = id;
            it.sub = sub;
            out->push_back(it);
        }
    } else if (test == "sensors") {
        const Json *s = r.any("sensors", true);
        if (!s)
            return;
        // An array takes names from kSensorTypes and looks up their numbers. An object brings its
        // own numbers under free names, which is the way to reach a type the table lacks; its
        // names are not checked against the table.
        if (s->is_array()) {
            for (const auto &n : *s) {
                if (!n.is_string() || !kSensorTypes.count(n.get<std::string>()))
                    return r.fault("sensors",
                                   "unknown sensor name " + n.dump() +
                                       " (name its type in an object: {\"NAME\": TYPE})");
                Item it = item(test, "sensor[" + n.get<std::string>() + "]");
                it.id = kSensorTypes.at(n.get<std::string>());
                out->push_back(it);
            }
        } else if (s->is_object()) {
            for (auto n = s->begin(); n != s->end(); ++n) {
                if (!n.value().is_number_integer() || n.value().get<long>() < 0 ||
                    n.value().get<long>() > 255)
                    return r.fault("sensors", "\"" + n.key() + "\": expected a type 0..255");
                Item it = item(test, "sensor[" + n.key() + "]");
                it.id = n.value().get<int>();
                out->push_back(it);
            }
        } else {
            return r.fault("sensors", "expected an array of names or an object of types");
        }
    } else if (test == "gps") {
        Item it = item(test, test);
        it.value = r.integer("satellites", 1, 255, false).value_or(1);
        out->push_back(it);
    } else if (test == "sim") {
        Item it = item(test, test);
        it.id = r.integer("channel", 0, 255, false).value_or(0);
        out->push_back(it);
    }
}

} // namespace

bool parseProfile(const std::string &text, const std::string &file, Profile *out,
                  std::string *error) {
    // Needed before any Reader is made, because an old message in the string would count as a
    // fault.
    error->clear();
    Json doc;
    if (!parseJson(text, file, &doc, error))
        return false;
    // Filled locally and copied to the caller only after the last check, so a failure leaves *out
    // as it was.
    Profile p;
    // Taken over the raw text, not the parsed content: a change of mere spacing gives another
    // hash.
    p.hash = sha256Hex(text);
    Reader top(doc, file, error);
    p.name = top.text("name", true).value_or("");
    const Json *tests = top.array("tests", true);
    top.finish();
    // Past this point tests cannot be null, since a missing or mistyped "tests" has recorded a
    // fault. The loop below relies on it.
    if (!error->empty())
        return false;
    std::set<std::string> seen;
    for (size_t i = 0; i < tests->size(); i++) {
        const Json &e = (*tests)[i];
        std::string where = file + ": tests[" + std::to_string(i) + "]";
        // Checked by hand before a Reader exists, because the Reader's place text includes the
        // test's name, as in tests[3] (gpio).
        if (!e.is_object() || !e.contains("test") || !e.at("test").is_string()) {
            *error = where + ": expected an object with a \"test\" name";
            return false;
        }
        std::string test = e.at("test").get<std::string>();
        bool known = false;
        for (const auto &t : catalogue())
            known = known || test == t.name;
        if (!known) {
            *error = where + ": unknown test \"" + test + "\" (requester list shows the tests)";
            return false;
        }
        Reader r(e, where + " (" + test + ")", error);
        // The value is already known; the call only marks "test" as read, without which finish()
        // would reject it in every entry.
        r.text("test", true);
        parseEntry(r, test, &p.items);
        r.finish();
        if (!error->empty())
            return false;
    }
    // Names must be unique across the whole profile, since rows are selected and reported by them.
    // A test may still appear in several entries if its instances differ: two audio-in entries
    // with their own limits are fine for different devices, but two "lcd" entries collide.
    for (const auto &it : p.items) {
        if (!seen.insert(it.name).second) {
            *error = file + ": \"" + it.name + "\" is named twice";
            return false;
        }
    }
    *out = p;
    return true;
}

bool parseStation(const std::string &text, const std::string &file, Station *out,
                  std::string *error) {
    error->clear();
    Json doc;
    if (!parseJson(text, file, &doc, error))
        return false;
    Station s;
    Reader r(doc, file, error);
    s.name = r.text("name", true).value_or("");
    // Absent keys fall back to the value already in s, so the defaults live in the Station struct
    // alone. Zero is accepted.
    s.accessPoints = r.integer("access_points", 0, 1000, false).value_or(s.accessPoints);
    s.btDevices = r.integer("bt_devices", 0, 1000, false).value_or(s.btDevices);
    const Json *t = r.any("timeouts", false);
    r.finish();
    // The nested object gets its own Reader, so that its keys are checked for unknown names too.
    // It is made only if the outer level had no fault, and its constructor refuses a "timeouts"
    // that is not an object.
    if (t && error->empty()) {
        Reader tr(*t, file + ": timeouts", error);
        const long kMax = 3600000;
        s.connectMs = tr.integer("connect_ms", 1, kMax, false).value_or(s.connectMs);
        s.replyMs = tr.integer("reply_ms", 1, kMax, false).value_or(s.replyMs);
        // The upper limit is 100 here, not the hour allowed for the others.
        s.pollMs = tr.integer("poll_ms", 1, 100, false).value_or(s.pollMs);
        s.keyMs = tr.integer("key_ms", 1, kMax, false).value_or(s.keyMs);
        s.wifiMs = tr.integer("wifi_ms", 1, kMax, false).value_or(s.wifiMs);
        s.btMs = tr.integer("bt_ms", 1, kMax, false).value_or(s.btMs);
        s.gpsMs = tr.integer("gps_ms", 1, kMax, false).value_or(s.gpsMs);
        s.askMs = tr.integer("ask_ms", 1, kMax, false).value_or(s.askMs);
        tr.finish();
    }
    if (!error->empty())
        return false;
    *out = s;
    return true;
}

// Goes through parseProfile like a file does, so the default parameters are kept in one place,
// parseEntry. It has no gpio or i2c entries: those require "pins" and "reads", for which
// parseEntry has no defaults.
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
    // The text is fixed at build time, so a failure can only come from a change to it or to the
    // parser. Stopping at once makes that visible on the first call.
    if (!parseProfile(kText, "builtin profile", &p, &error)) {
        fprintf(stderr, "requester: %s\n", error.c_str());
        abort();
    }
    // parseProfile has set the hash of the embedded text; an empty one marks that no profile file
    // was used.
    p.hash.clear();
    return p;
}

bool selectItems(const Profile &profile, const std::vector<std::string> &names,
                 std::vector<Item> *out, std::string *error) {
    out->clear();
    std::set<std::string> wanted(names.begin(), names.end());
    // All names are checked before any row is added, so an unknown name leaves *out empty rather
    // than partly filled.
    for (const auto &n : names) {
        bool found = false;
        // The bracket is part of the comparison, so a name must match the whole part before it:
        // "key" finds key[volume-up], while "ke" finds nothing. With the sensors test, "sensors"
        // matches by test, "sensor" by this prefix and "sensor[light]" by row name.
        for (const auto &it : profile.items)
            found =
                found || it.name == n || it.test == n || it.name.substr(0, n.size() + 1) == n + "[";
        if (!found) {
            *error = "no test or instance \"" + n + "\" in profile \"" + profile.name + "\"";
            return false;
        }
    }
    // Walks the profile, not the names, so rows keep the profile's order and a row matched by
    // several names is added once.
    for (const auto &it : profile.items) {
        // For a name without a bracket find() gives npos, and the prefix is the whole name.
        std::string prefix = it.name.substr(0, it.name.find('['));
        if (wanted.empty() || wanted.count(it.name) || wanted.count(it.test) ||
            wanted.count(prefix))
            out->push_back(it);
    }
    return true;
}

// SHA-256 (FIPS 180-4), for the profile's identity in the report.
std::string sha256Hex(const std::string &bytes) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m = bytes;
    // Must be the length of the input itself, in bits, so it is taken from bytes and not from m,
    // which grows below.
    uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    m += static_cast<char>(0x80);
    // Stops 8 bytes short of a full block to leave room for the length. Three input bytes plus the
    // 0x80 marker make 4, 52 zeros follow, and the length completes 64. An input of 56 bytes no
    // longer fits and takes two blocks.
    while (m.size() % 64 != 56)
        m += '\0';
    // The length goes in with its highest byte first, as the words are read below.
    for (int i = 7; i >= 0; i--)
        m += static_cast<char>(bits >> (8 * i));
    // The count must lie within 1..31, since shifting a 32-bit value by 32 is undefined. The calls
    // here use 2 to 25.
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            // Read as unsigned: where char is signed, a byte of 0x80 or more would widen to a
            // negative number and spoil the upper bits of the word.
            const unsigned char *p =
                reinterpret_cast<const unsigned char *>(m.data() + off + 4 * i);
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        // Each further word depends on words up to 16 places back, so this has to run in ascending
        // order after the first 16 are loaded. The sums are meant to wrap at 32 bits.
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The values move along from the last to the first. In another order a variable would
            // be overwritten before its old value was passed on; t1 and t2 are computed beforehand
            // for the same reason.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Added to the previous state, not stored over it, so that the result depends on all
        // blocks so far.
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    std::string out;
    char buf[9];
    for (uint32_t v : h) {
        // The zero padding keeps every word at eight digits, so the text is 64 characters long
        // even if a word starts with zeros. The buffer holds those eight and the terminator.
        snprintf(buf, sizeof buf, "%08x", v);
        out += buf;
    }
    return out;
}

} // namespace factory
