// The relay proper: the daemon's connection and the station's link, one of each at a time,
// between the two names of relay.h.
//
// Result contract: relayRun returns 0 once it was asked to stop (a signal's byte on the signal
// descriptor, or a stop word), -errno when it can't go on (poll failed); either way both
// listeners and every connection are closed by then.
#pragma once

struct RelayEnds {
    int stationListener;     // "quilvent_relay"
    int daemonListener;      // "eng_quilvnt_sck"
    int signalFd;            // readable: a signal asked the relay to end (one byte, its number)
    const char *versionLine; // the answer to the version word, with its line end
};

int relayRun(const RelayEnds *ends) __attribute__((warn_unused_result));
