/* Stand-in FM receiver module "fm", scripted through /dev/__sim__/fm/config:
 *
 *   open_status S   the open's status (default 0)
 *   open_null 1     the open succeeds without a device
 *   no_close 1      the device has no close function
 *   tune_status S   tune's result (default 0); with tune_errno E (default EIO) in errno
 *
 * Calls (/dev/__sim__/fm/calls): "load" when the library comes into the process, "open ID",
 * "set_control 0xID VALUE", "tune FREQ", "close", and "unload" when the library leaves it. */
#include <hardware/fm.h>

#include "simmod.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define ID "fm"

static int fmReserved(struct fm_device_t *dev) {
    simmodLog(ID, "reserved");
    return 0;
}

static int fmTune(struct fm_device_t *dev, int freq) {
    simmodLog(ID, "tune %d", freq);
    int st = (int)simmodConfigInt(ID, "tune_status", 0);
    if (st < 0)
        errno = (int)simmodConfigInt(ID, "tune_errno", EIO);
    return st;
}

static int fmSetControl(struct fm_device_t *dev, int id, int value) {
    simmodLog(ID, "set_control 0x%x %d", id, value);
    return 0;
}

static int fmClose(struct hw_device_t *dev) {
    simmodLog(ID, "close");
    free(dev);
    return 0;
}

static int fmOpen(const struct hw_module_t *module, const char *id, struct hw_device_t **device) {
    simmodLog(ID, "open %s", id);
    *device = NULL;
    int st = (int)simmodConfigInt(ID, "open_status", 0);
    if (st != 0 || simmodConfigHas(ID, "open_null"))
        return st;
    struct fm_device_t *dev = calloc(1, sizeof(*dev));
    if (!dev)
        return -ENOMEM;
    dev->common.module = (struct hw_module_t *)module;
    dev->common.close = simmodConfigHas(ID, "no_close") ? NULL : fmClose;
    dev->reserved_fn = fmReserved;
    dev->tune = fmTune;
    dev->set_control = fmSetControl;
    *device = &dev->common;
    return 0;
}

static struct hw_module_methods_t sMethods = {fmOpen};

__attribute__((visibility("default"))) struct hw_module_t HMI = {
    .tag = 0x48574d54, /* "HWMT" */
    .id = FM_HARDWARE_MODULE_ID,
    .name = "stand-in FM receiver",
    .methods = &sMethods,
};

__attribute__((constructor)) static void fmLoad(void) { simmodLog(ID, "load"); }

__attribute__((destructor)) static void fmUnload(void) { simmodLog(ID, "unload"); }
