// The tester's templates and the path loss tables of the station file.
#include "model/rf_file.h"

#include "model/rf_read.h"

#include "model/profile.h"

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

void readTester(const Json &value, const std::string &file, TesterSpec *out, std::string *error) {
    Reader r(value, file + ": tester", error);
    r.numbersOnly();
    std::string address = r.text("address", true).value_or("");
    out->timeoutMs = r.integer("timeout_ms", 1, 600000, false).value_or(out->timeoutMs);
    const Json *commands = r.object("commands", true);
    r.finish();
    if (!error->empty())
        return;
    std::string host;
    int port = 0;
    if (!parseViewAddress(address, &host, &port) || host.empty() || port == 0)
        return r.fault("address", "expected \"HOST:PORT\", got \"" + shortName(address) + "\"");
    out->host = host;
    out->port = port;
    Reader c(*commands, file + ": tester: commands", error);
    for (const TesterCommand &k : kTesterCommands) {
        std::optional<std::string> t = c.text(k.key, true);
        if (!t)
            return;
        std::string why = templateFault(*t, k.query);
        if (!why.empty())
            return c.fault(k.key, "\"" + shortName(*t) + "\": " + why);
        out->commands[k.key] = *t;
    }
    c.finish();
}

void readPathLoss(const Json &value, const std::string &file, std::map<std::string, PathLoss> *out,
                  std::string *error) {
    Reader r(value, file + ": path_loss_db", error);
    if (!error->empty())
        return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string where = file + ": path_loss_db: key \"" + shortName(it.key()) + "\": ";
        const Json &list = it.value();
        if (!list.is_array() || list.empty()) {
            *error = where + "expected a table [[MHz, dB], ...] of at least one point";
            return;
        }
        PathLoss table;
        for (size_t i = 0; i < list.size(); i++) {
            const Json &pt = list[i];
            std::string at = where + "point " + std::to_string(i + 1) + ": ";
            if (!pt.is_array() || pt.size() != 2 || !pt[0].is_number() || !pt[1].is_number()) {
                *error = at + "expected [MHz, dB]";
                return;
            }
            double mhz = pt[0].get<double>(), db = pt[1].get<double>();
            if (!(mhz > 0) || mhz > 100000 || !(db > -100 && db < 100)) {
                *error = at + "expected a frequency in MHz (0..100000) and a loss in dB "
                              "(-100..100)";
                return;
            }
            if (!table.points.empty() && mhz <= table.points.back().first) {
                *error = at + "expected the frequencies rising";
                return;
            }
            table.points.emplace_back(mhz, db);
        }
        table.sha256 = sha256Hex(list.dump());
        (*out)[it.key()] = table;
    }
}

} // namespace station
