// The hardware module loader and the records every module and device starts with, as the 4.4
// release declares them.
//
// A module is a shared object in /vendor/lib/hw or /system/lib/hw named ID.VARIANT.so, which
// exports its module record under HAL_MODULE_INFO_SYM_AS_STR. The record of a module kind
// (sensors, gps, ...) starts with a hw_module_t, a device record with a hw_device_t.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
    // Opens the device `id` of `module` into *device: 0, or a negative errno.
    int (*open)(const struct hw_module_t *module, const char *id, struct hw_device_t **device);
};

struct hw_module_t {
    uint32_t tag;
    uint16_t module_api_version;
    uint16_t hal_api_version;
    const char *id;
    const char *name;
    const char *author;
    struct hw_module_methods_t *methods;
    // The loader's handle of the module's library (its one reference), for dlclose.
    void *dso;
    uint32_t reserved[25];
};

struct hw_device_t {
    uint32_t tag;
    uint32_t version;
    struct hw_module_t *module;
    uint32_t reserved[12];
    int (*close)(struct hw_device_t *device);
};

// Finds and loads the module `id`: 0 and *module, or a negative errno (-ENOENT: no file).
int hw_get_module(const char *id, const struct hw_module_t **module);

#ifdef __cplusplus
}
#endif
