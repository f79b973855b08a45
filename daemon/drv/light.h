// The LCD and keypad backlights, the vibrator, the camera flash and the headset state.
//
//   sub-command 12, testLKBV   payload: action, argument (brightness, seconds or flash level).
//     0: LCD backlight at the brightness (the keypad LED switched off first); brightness 0
//        closes the lights afterwards. 2: the same for the keypad (buttons) backlight, the LCD
//        backlight switched off first. 3: vibrator on for the seconds, off for 0. Result 0, no
//        data; failures are only logged.
//     4: flash at the level: 0, or -1 when the flash can't be set.
//     6: 1 byte, the headset state (0xFF when unknown).
//     any other: 0.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testLKBV(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kLkbvPayload;
