// The handset's link of run and of the raw mode: the handset's own socket (as the
// engineering-mode server), or the relay on a handset through the debug bridge (--handset).
#pragma once

#include "cli/cli_options.h"
#include "link/bridge.h"
#include "link/daemon_link.h"

#include <memory>
#include <string>

namespace factory {

struct HandsetLink {
    req::HandsetAddress address;
    std::string adb;                     // the bridge's program, for --handset adb
    std::string relayFile;               // the relay to push
    std::unique_ptr<req::Bridge> bridge; // while the run lasts: its forward goes with it
    bool throughRelay() const { return address.kind != req::HandsetAddress::Kind::Own; }
};

// What the command line asks for, checked before anything runs: false with the reason for a
// usage error (no adb on the PATH).
[[nodiscard]] bool handsetCheck(const CommandLine &c, HandsetLink *link, std::string *error);

// Through the bridge (--handset adb): the handset attached, its state and serials read, before
// its relay is made ready; true at once for another link. False with one line saying why (the
// handset absent, offline or unauthorized).
[[nodiscard]] bool handsetAttach(HandsetLink *link, std::string *why);

// Through the relay: the handset attached (unless handsetAttach did) and its relay up (--handset
// adb), the link connected as a station's; then server->waitDaemon() reads the relay's first words.
// False with one line saying why (the handset absent, offline or unauthorized, a relay that could
// not be started).
[[nodiscard]] bool handsetOpen(HandsetLink *link, req::Server *server, std::string *why);

// The relay to push: `given` (--relay), else the one beside this program.
std::string relayFileOf(const std::string &given);

// "the debug bridge (adb, handset SERIAL)" or "tcp:HOST:PORT": where the link goes.
std::string handsetWhere(const HandsetLink &link);

} // namespace factory
