// The station file's production keys: "approved_profiles" and "golden".
#include "model/station_golden.h"

#include <ctype.h>

#include <algorithm>

namespace station {

namespace {

// A SHA-256 as the requester writes one: 64 lower-case hex digits.
bool sha256Text(const std::string &s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The directory of the file `file` names, with its slash ("" for a file in this one).
std::string dirOf(const std::string &file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

} // namespace

void readApproved(const Json &list, const std::string &file, Station *s, std::string *error) {
    s->approvedGiven = true;
    for (size_t i = 0; i < list.size(); i++) {
        if (!list[i].is_string() || !sha256Text(list[i].get<std::string>())) {
            *error = file + ": approved_profiles[" + std::to_string(i) +
                     "]: expected a profile's SHA-256 (64 lower-case hex digits, as requester "
                     "list shows it)";
            return;
        }
        s->approvedProfiles.push_back(list[i].get<std::string>());
    }
}

void readGolden(const Json &golden, const std::string &file, GoldenSettings *out,
                std::string *error) {
    Reader r(golden, file + ": golden", error);
    r.numbersOnly();
    const Json *serials = r.array("serials", true);
    std::string profile = r.text("profile", true).value_or("");
    out->everyH = r.integer("every_h", 1, 24 * 366, false).value_or(0);
    const Json *tolerance = r.object("tolerance", false);
    r.finish();
    if (!error->empty())
        return;
    for (size_t i = 0; serials && i < serials->size(); i++) {
        const Json &v = (*serials)[i];
        if (!v.is_string() || v.get<std::string>().empty())
            return r.fault("serials", "expected serials, each a text");
        out->serials.push_back(v.get<std::string>());
    }
    if (out->serials.empty())
        return r.fault("serials", "expected at least one serial");
    if (profile.empty())
        return r.fault("profile", "expected the golden profile's file");
    out->profile = profile[0] == '/' ? profile : dirOf(file) + profile;
    for (auto it = tolerance ? tolerance->begin() : Json::const_iterator();
         tolerance && it != tolerance->end(); ++it) {
        if (!it.value().is_number() || it.value().get<double>() < 0)
            return r.fault("tolerance",
                           "\"" + shortName(it.key()) +
                               "\": expected a number of at least 0 (the measurement's "
                               "units either side of the reference)");
        out->tolerance.push_back({it.key(), it.value().get<double>()});
    }
}

bool goldenSerial(const Station &station, const std::string &serial) {
    const auto &g = station.golden.serials;
    return !serial.empty() && std::find(g.begin(), g.end(), serial) != g.end();
}

std::string profileUnapproved(const Profile &profile, const Station &station) {
    const auto &a = station.approvedProfiles;
    if (!station.approvedGiven || std::find(a.begin(), a.end(), profile.hash) != a.end())
        return "";
    return "profile " + profile.name + " (sha256 " +
           (profile.hash.empty() ? std::string("none: the built-in profile") : profile.hash) +
           ") is not one of the station's approved profiles: production runs only those "
           "(--mode engineering for a trial)";
}

} // namespace station
