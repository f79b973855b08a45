// Driver and panel: the version line, keys, LCD, GPIO, I2C, lights, vibrator, flash, headset
// plug and sensors. Each test's parameters (holdMs: how long an output stays on for the
// operator to judge it), and its descriptor (seq_panel.cpp).
#pragma once

#include "run/descriptor.h"

#include <optional>

namespace station {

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
struct SensorParams {
    int type = 0; // the platform's sensor type number
};

extern const TestDescriptor kVersionTest;
extern const TestDescriptor kKeypadTest;
extern const TestDescriptor kLcdTest;
extern const TestDescriptor kGpioTest;
extern const TestDescriptor kI2cTest;
extern const TestDescriptor kLightsTest;
extern const TestDescriptor kVibratorTest;
extern const TestDescriptor kFlashTest;
extern const TestDescriptor kHeadsetTest;
extern const TestDescriptor kSensorsTest;

} // namespace station
