// The sensors module ("sensors"): its sensor list and the poll device ("poll"), as far as the
// daemon uses them.
#pragma once

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

// One sensor of the module's list.
struct sensor_t {
    const char *name;
    const char *vendor;
    int version;
    int handle; // negative: not usable
    int type;   // 1 accelerometer, 5 light, 8 proximity, ...
};

struct sensors_module_t {
    struct hw_module_t common;
    // Points *list at the module's sensors: their count.
    int (*get_sensors_list)(struct sensors_module_t *module, struct sensor_t const **list);
};

struct sensors_poll_device_t {
    struct hw_device_t common;
    // Switches sensor `handle` on (1) or off (0): 0, or a negative errno.
    int (*activate)(struct sensors_poll_device_t *dev, int handle, int enabled);
};

#ifdef __cplusplus
}
#endif
