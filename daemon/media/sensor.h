// The sensor test: one sensor of a given type switched on through the sensors module ("sensors",
// device "poll"), or through the sensor service when that runs and the module can't. Every
// request loads the module, tries once and unloads it again.
//
//   sub-command 21, testSensor   payload: the sensor type (1 accelerometer, 5 light,
//                                8 proximity, ...). 1 byte: 0 activated, 1 failed.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

// Loads the module, opens its poll device and reads its sensor list; takes an event queue of
// the sensor service when "sensorservice" is registered. 0 (also when open), -2 no module,
// -1 no poll device (the module stays loaded until sensorClose).
int sensorOpen();
// Switches the first listed sensor of `type` on and at once off again: the module's result
// when it is 0 or more; after a failed activation the service's (0 or -1) when there is an
// event queue and a default sensor, else the module's; -1 when no usable sensor is listed.
int sensorActivate(int type);
// Closes the poll device, unloads the module and drops the event queue. Always 0.
int sensorClose();

int testSensor(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kSensorPayload;
