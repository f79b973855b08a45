// The link to the engineering-mode server: the connection with its peer check and hello, and
// the service of one request frame.
//
// Reply on the socket:
//   +--------------------------+---------------------------------------+
//   | result, int32 little-end. | result bytes of the response area,    |
//   |                          | only when result > 0                  |
//   +--------------------------+---------------------------------------+
#pragma once

#include <stdint.h>

// The exchange buffer's size: the request area (2048 bytes, the largest single read: one
// frame), then the response area (2048 bytes).
constexpr int kLinkExchangeSize = 4096;

// Connects to the server's socket, checks that the peer may drive the daemon and says hello.
// The socket, or -1 (the caller pauses before the next try). The lines it logs carry the name
// `caller`.
int linkConnect(const char *caller);
// Serves one request frame on `sck` through `exchange` (kLinkExchangeSize bytes): waits up to
// 30 s for it, dispatches it and writes the reply. The bytes read (> 0), 0 when the wait ran
// out, negative when the connection is lost (a read of 0 bytes among them: the server's end).
// The lines it logs under the request loop's name carry `caller`.
int linkServe(const char *caller, int sck, uint8_t *exchange);

// Waits up to `timeout_ms` for `fd` to become writable, then writes `len` bytes once.
// Bytes written, 0 on time-out (nothing written), negative on error.
int asynWrite(int fd, const void *data, int len, int timeout_ms);
