// The lights (over the lights hardware module), the vibrator (libhardware_legacy), the flash (a
// sysfs file written through the shell) and the handler that switches them one at a time.
#include "drv/light.h"

#include "core/log.h"
#include "core/svc.h"
#include "media/audio.h"

#include <dlfcn.h>
#include <errno.h>
#include <hardware/hardware.h>
#include <hardware/lights.h>
#include <hardware_legacy/power.h>
#include <hardware_legacy/vibrator.h>
#include <stdio.h>
#include <string.h>

// Switches the screen on (1) or off (0). The 4.4 platform's libhardware_legacy neither declares
// nor exports it; a vendor's may still have it: a weak reference, null where it is not linked.
extern "C" int set_screen_state(int on) __attribute__((weak));

namespace {

enum LkbvAction : uint8_t {
    kLkbvLcd = 0,
    kLkbvButtons = 2,
    kLkbvVibrator = 3,
    kLkbvFlash = 4,
    kLkbvHeadset = 6,
};

// Device slots; "keyboard" is opened but never driven.
enum LightIndex {
    kLightBacklight = 0,
    kLightKeyboard = 1,
    kLightButtons = 2,
    kLightSlots = 8,
};

constexpr const char *kKeypadLedOff = "echo 0 > /sys/class/leds/keyboard-backlight/brightness";
constexpr const char *kLcdOff = "echo 0 > /sys/class/backlight/zelk_backlight/brightness";
constexpr const char *kFlashCmd = "echo 0x%02x > /sys/class/flash_test/flash_test/flash_value";
constexpr int kFlashCmdSize = 200;

// Held from lightOpen to lightClose; the slots point into the module's library while it is.
const hw_module_t *sModule;
light_device_t *sDevices[kLightSlots];
bool sNoScreenStateLogged = false;

light_device_t *lightGetDevice(const char *id) {
    hw_device_t *dev = nullptr;
    if (sModule->methods->open(sModule, id, &dev) != 0)
        return nullptr;
    return reinterpret_cast<light_device_t *>(dev);
}

// Sets the light in slot `index` to the grey of `brightness` (0-255), the other backlight dark.
int set_light(int index, unsigned brightness) {
    if (sModule == nullptr) {
        WRNMSG("light not opened!\n");
        return -1;
    }
    if (index == kLightBacklight) {
        utilSystem(kKeypadLedOff); // fails on a handset without the keypad LED
        WRNMSG("####LIGHT_INDEX_BACKLIGHT off led");
    } else if (index == kLightButtons) {
        utilSystem(kLcdOff);
        WRNMSG("####LIGHT_INDEX_BUTTONS off lcd");
    }
    light_device_t *dev = sDevices[index];
    if (dev == nullptr)
        return -1;
    uint32_t b = brightness & 0xFF;
    light_state_t state;
    memset(&state, 0, sizeof(state));
    state.color = 0xFF000000u | (b << 16) | (b << 8) | b;
    state.flashMode = 0;
    state.flashOnMS = 0;
    state.flashOffMS = 0;
    state.brightnessMode = 0;
    return dev->set_light(dev, &state);
}

// 0, also when already open; -1 when the module can't be loaded.
int lightOpen() {
    if (sModule != nullptr) {
        WRNMSG("ligth alread opened!\n");
        return 0;
    }
    memset(sDevices, 0, sizeof(sDevices));
    int err = hw_get_module(LIGHTS_HARDWARE_MODULE_ID, &sModule);
    if (err != 0) {
        ERRMSG("hw_get_module('%s') error: %d\n", LIGHTS_HARDWARE_MODULE_ID, err);
        sModule = nullptr;
        return -1;
    }
    sDevices[kLightBacklight] = lightGetDevice(LIGHT_ID_BACKLIGHT);
    sDevices[kLightKeyboard] = lightGetDevice(LIGHT_ID_KEYBOARD);
    sDevices[kLightButtons] = lightGetDevice(LIGHT_ID_BUTTONS);
    // The backlights are set through the lights module all the same.
    if (set_screen_state != nullptr) {
        set_screen_state(1);
    } else if (!sNoScreenStateLogged) {
        DBGMSG("set_screen_state not available");
        sNoScreenStateLogged = true;
    }
    return 0;
}

// The devices are closed and the slots cleared before the library goes: nothing may point
// into unloaded code.
void lightClose() {
    for (light_device_t *&dev : sDevices) {
        if (dev != nullptr && dev->common.close != nullptr)
            dev->common.close(&dev->common);
        dev = nullptr;
    }
    if (sModule != nullptr)
        dlclose(sModule->dso);
    sModule = nullptr;
}

// A closed module reports "not opened" through set_light; an open one without the device
// reports the missing device.
int lightSetLCD(int brightness) {
    if (sModule != nullptr && sDevices[kLightBacklight] == nullptr) {
        INFMSG("No LCD light device\n");
        return -1;
    }
    int ret = set_light(kLightBacklight, static_cast<unsigned>(brightness));
    if (ret != 0)
        WRNMSG("set LCD backlight( %d ) Fail(%d)!\n", brightness, ret);
    else
        INFMSG("set LCD backlight( %d ) OK.\n", brightness);
    return ret;
}

int lightSetButtons(int brightness) {
    if (sModule != nullptr && sDevices[kLightButtons] == nullptr) {
        INFMSG("No buttons light device\n");
        return -1;
    }
    int ret = set_light(kLightButtons, static_cast<unsigned>(brightness));
    if (ret != 0)
        WRNMSG("set buttons backlight( %d ) Fail(%d)!\n", brightness, ret);
    else
        INFMSG("set buttons backlight( %d ) OK.\n", brightness);
    return ret;
}

// The vibrator stops by itself after `seconds`.
int vibTurnOn(int seconds) {
    if (vibrator_on(seconds * 1000) != 0) {
        int err = errno;
        ERRMSG("vibrator on error: %s(%d)\n", strerror(err), err);
        return -1;
    }
    INFMSG("vibrator on %d s\n", seconds);
    return 0;
}

int vibTurnOff() { return vibrator_off() != 0 ? -1 : 0; }

// A handset without the flash has no flash_test directory: the shell's redirection fails.
int flashlightSetValue(int level) {
    FUN_ENTER;
    char cmd[kFlashCmdSize];
    snprintf(cmd, sizeof(cmd), kFlashCmd, static_cast<unsigned>(level) & 0xFF);
    int ret = utilSystem(cmd) != 0 ? -1 : 0;
    DBGMSG("cmd = %s,ret = %d\n", cmd, ret);
    FUN_EXIT;
    return ret;
}

const PayloadNeed kLkbvNeeds[] = {
    {kLkbvLcd, 2},      // action, brightness
    {kLkbvButtons, 2},  // action, brightness
    {kLkbvVibrator, 2}, // action, seconds
    {kLkbvFlash, 2},    // action, level
};

} // namespace

const PayloadRule kLkbvPayload = PAYLOAD_RULE(0, kLkbvNeeds);

int testLKBV(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    uint8_t arg = data_len > 1 ? data[1] : 0;
    INFMSG("data[0] = %d,data[1] = %d\n", data[0], arg);
    int ret = 0;
    switch (data[0]) {
    case kLkbvLcd:
        // Failures are logged; the set call reports lights that could not be opened.
        lightOpen();
        lightSetLCD(arg);
        if (arg == 0)
            lightClose();
        break;
    case kLkbvButtons:
        lightOpen();
        lightSetButtons(arg);
        if (arg == 0)
            lightClose();
        break;
    case kLkbvVibrator:
        // The requester judges the vibrator itself.
        if (arg > 0)
            vibTurnOn(arg);
        else
            vibTurnOff();
        break;
    case kLkbvFlash:
        ret = flashlightSetValue(arg);
        break;
    case kLkbvHeadset:
        rsp[0] = headsetPlugState();
        ret = 1;
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
