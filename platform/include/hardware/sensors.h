// The sensors module ("sensors"): its sensor list and the poll device ("poll"), as the 4.4
// release declares them. The daemon reads the list and switches sensors on and off; the event
// record is declared only as far as the poll device's table needs it.
#pragma once

#include <hardware/hardware.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

// Read by the poll call; the daemon does not poll.
typedef struct sensors_event_t sensors_event_t;

// One sensor of the module's list.
struct sensor_t {
    const char *name;
    const char *vendor;
    int version;
    int handle; // negative: not usable
    int type;   // 1 accelerometer, 5 light, 8 proximity, ...
    float maxRange;
    float resolution;
    float power; // mA
    int32_t minDelay;
    uint32_t fifoReservedEventCount;
    uint32_t fifoMaxEventCount;
    void *reserved[6];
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
    int (*setDelay)(struct sensors_poll_device_t *dev, int handle, int64_t ns);
    int (*poll)(struct sensors_poll_device_t *dev, sensors_event_t *data, int count);
};

#ifdef __cplusplus
}
#endif
