// The lights hardware module ("lights"), as the 4.4 release declares it. A light device is
// opened through the module's methods by its light id and driven with one call that takes the
// whole wanted state.
#pragma once

#include <hardware/hardware.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIGHTS_HARDWARE_MODULE_ID "lights"

// Light ids, passed to the module's open method.
#define LIGHT_ID_BACKLIGHT "backlight"
#define LIGHT_ID_KEYBOARD "keyboard"
#define LIGHT_ID_BUTTONS "buttons"

struct light_state_t {
    // 0xAARRGGBB; a backlight takes its brightness from the colour.
    unsigned int color;
    int flashMode;
    int flashOnMS;
    int flashOffMS;
    int brightnessMode;
};

struct light_device_t {
    struct hw_device_t common;
    // Sets the light to `state`: 0 or a negative errno.
    int (*set_light)(struct light_device_t *dev, const struct light_state_t *state);
};

#ifdef __cplusplus
}
#endif
