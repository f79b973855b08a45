// Yield over the stored runs: handsets seen, first-pass and final yield, runs per hour, the
// failing tests in order of failures, and each measurement's statistics with its process
// capability. One computation; the text table, the JSON document and the page read its result.
#pragma once

#include "store/store.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace store {

struct YieldQuery {
    std::string profile, station;            // "" for all
    std::optional<int64_t> sinceMs, untilMs; // the window: since <= start < until
};

struct FailingTest {
    std::string name; // the row's name, "gpio[5]"
    int failures = 0;
    int ran = 0;       // runs that ran the row (PASS, FAIL or DONE)
    std::string cause; // the most common failing measurement, else the most common detail
    int causeCount = 0;
    bool causeIsMeasurement = false;
};

struct MeasurementStats {
    std::string row, name, unit;
    int count = 0;
    double min = 0, median = 0, max = 0, mean = 0, stddev = 0; // stddev: of the sample (n-1)
    std::optional<double> low, high; // the limits, when the same in every run
    bool limitsVary = false;
    std::optional<double> cpk; // none without a limit, with varying limits or stddev 0
    double binLow = 0, binWidth = 1;
    std::vector<int> bins; // a histogram over [binLow, binLow + bins * binWidth)
};

// Runs and passes per hour of the window, for the yield over time.
struct HourPoint {
    int64_t hourMs = 0;
    int runs = 0, passed = 0;
};

struct YieldReport {
    std::string store;
    YieldQuery query;
    int runs = 0;
    int handsets = 0;     // distinct serials
    int firstPassed = 0;  // serials whose earliest run in the window passed
    int finalPassed = 0;  // serials whose latest run passed
    int unserialRuns = 0; // runs without a serial, counted apart
    int unserialPassed = 0;
    int64_t firstMs = 0, lastMs = 0; // the earliest and latest start seen
    double runsPerHour = 0;          // over the window (at least an hour)
    std::vector<HourPoint> hours;
    std::vector<FailingTest> failing;
    std::vector<MeasurementStats> measurements;
};

// Computes the yield of the runs in the query's window; false on a fault.
[[nodiscard]] bool yieldCompute(Store &s, const YieldQuery &q, YieldReport *out,
                                std::string *error);

// Process capability from the statistics and the limits (none: nullopt).
std::optional<double> yieldCpk(double mean, double stddev, std::optional<double> low,
                               std::optional<double> high);

std::string yieldText(const YieldReport &y);
std::string yieldJson(const YieldReport &y);
// The self-contained page (Chart.js embedded).
std::string yieldHtml(const YieldReport &y);

} // namespace store
