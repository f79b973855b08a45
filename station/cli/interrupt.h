// Interruption of a run: SIGINT, SIGTERM and SIGHUP ask the run to end. The first asks for an
// orderly end (the request in flight gets its reply, the running test is cleaned up, the report
// is written); the second for an end at once (still writing the report). SIGPIPE is ignored, so
// a closed standard output shows as a failed write instead of ending the program.
#pragma once

namespace station {

// Installs the handlers (without SA_RESTART: a wait in poll ends with EINTR).
void interruptInstall();
// Signals received so far.
int interruptCount();
// The first signal's name ("SIGINT"), or "" before any.
const char *interruptName();
// A descriptor that becomes readable once `n` (1 or 2) signals have come; -1 before install.
int interruptFd(int n);

} // namespace station
