// The station's end of the debug bridge: a handset reached through Debian's adb (run as a child,
// its arguments an argv array, its server port as adb itself takes it from the environment:
// ANDROID_ADB_SERVER_PORT or ADB_SERVER_SOCKET), the relay on it checked against the one this
// requester carries, pushed and started when needed, and a forward of a free local port to the
// relay's station name for the run's link (Server::connectRelay).
//
//   --handset adb            the one handset on the bridge
//   --handset adb:SERIAL     the handset with that serial
//   --handset tcp:HOST:PORT  a port that reaches the relay's station name already (a forward
//                            made by hand): no bridge is asked
#pragma once

#include "link/daemon_link.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace station {

struct HandsetAddress {
    enum class Kind { Own, Adb, Tcp } kind = Kind::Own; // Own: the handset's own socket
    std::string serial;                                 // adb: "" for the one attached
    std::string host;                                   // tcp
    int port = 0;
};

// Reads a --handset value; false with the reason for any other spelling.
[[nodiscard]] bool parseHandset(const std::string &text, HandsetAddress *out, std::string *error);

// The path of `adb` on the PATH, "" when there is none.
std::string adbFind();

// The relay this requester carries: its --version line ("qvrelay 0.3.1 build ID", no line end)
// and its place on the handset.
std::string relayCarriedLine();
// The relay's file name ("qvrelay").
const char *relayProgramName();
constexpr char kRelayHandsetPath[] = "/data/local/tmp/qvrelay";

// The relays this requester can push: the one given (--relay FILE, pushed to any handset), else
// one of the build's for the handset's ABI (its ro.product.cpu.abi), looked for in `dirs` in
// order: the relay built with the requester ("qvrelay", for the ABI this requester was built for)
// and the static ARM relay ("qvrelay-static", for armeabi-v7a and armeabi).
struct RelaySet {
    std::string given;
    std::vector<std::string> dirs;
};

// The ABI the requester (and the relay built with it) was built for, as a handset names it:
// "x86_64", "x86", "arm64-v8a", "armeabi-v7a".
const char *relayOwnAbi();

// The relay to push to a handset of `abi`: the set's given file, else the first of the ABI's
// files found in its dirs. "" with *why naming the ABI and the files looked for.
std::string relayFor(const RelaySet &set, const std::string &abi, std::string *why);

struct AdbResult {
    int status = -1; // exit status; -1 when it could not run, was killed or timed out
    std::string out; // standard output and error, as they came
};

// Starts `adb ARGS...`: its standard output (and its errors when errorsToo, else /dev/null) on
// a pipe whose reading end is *out, its input /dev/null, its signals the system's defaults. Its
// pid, or -1 with the errno in *error.
pid_t adbSpawn(const std::string &adb, const std::vector<std::string> &args, int *out,
               bool errorsToo, int *error);

// Runs `adb ARGS...` to its end (killed after timeoutMs, or at once when `abortFd`, when not
// -1, becomes readable), standard input /dev/null.
AdbResult adbRun(const std::string &adb, const std::vector<std::string> &args, int timeoutMs,
                 int abortFd = -1);

// One handset on the bridge for one run. The forward it makes is removed by removeForward() or
// at its end, whatever ends the run.
class Bridge {
  public:
    Bridge(std::string adb, std::string serial, RelaySet relays)
        : adb_(std::move(adb)), serial_(std::move(serial)), relays_(std::move(relays)) {}
    ~Bridge() { removeForward(); }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // The handset's state (absent, offline, unauthorized: false with one line saying so), its
    // serial on the bridge and its ro.serialno. Without a serial, several handsets on the bridge
    // are the station's fault: the line names them.
    [[nodiscard]] bool attach(std::string *why);
    bool attached() const { return attached_; }
    // The relay of this requester's build running on the handset, a local port forwarded to its
    // station name; false with the reason (a failed push, the relay's own refusal; no relay for
    // the handset's ABI, the station's fault).
    [[nodiscard]] bool relayUp(std::string *why);
    // Whether the last failure of attach() or relayUp() was the station's (set-up: which handset,
    // which relay) rather than the handset's or the link's: no run of the handset is recorded.
    bool stationFault() const { return stationFault_; }
    // Why the link ended, as far as the bridge tells ("" when it tells nothing). Once `abortFd`
    // (when not -1) becomes readable the asking ends, and the cause is unknown.
    std::string lossCause(int abortFd = -1);
    // A property of the attached handset (getprop NAME): "" when it has none or says nothing.
    std::string property(const std::string &name) const;
    void removeForward();
    // A command line run by the handset's shell (adb shell): its output as it came, the status
    // adb's own (the handset's shell of 4.4 passes the command's on no further: a command that
    // needs it echoes it). Killed after timeoutMs, or at once when abortFd (when not -1) becomes
    // readable.
    AdbResult shellRun(const std::string &command, int timeoutMs, int abortFd = -1) const {
        return run({"shell", command}, timeoutMs, abortFd);
    }

    int port() const { return port_; }
    const std::string &serial() const { return serial_; }
    const std::string &handsetSerial() const { return handsetSerial_; }
    // What the relay said as it started, or "" when one of this build ran already.
    const std::string &started() const { return started_; }

  private:
    AdbResult run(std::vector<std::string> args, int timeoutMs = 10000, int abortFd = -1) const;
    std::string shell(const std::string &command, int timeoutMs = 10000) const;
    bool pushRelay(const std::string &file, std::string *why);
    // One look at the bridge for lossCause().
    std::string lossLook(int abortFd) const;

    std::string adb_, serial_;
    RelaySet relays_;
    std::string handsetSerial_, started_;
    bool attached_ = false;
    int port_ = 0;
    bool stationFault_ = false;
};

// The run's link through the bridge: the handset attached (unless it is already), its relay up,
// `server` connected to its forward as a station's, a lost link's cause asked of the bridge. Then
// server->waitDaemon() reads the relay's first words. False with one line saying why (the handset
// absent, offline or unauthorized, a relay that could not be started; bridge->stationFault()
// tells whose fault).
[[nodiscard]] bool bridgeConnect(Bridge *bridge, Server *server, std::string *why);

// Asks the relay behind the local `port` with one opening word (relay.h) and returns all it
// says until it closes ("" when nothing answers within timeoutMs, or what came before `abortFd`,
// when not -1, became readable).
std::string relayAsk(int port, const char *word, int timeoutMs, int abortFd = -1);

} // namespace station
