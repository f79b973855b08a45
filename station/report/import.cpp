// JSON reports written elsewhere (a handset's static requester, an older station) read back
// into run records for the store.
#include "report/import.h"
#include "model/profile.h"

#include <nlohmann/json.hpp>

#include <ctype.h>
#include <stdio.h>
#include <time.h>

namespace store {

namespace {

using Json = nlohmann::json;

// Reading one object's fields; the first fault names the field.
struct Fields {
    const Json &obj;
    std::string where;
    std::string *error;

    const Json *get(const char *key, bool required) {
        if (!error->empty())
            return nullptr;
        if (!obj.is_object() || !obj.contains(key)) {
            if (required)
                *error = where + "\"" + key + "\" missing";
            return nullptr;
        }
        return &obj[key];
    }
    std::string text(const char *key, bool required = true) {
        const Json *v = get(key, required);
        if (!v)
            return "";
        if (!v->is_string())
            return *error = where + "\"" + key + "\" is not a text", "";
        return v->get<std::string>();
    }
    double number(const char *key, bool required = true) {
        const Json *v = get(key, required);
        if (!v)
            return 0;
        if (!v->is_number())
            return *error = where + "\"" + key + "\" is not a number", 0;
        return v->get<double>();
    }
    std::optional<double> limit(const char *key) {
        const Json *v = get(key, false);
        if (!v || v->is_null())
            return std::nullopt;
        return number(key);
    }
    int64_t integer(const char *key, bool required = true) {
        const Json *v = get(key, required);
        if (!v)
            return 0;
        if (!v->is_number_integer())
            return *error = where + "\"" + key + "\" is not an integer", 0;
        return v->get<int64_t>();
    }
    bool flag(const char *key, bool required = true) {
        const Json *v = get(key, required);
        if (!v)
            return false;
        if (!v->is_boolean())
            return *error = where + "\"" + key + "\" is not true or false", false;
        return v->get<bool>();
    }
    const Json *array(const char *key) {
        const Json *v = get(key, true);
        if (v && !v->is_array())
            return *error = where + "\"" + key + "\" is not an array", nullptr;
        return v;
    }
    const Json *object(const char *key) {
        const Json *v = get(key, true);
        if (v && !v->is_object())
            return *error = where + "\"" + key + "\" is not an object", nullptr;
        return v;
    }
};

} // namespace

bool parseUtcIso(const std::string &s, int64_t *ms) {
    int y, mo, d, h, mi, sec, n = 0;
    if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 ||
        n != 19)
        return false;
    int frac = 0;
    size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        int digits = 0;
        for (at++; at < s.size() && isdigit(static_cast<unsigned char>(s[at])); at++, digits++)
            if (digits < 3)
                frac = frac * 10 + (s[at] - '0');
        if (digits == 0)
            return false;
        for (; digits < 3; digits++)
            frac *= 10;
    }
    if (at + 1 != s.size() || s[at] != 'Z')
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
        return false;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    *ms = static_cast<int64_t>(timegm(&tm)) * 1000 + frac;
    return true;
}

