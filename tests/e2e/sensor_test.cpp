// The sensor test, end to end: the sensors module's list and activation, the sensor service's
// fall-back, and one load and unload per request.
#include "daemon_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint8_t kSensor = 21;
// Each row is a name, a handle and a type: a request for type 5 activates handle 7, the first
// match, and leaves light2 on handle 9 alone. For type 8 the first match has handle -1, and the
// search does not go on to proximity on handle 11, so the request fails.
const char *const kList = "accel 3 1\nlight 7 5\nlight2 9 5\nbroken -1 8\nproximity 11 8\n";

class SensorTest : public DaemonTest {};

TEST_F(SensorTest, ActivatesTheFirstSensorOfTheType) {
    const struct {
        const char *name;
        bool listed;           // "sensorservice" listed
        const char *config;    // the module's
        const char *svcConfig; // the service's
        uint8_t type;
        uint8_t verdict;
        Lines module;    // the module's calls between the list and the close
        Lines service;   // the service's calls
        const char *log; // the "Activate" line, or null for none
    } cases[] = {
        {"light",
         false,
         "",
         "",
         5,
         0,
         {"activate 7 1", "activate 7 0"},
         {},
         "Activate: type = 5, ret = 0"},
        {"missing type", false, "", "", 2, 1, {}, {}, nullptr},
        {"first of the type unusable", false, "", "", 8, 1, {}, {}, nullptr},
        {"fails, no service",
         false,
         "activate_status -1\n",
         "",
         1,
         1,
         {"activate 3 1", "activate 3 0"},
         {},
         "Activate: type = 1, ret = -1"},
        {"fails, service enables",
         true,
         "activate_status -1\n",
         "default_1 1\n",
         1,
         0,
         {"activate 3 1", "activate 3 0"},
         {"createEventQueue", "getDefaultSensor 1 -> 1", "disableSensor 1 -> 0",
          "enableSensor 1 -> 0", "queue destroy"},
         "Activate: type = 1, ret = 0"},
        {"fails, service can't enable",
         true,
         "activate_status -1\n",
         "default_5 1\nenable_status -22\n",
         5,
         1,
         {"activate 7 1", "activate 7 0"},
         {"createEventQueue", "getDefaultSensor 5 -> 1", "disableSensor 5 -> 0",
          "enableSensor 5 -> -22", "queue destroy"},
         "Activate: type = 5, ret = -1"},
        {"fails, service has no such sensor",
         true,
         "activate_status -19\n",
         "",
         5,
         1,
         {"activate 7 1", "activate 7 0"},
         {"createEventQueue", "getDefaultSensor 5 -> 0", "queue destroy"},
         "Activate: type = 5, ret = -19"},
        {"service, module succeeds",
         true,
         "",
         "default_5 1\n",
         5,
         0,
         {"activate 7 1", "activate 7 0"},
         {"createEventQueue", "queue destroy"},
         "Activate: type = 5, ret = 0"},
    };
    hs.withSensors(kList);
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hs.writeSim("sensors", "calls", "");
        hs.writeSim("sensors", "config", c.config);
        hs.writeSim("sensorservice", "calls", "");
        hs.writeSim("sensorservice", "config", c.svcConfig);
        hs.listServices(c.listed ? Lines{"sensorservice"} : Lines{});
        int lines = c.log ? hs.countLog(c.log) : 0;
        station::Reply r = ask(kSensor, {c.type});
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.data, Bytes{c.verdict});
        Lines expected = {"open poll", "get_sensors_list 5"};
        expected.insert(expected.end(), c.module.begin(), c.module.end());
        expected.push_back("close");
        expected.push_back("unload");
        EXPECT_EQ(hs.simCalls("sensors"), expected);
        EXPECT_EQ(hs.simCalls("sensorservice"), c.service);
        if (c.log) {
            EXPECT_EQ(hs.countLog(c.log), lines + 1);
        }
    }
    EXPECT_EQ(hs.countLog("sensorOpen(): sensorservice exist."), 4);
    EXPECT_EQ(hs.countLog("Activate: type = 2"), 0);
    EXPECT_EQ(hs.countLog("Activate: type = 8"), 0);
    // Every request listed the sensors anew.
    EXPECT_EQ(hs.countLog("sensorOpen(): sensor count = 5"), 8);
    EXPECT_EQ(hs.countLog("sensorOpen(): sensor[1]: name = light, type = 5"), 8);
    EXPECT_EQ(hs.countLog("sensorOpen(): already init!"), 0);
}

TEST_F(SensorTest, ModuleOrDeviceMissingFails) {
    start();
    station::Reply r = ask(kSensor, {5});
    EXPECT_EQ(r.data, Bytes{1});
    EXPECT_EQ(hs.countLog("sensorOpen(): hw_get_module('sensors') error: -2"), 1);

    hs.withSensors(kList, "open_status -19\n");
    r = ask(kSensor, {5});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.data, Bytes{1});
    EXPECT_EQ(hs.countLog("sensorOpen(): sensors_open error: -19"), 1);
    // No device to close; the module is unloaded all the same.
    EXPECT_EQ(hs.simCalls("sensors"), (Lines{"open poll", "unload"}));

    // A device without a close function is only forgotten.
    hs.writeSim("sensors", "calls", "");
    hs.writeSim("sensors", "config", "no_close 1\n");
    EXPECT_EQ(ask(kSensor, {5}).data, Bytes{0});
    EXPECT_EQ(hs.simCalls("sensors"),
              (Lines{"open poll", "get_sensors_list 5", "activate 7 1", "activate 7 0", "unload"}));
    expectFailureOnly(kSensor, {});
}

} // namespace
