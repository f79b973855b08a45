// The GPS HAL: what the daemon uses of it. The module "gps" opens a device whose interface runs
// the engine; `init` runs on the caller's thread and has the caller create the engine's own
// threads (create_thread slot), which report through the callback table.
#pragma once

#include <hardware/hardware.h>

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GPS_HARDWARE_MODULE_ID "gps"

// Entries of a satellite report's list.
#define GPS_MAX_SVS 32

typedef int64_t GpsUtcTime;

typedef struct {
    size_t size;
    double latitude;
    double longitude;
    double altitude;
    float speed;
    float bearing;
    float accuracy;
} GpsLocation;

typedef struct {
    size_t size;
    uint16_t status;
} GpsStatus;

typedef struct {
    size_t size;
    int prn;
    float snr;
    float elevation;
    float azimuth;
} GpsSvInfo;

typedef struct {
    size_t size;
    int num_svs; // satellites listed; sv_list holds at most GPS_MAX_SVS of them
    GpsSvInfo sv_list[GPS_MAX_SVS];
} GpsSvStatus;

typedef void (*gps_location_cb_t)(GpsLocation *location);
typedef void (*gps_status_cb_t)(GpsStatus *status);
typedef void (*gps_sv_status_cb_t)(GpsSvStatus *sv_status);
typedef void (*gps_nmea_cb_t)(GpsUtcTime timestamp, const char *nmea, int length);
typedef void (*gps_capabilities_cb_t)(uint32_t capabilities);
typedef void (*gps_wakelock_cb_t)(void);
typedef void (*gps_utc_time_cb_t)(void);
// Creates a thread named `name` that runs start(arg): its handle.
typedef pthread_t (*gps_create_thread_cb_t)(const char *name, void (*start)(void *), void *arg);

// The callback table: `size` holds sizeof(GpsCallbacks), then nine slots, in this order.
typedef struct {
    size_t size;
    gps_location_cb_t location;
    gps_status_cb_t status;
    gps_sv_status_cb_t sv_status;
    gps_nmea_cb_t nmea;
    gps_capabilities_cb_t set_capabilities;
    gps_wakelock_cb_t acquire_wakelock;
    gps_wakelock_cb_t release_wakelock;
    gps_create_thread_cb_t create_thread;
    gps_utc_time_cb_t request_utc_time;
} GpsCallbacks;

#ifdef __cplusplus
static_assert(sizeof(void *) != 4 || sizeof(GpsCallbacks) == 40, "GpsCallbacks layout");
#else
_Static_assert(sizeof(void *) != 4 || sizeof(GpsCallbacks) == 40, "GpsCallbacks layout");
#endif

// init: 0, or non-zero with errno describing the error. start, stop: 0 on success. stop
// returns once no engine thread will report again; cleanup ends the engine's threads.
typedef struct {
    size_t size;
    int (*init)(GpsCallbacks *callbacks);
    int (*start)(void);
    int (*stop)(void);
    void (*cleanup)(void);
} GpsInterface;

struct gps_device_t {
    struct hw_device_t common;
    const GpsInterface *(*get_gps_interface)(struct gps_device_t *dev);
};

#ifdef __cplusplus
}
#endif
