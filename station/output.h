// The outputs of a finished run: each reads the run record and writes nothing back into it.
#pragma once

#include "record.h"

#include <string>

namespace factory {

// Text: a line per row as it ends, and the summary line.
std::string rowLine(const Row &row);
std::string summaryLine(const Record &rec);

// The JSON report.
std::string reportJson(const Record &rec);

} // namespace factory
