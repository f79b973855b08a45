// Drives the audio layer directly inside a handset root, for the paths no handler takes.
//
//   audio_probe replace COUNT PAUSE_MS   opens the player in callback mode, replaces the
//                                        playing loop in place COUNT times (no close between),
//                                        the last one playing twice as long, then closes.
//                                        Loop i is 64 bytes of the value i + 1.
//   audio_probe push BYTES CHL           opens the player in push mode (CHL 0 mono, else
//                                        stereo) and plays BYTES bytes of the values 0, 1, 2...
//   audio_probe reopen                   opens the player twice without a close
//   audio_probe closedplay               plays with no player open
//
// Exit status: minus the failing call's result (1 for -1, ...), 9 when the open failed, else 0.
#include "media/audio.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace {

int replace(int count, int pauseMs) {
    if (audPlayerOpen(AUD_OUTDEV_SPEAKER, 44100, 0, 0) != 0)
        return 9;
    for (int i = 0; i < count; i++) {
        std::vector<uint8_t> loop(64, static_cast<uint8_t>(i + 1));
        int ret = audPlayerPlay(loop.data(), static_cast<int>(loop.size()));
        if (ret != 0)
            return -ret;
        usleep(static_cast<useconds_t>(pauseMs) * 1000);
    }
    usleep(static_cast<useconds_t>(pauseMs) * 1000);
    audPlayerClose();
    return 0;
}

int push(int bytes, int chl) {
    if (audPlayerOpen(AUD_OUTDEV_SPEAKER, 44100, chl, 1) != 0)
        return 9;
    std::vector<uint8_t> pcm(static_cast<size_t>(bytes));
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<uint8_t>(i);
    int ret = audPlayerPlay(pcm.data(), bytes);
    audPlayerClose();
    return -ret;
}

int reopen() {
    if (audPlayerOpen(AUD_OUTDEV_SPEAKER, 44100, 0, 0) != 0)
        return 9;
    int ret = audPlayerOpen(AUD_OUTDEV_HEADPHONE, 8000, 1, 1);
    audPlayerClose();
    return -ret;
}

int closedPlay() {
    uint8_t pcm[4] = {};
    return -audPlayerPlay(pcm, sizeof(pcm));
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "replace") == 0)
        return replace(atoi(argv[2]), atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "push") == 0)
        return push(atoi(argv[2]), atoi(argv[3]));
    if (argc == 2 && strcmp(argv[1], "reopen") == 0)
        return reopen();
    if (argc == 2 && strcmp(argv[1], "closedplay") == 0)
        return closedPlay();
    return 64;
}
