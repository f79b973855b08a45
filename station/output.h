// The outputs of a finished run: each reads the run record and writes nothing back into it.
#pragma once

#include "record.h"

#include <string>

namespace factory {

// A measurement's limits as the text shows them: "1000..20000", "expected 115", "at least 4",
// "at most 3".
std::string limitsText(const Measurement &m);

// Text: a line per row as it ends, and the summary line.
std::string rowLine(const Row &row);
std::string summaryLine(const Record &rec);

// The JSON report.
std::string reportJson(const Record &rec);

} // namespace factory
