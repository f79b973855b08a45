// Radios: Bluetooth, Wi-Fi, GPS and the SIM card behind the modem. Each test's parameters, and
// its descriptor (seq_radio.cpp).
#pragma once

#include "run/descriptor.h"

#include <optional>

namespace station {

struct WifiParams {
    std::optional<int> minSignal; // dBm the strongest access point must reach
};
struct GpsParams {
    int satellites = 1; // needed
};
struct SimParams {
    int channel = 0; // modem channel offset
};

extern const TestDescriptor kBtTest;
extern const TestDescriptor kWifiTest;
extern const TestDescriptor kGpsTest;
extern const TestDescriptor kSimTest;

} // namespace station
