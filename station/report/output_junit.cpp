// The JUnit XML report: the run as one testsuite, a testcase per row.
#include "model/attach_name.h"
#include "model/format.h"
#include "model/utf8.h"
#include "report/output.h"

namespace station {

namespace {

// `s` as XML 1.0 character data or an attribute value (quoted with "): the markup characters
// as references, what XML can't hold (control characters, U+FFFE, U+FFFF, bytes that are no
// UTF-8) as U+FFFD; in an attribute, tabs and line ends as references, which keep them.
std::string xmlEscape(const std::string &s, bool attribute) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t from = i;
        long c = utf8Next(s, &i);
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"' && attribute)
            out += "&quot;";
        else if ((c == '\t' || c == '\n' || c == '\r') && attribute)
            out += fmt("&#%ld;", c);
        else if (c == '\r')
            out += "&#13;";
        else if (c < 0 || (c < 0x20 && c != '\t' && c != '\n') || c == 0xfffe || c == 0xffff)
            out += "\xef\xbf\xbd";
        else
            out.append(s, from, i - from);
    }
    return out;
}

std::string attr(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + xmlEscape(value, true) + "\"";
}

// Seconds as JUnit has them; never below 0 (a wall clock set back during the run).
std::string number(double v) { return fmt("%.3f", v > 0 ? v : 0.0); }

// A measurement as the system-out shows it: "level[0] = 5657 (1000..20000) pass".
std::string measurementLine(const Measurement &m) {
    std::string s = m.name + " = " + fmt("%g", m.value);
    if (!m.unit.empty())
        s += " " + m.unit;
    if (m.low || m.high)
        s += " (" + (m.low ? fmt("%g", *m.low) : std::string()) + ".." +
             (m.high ? fmt("%g", *m.high) : std::string()) + ")";
    s += m.outcome == Result::Fail ? " fail" : " pass";
    return s;
}

// The rows that carry the run's error when it did not end on its own (aborted, the link lost
// or never made, its serial refused): the rows its end cut short, else the first row left out,
// else the first row.
std::vector<bool> errorRows(const Record &rec) {
    std::vector<bool> error(rec.rows.size(), false);
    if (rec.outcome == Outcome::Pass || rec.outcome == Outcome::Fail)
        return error;
    bool any = false;
    for (size_t i = 0; i < rec.rows.size(); i++)
        if (rec.rows[i].cutShort)
            error[i] = any = true;
    for (size_t i = 0; i < rec.rows.size() && !any; i++)
        if (rec.rows[i].attempts == 0)
            error[i] = any = true;
    if (!any && !rec.rows.empty())
        error[0] = true;
    return error;
}

} // namespace

std::string reportJunit(const Record &rec) { return reportJunit(rec, ""); }

std::string reportJunit(const Record &rec, const std::string &attachmentDir) {
    std::vector<bool> error = errorRows(rec);
    int errors = 0, failures = 0, skipped = 0;
    for (size_t i = 0; i < rec.rows.size(); i++) {
        Result r = rec.rows[i].result;
        if (error[i])
            errors++;
        else if (r == Result::Fail)
            failures++;
        else if (r == Result::Skip || r == Result::Aborted)
            skipped++;
    }
    int tests = static_cast<int>(rec.rows.size());
    double seconds = (rec.endMs - rec.startMs) / 1000.0;
    // Runs of many handsets stay apart on a CI server: the suite names the profile and the
    // serial, each case's class the profile.
    std::string profile = rec.profileName.empty() ? "factory run" : rec.profileName;
    std::string suite = profile + (rec.serial.empty() ? "" : " " + rec.serial);
    std::string counts = attr("tests", std::to_string(tests)) +
                         attr("failures", std::to_string(failures)) +
                         attr("errors", std::to_string(errors)) +
                         attr("skipped", std::to_string(skipped)) + attr("time", number(seconds));

    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites" + attr("name", "requester run") + counts + ">\n";
    x += "  <testsuite" + attr("name", suite) + counts +
         attr("timestamp", utcIso(rec.startMs, true)) + attr("hostname", rec.stationName) + ">\n";
    x += "    <properties>\n";
    const std::pair<const char *, std::string> props[] = {
        {"schema", std::to_string(kReportSchema)},
        {"run_id", rec.runId},
        {"requester", rec.requesterVersion},
        {"daemon", rec.daemonVersion},
        {"profile", rec.profileName},
        {"profile_sha256", rec.profileSha256},
        {"station", rec.stationName},
        {"station_sha256", rec.stationSha256},
        {"serial", rec.serial},
        {"operator", rec.operatorName},
        {"start", utcIso(rec.startMs, true)},
        {"end", utcIso(rec.endMs, true)},
        {"outcome", outcomeName(rec.outcome)},
        {"exit_status", std::to_string(rec.exitStatus)},
    };
    for (const auto &p : props)
        x += "      <property" + attr("name", p.first) + attr("value", p.second) + "/>\n";
    if (!rec.reason.empty())
        x += "      <property" + attr("name", "reason") + attr("value", rec.reason) + "/>\n";
    x += "    </properties>\n";
    for (size_t i = 0; i < rec.rows.size(); i++) {
        const Row &r = rec.rows[i];
        x += "    <testcase" + attr("name", r.name) + attr("classname", profile + "." + r.test) +
             attr("time", number(r.seconds)) + ">\n";
        if (error[i])
            x += "      <error" + attr("message", r.detail.empty() ? rec.reason : r.detail) +
                 attr("type", outcomeName(rec.outcome)) + "/>\n";
        else if (r.result == Result::Fail)
            x += "      <failure" + attr("message", r.detail) + "/>\n";
        else if (r.result == Result::Skip)
            x += "      <skipped/>\n";
        else if (r.result == Result::Aborted)
            x += "      <skipped message=\"aborted\"/>\n";
        std::string out = r.detail + "\n";
        if (r.attempts > 1)
            out += fmt("attempts: %d\n", r.attempts);
        for (const auto &m : r.measurements)
            out += measurementLine(m) + "\n";
        for (const auto &a : r.attributes)
            out += a.name + ": " + a.value + "\n";
        x += "      <system-out>" + xmlEscape(out, false) + "</system-out>\n";
        x += "    </testcase>\n";
    }
    // The run's attachments as files beside the report, a line each as CI servers read them.
    std::string files;
    for (const auto &a : rec.attachments)
        if (!attachmentDir.empty() && attachmentNameSafe(a.name))
            files += "[[ATTACHMENT|" + attachmentDir + "/" + a.name + "]]\n";
    if (!files.empty())
        x += "    <system-out>" + xmlEscape(files, false) + "</system-out>\n";
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

} // namespace station
