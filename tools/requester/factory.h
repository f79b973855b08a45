// The factory run: every test of a handset as a named request sequence with its pass rule, the
// profile (one file per handset model: which tests, their instances, parameters and limits),
// the station file (what belongs to the test station: its name, what radios it can see, its
// time-outs), and the report (text lines and a JSON document).
//
// Result contract: the parsers return false with a message naming the file and the key or
// line; the runner never throws, and a lost link ends the run (Run::linkLost()).
#pragma once

#include "requester.h"

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace factory {

// One test of the catalogue, as `requester list` shows it.
struct TestInfo {
    const char *name;
    const char *instance; // how its instances are named, or "" when it has none
    const char *checks;   // what it checks, one line
};
const std::vector<TestInfo> &catalogue();

// One row of a run: a test, or one instance of a test ("gpio[5]").
struct Item {
    std::string test; // catalogue name
    std::string name; // row name: the test's name, or its instance name
    int id = 0;       // key code, GPIO, I2C device address, device code, sensor id or type,
                      // SIM channel
    int id2 = -1;     // GPIO read pin of a drive/read pair, I2C register
    int bus = 0;      // I2C bus
    int sub = 0;      // camera: sub-command 5 or 6
    std::optional<int> expect; // GPIO level, I2C value, headset plugged (1) or not (0)
    int value = 0;  // LCD value, FM frequency, flash level, LCD backlight level, vibration seconds,
                    // GPS satellites needed
    int value2 = 0; // keypad backlight level
    int holdMs = 0; // how long an output stays on for the operator to judge it
    int minLevel = 0, maxLevel = 0; // audio-in: RMS limits of each captured chunk
};

struct Profile {
    std::string name;
    std::string hash; // SHA-256 of the file's bytes, hex ("" for the built-in profile)
    std::vector<Item> items;
};

struct Station {
    std::string name;
    int accessPoints = 1; // access points the station can see (a reply reports at most 10)
    int btDevices = 1;    // Bluetooth devices it can see (a reply reports one)
    int connectMs = 30000;
    int replyMs = 10000;
    int pollMs = 100; // pause between two polls of a running test (at most 100 ms)
    int keyMs = 15000;
    int wifiMs = 30000;
    int btMs = 30000;
    int gpsMs = 60000;
    int askMs = 30000;
};

// Parsers of the JSON texts; `file` names the source in messages.
[[nodiscard]] bool parseProfile(const std::string &text, const std::string &file, Profile *out,
                                std::string *error);
[[nodiscard]] bool parseStation(const std::string &text, const std::string &file, Station *out,
                                std::string *error);
// Every test of the catalogue with its defaults.
Profile builtinProfile();
std::string sha256Hex(const std::string &bytes);

// Selects the rows named by `names` (a row's name, its test's name, or the part of an instance
// name before "[", e.g. "key"); all rows when `names` is empty. False naming the first unknown.
[[nodiscard]] bool selectItems(const Profile &profile, const std::vector<std::string> &names,
                               std::vector<Item> *out, std::string *error);

enum class Result { Pass, Fail, Done, Skip };
const char *resultName(Result r);

struct Exchange {
    uint8_t sub = 0;
    std::vector<uint8_t> payload;
    int32_t result = 0;
    std::vector<uint8_t> data;
};

struct Row {
    std::string name;
    Result result = Result::Done;
    double seconds = 0;
    std::string detail;
    std::vector<Exchange> replies;
};

struct Report {
    std::string profileName, profileHash, station, serial, version;
    std::string start; // UTC, ISO 8601
    std::vector<Row> rows;
    double seconds = 0;
    bool linkLost = false;
    std::string linkError;
};

// The operator at the station, when one is asked (--ask with a terminal): `ask` judges an
// output no reply can judge (true yes, false no, nullopt no answer within the station's
// time-out), `tell` says what to do ("press volume-up").
struct Operator {
    std::function<std::optional<bool>(const std::string &question, int timeoutMs)> ask;
    std::function<void(const std::string &text)> tell;
};

// Runs `items` against a connected daemon: `version` is read first for the report's identity.
// `op` is null when nobody is asked; `onRow` sees each row as it ends.
Report runTests(req::Server &server, const std::vector<Item> &items, const Station &station,
                const Operator *op, const std::function<void(const Row &)> &onRow);

std::string rowLine(const Row &row);
std::string summaryLine(const Report &report);
std::string reportJson(const Report &report);
// 0 nothing failed, 2 the link was lost, 3 a test failed.
int exitStatus(const Report &report);

} // namespace factory
