// Yield over the stored runs: handsets seen, first-pass and final yield, runs per hour, the
// failing tests in order of failures (and the rows left unanswered, apart: no pass, no failure),
// what each run that did not pass is put down to, the runs per station, operator and slot, each
// test's time and first-attempt yield, retests and retries, each measurement's statistics with its
// process capability, and how often each check missed. Every run that did not pass is put down
// to the handset (a failed row), the station (a lost link, an abort, a serial refused) or nothing
// tested (the handset not fit or not due): only the handset's causes give a verdict on the
// handset, and only runs with one (a pass or a failed row) count in the yields, the failing tests,
// the measurements and the times; the others are tables of their own, by their reason. A yield is
// of one mode: production's runs (the default), engineering's, or the golden handsets'. Runs are
// placed by their start, or by their import when their clock was not to be trusted. One
// computation; the text table, the JSON document and the page read its result. Times are shown in
// UTC.
#pragma once

#include "model/record.h"
#include "store/store.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace station {

// The runs a yield is of: production's (no golden handset's), engineering's (no golden
// handset's), or the golden handsets' runs of either mode.
enum class YieldMode { Production, Engineering, Golden };
const char *yieldModeName(YieldMode m); // "production", "engineering", "golden"
std::optional<YieldMode> yieldModeFromName(const std::string &name);

struct YieldQuery {
    std::string profile, station;            // "" for all
    std::optional<int64_t> sinceMs, untilMs; // the window: since <= start < until
    YieldMode mode = YieldMode::Production;
};

struct FailingTest {
    std::string name; // the row's name, "gpio[5]"
    int failures = 0;
    int ran = 0; // runs that ran the row (PASS, FAIL or DONE)
    // Runs whose question in the row got no answer and that did not fail it (DONE): neither a
    // pass nor a failure, counted apart (an unanswered row that failed is among the failures).
    int unanswered = 0;
    int passed = 0; // ran, neither failed nor unanswered
    // Runs whose first attempt at the row failed (a row that passed on a retry among them), and
    // the attempts made again.
    int firstFailed = 0, retries = 0;
    std::string cause; // the most common failing measurement, else the most common detail
    int causeCount = 0;
    bool causeIsMeasurement = false;
};

struct MeasurementStats {
    std::string row, name, unit;
    int count = 0;
    double min = 0, median = 0, max = 0;
    // None for a constant (every value the same: no spread to speak of).
    std::optional<double> mean, stddev; // stddev: of the sample (n-1)
    std::optional<double> low, high;    // the limits, when the same in every run
    bool limitsVary = false;
    std::optional<double> cpk; // none without a limit, with varying limits, for a constant
    double binLow = 0, binWidth = 1;
    std::vector<int> bins; // a histogram over [binLow, binLow + bins * binWidth)
    // The histogram's axis: the data with a margin, and each limit near enough to be read with
    // it; a limit far from the data is off the axis (named, not drawn).
    double axisLow = 0, axisHigh = 1;
    bool lowOffAxis = false, highOffAxis = false;
};

// A check (limits that ask for one exact value: a key code, an I2C value): its values are right
// or wrong, so it is counted, not measured: how often it missed, no statistics.
struct CheckStats {
    std::string row, name, unit;
    int count = 0, misses = 0;
    std::optional<double> expected; // the value asked, when the same in every run
    bool expectedVaries = false;
};

// A test's time over the runs that ran it: where the takt time goes.
struct TestTime {
    std::string name;
    int count = 0;
    double median = 0, p95 = 0; // seconds
};

// One of a cause's latest runs, with its attachments' names (the evidence to look at first).
struct CauseRun {
    std::string runId, serial;
    int64_t placedMs = 0;
    std::vector<std::string> attachments; // the names, in the run's order
};

// A cause's latest runs kept (the page lists them).
constexpr size_t kYieldCauseRuns = 3;

// What runs that did not pass are put down to (runCause), in the run's category: a handset's
// failed run by its first failure, the station's and the not-tested ones by their reason.
struct CauseCount {
    std::string cause;
    CauseCategory category = CauseCategory::Handset;
    int runs = 0;
    std::vector<CauseRun> latest; // the latest first, at most kYieldCauseRuns
};

// Each test (row) that ran in a run with a verdict on the handset: its first attempts that
// passed (a row that failed first and passed on a retry is a first-attempt failure), its
// passes in the end, and the attempts made again.
struct TestYield {
    std::string name;
    int ran = 0, firstPassed = 0, passed = 0, retries = 0;
};

// The runs of one station, operator or slot (fixture).
struct Breakdown {
    std::string name;
    int runs = 0, tested = 0, passed = 0; // tested: with a verdict on the handset; passed: of them
};

// Handsets by the retests they had: `handsets` serials were run `retests` times again after
// their first run with a verdict.
struct RetestCount {
    int retests = 0, handsets = 0;
};

// Runs and passes per hour of the window, for the yield over time.
struct HourPoint {
    int64_t hourMs = 0;
    int runs = 0, tested = 0, passed = 0;
};

struct YieldReport {
    std::string store;
    YieldQuery query;
    int runs = 0;
    int stationRuns = 0;      // runs the station ended or refused: a lost link, an abort, a refusal
    int notTestedRuns = 0;    // runs not tested: the handset not fit or not due (nothing ran)
    int clockSuspect = 0;     // runs placed by their import, their own clock not to be trusted
    int handsets = 0;         // distinct serials with a verdict (a run that passed or failed a row)
    int untestedHandsets = 0; // serials without a verdict: every run the station's or not tested
    int firstPassed = 0;      // serials whose earliest run with a verdict passed
    int finalPassed = 0;      // serials whose latest run with a verdict passed
    int retests = 0;          // runs with a verdict after each serial's first
    std::vector<RetestCount> retestCounts; // by the retests, fewest first (none included)
    int retries = 0;                       // the rows' attempts made again within their runs
    int unserialRuns = 0; // runs without a serial with a verdict on the handset, counted apart
    int unserialPassed = 0;
    int64_t firstMs = 0, lastMs = 0; // the earliest and latest start seen
    double runsPerHour = 0;          // over the window (at least an hour)
    std::vector<HourPoint> hours;
    std::vector<FailingTest> failing;
    std::vector<CauseCount> causes; // the handset's, the most runs first (the Pareto's)
    std::vector<CauseCount> stationCauses, notTestedCauses; // the most runs first
    std::vector<TestYield> tests;                           // by name
    std::vector<Breakdown> stations, operators, slots;
    std::vector<TestTime> times;                // in the order of the tests' names
    std::vector<MeasurementStats> measurements; // the checks apart
    std::vector<CheckStats> checks;
};

// Computes the yield of the runs in the query's window; false on a fault.
[[nodiscard]] bool yieldCompute(Store &s, const YieldQuery &q, YieldReport *out,
                                std::string *error);

// The names the store holds runs under, in order, at any time: its profiles, or with `stations`
// its stations (a filter naming another finds nothing). False on a fault.
[[nodiscard]] bool yieldNames(Store &s, bool stations, std::vector<std::string> *out,
                              std::string *error);

// Process capability from the statistics and the limits (none: nullopt).
std::optional<double> yieldCpk(double mean, double stddev, std::optional<double> low,
                               std::optional<double> high);

std::string yieldText(const YieldReport &y);
std::string yieldJson(const YieldReport &y);
// The self-contained page (Chart.js embedded).
std::string yieldHtml(const YieldReport &y);

} // namespace station
