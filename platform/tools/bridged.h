// The services of the debug bridge's device side (bridged): each stream the station's server
// opens is served by a descriptor that bridged.cpp relays the stream to and from. Results:
// 0 or a descriptor, -errno on failure.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// The wire's words: 32 bits, little-endian.
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What serves one stream: `fd` (non-blocking, close-on-exec) carries its bytes both ways. `pid`:
// the process behind it (a shell, the file service), -1 for a socket. `pending`: a connect under
// way; the socket turns writable when it has completed, and SO_ERROR says how.
struct BridgeService {
    int fd = -1;
    pid_t pid = -1;
    bool shell = false;
    bool pending = false;
};

// Opens the service a stream asks for by its name: "shell:CMD" (CMD run by the handset's shell
// on a pseudo-terminal of its own, in a session of its own; "shell:" an interactive shell),
// "localabstract:NAME" and "tcp:PORT" (a connection to the handset's abstract socket NAME or
// to 127.0.0.1:PORT), "sync:" (the file service, bridged_sync.cpp). -ENOENT for a name it does
// not offer (the 4.4 bridge has no "reverse:").
int serviceOpen(const char *name, BridgeService *svc);

// The file service on the stream's socket `fd` until QUIT or the stream's end (STAT, LIST, SEND,
// RECV), with blocking calls: run in a process of its own.
void syncServe(int fd);
