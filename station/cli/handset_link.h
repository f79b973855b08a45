// The handset's link of run and of the raw mode: the handset's own socket (as the
// engineering-mode server), or the relay on a handset through the debug bridge (--handset).
#pragma once

#include "cli/cli_options.h"
#include "link/bridge.h"
#include "link/daemon_link.h"

#include <memory>
#include <string>

namespace station {

struct HandsetLink {
    station::HandsetAddress address;
    std::string adb;                         // the bridge's program, for --handset adb
    station::RelaySet relays;                // the relays to push, by the handset's ABI
    std::unique_ptr<station::Bridge> bridge; // while the run lasts: its forward goes with it
    bool throughRelay() const { return address.kind != station::HandsetAddress::Kind::Own; }
};

// What the command line asks for, checked before anything runs: false with the reason for a
// usage error (no adb on the PATH).
[[nodiscard]] bool handsetCheck(const CommandLine &c, HandsetLink *link, std::string *error);

// Through the bridge (--handset adb): the handset attached, its state and serials read, before
// its relay is made ready; true at once for another link. False with one line saying why (the
// handset absent, offline or unauthorized); *stationFault set when it was the station's set-up
// (several handsets and none named): no run of the handset to record.
[[nodiscard]] bool handsetAttach(HandsetLink *link, std::string *why, bool *stationFault);

// Through the relay: the handset attached (unless handsetAttach did) and its relay up (--handset
// adb), the link connected as a station's; then server->waitDaemon() reads the relay's first
// words. False with one line saying why (the handset absent, offline or unauthorized, a relay
// that could not be started); *stationFault set when it was the station's set-up (several
// handsets and none named, no relay for the handset's ABI): no run of the handset to record.
[[nodiscard]] bool handsetOpen(HandsetLink *link, station::Server *server, std::string *why,
                               bool *stationFault);

// The relays to push: `given` (--relay) to every handset, else the build's for each ABI, where
// the build puts them (the build tree's relay/ beside station/) or an install (PREFIX/libexec/
// quilvent beside PREFIX/bin), or beside this program.
station::RelaySet relaySetOf(const std::string &given);

// "the debug bridge (adb, handset SERIAL)" or "tcp:HOST:PORT": where the link goes.
std::string handsetWhere(const HandsetLink &link);

} // namespace station
