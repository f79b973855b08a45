// The tester's templates, the path loss interpolation, the channels' frequencies.
#include "model/rf_file.h"

#include "model/format.h"

#include <stdlib.h>

#include <set>

namespace station {

const TesterCommand kTesterCommands[7] = {
    {"select", false},      {"configure", false},   {"measure_power", true}, {"measure_evm", true},
    {"measure_ferr", true}, {"measure_mask", true}, {"send_frames", false},
};

namespace {

const char *const kPlaceholders[] = {"port",      "freq_mhz", "channel", "bandwidth_mhz",
                                     "level_dbm", "count",    "rate"};

bool knownPlaceholder(const std::string &name) {
    for (const char *p : kPlaceholders)
        if (name == p)
            return true;
    return false;
}

// Calls `each` with every placeholder's name and place; false at the first unbalanced brace
// (*why says which).
template <class F> bool eachPlaceholder(const std::string &t, std::string *why, F each) {
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '}') {
            *why = fmt("a \"}\" at column %zu closes no \"{\"", i + 1);
            return false;
        }
        if (t[i] != '{')
            continue;
        size_t end = t.find_first_of("{}", i + 1);
        if (end == std::string::npos || t[end] != '}') {
            *why = fmt("the \"{\" at column %zu is not closed", i + 1);
            return false;
        }
        each(t.substr(i + 1, end - i - 1), i, end);
        i = end;
    }
    return true;
}

} // namespace

std::string templateFault(const std::string &tmpl, bool query) {
    std::string t = tmpl;
    if (t.find_first_not_of(' ') == std::string::npos)
        return "an empty command";
    for (char c : t)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
            return "a control character (one template is one command line)";
    std::string why, unknown;
    bool anyUnknown = false;
    if (!eachPlaceholder(t, &why, [&](const std::string &name, size_t, size_t) {
            if (!anyUnknown && !knownPlaceholder(name))
                unknown = name, anyUnknown = true;
        }))
        return why;
    if (anyUnknown) {
        std::string known;
        for (const char *p : kPlaceholders)
            known += std::string(known.empty() ? "" : " ") + "{" + p + "}";
        return "unknown placeholder {" + shortName(unknown) + "} (known: " + known + ")";
    }
    // A query's header ends in "?" (its parameters may follow); a command has none.
    size_t space = t.find(' ');
    std::string header = t.substr(0, space);
    bool asks = header.find('?') != std::string::npos;
    if (query && !asks)
        return "a query, its header ending in \"?\", expected";
    if (!query && asks)
        return "a command, not a query (its header ends in \"?\"), expected";
    return "";
}

std::string templateExpand(const std::string &tmpl, const TemplateValues &values) {
    std::string out, why;
    size_t from = 0;
    eachPlaceholder(tmpl, &why, [&](const std::string &name, size_t open, size_t close) {
        out += tmpl.substr(from, open - from);
        auto it = values.find(name);
        if (it != values.end())
            out += it->second;
        from = close + 1;
    });
    out += tmpl.substr(from);
    return out;
}

bool pathLossAt(const PathLoss &table, double mhz, double *db) {
    const auto &p = table.points;
    if (p.empty() || mhz < p.front().first || mhz > p.back().first)
        return false;
    for (size_t i = 0; i < p.size(); i++) {
        if (mhz == p[i].first) {
            *db = p[i].second;
            return true;
        }
        if (i + 1 < p.size() && mhz < p[i + 1].first) {
            double f = (mhz - p[i].first) / (p[i + 1].first - p[i].first);
            *db = p[i].second + f * (p[i + 1].second - p[i].second);
            return true;
        }
    }
    return false;
}

int channelMhz(int channel) {
    if (channel >= 1 && channel <= 13)
        return 2407 + 5 * channel;
    if (channel == 14)
        return 2484;
    if (channel >= 32 && channel <= 177)
        return 5000 + 5 * channel;
    return 0;
}

} // namespace station
