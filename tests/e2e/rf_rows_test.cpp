// The RF rows on a real daemon's run, the chip's tool behind a shell of the test's own (a chip
// that keeps its test mode, channel, power, frames) and a small instrument of the test's own
// that measures that chip: the settings read back, the path loss added back to the power and
// taken into the generator's level, PER, the tester's faults as the station's cause with the
// test mode stopped, an abort that leaves no handset transmitting, the cold start's stop, and two
// slots taking turns at one tester.
#include "daemon_fixture.h"
#include "model/profile.h"
#include "run/catalogue.h"
#include "run/rf.h"
#include "run/runner.h"
#include "scpi_server.h"

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

namespace {

using station::Result;

// The chip behind the tool, as the driver would keep it.
struct FakeChip {
    std::mutex m;
    bool mode = false, tx = false, rx = false;
    int channel = 0, rate = 0, power = 12, txCount = 0, rxOk = 0;
    std::string mac = "02:11:22:33:44:55", own = "02:11:22:33:44:55";
    std::map<int, double> offsetDb;             // the real power against the set one, per channel
    double sensitivityDbm = -90;                // frames at this level or above are received
    std::map<std::string, std::string> answers; // a command's own answer (its output)
    std::vector<std::string> log;               // the tool's commands, in order
    std::function<void(const std::string &)> onCommand;

    station::AdbResult shell(const std::string &command, int, int) {
        station::AdbResult r;
        if (command.rfind("cat /sys/class/net/", 0) == 0) {
            r.status = 0;
            r.out = own + "\n";
            return r;
        }
        std::string words = command.substr(0, command.find("; echo qv-exit=$?"));
        std::istringstream in(words);
        std::string tool, iface, cmd;
        in >> tool >> iface >> cmd;
        int arg = 0;
        in >> arg;
        if (onCommand)
            onCommand(cmd);
        std::lock_guard<std::mutex> g(m);
        log.push_back(words.substr(tool.size() + iface.size() + 2));
        r.status = 0;
        auto own = answers.find(cmd);
        if (own != answers.end()) {
            r.out = own->second;
            return r;
        }
        std::string ret = "status 0";
        if (cmd == "start")
            mode = true;
        else if (cmd == "stop")
            mode = tx = rx = false;
        else if (cmd == "set_channel")
            channel = arg;
        else if (cmd == "set_rate")
            rate = arg;
        else if (cmd == "set_tx_power")
            power = arg;
        else if (cmd == "set_tx_count")
            txCount = arg;
        else if (cmd == "tx_start")
            tx = mode;
        else if (cmd == "tx_stop")
            tx = false;
        else if (cmd == "rx_start")
            rx = mode, rxOk = 0;
        else if (cmd == "rx_stop")
            rx = false;
        else if (cmd == "get_channel")
            ret = std::to_string(channel);
        else if (cmd == "get_rate")
            ret = std::to_string(rate);
        else if (cmd == "get_tx_power")
            ret = "level_a:" + std::to_string(power) + ",level_b:" + std::to_string(power);
        else if (cmd == "get_mac")
            ret = "mac: " + mac;
        else if (cmd == "get_rx_ok")
            ret = "reg value: rx_end_count=" + std::to_string(rxOk) +
                  " rx_err_end_count=0 fcs_fail_count=0";
        else if (cmd == "get_rssi")
            ret = "-40";
        r.out = "ret: " + ret + " :end\r\nqv-exit=0\r\n";
        return r;
    }
    station::HandsetShell asShell() {
        return [this](const std::string &c, int ms, int fd) { return shell(c, ms, fd); };
    }
    bool transmitting() {
        std::lock_guard<std::mutex> g(m);
        return tx;
    }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }
};

// An instrument measuring the chips behind its ports, each through its slot's loss.
struct Bench {
    std::map<int, FakeChip *> ports;
    std::map<int, double> lossDb; // by port, flat over frequency
    std::mutex m;
    int port = 0;
    int measuredWhileOthersSent = 0;
    std::function<std::optional<testscpi::Action>(const std::string &)> fault;

