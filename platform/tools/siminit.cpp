// siminit ROOT CONFIG REQUESTS: the simulated init of a handset root, run outside the root.
//
// It publishes the state of the configured services as the properties init.svc.NAME and serves
// ROOT/dev/socket/property_service, on which property_set sends one line "KEY=VALUE\n" and
// reads the answer line "0" or "-1". ctl.start / ctl.stop move a configured service to running
// / stopped (at once, after its delay, or never when it is stuck); other keys are stored. Each
// request is appended to REQUESTS as "KEY VALUE\n" before it is applied, so a test sees the
// order of the requests. Single-threaded: one poll loop serves the clients, the delayed state
// changes and the end signals.
#include "internal.h"
#include "siminit_config.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

static const char kSocketName[] = "property_service";
static const size_t kLineMax = 256;
static const int kKeyMax = 32; // PROPERTY_KEY_MAX of the platform

namespace {

struct Client {
    int fd;
    std::string line;
};

// A state change waiting for its service's delay.
struct Pending {
    size_t service;
    bool running;
    int64_t dueMs;
};

} // namespace

static std::vector<siminit::Service> gServices;
static std::vector<Pending> gPending;
static int gPropDir = -1;
static int gRequests = -1;

[[noreturn]] static void die(const std::string &what) {
    fprintf(stderr, "siminit: %s\n", what.c_str());
    exit(2);
}

static std::string errnoText(const std::string &what) { return what + ": " + strerror(errno); }

static bool keyValid(const std::string &key) {
    if (key.empty() || key.size() >= static_cast<size_t>(kKeyMax) || key == "." || key == "..")
        return false;
    for (unsigned char c : key)
        if (c == '/' || c <= ' ' || c == 0x7f)
            return false;
    return true;
}

