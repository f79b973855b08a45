// The hardware module loader: what the daemon uses of it. Declared from what the daemon relies
// on; the stand-in modules in platform/modules are built against this header.
//
// A module is a shared object in /vendor/lib/hw or /system/lib/hw named ID.VARIANT.so, which
// exports its module record under HAL_MODULE_INFO_SYM_AS_STR. The record of a module kind
// (sensors, gps, ...) starts with a hw_module_t.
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
    const char *id;
    const char *name;
    struct hw_module_methods_t *methods;
    // The loader's handle of the module's library (its one reference), for dlclose.
    void *dso;
};

// The common head of every device record: 64 bytes on the 32-bit handset, close in bytes 60-63.
struct hw_device_t {
    uint32_t tag;
    uint32_t version;
    struct hw_module_t *module;
    uint32_t reserved[12];
    int (*close)(struct hw_device_t *device);
};

#ifdef __cplusplus
static_assert(sizeof(void *) != 4 || sizeof(struct hw_device_t) == 64, "hw_device_t layout");
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct hw_device_t, close) == 60,
              "hw_device_t close");
#endif

// Finds and loads the module `id`: 0 and *module, or a negative errno (-ENOENT: no file).
int hw_get_module(const char *id, const struct hw_module_t **module);

#ifdef __cplusplus
}
#endif
