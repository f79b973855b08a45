// The GPS test: opens the GPS HAL, starts its engine and reports how many satellites the last
// satellite report listed. The requester repeats the read; no request waits for the sky.
//
//   sub-command 22, testGps   payload: action
//     1: open: 0, or -1 when the HAL can't be loaded, opened or gives no interface. The HAL's
//        init runs on a processing thread afterwards.
//     2: start the engine (marked pending until init is done): 0, or -1 for a failed start.
//     3: 1 byte, the satellite count (low 8 bits).
//     4: stop and close: 0.
//     others: -1.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testGps(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
// For the shutdown: stops and closes the HAL when it is open, as action 4 does.
void gpsRelease();
extern const PayloadRule kGpsPayload;
