// The vibrator: each call is appended to /dev/__sim__/vibrator/calls ("on MS", "off"). A
// handset without a vibrator has no /dev/__sim__/vibrator, and the calls fail there.
#include <hardware_legacy/vibrator.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kVibratorCalls[] = "/dev/__sim__/vibrator/calls";

static int logCall(const char *line) {
    int fd = open(kVibratorCalls, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t w;
    do
        w = write(fd, line, strlen(line));
    while (w < 0 && errno == EINTR);
    int saved = errno;
    close(fd);
    errno = saved;
    return w < 0 ? -1 : 0;
}

int vibrator_on(int timeout_ms) {
    char line[32];
    snprintf(line, sizeof line, "on %d\n", timeout_ms);
    return logCall(line);
}

int vibrator_off(void) { return logCall("off\n"); }
