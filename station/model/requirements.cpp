// The profile's "requires": read from the profile, and checked against what the handset told.
#include "model/requirements.h"

#include "model/format.h"

#include <fnmatch.h>
#include <stdlib.h>

namespace station {

namespace {

// The whitespace around a text (the bridge's shell ends its lines with CR LF).
std::string stripped(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : ", ") + w;
    return out;
}

std::string factOf(const HandsetFacts &facts, const std::string &name) {
    for (const auto &p : facts.props)
        if (p.first == name)
            return p.second;
    return "";
}

} // namespace

bool patternMatches(const std::string &pattern, const std::string &value) {
    return fnmatch(pattern.c_str(), value.c_str(), 0) == 0;
}

std::vector<std::string> requiredProperties(const Requirements &r) {
    std::vector<std::string> names;
    if (!r.builds.empty())
        names.push_back(kBuildProperty);
    for (const auto &p : r.props) {
        bool seen = false;
        for (const std::string &n : names)
            seen = seen || n == p.first;
        if (!seen)
            names.push_back(p.first);
    }
    return names;
}

std::string requirementsUnmet(const Requirements &r, const HandsetFacts &facts) {
    std::vector<std::string> unmet;
    if (!r.builds.empty()) {
        std::string build = factOf(facts, kBuildProperty);
        bool ok = false;
        for (const std::string &p : r.builds)
            ok = ok || patternMatches(p, build);
        if (build.empty())
            unmet.push_back(std::string("the handset names no build (") + kBuildProperty +
                            "), the profile's: " + joined(r.builds));
        else if (!ok)
            unmet.push_back("build " + serialShown(build) +
                            " is not one of the profile's: " + joined(r.builds));
    }
    for (const auto &p : r.props) {
        std::string v = factOf(facts, p.first);
        if (patternMatches(p.second, v))
            continue;
        unmet.push_back(p.first + (v.empty() ? " is not set" : " is " + serialShown(v)) +
                        ", the profile's: " + p.second);
    }
    if (r.batteryMinPercent) {
        std::string said = stripped(facts.capacity);
        bool digits = !said.empty() && said.size() <= 3 &&
                      said.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) {
            // What the shell said of the file (its complaint, or a text that is no percentage).
            std::string why = said;
            size_t colon = why.rfind(": ");
            if (why.compare(0, 4, "cat:") == 0 && colon != std::string::npos)
                why = why.substr(colon + 2);
            unmet.push_back(
                std::string("the handset tells no battery capacity (") + kBatteryCapacityFile +
                ": " + (why.empty() ? std::string("empty") : serialEscaped(shortName(why))) + ")");
        } else if (atoi(said.c_str()) < *r.batteryMinPercent) {
            unmet.push_back("battery at " + said + "%, below the profile's " +
                            std::to_string(*r.batteryMinPercent) + "%");
        }
    }
    std::string out;
    for (const std::string &u : unmet)
        out += (out.empty() ? "" : "; ") + u;
    return out;
}

} // namespace station
