// The shutdown path: the wake lock, the handling of SIGHUP and SIGABRT, and the abort path.
//
// The shutdown steps themselves belong to the entry, which hands them in: the shutdown, run on
// the signal thread after the first SIGHUP or SIGABRT, and the part of it that an abort's
// handler can run itself (async-signal-safe: no lock, no log).
#pragma once

// Takes the partial wake lock "wl_quilvent" and forms the line that releases it.
void wakeLockAcquire();
// Releases the wake lock unless test_Deinit or the abort path released it already.
void wakeLockRelease();

// Installs the handler of SIGHUP and SIGABRT (flags SA_RESETHAND and SA_NODEFER: the second
// takes the default action) and starts the signal thread, which runs `shutdown` on each signal
// the handler records. An abort's handler waits up to 500 ms for that shutdown to get under
// way (shutdownUnderWay), then up to 4 s for its end; when either wait runs out (the shutdown
// thread busy), it runs `abortClose` and releases the wake lock itself. The signal thread never
// takes these signals: they reach the request loop and interrupt its wait. A signal thread that
// can't start is logged (ERROR); the request loop then runs the shutdown (signalRunPending), and
// an abort's handler runs `abortClose` at once.
void signalInstall(int (*shutdown)(), void (*abortClose)());
// Called by the request loop between two requests, where it holds no lock: when the signal
// thread could not start, runs the shutdown of each signal recorded since (at once, without
// waiting for one); else does nothing.
void signalRunPending();
// The descriptor that becomes readable when a signal is recorded and the request loop is the one
// to run its shutdown (the signal thread could not start), else -1. The loop's waits watch it: a
// signal is handled by whichever thread the kernel picks, so it need not interrupt the loop's own
// wait.
int signalPendingFd();
// Called by the shutdown once nothing holds it up any more: an abort's handler then waits for
// its end.
void shutdownUnderWay();
