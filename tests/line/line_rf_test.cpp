// The RF rows on the line end to end: simulated handsets on the bridge whose chips the real wlrf
// drives through the bridge's shell, and the simulated tester on its SCPI socket shared by the
// slots. Three handsets (one with a weak channel, one with a dead receiver) fail exactly their
// rows; the slot's path loss is added back to the power; the tester down, slow, answering an
// error or dropping the connection is the station's cause with the test mode stopped; bad
// templates are refused; an abort during a transmitter row leaves no handset transmitting.
#include "line_fixture.h"
#include "model/profile.h"
#include "sim_tester.h"

#include <map>
#include <sstream>

using bridgeline::BridgedHandset;
using linetest::handsetWith;

namespace {

const char kRfProfile[] = R"({"name": "rf-line", "tests": [
  {"test": "version"},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]},
  {"test": "wlan-self", "channel": 6, "rate": 7, "power": 15},
  {"test": "wlan-tx", "channels": [1, 6, 11], "power": 15, "power_dbm": [13, 17]},
  {"test": "wlan-rx", "channels": [6], "levels_dbm": [-70], "frames": 200, "per_max": 0.1}
]})";

// The true loss of each port; the station's tables are these but for A2's (+1.5 dB), so that
// its measured power reads 1.5 dB high.
const char *const kTrueLoss[] = {"[[2412, 3.1], [2484, 3.4]]", "[[2412, 2.6], [2484, 2.9]]",
                                 "[[2412, 4.0], [2484, 4.2]]"};
const char *const kTableLoss[] = {"[[2412, 3.1], [2484, 3.4]]", "[[2412, 4.1], [2484, 4.4]]",
                                  "[[2412, 4.0], [2484, 4.2]]"};

// The demo's handset with its serial and an RF piece merged into it.
std::string rfHandset(const std::string &serial, const nlohmann::json &wlan) {
    nlohmann::json d = nlohmann::json::parse(handsetWith(serial));
    for (auto it = wlan.begin(); it != wlan.end(); ++it)
        d["handset"]["wlan"][it.key()] = it.value();
    return d.dump();
}

const char kCommands[] = R"({
    "select": "ROUT:PORT RF{port}", "configure": "CONF:WLAN:FREQ {freq_mhz};BW {bandwidth_mhz}",
    "measure_power": "FETC:WLAN:POW?", "measure_evm": "FETC:WLAN:EVM?",
    "measure_ferr": "FETC:WLAN:FERR?", "measure_mask": "FETC:WLAN:MASK?",
    "send_frames": "SOUR:WLAN:SEND {level_dbm},{count}"})";

class RfLine : public linetest::LineFixture {
  protected:
    // `n` handsets: the good one, the weak channel 6, the dead receiver.
    void plugInRf(size_t n) {
        std::vector<std::string> d = {
            rfHandset("RF-0001", {}),
            rfHandset("RF-0002", {{"tx_offset_db", {{"default", 0.3}, {"6", -6}}}}),
            rfHandset("RF-0003", {{"rx_dead", true}})};
        d.resize(n);
        plugIn(d);
    }
    std::string testerConfig(size_t n) const {
        std::string ports;
        for (size_t i = 0; i < n; i++)
            ports += std::string(i ? ", " : "") + R"({"port": )" + std::to_string(i + 1) +
                     R"(, "handset": ")" + handsets_[i]->root() + R"(", "loss_db": )" +
                     kTrueLoss[i] + "}";
        return R"({"idn": "Simulated Instruments,WT-SIM,0001,1.0", "measure_ms": 5,
                   "frame_us": 20,
                   "noise": {"power_db": 0, "evm_db": 0, "freq_error_ppm": 0,
                             "mask_margin_db": 0}, "ports": [)" +
               ports + "]}";
    }
    static std::string stationFile(const std::string &address, size_t n, int timeoutMs = 3000,
                                   const std::string &commands = kCommands) {
        std::string slots, loss;
        for (size_t i = 0; i < n; i++) {
            std::string name = "A" + std::to_string(i + 1);
            slots += std::string(i ? ", " : "") + R"({"name": ")" + name + R"(", "serial": ")" +
                     emulator(i) + R"("})";
            loss += std::string(i ? ", " : "") + "\"" + name + "\": " + kTableLoss[i];
        }
        return R"({"name": "rf-line", "timeouts": {"connect_ms": 20000}, "slots": [)" + slots +
               R"(], "tester": {"address": ")" + address + R"(", "timeout_ms": )" +
               std::to_string(timeoutMs) + R"(, "commands": )" + commands +
               R"(}, "path_loss_db": {)" + loss + "}}";
    }
    // The JSON report of the run of `serial` (null when none).
    nlohmann::json report(const std::string &serial) const {
        DIR *d = opendir((dir_ + "/reports").c_str());
        nlohmann::json doc;
        while (d) {
            struct dirent *e = readdir(d);
            if (!e)
                break;
            std::string name = e->d_name;
            if (name.rfind(serial + "-", 0) == 0 && name.size() > 5 &&
                name.compare(name.size() - 5, 5, ".json") == 0)
                doc = nlohmann::json::parse(program::programRead(dir_ + "/reports/" + name));
        }
        if (d)
            closedir(d);
        return doc;
    }
    // The chip's state in handset `i` ("KEY VALUE" lines).
    std::map<std::string, std::string> chip(size_t i) const {
        std::map<std::string, std::string> m;
        std::istringstream in(
            program::programRead(handsets_[i]->root() + "/dev/__sim__/wlan/state"));
        for (std::string k, v; in >> k >> v;)
            m[k] = v;
        return m;
    }
};

