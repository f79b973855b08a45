// The RF pieces of the station: the tester's templates and their checks when the station file is
// read, the path loss tables and their interpolation, the RF rows' profile entries, the tool's
// answers, PER, the tester's numbers, the tester's client against a small instrument of the
// test's own, and the turns the slots take at the tester.
#include "model/profile.h"
#include "model/rf_file.h"
#include "report/import.h"
#include "report/output.h"
#include "run/catalogue.h"
#include "run/rf.h"
#include "run/runner.h"
#include "run/seq_wlan.h"
#include "scpi_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

using station::PathLoss;

TEST(RfTemplates, Checks) {
    struct {
        const char *tmpl;
        bool query;
        const char *fault; // "" none, else a part of it
    } cases[] = {
        {"ROUT:PORT RF{port}", false, ""},
        {"CONF:WLAN:FREQ {freq_mhz};BW {bandwidth_mhz}", false, ""},
        {"FETC:WLAN:POW?", true, ""},
        {"FETC:WLAN:POW? {freq_mhz},{channel},{rate}", true, ""},
        {"SOUR:WLAN:SEND {level_dbm},{count}", false, ""},
        {"", false, "an empty command"},
        {"   ", true, "an empty command"},
        {"CONF:WLAN:FREQ {freq_mhz", false, "the \"{\" at column 16 is not closed"},
        {"CONF:WLAN:FREQ {freq_{mhz}", false, "the \"{\" at column 16 is not closed"},
        {"CONF:WLAN:FREQ freq_mhz}", false, "a \"}\" at column 24 closes no \"{\""},
        {"CONF:WLAN:FREQ {frequency}", false, "unknown placeholder {frequency} (known: {port}"},
        {"CONF:WLAN:FREQ {}", false, "unknown placeholder {}"},
        {"CONF:WLAN:FREQ 2412\n*RST", false, "a control character"},
        {"FETC:WLAN:POW", true, "a query, its header ending in \"?\", expected"},
        {"ROUT:PORT? RF{port}", false, "a command, not a query"},
    };
    for (const auto &c : cases) {
        std::string got = station::templateFault(c.tmpl, c.query);
        if (!*c.fault) {
            EXPECT_EQ(got, "") << c.tmpl;
        } else {
            EXPECT_NE(got.find(c.fault), std::string::npos) << c.tmpl << " -> " << got;
        }
    }
}

TEST(RfTemplates, Expansion) {
    station::TemplateValues v = {{"level_dbm", "-62.50"}, {"count", "1000"}, {"port", "3"}};
    struct {
        const char *tmpl, *want;
    } cases[] = {
        {"SOUR:WLAN:SEND {level_dbm},{count}", "SOUR:WLAN:SEND -62.50,1000"},
        {"ROUT:PORT RF{port};RF{port}", "ROUT:PORT RF3;RF3"},
        {"{port}", "3"},
        {"FETC:WLAN:POW?", "FETC:WLAN:POW?"},
        {"CONF {freq_mhz}", "CONF "}, // no value: nothing
    };
    for (const auto &c : cases)
        EXPECT_EQ(station::templateExpand(c.tmpl, v), c.want) << c.tmpl;
}

// A station file with a tester of `commands` (the demo's command set with `change` applied).
std::string stationWith(const nlohmann::ordered_json &change, const std::string &extra = "") {
    nlohmann::ordered_json commands = {
        {"select", "ROUT:PORT RF{port}"},
        {"configure", "CONF:WLAN:FREQ {freq_mhz};BW {bandwidth_mhz}"},
        {"measure_power", "FETC:WLAN:POW?"},
        {"measure_evm", "FETC:WLAN:EVM?"},
        {"measure_ferr", "FETC:WLAN:FERR?"},
        {"measure_mask", "FETC:WLAN:MASK?"},
        {"send_frames", "SOUR:WLAN:SEND {level_dbm},{count}"}};
    for (auto it = change.begin(); it != change.end(); ++it) {
        if (it.value().is_null())
            commands.erase(it.key());
        else
            commands[it.key()] = it.value();
    }
    nlohmann::ordered_json tester = {
        {"address", "127.0.0.1:5025"}, {"timeout_ms", 2000}, {"commands", commands}};
    return R"({"name": "rf", "slots": [{"name": "A1", "usb": "1-1"}, {"name": "A2", "usb": "1-2",
               "tester_port": 4}], "tester": )" +
           tester.dump() + extra + "}";
}

