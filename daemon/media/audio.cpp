// The audio device layer: playback, capture, and the wired headset's state.
#include "media/audio.h"

#include "core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr const char *kHeadsetSwitch = "/sys/class/switch/h2w/state";

} // namespace

uint8_t headsetPlugState() {
    FUN_ENTER;
    int fd = open(kHeadsetSwitch, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ERRMSG("open '%s' error: %s\n", kHeadsetSwitch, strerror(errno));
        return 255;
    }
    char text[64];
    ssize_t n;
    do
        n = read(fd, text, sizeof(text) - 1);
    while (n < 0 && errno == EINTR);
    text[n > 0 ? n : 0] = 0;
    DBGMSG("headset state = %s\n", text);
    int state = atoi(text);
    close(fd);
    FUN_EXIT;
    return static_cast<uint8_t>(state);
}
