// The link to the engineering-mode server and the request loop.
#pragma once

// Runs start-up, then connects to the server and serves request frames for ever. Returns -1
// only when start-up fails or the exchange buffer can't be allocated.
int quilvent_main();

// Waits up to `timeout_ms` for `fd` to become writable, then writes `len` bytes once.
// Bytes written, 0 on time-out (nothing written), negative on error.
int asynWrite(int fd, const void *data, int len, int timeout_ms);
