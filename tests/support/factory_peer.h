// A factory's system for the tests: a small HTTP server on the loopback that answers the
// station's check and takes its publishes, as the test sets it (allow, refuse, slow, wrong JSON,
// a status of its own, a token it requires), and remembers what it was sent.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace factorypeer {

class Peer {
  public:
    // How it answers POST PATH/check.
    enum class Check { Allow, Refuse, WrongJson, Status };

    // Plain HTTP, or HTTPS with the certificate and key (PEM files) given.
    explicit Peer(const std::string &certFile = "", const std::string &keyFile = "");
    ~Peer(); // stopped

    // Listens on 127.0.0.1 (port 0: a free one) and serves on a thread of its own; false when the
    // port can't be had.
    bool start(int port = 0);
    // Stops serving: the port answers nothing (the factory down).
    void stop();
    int port() const { return port_; }
    std::string url() const; // "http://127.0.0.1:PORT/mes" ("https://" with a certificate)

    void setCheck(Check how, const std::string &reasonOrBody = "", int status = 500);
    // The check of this serial refused with `reason`, whatever setCheck says.
    void refuseSerial(const std::string &serial, const std::string &reason);
    void setDelayMs(int ms);                 // each answer that long late
    void setToken(const std::string &token); // "" none required; else 401 without it
    void setPublishStatus(int status);       // 200 the default

    std::vector<std::string> checks() const;         // the bodies of the checks answered
    std::vector<std::string> authorizations() const; // every request's Authorization header
    // The run ids published and taken (answered 2xx), with how often each was taken.
    std::map<std::string, int> published() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool tls_ = false;
};

} // namespace factorypeer
