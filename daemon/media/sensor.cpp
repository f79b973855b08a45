// The sensor test on the sensors module and the sensor service.
#include "media/sensor.h"

#include "core/log.h"

#include <binder/IServiceManager.h>
#include <dlfcn.h>
#include <gui/SensorManager.h>
#include <hardware/hardware.h>
#include <hardware/sensors.h>
#include <unistd.h>

using android::sp;

namespace {

constexpr const char *kSensorsModuleId = "sensors";
constexpr const char *kPollDevice = "poll";
constexpr const char *kSensorService = "sensorservice";
constexpr useconds_t kReenablePauseUs = 20 * 1000;

enum SensorResult : uint8_t {
    kSensorPassed = 0,
    kSensorFailed = 1,
};

// One byte is needed whatever its value, because testSensor reads data[0] without looking at
// data_len.
const PayloadNeed kSensorNeeds[] = {{0, 1}}; // the type

// A non-null sModule marks the module as loaded. The device and the list come from the module, so
// sensorClose resets all of them together.
const sensors_module_t *sModule = nullptr;
sensors_poll_device_t *sDevice = nullptr;
const sensor_t *sList = nullptr;
int sCount = 0;
// Null unless the sensor service was registered at open; sensorActivate then has no fallback.
sp<android::SensorEventQueue> sQueue;

} // namespace

const PayloadRule kSensorPayload = PAYLOAD_RULE(kPayloadNoSelector, kSensorNeeds);

int sensorOpen() {
    FUN_ENTER;
    if (sModule) {
        DBGMSG("already init!\n");
        return 0;
    }
    sp<android::IServiceManager> sm = android::defaultServiceManager();
    // checkService looks once and doesn't wait, so an absent service costs no delay and just
    // leaves sQueue null.
    if (sm != 0 && sm->checkService(android::String16(kSensorService)) != 0) {
        DBGMSG("sensorservice exist.\n");
        sQueue = android::SensorManager::getInstance().createEventQueue();
    }

    const hw_module_t *module = nullptr;
    int st = hw_get_module(kSensorsModuleId, &module);
    if (st != 0) {
        ERRMSG("hw_get_module('%s') error: %d\n", kSensorsModuleId, st);
        return -2;
    }
    // Stored before the poll device is opened, so that sensorClose can still unload the module
    // when that open fails.
    sModule = reinterpret_cast<const sensors_module_t *>(module);

    hw_device_t *device = nullptr;
    st = module->methods->open(module, kPollDevice, &device);
    if (st != 0) {
        ERRMSG("sensors_open error: %d\n", st);
        return -1;
    }
    sDevice = reinterpret_cast<sensors_poll_device_t *>(device);

    sList = nullptr;
    sCount = sModule->get_sensors_list(const_cast<sensors_module_t *>(sModule), &sList);
    DBGMSG("sensor count = %d\n", sCount);
    for (int i = 0; i < sCount; i++)
        DBGMSG("sensor[%d]: name = %s, type = %d\n", i, sList[i].name, sList[i].type);
    FUN_EXIT;
    return 0;
}

int sensorActivate(int type) {
    FUN_ENTER;
    const sensor_t *sensor = nullptr;
    // With listed types 1, 5, 5 and a wanted type of 5, this stops at index 1.
    for (int i = 0; i < sCount && sList != nullptr; i++) {
        if (sList[i].type == type) {
            sensor = &sList[i];
            break;
        }
    }
    // Only the first sensor of the type is tried, even when its handle is not usable.
    if (sensor == nullptr || sensor->handle < 0 || sDevice == nullptr) {
        FUN_EXIT;
        return -1;
    }
    // The result is kept while the sensor goes off again: a -22 here stays -22 if the service
    // can't step in, and testSensor looks only at the sign.
    int ret = sDevice->activate(sDevice, sensor->handle, 1);
    if (sDevice->activate(sDevice, sensor->handle, 0) < 0) {
        // Switched off again at once; only the switching on counts.
    }
    if (ret < 0 && sQueue != 0) {
        // The service is asked for its own sensor object by type; the module's handle isn't used
        // on this path.
        android::Sensor const *s = android::SensorManager::getInstance().getDefaultSensor(type);
        if (s != nullptr) {
            if (sQueue->disableSensor(s) != 0) {
                // Enabled anew below whatever the disable gave.
            }
            usleep(kReenablePauseUs);
            // Not disabled again here: the sensor stays enabled on the queue until sensorClose
            // drops it.
            ret = sQueue->enableSensor(s) == 0 ? 0 : -1;
        }
    }
    INFMSG("Activate: type = %d, ret = %d\n", type, ret);
    FUN_EXIT;
    return ret;
}

int sensorClose() {
    FUN_ENTER;
    if (sModule) {
        // Closed before its module's code goes: its descriptors, its context and any thread
        // of the module's would outlive the unload otherwise.
        if (sDevice && sDevice->common.close)
            sDevice->common.close(&sDevice->common);
        dlclose(sModule->common.dso);
        sModule = nullptr;
        sDevice = nullptr;
        sList = nullptr;
        sCount = 0;
    }
    // Outside the module check, since sensorOpen takes the queue first and can then return -2 with
    // no module loaded.
    if (sQueue != 0)
        sQueue.clear();
    FUN_EXIT;
    return 0;
}

int testSensor(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    // A failed open skips the activation.
    bool failed = sensorOpen() < 0 || sensorActivate(data[0]) < 0;
    rsp[0] = failed ? kSensorFailed : kSensorPassed;
    // Runs after failures too, to release whatever a partial open left behind.
    sensorClose();
    FUN_EXIT;
    // The length of the answer, also for a failed test: the verdict is in rsp[0].
    return 1;
}