// Replaces the property file by rename, so that readers never see a partial value.
static bool writeProperty(const std::string &key, const std::string &value) {
    std::string tmp = "." + key + ".siminit";
    int fd = openat(gPropDir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    if (ok && renameat(gPropDir, tmp.c_str(), gPropDir, key.c_str()) == 0)
        return true;
    unlinkat(gPropDir, tmp.c_str(), 0);
    return false;
}

static void setServiceState(size_t i, bool running) {
    gServices[i].running = running;
    if (!writeProperty("init.svc." + gServices[i].name, running ? "running" : "stopped"))
        fprintf(stderr, "siminit: %s\n", errnoText("init.svc." + gServices[i].name).c_str());
}

static void requestService(const std::string &name, bool running) {
    for (size_t i = 0; i < gServices.size(); i++) {
        const siminit::Service &svc = gServices[i];
        if (svc.name != name)
            continue;
        if (svc.stuck)
            return;
        // A change already under way goes on: asking again for the same state doesn't start
        // the delay anew; asking for the other state replaces it.
        for (size_t k = 0; k < gPending.size(); k++) {
            if (gPending[k].service != i)
                continue;
            if (gPending[k].running == running)
                return;
            gPending.erase(gPending.begin() + static_cast<long>(k));
            break;
        }
        if (svc.delayMs > 0)
            gPending.push_back({i, running, qvplat::monotonicMs() + svc.delayMs});
        else
            setServiceState(i, running);
        return;
    }
    // Unknown services are ignored, as init ignores them.
}

// Handles one request line; returns the answer for the client.
static const char *handleRequest(const std::string &line) {
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return "-1\n";
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    std::string record = key + " " + value + "\n";
    if (write(gRequests, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        fprintf(stderr, "siminit: %s\n", errnoText("requests").c_str());

    if (key == "ctl.start" || key == "ctl.stop") {
        requestService(value, key == "ctl.start");
        return "0\n";
    }
    if (key.compare(0, 4, "ctl.") == 0)
        return "0\n"; // other control requests have no services to act on here
    if (!keyValid(key))
        return "-1\n";
    return writeProperty(key, value) ? "0\n" : "-1\n";
}

static void applyDueChanges() {
    int64_t now = qvplat::monotonicMs();
    for (size_t k = 0; k < gPending.size();) {
        if (gPending[k].dueMs <= now) {
            setServiceState(gPending[k].service, gPending[k].running);
            gPending.erase(gPending.begin() + static_cast<long>(k));
        } else {
            k++;
        }
    }
}

static int pollTimeout() {
    if (gPending.empty())
        return -1;
    int64_t first = gPending[0].dueMs;
    for (const Pending &p : gPending)
        first = p.dueMs < first ? p.dueMs : first;
    int64_t left = first - qvplat::monotonicMs();
    return left < 0 ? 0 : static_cast<int>(left);
}

static std::string readFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(errnoText(path));
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

static int openDir(const std::string &path) {
    std::string p;
    for (size_t pos = 0; pos != std::string::npos;) {
        size_t next = path.find('/', pos + 1);
        p = path.substr(0, next);
        if (mkdir(p.c_str(), 0755) < 0 && errno != EEXIST)
            die(errnoText(p));
        pos = next;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        die(errnoText(path));
    return fd;
}

// Listens under a temporary name and renames the socket into place: a client that finds
// property_service finds it served.
static int listenSocket(int socketDir) {
    if (fchdir(socketDir) < 0)
        die(errnoText("socket directory"));
    unlink(kSocketName);
    std::string tmp = std::string(".") + kSocketName + "." + std::to_string(getpid());
    unlink(tmp.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        die(errnoText("socket"));
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tmp.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 ||
        chmod(tmp.c_str(), 0666) < 0 || listen(fd, 16) < 0 || rename(tmp.c_str(), kSocketName) < 0)
        die(errnoText("property_service"));
    return fd;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: siminit ROOT CONFIG REQUESTS\n");
        return 2;
    }
    std::string error;
    if (!siminit::parseConfig(readFile(argv[2]), &gServices, &error))
        die(std::string(argv[2]) + ": " + error);
    for (const siminit::Service &svc : gServices)
        if (!keyValid("init.svc." + svc.name))
            die("service name too long or invalid: " + svc.name);

    gRequests = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (gRequests < 0)
        die(errnoText(argv[3]));
    std::string root = argv[1];
    gPropDir = openDir(root + "/dev/__properties__");
    int socketDir = openDir(root + "/dev/socket");
    for (size_t i = 0; i < gServices.size(); i++)
        setServiceState(i, gServices[i].running);

    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigprocmask(SIG_BLOCK, &ends, nullptr);
    int sigfd = signalfd(-1, &ends, SFD_CLOEXEC);
    if (sigfd < 0)
        die(errnoText("signalfd"));
    signal(SIGPIPE, SIG_IGN);

    int lfd = listenSocket(socketDir);
    std::vector<Client> clients;
    for (;;) {
        std::vector<struct pollfd> fds = {{sigfd, POLLIN, 0}, {lfd, POLLIN, 0}};
        for (const Client &c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        int r = poll(fds.data(), fds.size(), pollTimeout());
        if (r < 0 && errno != EINTR)
            die(errnoText("poll"));
        applyDueChanges();
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            unlinkat(socketDir, kSocketName, 0);
            return 0;
        }
        if (fds[1].revents & POLLIN) {
            int cfd;
            while ((cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
                clients.push_back({cfd, std::string()});
        }
        // Clients are served in turn; each sends one line, gets one answer and is closed.
        for (size_t k = 2; k < fds.size(); k++) {
            if (!fds[k].revents)
                continue;
            Client &c = clients[k - 2];
            char buf[kLineMax];
            ssize_t n = read(c.fd, buf, sizeof buf);
            bool done = n <= 0;
            if (n > 0) {
                c.line.append(buf, static_cast<size_t>(n));
                size_t nl = c.line.find('\n');
                const char *answer = nullptr;
                if (nl != std::string::npos)
                    answer = handleRequest(c.line.substr(0, nl));
                else if (c.line.size() > kLineMax)
                    answer = "-1\n";
                if (answer) {
                    if (send(c.fd, answer, strlen(answer), MSG_NOSIGNAL) < 0)
                        fprintf(stderr, "siminit: %s\n", errnoText("answer").c_str());
                    done = true;
                }
            }
            if (done) {
                close(c.fd);
                c.fd = -1;
            }
        }
        for (size_t k = 0; k < clients.size();) {
            if (clients[k].fd < 0)
                clients.erase(clients.begin() + static_cast<long>(k));
            else
                k++;
        }
    }
}
