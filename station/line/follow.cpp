// The bridge's list followed: the tracking child, the polling fallback, the server's restart.
#include "line/follow.h"

#include "link/bridge.h"
#include "link/wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace station {

namespace {

// A tracking child that ends within this without a list has failed; after this many such
// failures in a row the list is polled instead, and tracking tried again after kRetryPolls.
constexpr int kQuickMs = 2000;
constexpr int kQuickFailures = 3;
constexpr int kPollMs = 1000;
constexpr int kRetryPolls = 60;
// After a restart, the TCP handsets are connected again this many times at most, this far
// apart, until each is; one still not connected is forgotten.
constexpr int kReconnects = 5;
constexpr int kReconnectPauseMs = 2000;
constexpr int kConnectMs = 10000;

} // namespace

BridgeFollow::BridgeFollow(std::string adb, OnList onList,
                           std::function<void(const std::string &)> onNote)
    : adb_(std::move(adb)), onList_(std::move(onList)), onNote_(std::move(onNote)) {}

BridgeFollow::~BridgeFollow() {
    stop();
    for (int fd : stop_)
        if (fd >= 0)
            close(fd);
}

bool BridgeFollow::start(std::string *error) {
    if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    try {
        reconnector_ = std::thread([this] { reconnectLoop(); });
    } catch (const std::system_error &e) {
        *error = std::string("no thread to connect the bridge's TCP handsets: ") + e.what();
        return false;
    }
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error &e) {
        *error = std::string("no thread to follow the bridge: ") + e.what();
        stop();
        return false;
    }
    return true;
}

void BridgeFollow::stop() {
    if (!thread_.joinable() && !reconnector_.joinable())
        return;
    stopping_ = true;
    char one = 1;
    if (write(stop_[1], &one, 1) < 0) {
        // Full: a wake-up waits already.
    }
    {
        std::lock_guard<std::mutex> g(childLock_);
        if (child_ > 0)
            kill(child_, SIGTERM);
    }
    {
        std::lock_guard<std::mutex> g(reconnectLock_);
        reconnectWake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    if (reconnector_.joinable())
        reconnector_.join();
}

bool BridgeFollow::pause(int ms) {
    if (stopping_)
        return false;
    station::waitFor(-1, 0, station::waitNowMs() + ms, stop_[0]);
    return !stopping_;
}

void BridgeFollow::told(const std::vector<BridgeDevice> &list, bool restarted) {
    serverSeen_ = true;
    if (restarted) {
        // The TCP handsets the ended server had are the ones to connect to the next.
        std::lock_guard<std::mutex> g(reconnectLock_);
        toReconnect_.insert(tcpListed_.begin(), tcpListed_.end());
        awaitingServer_ = !toReconnect_.empty();
    } else {
        tcpListed_.clear();
        for (const BridgeDevice &d : list)
            if (tcpSerial(d.serial))
                tcpListed_.insert(d.serial);
    }
    onList_(list, restarted);
    if (!restarted && awaitingServer_) {
        // A list from the server that followed: it is up, the TCP handsets go to it.
        awaitingServer_ = false;
        std::lock_guard<std::mutex> g(reconnectLock_);
        reconnectNow_ = true;
        reconnectWake_.notify_all();
    }
}

void BridgeFollow::reconnectLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> g(reconnectLock_);
            reconnectWake_.wait(g, [this] { return stopping_ || reconnectNow_; });
            if (stopping_)
                return;
            reconnectNow_ = false;
        }
        for (int round = 1; round <= kReconnects; round++) {
            if (!reconnectRound(round == kReconnects))
                return;
            std::unique_lock<std::mutex> g(reconnectLock_);
            if (toReconnect_.empty())
                break;
            // Another restart's handsets join these; the pause ends early only for stop().
            reconnectWake_.wait_for(g, std::chrono::milliseconds(kReconnectPauseMs),
                                    [this] { return stopping_.load(); });
            if (stopping_)
                return;
        }
    }
}

bool BridgeFollow::reconnectRound(bool last) {
    std::set<std::string> serials;
    {
        std::lock_guard<std::mutex> g(reconnectLock_);
        serials = toReconnect_;
    }
    for (const std::string &serial : serials) {
        if (stopping_)
            return false;
        station::AdbResult r = station::adbRun(adb_, {"connect", serial}, kConnectMs);
        bool connected = r.status == 0 && r.out.find("connected to") != std::string::npos;
        if (!connected && !last)
            continue;
        {
            std::lock_guard<std::mutex> g(reconnectLock_);
            toReconnect_.erase(serial);
        }
        if (connected)
            continue;
        // Out of tries: forgotten until it is listed again.
        std::string said = r.out;
        size_t nl = said.find_last_not_of("\r\n");
        said = nl == std::string::npos ? "" : said.substr(0, nl + 1);
        onNote_("adb connect " + serial + ": " + (said.empty() ? "no answer" : said) +
                "; not connected again until it is listed again");
    }
    return !stopping_;
}

int BridgeFollow::trackOnce() {
    int out = -1;
    pid_t pid;
    {
        std::lock_guard<std::mutex> g(childLock_);
        if (stopping_)
            return 0;
        int e = 0;
        pid = child_ = station::adbSpawn(adb_, {"track-devices", "-l"}, &out, false, &e);
    }
    if (pid < 0)
        return 0;
    TrackStream stream;
    int lists = 0;
    for (;;) {
        struct pollfd p[2] = {{out, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (p[1].revents & POLLIN))
            break;
        char buf[4096];
        ssize_t k = read(out, buf, sizeof buf);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        std::vector<std::string> messages;
        bool ok = stream.feed(buf, static_cast<size_t>(k), &messages);
        for (const std::string &m : messages) {
            told(parseDeviceList(m), false);
            lists++;
        }
        if (!ok)
            break;
    }
    close(out);
    {
        std::lock_guard<std::mutex> g(childLock_);
        kill(pid, SIGTERM);
        child_ = -1;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return lists;
}

void BridgeFollow::pollOnce() {
    station::AdbResult r = station::adbRun(adb_, {"devices", "-l"}, 5000);
    if (r.status != 0)
        return;
    // A client that had to start a server: the one before (if any) had ended.
    bool restarted = serverSeen_ && r.out.find("daemon not running") != std::string::npos;
    if (restarted)
        told({}, true);
    told(parseDeviceList(r.out), false);
}

void BridgeFollow::loop() {
    int failures = 0;
    while (!stopping_) {
        if (!polling_) {
            int64_t began = station::waitNowMs();
            int lists = trackOnce();
            if (stopping_)
                break;
            if (lists > 0 || station::waitNowMs() - began >= kQuickMs) {
                failures = 0;
                // The tracking ended with its server: every handset left with it; the next
                // child starts a server again, and the TCP handsets are connected to it.
                if (lists > 0)
                    told({}, true);
                continue;
            }
            if (++failures >= kQuickFailures) {
                polling_ = true;
                onNote_("the bridge's list is polled: adb track-devices -l gives none");
            }
            if (!pause(200))
                break;
            continue;
        }
        for (int i = 0; i < kRetryPolls && !stopping_; i++) {
            pollOnce();
            if (!pause(kPollMs))
                break;
        }
        // Tracking tried again now and then: a server that refused it for a while may take it.
        failures = kQuickFailures - 1;
        polling_ = false;
    }
}

} // namespace station
