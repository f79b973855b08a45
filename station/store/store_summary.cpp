// The yield's summary tables, kept as runs are stored: per profile, station and hour the run is
// placed at (placedMs), each row's runs, failures, unanswered rows and seconds (hour_rows), the
// causes of its failures (hour_causes), and each measurement's values (hour_values: the values
// themselves as text, so that the median and the histogram stay exact; of a check, how often it
// missed). Yield reads whole hours from them and only the part-hours at a window's edges from the
// runs.
#include "store/store_summary.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace station {

namespace {

const int kWriters = 8; // summary rows of an hour that concurrent writers spread over

struct ValueKey {
    std::string row, name;
    bool operator<(const ValueKey &o) const { return row != o.row ? row < o.row : name < o.name; }
};

struct ValueSum {
    std::string unit;
    std::optional<double> low, high;
    bool vary = false, check = false;
    int count = 0, misses = 0; // misses: of a check, the values that were not the one asked
    std::string vals;
};

} // namespace

int64_t summaryHour(int64_t ms) {
    return ms - ((ms % kSummaryHourMs) + kSummaryHourMs) % kSummaryHourMs;
}

void summaryAppendValue(std::string *vals, double v) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.15g", v);
    if (strtod(buf, nullptr) != v)
        snprintf(buf, sizeof buf, "%.17g", v);
    *vals += buf;
    *vals += ',';
}

namespace {

// A value of up to 15 digits with an optional sign and decimal point and no exponent, the most
// that summaryAppendValue writes: the digits as a whole number and the power of ten both exact
// in a double, their quotient is the nearest double to the text, as strtod makes it. False for
// any other text, left to a full parse.
bool shortDecimal(const char *p, const char *end, double *v, const char **next) {
    static const double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    bool negative = p < end && *p == '-';
    const char *at = p + negative;
    int64_t digits = 0;
    int count = 0, decimals = -1;
    for (; at < end; at++) {
        if (*at >= '0' && *at <= '9') {
            digits = digits * 10 + (*at - '0');
            count++;
            if (decimals >= 0)
                decimals++;
        } else if (*at == '.' && decimals < 0) {
            decimals = 0;
        } else {
            break;
        }
    }
    if (count == 0 || count > 15 || decimals == 0 || (at < end && *at != ','))
        return false;
    double x = static_cast<double>(digits);
    if (decimals > 0)
        x /= kTens[decimals];
    *v = negative ? -x : x;
    *next = at;
    return true;
}

} // namespace

void summaryParseValues(std::string_view vals, std::vector<double> *out) {
    // The values as written above, read as strtod reads them: the short ones directly, the
    // others with from_chars (the same nearest double, several times faster than strtod: the
    // yield reads millions); anything else is left to strtod (a copy of the text up to the next
    // comma, which no number holds).
    const char *p = vals.data(), *end = p + vals.size();
    while (p < end) {
        double v = 0;
        const char *next = nullptr;
        if (!shortDecimal(p, end, &v, &next)) {
            auto r = std::from_chars(p, end, v);
            next = r.ptr;
            // Where it stops short of a comma ("0x10"), strtod may read further.
            if (r.ec != std::errc() || (next < end && *next != ',')) {
                const char *comma = static_cast<const char *>(memchr(p, ',', end - p));
                std::string rest(p, comma ? comma : end);
                char *stop = nullptr;
                v = strtod(rest.c_str(), &stop);
                if (stop == rest.c_str())
                    break;
                next = p + (stop - rest.c_str());
            }
        }
        out->push_back(v);
        p = next < end && *next == ',' ? next + 1 : next;
    }
}

bool summaryHolds(const station::Record &rec) {
    return rec.mode == station::RunMode::Production && !rec.golden &&
           (rec.outcome == station::Outcome::Pass || rec.outcome == station::Outcome::Fail);
}

