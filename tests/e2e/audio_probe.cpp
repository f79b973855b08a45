// Drives the audio layer directly inside a handset root: opens the player in callback mode,
// replaces the playing loop in place `count` times (audPlayerPlay without a close between),
// then closes, the last loop having played twice as long. Loop i is 64 bytes of the value
// i + 1. Exit 0, or 1 when a call failed.
//
//   audio_probe COUNT PAUSE_MS
#include "media/audio.h"

#include <stdlib.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 3;
    int pauseMs = argc > 2 ? atoi(argv[2]) : 300;
    if (audPlayerOpen(AUD_OUTDEV_SPEAKER, 44100, 0, 0) != 0)
        return 1;
    for (int i = 0; i < count; i++) {
        std::vector<uint8_t> loop(64, static_cast<uint8_t>(i + 1));
        if (audPlayerPlay(loop.data(), static_cast<int>(loop.size())) != 0)
            return 1;
        usleep(static_cast<useconds_t>(pauseMs) * 1000);
    }
    usleep(static_cast<useconds_t>(pauseMs) * 1000);
    audPlayerClose();
    return 0;
}
