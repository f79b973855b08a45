// The audio device layer: playback, capture, and the wired headset's state.
#pragma once

#include <stdint.h>

// The headset switch's state (0 nothing plugged in), or 255 when the switch file can't be
// opened.
uint8_t headsetPlugState();
