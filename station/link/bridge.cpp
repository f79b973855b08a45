// The handset on the debug bridge: adb as a child process, the relay's build, push and start,
// the run's forward.
#include "link/bridge.h"

#include "relay.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#ifndef QVRELAY_BUILD
#error "QVRELAY_BUILD: the relay's build identity is given by the build"
#endif

namespace req {

namespace {

long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool allDigits(const std::string &s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The text without the line ends and blanks around it (the bridge's shell ends lines with CR LF).
std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string firstLine(const std::string &s) {
    std::string t = trimmed(s);
    size_t nl = t.find_first_of("\r\n");
    return nl == std::string::npos ? t : t.substr(0, nl);
}

} // namespace

bool parseHandset(const std::string &text, HandsetAddress *out, std::string *error) {
    HandsetAddress h;
    if (text == "adb") {
        h.kind = HandsetAddress::Kind::Adb;
    } else if (text.compare(0, 4, "adb:") == 0 && text.size() > 4) {
        h.kind = HandsetAddress::Kind::Adb;
        h.serial = text.substr(4);
        // A serial is one word of printable characters.
        for (char c : h.serial)
            if (c <= ' ' || c == 0x7f)
                return *error = "bad --handset " + text + " (a serial is one word)", false;
    } else if (text.compare(0, 4, "tcp:") == 0) {
        size_t colon = text.rfind(':');
        h.kind = HandsetAddress::Kind::Tcp;
        h.host = colon > 4 ? text.substr(4, colon - 4) : "";
        std::string port = text.substr(colon + 1);
        if (h.host.empty() || !allDigits(port) || atoi(port.c_str()) < 1 ||
            atoi(port.c_str()) > 65535)
            return *error = "bad --handset " + text + " (tcp:HOST:PORT)", false;
        h.port = atoi(port.c_str());
    } else {
        return *error = "bad --handset " + text + " (adb, adb:SERIAL or tcp:HOST:PORT)", false;
    }
    *out = h;
    return true;
}

std::string adbFind() {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string file = (dir.empty() ? "." : dir) + "/adb";
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        at = end + 1;
    }
    return "";
}

std::string relayCarriedLine() {
    return std::string(kRelayProgram) + " " + kRelayVersion + " build " + QVRELAY_BUILD;
}

const char *relayProgramName() { return kRelayProgram; }

pid_t adbSpawn(const std::string &adb, const std::vector<std::string> &args, int *out,
               bool errorsToo, int *error) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        *error = errno;
        return -1;
    }
    std::vector<std::string> words;
    words.push_back(adb);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Each step of the set-up may fail (no memory): then nothing is started, and the step's
    // error is the answer.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int e = posix_spawn_file_actions_init(&fa);
    bool actionsMade = e == 0, attrMade = false;
    if (e == 0)
        e = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (e == 0)
        e = posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    if (e == 0)
        e = errorsToo
                ? posix_spawn_file_actions_adddup2(&fa, p[1], STDERR_FILENO)
                : posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child's signals as the system's defaults, whatever the run has caught.
    if (e == 0) {
        e = posix_spawnattr_init(&attr);
        attrMade = e == 0;
    }
    if (e == 0)
        e = posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0)
        e = posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0)
        e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (e == 0)
        e = posix_spawn(&pid, adb.c_str(), &fa, &attr, argv.data(), environ);
    if (actionsMade)
        posix_spawn_file_actions_destroy(&fa);
    if (attrMade)
        posix_spawnattr_destroy(&attr);
    close(p[1]);
    if (e != 0) {
        close(p[0]);
        *error = e;
        return -1;
    }
    *out = p[0];
    return pid;
}

