// The LCD, GPIO and I2C tests: command handlers (contract in core/dispatch.h) that drive the
// hardware through the test driver.
//
//   sub-command 2, testLCD   payload: action (1 send value, 2 nothing, 0x11 MIPI on,
//                            0x12 MIPI off), then for action 1 the value's bits 23-16, 15-8,
//                            7-0. Result 0 or -1, no data. MIPI on keeps a driver reference
//                            until a MIPI off drops it; an off without an on drops none.
//   sub-command 7, testGpio  payload: action (0 read, 1 write, 2 nothing), GPIO number, level
//                            to drive. Read: 1 byte, the level. Write, nothing: 0. Else -1.
//   sub-command 17, testIIC  payload: device address, register, bus, ack (logged only).
//                            2 bytes: 0, the register value; or -1.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testLCD(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
int testGpio(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
int testIIC(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);

// For the shutdown: switches the MIPI off when MIPI-on requests hold driver references, and
// drops them all.
void lcdRelease();

// The payload bytes each action reads (checked by dispatch).
extern const PayloadRule kLcdPayload;
extern const PayloadRule kGpioPayload;
extern const PayloadRule kIICPayload;
