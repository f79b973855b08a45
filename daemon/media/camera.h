// The camera test, through the factory test functions of the camera hardware library.
//
//   sub-commands 5 and 6, testmipiCamParal (the same handler)   payload: action, sensor id.
//     1: enter the test mode with the chosen sensor (loading the library). 0 or -1.
//     2: 768 bytes, the start of a captured image; or -1.
//     3: leave the test mode; the sensor choice goes back to 0. 0 or -1.
//     4: choose the sensor (byte 1) for the next test mode. 0.
//     any other: 0.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testmipiCamParal(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kCameraPayload;