TEST(RfStationFile, Refusals) {
    using J = nlohmann::ordered_json;
    struct {
        std::string text;
        const char *error;
    } cases[] = {
        {stationWith({{"measure_mask", nullptr}}),
         "st.json: tester: commands: key \"measure_mask\": missing"},
        {stationWith({{"configure", "CONF {freq}"}}),
         "st.json: tester: commands: key \"configure\": \"CONF {freq}\": unknown placeholder "
         "{freq}"},
        {stationWith({{"select", "ROUT:PORT RF{port"}}),
         "st.json: tester: commands: key \"select\": \"ROUT:PORT RF{port\": the \"{\" at column "
         "13 is not closed"},
        {stationWith({{"measure_evm", "FETC:WLAN:EVM"}}),
         "st.json: tester: commands: key \"measure_evm\": \"FETC:WLAN:EVM\": a query"},
        {stationWith({{"measure_x", "FETC:X?"}}),
         "st.json: tester: commands: key \"measure_x\": unknown key"},
        {stationWith(J::object(), R"(, "path_loss_db": {"A1": [[2484, 3.4], [2412, 3.1]]})"),
         "st.json: path_loss_db: key \"A1\": point 2: expected the frequencies rising"},
        {stationWith(J::object(), R"(, "path_loss_db": {"A1": [[2412, "3.1"]]})"),
         "st.json: path_loss_db: key \"A1\": point 1: expected [MHz, dB]"},
        {stationWith(J::object(), R"(, "path_loss_db": {"A1": []})"),
         "st.json: path_loss_db: key \"A1\": expected a table"},
        {stationWith(J::object(), R"(, "path_loss_db": {"B7": [[2412, 3.1]]})"),
         "st.json: path_loss_db: key \"B7\": no such slot"},
        {R"({"name": "rf", "tester": {"address": "tester.lab", "commands": {}}})",
         "st.json: tester: key \"address\": expected \"HOST:PORT\", got \"tester.lab\""},
        {R"({"name": "rf", "tester": {"address": "10.0.0.5:5025"}})",
         "st.json: tester: key \"commands\": missing"},
        {R"({"name": "rf", "tester": {"address": "10.0.0.5:5025", "commands": {}, "timeout_ms": 0}})",
         "st.json: tester: key \"timeout_ms\": 0 is outside 1..600000"},
        {R"({"name": "rf", "slots": [{"name": "A1", "usb": "1-1", "tester_port": 0}]})",
         "st.json: slots[0]: key \"tester_port\": 0 is outside 1..64"},
    };
    for (const auto &c : cases) {
        station::Station st;
        std::string error;
        EXPECT_FALSE(station::parseStation(c.text, "st.json", &st, &error)) << c.text;
        EXPECT_EQ(error.substr(0, strlen(c.error)), c.error) << c.text;
    }
}

