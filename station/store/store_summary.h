// The yield's summary tables, kept as runs are stored (store_summary.cpp).
#pragma once

#include "store/store.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace store {

// The start of the UTC hour that holds `ms`.
int64_t summaryHour(int64_t ms);

// Adds a run to the summaries, inside the caller's transaction; false with db.error().
bool summaryAdd(Db &db, const factory::Record &rec);

// Makes one hour's summaries of a profile and station again from its runs (after a removal).
bool summaryRebuild(Store &s, const std::string &profile, const std::string &station,
                    int64_t hourMs, std::string *error);

// Makes the summaries of every run held (the migration that brings them).
bool summaryBuildAll(Store &s, std::string *error);

// The values' text: "v,v,...," with each value exact (the shortest of 15 or 17 digits).
void summaryAppendValue(std::string *vals, double v);
void summaryParseValues(const std::string &vals, std::vector<double> *out);

} // namespace store
