// The station file's RF keys: the tester, and the path loss tables by slot.
#include "model/rf_read.h"

#include "model/profile.h"

namespace station {

void readTester(const Json &value, const std::string &file, TesterSettings *out,
                std::string *error) {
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
