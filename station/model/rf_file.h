// The station's RF pieces as its file names them: the tester on the network (its address, its
// time-out, its command set as templates) and each slot's path loss (a table of frequency ->
// loss between the fixture's coupler and the tester).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace station {

// The tester: "tester": {"address": "HOST:PORT", "timeout_ms": N, "commands": {KEY: TEMPLATE}}.
// Each template is one SCPI line with placeholders in braces ("FETC:WLAN:POW? {freq_mhz}").
struct TesterSettings {
    std::string host; // "" when the station has no tester
    int port = 0;
    int timeoutMs = 5000;
    std::map<std::string, std::string> commands; // every key of kTesterCommands
    bool given() const { return !host.empty(); }
    std::string address() const { return host + ":" + std::to_string(port); }
};

// The command keys a tester's file names, each required; a query's template ends in "?".
struct TesterCommand {
    const char *key;
    bool query;
};
extern const TesterCommand kTesterCommands[7];

// The values a template's placeholders take: {port} {freq_mhz} {channel} {bandwidth_mhz}
// {level_dbm} {count} {rate}, each already as its text.
using TemplateValues = std::map<std::string, std::string>;

// Why `tmpl` can't be a tester command's template ("" when it can): empty, a control character
// (a line end would make it two commands), an unbalanced brace, a placeholder of no known name,
// a query's without its "?" or a command's with one.
std::string templateFault(const std::string &tmpl, bool query);
// `tmpl` with each placeholder replaced by its value; a placeholder without a value stays "".
std::string templateExpand(const std::string &tmpl, const TemplateValues &values);

// A slot's path loss: points (MHz, dB) in rising frequency, and the SHA-256 of the table as the
// station keeps it (its compact JSON text, "[[2412,3.1],[2484,3.4]]").
struct PathLoss {
    std::vector<std::pair<double, double>> points;
    std::string sha256;
};

// The loss at `mhz`, interpolated linearly between the two points around it (a point's own
// loss at a point). False outside the table (below its first point, above its last).
[[nodiscard]] bool pathLossAt(const PathLoss &table, double mhz, double *db);

// A WLAN channel's centre frequency in MHz: 1..13 at 2407 + 5 N, 14 at 2484, 32..177 at
// 5000 + 5 N; 0 for a number that is no channel.
int channelMhz(int channel);

} // namespace station
