// The stand-in camera library (id "camera"): the three factory test functions, exported with
// C++ linkage so that their names mangle as the daemon looks them up. Built without the
// set-testmode function (QV_CAMERA_NO_SET) or the close function (QV_CAMERA_NO_CLOSE) too.
// C++ without unique symbols (-fno-gnu-unique), so that it really unloads.
//
// config (/dev/__sim__/camera/config), read at each call:
//   set_testmode N | cam_from_buf N | close_testmode N   the function's result (default 0)
//   image_size N      the image size reported (default: the bytes delivered)
//   replace N         deliver into a buffer of N bytes of our own (malloc), put in place of
//                     the caller's; the caller frees it
//   null 1            set the caller's buffer pointer to null
// image (/dev/__sim__/camera/image): the image bytes, copied to the start of the buffer.
//
// calls (/dev/__sim__/camera/calls): "load PATH", "set_testmode A B C D E F",
// "cam_from_buf SIZE", "close_testmode", "unload".
#include "simmod.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kId[] = "camera";

// The result that the config names for `fn`, logged after the call's line.
int result(const char *fn) { return static_cast<int>(simmodConfigInt(kId, fn, 0)); }

} // namespace

#ifndef QV_CAMERA_NO_SET
int quilvent_set_testmode(int a, int b, int c, int d, int e, int f) {
    simmodLog(kId, "set_testmode %d %d %d %d %d %d", a, b, c, d, e, f);
    return result("set_testmode");
}
#endif

int quilvent_cam_from_buf(void **buffer, int size, int *image_size) {
    simmodLog(kId, "cam_from_buf %d", size);
    if (simmodConfigInt(kId, "null", 0)) {
        *buffer = nullptr;
        return result("cam_from_buf");
    }
    long replace = simmodConfigInt(kId, "replace", 0);
    if (replace > 0) {
        *buffer = malloc(static_cast<size_t>(replace));
        if (*buffer == nullptr)
            return -1;
        memset(*buffer, 0xEE, static_cast<size_t>(replace));
        size = static_cast<int>(replace);
    }
    long n = simmodReadData(kId, "image", *buffer, static_cast<size_t>(size));
    *image_size = static_cast<int>(simmodConfigInt(kId, "image_size", n < 0 ? 0 : n));
    return result("cam_from_buf");
}

#ifndef QV_CAMERA_NO_CLOSE
int quilvent_close_testmode() {
    simmodLog(kId, "close_testmode");
    return result("close_testmode");
}
#endif

namespace {

__attribute__((constructor)) void simLoad() {
    Dl_info info;
    bool known = dladdr(reinterpret_cast<void *>(&quilvent_cam_from_buf), &info) != 0 &&
                 info.dli_fname != nullptr;
    simmodLog(kId, "load %s", known ? info.dli_fname : "?");
}

__attribute__((destructor)) void simUnload() { simmodLog(kId, "unload"); }

} // namespace
