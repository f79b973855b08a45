// The station's end of the debug bridge for end-to-end tests: Debian's real adb client and
// server, and a simulated handset on the bridge (simhandset --bridge) as a process of its own.
//
// A test runs in a network namespace of its own (handset::isolate, from e2e_main), so the
// emulator ports 5555..5585 that its server probes and the handsets it starts meet no other
// test's; loopbackUp brings the namespace's loopback up first. The server has a port, HOME and
// TMPDIR of its own, and AdbServer's end stops it (kill-server on its own port only).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bridgeline {

// Brings the loopback interface of the caller's network namespace up.
void loopbackUp();

struct AdbResult {
    int status = -1; // the exit status; -1 when it was killed (timedOut) or could not run
    bool timedOut = false;
    std::string out; // standard output and error, as they came
};

class AdbServer {
  public:
    // A scratch directory for HOME and TMPDIR and a free port; the server starts with the first
    // call that needs it.
    AdbServer();
    // kill-server, then the directory is removed.
    ~AdbServer();
    AdbServer(const AdbServer &) = delete;
    AdbServer &operator=(const AdbServer &) = delete;

    int port() const { return port_; }
    const std::string &dir() const { return dir_; }

    // Runs `adb -P PORT ARGS...` to its end, killed after timeoutMs, `input` on its standard
    // input.
    AdbResult run(const std::vector<std::string> &args, int timeoutMs = 10000,
                  const std::string &input = "") const;
    // Starts `adb -P PORT ARGS...` and returns at once: its pid, its output going to `outPath`,
    // `input` on its standard input. finish() waits for it.
    pid_t start(const std::vector<std::string> &args, const std::string &outPath,
                const std::string &input = "") const;
    // Waits up to timeoutMs for a started adb: its exit status, -1 on time-out (it is then
    // killed) or when a signal ended it.
    static int finish(pid_t pid, int timeoutMs);

    // The line of `adb devices -l` for `serial` ("" when not listed).
    std::string device(const std::string &serial) const;
    // Waits until `serial` is listed in `state` ("device", "offline"; "" for absent); false on
    // time-out.
    bool waitFor(const std::string &serial, const std::string &state, int timeoutMs) const;

  private:
    std::vector<std::string> argv(const std::vector<std::string> &args) const;
    std::string dir_;
    int port_ = 0;
};

// simhandset DESCRIPTION --bridge ADDRESS [EXTRA...]: a handset on the bridge, as a person starts
// it (a process group of its own, in the caller's network namespace).
class BridgedHandset {
  public:
    // `description`: the handset's JSON text (simhandset's). Waits until the bridge is plugged
    // in.
    BridgedHandset(const std::string &description, const std::string &address,
                   const std::vector<std::string> &extra = {});
    // Ends it (SIGTERM) if it still runs; what is left of it is killed.
    ~BridgedHandset();
    BridgedHandset(const BridgedHandset &) = delete;
    BridgedHandset &operator=(const BridgedHandset &) = delete;

    pid_t pid() const { return pid_; }
    // From its record: the daemon's process, hsroot's (the handset's process group), the root.
    pid_t daemon() const { return daemon_; }
    pid_t handset() const { return handset_; }
    const std::string &root() const { return root_; }
    // The port of the last plug-in ("bridge: plugged in at HOST:PORT").
    int port() const;
    // What it has printed so far (standard output and error).
    std::string output() const;

    // SIGUSR1 / SIGUSR2, then waits for its line.
    void unplug();
    void plug();
    // SIGTERM, then waits: its exit status (-1 when a signal ended it or it did not end).
    int end();
    // SIGURG: its daemon hangs (stopped where it is), then waits for its line.
    void hang();
    // Waits until it has printed `line` `times` times in all (its reboots: "handset:
    // rebooting", "handset: powered off", "handset: booted"); false after timeoutMs.
    bool printed(const std::string &line, size_t times, int timeoutMs = 60000) const;

  private:
    // How often `line` has been printed; waits until it has been `times` times.
    size_t count(const std::string &line) const;
    void waitForLine(const std::string &line, size_t times);
    // The pids and the root from its record, once it has written them.
    void readRecord();
    // Ends it and whatever is left of its handset, and removes their files.
    void cleanUp();
    std::string dir_;
    pid_t pid_ = -1;
    pid_t daemon_ = -1, handset_ = -1, init_ = -1;
    std::string root_;
};

} // namespace bridgeline
