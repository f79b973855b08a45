// Waiting on a descriptor until a deadline, or until an abort descriptor becomes readable: the
// link's reads, the operator's terminal, the runner's pauses and the store's server share it.
#pragma once

#include <stdint.h>

namespace station {

// The monotonic clock in milliseconds, in 64 bits (a long is 32 on ARM, and would wrap after 24.9
// days of uptime): the clock of every deadline of the station. In a file of its own
// (wait_clock.cpp), so that a test can link a clock of its own in its place.
int64_t waitNowMs();
// The milliseconds left until `deadlineMs` (0 once it has passed), at most INT_MAX.
int waitLeftMs(int64_t deadlineMs);

enum class Woken {
    Ready,   // `fd` has one of the events (or an error or hang-up of its own)
    Aborted, // the abort descriptor is readable (this wins over Ready)
    Timeout, // the deadline passed
    Error,   // poll failed: errno says why
};

// Waits until `fd` has `events`, `abortFd` is readable or the deadline (waitNowMs() time; -1:
// none) passes; a signal's interruption is waited through. `fd` or `abortFd` -1: none (with
// neither, a pause until the deadline). A deadline already past still looks once, as poll does
// with no time: what is ready already is Ready.
Woken waitFor(int fd, short events, int64_t deadlineMs, int abortFd);

} // namespace station
