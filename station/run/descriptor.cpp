// What the kinds' entry parsers and describers share.
#include "run/descriptor.h"

#include "model/json_reader.h"

namespace station {

void parseNoParams(Reader &entry, const std::string &test, std::vector<TestSpec> *rows) {
    rows->push_back(makeSpec(test, test));
}

std::string describeNoParams(const TestSpec &row) { return ""; }

int entryHoldMs(Reader &entry) { return entry.integer("hold_ms", 0, 600000, false).value_or(500); }

std::string holdText(int ms) { return ", hold_ms " + std::to_string(ms); }

} // namespace station
