// The test catalogue, and what a profile gives each row: its test's own parameters and limits.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace factory {

// One test of the catalogue, as `requester list` shows it.
struct TestInfo {
    const char *name;
    const char *instance; // how its instances are named, or "" when it has none
    const char *checks;   // what it checks, one line
};
const std::vector<TestInfo> &catalogue();

// The tests that may run in the background while the other rows run: gps, bt and wifi, which
// the daemon runs on threads of its own between requests. A profile's "overlap" names some of
// them (all by default).
const std::vector<std::string> &overlapDefault();
bool overlapAllowed(const std::string &test);

// Each test's parameters. holdMs: how long an output stays on for the operator to judge it.
struct NoParams {}; // version, charger, bt, tcard
struct KeyParams {
    int code = 0;
};
struct LcdParams {
    int value = 0x123456;
    int holdMs = 500;
};
struct GpioLevelParams { // gpio[N]: the line reads `level`
    int pin = 0;
    int level = 0;
};
struct GpioPairParams { // gpio[OUT:IN]: `read` follows `drive`
    int drive = 0;
    int read = 0;
};
struct I2cParams {
    int bus = 0, addr = 0, reg = 0;
    std::optional<int> value; // expected register value
};
struct LightsParams {
    int lcdLevel = 64;
    int buttonsLevel = 255;
    int holdMs = 500;
};
struct VibratorParams {
    int seconds = 1;
    int holdMs = 500;
};
struct FlashParams {
    int level = 1;
    int holdMs = 500;
};
struct HeadsetParams {
    std::optional<bool> plugged; // expected plug state; none: shown only
};
struct AudioOutParams {
    int device = 0; // 0 speaker, 1 earpiece, 2 headphone
    int holdMs = 500;
};
struct AudioInParams {
    int device = 0;                 // 0 builtin, 1 headset, 2 back
    int minLevel = 0, maxLevel = 0; // RMS limits of each captured chunk
};
struct FmParams {
    int frequency = 1017;
    int holdMs = 500;
};
struct CameraParams {
    int sensor = 0;
    int subcommand = 5; // 5 or 6
};
struct SensorParams {
    int type = 0; // the platform's sensor type number
};
struct WifiParams {
    std::optional<int> minSignal; // dBm the strongest access point must reach
};
struct GpsParams {
    int satellites = 1; // needed
};
struct SimParams {
    int channel = 0; // modem channel offset
};

using Params = std::variant<NoParams, KeyParams, LcdParams, GpioLevelParams, GpioPairParams,
                            I2cParams, LightsParams, VibratorParams, FlashParams, HeadsetParams,
                            AudioOutParams, AudioInParams, FmParams, CameraParams, SensorParams,
                            WifiParams, GpsParams, SimParams>;

// One row a profile names: a test, or one instance of a test ("gpio[5]").
struct TestSpec {
    std::string test; // catalogue name
    std::string name; // row name: the test's name, or its instance name
    Params params;
    int retries = 0;   // a failed row runs again up to this many times
    int timeoutMs = 0; // each attempt's time, judged between requests (0: none)
};

} // namespace factory