    testscpi::Action answer(const std::string &line) {
        if (fault) {
            if (auto a = fault(line))
                return *a;
        }
        std::lock_guard<std::mutex> g(m);
        if (sscanf(line.c_str(), "ROUT:PORT RF%d", &port) == 1)
            return {};
        if (line.rfind("CONF:WLAN:FREQ ", 0) == 0)
            return {};
        FakeChip *chip = ports.count(port) ? ports[port] : nullptr;
        if (line.rfind("FETC:WLAN:", 0) == 0) {
            int sending = 0;
            for (auto &p : ports)
                sending += p.second->transmitting();
            if (sending > 1)
                measuredWhileOthersSent++;
            if (!chip || !chip->transmitting())
                return {std::string("9.91E37")};
            std::lock_guard<std::mutex> cg(chip->m);
            if (line == "FETC:WLAN:POW?") {
                double real = chip->power + chip->offsetDb[chip->channel];
                char b[32];
                snprintf(b, sizeof b, "%.2f", real - lossDb[port]);
                return {std::string(b)};
            }
            return {std::string(line == "FETC:WLAN:EVM?"    ? "-31.5"
                                : line == "FETC:WLAN:FERR?" ? "2.5E+00"
                                                            : "4.0")};
        }
        double level = 0;
        int count = 0;
        if (sscanf(line.c_str(), "SOUR:WLAN:SEND %lf,%d", &level, &count) == 2) {
            if (chip) {
                std::lock_guard<std::mutex> cg(chip->m);
                if (chip->rx && level - lossDb[port] >= chip->sensitivityDbm)
                    chip->rxOk += count;
            }
            return {};
        }
        return {std::nullopt, false, false};
    }
};

std::vector<station::TestSpec> rowsOf(const std::string &entries) {
    station::Profile p;
    std::string error;
    EXPECT_TRUE(station::parseProfile(station::catalogue(),
                                      R"({"name": "rf", "tests": [)" + entries + "]}", "rf.json",
                                      &p, &error))
        << error;
    return p.tests;
}

station::TesterSettings testerSettings(const testscpi::Server &s, int timeoutMs = 2000) {
    station::Station st;
    std::string error;
    std::string text = R"({"name": "rf", "tester": {"address": ")" + s.address() +
                       R"(", "timeout_ms": )" + std::to_string(timeoutMs) + R"(, "commands": {
        "select": "ROUT:PORT RF{port}", "configure": "CONF:WLAN:FREQ {freq_mhz};BW {bandwidth_mhz}",
        "measure_power": "FETC:WLAN:POW?", "measure_evm": "FETC:WLAN:EVM?",
        "measure_ferr": "FETC:WLAN:FERR?", "measure_mask": "FETC:WLAN:MASK?",
        "send_frames": "SOUR:WLAN:SEND {level_dbm},{count}"}}})";
    EXPECT_TRUE(station::parseStation(text, "st.json", &st, &error)) << error;
    return st.tester;
}

const station::Measurement *measurementOf(const station::Row &row, const std::string &name) {
    for (const auto &m : row.measurements)
        if (m.name == name)
            return &m;
    return nullptr;
}

const station::Attribute *attributeOf(const station::Row &row, const std::string &name) {
    for (const auto &a : row.attributes)
        if (a.name == name)
            return &a;
    return nullptr;
}

// A slot of one handset: its daemon, its chip, its RF side.
struct Slot {
    Session s;
    FakeChip chip;
    station::PathLoss loss;
    station::RfSetup rf;

    Slot(station::Tester *tester, int port, std::vector<std::pair<double, double>> points) {
        loss.points = std::move(points);
        loss.sha256 = "table-" + std::to_string(port);
        rf.shell = chip.asShell();
        rf.tester = tester;
        rf.pathLoss = &loss;
        rf.testerPort = port;
        rf.slot = "A" + std::to_string(port);
    }
    station::Record run(const std::vector<station::TestSpec> &rows,
                        const station::Control *control = nullptr) {
        station::Station st;
        station::RunSetup setup;
        setup.station = &st;
        setup.control = control;
        setup.rf = &rf;
        return station::runTests(s.srv, rows, setup);
    }
};

