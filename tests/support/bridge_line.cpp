// Debian's adb and simhandset --bridge for end-to-end tests (bridge_line.h).
#include "bridge_line.h"
#include "program.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bridgeline {

namespace {

// Runs an adb client with a server of its own, and a simulated handset, as child processes that
// tests control through pids, signals and output files. Each adb command gets numbered files in
// the scratch directory, and waitpid is polled every 10 ms so that a time-out can end it. The
// handset writes to one growing file, and a step such as plugging in is done once its line has
// appeared there one more time than before. The handset's pids and root come from its record file,
// from which the cleanup kills and removes what the program itself has left.
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Names the files of each adb run apart.
std::atomic<int> sRuns{0};

// A port no one listens on now (the namespace is the test's own: no one else takes it).
int freePort() {
    // The address leaves the port at 0, so bind lets the kernel pick an unused one and getsockname
    // reads it back. The socket is closed again before the number is handed out, or the server
    // could not bind to it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) < 0)
        throw std::runtime_error(std::string("no free port: ") + strerror(errno));
    close(fd);
    return ntohs(addr.sin_port);
}

// Runs argv with stdin from `in`, standard output and error into `out`; returns its pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &in, const std::string &out,
            const std::string &home) {
    // The parent gets no word of a failed start. It shows later in the exit status: 126 when a
    // file could not be opened, 127 when execv failed.
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0)
            _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(o, 2);
        if (!home.empty()) {
            // The server keeps its key in $HOME/.android and its log in $TMPDIR; nothing of
            // the caller's bridge settings reaches it.
            setenv("HOME", home.c_str(), 1);
            setenv("TMPDIR", home.c_str(), 1);
            for (const char *v : {"ANDROID_SERIAL", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT",
                                  "ADB_VENDOR_KEYS", "ANDROID_PRODUCT_OUT"})
                unsetenv(v);
        }
        std::vector<char *> av;
        for (const auto &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

// Splits at runs of white space. An empty line gives an empty vector, by which waitFor recognises
// a device that is not listed.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

} // namespace

void loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // The flags are read first and written back with IFF_UP added, so the interface's other flags
    // stay as they were.
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
        throw std::runtime_error(std::string("loopback: ") + strerror(errno));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
        throw std::runtime_error(std::string("loopback up: ") + strerror(errno));
    close(fd);
}

AdbServer::AdbServer() {
    dir_ = program::programTempDir("/tmp/qvadb.XXXXXX");
    if (dir_.empty())
        throw std::runtime_error("no scratch directory for the bridge's server");
    port_ = freePort();
}

AdbServer::~AdbServer() {
    // Comes before the removal because the server has this directory as its HOME and TMPDIR.
    run({"kill-server"}, 10000);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

std::vector<std::string> AdbServer::argv(const std::vector<std::string> &args) const {
    std::vector<std::string> av{QV_ADB_BIN, "-P", std::to_string(port_)};
    av.insert(av.end(), args.begin(), args.end());
    return av;
}

pid_t AdbServer::start(const std::vector<std::string> &args, const std::string &outPath,
                       const std::string &input) const {
    // Left in the directory: the child may open it after we return.
    std::string in = program::programWrite(dir_, "in." + std::to_string(++sRuns), input);
    return spawn(argv(args), in, outPath, dir_);
}

int AdbServer::finish(pid_t pid, int timeoutMs) {
    // The child is looked at before the time is, so a timeoutMs of 0 still collects one that has
    // already ended. The time is the sum of the sleeps and therefore approximate.
    for (int waited = 0;; waited += 10) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        if (waited >= timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        sleepMs(10);
    }
}

AdbResult AdbServer::run(const std::vector<std::string> &args, int timeoutMs,
                         const std::string &input) const {
    // One number names both files. start() draws from the same atomic counter, so input files in
    // dir_ do not collide, even between threads.
    std::string n = std::to_string(++sRuns);
    std::string in = program::programWrite(dir_, "in." + n, input);
    std::string out = dir_ + "/out." + n;
    AdbResult r;
    pid_t pid = spawn(argv(args), in, out, dir_);
    // After a failed fork the loop is skipped, and the result keeps status -1 with timedOut false.
    for (int waited = 0; pid > 0; waited += 10) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (waited >= timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            r.timedOut = true;
            break;
        }
        sleepMs(10);
    }
    // Read after the child has been reaped, so what it wrote itself is complete, or is all it
    // wrote before the kill.
    r.out = program::programRead(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return r;
}

std::string AdbServer::device(const std::string &serial) const {
    std::istringstream lines(run({"devices", "-l"}).out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> w = words(line);
        // The first word is compared whole, so "emulator-555" does not match a line for
        // "emulator-5554".
        if (w.size() >= 2 && w[0] == serial)
            return line;
    }
    return "";
}

bool AdbServer::waitFor(const std::string &serial, const std::string &state, int timeoutMs) const {
    auto now = std::chrono::steady_clock::now;
    auto until = now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::vector<std::string> w = words(device(serial));
        // No words means absent, which is what an empty state asks for. Otherwise the second word
        // is the state: "emulator-5554 offline" gives "offline".
        if (state.empty() ? w.empty() : w.size() >= 2 && w[1] == state)
            return true;
        if (now() > until)
            return false;
        sleepMs(100);
    }
}