TEST(RfStationFile, Read) {
    station::Station st;
    std::string error;
    ASSERT_TRUE(station::parseStation(
        stationWith(nlohmann::ordered_json::object(),
                    R"(, "path_loss_db": {"A2": [[2412, 3.1], [5825, 5.6]]})"),
        "st.json", &st, &error))
        << error;
    ASSERT_TRUE(st.tester.given());
    EXPECT_EQ(st.tester.address(), "127.0.0.1:5025");
    EXPECT_EQ(st.tester.timeoutMs, 2000);
    EXPECT_EQ(st.tester.commands.at("send_frames"), "SOUR:WLAN:SEND {level_dbm},{count}");
    // A slot's port: its own, else its place.
    EXPECT_EQ(st.slots[0].testerPort, 1);
    EXPECT_EQ(st.slots[1].testerPort, 4);
    ASSERT_EQ(st.pathLoss.count("A2"), 1u);
    EXPECT_EQ(st.pathLoss.at("A2").sha256, station::sha256Hex("[[2412,3.1],[5825,5.6]]"));
    station::RfSetup rf = station::rfSetupFor(st, "A2", nullptr, nullptr);
    EXPECT_EQ(rf.testerPort, 4);
    EXPECT_EQ(rf.pathLoss, &st.pathLoss.at("A2"));
    EXPECT_EQ(station::rfSetupFor(st, "A1", nullptr, nullptr).pathLoss, nullptr);
    // Without a tester, none.
    station::Station plain;
    ASSERT_TRUE(station::parseStation(R"({"name": "p"})", "p.json", &plain, &error));
    EXPECT_FALSE(plain.tester.given());
}

// The demo's RF line: its station file read as the line reads it, the demo's RF profile too.
TEST(RfStationFile, TheDemosLine) {
    std::ifstream in(QV_DEMO_DIR "/rf-line.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    station::Station st;
    std::string error;
    ASSERT_TRUE(station::parseStation(text, "rf-line.json", &st, &error)) << error;
    EXPECT_EQ(st.tester.address(), "127.0.0.1:5025");
    ASSERT_EQ(st.slots.size(), 3u);
    EXPECT_EQ(st.slots[2].testerPort, 3);
    double db = 0;
    ASSERT_TRUE(station::pathLossAt(st.pathLoss.at("A2"), 2437, &db));
    EXPECT_NEAR(db, 2.6 + 25.0 / 72 * 0.3, 1e-9);
    std::ifstream pin(QV_DEMO_DIR "/rf-profile.json");
    std::string ptext((std::istreambuf_iterator<char>(pin)), std::istreambuf_iterator<char>());
    station::Profile p;
    ASSERT_TRUE(station::parseProfile(station::catalogue(), ptext, "rf-profile.json", &p, &error))
        << error;
    EXPECT_TRUE(station::hasRfRows(p.tests));
}

// The run's tester and path loss in its JSON report, and read back by an import; a run without RF
// rows has no "rf" key.
TEST(RfReport, TesterAndTableKeptAndImported) {
    station::Record rec = station::recordNotTested({}, station::Station(), "not tested: x");
    rec.runId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    EXPECT_EQ(nlohmann::json::parse(station::reportJson(rec)).count("rf"), 0u);
    rec.testerIdn = "Simulated Instruments,WT-SIM,0001,1.0";
    rec.pathLossSha256 = station::sha256Hex("[[2412,3.1]]");
    std::string text = station::reportJson(rec);
    nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["rf"]["tester"], rec.testerIdn);
    EXPECT_EQ(doc["rf"]["path_loss_sha256"], rec.pathLossSha256);
    station::Record back;
    std::string error;
    ASSERT_TRUE(station::importReport(text, "r.json", &back, &error)) << error;
    EXPECT_EQ(back.testerIdn, rec.testerIdn);
    EXPECT_EQ(back.pathLossSha256, rec.pathLossSha256);
}

TEST(RfPathLoss, Interpolation) {
    PathLoss t;
    t.points = {{2412, 3.0}, {2484, 3.4}, {5180, 5.0}, {5825, 5.6}};
    struct {
        double mhz;
        bool inside;
        double db;
    } cases[] = {
        {2412, true, 3.0},
        {2437, true, 3.0 + 25.0 / 72 * 0.4},
        {2484, true, 3.4},
        {3832, true, 3.4 + 1348.0 / 2696 * 1.6}, // half way between two points far apart
        {5500, true, 5.0 + 320.0 / 645 * 0.6},
        {5825, true, 5.6},
        {2411.9, false, 0},
        {5826, false, 0},
        {0, false, 0},
    };
    for (const auto &c : cases) {
        double db = -1;
        EXPECT_EQ(station::pathLossAt(t, c.mhz, &db), c.inside) << c.mhz;
        if (c.inside) {
            EXPECT_NEAR(db, c.db, 1e-9) << c.mhz;
        }
    }
    PathLoss one;
    one.points = {{2437, 2.5}};
    double db = 0;
    EXPECT_TRUE(station::pathLossAt(one, 2437, &db));
    EXPECT_EQ(db, 2.5);
    EXPECT_FALSE(station::pathLossAt(one, 2438, &db));
    EXPECT_FALSE(station::pathLossAt(PathLoss(), 2437, &db));
}

