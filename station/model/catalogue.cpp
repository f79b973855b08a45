// The test catalogue: every test the factory run knows, as `requester list` shows it.
#include "model/catalogue.h"

namespace factory {

// The list is built on the first call and lives until the program ends, so callers may keep
// references and pointers into it.
const std::vector<TestInfo> &catalogue() {
    // Each row gives the name, the instance pattern and the check in the order of TestInfo's
    // fields. An empty pattern marks a test without instances; a pattern with two forms, as for
    // gpio, names two ways to write an instance.
    static const std::vector<TestInfo> kTests = {
        {"version", "", "the daemon answers with its version line"},
        {"keypad", "key[NAME]", "each key of the profile reaches the keypad input device"},
        {"lcd", "", "MIPI on, a value sent to the panel, MIPI off (judged by the operator)"},
        {"gpio", "gpio[N], gpio[OUT:IN]",
         "a line reads its expected level, or a driven line "
         "reads back on its partner"},
        {"i2c", "i2c[BUS:ADDR:REG]", "a device register answers (with the expected value)"},
        {"lights", "", "LCD and keypad backlights switched (judged by the operator)"},
        {"vibrator", "", "the vibrator runs for a while (judged by the operator)"},
        {"flash", "", "the camera flash takes a level (judged by the operator)"},
        {"headset", "", "the headset plug state (against the profile's expectation)"},
        {"audio-out", "audio-out[DEVICE]",
         "a test tone plays on an output (judged by the "
         "operator)"},
        {"audio-in", "audio-in[DEVICE]",
         "a microphone's four captured chunks lie within the "
         "level limits"},
        {"fm", "", "the FM receiver tunes and plays on the headset (judged by the operator)"},
        {"camera", "camera[SENSOR]", "a sensor enters its test mode and delivers an image"},
        {"sensors", "sensor[NAME]", "a sensor of the type activates"},
        {"charger", "", "charging switches on and the daemon sees charge current"},
        {"bt", "", "the adapter comes up and an inquiry finds a device"},
        {"wifi", "", "a scan reports the access points the station can see"},
        {"gps", "", "the engine reports the satellites the profile needs"},
        {"sim", "", "the modem reports a SIM card"},
        {"tcard", "", "a memory card sits under the SD host controller"},
    };
    return kTests;
}

// Shared like the catalogue: one list, returned by reference. overlapAllowed() reads it too, so a
// name added here is both a default and permitted.
const std::vector<std::string> &overlapDefault() {
    static const std::vector<std::string> kRadios = {"gps", "bt", "wifi"};
    return kRadios;
}

// Compares whole names, case included: "wifi" is allowed, while "gpio" or a name with an instance
// in brackets is not.
bool overlapAllowed(const std::string &test) {
    for (const auto &r : overlapDefault())
        if (test == r)
            return true;
    return false;
}

} // namespace factory
