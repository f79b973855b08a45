// The profile: a handset model's file (its name, the serial rule, the overlap, each entry's
// retries and time-out), each entry's rows read by its test's kind, and the selection of rows
// to run.
#include "model/format.h"
#include "model/json_reader.h"
#include "model/profile.h"

#include <ctype.h>
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

namespace station {

namespace {

// Whether `text` matches the POSIX extended regular expression `pattern` as a whole (false for
// a pattern that does not compile: the parsers refuse those).
bool wholeMatch(const std::string &pattern, const std::string &text) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0)
        return false;
    // The leftmost match is the longest there: the text matches whole when it starts at 0 and
    // runs to the end.
    regmatch_t m;
    bool whole = regexec(&re, text.c_str(), 1, &m, 0) == 0 && m.rm_so == 0 &&
                 static_cast<size_t>(m.rm_eo) == text.size();
    regfree(&re);
    return whole;
}

// Whether two parts of an instance name between "[", ":" and "]" are the same: equal texts, or
// numbers of equal value in decimal or hex ("30" and "0x1e").
bool samePart(const std::string &a, const std::string &b) {
    if (a == b)
        return true;
    // Base 0 lets the prefix choose the notation, so "30" and "0x1e" both give 30.
    auto value = [](const std::string &s, long *v) {
        char *end = nullptr;
        // strtol sets errno on overflow but never clears it. Without this reset an older error
        // would make a good number count as none.
        errno = 0;
        *v = strtol(s.c_str(), &end, 0);
        // The first character must be a digit, which rules out the sign and leading blanks strtol
        // would accept. The errno test keeps two different numbers too large for a long from both
        // being clamped to the same maximum and so comparing equal.
        return !s.empty() && isdigit(static_cast<unsigned char>(s[0])) && *end == '\0' &&
               errno == 0;
    };
    long x = 0, y = 0;
    return value(a, &x) && value(b, &y) && x == y;
}

// Splits at each ":" and keeps empty parts: "2:30:15" gives three parts, "2:" gives "2" and "",
// and an empty text gives one empty part. The result therefore has at least one element.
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
    // For a row without "[" find gives npos, and substr then yields the whole name.
    if (n == t.name || n == t.test || n == t.name.substr(0, t.name.find('[')))
        return true;
    // From here on only the bracketed spelling is left. Both names must have a "[" and end in "]",
    // which guarantees that the lengths computed below don't go under zero.
    size_t open = n.find('['), rowOpen = t.name.find('[');
    if (open == std::string::npos || rowOpen == std::string::npos || n.back() != ']' ||
        t.name.back() != ']')
        return false;
    // The name before "[" as the row has it ("key"), or its test's name ("keypad[power]").
    std::string prefix = n.substr(0, open);
    if (prefix != t.name.substr(0, rowOpen) && prefix != t.test)
        return false;
    // Cuts out what stands between the brackets: for "i2c[2:30:15]" the "[" is at 3 and the size
    // is 12, so 7 characters from 4 on, "2:30:15".
    auto a = splitParts(n.substr(open + 1, n.size() - open - 2));
    auto b = splitParts(t.name.substr(rowOpen + 1, t.name.size() - rowOpen - 2));
    // All parts have to be given: "i2c[2:30]" does not select "i2c[2:30:15]".
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!samePart(a[i], b[i]))
            return false;
    return true;
}

