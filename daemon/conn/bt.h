// The Bluetooth test: switches the adapter on through the Bluetooth HAL, runs a device inquiry,
// reports the first device found and switches the adapter off. The requester polls; nothing
// here waits.
//
//   sub-command 15, testBT   payload: action
//     1: switch on (nothing while the adapter is reported on): 0, or -1 when the HAL can't be
//        loaded, its init fails or enable is refused.
//     2: starts an inquiry when none was asked for since the adapter was switched on or off,
//        answering -1; afterwards 0 once the inquiry found a device, else -1.
//     3: 6 bytes, the first device's address in reverse of the stack's byte order; -1 when
//        there is none.
//     4: switch off: 0 (a refused disable is only logged).
//     others: 0, nothing done.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testBT(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
// For the shutdown: switches the adapter off when an enable of ours was accepted, as action 4
// does.
void btRelease();
extern const PayloadRule kBtPayload;
