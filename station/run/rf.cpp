// The RF side of a run: the turns at the chip and at the tester, the tester's SCPI connection,
// the local shell.
#include "run/rf.h"

#include "link/wait.h"
#include "model/format.h"
#include "model/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace station {

AdbResult localShell(const std::string &command, int timeoutMs, int abortFd) {
    const char *sh = access("/system/bin/sh", X_OK) == 0 ? "/system/bin/sh" : "/bin/sh";
    return adbRun(sh, {"-c", command}, timeoutMs, abortFd);
}

RfSetup rfSetupFor(const Station &st, const std::string &slot, Tester *tester, HandsetShell shell) {
    RfSetup rf;
    rf.shell = std::move(shell);
    rf.tester = tester;
    rf.slot = slot;
    if (rf.slot.empty() && st.slots.size() == 1)
        rf.slot = st.slots[0].name;
    for (const SlotSpec &s : st.slots)
        if (s.name == rf.slot)
            rf.testerPort = s.testerPort;
    auto it = st.pathLoss.find(rf.slot);
    if (it != st.pathLoss.end())
        rf.pathLoss = &it->second;
    return rf;
}

bool Turns::take(int abortFd, double *waited) {
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_);
    uint64_t me = next_++;
    queue_.push_back(me);
    for (;;) {
        if (!held_ && queue_.front() == me)
            break;
        // The abort's descriptor is looked at between short waits.
        cv_.wait_for(lock, std::chrono::milliseconds(20));
        if (abortFd >= 0) {
            struct pollfd p = {abortFd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                for (auto it = queue_.begin(); it != queue_.end(); ++it)
                    if (*it == me) {
                        queue_.erase(it);
                        break;
                    }
                cv_.notify_all();
                *waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                return false;
            }
        }
    }
    queue_.pop_front();
    held_ = true;
    *waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}

void Turns::give() {
    {
        std::lock_guard<std::mutex> lock(m_);
        held_ = false;
    }
    cv_.notify_all();
}

Tester::~Tester() { drop(); }

void Tester::drop() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool Tester::connectNow(std::string *why) {
    if (fd_ >= 0)
        return true;
    struct addrinfo hints, *found = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc =
        getaddrinfo(settings_.host.c_str(), std::to_string(settings_.port).c_str(), &hints, &found);
    if (rc != 0) {
        *why = who() + ": " + gai_strerror(rc);
        return false;
    }
    std::string last = "no address";
    for (struct addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = strerror(errno);
            continue;
        }
        int done = connect(fd, a->ai_addr, a->ai_addrlen);
        if (done != 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int n = poll(&p, 1, settings_.timeoutMs);
            int err = 0;
            socklen_t len = sizeof err;
            if (n == 0) {
                last = "no connection within " + secondsText(settings_.timeoutMs);
            } else if (n > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                done = 0;
            } else {
                last = strerror(err ? err : errno);
            }
        } else if (done != 0) {
            last = strerror(errno);
        }
        if (done == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (fd_ < 0)
        *why = who() + ": connect: " + last;
    return fd_ >= 0;
}

bool Tester::sendLine(const std::string &line, std::string *why, int abortFd) {
    std::string out = line + "\n";
    size_t sent = 0;
    int64_t deadline = waitNowMs() + settings_.timeoutMs;
    while (sent < out.size()) {
        ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitLeftMs(deadline) > 0 &&
                waitFor(fd_, POLLOUT, deadline, abortFd) == Woken::Ready)
                continue;
            *why =
                who() + ": \"" + line + "\" not taken within " + secondsText(settings_.timeoutMs);
            drop();
            return false;
        }
        *why = who() + ": connection lost sending \"" + line + "\": " + strerror(errno);
        drop();
        return false;
    }
    return true;
}

