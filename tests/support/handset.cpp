// The simulated handset of the end-to-end tests.
#include "handset.h"
#include "wlanchip.h"
#include "files.h"
#include "proc.h"

#include <algorithm>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <linux/input.h>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace handset {

namespace {

// Builds a directory tree that serves as a handset's root, starts the daemon in it through hsroot,
// and lets a test drive and observe it through files, FIFOs, a pseudo-terminal and /proc. Set-up
// methods write modules and settings into the tree, and the observing ones read logs, calls and
// requests back from it. daemon_ is the pid of the process the test forked and also the id of its
// process group, which the destructor kills before it removes the tree. withPidNamespace and
// withBridge take effect in startDaemon and so must come before it, while withModem needs the
// daemon started.
void mkdirs(const std::string &path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    // "/data/local/tmp" creates /data, /data/local and /data/local/tmp in turn. Leading and
    // doubled slashes give empty parts, which are skipped, and mkdir's result is ignored because a
    // directory may already be there.
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        mkdir(cur.c_str(), 0755);
    }
}

void copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    // A stream creates its file without execute permission, and copies such as logcat have to be
    // runnable in the root.
    chmod(to.c_str(), 0755);
}

void writeProcFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return;
    // The kernel takes an id map in a single write, so the text goes out in one call.
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

// Call this before any thread is started: unshare refuses a new user namespace to a process with
// several threads. Children forked afterwards inherit the namespaces.
void isolate() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error(std::string("unshare(net): ") + strerror(errno));
        return;
    }
    // Taken before unshare, because in the new user namespace the ids read as the overflow id
    // until the maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("unshare(user, net): ") + strerror(errno));
    // Without root's powers a gid_map is accepted only after setgroups has been denied. For user
    // 1000 the uid map is "0 1000 1": id 0 inside is 1000 outside, for a range of one id.
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

Handset::Handset() {
    char tmpl[] = "/tmp/handset.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // mkdtemp gives mode 0700, which would keep processes of another user out of the root.
    chmod(root_.c_str(), 0755);
    for (const char *d : {"/data", "/dev/log", "/sys/power", "/system/bin", "/dev/__properties__"})
        mkdirs(path(d));
    writeFile("/sys/power/wake_lock", "");
    writeFile("/sys/power/wake_unlock", "");
    copyFile(QV_LOGCAT_BIN, path("/system/bin/logcat"));
}

