// The GPS HAL: the module "gps" opens a device whose interface runs the engine; `init` runs on
// the caller's thread and has the caller create the engine's own threads (create_thread_cb),
// which report through the callback table. The structs are the 4.4 release's, member for
// member; types the daemon does not use are declared only as far as the tables need them.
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

// Milliseconds since the epoch.
typedef int64_t GpsUtcTime;
typedef uint16_t GpsStatusValue;
// Parameters of interface calls the daemon does not make.
typedef uint16_t GpsAidingData;
typedef uint32_t GpsPositionMode;
typedef uint32_t GpsPositionRecurrence;

typedef struct {
    size_t size;
    uint16_t flags; // which of the fields below hold a value
    double latitude;
    double longitude;
    double altitude;
    float speed;
    float bearing;
    float accuracy;
    GpsUtcTime timestamp;
} GpsLocation;

typedef struct {
    size_t size;
    GpsStatusValue status;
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
    uint32_t ephemeris_mask;
    uint32_t almanac_mask;
    uint32_t used_in_fix_mask;
} GpsSvStatus;

typedef void (*gps_location_callback)(GpsLocation *location);
typedef void (*gps_status_callback)(GpsStatus *status);
typedef void (*gps_sv_status_callback)(GpsSvStatus *sv_info);
typedef void (*gps_nmea_callback)(GpsUtcTime timestamp, const char *nmea, int length);
typedef void (*gps_set_capabilities)(uint32_t capabilities);
typedef void (*gps_acquire_wakelock)(void);
typedef void (*gps_release_wakelock)(void);
typedef void (*gps_request_utc_time)(void);
// Creates a thread named `name` that runs start(arg): its handle.
typedef pthread_t (*gps_create_thread)(const char *name, void (*start)(void *), void *arg);

// The callback table: `size` holds sizeof(GpsCallbacks), which the engine checks. Fill it by
// member name, never by position.
typedef struct {
    size_t size;
    gps_location_callback location_cb;
    gps_status_callback status_cb;
    gps_sv_status_callback sv_status_cb;
    gps_nmea_callback nmea_cb;
    gps_set_capabilities set_capabilities_cb;
    gps_acquire_wakelock acquire_wakelock_cb;
    gps_release_wakelock release_wakelock_cb;
    gps_create_thread create_thread_cb;
    gps_request_utc_time request_utc_time_cb;
} GpsCallbacks;

// init: 0, or non-zero with errno describing the error. start, stop: 0 on success. stop
// returns once no engine thread will report again; cleanup ends the engine's threads.
typedef struct {
    size_t size;
    int (*init)(GpsCallbacks *callbacks);
    int (*start)(void);
    int (*stop)(void);
    void (*cleanup)(void);
    int (*inject_time)(GpsUtcTime time, int64_t timeReference, int uncertainty);
    int (*inject_location)(double latitude, double longitude, float accuracy);
    void (*delete_aiding_data)(GpsAidingData flags);
    int (*set_position_mode)(GpsPositionMode mode, GpsPositionRecurrence recurrence,
                             uint32_t min_interval, uint32_t preferred_accuracy,
                             uint32_t preferred_time);
    const void *(*get_extension)(const char *name);
} GpsInterface;

struct gps_device_t {
    struct hw_device_t common;
    const GpsInterface *(*get_gps_interface)(struct gps_device_t *dev);
};

#ifdef __cplusplus
}
#endif