AdbResult adbRun(const std::string &adb, const std::vector<std::string> &args, int timeoutMs) {
    AdbResult r;
    int out = -1, e = 0;
    pid_t pid = adbSpawn(adb, args, &out, true, &e);
    if (pid < 0) {
        r.out = adb + ": " + strerror(e);
        return r;
    }
    // Read until the child has ended and its output is drained: a server it starts keeps no
    // end of the pipe that matters to us.
    long deadline = nowMs() + timeoutMs;
    int status = 0;
    bool ended = false, eof = false;
    while (!eof) {
        struct pollfd p = {out, POLLIN, 0};
        int left = static_cast<int>(deadline - nowMs());
        if (left <= 0)
            break;
        int n = poll(&p, 1, ended ? 0 : (left < 50 ? left : 50));
        if (n > 0) {
            char buf[4096];
            ssize_t k = read(out, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, static_cast<size_t>(k));
            else if (k == 0 || errno != EINTR)
                eof = true;
        } else if (n == 0 && ended) {
            break;
        }
        if (!ended) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            ended = w == pid;
        }
    }
    close(out);
    // Its output ended: the child ends too, within what is left of the time.
    while (!ended && nowMs() < deadline) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        ended = w == pid;
        if (!ended) {
            struct timespec pause = {0, 5 * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string relayAsk(int port, const char *word, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string said;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, word, kRelayWordSize, MSG_NOSIGNAL) == kRelayWordSize) {
        long deadline = nowMs() + timeoutMs;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            int left = static_cast<int>(deadline - nowMs());
            if (left <= 0 || poll(&p, 1, left) <= 0)
                break;
            char buf[256];
            ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k <= 0)
                break;
            said.append(buf, static_cast<size_t>(k));
        }
    }
    close(fd);
    return said;
}

namespace {

// The serial of the one handset `adb devices` lists, whatever its state; "" for none or more.
std::string onlyListed(const AdbResult &r) {
    if (r.status != 0)
        return "";
    std::vector<std::string> serials;
    size_t at = r.out.find("List of devices attached");
    at = at == std::string::npos ? std::string::npos : r.out.find('\n', at);
    while (at != std::string::npos && at + 1 < r.out.size()) {
        size_t end = r.out.find('\n', at + 1);
        std::string line = r.out.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        size_t tab = line.find('\t');
        if (tab != std::string::npos && tab > 0)
            serials.push_back(line.substr(0, tab));
        at = end;
    }
    return serials.size() == 1 ? serials[0] : "";
}

} // namespace

AdbResult Bridge::run(std::vector<std::string> args, int timeoutMs) const {
    if (!serial_.empty())
        args.insert(args.begin(), {"-s", serial_});
    return adbRun(adb_, args, timeoutMs);
}

std::string Bridge::shell(const std::string &command, int timeoutMs) const {
    return run({"shell", command}, timeoutMs).out;
}

bool Bridge::attach(std::string *why) {
    // Without a serial, the one handset there is; every later call names it.
    if (serial_.empty()) {
        AdbResult r = adbRun(adb_, {"get-serialno"}, 10000);
        std::string s = firstLine(r.out);
        // An offline or unauthorized handset has no serial to tell: the list names it, with
        // its state, which get-state below reports.
        if (r.status != 0 || s.empty() || s.compare(0, 6, "error:") == 0) {
            std::string only = onlyListed(adbRun(adb_, {"devices"}, 10000));
            if (!only.empty())
                r.status = 0, s = only;
        }
        if (r.status != 0 || s.empty() || s.compare(0, 6, "error:") == 0) {
            *why = "no handset on the bridge (adb: " + (s.empty() ? "no answer" : s) + ")";
            return false;
        }
        serial_ = s;
    }
    AdbResult r = run({"get-state"});
    std::string state = firstLine(r.out);
    if (r.status != 0 || state != "device") {
        if (state.find("offline") != std::string::npos)
            *why = "the handset " + serial_ + " is offline on the bridge";
        else if (state.find("unauthorized") != std::string::npos)
            *why = "the handset " + serial_ +
                   " is unauthorized: allow the station's key on the handset";
        else
            *why = "no handset " + serial_ +
                   " on the bridge (adb: " + (state.empty() ? "no answer" : state) + ")";
        return false;
    }
    // A handset that left at this moment has told no serial, which is not one it has none of.
    AdbResult prop = run({"shell", "getprop ro.serialno"});
    if (prop.status != 0) {
        std::string said = firstLine(prop.out);
        *why = "no handset " + serial_ +
               " on the bridge (adb: " + (said.empty() ? "no answer" : said) + ")";
        return false;
    }
    handsetSerial_ = firstLine(prop.out);
    attached_ = true;
    return true;
}

