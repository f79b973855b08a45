// bridged --control FD [--shell-user] [--offline]: the device side of the debug bridge for a
// simulated handset, run inside it (hsroot --join). It speaks the bridge's wire protocol to the
// station's server over the TCP connections it accepts on a listening socket handed in from outside
// (the port lives in the station's network namespace, the services in the handset's): it connects
// without authentication and serves the streams the server opens (bridged.h) until the handset
// ends.
//
// The control socket FD (SOCK_SEQPACKET; the caller holds the other end), one word a message:
//   "ready"   bridged -> caller: serving; anything else is an error text and bridged ends
//   "plug"    caller -> bridged, a listening socket attached (SCM_RIGHTS): plugged in, the
//             server may connect; answered "ok"
//   "unplug"  caller -> bridged: the listening socket and every connection close, and every
//             stream with them (a shell's session gets SIGHUP); answered "ok"
// The end of the control socket ends bridged, as SIGTERM, SIGINT and SIGHUP do.
//
// --shell-user: bridged and everything it starts run as the shell user (uid and gid 2000), as a
// production handset's bridge does; as root otherwise.
//
// --offline: the server's connections are taken but its CNXN is never answered, as a handset
// whose bridge hangs: the server lists it "offline".
#include "bridged.h"
#include "internal.h"

#include <cutils/properties.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A message: a 24-byte header of six little-endian 32-bit words, then `length` payload bytes.
//
//    0         4        8        12        16          20       24
//   +---------+--------+--------+---------+-----------+--------+---------------+
//   | command | arg0   | arg1   | length  | checksum  | magic  | payload ...   |
//   +---------+--------+--------+---------+-----------+--------+---------------+
//   command: four letters read as a little-endian word; magic = command ^ 0xffffffff;
//   checksum: the payload's byte sum (sent; the server's is not checked).
constexpr size_t kHeaderSize = 24;

constexpr uint32_t word(const char (&id)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
}

constexpr uint32_t kCnxn = word("CNXN"), kAuth = word("AUTH"), kOpen = word("OPEN"),
                   kOkay = word("OKAY"), kWrte = word("WRTE"), kClse = word("CLSE");

// The protocol version and the payload size this side offers, those of a 4.4 handset; a
// connection uses the lower of each side's.
constexpr uint32_t kVersion = 0x01000001;
constexpr uint32_t kMaxData = 4096;
// The largest payload taken from a server: its CNXN comes before it knows ours.
constexpr uint32_t kMaxPayload = 1024 * 1024;
// A shell that has ended: its stream ends once its terminal has been quiet this long (a process
// that left its session may hold the terminal open).
constexpr int64_t kShellQuietMs = 200;

constexpr uid_t kShellUid = 2000;

struct Stream {
    uint32_t id = 0;
    uint32_t peer = 0; // the server's id for it
    BridgeService svc;
    bool inFlight = false; // our WRTE waits for the server's OKAY
    std::string toService; // a WRTE's bytes the service has not taken yet; its OKAY waits
    int64_t exitedMs = -1; // when the shell's process ended
    int64_t outputMs = 0;  // when the service last had bytes for the server
};

struct Transport {
    int fd = -1;
    std::string in, out; // bytes received not yet a whole message; bytes not yet sent
    bool online = false; // CNXN received
    bool dead = false;
    uint32_t maxData = kMaxData;
    uint32_t nextId = 1;
    std::map<uint32_t, Stream> streams;
};

int sControl = -1;
bool sOffline = false; // --offline
int sListener = -1;
int sSignals = -1;
bool sEnd = false;
std::vector<std::unique_ptr<Transport>> sTransports;