const nlohmann::json *rowOf(const nlohmann::json &doc, const std::string &name) {
    for (const auto &t : doc["tests"])
        if (t["name"] == name)
            return &t;
    return nullptr;
}

double measured(const nlohmann::json &row, const std::string &name) {
    for (const auto &m : row["measurements"])
        if (m["name"] == name)
            return m["value"].get<double>();
    ADD_FAILURE() << "no " << name << " in " << row.dump();
    return 0;
}

} // namespace

// Three handsets sharing one tester: the good one passes, the weak channel fails exactly
// wlan-tx[6], the dead receiver exactly wlan-rx[6:-70]. Each run keeps the tester's name and its
// table's SHA-256; A2's table, 1.5 dB above the true loss, reads its power 1.5 dB high.
TEST_F(RfLine, ThreeHandsetsShareTheTester) {
    plugInRf(3);
    testerline::SimTester tester(testerConfig(3));
    ASSERT_GT(tester.port(), 0) << tester.output();
    start(kRfProfile, stationFile(tester.address(), 3));
    ASSERT_TRUE(waitFor("A1 RF-0001 pass:")) << said();
    ASSERT_TRUE(waitFor("A2 RF-0002 fail:")) << said();
    ASSERT_TRUE(waitFor("A3 RF-0003 fail:")) << said();
    EXPECT_NE(out().find("tester " + tester.address() + ": Simulated Instruments,WT-SIM,0001,1.0"),
              std::string::npos)
        << said();
    const char *const serials[] = {"RF-0001", "RF-0002", "RF-0003"};
    const std::vector<std::string> failing[] = {{}, {"wlan-tx[6]"}, {"wlan-rx[6:-70]"}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(serials[i]);
        nlohmann::json doc = report(serials[i]);
        ASSERT_TRUE(doc.is_object()) << said();
        EXPECT_EQ(doc["rf"]["tester"], "Simulated Instruments,WT-SIM,0001,1.0");
        EXPECT_EQ(doc["rf"]["path_loss_sha256"],
                  station::sha256Hex(nlohmann::json::parse(kTableLoss[i]).dump()));
        std::vector<std::string> failed;
        for (const auto &t : doc["tests"])
            if (t["result"] == "FAIL")
                failed.push_back(t["name"]);
        EXPECT_EQ(failed, failing[i]) << doc.dump(1);
        // The test mode is off at the end of every run.
        EXPECT_EQ(chip(i)["test_mode"], "0");
        EXPECT_EQ(chip(i)["tx"], "0");
    }
    nlohmann::json good = report("RF-0001"), high = report("RF-0002");
    // Set 15, offset 0.3: at the antenna 15.3 dBm, read back through the slot's table (the
    // tester's readings have four digits).
    EXPECT_NEAR(measured(*rowOf(good, "wlan-tx[1]"), "power_dbm[1]"), 15.3, 0.01);
    EXPECT_NEAR(measured(*rowOf(good, "wlan-tx[1]"), "path_loss_db[1]"), 3.1, 1e-6);
    EXPECT_NEAR(measured(*rowOf(high, "wlan-tx[1]"), "power_dbm[1]"), 15.3 + 1.5, 0.01);
    EXPECT_NEAR(measured(*rowOf(high, "wlan-tx[1]"), "path_loss_db[1]"), 4.1, 1e-6);
    EXPECT_NEAR(measured(*rowOf(high, "wlan-tx[6]"), "power_dbm[6]"), 15 - 6 + 1.5, 0.01);
    EXPECT_NEAR(measured(*rowOf(report("RF-0003"), "wlan-rx[6:-70]"), "per"), 1, 1e-9);
    EXPECT_NEAR(measured(*rowOf(good, "wlan-rx[6:-70]"), "per"), 0, 0.05);
    for (const char *row : {"wlan-tx[1]", "wlan-tx[6]", "wlan-tx[11]", "wlan-rx[6:-70]"})
        measured(*rowOf(good, row), "tester_wait_s");
    EXPECT_EQ(end(), 4);
}

