/* The stand-in lights module (id "lights"): the devices "backlight", "keyboard" and "buttons".
 *
 * config (/dev/__sim__/lights/config), read at each call:
 *   absent_NAME 1     opening device NAME fails with -ENODEV
 *   result_NAME N     set_light on device NAME answers N (default 0)
 *   noclose 1         devices opened from now on have no close method
 *
 * calls (/dev/__sim__/lights/calls), one line a call:
 *   load PATH                  the library was loaded from PATH
 *   open NAME                  (also when it fails)
 *   set_light NAME color=0xAARRGGBB flash=M,ON,OFF mode=B keyboard_led=K lcd=L
 *                              K and L: the contents of the keypad LED's and the LCD
 *                              backlight's brightness files at the call ("-" when missing),
 *                              so a test sees what was written before the call
 *   close NAME
 *   unload                     the library was unloaded */
#define _GNU_SOURCE
#include <hardware/lights.h>

#include "simmod.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ID "lights"

static const char kKeyboardLed[] = "/sys/class/leds/keyboard-backlight/brightness";
static const char kLcdBacklight[] = "/sys/class/backlight/zelk_backlight/brightness";

struct simLight {
    struct light_device_t dev; /* first: the daemon's pointer is the record's */
    char name[16];
};

/* The first line of `path` into buf, "-" when it can't be read. */
static void readLine(const char *path, char *buf, size_t cap) {
    snprintf(buf, cap, "-");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, buf, cap - 1);
    close(fd);
    if (n < 0)
        n = 0;
    buf[n] = 0;
    buf[strcspn(buf, "\r\n")] = 0;
}

static int simSetLight(struct light_device_t *dev, const struct light_state_t *state) {
    struct simLight *l = (struct simLight *)dev;
    char kbd[32], lcd[32], key[32];
    readLine(kKeyboardLed, kbd, sizeof kbd);
    readLine(kLcdBacklight, lcd, sizeof lcd);
    simmodLog(ID, "set_light %s color=0x%08x flash=%d,%d,%d mode=%d keyboard_led=%s lcd=%s",
              l->name, (unsigned)state->color, state->flashMode, state->flashOnMS,
              state->flashOffMS, state->brightnessMode, kbd, lcd);
    snprintf(key, sizeof key, "result_%s", l->name);
    return (int)simmodConfigInt(ID, key, 0);
}

static int simClose(struct hw_device_t *dev) {
    struct simLight *l = (struct simLight *)dev;
    simmodLog(ID, "close %s", l->name);
    free(l);
    return 0;
}

static int simOpen(const struct hw_module_t *module, const char *id, struct hw_device_t **device) {
    char key[32];
    simmodLog(ID, "open %s", id);
    if (strcmp(id, LIGHT_ID_BACKLIGHT) != 0 && strcmp(id, LIGHT_ID_KEYBOARD) != 0 &&
        strcmp(id, LIGHT_ID_BUTTONS) != 0)
        return -EINVAL;
    snprintf(key, sizeof key, "absent_%s", id);
    if (simmodConfigInt(ID, key, 0))
        return -ENODEV;
    struct simLight *l = calloc(1, sizeof *l);
    if (!l)
        return -ENOMEM;
    snprintf(l->name, sizeof l->name, "%s", id);
    l->dev.common.module = (struct hw_module_t *)module;
    l->dev.common.close = simmodConfigInt(ID, "noclose", 0) ? NULL : simClose;
    l->dev.set_light = simSetLight;
    *device = &l->dev.common;
    return 0;
}

static struct hw_module_methods_t sMethods = {simOpen};

struct hw_module_t HMI = {
    .tag = 0x48574d54, /* "HWMT" */
    .id = ID,
    .name = "stand-in lights",
    .methods = &sMethods,
};

__attribute__((constructor)) static void simLoad(void) {
    Dl_info info;
    simmodLog(ID, "load %s", dladdr(&HMI, &info) && info.dli_fname ? info.dli_fname : "?");
}

__attribute__((destructor)) static void simUnload(void) { simmodLog(ID, "unload"); }
