// The bridge's file service from the station: a handset's file's size and bytes read through the
// bridge's server (the protocol its client's pull speaks: "host:transport:SERIAL", "sync:", then
// STAT and RECV), each step bounded by a deadline and ended at once by an abort descriptor. The
// server is the one the bridge's client takes from the environment (ADB_SERVER_SOCKET
// "tcp:HOST:PORT", else ANDROID_ADB_SERVER_PORT on the loopback, else 5037). A file's bytes are
// never written on the station: they come back to the caller.
#pragma once

#include <stdint.h>

#include <string>

namespace station {

// The size of `path` on the handset `serial`; false with why (no such file, the handset gone).
[[nodiscard]] bool syncSize(const std::string &serial, const std::string &path, int64_t deadlineMs,
                            int abortFd, int64_t *size, std::string *why);

// The bytes of `path` past `skip`, the last `keepLast` of them; *total counts every byte past
// `skip`. False with why (what came before a cut stays in *bytes).
[[nodiscard]] bool syncRead(const std::string &serial, const std::string &path, int64_t skip,
                            int64_t keepLast, int64_t deadlineMs, int abortFd, std::string *bytes,
                            int64_t *total, std::string *why);

} // namespace station
