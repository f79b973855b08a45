// The yield computation over the stored runs, and its text table and JSON document.
#include "yield/yield.h"
#include "model/format.h"
#include "store/store_summary.h"

#include <nlohmann/json.hpp>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

namespace station {

namespace {

// The window, the filters and the mode, bound as $1..$5 of every yield query.
const char *const kWhere =
    "($1 = '' OR r.profile_name = $1) AND ($2 = '' OR r.station_name = $2)"
    " AND r.placed_ms >= $3 AND r.placed_ms < $4"
    " AND (($5 = 'golden' AND r.golden = 1) OR ($5 <> 'golden' AND r.golden = 0 AND r.mode = $5))";

// The runs whose rows count (the summaries hold those of production): a verdict on the handset.
const char *const kVerdict = " AND r.outcome IN ('pass', 'fail')";

Params windowParams(const YieldQuery &q) {
    return {q.profile, q.station, q.sinceMs.value_or(INT64_MIN / 2),
            q.untilMs.value_or(INT64_MAX / 2), yieldModeName(q.mode)};
}

// One measurement of one row, gathered over every run in the window. It is fed from both the hour
// summaries and the single runs, so each field must merge in whatever order the pieces come.
struct Series {
    std::string unit;
    std::vector<double> values;
    std::optional<double> low, high;
    // While `first` is set no limits have been taken. Without it, the empty `low` and `high` of a
    // new series would be compared with the first real limits and count as a change.
    bool first = true, vary = false;
    bool check = false; // a check in any run: counted, no statistics
    int misses = 0;
};

// Needs `v` sorted and not empty. An even count takes the mean of the two middle values: 1, 2, 4,
// 9 gives (2 + 4) / 2 = 3.
double medianOf(const std::vector<double> &v) {
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median and the nearest-rank quantile q of `v` (the smallest value with at least q of the
// values at or below it), as over its sorted values, found by selection rather than a sort (the
// order of `v` changes).
void medianAndQuantile(std::vector<double> &v, double q, double *median, double *quantile) {
    // `v` must hold at least one value, since n - 1 below would wrap at zero. The caller skips
    // empty lists.
    size_t n = v.size(), mid = n / 2;
    auto at = v.begin();
    // After this selection nothing before `mid` is larger than v[mid]. For an even count the lower
    // middle value is therefore the largest of the first half, which is found without sorting that
    // half.
    std::nth_element(at, at + mid, v.end());
    *median = n % 2 ? v[mid] : (*std::max_element(at, at + mid) + v[mid]) / 2;
    // The rank counts from 1 and the index from 0. With 30 values and q = 0.95, 28.5 rounds up to
    // rank 29, which is index 28.
    size_t rank = static_cast<size_t>(ceil(q * n));
    size_t k = std::min(n - 1, rank > 0 ? rank - 1 : 0);
    // The first selection has already split the values around `mid`, so only the side that holds
    // `k` is searched again. When `k` equals `mid` the value is already in its place.
    if (k > mid)
        std::nth_element(at + mid + 1, at + k, v.end());
    else if (k < mid)
        std::nth_element(at, at + k, at + mid);
    *quantile = v[k];
}

// Sorts values into ascending order, a byte of their bits a pass (the bytes all values share
// skipped): linear in the values, where a measurement may have millions. The same order as
// std::sort's, but for -0 and +0, which compare equal and come out -0 first.
void sortValues(std::vector<double> &v) {
    // A short list goes to std::sort: the byte passes have a fixed cost, two extra arrays and 2048
    // counters, that only a long list pays back.
    size_t n = v.size();
    if (n < 512) {
        std::sort(v.begin(), v.end());
        return;
    }
    // The bits as an unsigned key in the numbers' order: negatives inverted, positives with the
    // sign bit set.
    const uint64_t kSign = uint64_t(1) << 63;
    // `a` holds the keys in their current order, `b` receives each pass.
    std::vector<uint64_t> a(n), b(n);
    for (size_t i = 0; i < n; i++) {
        uint64_t u;
        memcpy(&u, &v[i], sizeof u);
        // Inverting a negative also reverses the order of magnitudes, which runs backwards below
        // zero. The top bytes show it: -2.0 (C000) becomes 3FFF, -1.0 (BFF0) becomes 400F and 1.0
        // (3FF0) becomes BFF0, so the keys rise with the numbers.
        a[i] = u & kSign ? ~u : u | kSign;
    }
    // One table of 256 counts for each of the eight bytes, all filled in a single read. The passes
    // only reorder the keys, so the counts stay right for the later ones.
    std::vector<size_t> counts(8 * 256, 0);
    for (uint64_t k : a)
        for (int d = 0; d < 8; d++)
            counts[d * 256 + ((k >> (8 * d)) & 0xff)]++;
    // The lowest byte goes first. Each pass keeps the order of keys that share its byte, so the
    // order made by the lower bytes survives, and the last pass, on the highest byte, completes
    // the sort.
    for (int d = 0; d < 8; d++) {
        size_t *c = &counts[d * 256];
        // Any key will do for this test: if its byte is counted n times, all keys share it and the
        // pass would only copy them.
        if (c[(a[0] >> (8 * d)) & 0xff] == n)
            continue; // every key has this byte
        // Turns the counts into the first position of each byte value: counts 2, 0, 3 become
        // positions 0, 2, 2.
        size_t sum = 0;
        for (int x = 0; x < 256; x++) {
            size_t here = c[x];
            c[x] = sum;
            sum += here;
        }
        // Keys are taken in order and each position moves up after use. This is what keeps equal
        // bytes in their earlier order, on which the passes depend.
        for (uint64_t k : a)
            b[c[(k >> (8 * d)) & 0xff]++] = k;
        // The latest order is in `a` again, so a skipped pass needs no copy and the final read
        // knows where to look.
        a.swap(b);
    }
    // Undoes the key: a set top bit now marks a number that was positive, a clear one a number
    // that was inverted whole.
    for (size_t i = 0; i < n; i++) {
        uint64_t u = a[i] & kSign ? a[i] & ~kSign : ~a[i];
        memcpy(&v[i], &u, sizeof u);
    }
}

// Needs at least one value. It sorts the series' own list in place, and the minimum, the maximum
// and the median are then read from that order.
void statsOf(Series &s, MeasurementStats *m) {
    std::vector<double> &v = s.values;
    sortValues(v);
    size_t n = v.size();
    m->count = static_cast<int>(n);
    m->unit = s.unit;
    m->min = v.front();
    m->max = v.back();
    m->median = medianOf(v);
    m->limitsVary = s.vary;
    // Limits are passed on only when every contribution had the same ones. Otherwise they stay
    // unset, and neither the Cpk nor the axis below is drawn from limits that held for just part
    // of the values.
    if (!s.vary) {
        m->low = s.low;
        m->high = s.high;
    }
    // With all values equal, the mean, the deviation and the Cpk are left unset. The text table
    // prints "constant" for the missing mean and the JSON gives null.
    bool constant = m->min == m->max;
    if (!constant) {
        double sum = 0;
        for (double x : v)
            sum += x;
        // The mean has to be complete before the squares are summed, hence two passes. The
        // division by n - 1 gives the deviation of a sample.
        double mean = sum / n, sq = 0;
        for (double x : v)
            sq += (x - mean) * (x - mean);
        m->mean = mean;
        m->stddev = n > 1 ? sqrt(sq / (n - 1)) : 0;
        if (!s.vary)
            m->cpk = yieldCpk(mean, *m->stddev, s.low, s.high);
    }
    // Sturges' rule for the number of bins, over the values' range.
    int k = std::min(30, std::max(1, static_cast<int>(ceil(log2(static_cast<double>(n)))) + 1));
    // The bins need a width above zero, as each value's bin is found by dividing by it. Equal
    // values therefore get one bin of a made-up width, centred on them: for 5 it is 0.5 wide and
    // starts at 4.75, and for 0 it is 1 wide.
    double span = m->max - m->min;
    if (span <= 0) {
        k = 1;
        m->binWidth = m->min != 0 ? fabs(m->min) * 0.1 : 1;
        m->binLow = m->min - m->binWidth / 2;
    } else {
        // For example, 100 values from 2 to 10 give 8 bins, each 1 wide.
        m->binWidth = span / k;
        m->binLow = m->min;
    }
    m->bins.assign(k, 0);
    for (double x : v) {
        // The largest value lands just past the last bin and is moved back into it: with 8 bins
        // from 2 to 10, the value 10 gives 8 and is counted in bin 7. The lower clamp catches
        // rounding below the first bin.
        int b = static_cast<int>((x - m->binLow) / m->binWidth);
        m->bins[std::min(k - 1, std::max(0, b))]++;
    }
    // The axis: the bins with a margin, widened to a limit within twice the data's width of
    // them; a limit further off would squeeze the data into a sliver.
    double lo = m->binLow, hi = m->binLow + k * m->binWidth, width = hi - lo;
    // With bins from 2 to 10 the width is 8, so a low limit down to -14 widens the axis, while -15
    // only sets the flag. The width was taken before either limit, so widening for the low one
    // does not loosen the test of the high one.
    if (m->low) {
        if (*m->low >= lo - 2 * width)
            lo = std::min(lo, *m->low);
        else
            m->lowOffAxis = true;
    }
    if (m->high) {
        if (*m->high <= hi + 2 * width)
            hi = std::max(hi, *m->high);
        else
            m->highOffAxis = true;
    }
    // The margin is taken after the limits have widened the range, so a limit at its end is not
    // drawn on the very edge.
    double pad = (hi - lo) * 0.05;
    m->axisLow = lo - pad;
    m->axisHigh = hi + pad;
}

// What the yield gathers from the summaries and the runs, merged.
struct Parts {
    // Keyed by the row's name. The name and the passed count inside each entry are filled in
    // later, by yieldCompute.
    std::map<std::string, FailingTest> failing;                // ran, failures, unanswered
    // A cause is either a failing measurement's name or a row's detail text. The flag in the key
    // keeps the two apart even when their texts are equal.
    std::map<std::string, std::map<FailureCause, int>> causes; // by row
    std::map<std::pair<std::string, std::string>, Series> series;
    std::map<std::string, std::vector<double>> seconds; // by row
};

// Merges the limits of one more contribution, a single measurement or a whole hour, into the
// series. The unit is the first contribution's.
void addLimits(Series &s, const std::string &unit, std::optional<double> low,
               std::optional<double> high, bool vary) {
    if (s.first) {
        s.unit = unit;
        s.low = low;
        s.high = high;
        s.first = false;
    } else if (low != s.low || high != s.high) {
        s.vary = true;
    }
    // An hour's summary may already have seen its limits change, which its one stored pair cannot
    // show. The flag is carried over for the first contribution too, and once set it stays.
    s.vary = s.vary || vary;
}

// A row's runs, failures, unanswered runs, failed first attempts and retries (name, ran, failed,
// unanswered, first_failed, retries in columns 0..5).
void addRan(const RowView &r, Parts *p) {
    FailingTest &t = p->failing[std::string(r.view(0))];
    t.ran += static_cast<int>(r.integer(1));
    t.failures += static_cast<int>(r.integer(2));
    t.unanswered += static_cast<int>(r.integer(3));
    t.firstFailed += static_cast<int>(r.integer(4));
    t.retries += static_cast<int>(r.integer(5));
}

// The series of a row's measurement (the row's and the measurement's names).
Series &seriesOf(Parts *p, std::string_view row, std::string_view name) {
    // The first use of a pair creates its series, which then takes its limits from that
    // contribution.
    return p->series[{std::string(row), std::string(name)}];
}

// The runs that started in [a, b), from the runs' own rows and measurements.
bool rawPart(Db &db, const YieldQuery &q, int64_t a, int64_t b, Parts *p) {
    Params w{q.profile, q.station, a, b, yieldModeName(q.mode)};
    std::string where = std::string(kWhere) + kVerdict;
    return db.each("SELECT w.name, w.seconds FROM rows w JOIN runs r ON r.id = w.run WHERE " +
                       where + " AND w.result IN ('PASS', 'FAIL', 'DONE')",
                   w,
                   [p](const RowView &r) {
                       p->seconds[std::string(r.view(0))].push_back(r.real(1));
                   }) &&
           db.each("SELECT w.name, count(*), sum(CASE WHEN w.result = 'FAIL' THEN 1 ELSE 0 END),"
                   " sum(CASE WHEN w.unanswered = 1 AND w.result <> 'FAIL' THEN 1 ELSE 0 END),"
                   " sum(CASE WHEN w.result = 'FAIL' OR w.attempts > 1 THEN 1 ELSE 0 END),"
                   " sum(CASE WHEN w.attempts > 1 THEN w.attempts - 1 ELSE 0 END)"
                   " FROM rows w JOIN runs r ON r.id = w.run WHERE " +
                       where + " AND w.result IN ('PASS', 'FAIL', 'DONE') GROUP BY w.name",
                   w, [p](const RowView &r) { addRan(r, p); }) &&
           db.each("SELECT w.name, m.name, count(*) FROM measurements m JOIN rows w"
                   " ON w.run = m.run AND w.position = m.row JOIN runs r ON r.id = m.run WHERE " +
                       where +
                       " AND m.outcome = 'fail' AND w.result = 'FAIL' GROUP BY w.name, m.name",
                   w,
                   [p](const RowView &r) {
                       p->causes[std::string(r.view(0))][{true, std::string(r.view(1))}] +=
                           static_cast<int>(r.integer(2));
                   }) &&
           db.each("SELECT w.name, w.detail, count(*) FROM rows w JOIN runs r ON r.id = w.run"
                   " WHERE " +
                       where + " AND w.result = 'FAIL' GROUP BY w.name, w.detail",
                   w,
                   [p](const RowView &r) {
                       p->causes[std::string(r.view(0))][{false, std::string(r.view(1))}] +=
                           static_cast<int>(r.integer(2));
                   }) &&
           db.each("SELECT w.name, m.name, m.unit, m.value, m.low, m.high, m.is_check,"
                   " CASE WHEN m.is_check = 1 AND m.outcome = 'fail' THEN 1 ELSE 0 END"
                   " FROM measurements m"
                   " JOIN rows w ON w.run = m.run AND w.position = m.row"
                   " JOIN runs r ON r.id = m.run WHERE " +
                       where,
                   w, [p](const RowView &m) {
                       Series &s = seriesOf(p, m.view(0), m.view(1));
                       addLimits(s, std::string(m.view(2)), m.realOrNull(4), m.realOrNull(5),
                                 false);
                       s.values.push_back(m.real(3));
                       s.check = s.check || m.integer(6) != 0;
                       s.misses += static_cast<int>(m.integer(7));
                   });
}

// Whole hours [a, b) from the summary tables.
bool summaryPart(Db &db, const YieldQuery &q, int64_t a, int64_t b, Parts *p) {
    Params w{q.profile, q.station, a, b};
    std::string where = "($1 = '' OR profile_name = $1) AND ($2 = '' OR station_name = $2)"
                        " AND hour_ms >= $3 AND hour_ms < $4";
    return db.each("SELECT name, ran, failed, unanswered, first_failed, retries, secs"
                   " FROM hour_rows WHERE " +
                       where,
                   w,
                   [p](const RowView &r) {
                       addRan(r, p);
                       summaryParseValues(r.view(6), &p->seconds[std::string(r.view(0))]);
                   }) &&
           db.each(
               "SELECT name, measurement, cause, sum(count) FROM hour_causes WHERE " + where +
                   " GROUP BY name, measurement, cause",
               w,
               [p](const RowView &r) {
                   p->causes[std::string(r.view(0))][{r.integer(1) != 0, std::string(r.view(2))}] +=
                       static_cast<int>(r.integer(3));
               }) &&
           db.each("SELECT row_name, name, unit, low, high, vary, vals, is_check, misses"
                   " FROM hour_values WHERE " +
                       where,
                   w, [p](const RowView &v) {
                       Series &s = seriesOf(p, v.view(0), v.view(1));
                       addLimits(s, std::string(v.view(2)), v.realOrNull(3), v.realOrNull(4),
                                 v.integer(5) != 0);
                       summaryParseValues(v.view(6), &s.values);
                       s.check = s.check || v.integer(7) != 0;
                       s.misses += static_cast<int>(v.integer(8));
                   });
}
} // namespace

const char *yieldModeName(YieldMode m) {
    switch (m) {
    case YieldMode::Production:
        return "production";
    case YieldMode::Engineering:
        return "engineering";
    case YieldMode::Golden:
        return "golden";
    }
    return "";
}

std::optional<YieldMode> yieldModeFromName(const std::string &name) {
    for (YieldMode m : {YieldMode::Production, YieldMode::Engineering, YieldMode::Golden})
        if (name == yieldModeName(m))
            return m;
    return std::nullopt;
}

// The distance from the mean to the nearer limit, in units of three deviations. With mean 5,
// deviation 0.5 and limits 3 and 8 the sides give 1.33 and 2, so the result is 1.33. It is
// negative when the mean lies beyond a limit.
std::optional<double> yieldCpk(double mean, double stddev, std::optional<double> low,
                               std::optional<double> high) {
    // Written as a negation so that a deviation that is not a number is turned away along with
    // zero.
    if (!(stddev > 0) || (!low && !high))
        return std::nullopt;
    // Starts above any real value, so a single limit decides alone.
    double c = INFINITY;
    if (high)
        c = std::min(c, (*high - mean) / (3 * stddev));
    if (low)
        c = std::min(c, (mean - *low) / (3 * stddev));
    return c;
}

bool yieldNames(Store &s, bool stations, std::vector<std::string> *out, std::string *error) {
    const char *column = stations ? "station_name" : "profile_name";
    std::vector<Cells> rows;
    if (!s.db->exec(std::string("SELECT DISTINCT ") + column + " FROM runs ORDER BY " + column, {},
                    &rows))
        return *error = s.db->error(), false;
    out->clear();
    for (const Cells &r : rows)
        out->push_back(cellText(r[0]));
    return true;
}

bool yieldCompute(Store &s, const YieldQuery &q, YieldReport *out, std::string *error) {
    Db &db = *s.db;
    YieldReport y;
    y.store = s.url;
    y.query = q;
    Params p = windowParams(q);
    std::string where = kWhere;

    struct Handset {
        bool tested = false, first = false, last = false;
        int verdicts = 0; // runs with a verdict on the handset
    };
    std::unordered_map<std::string, Handset> handsets;
    std::map<int64_t, HourPoint> hours;
    std::map<std::pair<CauseCategory, std::string>, int> causes; // (category, cause): runs
    // Each cause's latest runs as they come, in the window's order: their keys and serials.
    struct Latest {
        int64_t id, placedMs;
        std::string serial;
    };
    std::map<std::pair<CauseCategory, std::string>, std::deque<Latest>> latest;
    std::map<std::string, Breakdown> stations, operators, slots;
    // The last station's, operator's and slot's counts: most runs in a row share them.
    Breakdown *station = nullptr, *oper = nullptr, *slot = nullptr;
    std::string stationName, operName, slotName;
    std::string serial;
    bool ok =
        db.each("SELECT r.serial, r.outcome, r.placed_ms, r.station_name, r.operator_name, r.slot,"
                " r.cause, r.clock_suspect, r.id FROM runs r WHERE " +
                    where + " ORDER BY r.placed_ms, r.id",
                p, [&](const RowView &r) {
                    serial.assign(r.view(0));
                    std::string_view outcome = r.view(1);
                    bool passed = outcome == "pass";
                    CauseCategory category = causeCategory(
                        outcomeFromName(std::string(outcome)).value_or(Outcome::Fail));
                    // A verdict on the handset: it passed, or a row of its own failed.
                    bool tested = passed || category == CauseCategory::Handset;
                    int64_t start = r.integer(2);
                    if (y.runs == 0)
                        y.firstMs = start;
                    y.lastMs = start;
                    y.runs++;
                    y.clockSuspect += r.integer(7) != 0;
                    HourPoint &h = hours[summaryHour(start)];
                    h.runs++;
                    h.tested += tested;
                    h.passed += tested && passed;
                    if (!station || stationName != r.view(3))
                        stationName.assign(r.view(3)), station = &stations[stationName];
                    if (!oper || operName != r.view(4))
                        operName.assign(r.view(4)), oper = &operators[operName];
                    if (!slot || slotName != r.view(5))
                        slotName.assign(r.view(5)), slot = &slots[slotName];
                    for (auto *b : {station, oper, slot}) {
                        b->runs++;
                        b->tested += tested;
                        b->passed += tested && passed;
                    }
                    if (!passed) {
                        std::pair<CauseCategory, std::string> key{category, std::string(r.view(6))};
                        causes[key]++;
                        std::deque<Latest> &runs = latest[key];
                        runs.push_back({r.integer(8), start, serial});
                        if (runs.size() > kYieldCauseRuns)
                            runs.pop_front();
                    }
                    Handset &hs = handsets[serial];
                    if (!tested) {
                        (category == CauseCategory::NotTested ? y.notTestedRuns : y.stationRuns)++;
                        return;
                    }
                    if (serial.empty()) {
                        y.unserialRuns++;
                        y.unserialPassed += passed;
                        return;
                    }
                    if (!hs.tested)
                        hs.first = passed;
                    hs.tested = true;
                    hs.last = passed;
                    hs.verdicts++;
                });
    if (!ok)
        return *error = db.error(), false;
    std::map<int, int> retested; // retests: handsets
    for (const auto &h : handsets) {
        if (h.first.empty())
            continue;
        if (!h.second.tested) {
            y.untestedHandsets++;
            continue;
        }
        y.handsets++;
        y.firstPassed += h.second.first;
        y.finalPassed += h.second.last;
        y.retests += h.second.verdicts - 1;
        retested[h.second.verdicts - 1]++;
    }
    for (const auto &e : retested)
        y.retestCounts.push_back({e.first, e.second});
    for (const auto &c : causes) {
        CauseCategory k = c.first.first;
        (k == CauseCategory::Handset   ? y.causes
         : k == CauseCategory::Station ? y.stationCauses
                                       : y.notTestedCauses)
            .push_back({c.first.second, k, c.second, {}});
        CauseCount &n = (k == CauseCategory::Handset   ? y.causes
                         : k == CauseCategory::Station ? y.stationCauses
                                                       : y.notTestedCauses)
                            .back();
        const std::deque<Latest> &runs = latest[c.first];
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            CauseRun run{"", it->serial, it->placedMs, {}};
            std::vector<Cells> ids, names;
            if (!db.exec("SELECT run_id FROM runs WHERE id = $1", {it->id}, &ids) ||
                !db.exec("SELECT name FROM attachments WHERE run = $1 ORDER BY position", {it->id},
                         &names))
                return *error = db.error(), false;
            run.runId = ids.empty() ? "" : cellText(ids[0][0]);
            for (const auto &nm : names)
                run.attachments.push_back(cellText(nm[0]));
            n.latest.push_back(std::move(run));
        }
    }
    for (auto *list : {&y.causes, &y.stationCauses, &y.notTestedCauses})
        std::stable_sort(list->begin(), list->end(),
                         [](const CauseCount &a, const CauseCount &b) { return a.runs > b.runs; });
    for (auto *b : {&stations, &operators, &slots})
        for (auto &e : *b) {
            e.second.name = e.first;
            (b == &stations    ? y.stations
             : b == &operators ? y.operators
                               : y.slots)
                .push_back(e.second);
        }
    for (auto &h : hours) {
        h.second.hourMs = h.first;
        y.hours.push_back(h.second);
    }
    if (y.runs > 0) {
        int64_t from = q.sinceMs.value_or(y.firstMs), to = q.untilMs.value_or(y.lastMs);
        y.runsPerHour =
            y.runs / (std::max<int64_t>(to - from, kSummaryHourMs) / double(kSummaryHourMs));
    }

    // Whole hours from the summary tables; the part-hours at the window's edges from the runs.
    Parts parts;
    int64_t lo = q.sinceMs ? summaryHour(*q.sinceMs + kSummaryHourMs - 1) : INT64_MIN / 2;
    int64_t hi = q.untilMs ? summaryHour(*q.untilMs) : INT64_MAX / 2;
    // The summaries hold production's runs alone: another mode's yield reads its runs.
    if (lo < hi && q.mode == YieldMode::Production) {
        ok = summaryPart(db, q, lo, hi, &parts);
        if (ok && q.sinceMs && *q.sinceMs < lo)
            ok = rawPart(db, q, *q.sinceMs, lo, &parts);
        if (ok && q.untilMs && hi < *q.untilMs)
            ok = rawPart(db, q, hi, *q.untilMs, &parts);
    } else {
        ok = rawPart(db, q, q.sinceMs.value_or(INT64_MIN / 2), q.untilMs.value_or(INT64_MAX / 2),
                     &parts);
    }
    if (!ok)
        return *error = db.error(), false;
    for (auto &f : parts.failing) {
        const FailingTest &n = f.second;
        // An unanswered row is no pass, at its first attempt or in the end.
        y.tests.push_back({f.first, n.ran, std::max(0, n.ran - n.firstFailed - n.unanswered),
                           n.ran - n.failures - n.unanswered, n.retries});
        y.retries += n.retries;
        if (f.second.failures == 0 && f.second.unanswered == 0)
            continue;
        FailingTest t = f.second;
        t.name = f.first;
        t.passed = t.ran - t.failures - t.unanswered;
        // The most common failing measurement; without one, the most common detail.
        for (const auto &c : parts.causes[f.first]) {
            bool m = c.first.measurement;
            if (t.causeIsMeasurement && !m)
                continue;
            if ((m && !t.causeIsMeasurement) || c.second > t.causeCount) {
                t.cause = c.first.text;
                t.causeCount = c.second;
                t.causeIsMeasurement = m;
            }
        }
        y.failing.push_back(t);
    }
    std::stable_sort(
        y.failing.begin(), y.failing.end(),
        [](const FailingTest &a, const FailingTest &b) { return a.failures > b.failures; });
    for (auto &e : parts.seconds) {
        std::vector<double> &v = e.second;
        if (v.empty())
            continue;
        double median = 0, p95 = 0;
        medianAndQuantile(v, 0.95, &median, &p95);
        y.times.push_back({e.first, static_cast<int>(v.size()), median, p95});
    }
    for (auto &e : parts.series) {
        if (e.second.check) {
            CheckStats c;
            c.row = e.first.first;
            c.name = e.first.second;
            c.unit = e.second.unit;
            c.count = static_cast<int>(e.second.values.size());
            c.misses = e.second.misses;
            c.expectedVaries = e.second.vary || e.second.low != e.second.high;
            if (!c.expectedVaries)
                c.expected = e.second.low;
            y.checks.push_back(std::move(c));
            continue;
        }
        MeasurementStats st;
        st.row = e.first.first;
        st.name = e.first.second;
        statsOf(e.second, &st);
        y.measurements.push_back(std::move(st));
    }
    *out = std::move(y);
    return true;
}

namespace {

std::string percent(int n, int of) {
    return of ? station::fmt("%.1f%%", 100.0 * n / of) : std::string("-");
}

std::string number(double v) { return station::fmt("%.6g", v); }

std::string limitText(const std::optional<double> &v) { return v ? number(*v) : "-"; }

std::string windowText(const YieldQuery &q) {
    std::string s = q.sinceMs ? station::utcIso(*q.sinceMs, true) : "the first run";
    s += " to ";
    s += q.untilMs ? station::utcIso(*q.untilMs, true) : "the last run";
    return s;
}

} // namespace

std::string yieldText(const YieldReport &y) {
    using station::fmt;
    std::string o;
    o += "store " + y.store + "; profile " + (y.query.profile.empty() ? "any" : y.query.profile) +
         ", station " + (y.query.station.empty() ? "any" : y.query.station) + "; " +
         windowText(y.query) + "; " + yieldModeName(y.query.mode) + " runs; times in UTC\n";
    o += fmt("runs %d (%.2f per hour), handsets %d\n", y.runs, y.runsPerHour, y.handsets);
    if (y.stationRuns)
        o += fmt("runs the station ended or refused (a lost link, an abort, a refusal): %d\n",
                 y.stationRuns);
    if (y.notTestedRuns)
        o += fmt("runs not tested (the handset not fit or not due): %d\n", y.notTestedRuns);
    if (y.untestedHandsets)
        o += fmt("handsets with no run that passed or failed: %d\n", y.untestedHandsets);
    if (y.clockSuspect)
        o += fmt("runs placed at their import (their clock before this requester's build): %d\n",
                 y.clockSuspect);
    o += fmt("first-pass yield %s (%d of %d)\n", percent(y.firstPassed, y.handsets).c_str(),
             y.firstPassed, y.handsets);
    o += fmt("final yield      %s (%d of %d)\n", percent(y.finalPassed, y.handsets).c_str(),
             y.finalPassed, y.handsets);
    o += fmt("retests          %d (%s per handset)", y.retests,
             y.handsets ? fmt("%.2f", double(y.retests) / y.handsets).c_str() : "-");
    for (const auto &r : y.retestCounts)
        if (r.retests > 0)
            o += fmt("; %d handset%s retested %d time%s", r.handsets, r.handsets == 1 ? "" : "s",
                     r.retests, r.retests == 1 ? "" : "s");
    o += fmt("\nretries in runs  %d\n", y.retries);
    if (y.unserialRuns)
        o += fmt("runs without a serial: %d, %d passed\n", y.unserialRuns, y.unserialPassed);
    o += "\nfailing tests\n";
    if (y.failing.empty())
        o += "  none\n";
    else
        o += fmt("  %-20s %8s %8s  %s\n", "test", "failures", "of runs", "most common cause");
    for (const auto &f : y.failing) {
        if (f.failures)
            o += fmt("  %-20s %8d %8s  %s%s (%d)", f.name.c_str(), f.failures,
                     percent(f.failures, f.ran).c_str(), f.causeIsMeasurement ? "measurement " : "",
                     f.cause.c_str(), f.causeCount);
        else
            o += fmt("  %-20s %8d %8s  -", f.name.c_str(), 0, percent(0, f.ran).c_str());
        o += f.unanswered ? fmt(", unanswered %d\n", f.unanswered) : "\n";
    }
    o += "\nfirst attempts (a row that passed on a retry failed its first)\n";
    if (y.tests.empty())
        o += "  none\n";
    else
        o += fmt("  %-20s %6s %7s %7s %7s %7s\n", "test", "ran", "first", "yield", "final",
                 "retries");
    for (const auto &t : y.tests)
        o +=
            fmt("  %-20s %6d %7d %7s %7s %7d\n", t.name.c_str(), t.ran, t.firstPassed,
                percent(t.firstPassed, t.ran).c_str(), percent(t.passed, t.ran).c_str(), t.retries);
    const struct {
        const char *title;
        const std::vector<CauseCount> *list;
    } causeTables[] = {
        {"runs that failed on the handset, by cause", &y.causes},
        {"runs the station ended or refused, by reason", &y.stationCauses},
        {"runs not tested, by reason", &y.notTestedCauses},
    };
    for (const auto &t : causeTables) {
        if (t.list != &y.causes && t.list->empty())
            continue;
        o += std::string("\n") + t.title + "\n";
        if (t.list->empty())
            o += "  none\n";
        for (const auto &c : *t.list)
            o += fmt("  %6d  %s\n", c.runs, c.cause.c_str());
    }
    for (const auto *b : {&y.stations, &y.operators, &y.slots}) {
        // Runs of no line's slot (run's own) make no slots' table.
        if (b == &y.slots && (b->empty() || (b->size() == 1 && b->front().name.empty())))
            continue;
        const char *word = b == &y.stations ? "station" : b == &y.operators ? "operator" : "slot";
        o += std::string("\n") + word + "s\n";
        o += fmt("  %-20s %6s %7s %7s %7s\n", word, "runs", "tested", "passed", "yield");
        for (const auto &e : *b)
            o += fmt("  %-20s %6d %7d %7d %7s\n", e.name.empty() ? "-" : e.name.c_str(), e.runs,
                     e.tested, e.passed, percent(e.passed, e.tested).c_str());
    }
    o += "\ntest times (seconds)\n";
    if (y.times.empty())
        o += "  none\n";
    else
        o += fmt("  %-28s %6s %10s %10s\n", "test", "runs", "median", "95%");
    // To the millisecond, as the run's lines show a row's time.
    for (const auto &t : y.times)
        o += fmt("  %-28s %6d %10.3f %10.3f\n", t.name.c_str(), t.count, t.median, t.p95);
    o += "\nmeasurements\n";
    if (y.measurements.empty())
        o += "  none\n";
    else
        o += fmt("  %-28s %-5s %6s %10s %10s %10s %10s %10s %10s %10s %7s\n", "row/measurement",
                 "unit", "count", "min", "median", "max", "mean", "stddev", "low", "high", "Cpk");
    for (const auto &m : y.measurements) {
        std::string name = m.row + "/" + m.name;
        o += fmt("  %-28s %-5s %6d %10s %10s %10s %10s %10s %10s %10s %7s\n", name.c_str(),
                 m.unit.c_str(), m.count, number(m.min).c_str(), number(m.median).c_str(),
                 number(m.max).c_str(), m.mean ? number(*m.mean).c_str() : "constant",
                 m.stddev ? number(*m.stddev).c_str() : "-",
                 m.limitsVary ? "varies" : limitText(m.low).c_str(),
                 m.limitsVary ? "varies" : limitText(m.high).c_str(),
                 m.cpk ? fmt("%.2f", *m.cpk).c_str() : "-");
    }
    o += "\nchecks (one exact value asked: how often it missed)\n";
    if (y.checks.empty())
        o += "  none\n";
    else
        o += fmt("  %-28s %-5s %6s %7s %7s %10s\n", "row/measurement", "unit", "count", "misses",
                 "missed", "expected");
    for (const auto &c : y.checks) {
        std::string name = c.row + "/" + c.name;
        o += fmt("  %-28s %-5s %6d %7d %7s %10s\n", name.c_str(), c.unit.c_str(), c.count, c.misses,
                 percent(c.misses, c.count).c_str(),
                 c.expectedVaries ? "varies" : limitText(c.expected).c_str());
    }
    return o;
}

namespace {

// A missing value becomes null, so a reader can tell it from a measured zero.
nlohmann::ordered_json optionalJson(const std::optional<double> &v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string yieldJson(const YieldReport &y) {
    using Json = nlohmann::ordered_json;
    Json doc;
    doc["store"] = y.store;
    doc["query"] = {
        {"profile", y.query.profile},
        {"station", y.query.station},
        {"since", y.query.sinceMs ? Json(station::utcIso(*y.query.sinceMs, true)) : Json()},
        {"until", y.query.untilMs ? Json(station::utcIso(*y.query.untilMs, true)) : Json()}};
    doc["zone"] = "UTC";
    doc["query"]["mode"] = yieldModeName(y.query.mode);
    doc["runs"] = y.runs;
    // "apart_runs" and each cause's "apart" as documents before the categories had them: the
    // runs without a verdict on the handset.
    doc["apart_runs"] = y.stationRuns + y.notTestedRuns;
    doc["station_runs"] = y.stationRuns;
    doc["not_tested_runs"] = y.notTestedRuns;
    doc["clock_suspect_runs"] = y.clockSuspect;
    doc["handsets"] = y.handsets;
    doc["untested_handsets"] = y.untestedHandsets;
    auto share = [](int n, int of) { return of ? Json(double(n) / of) : Json(); };
    doc["first_pass"] = {{"passed", y.firstPassed}, {"yield", share(y.firstPassed, y.handsets)}};
    doc["final"] = {{"passed", y.finalPassed}, {"yield", share(y.finalPassed, y.handsets)}};
    Json retested = Json::array();
    for (const auto &r : y.retestCounts)
        retested.push_back({{"retests", r.retests}, {"handsets", r.handsets}});
    doc["retests"] = {{"runs", y.retests},
                      {"per_handset", y.handsets ? Json(double(y.retests) / y.handsets) : Json()},
                      {"handsets", retested}};
    doc["retries"] = y.retries;
    doc["without_serial"] = {{"runs", y.unserialRuns}, {"passed", y.unserialPassed}};
    doc["first_start"] = y.runs ? Json(station::utcIso(y.firstMs, true)) : Json();
    doc["last_start"] = y.runs ? Json(station::utcIso(y.lastMs, true)) : Json();
    doc["runs_per_hour"] = y.runsPerHour;
    Json hours = Json::array();
    for (const auto &h : y.hours)
        hours.push_back({{"hour", station::utcIso(h.hourMs, false)},
                         {"runs", h.runs},
                         {"tested", h.tested},
                         {"passed", h.passed}});
    doc["hours"] = hours;
    Json failing = Json::array();
    for (const auto &f : y.failing)
        failing.push_back({{"name", f.name},
                           {"failures", f.failures},
                           {"ran", f.ran},
                           {"unanswered", f.unanswered},
                           {"passed", f.passed},
                           {"share", share(f.failures, f.ran)},
                           {f.causeIsMeasurement ? "measurement" : "step", f.cause},
                           {"cause_count", f.causeCount},
                           {"first_failed", f.firstFailed},
                           {"retries", f.retries}});
    doc["failing"] = failing;
    Json tests = Json::array();
    for (const auto &t : y.tests)
        tests.push_back({{"name", t.name},
                         {"ran", t.ran},
                         {"first_passed", t.firstPassed},
                         {"first_attempt_yield", share(t.firstPassed, t.ran)},
                         {"passed", t.passed},
                         {"final_yield", share(t.passed, t.ran)},
                         {"retries", t.retries}});
    doc["tests"] = tests;
    for (const auto *list : {&y.causes, &y.stationCauses, &y.notTestedCauses}) {
        Json causes = Json::array();
        for (const auto &c : *list) {
            Json latest = Json::array();
            for (const auto &r : c.latest)
                latest.push_back({{"run_id", r.runId},
                                  {"serial", r.serial},
                                  {"start", station::utcIso(r.placedMs, true)},
                                  {"attachments", r.attachments}});
            causes.push_back({{"cause", c.cause},
                              {"apart", c.category != CauseCategory::Handset},
                              {"category", causeCategoryName(c.category)},
                              {"runs", c.runs},
                              {"latest", latest}});
        }
        doc[list == &y.causes          ? "causes"
            : list == &y.stationCauses ? "station_causes"
                                       : "not_tested_causes"] = causes;
    }
    for (const auto *b : {&y.stations, &y.operators, &y.slots}) {
        Json list = Json::array();
        for (const auto &e : *b)
            list.push_back({{"name", e.name},
                            {"runs", e.runs},
                            {"tested", e.tested},
                            {"passed", e.passed},
                            {"yield", share(e.passed, e.tested)}});
        doc[b == &y.stations ? "stations" : b == &y.operators ? "operators" : "slots"] = list;
    }
    Json times = Json::array();
    for (const auto &t : y.times)
        times.push_back(
            {{"name", t.name}, {"runs", t.count}, {"median", t.median}, {"p95", t.p95}});
    doc["times"] = times;
    Json ms = Json::array();
    for (const auto &m : y.measurements) {
        Json bins = Json::array();
        for (int b : m.bins)
            bins.push_back(b);
        ms.push_back({{"row", m.row},
                      {"name", m.name},
                      {"unit", m.unit},
                      {"count", m.count},
                      {"min", m.min},
                      {"median", m.median},
                      {"max", m.max},
                      {"mean", optionalJson(m.mean)},
                      {"stddev", optionalJson(m.stddev)},
                      {"low", optionalJson(m.low)},
                      {"high", optionalJson(m.high)},
                      {"limits_vary", m.limitsVary},
                      {"cpk", optionalJson(m.cpk)},
                      {"histogram", {{"low", m.binLow}, {"width", m.binWidth}, {"bins", bins}}},
                      {"axis",
                       {{"low", m.axisLow},
                        {"high", m.axisHigh},
                        {"low_limit_off", m.lowOffAxis},
                        {"high_limit_off", m.highOffAxis}}}});
    }
    doc["measurements"] = ms;
    Json checks = Json::array();
    for (const auto &c : y.checks)
        checks.push_back({{"row", c.row},
                          {"name", c.name},
                          {"unit", c.unit},
                          {"count", c.count},
                          {"misses", c.misses},
                          {"share", share(c.misses, c.count)},
                          {"expected", optionalJson(c.expected)},
                          {"expected_varies", c.expectedVaries}});
    doc["checks"] = checks;
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace station
