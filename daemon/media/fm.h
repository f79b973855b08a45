// The FM test: the FM receiver module ("fm") tuned and routed to the wired headset, until it
// is switched off again.
//
//   sub-command 13, testFM   payload: action (1 switch on and tune, 2 switch off, other
//                            nothing), then for action 1 the frequency, 24 bits big-endian,
//                            passed unchanged to the module. 0 or -1, no data.
//
// Results: 0 for success, negative for failure. These functions log no trace lines.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

// Loads the module and opens its device, and declares both FM outputs unavailable. 0 (also
// when already open), else minus the absolute value of the failing status (-1 for a zero
// status without a module or device).
int fmOpen();
// Switches the receiver on, tunes to `frequency` and routes it to the FM headset output. 0,
// -1 not open, the tune's negative result, -3 the route can't be made.
int fmPlay(int frequency);
// Takes the route and the receiver's control off. Always 0.
int fmStop();
// Closes the device and unloads the module. Always 0.
int fmClose();
// For the shutdown: switches the receiver off and closes it when it is open, as action 2 does.
void fmRelease();

int testFM(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kFmPayload;
