// The client of the sensor service ("sensorservice"), one per process.
#pragma once

#include <gui/Sensor.h>
#include <gui/SensorEventQueue.h>
#include <utils/RefBase.h>

namespace android {

class SensorManager {
  public:
    // The process's manager, created on first use.
    static SensorManager &getInstance();

    // The service's default sensor of `type`, or null.
    Sensor const *getDefaultSensor(int type);
    // A new event queue, or empty when the service can't be reached.
    sp<SensorEventQueue> createEventQueue();

  private:
    SensorManager();
    SensorManager(const SensorManager &);
    SensorManager &operator=(const SensorManager &);
};

} // namespace android
