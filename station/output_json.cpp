// The JSON report.
#include "format.h"
#include "output.h"

#include <nlohmann/json.hpp>

namespace factory {

std::string reportJson(const Record &rec) {
    using Json = nlohmann::ordered_json;
    // An ordered document writes its keys in the order they are set here, so moving a line moves
    // its key in the report.
    Json doc;
    doc["profile"] = {{"name", rec.profileName}, {"sha256", rec.profileSha256}};
    doc["station"] = rec.stationName;
    doc["serial"] = rec.serial;
    doc["daemon"] = rec.daemonVersion;
    doc["start"] = utcIso(rec.startMs, false);
    doc["seconds"] = (rec.endMs - rec.startMs) / 1000.0;
    // Made an array at once, so a run without rows gives [] and not null; the replies below
    // likewise.
    Json tests = Json::array();
    int n[5] = {0, 0, 0, 0, 0};
    for (const auto &r : rec.rows) {
        // The result's number is the index, so the summary below depends on the order of the
        // Result values.
        n[static_cast<int>(r.result)]++;
        Json replies = Json::array();
        for (const auto &e : r.replies)
            replies.push_back({{"subcommand", e.sub},
                               {"payload", hexBytes(e.payload)},
                               {"result", e.result},
                               {"data", hexBytes(e.data)}});
        tests.push_back({{"name", r.name},
                         {"result", resultName(r.result)},
                         {"seconds", r.seconds},
                         {"detail", r.detail},
                         {"replies", replies}});
    }
    doc["tests"] = tests;
    doc["summary"] = {{"passed", n[0]}, {"failed", n[1]}, {"done", n[2]}, {"skipped", n[3]}};
    doc["link_lost"] = rec.outcome == Outcome::LinkLost;
    // The key is there only for a lost link.
    if (rec.outcome == Outcome::LinkLost)
        doc["link_error"] = rec.reason;
    // dump throws on a string that isn't valid UTF-8, so the record's texts must be valid by now.
    return doc.dump(2) + "\n";
}

} // namespace factory