TEST(RfRows, SelfReadsBackItsSettings) {
    struct {
        const char *name;
        std::function<void(FakeChip &)> plant;
        Result want;
        const char *detail;
    } cases[] = {
        {"passes", nullptr, Result::Pass, "wlan-self: channel 11, mac 02:11:22:33:44:55"},
        {"another address", [](FakeChip &c) { c.mac = "02:00:00:00:00:01"; }, Result::Fail,
         "wlrf get_mac: 02:00:00:00:00:01, the handset's wlan0 is 02:11:22:33:44:55"},
        {"a channel not kept",
         [](FakeChip &c) { c.answers["get_channel"] = "ret: 1 :end\nqv-exit=0\n"; }, Result::Fail,
         "wlan-self: channel 1 (expected 11)"},
        {"the driver refuses",
         [](FakeChip &c) { c.answers["set_rate"] = "ret: status -5 :end\nqv-exit=0\n"; },
         Result::Fail, "wlrf set_rate 7: the driver answered status -5"},
        {"the tool fails",
         [](FakeChip &c) {
             c.answers["tx_start"] = "command failed: No such device (-19)\nqv-exit=237\n";
         },
         Result::Fail, "wlrf tx_start: exit status 237 (command failed: No such device (-19))"},
        {"no result line", [](FakeChip &c) { c.answers["get_rate"] = "qv-exit=0\n"; }, Result::Fail,
         "wlrf get_rate: exit status 0 (nothing)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Slot slot(nullptr, 1, {});
        if (c.plant)
            c.plant(slot.chip);
        ASSERT_TRUE(slot.s.start());
        station::Record rec = slot.run(rowsOf(
            R"({"test": "wlan-self", "channel": 11, "rate": 7, "power": 14, "tx_count": 50})"));
        ASSERT_EQ(rec.rows.size(), 1u);
        const station::Row &row = rec.rows[0];
        EXPECT_EQ(row.result, c.want) << row.detail;
        EXPECT_NE(row.detail.find(c.detail), std::string::npos) << row.detail;
        // Whatever came of it, the test mode was stopped last.
        std::vector<std::string> log = slot.chip.commands();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "stop");
        EXPECT_FALSE(slot.chip.mode);
        if (c.want == Result::Pass) {
            EXPECT_EQ(log, (std::vector<std::string>{
                               "stop", "start", "set_channel 11", "get_channel", "set_rate 7",
                               "get_rate", "set_tx_power 14", "get_tx_power", "get_mac",
                               "set_tx_count 50", "tx_start", "tx_stop", "stop"}));
            ASSERT_NE(attributeOf(row, "address"), nullptr);
            EXPECT_EQ(attributeOf(row, "address")->value, "02:11:22:33:44:55");
        }
    }
}