// The tester failing in each way the station can meet: the runs end in a station fault with the
// tester's fault as their reason, and the handset's test mode stopped.
TEST_F(RfLine, TesterFaultsAreTheStations) {
    struct {
        const char *name;
        std::vector<std::string> options;
        const char *reason;
    } cases[] = {
        {"down", {"--down"}, ": connect: Connection refused"},
        {"slow", {"--slow", "1500"}, ": no answer to \"*IDN?\" within 1 s"},
        {"error",
         {"--error-on", "CONF:WLAN:FREQ"},
         ": \"CONF:WLAN:FREQ 2412;BW 20\" answered "
         "the error -200"},
        {"dropped",
         {"--drop-on", "FETC:WLAN:POW?"},
         ": connection lost waiting for the answer "
         "to \"FETC:WLAN:POW?\""},
    };
    plugInRf(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testerline::SimTester tester(testerConfig(1), c.options);
        ASSERT_GT(tester.port(), 0) << tester.output();
        // What the case before wrote is gone before this one starts.
        program::programRun(
            "/bin/rm", {"-rf", dir_ + "/reports/", store(), dir_ + "/line.out", dir_ + "/line.err"},
            "/dev/null");
        ASSERT_EQ(mkdir((dir_ + "/reports").c_str(), 0755), 0);
        start(kRfProfile, stationFile(tester.address(), 1, 1000));
        ASSERT_TRUE(waitFor("A1 RF-0001 station-fault:")) << said();
        nlohmann::json doc = report("RF-0001");
        ASSERT_TRUE(doc.is_object()) << said();
        EXPECT_EQ(doc["outcome"], "station-fault");
        std::string reason = doc["reason"];
        EXPECT_EQ(reason.rfind("station fault: tester " + tester.address() + c.reason, 0), 0u)
            << reason;
        for (const auto &t : doc["tests"])
            EXPECT_NE(t["result"], "FAIL") << t.dump();
        EXPECT_EQ(chip(0)["test_mode"], "0");
        EXPECT_EQ(chip(0)["tx"], "0");
        EXPECT_EQ(end(), 4);
    }
}

// A station file whose templates are not a tester's is refused before the line starts, the key
// named.
TEST_F(RfLine, TemplatesRefused) {
    struct {
        const char *commands, *error;
    } cases[] = {
        {R"({"select": "ROUT:PORT RF{port}"})", "tester: commands: key \"configure\": missing"},
        {R"({"select": "ROUT:PORT RF{slot}", "configure": "C", "measure_power": "P?",
             "measure_evm": "E?", "measure_ferr": "F?", "measure_mask": "M?",
             "send_frames": "S {level_dbm},{count}"})",
         "tester: commands: key \"select\": \"ROUT:PORT RF{slot}\": unknown placeholder {slot}"},
        {R"({"select": "ROUT:PORT RF{port}", "configure": "C {freq_mhz", "measure_power": "P?",
             "measure_evm": "E?", "measure_ferr": "F?", "measure_mask": "M?",
             "send_frames": "S {level_dbm},{count}"})",
         "tester: commands: key \"configure\": \"C {freq_mhz\": the \"{\" at column 3 is not "
         "closed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.commands);
        program::programRun("/bin/rm", {"-f", dir_ + "/line.err"}, "/dev/null");
        start(kRfProfile, stationFile("127.0.0.1:5025", 1, 1000, c.commands));
        // Refused before the line follows the bridge: exit 1, nothing run.
        EXPECT_EQ(end(0, 20000), 1) << said();
        EXPECT_EQ(out(), "");
        EXPECT_NE(err().find(c.error), std::string::npos) << said();
    }
}