bool Bridge::pushRelay(std::string *why) {
    struct stat st;
    if (stat(relayFile_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "no relay to push: " + relayFile_ + " (--relay FILE)";
        return false;
    }
    // Under a name of its own first, then into place: a relay starting meanwhile runs a whole
    // file, the old one or the new one.
    std::string temp = std::string(kRelayHandsetPath) + ".new." + std::to_string(getpid());
    AdbResult push = run({"push", relayFile_, temp}, 60000);
    if (push.status != 0) {
        *why = "the relay's push failed (status " + std::to_string(push.status) +
               "): " + firstLine(push.out);
        run({"shell", "rm -f " + temp});
        return false;
    }
    std::string moved =
        shell("chmod 755 " + temp + " && mv -f " + temp + " " + kRelayHandsetPath + "; echo rc=$?");
    if (moved.find("rc=0") == std::string::npos) {
        *why = "the relay could not be put in place: " + firstLine(moved);
        run({"shell", "rm -f " + temp});
        return false;
    }
    return true;
}

bool Bridge::relayUp(std::string *why) {
    AdbResult fwd = run({"forward", "tcp:0", std::string("localabstract:") + kRelayStationName});
    std::string port = firstLine(fwd.out);
    if (fwd.status != 0 || !allDigits(port)) {
        *why = "the bridge made no forward: " + (port.empty() ? "no answer" : port);
        return false;
    }
    port_ = atoi(port.c_str());
    std::string ours = relayCarriedLine();
    std::string running = trimmed(relayAsk(port_, kRelayWordVersion, 3000));
    if (running == ours)
        return true;
    if (!running.empty()) {
        // A relay of another build: stopped when idle, else left to the station it serves.
        std::string stop = trimmed(relayAsk(port_, kRelayWordStopIdle, 5000));
        if (stop.compare(0, 5, "busy:") == 0) {
            *why = stop;
            return false;
        }
    }
    std::string file = firstLine(shell(std::string(kRelayHandsetPath) + " --version"));
    if (file != ours && !pushRelay(why))
        return false;
    std::string line = firstLine(shell(std::string(kRelayHandsetPath) + " --detach"));
    // Another station may have started the same relay a moment before.
    if (line.find(": ready") == std::string::npos &&
        line.find("a relay is running already") == std::string::npos) {
        *why = line.empty() ? "the relay did not start (no answer)" : line;
        return false;
    }
    started_ = line;
    return true;
}

std::string Bridge::lossCause() {
    std::string cause;
    for (int i = 0; i < 3; i++) {
        AdbResult r = run({"get-state"}, 3000);
        // A client that had to start a server first: the one the run's forward went through
        // had ended.
        if (r.out.find("daemon not running") != std::string::npos)
            return "link lost: the bridge's server ended";
        if (firstLine(r.out) != "device") {
            cause = "link lost: the handset left the bridge";
        } else {
            // A server started since (by another client) holds none of the run's forwards.
            std::string forwards = adbRun(adb_, {"forward", "--list"}, 3000).out;
            if (port_ > 0 &&
                forwards.find(" tcp:" + std::to_string(port_) + " ") == std::string::npos)
                return "link lost: the bridge's server ended";
            cause = "";
            if (port_ > 0 && trimmed(relayAsk(port_, kRelayWordVersion, 1000)).empty() && i == 2)
                return "link lost: the relay ended";
        }
        struct timespec pause = {0, 300 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return cause;
}

std::string Bridge::property(const std::string &name) const {
    return firstLine(shell("getprop " + name));
}

bool bridgeConnect(Bridge *bridge, Server *server, std::string *why) {
    constexpr int kConnectMs = 5000;
    if ((!bridge->attached() && !bridge->attach(why)) || !bridge->relayUp(why))
        return false;
    server->onLinkLost([bridge] { return bridge->lossCause(); });
    if (server->connectRelay("127.0.0.1", bridge->port(), kConnectMs) != Status::Ok) {
        *why = server->error();
        return false;
    }
    return true;
}

void Bridge::removeForward() {
    if (port_ <= 0)
        return;
    run({"forward", "--remove", "tcp:" + std::to_string(port_)}, 5000);
    port_ = 0;
}

} // namespace req