TEST(RfRows, TxAddsThePathLossBack) {
    testscpi::Server *srv = nullptr;
    Bench bench;
    testscpi::Server instrument([&](const std::string &l) { return bench.answer(l); });
    srv = &instrument;
    station::Tester tester(testerSettings(instrument));
    // 2.0 dB at 2412 MHz rising to 4.0 dB at 2462: 3.0 dB at channel 6; the bench's own loss
    // the same at each channel measured.
    Slot slot(&tester, 1, {{2412, 2.0}, {2462, 4.0}});
    bench.ports[1] = &slot.chip;
    slot.chip.offsetDb[6] = -6; // a weak channel
    ASSERT_TRUE(slot.s.start());
    std::vector<double> losses = {2.0, 3.0};
    std::vector<station::Row> rows;
    for (size_t i = 0; i < 2; i++) {
        bench.lossDb[1] = losses[i];
        station::Record rec =
            slot.run(rowsOf(std::string(R"({"test": "wlan-tx", "channels": [)") +
                            (i == 0 ? "1" : "6") + R"(], "power": 12, "power_dbm": [10, 14]})"));
        ASSERT_EQ(rec.rows.size(), 1u);
        rows.push_back(rec.rows[0]);
        EXPECT_EQ(rec.pathLossSha256, "table-1");
        EXPECT_EQ(rec.testerIdn, "Testing,TST-1,0001,1.0");
        EXPECT_FALSE(slot.chip.transmitting());
        EXPECT_EQ(slot.chip.commands().back(), "stop");
    }
    // Channel 1: the tester read 10.0 through 2.0 dB: 12.0 dBm at the handset.
    EXPECT_EQ(rows[0].name, "wlan-tx[1]");
    EXPECT_EQ(rows[0].result, Result::Pass) << rows[0].detail;
    ASSERT_NE(measurementOf(rows[0], "power_dbm[1]"), nullptr);
    EXPECT_NEAR(measurementOf(rows[0], "power_dbm[1]")->value, 12.0, 1e-9);
    EXPECT_NEAR(measurementOf(rows[0], "path_loss_db[1]")->value, 2.0, 1e-9);
    EXPECT_NEAR(measurementOf(rows[0], "evm_db[1]")->value, -31.5, 1e-9);
    EXPECT_NEAR(measurementOf(rows[0], "ferr_ppm[1]")->value, 2.5, 1e-9);
    EXPECT_NEAR(measurementOf(rows[0], "mask_db[1]")->value, 4.0, 1e-9);
    ASSERT_NE(measurementOf(rows[0], "tester_wait_s"), nullptr);
    EXPECT_EQ(attributeOf(rows[0], "path_loss_sha256")->value, "table-1");
    // Channel 6: 6 dB low, read through the interpolated 3.0 dB: 6.0 dBm fails its row.
    EXPECT_EQ(rows[1].result, Result::Fail);
    EXPECT_NEAR(measurementOf(rows[1], "power_dbm[6]")->value, 6.0, 1e-9);
    EXPECT_NEAR(measurementOf(rows[1], "path_loss_db[6]")->value, 3.0, 1e-9);
    EXPECT_NE(rows[1].detail.find("power_dbm[6] 6 dBm"), std::string::npos) << rows[1].detail;
    // The tester was asked in the rows' order, its error queue after each.
    std::vector<std::string> lines = srv->lines();
    std::vector<std::string> want = {
        "*IDN?",     "SYST:ERR?",      "ROUT:PORT RF1", "SYST:ERR?", "CONF:WLAN:FREQ 2412;BW 20",
        "SYST:ERR?", "FETC:WLAN:POW?", "SYST:ERR?"};
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
}

TEST(RfRows, TxWithoutTransmissionFails) {
    Bench bench;
    testscpi::Server instrument([&](const std::string &l) { return bench.answer(l); });
    station::Tester tester(testerSettings(instrument));
    Slot slot(&tester, 1, {{2412, 2.0}, {2484, 2.0}});
    bench.ports[1] = &slot.chip;
    // The driver says yes to tx_start and sends nothing.
    slot.chip.answers["tx_start"] = "ret: status 0 :end\nqv-exit=0\n";
    ASSERT_TRUE(slot.s.start());
    station::Record rec =
        slot.run(rowsOf(R"({"test": "wlan-tx", "channels": [6], "power_dbm": [10, 14]})"));
    EXPECT_EQ(rec.rows[0].result, Result::Fail);
    EXPECT_NE(rec.rows[0].detail.find("the tester measured nothing (power_dbm, evm_db, ferr_ppm, "
                                      "mask_db): the handset did not transmit"),
              std::string::npos)
        << rec.rows[0].detail;
    EXPECT_EQ(rec.outcome, station::Outcome::Fail);
}

TEST(RfRows, RxLevelThroughThePathLossAndPer) {
    Bench bench;
    testscpi::Server instrument([&](const std::string &l) { return bench.answer(l); });
    station::Tester tester(testerSettings(instrument));
    Slot slot(&tester, 2, {{2412, 3.0}, {2484, 3.0}});
    bench.ports[2] = &slot.chip;
    bench.lossDb[2] = 3.0;
    ASSERT_TRUE(slot.s.start());
    station::Record rec = slot.run(
        rowsOf(R"({"test": "wlan-rx", "channels": [6], "levels_dbm": [-65, -95], "frames": 400})"));
    ASSERT_EQ(rec.rows.size(), 2u);
    EXPECT_EQ(rec.rows[0].name, "wlan-rx[6:-65]");
    EXPECT_EQ(rec.rows[0].result, Result::Pass) << rec.rows[0].detail;
    EXPECT_EQ(measurementOf(rec.rows[0], "per")->value, 0);
    EXPECT_EQ(measurementOf(rec.rows[0], "rx_ok")->value, 400);
    EXPECT_EQ(measurementOf(rec.rows[0], "rssi_dbm")->value, -40);
    EXPECT_EQ(rec.rows[1].result, Result::Fail);
    EXPECT_EQ(measurementOf(rec.rows[1], "per")->value, 1);
    EXPECT_NE(rec.rows[1].detail.find("per 1 (at most 0.1)"), std::string::npos)
        << rec.rows[1].detail;
    // The generator's level raised by the slot's loss, so that -65 dBm reaches the handset.
    std::vector<std::string> lines = instrument.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SOUR:WLAN:SEND -62.00,400"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ROUT:PORT RF2"), lines.end());
    EXPECT_EQ(slot.chip.commands().back(), "stop");
}

