/* Stand-in sensors module "sensors", scripted through /dev/__sim__/sensors/:
 *
 *   list     its sensors, one a line: "NAME HANDLE TYPE" (read at each get_sensors_list)
 *   config   open_status S       the poll device's open status (default 0)
 *            activate_status S   activate's result when switching on (default 0)
 *            no_close 1          the poll device has no close function
 *
 * Calls (/dev/__sim__/sensors/calls): "open ID", "get_sensors_list N", "activate HANDLE ON",
 * "close", and "unload" when the library leaves the process. */
#include <hardware/sensors.h>

#include "simmod.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ID "sensors"
#define MAX_SENSORS 16
#define NAME_SIZE 32

static struct sensor_t sList[MAX_SENSORS];
static char sNames[MAX_SENSORS][NAME_SIZE];

static int sensorsGetList(struct sensors_module_t *module, struct sensor_t const **list) {
    char text[4096];
    long len = simmodReadData(ID, "list", text, sizeof text - 1);
    text[len > 0 ? len : 0] = 0;
    int n = 0;
    for (char *line = strtok(text, "\n"); line && n < MAX_SENSORS; line = strtok(NULL, "\n")) {
        int handle, type;
        if (sscanf(line, "%31s %d %d", sNames[n], &handle, &type) != 3)
            continue;
        memset(&sList[n], 0, sizeof sList[n]);
        sList[n].name = sNames[n];
        sList[n].vendor = "stand-in";
        sList[n].version = 1;
        sList[n].handle = handle;
        sList[n].type = type;
        n++;
    }
    simmodLog(ID, "get_sensors_list %d", n);
    *list = sList;
    return n;
}

static int sensorsActivate(struct sensors_poll_device_t *dev, int handle, int enabled) {
    simmodLog(ID, "activate %d %d", handle, enabled);
    return enabled ? (int)simmodConfigInt(ID, "activate_status", 0) : 0;
}

static int sensorsClose(struct hw_device_t *dev) {
    simmodLog(ID, "close");
    free(dev);
    return 0;
}

static int sensorsOpen(const struct hw_module_t *module, const char *id,
                       struct hw_device_t **device) {
    simmodLog(ID, "open %s", id);
    *device = NULL;
    int st = (int)simmodConfigInt(ID, "open_status", 0);
    if (st != 0)
        return st;
    if (strcmp(id, SENSORS_HARDWARE_POLL) != 0)
        return -EINVAL;
    struct sensors_poll_device_t *dev = calloc(1, sizeof(*dev));
    if (!dev)
        return -ENOMEM;
    dev->common.module = (struct hw_module_t *)module;
    dev->common.close = simmodConfigHas(ID, "no_close") ? NULL : sensorsClose;
    dev->activate = sensorsActivate;
    *device = &dev->common;
    return 0;
}

static struct hw_module_methods_t sMethods = {sensorsOpen};

__attribute__((visibility("default"))) struct sensors_module_t HMI = {
    .common =
        {
            .tag = 0x48574d54, /* "HWMT" */
            .id = SENSORS_HARDWARE_MODULE_ID,
            .name = "stand-in sensors",
            .methods = &sMethods,
        },
    .get_sensors_list = sensorsGetList,
};

__attribute__((destructor)) static void sensorsUnload(void) { simmodLog(ID, "unload"); }
