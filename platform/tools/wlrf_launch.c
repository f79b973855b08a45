/* /system/bin/wlrf of a simulated handset: runs the unchanged wlrf (installed beside the
 * driver's stand-in) with the stand-in of the WLAN driver's RF test family preloaded
 * (libwlanchip.so, platform/modules/wlanchip.c), under the name it was called by. A preload
 * list the caller has stays after it. WLRF_LAUNCH_PRELOAD (the build's) names what comes
 * first: a sanitized wlrf needs its runtime ahead of every other library. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef WLRF_LAUNCH_PRELOAD
#define WLRF_LAUNCH_PRELOAD "/system/lib/simwlan/libwlanchip.so"
#endif
#define WLRF_LAUNCH_PROGRAM "/system/lib/simwlan/wlrf"

int main(int argc, char **argv) {
    (void)argc;
    const char *had = getenv("LD_PRELOAD");
    char preload[1024];
    if (had && *had)
        snprintf(preload, sizeof preload, "%s:%s", WLRF_LAUNCH_PRELOAD, had);
    else
        snprintf(preload, sizeof preload, "%s", WLRF_LAUNCH_PRELOAD);
    setenv("LD_PRELOAD", preload, 1);
    execv(WLRF_LAUNCH_PROGRAM, argv);
    fprintf(stderr, "%s: %s: %s\n", argv[0], WLRF_LAUNCH_PROGRAM, strerror(errno));
    return 127;
}
