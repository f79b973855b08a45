// The tests' factory server over cpp-httplib.
#include "factory_peer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace factorypeer {

struct Peer::Impl {
    std::unique_ptr<httplib::Server> own;
    httplib::Server &server;
    explicit Impl(std::unique_ptr<httplib::Server> s) : own(std::move(s)), server(*own) {}
    std::thread thread;
    mutable std::mutex m;
    Check how = Check::Allow;
    std::string text;
    int status = 500;
    int delayMs = 0;
    std::string token;
    int publishStatus = 200;
    std::vector<std::string> checks, authorizations;
    std::map<std::string, int> published;
    std::map<std::string, std::string> refused; // serial: reason

    // The token, checked: false after answering 401.
    bool authorized(const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> g(m);
        authorizations.push_back(req.get_header_value("Authorization"));
        if (token.empty() || req.get_header_value("Authorization") == "Bearer " + token)
            return true;
        res.status = 401;
        res.set_content("{\"error\": \"unauthorized\"}", "application/json");
        return false;
    }
    void delay() {
        int ms;
        {
            std::lock_guard<std::mutex> g(m);
            ms = delayMs;
        }
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

Peer::Peer(const std::string &certFile, const std::string &keyFile)
    : impl_(new Impl(certFile.empty() ? std::make_unique<httplib::Server>()
                                      : std::make_unique<httplib::SSLServer>(certFile.c_str(),
                                                                             keyFile.c_str()))),
      tls_(!certFile.empty()) {
    Impl *p = impl_.get();
    // One request at a time, as a plain test server may: the library's workers, uninstrumented,
    // would otherwise race each other under ThreadSanitizer.
    p->server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    p->server.Post("/mes/check", [p](const httplib::Request &req, httplib::Response &res) {
        p->delay();
        if (!p->authorized(req, res))
            return;
        std::lock_guard<std::mutex> g(p->m);
        p->checks.push_back(req.body);
        nlohmann::json ask = nlohmann::json::parse(req.body, nullptr, false);
        auto refused = ask.is_object() && ask.contains("serial") && ask["serial"].is_string()
                           ? p->refused.find(ask["serial"].get<std::string>())
                           : p->refused.end();
        if (refused != p->refused.end()) {
            res.set_content(nlohmann::json{{"allow", false}, {"reason", refused->second}}.dump(),
                            "application/json");
            return;
        }
        switch (p->how) {
        case Check::Allow:
            res.set_content("{\"allow\": true}", "application/json");
            break;
        case Check::Refuse:
            res.set_content(nlohmann::json{{"allow", false}, {"reason", p->text}}.dump(),
                            "application/json");
            break;
        case Check::WrongJson:
            res.set_content(p->text, "application/json");
            break;
        case Check::Status:
            res.status = p->status;
            res.set_content("{\"allow\": true}", "application/json");
            break;
        }
    });
    p->server.Post("/mes/publish", [p](const httplib::Request &req, httplib::Response &res) {
        p->delay();
        if (!p->authorized(req, res))
            return;
        std::lock_guard<std::mutex> g(p->m);
        res.status = p->publishStatus;
        if (res.status / 100 != 2)
            return;
        nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
        std::string id = doc.is_object() && doc.contains("run_id") && doc["run_id"].is_string()
                             ? doc["run_id"].get<std::string>()
                             : "";
        p->published[id]++;
    });
}

Peer::~Peer() { stop(); }

bool Peer::start(int port) {
    stop();
    if (port == 0)
        port = impl_->server.bind_to_any_port("127.0.0.1");
    else if (!impl_->server.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0)
        return false;
    port_ = port;
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Serving before it returns: a stop() right after it must find the server running.
    while (!impl_->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void Peer::stop() {
    if (!impl_->thread.joinable())
        return;
    impl_->server.stop();
    impl_->thread.join();
}

std::string Peer::url() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) +
           "/mes";
}

void Peer::setCheck(Check how, const std::string &reasonOrBody, int status) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->how = how;
    impl_->text = reasonOrBody;
    impl_->status = status;
}

void Peer::refuseSerial(const std::string &serial, const std::string &reason) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->refused[serial] = reason;
}

void Peer::setDelayMs(int ms) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->delayMs = ms;
}

void Peer::setToken(const std::string &token) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->token = token;
}

void Peer::setPublishStatus(int status) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->publishStatus = status;
}

std::vector<std::string> Peer::checks() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->checks;
}

std::vector<std::string> Peer::authorizations() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->authorizations;
}

std::map<std::string, int> Peer::published() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->published;
}

} // namespace factorypeer
