// The outputs of a finished run: each reads the run record and writes nothing back into it.
#pragma once

#include "model/record.h"

#include <string>
#include <vector>

namespace station {

// A measurement's limits as the text shows them: "1000..20000", "expected 115", "at least 4",
// "at most 3".
std::string limitsText(const Measurement &m);

// Text: a line per row as it ends, and the summary line.
std::string rowLine(const Row &row);
std::string summaryLine(const Record &rec);
// What the run kept and its notes, a line each after the summary: "kept: daemon.log (2817
// bytes), props.txt (912 bytes)", "note: attachment kernel.txt: not readable: ...". None for a
// run that kept nothing and noted nothing.
std::vector<std::string> keptLines(const Record &rec);

// The rows by result.
struct RowCounts {
    int passed = 0, failed = 0, done = 0, skipped = 0, aborted = 0;
};
RowCounts countRows(const Record &rec);

// The JSON report ("schema": kReportSchema).
constexpr int kReportSchema = 2;
std::string reportJson(const Record &rec);

// The same run as JUnit XML: one testsuite with the run's identity as properties, a testcase
// per row (FAIL a failure, SKIP skipped, ABORTED skipped "aborted", PASS and DONE passed), the
// row's detail and measurements in its system-out.
std::string reportJunit(const Record &rec);
// The same, naming the run's attachments in the suite's system-out as the paths of their files
// in `attachmentDir` ("[[ATTACHMENT|DIR/daemon.log]]"), where the reports' folder holds them
// ("": none named).
std::string reportJunit(const Record &rec, const std::string &attachmentDir);

// The report files (output_file.cpp). checkOutputs, before anything runs: each path can be
// created (its directory exists and takes a new file, and it is no directory itself); false
// with "PATH: reason" for the first that can't. writeOutput writes `text` to a temporary name
// in the path's directory and renames it, so that a crash never leaves half a report; false
// with "PATH: reason".
[[nodiscard]] bool checkOutputs(const std::vector<std::string> &paths, std::string *error);
[[nodiscard]] bool writeOutput(const std::string &path, const std::string &text,
                               std::string *error);

} // namespace station
