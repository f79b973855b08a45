// Storage and power: the memory card and the charger. Their descriptors (seq_power.cpp); neither
// test has parameters.
#pragma once

#include "run/descriptor.h"

namespace station {

extern const TestDescriptor kChargerTest;
extern const TestDescriptor kTCardTest;

} // namespace station