void transportFlush(Transport *t) {
    while (!t->out.empty() && !t->dead) {
        ssize_t n = send(t->fd, t->out.data(), t->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            t->out.erase(0, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            t->dead = true;
    }
}

void transportSend(Transport *t, uint32_t cmd, uint32_t arg0, uint32_t arg1,
                   const void *data = nullptr, size_t len = 0) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += p[i];
    uint8_t h[kHeaderSize];
    put32(h, cmd);
    put32(h + 4, arg0);
    put32(h + 8, arg1);
    put32(h + 12, static_cast<uint32_t>(len));
    put32(h + 16, sum);
    put32(h + 20, cmd ^ 0xffffffffu);
    t->out.append(reinterpret_cast<char *>(h), sizeof h);
    if (len)
        t->out.append(reinterpret_cast<const char *>(p), len);
    transportFlush(t);
}

// Ends a stream's service: its descriptor closes; a shell's session gets SIGHUP (its terminal
// hangs up too), as the processes of a 4.4 shell end with it. `tell`: the server is told
// (CLSE), unless the end came from it.
void streamEnd(Transport *t, uint32_t id, bool tell) {
    auto it = t->streams.find(id);
    if (it == t->streams.end())
        return;
    Stream &s = it->second;
    if (tell && !t->dead)
        transportSend(t, kClse, s.id, s.peer);
    if (s.svc.fd >= 0)
        close(s.svc.fd);
    if (s.svc.shell && s.exitedMs < 0)
        kill(-s.svc.pid, SIGHUP);
    t->streams.erase(it);
}

void transportStreamsEnd(Transport *t) {
    while (!t->streams.empty())
        streamEnd(t, t->streams.begin()->first, false);
}

std::string banner() {
    static const char *const kKeys[] = {"ro.product.name", "ro.product.model", "ro.product.device"};
    std::string b = "device::";
    for (const char *k : kKeys) {
        char value[PROPERTY_VALUE_MAX];
        property_get(k, value, "");
        b += std::string(k) + "=" + value + ";";
    }
    // No features: the server keeps to the protocol's first forms (no shell protocol, no
    // second stat).
    return b + "features=";
}

// Hands a WRTE's bytes to the service; the OKAY that lets the server send the next one goes
// once they are all taken.
void streamToService(Transport *t, Stream *s) {
    while (!s->toService.empty()) {
        ssize_t n = write(s->svc.fd, s->toService.data(), s->toService.size());
        if (n > 0) {
            s->toService.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        streamEnd(t, s->id, true);
        return;
    }
    transportSend(t, kOkay, s->id, s->peer);
}

void transportOpen(Transport *t, uint32_t peer, const uint8_t *payload, uint32_t len) {
    std::string name(reinterpret_cast<const char *>(payload), len);
    name = name.substr(0, name.find('\0'));
    Stream s;
    s.peer = peer;
    if (peer == 0 || serviceOpen(name.c_str(), &s.svc) < 0) {
        transportSend(t, kClse, 0, peer);
        return;
    }
    do
        s.id = t->nextId++;
    while (s.id == 0 || t->streams.count(s.id));
    s.outputMs = qvplat::monotonicMs();
    // Nothing of the stream's may reach the server before its OKAY (the server would drop it):
    // a connect under way answers when it completes.
    if (!s.svc.pending)
        transportSend(t, kOkay, s.id, peer);
    t->streams[s.id] = s;
}

void transportMessage(Transport *t, uint32_t cmd, uint32_t arg0, uint32_t arg1,
                      const uint8_t *payload, uint32_t len) {
    if (cmd == kCnxn && sOffline)
        return;
    if (cmd == kCnxn) {
        // A server's (new) connection: whatever it had opened before is gone.
        transportStreamsEnd(t);
        t->online = true;
        t->maxData = std::max<uint32_t>(256, std::min(kMaxData, arg1));
        std::string b = banner();
        transportSend(t, kCnxn, std::min(kVersion, arg0), kMaxData, b.data(), b.size());
        return;
    }
    if (!t->online || cmd == kAuth) // no authentication asked for: none taken
        return;
    auto it = t->streams.find(arg1);
    Stream *s = it == t->streams.end() ? nullptr : &it->second;
    if (cmd == kOpen) {
        transportOpen(t, arg0, payload, len);
    } else if (cmd == kOkay) {
        if (s && !s->svc.pending)
            s->inFlight = false;
    } else if (cmd == kWrte) {
        // A stream already ended (the CLSEs crossed): dropped.
        if (s && !s->svc.pending) {
            s->toService.append(reinterpret_cast<const char *>(payload), len);
            streamToService(t, s);
        }
    } else if (cmd == kClse) {
        // Also for a stream ended already, which the server may close again: ignored.
        if (s && (arg0 == 0 || arg0 == s->peer))
            streamEnd(t, s->id, false);
    }
}

void transportRead(Transport *t) {
    char buf[65536];
    ssize_t n = recv(t->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        t->dead = true;
        return;
    }
    t->in.append(buf, static_cast<size_t>(n));
    size_t used = 0;
    while (!t->dead && t->in.size() - used >= kHeaderSize) {
        const uint8_t *h = reinterpret_cast<const uint8_t *>(t->in.data()) + used;
        uint32_t cmd = get32(h), len = get32(h + 12), magic = get32(h + 20);
        if (magic != (cmd ^ 0xffffffffu) || len > kMaxPayload) {
            t->dead = true; // not this protocol: the connection goes
            break;
        }
        if (t->in.size() - used - kHeaderSize < len)
            break;
        transportMessage(t, cmd, get32(h + 4), get32(h + 8), h + kHeaderSize, len);
        used += kHeaderSize + len;
    }
    t->in.erase(0, used);
}

// The service's bytes for the server, one WRTE at a time: the next is read only once the
// server's OKAY has come.
void streamFromService(Transport *t, Stream *s) {
    std::vector<uint8_t> buf(t->maxData);
    ssize_t n = read(s->svc.fd, buf.data(), buf.size());
    if (n > 0) {
        transportSend(t, kWrte, s->id, s->peer, buf.data(), static_cast<size_t>(n));
        s->inFlight = true;
        s->outputMs = qvplat::monotonicMs();
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // The end of the service's output (a terminal with no process left on it reads EIO).
    streamEnd(t, s->id, true);
}

// A connect under way has completed: the stream is accepted or refused.
void streamConnected(Transport *t, Stream *s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s->svc.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    if (err) {
        uint32_t peer = s->peer;
        close(s->svc.fd);
        t->streams.erase(s->id);
        transportSend(t, kClse, 0, peer);
        return;
    }
    s->svc.pending = false;
    transportSend(t, kOkay, s->id, s->peer);
}

void transportClose(Transport *t) {
    transportStreamsEnd(t);
    close(t->fd);
    t->fd = -1;
}

void unplug() {
    if (sListener >= 0)
        close(sListener);
    sListener = -1;
    for (auto &t : sTransports)
        transportClose(t.get());
    sTransports.clear();
}

void controlSend(const char *msg) {
    if (send(sControl, msg, strlen(msg), MSG_NOSIGNAL) < 0)
        sEnd = true;
}

void controlRead() {
    char msg[64];
    char cbuf[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {msg, sizeof msg - 1};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(sControl, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        sEnd = true;
        return;
    }
    msg[n] = '\0';
    int fd = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (strcmp(msg, "plug") == 0 && fd >= 0) {
        unplug();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sListener = fd;
        controlSend("ok");
    } else if (strcmp(msg, "unplug") == 0) {
        if (fd >= 0)
            close(fd);
        unplug();
        controlSend("ok");
    } else {
        if (fd >= 0)
            close(fd);
        controlSend("unknown request");
    }
}

void listenerAccept() {
    int fd = accept4(sListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Transport> t(new Transport);
    t->fd = fd;
    sTransports.push_back(std::move(t));
}

Stream *findByPid(pid_t pid) {
    for (auto &t : sTransports)
        for (auto &s : t->streams)
            if (s.second.svc.pid == pid)
                return &s.second;
    return nullptr;
}

// The end signals, and the children: a shell that ended takes its session's processes with it
// (SIGHUP, as its terminal's hang-up would); its stream ends once its terminal is drained.
void signalsRead() {
    struct signalfd_siginfo si;
    while (read(sSignals, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo != SIGCHLD)
            sEnd = true;
    }
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        Stream *s = findByPid(pid);
        if (s && s->svc.shell) {
            s->exitedMs = qvplat::monotonicMs();
            kill(-pid, SIGHUP);
        }
    }
}

// Streams of shells that ended and whose terminals have been quiet since: ended. Returns the
// poll time-out until the next such end (-1: none).
int shellsQuiet() {
    int64_t now = qvplat::monotonicMs();
    int64_t next = -1;
    for (auto &t : sTransports) {
        std::vector<uint32_t> ended;
        for (auto &e : t->streams) {
            Stream &s = e.second;
            if (s.exitedMs < 0 || s.inFlight || !s.toService.empty())
                continue;
            int64_t due = std::max(s.exitedMs, s.outputMs) + kShellQuietMs;
            struct pollfd p = {s.svc.fd, POLLIN, 0};
            // Output that waited for the server's OKAY is read first.
            if (due <= now && !(poll(&p, 1, 0) == 1 && (p.revents & POLLIN)))
                ended.push_back(s.id);
            else if (next < 0 || due - now < next)
                next = std::max<int64_t>(0, due - now);
        }
        for (uint32_t id : ended)
            streamEnd(t.get(), id, true);
    }
    return static_cast<int>(next);
}

void serve() {
    while (!sEnd) {
        int timeout = shellsQuiet();
        std::vector<struct pollfd> fds;
        // What each entry is: -1 control, -2 listener, -3 signals, else a transport's index;
        // a stream's id beside it (0: the transport's own socket).
        std::vector<std::pair<int, uint32_t>> what;
        fds.push_back({sControl, POLLIN, 0});
        what.push_back({-1, 0});
        fds.push_back({sSignals, POLLIN, 0});
        what.push_back({-3, 0});
        if (sListener >= 0) {
            fds.push_back({sListener, POLLIN, 0});
            what.push_back({-2, 0});
        }
        for (size_t i = 0; i < sTransports.size(); i++) {
            Transport *t = sTransports[i].get();
            fds.push_back({t->fd, static_cast<short>(POLLIN | (t->out.empty() ? 0 : POLLOUT)), 0});
            what.push_back({static_cast<int>(i), 0});
            for (auto &e : t->streams) {
                Stream &s = e.second;
                short ev = 0;
                if (s.svc.pending || !s.toService.empty())
                    ev |= POLLOUT;
                else if (!s.inFlight)
                    ev |= POLLIN;
                // A stream waiting for the server's OKAY is left out: its hang-up would wake
                // every poll.
                if (ev) {
                    fds.push_back({s.svc.fd, ev, 0});
                    what.push_back({static_cast<int>(i), s.id});
                }
            }
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            break;
        for (size_t k = 0; n > 0 && k < fds.size() && !sEnd; k++) {
            if (!fds[k].revents)
                continue;
            int who = what[k].first;
            if (who == -1) {
                controlRead();
                break; // an unplug may have closed what the rest of this poll names
            }
            if (who == -3) {
                signalsRead();
                continue;
            }
            if (who == -2) {
                listenerAccept();
                continue;
            }
            Transport *t = sTransports[static_cast<size_t>(who)].get();
            if (t->dead)
                continue;
            if (what[k].second == 0) {
                if (fds[k].revents & POLLOUT)
                    transportFlush(t);
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                    transportRead(t);
                continue;
            }
            auto it = t->streams.find(what[k].second);
            if (it == t->streams.end() || it->second.svc.fd != fds[k].fd)
                continue; // ended by an earlier entry of this poll
            Stream *s = &it->second;
            if (s->svc.pending)
                streamConnected(t, s);
            else if (!s->toService.empty())
                streamToService(t, s);
            else if (!s->inFlight)
                streamFromService(t, s);
        }
        for (size_t i = 0; i < sTransports.size();) {
            if (sTransports[i]->dead) {
                transportClose(sTransports[i].get());
                sTransports.erase(sTransports.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
    }
}

// The shell user's identity for everything from here on; an error text, or "" when done.
std::string becomeShellUser() {
    gid_t gid = kShellUid;
    // A user namespace that may not set groups (an unprivileged one) has none to drop.
    if (setgroups(0, nullptr) != 0 && errno != EPERM)
        return std::string("setgroups: ") + strerror(errno);
    if (setgid(gid) != 0 || setuid(kShellUid) != 0)
        return "can't become the shell user (uid " + std::to_string(kShellUid) +
               "): " + strerror(errno);
    return "";
}

} // namespace

int main(int argc, char **argv) {
    bool shellUser = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--control") == 0 && i + 1 < argc)
            sControl = atoi(argv[++i]);
        else if (strcmp(argv[i], "--shell-user") == 0)
            shellUser = true;
        else if (strcmp(argv[i], "--offline") == 0)
            sOffline = true;
        else
            sControl = -1, i = argc;
    }
    if (sControl < 0 || fcntl(sControl, F_SETFD, FD_CLOEXEC) < 0) {
        fprintf(stderr, "usage: bridged --control FD [--shell-user] [--offline]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sSignals = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    std::string err = sSignals < 0 ? std::string("signalfd: ") + strerror(errno) : "";
    if (err.empty() && shellUser)
        err = becomeShellUser();
    if (!err.empty()) {
        controlSend(err.c_str());
        fprintf(stderr, "bridged: %s\n", err.c_str());
        return 1;
    }
    controlSend("ready");
    serve();
    unplug();
    return 0;
}
