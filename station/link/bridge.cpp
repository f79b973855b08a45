// The handset on the debug bridge: adb as a child process, the relay's build, push and start,
// the run's forward.
#include "link/bridge.h"
#include "link/trim.h"
#include "link/wait.h"

#include "link/wait.h"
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

// Reaches a handset by running adb as a child process and gets the relay answering behind a
// forwarded local port. Bridge's methods run adb through adbRun(), which starts the child with
// adbSpawn() and collects its output and status within a time limit. bridgeConnect() gives the
// order: attach() settles the serial that the later calls pass on, relayUp() makes the forward and
// the relay behind it, and the server then connects to that port. A port_ above zero means a
// forward that removeForward() still has to take down.
extern char **environ;

#ifndef QVRELAY_BUILD
#error "QVRELAY_BUILD: the relay's build identity is given by the build"
#endif

namespace station {

namespace {

// At most five digits, so atoi on the result can't overflow; 99999 still passes, and parseHandset
// checks the port range itself.
bool allDigits(const std::string &s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The first line, without the blanks around it (the bridge's shell ends lines with CR LF).
std::string firstLine(const std::string &s) {
    std::string t = trimmed(s);
    size_t nl = t.find_first_of("\r\n");
    return nl == std::string::npos ? t : t.substr(0, nl);
}

} // namespace

// Fills a local address and copies it to *out at the end, so a refused text leaves *out as it was.
// "adb:" with nothing behind it fits no branch and is refused as an unknown spelling.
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
        // The last colon parts host from port, so a host may hold colons: "tcp:::1:5000" gives
        // host "::1" and port 5000. For "tcp:5000" the last colon is the one at index 3, the host
        // stays empty and the text is refused.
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

// Walks the PATH in order and returns the first regular file named adb that may be executed; the
// regular-file check matters because a directory can pass X_OK too.
std::string adbFind() {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // The bound includes the size itself so that an empty last entry is still seen: for
    // "/usr/bin:" the second round starts at 9, the length, and finds an empty entry. An empty
    // entry means the current directory.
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

// relayUp() compares this whole line with what the running relay and the file on the handset say,
// so a differing build identity alone makes a relay count as another one.
std::string relayCarriedLine() {
    return std::string(kRelayProgram) + " " + kRelayVersion + " build " + QVRELAY_BUILD;
}

const char *relayProgramName() { return kRelayProgram; }

const char *relayOwnAbi() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "x86";
#elif defined(__aarch64__)
    return "arm64-v8a";
#elif defined(__arm__)
    return "armeabi-v7a";
#else
    return "";
#endif
}

std::string relayFor(const RelaySet &set, const std::string &abi, std::string *why) {
    if (!set.given.empty())
        return set.given;
    // The ARM relay is static: it runs on an ARM handset whatever its C library. The relay built
    // with the requester runs on a handset of the requester's own ABI (the simulated one).
    const std::string own = relayOwnAbi();
    bool arm = abi == "armeabi-v7a" || abi == "armeabi";
    std::vector<std::string> names;
    if (arm)
        names.push_back(std::string(kRelayProgram) + "-static");
    if (!abi.empty() && (abi == own || (arm && own == "armeabi-v7a")))
        names.push_back(kRelayProgram);
    std::string looked;
    for (const std::string &dir : set.dirs)
        for (const std::string &name : names) {
            std::string file = dir + "/" + name;
            struct stat st;
            if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return file;
            looked += (looked.empty() ? "" : ", ") + file;
        }
    if (abi.empty())
        *why = "the handset names no ABI (ro.product.cpu.abi): give its relay with --relay FILE";
    else if (names.empty())
        *why = "no relay for the handset's ABI " + abi + " (relays are built for " +
               (own.empty() || own == "armeabi-v7a" ? "" : own + ", ") +
               "armeabi-v7a and armeabi): give one with --relay FILE";
    else
        *why = "no relay for the handset's ABI " + abi + ": looked for " + looked +
               "; give one with --relay FILE";
    return "";
}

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

AdbResult adbRun(const std::string &adb, const std::vector<std::string> &args, int timeoutMs,
                 int abortFd) {
    AdbResult r;
    int out = -1, e = 0;
    pid_t pid = adbSpawn(adb, args, &out, true, &e);
    if (pid < 0) {
        r.out = adb + ": " + strerror(e);
        return r;
    }
    // Read until the child has ended and its output is drained: a server it starts keeps no
    // end of the pipe that matters to us.
    int64_t deadline = waitNowMs() + timeoutMs;
    int status = 0;
    bool ended = false, eof = false;
    while (!eof) {
        struct pollfd p[2] = {{out, POLLIN, 0}, {abortFd, POLLIN, 0}};
        int left = waitLeftMs(deadline);
        if (left <= 0)
            break;
        int n = poll(p, abortFd >= 0 ? 2 : 1, ended ? 0 : (left < 50 ? left : 50));
        // Ended from outside: the child is killed below, as at its time-out.
        if (n > 0 && (p[1].revents & POLLIN)) {
            deadline = waitNowMs();
            break;
        }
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
    while (!ended && waitNowMs() < deadline) {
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

std::string relayAsk(int port, const char *word, int timeoutMs, int abortFd) {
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
        int64_t deadline = waitNowMs() + timeoutMs;
        for (;;) {
            if (waitLeftMs(deadline) <= 0 || waitFor(fd, POLLIN, deadline, abortFd) != Woken::Ready)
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

// The serials `adb devices` lists, whatever their state.
std::vector<std::string> listedSerials(const AdbResult &r) {
    std::vector<std::string> serials;
    if (r.status != 0)
        return serials;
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
    return serials;
}

} // namespace

AdbResult Bridge::run(std::vector<std::string> args, int timeoutMs, int abortFd) const {
    if (!serial_.empty())
        args.insert(args.begin(), {"-s", serial_});
    return adbRun(adb_, args, timeoutMs, abortFd);
}

// Returns the text only and drops adb's exit status, so a caller that must know whether the
// command worked has to let the command print it, as pushRelay() does.
std::string Bridge::shell(const std::string &command, int timeoutMs) const {
    return run({"shell", command}, timeoutMs).out;
}

bool Bridge::attach(std::string *why) {
    stationFault_ = false;
    // Without a serial, the one handset there is; every later call names it.
    if (serial_.empty()) {
        AdbResult r = adbRun(adb_, {"get-serialno"}, 10000);
        std::string s = firstLine(r.out);
        // An offline or unauthorized handset has no serial to tell: the list names it, with
        // its state, which get-state below reports. Several handsets: which one is the
        // station's to say.
        if (r.status != 0 || s.empty() || s.compare(0, 6, "error:") == 0) {
            std::vector<std::string> listed = listedSerials(adbRun(adb_, {"devices"}, 10000));
            if (listed.size() > 1) {
                std::string names;
                for (const std::string &l : listed)
                    names += (names.empty() ? "" : ", ") + l;
                *why = std::to_string(listed.size()) +
                       " handsets on the bridge: name one with --handset adb:SERIAL (" + names +
                       ")";
                stationFault_ = true;
                return false;
            }
            if (listed.size() == 1)
                r.status = 0, s = listed[0];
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

bool Bridge::pushRelay(const std::string &file, std::string *why) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        stationFault_ = true;
        *why = "no relay to push: " + file + " (--relay FILE)";
        return false;
    }
    // Under a name of its own first, then into place: a relay starting meanwhile runs a whole
    // file, the old one or the new one.
    std::string temp = std::string(kRelayHandsetPath) + ".new." + std::to_string(getpid());
    AdbResult push = run({"push", file, temp}, 60000);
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
    stationFault_ = false;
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
    if (file != ours) {
        // The handset's own relay is of another build (or absent): ours for its ABI goes there.
        std::string relay = relayFor(relays_, property("ro.product.cpu.abi"), why);
        if (relay.empty())
            return stationFault_ = true, false;
        if (!pushRelay(relay, why))
            return false;
    }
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

namespace {

const char kLostServer[] = "link lost: the bridge's server ended";
// The asking ended from outside: what was asked so far is no verdict.
const char kLostUnknown[] = "link lost, its cause unknown (the run ended before the bridge told)";

// Whether `abortFd` (when not -1) has become readable.
bool abortSeen(int abortFd) {
    return abortFd >= 0 && waitFor(abortFd, POLLIN, 0, -1) == Woken::Ready;
}

} // namespace

// What the bridge shows, in order: its server (a client that had to start one first: the one the
// run's forward went through had ended), the handset, the run's forward (a server started since,
// by another client, holds none of the run's forwards), the relay behind it.
std::string Bridge::lossLook(int abortFd) const {
    AdbResult r = run({"get-state"}, 3000, abortFd);
    if (abortSeen(abortFd))
        return kLostUnknown;
    if (r.out.find("daemon not running") != std::string::npos)
        return kLostServer;
    if (firstLine(r.out) != "device")
        return "link lost: the handset left the bridge";
    if (port_ <= 0)
        return "";
    std::string forwards = adbRun(adb_, {"forward", "--list"}, 3000, abortFd).out;
    if (abortSeen(abortFd))
        return kLostUnknown;
    if (forwards.find(" tcp:" + std::to_string(port_) + " ") == std::string::npos)
        return kLostServer;
    bool silent = trimmed(relayAsk(port_, kRelayWordVersion, 1000, abortFd)).empty();
    if (abortSeen(abortFd))
        return kLostUnknown;
    return silent ? "link lost: the relay ended" : "";
}

// Three looks, 300 ms apart, and the last one tells: a handset just unplugged may be listed for a
// moment yet, its relay unreachable meanwhile. A server found ended tells at once, and so does an
// asking ended from outside.
std::string Bridge::lossCause(int abortFd) {
    std::string cause;
    for (int look = 0; look < 3 && cause != kLostServer && cause != kLostUnknown; look++) {
        if (look > 0 && waitFor(-1, 0, waitNowMs() + 300, abortFd) == Woken::Aborted)
            return kLostUnknown;
        cause = lossLook(abortFd);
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
    server->onLinkLost([bridge](int abortFd) { return bridge->lossCause(abortFd); });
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
    // Zero makes a second call do nothing, which the destructor relies on after an explicit
    // removal.
    port_ = 0;
}

} // namespace station
