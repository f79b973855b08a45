// The sensor service client of the simulated handset. The service exists while the handset
// lists "sensorservice"; it is scripted through /dev/__sim__/sensorservice/config:
//
//   default_TYPE 1    the service has a default sensor of TYPE
//   enable_status S   enableSensor's status (default 0)
//   disable_status S  disableSensor's status (default 0)
//
// Calls (/dev/__sim__/sensorservice/calls): "createEventQueue", "getDefaultSensor TYPE -> 1|0",
// "disableSensor TYPE -> S", "enableSensor TYPE -> S", "queue destroy".
#include <gui/SensorManager.h>

#include "../binder/servicesim.h"
#include "../simstate.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace android {

class Sensor {
  public:
    explicit Sensor(int type) : mType(type) {}
    int type() const { return mType; }

  private:
    int mType;
};

namespace {

constexpr const char *kSimId = "sensorservice";

bool serviceUp() { return qvplat::serviceListed(kSimId); }

std::mutex sSensorsLock;
std::map<int, std::unique_ptr<Sensor>> sSensors; // handed out, kept for the process's life

} // namespace

SensorEventQueue::SensorEventQueue() {}

SensorEventQueue::~SensorEventQueue() { qvplat::simCall(kSimId, "queue destroy"); }

status_t SensorEventQueue::enableSensor(Sensor const *sensor) const {
    if (!sensor)
        return BAD_VALUE;
    auto st = static_cast<status_t>(qvplat::simConfigInt(kSimId, "enable_status", 0));
    qvplat::simCall(kSimId, "enableSensor %d -> %d", sensor->type(), st);
    return st;
}

status_t SensorEventQueue::disableSensor(Sensor const *sensor) const {
    if (!sensor)
        return BAD_VALUE;
    auto st = static_cast<status_t>(qvplat::simConfigInt(kSimId, "disable_status", 0));
    qvplat::simCall(kSimId, "disableSensor %d -> %d", sensor->type(), st);
    return st;
}

SensorManager::SensorManager() {}

SensorManager &SensorManager::getInstance() {
    static SensorManager sManager; // created once, under the runtime's lock
    return sManager;
}

Sensor const *SensorManager::getDefaultSensor(int type) {
    bool has =
        serviceUp() && qvplat::simConfigHas(kSimId, ("default_" + std::to_string(type)).c_str());
    qvplat::simCall(kSimId, "getDefaultSensor %d -> %d", type, has);
    if (!has)
        return nullptr;
    std::lock_guard<std::mutex> lk(sSensorsLock);
    auto &s = sSensors[type];
    if (!s)
        s.reset(new Sensor(type));
    return s.get();
}

sp<SensorEventQueue> SensorManager::createEventQueue() {
    if (!serviceUp())
        return sp<SensorEventQueue>();
    qvplat::simCall(kSimId, "createEventQueue");
    return sp<SensorEventQueue>(new SensorEventQueue);
}

} // namespace android
