// The audio tests: command handlers (contract in core/dispatch.h) on the audio layer.
//
//   sub-command 11, testAudioOUT  payload: output device (0 loudspeaker, 1 earpiece, other
//                                 wired headphone), action (1 tone, 2 PCM, 3 stop, other
//                                 nothing), channels (tone: 0 mono, 1 left, other right;
//                                 PCM: 0 mono, other stereo), then for action 2 the PCM
//                                 (16-bit little-endian, 44100 Hz). 0 or -1, no data. A tone or
//                                 PCM plays on in a loop after the request.
//   sub-command 10, testAudioIN   payload: input device (0 built-in, 1 headset, 2 back mic),
//                                 action (1 open, 2 did the open succeed, 3 fetch chunk `index`
//                                 of the capture, 4 close), index. Action 3: up to 400 bytes
//                                 (index 0 captures 1600 bytes first); else 0 or -1.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testAudioOUT(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
int testAudioIN(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);

// The payload bytes each action reads (checked by dispatch).
extern const PayloadRule kAudioOutPayload;
extern const PayloadRule kAudioInPayload;
