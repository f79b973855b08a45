// The text report: a line per row, with its measured values against their limits, and the
// summary.
#include "model/format.h"
#include "report/output.h"

namespace station {

// Formats limits, rows and the run summary for people to read, each returned without a line end.
// rowLine calls limitsText for its bracketed part, and the runner's settle does so when a
// measurement fails a row. Measured values and limits go through %g, which keeps six significant
// digits: 1234567 shows as 1.23457e+06.
std::string limitsText(const Measurement &m) {
    if (m.low && m.high)
        return *m.low == *m.high ? fmt("expected %g", *m.low) : fmt("%g..%g", *m.low, *m.high);
    if (m.low)
        return fmt("at least %g", *m.low);
    if (m.high)
        return fmt("at most %g", *m.high);
    return "";
}

std::string rowLine(const Row &row) {
    std::string s =
        fmt("%-4s %7.2f s  %s", resultName(row.result), row.seconds, row.detail.c_str());
    std::string limited;
    for (const auto &m : row.measurements) {
        if (!m.low && !m.high)
            continue;
        // Two entries read like "a 5657 (1000..20000); b 3 mV (at least 5) FAIL".
        limited += fmt("%s%s %g%s%s (%s)%s", limited.empty() ? "" : "; ", m.name.c_str(), m.value,
                       m.unit.empty() ? "" : " ", m.unit.c_str(), limitsText(m).c_str(),
                       m.outcome == Result::Fail ? " FAIL" : "");
    }
    if (!limited.empty())
        s += "  [" + limited + "]";
    return s;
}

std::string summaryLine(const Record &rec) {
    RowCounts n = countRows(rec);
    std::string s = fmt("%zu tests: %d passed, %d failed, %d done, %d skipped", rec.rows.size(),
                        n.passed, n.failed, n.done, n.skipped);
    if (n.aborted > 0)
        s += fmt(", %d aborted", n.aborted);
    s += fmt(" in %.2f s", (rec.endMs - rec.startMs) / 1000.0);
    if (rec.outcome == Outcome::LinkLost)
        s += "; link to the daemon lost: " + rec.reason;
    else if (rec.outcome == Outcome::Aborted || rec.outcome == Outcome::Refused ||
             rec.outcome == Outcome::NotTested || rec.outcome == Outcome::StationFault)
        s += "; " + rec.reason;
    return s;
}

std::vector<std::string> keptLines(const Record &rec) {
    std::vector<std::string> lines;
    if (!rec.attachments.empty()) {
        std::string l = "kept:";
        for (size_t i = 0; i < rec.attachments.size(); i++)
            l += fmt("%s %s (%zu bytes)", i ? "," : "", rec.attachments[i].name.c_str(),
                     rec.attachments[i].bytes.size());
        lines.push_back(l);
    }
    for (const std::string &n : rec.notes)
        lines.push_back("note: " + n);
    return lines;
}

} // namespace station
