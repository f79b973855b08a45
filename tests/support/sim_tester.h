// The simulated WLAN tester (tools/demo/simtester) for end-to-end tests: a simtester of the
// test's own on a free port of the test's network namespace (its loopback up: bridgeline::
// loopbackUp), and a client of its SCPI socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testerline {

class SimTester {
  public:
    // `config`: simtester's CONFIG text; `extra`: further options (--seed, --slow, --down,
    // --error-on, --drop-on, ...). Waits until the port is bound (port() 0 when it never was).
    explicit SimTester(const std::string &config, const std::vector<std::string> &extra = {});
    // SIGTERM, then the scratch directory goes.
    ~SimTester();
    SimTester(const SimTester &) = delete;
    SimTester &operator=(const SimTester &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "127.0.0.1:PORT", as a station file's "tester" names it.
    std::string address() const;
    // Its command log (a line per command: "START_MS END_MS RF<n> COMMAND -> ANSWER") and
    // what it printed.
    std::string log() const;
    std::string output() const;
    // The time it spent on commands, from its log (the sum of END_MS - START_MS).
    long busyMs() const;
    // SIGUSR1: down (its client's connection closes, connections are refused); SIGUSR2: up.
    void down() const;
    void up() const;

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One connection to a tester on 127.0.0.1:PORT.
class ScpiClient {
  public:
    explicit ScpiClient(int port);
    ~ScpiClient();
    ScpiClient(const ScpiClient &) = delete;
    ScpiClient &operator=(const ScpiClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    // The connect's errno when it failed.
    int error() const { return error_; }
    // Sends one line (a line feed added); false when it could not.
    bool send(const std::string &line);
    // The next answer line; "" on time-out or at the end of the connection (closed() tells).
    std::string read(int timeoutMs = 10000);
    // send, then read.
    std::string ask(const std::string &line, int timeoutMs = 10000);
    bool closed() const { return closed_; }
    // What came before the end of the connection without a line end.
    const std::string &rest() const { return buf_; }

  private:
    int fd_ = -1;
    int error_ = 0;
    std::string buf_;
    bool closed_ = false;
};

} // namespace testerline
