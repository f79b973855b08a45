// The relay's two ends and what passes through it: the handset's side of the debug bridge's
// link between a station and the test daemon. Shared with the station's side, so it holds only
// constants and draws the wire here, once.
//
// The relay listens on two abstract unix socket names of the handset:
//
//   "eng_quilvnt_sck"  the engineering-mode server's name, where the daemon connects as a client
//                      and says its 10-byte hello; the relay holds one such connection at a time
//                      (both the daemon's own, common/daemon_names.h)
//   "quilvent_relay"   the station's, reached through the bridge's forward
//                      (adb forward tcp:0 localabstract:quilvent_relay)
//
// A client of the station's name first sends one opening word of 4 bytes:
//
//   "QVRS"  a station. The relay answers the daemon's hello (the 10 bytes "ImQuilvent" as the
//           daemon sent them) as soon as it holds a daemon connection, and the exchange below
//           begins. Or it answers one status line and closes:
//             "busy: another station is connected\n"                      another station has it
//             "the daemon refused the relay: run the bridge as root\n"    the relay runs as a
//                 user the daemon does not serve (the shell user): the daemon hung up before
//                 its hello
//             "the relay serves only root and the shell user\n"            the station's uid
//                 (a client of any other user but the relay's own gets it at its connect,
//                 before its word is read)
//           Without a daemon the station waits; the relay sends nothing until one connects.
//   "QVRV"  the relay's version line ("qvrelay 0.3.1 build 0123456789abcdef\n", the same line
//           as `qvrelay --version`), then it closes. Answered while a station is connected too.
//   "QVRQ"  stop: "stopping\n"; the relay closes both sides and gives both names back, and then
//           closes this connection (its end means that the names are free).
//   "QVRI"  stop when idle: as "QVRQ" when no station is connected, else the busy line and the
//           relay goes on.
//   Another word: "unknown request\n" and the relay closes.
//
// After the hello, each request frame of the station travels behind its length:
//
//   0                4
//   +----------------+---------------------------------------+
//   | len (u32, LE)  | the request frame, len bytes (1..2048) |
//   +----------------+---------------------------------------+
//
// and the relay writes the frame to the daemon in one write. The daemon reads one frame per
// read, of at most 2048 bytes: a longer frame would reach it as two requests, and every reply
// after them would answer the wrong one. So a length over 2048 is refused before any of its
// frame reaches the daemon, with one status line, and the station's link ends (the daemon's
// connection with it, as at any station's end):
//   "a request frame over 2048 bytes: the daemon reads at most 2048\n"
// A length of 0 ends the station's link without a line. Replies come back unchanged: the
// daemon's bytes as it wrote them, a stream (the result, 4 bytes little-endian, then that many
// bytes when positive). As on a direct link, the station sends a frame only when it has the
// reply to the one before: two frames at the daemon before its read are one frame to it.
//
// The station leaving ends the daemon's connection (a full close: the daemon reconnects at once
// and the relay holds the new connection for the next station); the daemon leaving ends the
// station's link.
#pragma once

#include "daemon_names.h"

#include <stdint.h>

constexpr char kRelayVersion[] = "0.3.1";
constexpr char kRelayProgram[] = "qvrelay";

constexpr char kRelayStationName[] = "quilvent_relay";

constexpr int kRelayWordSize = 4;
constexpr char kRelayWordStation[] = "QVRS";
constexpr char kRelayWordVersion[] = "QVRV";
constexpr char kRelayWordStop[] = "QVRQ";
constexpr char kRelayWordStopIdle[] = "QVRI";

constexpr char kRelayLineBusy[] = "busy: another station is connected\n";
constexpr char kRelayLineDaemonRefused[] = "the daemon refused the relay: run the bridge as root\n";
constexpr char kRelayLineStranger[] = "the relay serves only root and the shell user\n";
constexpr char kRelayLineUnknown[] = "unknown request\n";
constexpr char kRelayLineStopping[] = "stopping\n";
constexpr char kRelayLineFrameTooLarge[] =
    "a request frame over 2048 bytes: the daemon reads at most 2048\n";

constexpr int kRelayLengthSize = 4;
// The daemon's largest read: one request frame.
constexpr uint32_t kRelayMaxFrame = 2048;

static_assert(sizeof kRelayWordStation - 1 == kRelayWordSize, "opening words are 4 bytes");
static_assert(sizeof kRelayWordVersion - 1 == kRelayWordSize, "opening words are 4 bytes");
static_assert(sizeof kRelayWordStop - 1 == kRelayWordSize, "opening words are 4 bytes");
static_assert(sizeof kRelayWordStopIdle - 1 == kRelayWordSize, "opening words are 4 bytes");
