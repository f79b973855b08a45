// A tiny SCPI instrument for the tests: a raw socket on 127.0.0.1, one client at a time, a line
// per command. The test's handler answers each line (or keeps silent, or drops the connection);
// *IDN?, *OPC? and SYST:ERR? (its error queue) are the instrument's own unless the handler takes
// them first.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testscpi {

struct Action {
    std::optional<std::string> reply; // a response line (none: a command, or silence)
    bool drop = false;                // the connection closed instead
    bool handled = true;              // false: the instrument's own answer (or an unknown header)
};

// The loopback interface up: a test in a network namespace of its own (the simulated handset's)
// starts with it down.
inline void loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &r) == 0 && !(r.ifr_flags & IFF_UP)) {
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &r);
    }
    close(fd);
}

class Server {
  public:
    using Handler = std::function<Action(const std::string &line)>;

    explicit Server(Handler handler, std::string idn = "Testing,TST-1,0001,1.0")
        : handler_(std::move(handler)), idn_(std::move(idn)) {
        loopbackUp();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every line received, in order.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Puts an error into the queue SYST:ERR? reads.
    void pushError(const std::string &e) {
        std::lock_guard<std::mutex> g(m_);
        errors_.push_back(e);
    }
    int connections() const { return connections_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            connections_++;
            client(c);
            close(c);
        }
    }

    void client(int c) {
        std::string pending;
        while (!stop_) {
            size_t nl = pending.find('\n');
            if (nl == std::string::npos) {
                pollfd p = {c, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                char buf[1024];
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    return;
                pending.append(buf, static_cast<size_t>(n));
                continue;
            }
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            {
                std::lock_guard<std::mutex> g(m_);
                lines_.push_back(line);
            }
            Action a = handler_ ? handler_(line) : Action{std::nullopt, false, false};
            if (a.drop)
                return;
            if (!a.handled)
                a.reply = own(line);
            if (a.reply) {
                std::string out = *a.reply + "\n";
                if (write(c, out.data(), out.size()) < 0)
                    return;
            }
        }
    }

    std::optional<std::string> own(const std::string &line) {
        std::lock_guard<std::mutex> g(m_);
        if (line == "*IDN?")
            return idn_;
        if (line == "*OPC?")
            return std::string("1");
        if (line == "SYST:ERR?") {
            if (errors_.empty())
                return std::string("0,\"No error\"");
            std::string e = errors_.front();
            errors_.pop_front();
            return e;
        }
        errors_.push_back("-113,\"Undefined header\"");
        return line.find('?') == std::string::npos ? std::nullopt
                                                   : std::optional<std::string>("9.91E37");
    }

    Handler handler_;
    std::string idn_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> lines_;
    std::deque<std::string> errors_;
};

} // namespace testscpi