// A signal while a transmitter row's handset transmits: the run aborts, and no handset is left
// transmitting or in its test mode.
TEST_F(RfLine, AbortDuringTxLeavesNoHandsetTransmitting) {
    plugInRf(2);
    testerline::SimTester tester(testerConfig(2), {"--slow", "300"});
    ASSERT_GT(tester.port(), 0) << tester.output();
    start(R"({"name": "rf-tx", "tests": [
        {"test": "wlan-tx", "channels": [1, 6, 11, 13], "power": 15, "power_dbm": [13, 17]}]})",
          stationFile(tester.address(), 2, 5000));
    // Once the tester measures a handset's transmission.
    bool measuring = false;
    for (int waited = 0; !measuring && waited < 60000; waited += 50) {
        measuring = tester.log().find("FETC:WLAN:POW?") != std::string::npos;
        if (!measuring)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(measuring) << said() << tester.log();
    EXPECT_EQ(end(SIGINT), 4) << said();
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(chip(i)["tx"], "0") << i;
        EXPECT_EQ(chip(i)["test_mode"], "0") << i;
    }
    EXPECT_NE(out().find("aborted"), std::string::npos) << said();
}

// One handset's run (`requester run --handset adb:SERIAL`) with the RF rows: the tool through the
// bridge's shell, the tester asked who it is, the station's one slot's table used.
TEST_F(RfLine, ARunOfItsOwnThroughTheBridge) {
    plugInRf(2);
    testerline::SimTester tester(testerConfig(2));
    ASSERT_GT(tester.port(), 0) << tester.output();
    // The station of one slot, the weak handset's port and table.
    std::string station = R"({"name": "rf-one", "slots": [{"name": "B1", "serial": ")" +
                          emulator(1) + R"(", "tester_port": 2}], "tester": {"address": ")" +
                          tester.address() + R"(", "commands": )" + kCommands +
                          R"(}, "path_loss_db": {"B1": )" + kTableLoss[1] + "}}";
    std::string json = dir_ + "/run.json";
    std::vector<std::string> env = {"ADB_SERVER_SOCKET=tcp:localhost:" +
                                        std::to_string(adb_.port()),
                                    "HOME=" + adb_.dir(), "TMPDIR=" + adb_.dir()};
    // The bridge's server started, the handset found on its emulator port.
    std::vector<std::string> wait = env;
    wait.insert(wait.end(), {"timeout", "30", "adb", "-s", emulator(1), "wait-for-device"});
    ASSERT_EQ(program::programRun("/usr/bin/env", wait, "/dev/null"), 0);
    int status = program::programRun(
        "/usr/bin/env",
        {env[0], env[1], env[2], QV_REQUESTER_BIN, "run", "--handset", "adb:" + emulator(1),
         "--relay", QV_RELAY_BIN, "--station", program::programWrite(dir_, "one.json", station),
         "--profile", program::programWrite(dir_, "rf.json", kRfProfile), "--json", json},
        dir_ + "/run.out", dir_ + "/run.err");
    std::string said =
        program::programRead(dir_ + "/run.out") + program::programRead(dir_ + "/run.err");
    EXPECT_EQ(status, 3) << said;
    EXPECT_NE(said.find("tester " + tester.address() + ": Simulated Instruments"),
              std::string::npos)
        << said;
    nlohmann::json doc = nlohmann::json::parse(program::programRead(json));
    EXPECT_EQ(doc["rf"]["path_loss_sha256"],
              station::sha256Hex(nlohmann::json::parse(kTableLoss[1]).dump()));
    std::vector<std::string> failed;
    for (const auto &t : doc["tests"])
        if (t["result"] == "FAIL")
            failed.push_back(t["name"]);
    EXPECT_EQ(failed, std::vector<std::string>{"wlan-tx[6]"}) << doc.dump(1);
    EXPECT_NEAR(measured(*rowOf(doc, "wlan-tx[1]"), "power_dbm[1]"), 15.3 + 1.5, 0.01);
    EXPECT_EQ(chip(1)["test_mode"], "0");
}