Handset::~Handset() {
    // The modem's destructor joins its thread and removes its link, so it runs while the root
    // still exists.
    modem_.reset();
    for (const auto &in : inputs_)
        close(in.second);
    if (daemon_ > 0) {
        // The negative pid kills the whole group, including what the daemon started and left in
        // it.
        kill(-daemon_, SIGKILL);
        waitpid(daemon_, nullptr, 0);
    }
    // Its program ends with the handset's pid namespace, and hsroot then reaps it and ends.
    if (bridge_ > 0) {
        // hsroot gets about 5 seconds to end by itself. The waitpid in the loop reaps it, so the
        // kill below is for one that has stayed.
        int waited = 0;
        while (waitpid(bridge_, nullptr, WNOHANG) == 0 && waited < 5000) {
            sleepMs(10);
            waited += 10;
        }
        if (waited >= 5000) {
            kill(bridge_, SIGKILL);
            waitpid(bridge_, nullptr, 0);
        }
    }
    if (bridgeControl_ >= 0)
        close(bridgeControl_);
    if (init_ > 0) {
        kill(init_, SIGKILL);
        waitpid(init_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + root_ + "' '" + root_ + ".init' '" + root_ + ".requests'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", root_.c_str());
}

// rel has to begin with a slash, as the strings are simply joined: "/data/a" gives
// "/tmp/handset.XXXXXX/data/a".
std::string Handset::path(const std::string &rel) const { return root_ + rel; }

void Handset::writeFile(const std::string &rel, const std::string &content) const {
    std::string p = path(rel);
    // The directories above the file are created first, so a test can write to a path that does
    // not exist yet.
    mkdirs(p.substr(0, p.rfind('/')));
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string Handset::readFile(const std::string &rel) const {
    return testfiles::readWhole(path(rel));
}

bool Handset::exists(const std::string &rel) const {
    struct stat st;
    return stat(path(rel).c_str(), &st) == 0;
}

// A property is a file named after its key, with the value as its whole content and no line end.
void Handset::setProperty(const std::string &key, const std::string &value) const {
    writeFile("/dev/__properties__/" + key, value);
}

void Handset::startInit(const std::string &config) {
    std::string conf = root_ + ".init";
    std::string reqs = root_ + ".requests";
    // Both files lie beside the root, outside the tree the daemon sees. The second is created
    // empty before the fork, so requests of an earlier init are gone.
    std::ofstream(conf) << config;
    std::ofstream(reqs).close();
    init_ = fork();
    if (init_ == 0) {
        // A process group of its own, as init is: a terminal's Ctrl-C (the demo's) is not for
        // it.
        setpgid(0, 0);
        execl(QV_SIMINIT_BIN, "siminit", root_.c_str(), conf.c_str(), reqs.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // The socket's file is the sign that siminit is ready. It gets 500 looks 10 ms apart, about 5
    // seconds.
    for (int i = 0; i < 500 && !exists("/dev/socket/property_service"); i++)
        sleepMs(10);
    if (!exists("/dev/socket/property_service"))
        throw std::runtime_error("siminit did not start");
}

std::vector<std::string> Handset::initRequests() const {
    std::vector<std::string> out;
    std::ifstream in(root_ + ".requests");
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// beforeDaemon is kept for startDaemon, which runs it in the test's own process once the namespace
// has its init and before the daemon starts. startInPidNamespace works during that call.
void Handset::withPidNamespace(std::function<void()> beforeDaemon) {
    pidNs_ = true;
    beforeDaemon_ = std::move(beforeDaemon);
}

// Returns the pid of the go-between, which lives as long as the process running body and ends the
// way it ends, so the caller waits for it as for body itself. nsPid receives the inner process's
// pid as the namespace counts it.
pid_t Handset::startInPidNamespace(const std::function<void()> &body, pid_t *nsPid) {
    if (pidNsPath_.empty())
        throw std::runtime_error("startInPidNamespace outside withPidNamespace's beforeDaemon");
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    // A go-between: joining the namespace takes a process of its own (this one could not leave
    // it again inside a user namespace), and only its children are in it.
    pid_t between = fork();
    if (between == 0) {
        close(p[0]);
        int ns = open(pidNsPath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWPID) < 0)
            _exit(126);
        pid_t inside = fork();
        if (inside == 0) {
            // The inner process must not hold the write end, or the parent would miss the end of
            // file if the go-between died before writing.
            close(p[1]);
            body();
            _exit(0);
        }
        // fork returns the pid as the go-between's own namespace counts it, so the inner number is
        // looked up in /proc. After a failed fork -1 is sent, which makes the parent throw.
        pid_t there = inside > 0 ? pidInNamespace(inside) : -1;
        if (write(p[1], &there, sizeof there) != static_cast<ssize_t>(sizeof there) || inside < 0)
            _exit(126);
        close(p[1]);
        int status = 0;
        while (waitpid(inside, &status, 0) < 0 && errno == EINTR) {
        }
        // The end is passed on: the same signal with its default action restored, or the same exit
        // code.
        if (WIFSIGNALED(status)) {
            signal(WTERMSIG(status), SIG_DFL);
            raise(WTERMSIG(status));
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    // As long as this process held a write end itself, the read below could not see the end of
    // file of a go-between that failed.
    close(p[1]);
    pid_t there = -1;
    ssize_t n;
    while ((n = read(p[0], &there, sizeof there)) < 0 && errno == EINTR) {
    }
    close(p[0]);
    if (between < 0 || n != static_cast<ssize_t>(sizeof there) || there <= 0)
        throw std::runtime_error("no process in the handset's pid namespace");
    if (nsPid)
        *nsPid = there;
    return between;
}

// NSpid lists the process's pid in each nested namespace, the innermost last: "NSpid: 4711 5"
// gives 5. The result is -1 when the process is gone or the line is missing.
pid_t Handset::pidInNamespace(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("NSpid:", 0) != 0)
            continue;
        std::istringstream ids(line.substr(6));
        pid_t id = -1, last = -1;
        while (ids >> id)
            last = id;
        return last;
    }
    return -1;
}

void Handset::withDaemonEnv(const std::vector<std::string> &env) {
    daemonEnv_.clear();
    for (char **e = environ; *e; e++)
        daemonEnv_.push_back(*e);
    for (const std::string &v : env) {
        daemonEnv_.push_back(v);
        if (v.compare(0, 11, "LD_PRELOAD=") == 0) {
            std::string lib = v.substr(11);
            mkdirs(path(lib.substr(0, lib.rfind('/'))));
            copyFile(lib, path(lib));
        }
    }
}

pid_t Handset::startDaemon() {
    const char *daemon = daemonBin_.empty() ? QV_DAEMON_BIN : daemonBin_.c_str();
    // Formed before the fork: the child only executes.
    std::vector<const char *> envp;
    for (const std::string &v : daemonEnv_)
        envp.push_back(v.c_str());
    envp.push_back(nullptr);
    char *const *env = daemonEnv_.empty() ? environ : const_cast<char *const *>(envp.data());
    if (!pidNs_) {
        std::vector<const char *> argv{"hsroot", root_.c_str(), daemon};
        for (const auto &a : daemonArgs_)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        daemon_ = fork();
        if (daemon_ == 0) {
            setpgid(0, 0);
            execve(QV_HSROOT_BIN, const_cast<char *const *>(argv.data()), env);
            _exit(127);
        }
        setpgid(daemon_, daemon_);
        return daemon_;
    }
    // hsroot writes a byte once the namespace has its init and starts the daemon when our end
    // closes.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
    std::string fd = std::to_string(sv[1]);
    std::vector<const char *> argv{"hsroot", "--pid-ns", "--ready", fd.c_str()};
    if (netNs_)
        argv.push_back("--net-ns");
    argv.insert(argv.end(), {root_.c_str(), daemon});
    for (const auto &a : daemonArgs_)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    daemon_ = fork();
    if (daemon_ == 0) {
        setpgid(0, 0);
        fcntl(sv[1], F_SETFD, 0);
        execve(QV_HSROOT_BIN, const_cast<char *const *>(argv.data()), env);
        _exit(127);
    }
    setpgid(daemon_, daemon_);
    close(sv[1]);
    char c;
    ssize_t n;
    while ((n = read(sv[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && beforeDaemon_) {
        pidNsPath_ = "/proc/" + std::to_string(daemon_) + "/ns/pid_for_children";
        beforeDaemon_();
        pidNsPath_.clear();
    }
    // A byte, not the end of file: what beforeDaemon forked holds our end too.
    c = 'g';
    if (n == 1 && write(sv[0], &c, 1) != 1)
        throw std::runtime_error(std::string("starting the daemon: ") + strerror(errno));
    close(sv[0]);
    return daemon_;
}

// Without a pid namespace this is daemon_ itself. Otherwise the answer is -1 while the daemon has
// not yet replaced hsroot's program, so a caller may have to ask again.
pid_t Handset::daemonProcess() const {
    if (daemon_ <= 0 || !pidNs_)
        return daemon_;
    // hsroot's group holds hsroot, the namespace's init (its child) and the daemon, the init's
    // child once it has left hsroot's program (the processes the daemon starts are the
    // daemon's children; those the init adopts have left the group).
    std::vector<pid_t> group = groupProcesses(daemon_, "");
    auto parent = [](pid_t pid) {
        std::vector<std::string> f = testproc::statFields(pid);
        return f.size() > 1 ? atoi(f[1].c_str()) : -1;
    };
    for (pid_t init : group) {
        if (parent(init) != daemon_)
            continue;
        // The namespace's init can have a child that still runs as hsroot before its exec. The
        // name in comm tells it from the daemon; the file ends with a newline, which the
        // comparison includes.
        for (pid_t pid : group)
            if (parent(pid) == init &&
                testfiles::readWhole("/proc/" + std::to_string(pid) + "/comm") != "hsroot\n")
                return pid;
    }
    return -1;
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 when the time is up,
// in which case the daemon goes on running.
int Handset::waitDaemonExit(int timeout_ms, bool killGroup) {
    for (int waited = 0;; waited += 10) {
        int status;
        pid_t r = waitpid(daemon_, &status, WNOHANG);
        if (r == daemon_) {
            // Leave nothing of its process group behind.
            if (killGroup)
                kill(-daemon_, SIGKILL);
            // The process has been reaped. With -1 here the destructor does not signal a pid that
            // may belong to another process by then.
            daemon_ = -1;
            return status;
        }
        if (waited >= timeout_ms)
            return -1;
        sleepMs(10);
    }
}

// Finds the live processes of a group whose command line contains text; an empty text takes them
// all.
std::vector<pid_t> Handset::groupProcesses(pid_t pgid, const std::string &text) {
    std::vector<pid_t> out;
    std::vector<std::string> names;
    testfiles::listEntries("/proc", &names);
    for (const auto &name : names) {
        // Entries that are not processes, such as "self" or "meminfo", give 0 here.
        pid_t pid = atoi(name.c_str());
        if (pid <= 0)
            continue;
        // State, parent, process group, ...
        std::vector<std::string> stat = testproc::statFields(pid);
        // Fewer than three fields can mean that the process ended after the listing. Zombies (Z)
        // and dead processes (X) are left out, as they run nothing.
        if (stat.size() < 3 || atoi(stat[2].c_str()) != pgid || stat[0] == "Z" || stat[0] == "X")
            continue;
        std::string cmd = testfiles::readWhole("/proc/" + name + "/cmdline");
        // The kernel separates arguments with null bytes. As blanks they let text span several
        // arguments, such as "logcat -v".
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(text) != std::string::npos)
            out.push_back(pid);
    }
    return out;
}

// Lists what the descriptors of daemon_ point to, a path or a name such as "socket:[123]". In a
// pid namespace that process is hsroot.
std::vector<std::string> Handset::daemonDescriptors() const {
    std::vector<std::string> out;
    if (daemon_ <= 0)
        return out;
    std::string dir = "/proc/" + std::to_string(daemon_) + "/fd";
    std::vector<std::string> fds;
    testfiles::listEntries(dir, &fds);
    for (const auto &fd : fds) {
        char target[4096];
        // readlink writes no terminator, so its result gives the string's length. A descriptor
        // closed since the listing fails and is passed over.
        ssize_t n = readlink((dir + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0)
            out.push_back(std::string(target, static_cast<size_t>(n)));
    }
    return out;
}

// The copy keeps its file name unless as names another. as may contain directories, which are
// created too.
void Handset::installModule(const std::string &file, const std::string &as,
                            const std::string &dir) const {
    std::string to = path(dir + "/" + (as.empty() ? file : as));
    mkdirs(to.substr(0, to.rfind('/')));
    copyFile(std::string(QV_SIMMODULE_DIR) + "/" + file, to);
}

// Each simulated part has a directory of its own under /dev/__sim__. Tests write settings there,
// and simCalls reads the part's "calls" file from the same place.
void Handset::writeSim(const std::string &id, const std::string &name,
                       const std::string &content) const {
    writeFile("/dev/__sim__/" + id + "/" + name, content);
}

std::string Handset::readSim(const std::string &id, const std::string &name) const {
    return readFile("/dev/__sim__/" + id + "/" + name);
}

std::vector<std::string> Handset::simCalls(const std::string &id) const {
    std::vector<std::string> out;
    std::ifstream in(path("/dev/__sim__/" + id + "/calls"));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

void Handset::withBluetooth(const std::string &config) const {
    installModule("bluetooth.default.so");
    writeSim("bluetooth", "config", config);
}

void Handset::withGps(const std::string &config) const {
    installModule("gps.default.so");
    writeSim("gps", "config", config);
}

std::vector<LogRecord> Handset::log() const {
    std::vector<LogRecord> out;
    std::ifstream in(path("/dev/log/main"));
    std::string line;
    while (std::getline(in, line)) {
        // SEC.USEC P PID TAG: TEXT
        LogRecord r;
        std::istringstream ls(line);
        std::string tagAndText;
        ls >> r.time >> r.prio >> r.pid;
        ls.get();
        std::getline(ls, tagAndText);
        size_t colon = tagAndText.find(": ");
        if (colon == std::string::npos)
            continue;
        r.tag = tagAndText.substr(0, colon);
        r.text = tagAndText.substr(colon + 2);
        out.push_back(r);
    }
    return out;
}

// Counts records that contain text, not occurrences, over the whole log since its start.
int Handset::countLog(const std::string &text) const {
    int n = 0;
    for (const auto &r : log())
        n += r.text.find(text) != std::string::npos;
    return n;
}

bool Handset::waitForLog(const std::string &text, int timeout_ms) const {
    // Each round reads the whole log anew, so a text logged before the call is found at once.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (countLog(text) > 0)
            return true;
        sleepMs(20);
    }
    return false;
}

bool Handset::wakeLockHeld(const std::string &name) const {
    auto count = [&](const std::string &rel) {
        std::istringstream in(readFile(rel));
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line == name;
        return n;
    };
    // Each line with the name counts as one request. Two in wake_lock and one in wake_unlock give
    // 2 > 1, held; one in each gives not held.
    return count("/sys/power/wake_lock") > count("/sys/power/wake_unlock");
}

namespace {

// The closing slash is needed, as file names are appended directly. The path is relative to the
// root, so it goes through path() or readFile().
constexpr const char *kDriverDir = "/dev/__sim__/quilvnt/";

// Earlier lines stay: the driver's files are lists that grow with each setting, and gpioLevel lets
// a later line override an earlier one.
void appendFile(const std::string &path, const std::string &line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace

// The module file holds lines of key=value text. Without withNode the line that names a device
// node is left out.
void Handset::installTestDriver(bool withNode) {
    writeFile("/system/lib/modules/quilvnt.ko",
              withNode ? "name=quilvnt\nnode=/dev/quilvnt\n" : "name=quilvnt\n");
    mkdirs(path(kDriverDir));
}

bool Handset::driverLoaded() const { return exists("/sys/module/quilvnt"); }

std::vector<std::string> Handset::moduleCalls() const {
    return lines(readFile("/dev/__sim__/modules"));
}

void Handset::setUnloadBusy(int times) const {
    writeFile("/sys/module/quilvnt/busy", std::to_string(times) + "\n");
}

int Handset::unloadBusy() const { return atoi(readFile("/sys/module/quilvnt/busy").c_str()); }

void Handset::setI2CRegister(int bus, int addr, int reg, int value) const {
    mkdirs(path(kDriverDir));
    // Four decimal numbers on a line: bus 1, address 80, register 2 and value 7 give "1 80 2 7".
    appendFile(path(kDriverDir) + "i2c", std::to_string(bus) + " " + std::to_string(addr) + " " +
                                             std::to_string(reg) + " " + std::to_string(value));
}

void Handset::setGpioLevel(int gpio, int level) const {
    mkdirs(path(kDriverDir));
    appendFile(path(kDriverDir) + "gpio", std::to_string(gpio) + " " + std::to_string(level));
}

int Handset::gpioLevel(int gpio) const {
    int level = 0;
    for (const auto &line : lines(readFile(std::string(kDriverDir) + "gpio"))) {
        int n, v;
        // The last line for a gpio wins: "5 1" followed by "5 0" gives 0, as does a gpio with no
        // line. %i also reads numbers written in hexadecimal with 0x.
        if (sscanf(line.c_str(), "%i %i", &n, &v) == 2 && n == gpio)
            level = v;
    }
    return level;
}

void Handset::setKeyGpio(int code, int gio) const {
    mkdirs(path(kDriverDir));
    appendFile(path(kDriverDir) + "keys", std::to_string(code) + " " + std::to_string(gio));
}

void Handset::failDriverRequest(uint32_t request, int err) const {
    mkdirs(path(kDriverDir));
    // The request is unsigned, so a code with its top bit set is written as a large positive
    // number.
    appendFile(path(kDriverDir) + "fail", std::to_string(request) + " " + std::to_string(err));
}

std::vector<std::string> Handset::driverRequests() const {
    return lines(readFile(std::string(kDriverDir) + "requests"));
}

void Handset::addInputDevice(int n, const std::string &name) {
    std::string dev = "/dev/input/event" + std::to_string(n);
    mkdirs(path("/dev/input"));
    if (mkfifo(path(dev).c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo " + dev + ": " + strerror(errno));
    writeFile("/sys/class/input/event" + std::to_string(n) + "/device/name", name + "\n");
    // Read-write: a FIFO opened so doesn't wait for the other end. Non-blocking: a full device
    // (a reader that doesn't read) drops what is sent, as a keypad's event buffer does, and
    // never holds up the sender.
    int fd = open(path(dev).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + dev + ": " + strerror(errno));
    // The descriptor stays open until hangUpInput or the destructor. While it does, a reader of
    // the FIFO sees no end of file between two writes.
    inputs_[n] = fd;
}

// False means that the device was full and nothing was written. An unknown device and other
// failures throw.
bool Handset::writeInput(int n, const void *bytes, size_t len) const {
    auto it = inputs_.find(n);
    if (it == inputs_.end())
        throw std::runtime_error("no input device " + std::to_string(n));
    ssize_t w = write(it->second, bytes, len);
    // Up to the pipe's atomic size a write is whole or nothing.
    if (w < 0 && errno == EAGAIN)
        return false;
    if (w != static_cast<ssize_t>(len))
        throw std::runtime_error(std::string("write input: ") +
                                 (w < 0 ? strerror(errno) : "short write"));
    return true;
}

void Handset::hangUpInput(int n) {
    auto it = inputs_.find(n);
    if (it == inputs_.end())
        throw std::runtime_error("no input device " + std::to_string(n));
    // If no one else has the FIFO open for writing, its reader now gets the end of file. The FIFO
    // itself stays in the root.
    close(it->second);
    inputs_.erase(it);
}

bool Handset::sendInput(int n, const std::vector<InputEvent> &events) const {
    std::vector<struct input_event> evs(events.size());
    for (size_t i = 0; i < events.size(); i++) {
        memset(&evs[i], 0, sizeof(evs[i]));
        evs[i].type = events[i].type;
        evs[i].code = events[i].code;
        evs[i].value = events[i].value;
    }
    // All events go out in one write, so they arrive together or not at all while they fit in the
    // pipe's atomic size. With 4096 bytes and 24 bytes an event that is 170 events.
    return writeInput(n, evs.data(), evs.size() * sizeof(evs[0]));
}

// Lights, vibrator, flash, camera, charger, memory card and modem.

void Handset::withLights() const {
    installModule("lights.default.so");
    mkdirs(path("/dev/__sim__/lights"));
    writeFile("/dev/__sim__/screen/state", "");
    writeFile(kKeypadLed, "255\n");
    writeFile(kLcdBacklight, "255\n");
}

void Handset::withVibrator() const { mkdirs(path("/dev/__sim__/vibrator")); }

void Handset::withFlash() const { writeFile(kFlashValue, ""); }

void Handset::withCamera(const std::string &file, const std::string &as) const {
    // as is a path in the root and needs a slash: "/system/lib/hw/a.so" gives the directory
    // "/system/lib/hw" and the name "a.so".
    size_t slash = as.rfind('/');
    installModule(file, as.substr(slash + 1), as.substr(0, slash));
    mkdirs(path("/dev/__sim__/camera"));
}

void Handset::withCharger() const { writeFile(kStopCharge, ""); }

void Handset::makeDir(const std::string &rel) const { mkdirs(path(rel)); }

void Handset::makeLink(const std::string &rel, const std::string &target) const {
    std::string p = path(rel);
    mkdirs(p.substr(0, p.rfind('/')));
    // The target is stored as given, without the root in front. A relative one is resolved from
    // the link's own directory.
    if (symlink(target.c_str(), p.c_str()) != 0)
        throw std::runtime_error("symlink " + rel + ": " + strerror(errno));
}

std::string Handset::withTCard(const std::string &hostDir, bool card) const {
    std::string host = hostDir + "/mmc_host/mmc1";
    makeDir(host);
    std::string dev = card ? host + "/mmc1:0001/block/mmcblk1" : host;
    makeDir(dev);
    // "/sys/devices/..." as /sys/block names it: "../devices/...".
    std::string rel = ".." + dev.substr(std::string("/sys").size());
    if (card)
        makeLink("/sys/block/mmcblk1", rel);
    return rel;
}

// A modem on a pseudo-terminal of the daemon's mount namespace: hsroot gives the root a
// pseudo-terminal filesystem of its own there, which the test reaches through
// /proc/PID/root. The daemon opens the terminal through the link `device`; the master's
// hang-up shows that every descriptor of the terminal's other side is closed again.
class Modem {
  public:
    // `droot`: the daemon's root as this process reaches it.
    Modem(const std::string &droot, const std::string &root, const std::string &device)
        : link_(root + device) {
        master_ = open((droot + "/dev/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0)
            throw std::runtime_error(std::string("open ptmx: ") + strerror(errno));
        // A new pseudo-terminal is locked, and writing 0 unlocks it. n is then its number, which
        // names the other side /dev/pts/n.
        int unlock = 0, n = -1;
        if (ioctl(master_, TIOCSPTLCK, &unlock) != 0 || ioctl(master_, TIOCGPTN, &n) != 0)
            throw std::runtime_error(std::string("pty: ") + strerror(errno));
        std::string slave = "/dev/pts/" + std::to_string(n);
        // This opens the other side from the master, without a path. Where the request fails, the
        // path through the daemon's root is used.
        int peer = ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (peer < 0)
            peer = open((droot + slave).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (peer < 0)
            throw std::runtime_error("open " + slave + ": " + strerror(errno));
        // Raw: no echo, no line editing, no line-end translation.
        struct termios t;
        // The settings belong to the terminal and not to this descriptor, so they still hold when
        // the daemon opens it, as long as the master stays open.
        tcgetattr(peer, &t);
        cfmakeraw(&t);
        tcsetattr(peer, TCSANOW, &t);
        // A descriptor kept here would hold the other side open, and the daemon's close would
        // cause no hang-up.
        close(peer);
        // The target is the path as the daemon sees it in its root, without droot.
        if (symlink(slave.c_str(), link_.c_str()) != 0)
            throw std::runtime_error("symlink " + link_ + ": " + strerror(errno));
        // Started in the constructor's body, when the members declared after thread_ are
        // initialised too, since run uses them.
        thread_ = std::thread([this] { run(); });
    }

    ~Modem() {
        // The thread notices within about 20 ms while it polls, or after the current pause of a
        // reply. It is joined before the close because it still uses master_.
        stop_ = true;
        thread_.join();
        close(master_);
        unlink(link_.c_str());
    }

    void queue(const ModemReply &r) {
        std::lock_guard<std::mutex> g(lock_);
        replies_.push_back(r);
    }

    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }

    int closes() const {
        std::lock_guard<std::mutex> g(lock_);
        return closes_;
    }

  private:
    void run() {
        std::string pending;
        bool peerOpen = false; // a command arrived since the last hang-up
        while (!stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            if (p.revents & POLLIN) {
                char buf[256];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    pending.append(buf, static_cast<size_t>(n));
                    answerLines(&pending, &peerOpen);
                    // A hang-up can be reported together with data. Reading on first means that
                    // commands sent just before a close are still recorded.
                    continue;
                }
            }
            if (p.revents & (POLLHUP | POLLERR)) {
                // poll reports the hang-up for as long as nobody has the other side open, also
                // before the daemon's first open. peerOpen makes it count once, and only after a
                // command.
                if (peerOpen) {
                    std::lock_guard<std::mutex> g(lock_);
                    closes_++;
                }
                peerOpen = false;
                // Half a line from before the close must not join the first command after the next
                // open.
                pending.clear();
                // During a hang-up poll returns at once, so without this pause the loop would
                // spin.
                sleepMs(10);
            }
        }
    }

    void answerLines(std::string *pending, bool *peerOpen) {
        size_t nl;
        // One read may bring several commands or part of one; the part stays in pending. "AT\r\n"
        // is recorded as "AT", and a blank line uses up no reply.
        while ((nl = pending->find('\n')) != std::string::npos) {
            std::string line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            *peerOpen = true;
            ModemReply r;
            {
                // The lock covers just the two lists. Pauses and writes happen outside it, so
                // queue and commands are not held up by a slow reply.
                std::lock_guard<std::mutex> g(lock_);
                commands_.push_back(line);
                if (!replies_.empty()) {
                    // Replies are used in the order they were queued, one for each command. With
                    // none left, r stays a default ModemReply.
                    r = replies_.front();
                    replies_.erase(replies_.begin());
                }
            }
            for (size_t i = 0; i < r.pieces.size() && !stop_; i++) {
                if (i > 0)
                    sleepMs(r.pauseMs);
                // Fails once the daemon has closed its side: the piece is lost, as on a
                // channel nobody reads.
                ssize_t w = write(master_, r.pieces[i].data(), r.pieces[i].size());
                (void)w;
            }
        }
    }

    std::string link_;
    int master_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<ModemReply> replies_;
    std::vector<std::string> commands_;
    int closes_ = 0;
};

void Handset::withModem(const std::string &device) {
    if (daemon_ <= 0)
        throw std::runtime_error("withModem needs the daemon started");
    // In a pid namespace daemon_ is hsroot's, which has the handset's mounts without its root.
    std::string droot = "/proc/" + std::to_string(daemon_) + "/root" + (pidNs_ ? root_ : "");
    modem_.reset(new Modem(droot, root_, device));
}

// This and the two methods below need an earlier withModem.
void Handset::queueModemReply(const ModemReply &reply) { modem_->queue(reply); }

std::vector<std::string> Handset::modemCommands() const { return modem_->commands(); }

int Handset::modemCloses() const { return modem_->closes(); }

pid_t Handset::startDaemonAsSessionLeader() {
    const char *daemon = daemonBin_.empty() ? QV_DAEMON_BIN : daemonBin_.c_str();
    daemon_ = fork();
    if (daemon_ == 0) {
        // A session of its own makes it a process group leader too: the handset's kill of the
        // group reaches what it starts.
        setsid();
        execl(QV_HSROOT_BIN, "hsroot", root_.c_str(), daemon, static_cast<char *>(nullptr));
        _exit(127);
    }
    return daemon_;
}
void Handset::withDaemonService(const std::string &name) {
    const std::string program = daemonBin_.empty() ? QV_DAEMON_BIN : daemonBin_;
    copyFile(program, path("/system/bin/" + name));
    std::string requests = "/dev/__sim__/service";
    mkdirs(path(requests));
    chmod(path(requests).c_str(), 0777);
    // init's start as the toolbox's: each service named is started (here: its request left for
    // the process that holds its place); a service init does not have is left alone.
    writeFile("/system/bin/start", "#!/bin/sh\n"
                                   "for s in \"$@\"; do\n"
                                   "    [ -e /system/bin/\"$s\" ] && : > " +
                                       requests +
                                       "/\"$s\"\n"
                                       "done\n"
                                       "exit 0\n");
    chmod(path("/system/bin/start").c_str(), 0755);
    std::vector<std::string> args = daemonArgs_;
    std::string words;
    for (const std::string &a : args)
        words += " '" + a + "'";
    useDaemon("/bin/sh", {"-c", "while [ ! -e " + requests + "/" + name +
                                    " ]; do sleep 0.1; done; exec /system/bin/" + name + words});
}

void Handset::withBridge(bool shellUser, bool offline) {
    pidNs_ = true;
    netNs_ = true;
    bridgeShellUser_ = shellUser;
    bridgeOffline_ = offline;
    copyFile(QV_GETPROP_BIN, path("/system/bin/getprop"));
    // As on a handset: the shell user's scratch directory. Without root's powers there is no
    // shell user to give it to.
    std::string tmp = path("/data/local/tmp");
    mkdirs(tmp);
    if (chown(tmp.c_str(), 2000, 2000) == 0)
        chmod(tmp.c_str(), 0771);
}

void Handset::withSupplicant(const std::string &config) const {
    writeSim("wifi", "config", config);
}
void Handset::withAudio(const std::string &config) const { writeSim("audio", "config", config); }

// Writes one name to a line and replaces an earlier list; an empty vector leaves an empty file.
void Handset::listServices(const std::vector<std::string> &names) const {
    std::string text;
    for (const auto &n : names)
        text += n + "\n";
    writeSim("servicemanager", "services", text);
}

void Handset::withFm(const std::string &config) const {
    installModule("fm.default.so");
    writeSim("fm", "config", config);
}

void Handset::withSensors(const std::string &list, const std::string &config) const {
    installModule("sensors.default.so");
    writeSim("sensors", "list", list);
    writeSim("sensors", "config", config);
}

void Handset::withWlanChip(const std::string &config) const {
    mkdirs(path("/system/lib/simwlan"));
    copyFile(QV_WLRF_BIN, path("/system/lib/simwlan/wlrf"));
    copyFile(std::string(QV_SIMMODULE_DIR) + "/libwlanchip.so",
             path("/system/lib/simwlan/libwlanchip.so"));
    mkdirs(path("/system/bin"));
    copyFile(QV_WLRF_LAUNCH_BIN, path("/system/bin/wlrf"));
    writeSim("wlan", "config", config);
    // The driver's stand-in runs as whoever runs wlrf (the bridge's shell user too).
    chmod(path(kWlanChip).c_str(), 0777);
    // The interface's address where the handset's shell reads it, as the description has it.
    WlanChipConfig chip;
    wlanChipReadConfig(path(kWlanChip).c_str(), &chip);
    char mac[18];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", chip.mac[0], chip.mac[1],
             chip.mac[2], chip.mac[3], chip.mac[4], chip.mac[5]);
    writeFile(std::string("/sys/class/net/") + chip.iface + "/address", std::string(mac) + "\n");
}

// Blocks until the program has ended and returns the raw wait status: an exit code of 127 comes
// back as 127 * 256 = 32512. -1 means that the fork or the wait failed.
int Handset::runInRoot(const std::string &program, const std::vector<std::string> &args) const {
    std::vector<const char *> argv{"hsroot", root_.c_str(), program.c_str()};
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(QV_HSROOT_BIN, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

} // namespace handset
