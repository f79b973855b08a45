// JSON reports written elsewhere (a handset's static requester, an older station) read back
// into run records for the store.
#include "report/import.h"
#include "model/json_reader.h"
#include "model/format.h"
#include "model/profile.h"
#include "report/output.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <time.h>

#include <map>

namespace station {

// A report's times are UTC to the second, as the writer spells them: "2026-12-21T05:00:00Z",
// with milliseconds where they are given.
bool parseUtcIso(const std::string &s, int64_t *ms) {
    // parseStationTime takes local times and offsets too, so the shape is narrowed first: 20
    // characters ending in Z, or more with a point after the seconds.
    if (s.size() < 20 || s[10] != 'T' || s[16] != ':' || s.back() != 'Z' ||
        (s.size() > 20 && s[19] != '.'))
        return false;
    return parseStationTime(s, ms);
}

// Needs at least 32 lower-case hex digits. The same hash gives the same id, 36 characters with its
// dashes, the length importReport asks of a "run_id".
std::string idFromSha256(const std::string &hex) {
    // A UUID of version 8 (a name-based id of our own) from the first 128 bits.
    std::string h = hex.substr(0, 32);
    h[12] = '8';
    static const char variant[] = "89ab";
    // The variant takes the digit's low two bits and fixes the rest: 'e' is 14, 14 & 3 is 2, which
    // gives 'a'.
    h[16] = variant[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

// A run id as the requesters write it: a UUID in its canonical form, lower-case hex digits
// 8-4-4-4-12.
static bool isRunId(const std::string &id) {
    if (id.size() != 36)
        return false;
    for (size_t i = 0; i < id.size(); i++) {
        char c = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool importReport(const std::string &text, const std::string &file, station::Record *out,
                  std::string *error) {
    std::vector<ListedAttachment> listed;
    return importReport(text, file, out, &listed, error);
}

// The run's notes and its attachments' listing, where the report has them; false with the fault.
static bool readKept(station::Reader &top, const std::string &file, station::Record *rec,
                     std::vector<ListedAttachment> *listed, std::string *error) {
    using station::Json;
    const station::Reader::Kind kReport = station::Reader::Kind::Report;
    const Json *notes = top.array("notes", false);
    const Json *files = top.array("attachments", false);
    if (!top.ok())
        return false;
    if (notes) {
        size_t i = 0;
        for (const Json &n : *notes) {
            if (!n.is_string())
                return *error = file + ": notes[" + std::to_string(i) + "] is not a text", false;
            rec->notes.push_back(n.get<std::string>());
            i++;
        }
    }
    if (!files)
        return true;
    size_t i = 0;
    for (const Json &a : *files) {
        station::Reader g(a, file + ": attachments[" + std::to_string(i++) + "]", error, kReport);
        ListedAttachment x;
        x.name = g.text("name", true).value_or("");
        x.mediaType = g.text("type", true).value_or("");
        x.size = g.integer("size", 0, INT_MAX, true).value_or(0);
        x.sha256 = g.text("sha256", true).value_or("");
        if (!g.ok())
            return false;
        listed->push_back(x);
    }
    return true;
}

bool importReport(const std::string &text, const std::string &file, station::Record *out,
                  std::vector<ListedAttachment> *listed, std::string *error) {
    listed->clear();
    using station::Json;
    using station::Reader;
    const Reader::Kind kReport = Reader::Kind::Report;
    error->clear();
    Json doc;
    if (!station::parseReportJson(text, file, &doc, error))
        return false;
    if (!doc.is_object())
        return *error = file + ": not a report (expected an object)", false;
    station::Record rec;
    Reader top(doc, file, error, kReport);
    // With "schema": 1 or 2 (2 adds the run's reason, the rows' attributes and the checks);
    // without: a report from before the schema's version.
    bool current = top.has("schema");
    int schema = 0;
    if (current) {
        const Json &v = *top.any("schema", true);
        if (!v.is_number_integer() || v.get<int64_t>() < 1 ||
            v.get<int64_t>() > station::kReportSchema)
            return *error = file + ": report schema " + v.dump() +
                            " is not one this requester reads (1 or 2)",
                   false;
        schema = v.get<int>();
        rec.runId = top.text("run_id", true).value_or("");
        if (top.ok() && !isRunId(rec.runId))
            top.fault("run_id", "is not a UUID");
        rec.requesterVersion = top.text("requester", true).value_or("");
    }
    rec.daemonVersion = top.text("daemon", false).value_or("");
    if (const Json *p = top.object("profile", true)) {
        Reader f(*p, file + ": profile", error, kReport);
        rec.profileName = f.text("name", true).value_or("");
        rec.profileSha256 = f.text("sha256", true).value_or("");
    }
    if (current) {
        if (const Json *st = top.object("station", true)) {
            Reader f(*st, file + ": station", error, kReport);
            rec.stationName = f.text("name", true).value_or("");
            rec.stationSha256 = f.text("sha256", true).value_or("");
        }
    } else {
        rec.stationName = top.text("station", true).value_or("");
    }
    if (const Json *rf = top.object("rf", false)) {
        Reader f(*rf, file + ": rf", error, kReport);
        rec.testerIdn = f.text("tester", false).value_or("");
        rec.pathLossSha256 = f.text("path_loss_sha256", false).value_or("");
    }
    rec.serial = top.text("serial", false).value_or("");
    rec.handsetSerial = top.text("handset_serial", false).value_or("");
    rec.bridgeSerial = top.text("bridge_serial", false).value_or("");
    rec.operatorName = top.text("operator", false).value_or("");
    // Reports written before runs had a mode were production's, and no golden handset's.
    std::string mode = top.text("mode", false).value_or(runModeName(RunMode::Production));
    if (top.ok() && !runModeFromName(mode))
        top.fault("mode",
                  "expected \"production\" or \"engineering\", got \"" + shortName(mode) + "\"");
    rec.mode = runModeFromName(mode).value_or(RunMode::Production);
    if (const Json *g = top.object("golden", false)) {
        Reader f(*g, file + ": golden", error, kReport);
        rec.golden = true;
        rec.goldenAccepted = f.flag("accepted", true).value_or(false);
        rec.goldenCheck = f.text("check", false).value_or("");
    }
    rec.slot = top.text("slot", false).value_or("");
    std::string start = top.text("start", true).value_or("");
    if (top.ok() && !parseUtcIso(start, &rec.startMs))
        top.fault("start", "is not a UTC time (" + start + ")");
    double seconds = top.number("seconds", true).value_or(0);
    if (current) {
        std::string end = top.text("end", true).value_or("");
        if (top.ok() && !parseUtcIso(end, &rec.endMs))
            top.fault("end", "is not a UTC time (" + end + ")");
    } else {
        rec.endMs = rec.startMs + static_cast<int64_t>(seconds * 1000 + 0.5);
    }
    bool lost = top.flag("link_lost", !current).value_or(false);
    if (schema >= 2)
        rec.reason = top.text("reason", true).value_or("");
    else if (lost)
        rec.reason = top.text("link_error", false).value_or("");
    const Json *tests = top.array("tests", true);
    if (!top.ok())
        return false;
    int position = 0;
    bool failed = false;
    // Each row's place in the run: one row a position (the store keeps a run's rows by it).
    std::map<int, int> placed;
    for (const Json &t : *tests) {
        station::Row row;
        position++;
        Reader f(t, file + ": tests[" + std::to_string(position - 1) + "]", error, kReport);
        row.position =
            current ? f.integer("position", INT_MIN, INT_MAX, true).value_or(0) : position;
        row.name = f.text("name", true).value_or("");
        row.test =
            current ? f.text("test", true).value_or("") : row.name.substr(0, row.name.find('['));
        std::string result = f.text("result", true).value_or("");
        row.seconds = f.number("seconds", true).value_or(0);
        row.detail = f.text("detail", false).value_or("");
        if (!f.ok())
            return false;
        auto had = placed.emplace(row.position, position - 1);
        if (!had.second)
            return f.fault("position", std::to_string(row.position) + " given twice (tests[" +
                                           std::to_string(had.first->second) + "] has it)"),
                   false;
        if (auto r = station::resultFromName(result))
            row.result = *r;
        else
            return f.fault("unknown result \"" + result + "\""), false;
        failed = failed || row.result == station::Result::Fail;
        if (current) {
            row.attempts = f.integer("attempts", INT_MIN, INT_MAX, true).value_or(0);
            row.unanswered = f.flag("unanswered").value_or(false);
            const Json *ms = f.array("measurements", true);
            if (!f.ok())
                return false;
            for (const Json &m : *ms) {
                Reader g(m, f.where() + ": measurements", error, kReport);
                station::Measurement x;
                x.name = g.text("name", true).value_or("");
                x.value = g.number("value", true).value_or(0);
                x.unit = g.text("unit", true).value_or("");
                x.low = g.numberOrNull("low");
                x.high = g.numberOrNull("high");
                std::string o = g.text("outcome", true).value_or("");
                x.check = schema >= 2 ? g.flag("check", true).value_or(false)
                                      : station::exactLimits(x.low, x.high);
                if (!g.ok())
                    return false;
                if (auto r = station::measurementOutcomeFromName(o))
                    x.outcome = *r;
                else
                    return g.fault("unknown outcome \"" + o + "\""), false;
                // Schema 1 kept the Bluetooth device's address as a number among the measures.
                if (schema == 1 && row.test == "bt" && x.name == "address")
                    row.attributes.push_back({x.name, station::macText(x.value)});
                else
                    row.measurements.push_back(x);
            }
            if (schema >= 2) {
                const Json *as = f.array("attributes", true);
                if (!f.ok())
                    return false;
                for (const Json &a : *as) {
                    Reader g(a, f.where() + ": attributes", error, kReport);
                    station::Attribute x;
                    x.name = g.text("name", true).value_or("");
                    x.value = g.text("value", true).value_or("");
                    if (!g.ok())
                        return false;
                    row.attributes.push_back(x);
                }
            }
        } else {
            row.attempts = row.result == station::Result::Skip ? 0 : 1;
        }
        rec.rows.push_back(row);
    }
    if (current) {
        std::string o = top.text("outcome", true).value_or("");
        auto known = station::outcomeFromName(o);
        if (known)
            rec.outcome = *known;
        else
            top.fault("unknown outcome \"" + o + "\"");
        rec.exitStatus = top.integer("exit_status", INT_MIN, INT_MAX, true).value_or(0);
    } else {
        rec.runId = idFromSha256(station::sha256Hex(text));
        rec.outcome = lost     ? station::Outcome::LinkLost
                      : failed ? station::Outcome::Fail
                               : station::Outcome::Pass;
        rec.exitStatus = station::exitStatus(rec);
    }
    if (!top.ok() || !readKept(top, file, &rec, listed, error))
        return false;
    *out = std::move(rec);
    return true;
}

const int64_t kClockFloorMs = 1735689600000; // 2025-01-01T00:00:00Z

void importPlace(station::Record *rec, int64_t nowMs) {
    rec->importedMs = nowMs;
    rec->clockSuspect = rec->startMs < kClockFloorMs;
}

// Reads left to right with one pointer: the date, an optional time, an optional zone, then the
// end. *ms is set only on success.
bool parseStationTime(const std::string &s, int64_t *ms) {
    const char *p = s.c_str();
    // Moves p past exactly n digits. The closing NUL is no digit, so a short string fails here
    // without reading past its end.
    auto digits = [&p](int n, int *out) {
        int v = 0;
        for (int i = 0; i < n; i++, p++) {
            if (!isdigit(static_cast<unsigned char>(*p)))
                return false;
            v = v * 10 + (*p - '0');
        }
        *out = v;
        return true;
    };
    struct tm tm = {};
    // The zeros stand for what the text leaves out: a bare date means midnight.
    int y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
    // The tests stop at the first mismatch, so though p++ may step over the closing NUL, nothing
    // is read after it.
    if (!digits(4, &y) || *p++ != '-' || !digits(2, &mo) || *p++ != '-' || !digits(2, &d))
        return false;
    if (*p == 'T' || *p == ' ') {
        p++;
        if (!digits(2, &h) || *p++ != ':' || !digits(2, &mi))
            return false;
        if (*p == ':') {
            p++;
            if (!digits(2, &sec))
                return false;
            if (*p == '.') {
                p++;
                int n = 0;
                // Digits past the third are read but dropped, and missing ones are filled with
                // zeros below: ".5" becomes 500 and ".1239" becomes 123.
                for (; isdigit(static_cast<unsigned char>(*p)); p++, n++)
                    if (n < 3)
                        frac = frac * 10 + (*p - '0');
                if (n == 0)
                    return false;
                for (; n < 3; n++)
                    frac *= 10;
            }
        }
    }
    // Second 60 is let through for a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
        return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    int64_t secs;
    // No zone after the time means local time. Any other ending must be a zone, read in the branch
    // below.
    if (*p == '\0') {
        tm.tm_isdst = -1; // the station's local time, summer or winter as the date has it
        // mktime uses the process's time zone and reports failure as -1.
        time_t t = mktime(&tm);
        if (t == static_cast<time_t>(-1))
            return false;
        secs = t;
    } else {
        int offset = 0;
        if (*p == 'Z') {
            p++;
        } else if (*p == '+' || *p == '-') {
            int sign = *p++ == '-' ? -1 : 1, oh = 0, om = 0;
            if (!digits(2, &oh))
                return false;
            if (*p == ':')
                p++;
            // The minutes may be missing: "-05" ends here and leaves om at 0, while "+0100" and
            // "+01:00" both read two more digits.
            if (*p && !digits(2, &om))
                return false;
            if (oh > 23 || om > 59)
                return false;
            offset = sign * (oh * 3600 + om * 60);
        } else {
            return false;
        }
        // Anything after the zone refuses the whole text.
        if (*p != '\0')
            return false;
        // timegm reads the fields as UTC whatever TZ says. A zone ahead of UTC is then taken off:
        // 05:00+01:00 has an offset of 3600 and becomes 04:00 UTC.
        secs = static_cast<int64_t>(timegm(&tm)) - offset;
    }
    *ms = secs * 1000 + frac;
    return true;
}

} // namespace station