TEST(RfChannels, Frequencies) {
    struct {
        int channel, mhz;
    } cases[] = {{1, 2412},  {6, 2437},   {11, 2462},  {13, 2472}, {14, 2484}, {36, 5180},
                 {40, 5200}, {149, 5745}, {165, 5825}, {0, 0},     {15, 0},    {200, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(station::channelMhz(c.channel), c.mhz) << c.channel;
}

TEST(RfRows, PacketErrorRate) {
    struct {
        long received, sent;
        double per;
    } cases[] = {{1000, 1000, 0}, {900, 1000, 0.1}, {0, 1000, 1},
                 {1003, 1000, 0}, {1, 3, 2.0 / 3},  {0, 0, 1}};
    for (const auto &c : cases)
        EXPECT_NEAR(station::packetErrorRate(c.received, c.sent), c.per, 1e-12)
            << c.received << "/" << c.sent;
}

TEST(RfRows, ToolAnswers) {
    struct {
        const char *out;
        int status;
        bool hasRet;
        const char *ret;
    } cases[] = {
        {"ret: status 0 :end\nqv-exit=0\n", 0, true, "status 0"},
        {"ret: status 0 :end\r\nqv-exit=0\r\n", 0, true, "status 0"},
        {"ret: level_a:16,level_b:32 :end\nqv-exit=0\n", 0, true, "level_a:16,level_b:32"},
        {"ret: mac: 00:22:33:44:55:66 :end\nqv-exit=0\n", 0, true, "mac: 00:22:33:44:55:66"},
        {"command failed: No such device (-19)\nqv-exit=237\n", 237, false, ""},
        {"ret: status 0 :end\n", -1, true, "status 0"}, // the shell cut short: no status
        {"qv-exit=0\n", 0, false, ""},
        {"ret: Failed to get result! :end\nqv-exit=0\n", 0, true, "Failed to get result!"},
    };
    for (const auto &c : cases) {
        station::WlrfAnswer a = station::wlrfAnswer(c.out);
        EXPECT_EQ(a.status, c.status) << c.out;
        EXPECT_EQ(a.hasRet, c.hasRet) << c.out;
        EXPECT_EQ(a.ret, c.ret) << c.out;
    }
    EXPECT_EQ(station::wlrfAnswer("command failed: x (-5)\nqv-exit=251\n").text,
              "command failed: x (-5)");
    EXPECT_EQ(station::wlrfCommand("/system/bin/wlrf", "wlan0", "set_channel 6"),
              "/system/bin/wlrf wlan0 set_channel 6; echo qv-exit=$?");
}

TEST(RfRows, TesterNumbers) {
    struct {
        const char *text;
        bool ok;
        double value;
        bool none;
    } cases[] = {
        {"-1.234E+01", true, -12.34, false},
        {"12", true, 12, false},
        {"+3.50", true, 3.5, false},
        {" -0.7\r", true, -0.7, false},
        {"9.91E37", true, 9.91e37, true},
        {"abc", false, 0, false},
        {"", false, 0, false},
        {"1,2", false, 0, false},
        {"1e999", false, 0, false},
    };
    for (const auto &c : cases) {
        double v = 0;
        bool none = false;
        EXPECT_EQ(station::testerNumber(c.text, &v, &none), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
            EXPECT_EQ(none, c.none) << c.text;
        }
    }
}

std::vector<station::TestSpec> rowsOf(const std::string &entries, std::string *error) {
    station::Profile p;
    if (!station::parseProfile(station::catalogue(), R"({"name": "t", "tests": [)" + entries + "]}",
                               "p.json", &p, error))
        return {};
    return p.tests;
}

TEST(RfRows, ProfileEntries) {
    std::string error;
    auto rows = rowsOf(R"({"test": "wlan-self"},
        {"test": "wlan-tx", "channels": [1, 6, 36], "power_dbm": [14, 20], "rate": 7},
        {"test": "wlan-rx", "channels": [6, 11], "levels_dbm": [-65, -70.5], "frames": 500})",
                       &error);
    ASSERT_EQ(error, "");
    std::vector<std::string> names;
    for (const auto &r : rows)
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"wlan-self", "wlan-tx[1]", "wlan-tx[6]",
                                               "wlan-tx[36]", "wlan-rx[6:-65]", "wlan-rx[6:-70.5]",
                                               "wlan-rx[11:-65]", "wlan-rx[11:-70.5]"}));
    EXPECT_EQ(station::paramsOf<station::WlanRxParams>(rows[5]).levelDbm, -70.5);
    EXPECT_EQ(station::catalogue().describe(rows[2]),
              "wlan0, rate 7, channel 6, power_dbm [14, 20], evm_db [-, -25], ferr_ppm [-25, 25], "
              "mask_db [0, -]");
    struct {
        const char *entry, *error;
    } bad[] = {
        {R"({"test": "wlan-tx", "channels": [6]})", "key \"power_dbm\": missing"},
        {R"({"test": "wlan-tx", "channels": [15], "power_dbm": [1, 2]})",
         "key \"channels\": expected WLAN channels"},
        {R"({"test": "wlan-tx", "channels": [], "power_dbm": [1, 2]})",
         "key \"channels\": expected at least one channel"},
        {R"({"test": "wlan-tx", "channels": [6], "power_dbm": [20, 14]})",
         "key \"power_dbm\": expected limits [LOW, HIGH]"},
        {R"({"test": "wlan-tx", "channels": [6], "power_dbm": [null, null]})",
         "key \"power_dbm\": expected limits"},
        {R"({"test": "wlan-rx", "channels": [6], "levels_dbm": [-65], "per_max": 2})",
         "key \"per_max\": expected a rate 0..1"},
        {R"({"test": "wlan-self", "iface": "eth0"})", "key \"iface\": expected a WLAN interface"},
        {R"({"test": "wlan-self", "iface": "wlan0; reboot"})", "key \"iface\""},
        {R"({"test": "wlan-self", "bandwidth_mhz": 30})",
         "key \"bandwidth_mhz\": expected 20 or 40"},
    };
    for (const auto &b : bad) {
        rowsOf(b.entry, &error);
        EXPECT_NE(error.find(b.error), std::string::npos) << b.entry << " -> " << error;
    }
}