BridgedHandset::BridgedHandset(const std::string &description, const std::string &address,
                               const std::vector<std::string> &extra) {
    dir_ = program::programTempDir("/tmp/qvbridged.XXXXXX");
    if (dir_.empty())
        throw std::runtime_error("no scratch directory for the handset");
    std::string desc = program::programWrite(dir_, "handset.json", description);
    std::vector<std::string> argv{QV_SIMHANDSET_BIN, desc,       "--record",
                                  dir_ + "/record",  "--bridge", address};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
        // As a terminal starts it: a process group of its own, the default signals.
        setpgid(0, 0);
        // An ignored signal stays ignored across execv, and unplug, plug and end depend on these
        // signals arriving.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
            signal(sig, SIG_DFL);
        std::string out = dir_ + "/out";
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(o, 2);
        std::vector<char *> av;
        for (const auto &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    // Done on both sides of the fork, so the group exists whichever process runs first.
    setpgid(pid_, pid_);
    try {
        waitForLine("bridge: plugged in", 1);
    } catch (...) {
        // No destructor follows a constructor that throws: the handset goes here.
        cleanUp();
        throw;
    }
    readRecord();
}

// Reads pairs of key and value in any order. A key that is absent leaves its field as it was, so
// cleanUp can call this again after a constructor that failed early.
void BridgedHandset::readRecord() {
    std::istringstream rec(program::programRead(dir_ + "/record"));
    std::string key, value;
    while (rec >> key >> value) {
        if (key == "daemon")
            daemon_ = atoi(value.c_str());
        else if (key == "handset")
            handset_ = atoi(value.c_str());
        else if (key == "init")
            init_ = atoi(value.c_str());
        else if (key == "root")
            root_ = value;
    }
}

BridgedHandset::~BridgedHandset() { cleanUp(); }

void BridgedHandset::cleanUp() {
    if (pid_ > 0)
        end();
    // Should it not have ended its handset: the handset's process group holds all of it but
    // init. Both name the root on their command lines, which tells them from a process that
    // took a pid over since.
    readRecord();
    if (!root_.empty()) {
        for (pid_t pid : {handset_, init_}) {
            std::string cmd = program::programRead("/proc/" + std::to_string(pid) + "/cmdline");
            if (pid > 0 && cmd.find(root_) != std::string::npos)
                kill(pid == handset_ ? -pid : pid, SIGKILL);
        }
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (!root_.empty())
        cmd += " '" + root_ + "' '" + root_ + ".init' '" + root_ + ".requests'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

std::string BridgedHandset::output() const { return program::programRead(dir_ + "/out"); }

int BridgedHandset::port() const {
    std::string out = output();
    size_t at = out.rfind("bridge: plugged in at ");
    if (at == std::string::npos)
        return -1;
    size_t colon = out.find(':', at + strlen("bridge: plugged in at "));
    return colon == std::string::npos ? -1 : atoi(out.c_str() + colon + 1);
}

void BridgedHandset::waitForLine(const std::string &line, size_t times) {
    // times is a total over all output so far, not a number of new lines. The wait gives up after
    // about 30 seconds.
    for (int waited = 0; waited < 30000; waited += 20) {
        if (count(line) >= times)
            return;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its pid may be used again; -1 keeps end and cleanUp
            // from signalling it.
            pid_ = -1;
            throw std::runtime_error("simhandset ended (status " + std::to_string(status) +
                                     ") before \"" + line + "\":\n" + output());
        }
        sleepMs(20);
    }
    throw std::runtime_error("no \"" + line + "\" from simhandset:\n" + output());
}

size_t BridgedHandset::count(const std::string &line) const {
    std::string out = output();
    size_t seen = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
        seen++;
    return seen;
}

void BridgedHandset::unplug() {
    // Counted before the signal, since the line may come at once. After one earlier unplug seen is
    // 1 and the wait is for 2; plug works the same way.
    size_t seen = count("bridge: unplugged");
    kill(pid_, SIGUSR1);
    waitForLine("bridge: unplugged", seen + 1);
}

void BridgedHandset::plug() {
    size_t seen = count("bridge: plugged in");
    kill(pid_, SIGUSR2);
    waitForLine("bridge: plugged in", seen + 1);
}

void BridgedHandset::hang() {
    size_t seen = count("daemon: hung");
    kill(pid_, SIGURG);
    waitForLine("daemon: hung", seen + 1);
}

bool BridgedHandset::printed(const std::string &line, size_t times, int timeoutMs) const {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (count(line) >= times)
            return true;
        sleepMs(50);
    }
    return count(line) >= times;
}

int BridgedHandset::end() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = AdbServer::finish(pid_, 20000);
    // finish has waited for the child, so a second end() returns -1 and the destructor sends no
    // SIGTERM.
    pid_ = -1;
    return status;
}

} // namespace bridgeline
