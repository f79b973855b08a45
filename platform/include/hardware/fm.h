// The FM receiver module ("fm"): its device record as the daemon uses it. 32-bit layout: the
// common head (bytes 0-63), then three functions at bytes 64, 68 and 72.
#pragma once

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FM_HARDWARE_MODULE_ID "fm"

struct fm_device_t {
    struct hw_device_t common;
    // Not used by the daemon.
    int (*reserved_fn)(struct fm_device_t *dev);
    // Tunes to `freq` (the module's unit): 0, or negative with errno set.
    int (*tune)(struct fm_device_t *dev, int freq);
    // Sets control `id` to `value`.
    int (*set_control)(struct fm_device_t *dev, int id, int value);
};

#ifdef __cplusplus
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct fm_device_t, tune) == 68,
              "fm_device_t tune");
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct fm_device_t, set_control) == 72,
              "fm_device_t set_control");
#endif

#ifdef __cplusplus
}
#endif