// --- the tester's client ---

station::TesterSettings specFor(const testscpi::Server &s, int timeoutMs = 2000) {
    station::TesterSettings t;
    t.host = "127.0.0.1";
    t.port = s.port();
    t.timeoutMs = timeoutMs;
    t.commands = {{"select", "ROUT:PORT RF{port}"}, {"measure_power", "FETC:WLAN:POW?"}};
    return t;
}

TEST(RfTester, AsksItsErrorQueueAfterEachCommand) {
    testscpi::Server s([](const std::string &line) {
        if (line == "FETC:WLAN:POW?")
            return testscpi::Action{std::string("-1.234E+01")};
        if (line.rfind("ROUT:PORT", 0) == 0)
            return testscpi::Action{};
        return testscpi::Action{std::nullopt, false, false};
    });
    station::Tester t(specFor(s));
    std::string why, answer;
    ASSERT_TRUE(t.identify(&why)) << why;
    EXPECT_EQ(t.idn(), "Testing,TST-1,0001,1.0");
    ASSERT_TRUE(t.command("select", {{"port", "2"}}, &why)) << why;
    ASSERT_TRUE(t.query("measure_power", {}, &answer, &why)) << why;
    EXPECT_EQ(answer, "-1.234E+01");
    ASSERT_TRUE(t.complete(&why)) << why;
    EXPECT_EQ(s.lines(),
              (std::vector<std::string>{"*IDN?", "SYST:ERR?", "ROUT:PORT RF2", "SYST:ERR?",
                                        "FETC:WLAN:POW?", "SYST:ERR?", "*OPC?", "SYST:ERR?"}));
    EXPECT_EQ(s.connections(), 1);
}

