// The demo tools' signals as bytes through a pipe, to the loop that polls its read end and acts
// on them there rather than in the handler.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace demo {

inline int sSignalPipe[2] = {-1, -1};

inline void signalToPipe(int sig) {
    int err = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(sSignalPipe[1], &b, 1);
    (void)n;
    errno = err;
}

// The pipe made and `signals` sent to it; false when the pipe could not be made.
inline bool pipeSignals(std::initializer_list<int> signals) {
    if (pipe2(sSignalPipe, O_CLOEXEC) < 0)
        return false;
    struct sigaction act = {};
    act.sa_handler = signalToPipe;
    act.sa_flags = SA_RESTART;
    for (int sig : signals)
        sigaction(sig, &act, nullptr);
    return true;
}

} // namespace demo
