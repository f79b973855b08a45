// The JSON report, schema 2: the run's identity, its outcome and why it ended early, and a row
// per test with its measurements (checks marked), its attributes and the replies it got.
#include "model/format.h"
#include "report/output.h"

#include <nlohmann/json.hpp>

namespace station {

// Turns a finished run record into one JSON text and tallies its rows by result. reportJson fills
// the document top down: identity and outcome first, then one object per row, then the summary
// from countRows, which the text report's summary line uses too. Nothing here alters the record,
// so its outcome and exit status must be settled beforehand.
RowCounts countRows(const Record &rec) {
    RowCounts n;
    for (const auto &r : rec.rows) {
        switch (r.result) {
        case Result::Pass:
            n.passed++;
            break;
        case Result::Fail:
            n.failed++;
            break;
        case Result::Done:
            n.done++;
            break;
        case Result::Skip:
            n.skipped++;
            break;
        case Result::Aborted:
            n.aborted++;
            break;
        }
    }
    return n;
}

std::string reportJson(const Record &rec) {
    using Json = nlohmann::ordered_json;
    Json doc;
    doc["schema"] = kReportSchema;
    doc["run_id"] = rec.runId;
    doc["requester"] = rec.requesterVersion;
    doc["daemon"] = rec.daemonVersion;
    doc["profile"] = {{"name", rec.profileName}, {"sha256", rec.profileSha256}};
    doc["station"] = {{"name", rec.stationName}, {"sha256", rec.stationSha256}};
    if (!rec.testerIdn.empty() || !rec.pathLossSha256.empty())
        doc["rf"] = {{"tester", rec.testerIdn}, {"path_loss_sha256", rec.pathLossSha256}};
    doc["serial"] = rec.serial;
    if (!rec.handsetSerial.empty())
        doc["handset_serial"] = rec.handsetSerial;
    if (!rec.bridgeSerial.empty())
        doc["bridge_serial"] = rec.bridgeSerial;
    doc["operator"] = rec.operatorName;
    doc["mode"] = runModeName(rec.mode);
    if (rec.golden)
        doc["golden"] = {{"accepted", rec.goldenAccepted}, {"check", rec.goldenCheck}};
    if (!rec.slot.empty())
        doc["slot"] = rec.slot;
    doc["start"] = utcIso(rec.startMs, true);
    doc["end"] = utcIso(rec.endMs, true);
    doc["seconds"] = (rec.endMs - rec.startMs) / 1000.0;
    doc["outcome"] = outcomeName(rec.outcome);
    doc["exit_status"] = rec.exitStatus;
    doc["reason"] = rec.reason;
    Json tests = Json::array();
    for (const auto &r : rec.rows) {
        Json measurements = Json::array();
        for (const auto &m : r.measurements) {
            Json j;
            j["name"] = m.name;
            j["value"] = m.value;
            j["unit"] = m.unit;
            if (m.low)
                j["low"] = *m.low;
            if (m.high)
                j["high"] = *m.high;
            j["outcome"] = measurementOutcomeName(m.outcome);
            j["check"] = m.check;
            measurements.push_back(j);
        }
        Json attributes = Json::array();
        for (const auto &a : r.attributes)
            attributes.push_back({{"name", a.name}, {"value", a.value}});
        Json replies = Json::array();
        for (const auto &e : r.replies)
            replies.push_back({{"subcommand", e.sub},
                               {"payload", hexBytes(e.payload)},
                               {"result", e.result},
                               {"data", hexBytes(e.data)}});
        Json row = {{"position", r.position},         {"name", r.name},       {"test", r.test},
                    {"result", resultName(r.result)}, {"seconds", r.seconds}, {"detail", r.detail},
                    {"attempts", r.attempts}};
        // Only on a row whose question got no answer.
        if (r.unanswered)
            row["unanswered"] = true;
        row["measurements"] = measurements;
        row["attributes"] = attributes;
        row["replies"] = replies;
        tests.push_back(row);
    }
    doc["tests"] = tests;
    RowCounts n = countRows(rec);
    doc["summary"] = {{"passed", n.passed},
                      {"failed", n.failed},
                      {"done", n.done},
                      {"skipped", n.skipped},
                      {"aborted", n.aborted}};
    doc["link_lost"] = rec.outcome == Outcome::LinkLost;
    if (rec.outcome == Outcome::LinkLost)
        doc["link_error"] = rec.reason;
    // What the run kept (the files beside the report) and what it could not.
    Json attachments = Json::array();
    for (const auto &a : rec.attachments)
        attachments.push_back({{"name", a.name},
                               {"type", a.mediaType},
                               {"size", a.bytes.size()},
                               {"sha256", a.sha256}});
    doc["attachments"] = attachments;
    doc["notes"] = rec.notes;
    // Invalid UTF-8 in a detail or a name (bytes a reply carried) is replaced, not refused.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace station
