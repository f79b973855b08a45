// The FM test on the FM receiver module.
#include "media/fm.h"

#include "core/log.h"
#include "media/perm.h"

#include <dlfcn.h>
#include <errno.h>
#include <hardware/hardware.h>
#include <media/AudioSystem.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

using android::AudioSystem;

namespace {

constexpr const char *kFmModuleId = "fm";
// The private control that switches the receiver on (1) and off (0), and the volume control.
constexpr int kFmCtrlPower = 0x8000004; // V4L2_CID_PRIVATE_BASE + 4
constexpr int kFmCtrlVolume = 0x980905; // V4L2_CID_AUDIO_VOLUME
constexpr int kFmVolume = 12;
constexpr useconds_t kPowerOnPauseUs = 20 * 1000;
// The platform's FM outputs, extensions of its device codes.
constexpr audio_devices_t kFmHeadsetOut = 0x1000000;
constexpr audio_devices_t kFmSecondOut = 0x2000000;
constexpr const char *kNoAddress = "";
// Declared unavailable at each open, in this order.
const audio_devices_t kFmOutsOff[] = {kFmSecondOut, kFmHeadsetOut};

enum FmAction : uint8_t {
    kFmOn = 1,
    kFmOff = 2,
};

const PayloadNeed kFmNeeds[] = {
    {kFmOn, 4}, // action, frequency bits 23-16, 15-8, 7-0
};

// The FM device record, as far as the daemon uses it (32-bit layout): the common head, an
// unused function, tune and set control.
struct FmDevice {
    hw_device_t common;
    void *unused;
    int (*tune)(FmDevice *dev, int frequency);
    int (*setControl)(FmDevice *dev, int id, int value);
};
static_assert(sizeof(void *) != 4 || offsetof(FmDevice, tune) == 68, "FM tune at byte 68");
static_assert(sizeof(void *) != 4 || offsetof(FmDevice, setControl) == 72,
              "FM set control at byte 72");

const hw_module_t *sFmModule = nullptr;
FmDevice *sFmDevice = nullptr;

// Minus the absolute value of a failing status; a zero status that still failed gives -1.
int failure(int status) {
    if (status == 0)
        return -1;
    return status < 0 ? status : -status;
}

} // namespace

const PayloadRule kFmPayload = PAYLOAD_RULE(0, kFmNeeds);

int fmOpen() {
    if (sFmDevice) {
        WRNMSG("already opened.\n");
        return 0;
    }
    const hw_module_t *module = nullptr;
    int st = hw_get_module(kFmModuleId, &module);
    if (st != 0 || module == nullptr) {
        ERRMSG("hw_get_module: err = %d\n", st);
        return failure(st);
    }
    sFmModule = module;
    hw_device_t *device = nullptr;
    st = module->methods->open(module, kFmModuleId, &device);
    if (st != 0 || device == nullptr) {
        // Given back at once: the next open loads it again, and a close would drop one load
        // only.
        ERRMSG("open err = %d!\n", st);
        dlclose(module->dso);
        sFmModule = nullptr;
        return failure(st);
    }
    sFmDevice = reinterpret_cast<FmDevice *>(device);
    permInstallService();
    // Statuses ignored: fmPlay makes the route available.
    for (audio_devices_t out : kFmOutsOff) {
        if (AudioSystem::setDeviceConnectionState(out, AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE,
                                                  kNoAddress) != 0) {
        }
    }
    return 0;
}

int fmPlay(int frequency) {
    if (!sFmDevice) {
        ERRMSG("not opened!\n");
        return -1;
    }
    sFmDevice->setControl(sFmDevice, kFmCtrlPower, 1);
    usleep(kPowerOnPauseUs);
    sFmDevice->setControl(sFmDevice, kFmCtrlVolume, kFmVolume);
    int ret = sFmDevice->tune(sFmDevice, frequency);
    if (ret < 0) {
        int err = errno;
        ERRMSG("ioctl error: %s\n", strerror(err));
        return ret;
    }
    if (AudioSystem::setDeviceConnectionState(kFmHeadsetOut, AUDIO_POLICY_DEVICE_STATE_AVAILABLE,
                                              kNoAddress) != 0) {
        ERRMSG("out to fm headset error!\n");
        return -3;
    }
    return 0;
}

int fmStop() {
    if (sFmDevice) {
        if (AudioSystem::setDeviceConnectionState(
                kFmHeadsetOut, AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE, kNoAddress) != 0) {
            // Ignored: the receiver goes off all the same.
        }
        sFmDevice->setControl(sFmDevice, kFmCtrlPower, 0);
    }
    return 0;
}

int fmClose() {
    if (sFmDevice) {
        if (sFmDevice->common.close)
            sFmDevice->common.close(&sFmDevice->common);
        sFmDevice = nullptr;
    }
    if (sFmModule) {
        dlclose(sFmModule->dso);
        sFmModule = nullptr;
    }
    return 0;
}

void fmRelease() {
    if (sFmDevice == nullptr && sFmModule == nullptr)
        return;
    fmStop();
    fmClose();
}

int testFM(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    int ret = 0;
    switch (data[0]) {
    case kFmOn: {
        int frequency = (data[1] << 16) | (data[2] << 8) | data[3];
        if (fmOpen() < 0 || fmPlay(frequency) < 0)
            ret = -1;
        break;
    }
    case kFmOff:
        fmStop();
        fmClose();
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
