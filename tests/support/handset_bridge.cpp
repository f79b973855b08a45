// The simulated handset's debug bridge: bridged, started inside the handset (hsroot --join),
// and its port, which stays in the caller's network namespace: each plug-in opens a listening
// socket here and hands it to bridged over the control socket (platform/tools/bridged.cpp).
#include "handset.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace handset {

namespace {

// How long bridged may take to answer a control request.
constexpr int kBridgeAnswerMs = 10000;

} // namespace

// Sends one request to bridged, with fd attached when it is not negative, and returns the single
// message that comes back. An empty request sends nothing and only waits, which is how startBridge
// picks up the greeting. A failed send, a timeout and a closed socket all come back as "", so
// callers compare with the exact answer they expect.
std::string Handset::bridgeAsk(const char *request, int fd) {
    struct iovec iov = {const_cast<char *>(request), strlen(request)};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    char cbuf[CMSG_SPACE(sizeof(int))];
    // Without a descriptor msg_control stays null from the memset, and the message goes out as
    // plain bytes.
    if (fd >= 0) {
        memset(cbuf, 0, sizeof cbuf);
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // MSG_NOSIGNAL turns a write to a bridged that has gone into an error here; otherwise SIGPIPE
    // would end the test process.
    if (*request && sendmsg(bridgeControl_, &mh, MSG_NOSIGNAL) < 0)
        return "";
    struct pollfd p = {bridgeControl_, POLLIN, 0};
    int r;
    // A signal that interrupts the wait starts it over with the full time.
    while ((r = poll(&p, 1, kBridgeAnswerMs)) < 0 && errno == EINTR) {
    }
    if (r <= 0)
        return "";
    char answer[256];
    // The socket is SOCK_SEQPACKET, so one recv takes exactly one message and never half of one or
    // two joined.
    ssize_t n = recv(bridgeControl_, answer, sizeof answer, 0);
    return n > 0 ? std::string(answer, static_cast<size_t>(n)) : "";
}

int Handset::startBridge(const std::string &address) {
    if (!netNs_ || daemon_ <= 0)
        throw std::runtime_error("startBridge needs withBridge and the daemon started");
    bridgeAddress_ = address;
    size_t colon = address.rfind(':');
    bridgeHost_ = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
    std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
    char *end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    struct in_addr a;
    if (port.empty() || *end != '\0' || p < 0 || p > 65535 ||
        inet_pton(AF_INET, bridgeHost_.c_str(), &a) != 1)
        throw std::runtime_error("bad bridge address \"" + address + "\" (HOST:PORT)");
    bridgePort_ = static_cast<int>(p);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
    std::string handset = std::to_string(daemon_), control = std::to_string(sv[1]);
    std::vector<const char *> argv{"hsroot",       "--join",    handset.c_str(), root_.c_str(),
                                   QV_BRIDGED_BIN, "--control", control.c_str()};
    if (bridgeShellUser_)
        argv.push_back("--shell-user");
    if (bridgeOffline_)
        argv.push_back("--offline");
    argv.push_back(nullptr);
    bridge_ = fork();
    if (bridge_ == 0) {
        // A process group of its own, as the daemon's: a terminal's Ctrl-C is not for it.
        setpgid(0, 0);
        fcntl(sv[1], F_SETFD, 0);
        execv(QV_HSROOT_BIN, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(sv[1]);
    bridgeControl_ = sv[0];
    if (bridge_ < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    std::string answer = bridgeAsk("", -1);
    if (answer != "ready")
        throw std::runtime_error("the bridge did not start" +
                                 (answer.empty() ? std::string() : ": " + answer));
    return plugBridge();
}

// Calling it while plugged in just returns the port. The socket already listens when it is handed
// over, so a client can connect as soon as this returns.
int Handset::plugBridge() {
    if (bridgeControl_ < 0)
        throw std::runtime_error("plugBridge before startBridge");
    if (bridgePlugged_)
        return bridgePort_;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    // The port's earlier connections may linger in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(bridgePort_));
    inet_pton(AF_INET, bridgeHost_.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(fd, 16) < 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len)) {
        // Saved first, because close may change errno.
        int err = errno;
        close(fd);
        throw std::runtime_error("bridge port " + bridgeHost_ + ":" + std::to_string(bridgePort_) +
                                 ": " + strerror(err));
    }
    // A requested port 0 becomes the real one here, so a later plug after an unplug binds the same
    // port again.
    bridgePort_ = ntohs(addr.sin_port);
    // bridged holds the port from here on: ours closes, so that an unplug closes it.
    std::string answer = bridgeAsk("plug", fd);
    close(fd);
    if (answer != "ok")
        throw std::runtime_error("the bridge did not plug in" +
                                 (answer.empty() ? std::string() : ": " + answer));
    bridgePlugged_ = true;
    return bridgePort_;
}

// bridgePort_ is kept for the next plug, and bridgePlugged_ is cleared only once bridged has
// answered "ok".
void Handset::unplugBridge() {
    if (!bridgePlugged_)
        return;
    std::string answer = bridgeAsk("unplug", -1);
    if (answer != "ok")
        throw std::runtime_error("the bridge did not unplug" +
                                 (answer.empty() ? std::string() : ": " + answer));
    bridgePlugged_ = false;
}

void Handset::powerOff() {
    if (poweredOff_)
        return;
    unplugBridge();
    // The pid namespace ends with its init, hsroot's child: everything in it with it.
    if (daemon_ > 0) {
        kill(-daemon_, SIGKILL);
        while (waitpid(daemon_, nullptr, 0) < 0 && errno == EINTR) {
        }
        daemon_ = -1;
    }
    if (bridge_ > 0) {
        kill(bridge_, SIGKILL);
        while (waitpid(bridge_, nullptr, 0) < 0 && errno == EINTR) {
        }
        bridge_ = -1;
    }
    if (bridgeControl_ >= 0)
        close(bridgeControl_);
    bridgeControl_ = -1;
    if (init_ > 0) {
        kill(init_, SIGKILL);
        while (waitpid(init_, nullptr, 0) < 0 && errno == EINTR) {
        }
        init_ = -1;
    }
    poweredOff_ = true;
}

void Handset::powerOn() {
    if (!poweredOff_)
        return;
    std::string config;
    {
        std::ifstream in(root_ + ".init");
        std::ostringstream all;
        all << in.rdbuf();
        config = all.str();
    }
    // The requests init received are kept across its starts, in the order they came.
    std::string requests;
    {
        std::ifstream in(root_ + ".requests");
        std::ostringstream all;
        all << in.rdbuf();
        requests = all.str();
    }
    unlink(path("/dev/socket/property_service").c_str());
    startInit(config);
    {
        std::ofstream out(root_ + ".requests", std::ios::app);
        out << requests;
    }
    startDaemon();
    poweredOff_ = false;
    startBridge(bridgeAddress_);
}

void Handset::hangDaemon() const {
    pid_t pid = daemonProcess();
    if (pid > 0)
        kill(pid, SIGSTOP);
}

bool Handset::bridgeRuns() {
    if (bridge_ <= 0)
        return false;
    int status;
    // This call also reaps the child. Its pid may then be reused, so bridge_ is reset and never
    // waited for again.
    if (waitpid(bridge_, &status, WNOHANG) == bridge_) {
        bridge_ = -1;
        return false;
    }
    return true;
}

} // namespace handset
