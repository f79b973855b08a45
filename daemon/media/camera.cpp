// The camera test: the camera library, found as the platform finds the "camera" module, opened
// with dlopen, and its three factory functions resolved by their (C++) symbol names.
#include "media/camera.h"

#include "core/log.h"

#include <cutils/properties.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

enum CameraAction : uint8_t {
    kCamEnter = 1,
    kCamImage = 2,
    kCamLeave = 3,
    kCamSensor = 4,
};

typedef int (*SetTestModeFn)(int, int, int, int, int, int);
typedef int (*CamFromBufFn)(void **buffer, int size, int *image_size);
typedef int (*CloseTestModeFn)();

constexpr const char *kSymSetTestMode = "_Z21quilvent_set_testmodeiiiiii";
constexpr const char *kSymCamFromBuf = "_Z21quilvent_cam_from_bufPPviPi";
constexpr const char *kSymCloseTestMode = "_Z23quilvent_close_testmodev";

constexpr const char *kModuleClass = "camera";
const char *const kVariantKeys[] = {"ro.hardware", "ro.product.board", "ro.board.platform",
                                    "ro.arch"};
const char *const kLibDirs[] = {"/vendor/lib/hw", "/system/lib/hw"};

// 640 x 480 pixels at 2 bytes each.
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;
constexpr int kImageBytes = kImageWidth * kImageHeight * 2;
constexpr int kImageRspBytes = 768;

constexpr int kLibPathSize = 200;

char sLibPath[kLibPathSize];
// Never closed once its first function is resolved: the pointers below point into it.
void *sLib;
SetTestModeFn sSetTestMode;
CamFromBufFn sCamFromBuf;
CloseTestModeFn sCloseTestMode;
int sSensorId;

// dlsym's object pointer as a function pointer of type T.
template <typename T> T libSymbol(void *lib, const char *name) {
    void *sym = dlsym(lib, name);
    T fn;
    static_assert(sizeof(fn) == sizeof(sym), "function and object pointers differ");
    memcpy(&fn, &sym, sizeof(fn));
    return fn;
}

// The platform's module search for the camera class: for each variant property with a value,
// /vendor/lib/hw then /system/lib/hw; then the default under both. The first readable path
// ends it; none leaves the last candidate in `path`. 0 (1 for a null `path`).
int findlibrary_camera_so(char *path, int size) {
    if (path == nullptr)
        return 1;
    for (const char *key : kVariantKeys) {
        char value[PROPERTY_VALUE_MAX];
        if (property_get(key, value, nullptr) <= 0)
            continue;
        for (const char *dir : kLibDirs) {
            snprintf(path, size, "%s/%s.%s.so", dir, kModuleClass, value);
            if (access(path, R_OK) == 0)
                return 0;
        }
    }
    for (const char *dir : kLibDirs) {
        snprintf(path, size, "%s/%s.default.so", dir, kModuleClass);
        if (access(path, R_OK) == 0)
            return 0;
    }
    return 0;
}

// 0 when the library is loaded and its three functions resolved, else -1. Each call opens it
// once more and resolves them anew.
int loadlibrary_camera_so() {
    findlibrary_camera_so(sLibPath, sizeof(sLibPath));
    DBGMSG("path =%s\n", sLibPath);
    void *lib = dlopen(sLibPath, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr)
        return -1;
    sLib = lib;
    sSetTestMode = libSymbol<SetTestModeFn>(sLib, kSymSetTestMode);
    if (sSetTestMode == nullptr) {
        dlclose(sLib);
        sLib = nullptr;
        return -1;
    }
    sCamFromBuf = libSymbol<CamFromBufFn>(sLib, kSymCamFromBuf);
    if (sCamFromBuf == nullptr)
        return -1;
    sCloseTestMode = libSymbol<CloseTestModeFn>(sLib, kSymCloseTestMode);
    if (sCloseTestMode == nullptr)
        return -1;
    return 0;
}

// Action 2. The library may replace the buffer pointer with a buffer of its own, which is
// ours to free afterwards (as is our own); it reports how many bytes it delivered, and no
// more than those are copied.
int camFetchImage(uint8_t *rsp) {
    if (sCamFromBuf == nullptr)
        return -1;
    void *own = malloc(kImageBytes);
    if (own == nullptr) {
        ERRMSG_N("testmipiCamParal", "no memory for the image\n");
        return -1;
    }
    void *image = own;
    int image_size = 0;
    int ret = sCamFromBuf(&image, kImageBytes, &image_size) < 0 ? -1 : kImageRspBytes;
    INFMSG("testmipiCamParal  rec_image_size = %d\n", image_size);
    if (ret > 0 && image == nullptr)
        ret = -1;
    if (ret > 0) {
        int n = image_size < 0 ? 0 : image_size < kImageRspBytes ? image_size : kImageRspBytes;
        memset(rsp, 0, kImageRspBytes);
        memcpy(rsp, image, n);
    }
    if (image != own)
        free(image);
    free(own);
    return ret;
}

const PayloadNeed kCameraNeeds[] = {
    {kCamSensor, 2}, // action, sensor id
};

} // namespace

const PayloadRule kCameraPayload = PAYLOAD_RULE(0, kCameraNeeds);

int testmipiCamParal(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("testmipiCamParal  data[0] = %d, data[1] = %d,  rsp_size =%d, sensor_id=%d \n", data[0],
           data_len > 1 ? data[1] : 0, rsp_size, sSensorId);
    int ret = 0;
    switch (data[0]) {
    case kCamEnter:
        loadlibrary_camera_so(); // a missing function shows as a null pointer below
        if (sSetTestMode != nullptr)
            ret = sSetTestMode(12, 4, 0, sSensorId, kImageWidth, kImageHeight) < 0 ? -1 : 0;
        else
            ret = -1;
        break;
    case kCamImage:
        ret = camFetchImage(rsp);
        break;
    case kCamLeave:
        if (sCloseTestMode != nullptr)
            ret = sCloseTestMode() < 0 ? -1 : 0;
        else
            ret = -1;
        sSensorId = 0;
        break;
    case kCamSensor:
        sSensorId = data[1];
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