bool summaryAdd(Db &db, const station::Record &rec) {
    if (!summaryHolds(rec))
        return true;
    int64_t hour = summaryHour(station::placedMs(rec));
    int writer = static_cast<int>(getpid() % kWriters);
    // Each table's rows in key order, so that concurrent writers lock them in the same order.
    struct RowSum {
        int ran = 0, failed = 0, unanswered = 0; // unanswered: that did not fail
        int firstFailed = 0, retries = 0;        // first attempts that failed; attempts again
        std::string secs;
    };
    std::map<std::string, RowSum> rows;                         // by name
    std::map<std::pair<std::string, FailureCause>, int> causes; // (row, cause): failures
    for (const auto &r : rec.rows) {
        bool ran = r.result == station::Result::Pass || r.result == station::Result::Fail ||
                   r.result == station::Result::Done;
        if (!ran)
            continue;
        bool failed = r.result == station::Result::Fail;
        auto &n = rows[r.name];
        n.ran++;
        n.failed += failed;
        n.unanswered += r.unanswered && !failed;
        n.firstFailed += failed || r.attempts > 1;
        n.retries += std::max(0, r.attempts - 1);
        summaryAppendValue(&n.secs, r.seconds);
        if (!failed)
            continue;
        causes[{r.name, {false, r.detail}}]++;
        for (const auto &m : r.measurements)
            if (m.outcome == station::Result::Fail)
                causes[{r.name, {true, m.name}}]++;
    }
    Params p;
    for (const auto &e : rows)
        p.insert(p.end(), {rec.profileName, rec.stationName, hour, writer, e.first, e.second.ran,
                           e.second.failed, e.second.unanswered, e.second.secs,
                           e.second.firstFailed, e.second.retries});
    if (!rows.empty() &&
        !db.exec(
            dbInsertSql("INSERT INTO hour_rows (profile_name, station_name, hour_ms, writer, name,"
                        " ran, failed, unanswered, secs, first_failed, retries)",
                        11, rows.size()) +
                " ON CONFLICT (profile_name, station_name, hour_ms, writer, name) DO UPDATE SET"
                " ran = hour_rows.ran + excluded.ran,"
                " failed = hour_rows.failed + excluded.failed,"
                " unanswered = hour_rows.unanswered + excluded.unanswered,"
                " first_failed = hour_rows.first_failed + excluded.first_failed,"
                " retries = hour_rows.retries + excluded.retries,"
                " secs = hour_rows.secs || excluded.secs",
            p))
        return false;
    p.clear();
    for (const auto &c : causes)
        p.insert(p.end(), {rec.profileName, rec.stationName, hour, writer, c.first.first,
                           c.first.second.measurement ? 1 : 0, c.first.second.text, c.second});
    if (!causes.empty() &&
        !db.exec(
            dbInsertSql("INSERT INTO hour_causes (profile_name, station_name, hour_ms, writer,"
                        " name, measurement, cause, count)",
                        8, causes.size()) +
                " ON CONFLICT (profile_name, station_name, hour_ms, writer, name,"
                " measurement, cause) DO UPDATE SET count = hour_causes.count + excluded.count",
            p))
        return false;
    std::map<ValueKey, ValueSum> sums;
    for (const auto &r : rec.rows)
        for (const auto &m : r.measurements) {
            auto it = sums.find({r.name, m.name});
            if (it == sums.end()) {
                ValueSum v;
                v.unit = m.unit;
                v.low = m.low;
                v.high = m.high;
                it = sums.emplace(ValueKey{r.name, m.name}, v).first;
            } else if (it->second.low != m.low || it->second.high != m.high) {
                it->second.vary = true;
            }
            it->second.check = it->second.check || m.check;
            it->second.misses += m.check && m.outcome == station::Result::Fail;
            it->second.count++;
            summaryAppendValue(&it->second.vals, m.value);
        }
    p.clear();
    for (const auto &e : sums) {
        const ValueSum &v = e.second;
        p.insert(p.end(),
                 {rec.profileName, rec.stationName, hour, writer, e.first.row, e.first.name, v.unit,
                  v.low, v.high, v.vary ? 1 : 0, v.count, v.vals, v.check ? 1 : 0, v.misses});
    }
    if (!sums.empty() &&
        !db.exec(dbInsertSql("INSERT INTO hour_values (profile_name, station_name, hour_ms, writer,"
                             " row_name, name, unit, low, high, vary, count, vals, is_check,"
                             " misses)",
                             14, sums.size()) +
                     " ON CONFLICT (profile_name, station_name, hour_ms, writer, row_name, name)"
                     " DO UPDATE"
                     " SET count = hour_values.count + excluded.count,"
                     " vals = hour_values.vals || excluded.vals,"
                     " is_check = CASE WHEN hour_values.is_check = 1 OR excluded.is_check = 1"
                     " THEN 1 ELSE 0 END,"
                     " misses = hour_values.misses + excluded.misses,"
                     " vary = CASE WHEN hour_values.vary = 1 OR excluded.vary = 1"
                     " OR hour_values.low IS DISTINCT FROM excluded.low"
                     " OR hour_values.high IS DISTINCT FROM excluded.high THEN 1 ELSE 0 END",
                 p))
        return false;
    return true;
}

bool summaryClearHour(Db &db, const std::string &profile, const std::string &station,
                      int64_t hourMs) {
    Params key{profile, station, hourMs};
    for (const char *table : {"hour_rows", "hour_causes", "hour_values"})
        if (!db.exec(std::string("DELETE FROM ") + table +
                         " WHERE profile_name = $1 AND station_name = $2 AND hour_ms = $3",
                     key))
            return false;
    return true;
}

} // namespace station