TEST(RfRows, TesterFaultsAreTheStations) {
    enum class Fault { Down, Slow, Error, Dropped };
    struct {
        Fault fault;
        const char *reason;
    } cases[] = {
        {Fault::Down, ": connect: Connection refused"},
        {Fault::Slow, ": no answer to \"FETC:WLAN:POW?\" within 0.5 s"},
        {Fault::Error, ": \"CONF:WLAN:FREQ 2437;BW 20\" answered the error -221,\"Settings "
                       "conflict\""},
        {Fault::Dropped, ": connection lost waiting for the answer to \"FETC:WLAN:POW?\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        Bench bench;
        testscpi::Server *self = nullptr;
        bench.fault = [&](const std::string &line) -> std::optional<testscpi::Action> {
            if (c.fault == Fault::Slow && line == "FETC:WLAN:POW?")
                return testscpi::Action{};
            if (c.fault == Fault::Error && line.rfind("CONF:", 0) == 0) {
                self->pushError("-221,\"Settings conflict\"");
                return testscpi::Action{};
            }
            if (c.fault == Fault::Dropped && line == "FETC:WLAN:POW?")
                return testscpi::Action{std::nullopt, true};
            return std::nullopt;
        };
        auto instrument = std::make_unique<testscpi::Server>(
            [&](const std::string &l) { return bench.answer(l); });
        self = instrument.get();
        station::TesterSettings settings = testerSettings(*instrument, 500);
        std::string address = instrument->address();
        if (c.fault == Fault::Down)
            instrument.reset();
        station::Tester tester(settings);
        Slot slot(&tester, 1, {{2412, 2.0}, {2484, 2.0}});
        bench.ports[1] = &slot.chip;
        ASSERT_TRUE(slot.s.start());
        station::Record rec = slot.run(rowsOf(R"({"test": "wlan-tx", "channels": [6, 11],
            "power_dbm": [10, 14]}, {"test": "tcard"})"));
        EXPECT_EQ(rec.outcome, station::Outcome::StationFault);
        EXPECT_EQ(rec.exitStatus, 2);
        EXPECT_FALSE(station::testedHandset(rec));
        EXPECT_EQ(rec.reason.rfind("station fault: tester " + address + c.reason, 0), 0u)
            << rec.reason;
        // The RF rows ran in the background beside the card's row; the run's end reached both.
        ASSERT_EQ(rec.rows.size(), 3u);
        for (size_t i = 0; i < 2; i++)
            EXPECT_EQ(rec.rows[i].result, Result::Aborted) << rec.rows[i].detail;
        EXPECT_NE(rec.rows[0].detail.find("wlan-tx[6]: aborted, tester " + address),
                  std::string::npos)
            << rec.rows[0].detail;
        // The handset left in no test mode, transmitting nothing.
        EXPECT_FALSE(slot.chip.transmitting());
        EXPECT_FALSE(slot.chip.mode);
        EXPECT_EQ(slot.chip.commands().back(), "stop");
    }
}

TEST(RfRows, AbortDuringTxLeavesNothingTransmitting) {
    Bench bench;
    testscpi::Server instrument([&](const std::string &l) { return bench.answer(l); });
    station::Tester tester(testerSettings(instrument));
    Slot slot(&tester, 1, {{2412, 2.0}, {2484, 2.0}});
    bench.ports[1] = &slot.chip;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::atomic<int> aborts{0};
    station::Control control;
    control.aborts = [&] { return aborts.load(); };
    control.abortWhy = [] { return std::string("SIGINT"); };
    control.abortFd = p[0];
    slot.chip.onCommand = [&](const std::string &cmd) {
        if (cmd == "tx_start" && aborts.exchange(1) == 0) {
            EXPECT_EQ(write(p[1], "x", 1), 1);
        }
    };
    ASSERT_TRUE(slot.s.start());
    station::Record rec = slot.run(
        rowsOf(R"({"test": "wlan-tx", "channels": [1, 6], "power_dbm": [10, 14]})"), &control);
    EXPECT_EQ(rec.outcome, station::Outcome::Aborted);
    EXPECT_EQ(rec.rows[0].result, Result::Aborted) << rec.rows[0].detail;
    EXPECT_FALSE(slot.chip.transmitting());
    EXPECT_FALSE(slot.chip.mode);
    EXPECT_EQ(slot.chip.commands().back(), "stop");
    close(p[0]);
    close(p[1]);
}

TEST(RfRows, ColdStartStopsTheTestMode) {
    struct {
        const char *rows;
        std::vector<std::string> first; // the tool's first commands
    } cases[] = {
        {R"({"test": "tcard"}, {"test": "wlan-self"})", {"stop", "start"}},
        {R"({"test": "tcard"})", {}}, // a run without RF rows sends the tool nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows);
        Slot slot(nullptr, 1, {});
        // A run killed while transmitting left the chip so.
        slot.chip.mode = slot.chip.tx = true;
        ASSERT_TRUE(slot.s.start());
        slot.run(rowsOf(c.rows));
        std::vector<std::string> log = slot.chip.commands();
        log.resize(std::min(log.size(), c.first.size()));
        EXPECT_EQ(log, c.first);
        EXPECT_EQ(slot.chip.transmitting(), c.first.empty());
    }
}

// Another slot holds the tester (its handset transmitting) until this run's card row, which runs
// meanwhile, has ended: the RF row waits for its turn, measures nothing of the other handset, and
// keeps its wait.
TEST(RfRows, ARowWaitsForTheTesterWhileTheOthersGoOn) {
    Bench bench;
    testscpi::Server instrument([&](const std::string &l) { return bench.answer(l); });
    station::Tester tester(testerSettings(instrument));
    Slot slot(&tester, 1, {{2412, 2.0}, {2484, 2.0}});
    FakeChip other;
    bench.ports[1] = &slot.chip;
    bench.ports[2] = &other;
    bench.lossDb[1] = 2.0;
    ASSERT_TRUE(slot.s.start());
    double waited = 0;
    ASSERT_TRUE(tester.take(-1, &waited));
    other.mode = other.tx = true;
    std::atomic<bool> cardEnded{false}, rfEndedFirst{false};
    station::Station st;
    station::RunSetup setup;
    setup.station = &st;
    setup.rf = &slot.rf;
    setup.onRow = [&](const station::Row &row) {
        if (row.test == "tcard")
            cardEnded = true;
        else if (!cardEnded)
            rfEndedFirst = true;
    };
    std::thread otherSlot([&] {
        waitUntil([&] { return cardEnded.load(); }, 20000);
        other.shell("w wlan0 tx_stop", 0, -1);
        tester.give();
    });
    station::Record rec = station::runTests(
        slot.s.srv,
        rowsOf(R"({"test": "wlan-tx", "channels": [1, 6], "power": 12, "power_dbm": [10, 14]},
                  {"test": "tcard"})"),
        setup);
    otherSlot.join();
    EXPECT_TRUE(cardEnded);
    EXPECT_FALSE(rfEndedFirst);
    for (size_t i = 0; i < 2; i++) {
        const station::Row &row = rec.rows[i];
        EXPECT_EQ(row.result, Result::Pass) << row.detail;
        ASSERT_NE(measurementOf(row, "tester_wait_s"), nullptr) << row.name;
        EXPECT_EQ(measurementOf(row, "tester_wait_s")->unit, "s");
    }
    EXPECT_GT(measurementOf(rec.rows[0], "tester_wait_s")->value, 0);
    EXPECT_EQ(bench.measuredWhileOthersSent, 0);
    EXPECT_LE(tester.busySeconds(), tester.spanSeconds() + 1e-6);
}

} // namespace
