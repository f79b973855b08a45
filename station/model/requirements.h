// What a handset must be before it is run (the profile's "requires"): booted, of a build the
// profile names, charged enough, its properties as the profile says. A handset that is not is
// "not tested", with the reason; nothing of it is run.
//
//   "requires": {"boot_completed": true,
//                "build": ["ZS1-2027*", "ZS1-2028*"],         ro.build.fingerprint, whole
//                "battery_min_percent": 40,                   the battery's capacity file
//                "props": {"ro.boot.mode": "normal"}}         name -> pattern, whole
//
// Patterns are the shell's (fnmatch: `*`, `?`, `[...]`), each matched against the whole value.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace station {

struct Requirements {
    bool bootCompleted = false;
    std::vector<std::string> builds; // patterns of ro.build.fingerprint (none: any build)
    std::optional<int> batteryMinPercent;
    std::vector<std::pair<std::string, std::string>> props; // name, pattern; the file's order
    bool any() const {
        return bootCompleted || !builds.empty() || batteryMinPercent || !props.empty();
    }
};

// Where the handset tells its battery's charge, in percent (the charger's directory).
constexpr char kBatteryCapacityFile[] = "/sys/class/power_supply/battery/capacity";
constexpr char kBuildProperty[] = "ro.build.fingerprint";
constexpr char kBootProperty[] = "sys.boot_completed";

// What a check read of the handset: each property the requirements name as getprop said it
// ("" unset), and what reading the capacity file said (its text, or the shell's complaint).
struct HandsetFacts {
    std::vector<std::pair<std::string, std::string>> props;
    std::string capacity;
};

// The properties the requirements read (the build's, then the "props" in order), each once.
std::vector<std::string> requiredProperties(const Requirements &r);

// Why the handset does not meet `r`, "" when it does: each requirement it misses, in the order
// build, props, battery, joined by "; " ("build ZS1-20261201 is not one of the profile's:
// ZS1-2027*"). Its texts are shown as a serial is (serialShown).
std::string requirementsUnmet(const Requirements &r, const HandsetFacts &facts);

// Whether `value` matches the shell pattern `pattern` whole.
bool patternMatches(const std::string &pattern, const std::string &value);

} // namespace station