TEST(RfTester, Faults) {
    enum class Mode { Error, Silent, Drop, Unknown };
    struct {
        Mode mode;
        const char *why;
    } cases[] = {
        {Mode::Error, "\"ROUT:PORT RF1\" answered the error -222,\"Data out of range\""},
        {Mode::Silent, "no answer to \"FETC:WLAN:POW?\" within 0.3 s"},
        {Mode::Drop, "connection lost waiting for the answer to \"FETC:WLAN:POW?\""},
        {Mode::Unknown, "\"ROUT:PORT RF1\" answered the error -113,\"Undefined header\""},
    };
    for (const auto &c : cases) {
        testscpi::Server *self = nullptr;
        testscpi::Server s([&](const std::string &line) {
            if (line == "ROUT:PORT RF1" && c.mode == Mode::Error) {
                self->pushError("-222,\"Data out of range\"");
                return testscpi::Action{};
            }
            if (line == "ROUT:PORT RF1" && c.mode != Mode::Unknown)
                return testscpi::Action{};
            if (line == "FETC:WLAN:POW?" && c.mode == Mode::Silent)
                return testscpi::Action{};
            if (line == "FETC:WLAN:POW?" && c.mode == Mode::Drop)
                return testscpi::Action{std::nullopt, true};
            if (line == "FETC:WLAN:POW?")
                return testscpi::Action{std::string("1.0")};
            return testscpi::Action{std::nullopt, false, false};
        });
        self = &s;
        station::Tester t(specFor(s, 300));
        std::string why, answer;
        bool ok = t.command("select", {{"port", "1"}}, &why) &&
                  t.query("measure_power", {}, &answer, &why);
        EXPECT_FALSE(ok);
        EXPECT_EQ(why.rfind("tester " + s.address() + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // After a lost or stale connection the next command opens a new one.
        if (c.mode == Mode::Silent || c.mode == Mode::Drop) {
            EXPECT_TRUE(t.identify(&why)) << why;
            EXPECT_EQ(s.connections(), 2);
        }
    }
}

TEST(RfTester, Down) {
    int port;
    {
        testscpi::Server gone(nullptr);
        port = gone.port();
    }
    station::TesterSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    station::Tester t(settings);
    std::string why;
    EXPECT_FALSE(t.identify(&why));
    EXPECT_EQ(why, "tester 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// --- the turns at the tester ---

TEST(RfTurns, InTheOrderAsked) {
    station::Turns turns;
    double waited = 0;
    ASSERT_TRUE(turns.take(-1, &waited));
    std::vector<int> order;
    std::mutex m;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&, i] {
            double w = 0;
            ASSERT_TRUE(turns.take(-1, &w));
            {
                std::lock_guard<std::mutex> g(m);
                order.push_back(i);
            }
            turns.give();
        });
        // Each asks after the one before it has asked.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    turns.give();
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(RfTurns, AnAbortLeavesTheQueue) {
    station::Turns turns;
    double waited = 0;
    ASSERT_TRUE(turns.take(-1, &waited));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::atomic<bool> gaveUp{false};
    std::thread aborted([&] {
        double w = 0;
        gaveUp = !turns.take(p[0], &w);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::atomic<bool> next{false};
    std::thread after([&] {
        double w = 0;
        next = turns.take(-1, &w);
        turns.give();
    });
    ASSERT_EQ(write(p[1], "x", 1), 1);
    aborted.join();
    EXPECT_TRUE(gaveUp);
    turns.give();
    after.join();
    EXPECT_TRUE(next);
    close(p[0]);
    close(p[1]);
}

} // namespace
