// The audio device layer: playback, capture, and the wired headset's state. At most one player
// and one recorder; every function but the callback runs on the request thread.
//
// Results: 0 for success, negative for failure as each function says; the platform's statuses
// go to the log only.
#pragma once

#include <stdint.h>

// Output devices of the player; any other code selects the wired headphone.
enum {
    AUD_OUTDEV_SPEAKER = 0,
    AUD_OUTDEV_EARPIECE = 1,
    AUD_OUTDEV_HEADPHONE = 2,
};
// Input devices of the recorder.
enum {
    AUD_INDEV_BUILTIN_MIC = 0,
    AUD_INDEV_HEADSET_MIC = 1,
    AUD_INDEV_BACK_MIC = 2,
};

// Routes the output to `outDev` and sets up a 16-bit track at `sampleRate`, mono when `chl` is
// 0, else stereo; `sync` 0 plays through the track's callback, else by pushing. The track is
// not started. 0 (also when already open), -1 no minimum frame count, -2 the track can't be
// allocated, -3 the track can't be set up (the player is closed again).
int audPlayerOpen(int outDev, uint32_t sampleRate, int chl, int sync);
// Plays `size` bytes of 16-bit little-endian PCM (interleaved when stereo). Callback mode:
// stops the track, replaces the play buffer with a copy and plays it in an endless loop.
// Push mode: writes it all and returns with the track running. 0, -1 no player, a start the
// media server refused (its status logged) or a write error, -2 the play buffer can't be
// allocated.
int audPlayerPlay(const void *data, int size);
// Stops and releases the track and frees the play buffer. Always 0.
int audPlayerClose();
// The track's callback in callback mode (the track's thread): fills the track's buffer
// descriptor `info` from the play buffer.
void audPlayerCallback(int event, void *user, void *info);

// Routes the input from `indev` and starts a 16-bit mono recorder at `sampleRate`, dropping its
// first 8192 bytes. 0 (also when already open), -2 the recorder can't be allocated or `indev`
// is not 0 to 2, -3 the recorder can't be set up.
int audRcrderOpen(int indev, uint32_t sampleRate);
// Reads `size` bytes into `buf`: 0 when the read gave any bytes, else -1.
int audRcrderRecord(void *buf, int size);
// Stops and releases the recorder. Always 0.
int audRcrderClose();

// The headset switch's state (0 nothing plugged in), or 255 when the switch file can't be
// opened.
uint8_t headsetPlugState();
