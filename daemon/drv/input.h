// The keypad test: finds the keypad among the input event devices, reads its keys on an input
// thread and reports the last one.
//
//   sub-command 1, testKPD   payload: action (1 open, 2 query, 3 close; others do nothing).
//     1: 0, or -1 when there is no keypad. Opening again while open keeps the running reader.
//     2: 6 bytes, col (low byte), row (low byte), key and gio (16 bits, high byte first);
//        FF FF 00 00 00 00 while there is no key; all zero before the first open.
//     3: 0; stops the reader and drops the test-driver reference that 1 took (without an open
//        of this daemon, none).
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testKPD(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
// For the shutdown: closes the keypad when it is open, as action 3 does.
void inputRelease();
extern const PayloadRule kKpdPayload;