// The kinds of the default "overlap" as a message lists them: "gps, bt and wifi".
std::string backgroundText(const Catalogue &kinds) {
    const auto &names = kinds.overlapDefault();
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// A property's name as getprop takes it: letters, digits and . _ - only.
bool propertyName(const std::string &s) {
    if (s.empty() || s.size() > 31)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// "requires" (an object): the first fault in *error with the file's place.
void readRequirements(const Json &value, const std::string &file, Requirements *out,
                      std::string *error) {
    Requirements r;
    Reader rd(value, file + ": requires", error);
    rd.numbersOnly();
    r.bootCompleted = rd.flag("boot_completed").value_or(false);
    const Json *builds = rd.array("build", false);
    r.batteryMinPercent = rd.integer("battery_min_percent", 0, 100, false);
    const Json *props = rd.object("props", false);
    rd.finish();
    if (!error->empty())
        return;
    if (builds && builds->empty())
        return rd.fault("build", "expected at least one pattern (without \"build\" any build "
                                 "runs)");
    for (size_t i = 0; builds && i < builds->size(); i++) {
        const Json &b = (*builds)[i];
        if (!b.is_string() || b.get<std::string>().empty())
            return rd.fault("build", "expected patterns, each a text");
        r.builds.push_back(b.get<std::string>());
    }
    for (auto it = props ? props->begin() : Json::const_iterator(); props && it != props->end();
         ++it) {
        if (!propertyName(it.key()))
            return rd.fault("props", "\"" + shortName(it.key()) + "\" is no property name");
        if (!it.value().is_string())
            return rd.fault("props", "\"" + shortName(it.key()) + "\": expected a pattern");
        r.props.push_back({it.key(), it.value().get<std::string>()});
    }
    *out = r;
}

} // namespace

bool parseProfile(const Catalogue &kinds, const std::string &text, const std::string &file,
                  Profile *out, std::string *error) {
    error->clear();
    Json doc;
    if (!parseJson(text, file, &doc, error))
        return false;
    Profile p;
    p.hash = sha256Hex(text);
    Reader top(doc, file, error);
    p.name = top.text("name", true).value_or("");
    p.serialRequired = top.flag("serial_required").value_or(false);
    p.serialPattern = top.text("serial_pattern", false).value_or("");
    if (!p.serialPattern.empty()) {
        regex_t re;
        int rc = regcomp(&re, p.serialPattern.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char why[128];
            regerror(rc, &re, why, sizeof why);
            top.fault("serial_pattern",
                      std::string("not an extended regular expression (") + why + ")");
        } else {
            regfree(&re);
        }
    }
    std::string unanswered = top.text("unanswered", false).value_or("fail");
    p.unansweredFails = unanswered != "done";
    if (unanswered != "fail" && unanswered != "done")
        top.fault("unanswered",
                  "expected \"fail\" or \"done\", got \"" + shortName(unanswered) + "\"");
    if (std::optional<std::string> attach = top.text("attach", false)) {
        p.attach = attachWhenFromName(*attach);
        if (!p.attach)
            top.fault("attach", "expected \"on-fail\", \"always\" or \"never\", got \"" +
                                    shortName(*attach) + "\"");
    }
    p.overlap = kinds.overlapDefault();
    if (const Json *overlap = top.array("overlap", false)) {
        p.overlap.clear();
        for (const auto &v : *overlap) {
            if (v.is_string() && kinds.overlapAllowed(v.get<std::string>())) {
                p.overlap.push_back(v.get<std::string>());
                continue;
            }
            std::string name =
                v.is_string() ? "\"" + shortName(v.get<std::string>()) + "\"" : shortName(v.dump());
            top.fault("overlap", name + " can't run in the background (only " +
                                     backgroundText(kinds) + " can)");
        }
    }
    const Json *requirements = top.any("requires", false);
    const Json *tests = top.array("tests", true);
    top.finish();
    if (requirements && error->empty())
        readRequirements(*requirements, file, &p.requirements, error);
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
        const TestKind *kind = kinds.find(test);
        if (!kind) {
            *error = where + ": unknown test \"" + shortName(test) +
                     "\" (requester list shows the tests)";
            return false;
        }
        Reader r(e, where + " (" + test + ")", error);
        r.text("test", true);
        int retries = r.integer("retries", 0, 100, false).value_or(0);
        int timeoutMs = r.integer("timeout_ms", 1, 3600000, false).value_or(0);
        size_t first = p.tests.size();
        kind->parse(r, test, &p.tests);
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

// Goes through parseProfile like a file, so the text below has to satisfy the same rules,
// including those of each kind it names.
Profile builtinProfile(const Catalogue &kinds) {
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
    // No user's file is involved here: a failure means the text and the catalogue disagree, so the
    // program stops.
    if (!parseProfile(kinds, kText, "builtin profile", &p, &error)) {
        fprintf(stderr, "requester: %s\n", error.c_str());
        abort();
    }
    // parseProfile has hashed the built-in text; the hash is emptied because no file stands behind
    // this profile.
    p.hash.clear();
    return p;
}

bool serialMatches(const Profile &profile, const std::string &serial) {
    return profile.serialPattern.empty() || wholeMatch(profile.serialPattern, serial);
}

std::string serialRefusal(const Profile &profile, const Station &station,
                          const std::string &serial) {
    bool blank = true;
    for (char c : serial)
        blank = blank && isspace(static_cast<unsigned char>(c));
    if (blank)
        return "the handset has no serial";
    std::string shown = "\"" + serialEscaped(serial) + "\"";
    for (const std::string &refused : station.refusedSerials)
        if (wholeMatch(refused, serial))
            return "serial " + shown + " is one of the station's refused serials";
    if (!serialMatches(profile, serial))
        return "serial " + shown + " does not match profile " + profile.name + "'s pattern \"" +
               serialEscaped(profile.serialPattern) + "\"";
    return "";
}

// Checks every name before it selects anything, so an unknown one leaves *out empty.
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
    // Walking the profile rather than the names keeps the rows in the profile's order, and takes a
    // row once even when several names select it.
    for (const auto &it : profile.tests) {
        bool wanted = names.empty();
        for (const auto &n : names)
            wanted = wanted || selects(n, it);
        if (wanted)
            out->push_back(it);
    }
    return true;
}

} // namespace station
