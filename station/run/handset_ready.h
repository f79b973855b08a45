// A handset on the bridge made ready for its run: the profile's requirements checked through the
// bridge's shell (a booting handset waited for), its label matched against its serial, and its
// daemon started by the station's "daemon_start" when the relay holds none.
#pragma once

#include "link/bridge.h"
#include "link/daemon_link.h"
#include "model/profile.h"

#include <functional>
#include <string>

namespace station {

enum class Readiness {
    Ready,
    Unfit, // the handset misses a requirement: *why says which, the run is not tested
    Ended, // `abortFd` became readable meanwhile
};

// Checks the attached handset against `r`: with "boot_completed" its sys.boot_completed is read
// every half second until it is 1 (`booting` told once when it is not yet), at most `bootMs`;
// then the build, the properties and the battery's capacity file, each read once. *why: the
// reason without "not tested: ".
Readiness handsetReadiness(const Bridge &bridge, const Requirements &r, int bootMs, int abortFd,
                           const std::function<void()> &booting, std::string *why);

// Why a scanned label is not the handset's serial ("label ZK100234, handset ZK100243"), "" when
// it is.
std::string labelMismatch(const std::string &label, const std::string &handsetSerial);

// The time the station waits for a daemon that runs already before it starts one (at most half
// of connect_ms): a running daemon connects to the relay within a second of its start.
constexpr int kDaemonStartGraceMs = 3000;

// Waits for the daemon behind the relay (server->waitDaemon). With `daemonStart` not "", a relay
// that holds no daemon within kDaemonStartGraceMs has the bridge's shell run it, once, and the
// wait goes on up to connectMs from then; `started` is told the command as it runs. A wait that
// still sees no daemon says in server's error what the command said.
Status daemonAwait(Server *server, const Bridge &bridge, const std::string &daemonStart,
                   int connectMs, const std::function<void(const std::string &)> &started,
                   std::string *error);

} // namespace station
