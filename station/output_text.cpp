// The text report: a line per row and the summary.
#include "format.h"
#include "output.h"

namespace factory {

// The result is padded to four and the seconds to seven with two decimals, so the details line up:
// "PASS    1.50 s  ...".
std::string rowLine(const Row &row) {
    return fmt("%-4s %7.2f s  %s", resultName(row.result), row.seconds, row.detail.c_str());
}

std::string summaryLine(const Record &rec) {
    int n[5] = {0, 0, 0, 0, 0};
    // The counts are indexed by the result's number, so the order of the Result values matters
    // here.
    for (const auto &r : rec.rows)
        n[static_cast<int>(r.result)]++;
    std::string s =
        fmt("%zu tests: %d passed, %d failed, %d done, %d skipped in %.2f s", rec.rows.size(), n[0],
            n[1], n[2], n[3], (rec.endMs - rec.startMs) / 1000.0);
    if (rec.outcome == Outcome::LinkLost)
        s += "; link to the daemon lost: " + rec.reason;
    return s;
}

} // namespace factory