bool Tester::readLine(const std::string &sent, std::string *line, std::string *why, int abortFd) {
    int64_t deadline = waitNowMs() + settings_.timeoutMs;
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return true;
        }
        if (pending_.size() > 65536) {
            *why = who() + ": an answer to \"" + sent + "\" longer than 64 KiB";
            drop();
            return false;
        }
        Woken w = waitFor(fd_, POLLIN, deadline, abortFd);
        if (w == Woken::Aborted) {
            *why = who() + ": \"" + sent + "\" given up (an abort)";
            drop();
            return false;
        }
        if (w != Woken::Ready) {
            *why = who() + ": no answer to \"" + sent + "\" within " +
                   secondsText(settings_.timeoutMs);
            drop();
            return false;
        }
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        *why = who() + ": connection lost waiting for the answer to \"" + sent + "\"" +
               (n < 0 ? std::string(": ") + strerror(errno) : std::string(" (closed)"));
        drop();
        return false;
    }
}

bool Tester::exchange(const std::string &line, bool query, std::string *answer, std::string *why,
                      int abortFd) {
    std::lock_guard<std::mutex> lock(io_);
    if (!connectNow(why) || !sendLine(line, why, abortFd))
        return false;
    if (query && !readLine(line, answer, why, abortFd))
        return false;
    std::string err;
    if (!sendLine("SYST:ERR?", why, abortFd) || !readLine("SYST:ERR?", &err, why, abortFd))
        return false;
    // 0,"No error" (+0 too); anything else is the queue's oldest error.
    std::string code = err.substr(0, err.find(','));
    char *end = nullptr;
    long n = strtol(code.c_str(), &end, 10);
    if (code.empty() || *end != '\0' || n != 0) {
        *why = who() + ": \"" + line + "\" answered the error " + shortName(err);
        return false;
    }
    return true;
}

bool Tester::identify(std::string *why) {
    std::string answer;
    if (!exchange("*IDN?", true, &answer, why, -1))
        return false;
    std::lock_guard<std::mutex> lock(statsM_);
    idn_ = answer;
    return true;
}

std::string Tester::idn() {
    std::lock_guard<std::mutex> lock(statsM_);
    return idn_;
}

bool Tester::command(const std::string &key, const TemplateValues &values, std::string *why,
                     int abortFd) {
    auto it = settings_.commands.find(key);
    std::string line = it == settings_.commands.end() ? key : templateExpand(it->second, values);
    return exchange(line, false, nullptr, why, abortFd);
}

bool Tester::query(const std::string &key, const TemplateValues &values, std::string *answer,
                   std::string *why, int abortFd) {
    auto it = settings_.commands.find(key);
    std::string line = it == settings_.commands.end() ? key : templateExpand(it->second, values);
    return exchange(line, true, answer, why, abortFd);
}

bool Tester::complete(std::string *why, int abortFd) {
    std::string answer;
    if (!exchange("*OPC?", true, &answer, why, abortFd))
        return false;
    if (answer != "1" && answer != "+1") {
        *why = who() + ": \"*OPC?\" answered \"" + shortName(answer) + "\", not 1";
        return false;
    }
    return true;
}

bool Tester::take(int abortFd, double *waited) {
    if (!turns_.take(abortFd, waited))
        return false;
    std::lock_guard<std::mutex> lock(statsM_);
    heldSince_ = std::chrono::steady_clock::now();
    if (!any_)
        first_ = heldSince_;
    any_ = true;
    return true;
}

void Tester::give() {
    {
        std::lock_guard<std::mutex> lock(statsM_);
        last_ = std::chrono::steady_clock::now();
        busy_ += std::chrono::duration<double>(last_ - heldSince_).count();
    }
    turns_.give();
}

double Tester::busySeconds() {
    std::lock_guard<std::mutex> lock(statsM_);
    return busy_;
}

double Tester::spanSeconds() {
    std::lock_guard<std::mutex> lock(statsM_);
    return any_ ? std::chrono::duration<double>(last_ - first_).count() : 0;
}

} // namespace station