std::string idFromSha256(const std::string &hex) {
    // A UUID of version 8 (a name-based id of our own) from the first 128 bits.
    std::string h = hex.substr(0, 32);
    h[12] = '8';
    static const char variant[] = "89ab";
    h[16] = variant[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

bool importReport(const std::string &text, const std::string &file, factory::Record *out,
                  std::string *error) {
    error->clear();
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded())
        return *error = file + ": not a JSON document", false;
    if (!doc.is_object())
        return *error = file + ": not a report (expected an object)", false;
    factory::Record rec;
    Fields top{doc, file + ": ", error};
    bool current = doc.contains("schema");
    if (current) {
        const Json &v = doc["schema"];
        if (!v.is_number_integer() || v.get<int64_t>() != 1)
            return *error = file + ": report schema " + v.dump() +
                            " is not one this requester reads (1)",
                   false;
        rec.runId = top.text("run_id");
        if (error->empty() && rec.runId.size() != 36)
            *error = file + ": \"run_id\" is not a UUID";
        rec.requesterVersion = top.text("requester");
    }
    rec.daemonVersion = top.text("daemon", false);
    if (const Json *p = top.object("profile")) {
        Fields f{*p, file + ": profile: ", error};
        rec.profileName = f.text("name");
        rec.profileSha256 = f.text("sha256");
    }
    if (current) {
        if (const Json *st = top.object("station")) {
            Fields f{*st, file + ": station: ", error};
            rec.stationName = f.text("name");
            rec.stationSha256 = f.text("sha256");
        }
    } else {
        rec.stationName = top.text("station");
    }
    rec.serial = top.text("serial", false);
    rec.handsetSerial = top.text("handset_serial", false);
    rec.operatorName = top.text("operator", false);
    std::string start = top.text("start");
    if (error->empty() && !parseUtcIso(start, &rec.startMs))
        *error = file + ": \"start\" is not a UTC time (" + start + ")";
    double seconds = top.number("seconds");
    if (current) {
        std::string end = top.text("end");
        if (error->empty() && !parseUtcIso(end, &rec.endMs))
            *error = file + ": \"end\" is not a UTC time (" + end + ")";
    } else {
        rec.endMs = rec.startMs + static_cast<int64_t>(seconds * 1000 + 0.5);
    }
    bool lost = top.flag("link_lost", !current);
    if (lost)
        rec.reason = top.text("link_error", false);
    const Json *tests = top.array("tests");
    if (!error->empty())
        return false;
    int position = 0;
    bool failed = false;
    for (const Json &t : *tests) {
        factory::Row row;
        position++;
        Fields f{t, file + ": tests[" + std::to_string(position - 1) + "]: ", error};
        row.position = current ? static_cast<int>(f.integer("position")) : position;
        row.name = f.text("name");
        row.test = current ? f.text("test") : row.name.substr(0, row.name.find('['));
        std::string result = f.text("result");
        row.seconds = f.number("seconds");
        row.detail = f.text("detail", false);
        if (!error->empty())
            return false;
        static const factory::Result all[] = {factory::Result::Pass, factory::Result::Fail,
                                              factory::Result::Done, factory::Result::Skip,
                                              factory::Result::Aborted};
        bool known = false;
        for (auto r : all)
            if (result == factory::resultName(r))
                row.result = r, known = true;
        if (!known)
            return *error = f.where + "unknown result \"" + result + "\"", false;
        failed = failed || row.result == factory::Result::Fail;
        if (current) {
            row.attempts = static_cast<int>(f.integer("attempts"));
            const Json *ms = f.array("measurements");
            if (!error->empty())
                return false;
            for (const Json &m : *ms) {
                Fields g{m, f.where + "measurements: ", error};
                factory::Measurement x;
                x.name = g.text("name");
                x.value = g.number("value");
                x.unit = g.text("unit");
                x.low = g.limit("low");
                x.high = g.limit("high");
                std::string o = g.text("outcome");
                if (!error->empty())
                    return false;
                if (o != "pass" && o != "fail")
                    return *error = g.where + "unknown outcome \"" + o + "\"", false;
                x.outcome = o == "fail" ? factory::Result::Fail : factory::Result::Pass;
                row.measurements.push_back(x);
            }
        } else {
            row.attempts = row.result == factory::Result::Skip ? 0 : 1;
        }
        rec.rows.push_back(row);
    }
    if (current) {
        std::string o = top.text("outcome");
        bool known = false;
        static const factory::Outcome all[] = {factory::Outcome::Pass, factory::Outcome::Fail,
                                               factory::Outcome::Aborted,
                                               factory::Outcome::LinkLost};
        for (auto x : all)
            if (o == factory::outcomeName(x))
                rec.outcome = x, known = true;
        if (error->empty() && !known)
            *error = file + ": unknown outcome \"" + o + "\"";
        rec.exitStatus = static_cast<int>(top.integer("exit_status"));
    } else {
        rec.runId = idFromSha256(factory::sha256Hex(text));
        rec.outcome = lost     ? factory::Outcome::LinkLost
                      : failed ? factory::Outcome::Fail
                               : factory::Outcome::Pass;
        rec.exitStatus = lost ? 2 : failed ? 3 : 0;
    }
    if (!error->empty())
        return false;
    *out = std::move(rec);
    return true;
}

} // namespace store
