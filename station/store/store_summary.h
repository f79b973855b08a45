// The yield's summary tables, kept as runs are stored (store_summary.cpp).
#pragma once

#include "model/record.h"
#include "store/store_db.h"

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace station {

// The length of a summary's hour.
constexpr int64_t kSummaryHourMs = 3600000;

// The start of the UTC hour that holds `ms`.
int64_t summaryHour(int64_t ms);

// What a row's failure is put down to: a failing measurement, named, or else the row's detail
// (hour_causes.measurement 1 or 0). In this order: the details first, each kind by its text.
struct FailureCause {
    bool measurement = false;
    std::string text; // the measurement's name, or the detail
    bool operator<(const FailureCause &o) const {
        return measurement != o.measurement ? o.measurement : text < o.text;
    }
};

// Whether the summaries hold a run: production's, no golden handset's, with a verdict on the
// handset (a pass or a failed row). The others' rows are the yield's to read from the runs.
bool summaryHolds(const station::Record &rec);

// Adds a run to the summaries (nothing for one they don't hold), inside the caller's transaction;
// false with db.error().
bool summaryAdd(Db &db, const station::Record &rec);

// Removes one hour's summaries of a profile and station (to be made again from its runs, after a
// removal); false with db.error().
bool summaryClearHour(Db &db, const std::string &profile, const std::string &station,
                      int64_t hourMs);

// The values' text: "v,v,...," with each value exact (the shortest of 15 or 17 digits).
void summaryAppendValue(std::string *vals, double v);
void summaryParseValues(std::string_view vals, std::vector<double> *out);

} // namespace station
