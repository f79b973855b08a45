// An event queue of the sensor service: the sensors enabled through it deliver their events
// into it.
#pragma once

#include <gui/Sensor.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class SensorEventQueue : public RefBase {
  public:
    virtual ~SensorEventQueue();

    status_t enableSensor(Sensor const *sensor) const;
    status_t disableSensor(Sensor const *sensor) const;

  private:
    friend class SensorManager;
    SensorEventQueue();
    SensorEventQueue(const SensorEventQueue &);
    SensorEventQueue &operator=(const SensorEventQueue &);
};

} // namespace android
