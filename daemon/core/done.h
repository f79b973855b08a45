// What the daemon's helper threads share: bounded waits that API level 19 can make, and the
// signal mask they run with.
//
// Bounded waits: a "done" report that one thread (or a signal handler) raises and another waits
// for with a time-out, measured on the monotonic clock.
//
// The report is one byte written into a pipe; the wait polls the pipe's read end with the time
// left to its deadline (an interrupted poll goes on with what is left). Nothing here takes a
// lock, so utilDoneRaise is async-signal-safe.
//
// Lifetime: the waiter owns the pair. It may free it only after it has taken the report (or
// when the raiser can no longer raise): a raise into freed descriptors would write into
// whatever file got their numbers next.
#pragma once

#include <signal.h>
#include <stdint.h>

struct UtilDone {
    int fd[2]; // read end, write end; -1 when not open
};
#define UTIL_DONE_INIT                                                                             \
    {                                                                                              \
        { -1, -1 }                                                                                 \
    }

// Opens the pipe (close-on-exec, both ends non-blocking). 0, or -1 with errno.
__attribute__((warn_unused_result)) int utilDoneInit(UtilDone *d);
// Raises the report: one byte. Safe in a signal handler; errno is kept.
void utilDoneRaise(UtilDone *d);
// Waits until the report is raised or `timeout_ms` pass: 1 taken (one byte consumed), 0 timed
// out, -1 not open or a poll error.
int utilDoneWait(UtilDone *d, int timeout_ms);
// Closes both ends.
void utilDoneFree(UtilDone *d);

// Milliseconds on the monotonic clock.
int64_t utilNowMs();
// Waits on `fd` for `events` until `deadline_ms` (utilNowMs time): poll's revents, 0 when the
// deadline passed, -1 on a poll error. EINTR goes on waiting with the time left.
int utilPollUntil(int fd, short events, int64_t deadline_ms);

// Blocks SIGHUP and SIGABRT on the calling thread (the old mask into *old when not null). Every
// helper thread of the daemon calls it first: the shutdown signals are the request loop's, they
// must interrupt its wait, not a helper's.
void blockShutdownSignals(sigset_t *old);
