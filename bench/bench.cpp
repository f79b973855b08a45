// Benchmarks of the daemon and wlrf (not tests: figures against targets, printed by
// tools/bench.sh). Every figure comes from one run that alternates blocks of its peers and takes
// medians; the peers of a pair share one processor, so the scheduler can't place them
// differently from block to block.
//
//   bench roundtrip HSROOT DAEMON CLIENT [REQUESTS]   request round trip: daemon vs minimal client
//   bench idle HSROOT DAEMON [SECONDS]                daemon's peak memory and CPU ticks, idle
//   bench exec RUNS PROGRAM... -- PROGRAM...          wall time and peak memory of two commands
//   bench relaytrip PORT [REQUESTS]                   request round trip through the debug
//                                                     bridge's forward at 127.0.0.1:PORT and
//                                                     the relay to the daemon
#include "proc.h"
#include "relay.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "bench: %s\n", why.c_str());
    exit(2);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void writeProc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
}

// A network namespace of our own (and a user namespace when not root), so the server name meets
// only the peers started here.
void isolate() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            die(std::string("unshare(net): ") + strerror(errno));
        return;
    }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        die(std::string("unshare(user, net): ") + strerror(errno));
    writeProc("/proc/self/setgroups", "deny");
    writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Pins this process (and what it starts) to one processor it may run on.
int pinToOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &set)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return cpu;
        }
    }
    return -1;
}

// A handset root with what the daemon opens and nothing else: /data, the log device, the
// wake lock files. No logcat, so no capture process competes.
std::string makeRoot() {
    // In memory when the machine offers it: the handset's log device is no disk file either.
    char tmpl[] = "/dev/shm/qvbench.XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    std::string root = tmpl;
    chmod(root.c_str(), 0755);
    for (const char *d : {"/data", "/dev", "/dev/log", "/sys", "/sys/power"})
        mkdir((root + d).c_str(), 0755);
    std::ofstream(root + "/sys/power/wake_lock").close();
    std::ofstream(root + "/sys/power/wake_unlock").close();
    return root;
}

void removeRoot(const std::string &root) {
    if (system(("rm -rf '" + root + "'").c_str()) != 0)
        fprintf(stderr, "bench: could not remove %s\n", root.c_str());
}

int listenServer() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, kDaemonSocketName, sizeof kDaemonSocketName - 1);
    socklen_t len =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof kDaemonSocketName);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0 || listen(fd, 4) < 0)
        die(std::string("listen: ") + strerror(errno));
    return fd;
}

pid_t spawn(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool readExact(int fd, void *buf, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        ssize_t k = read(fd, static_cast<char *>(buf) + got, n - got);
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Accepts the connection of `pid` (others are closed) and takes its 10-byte hello.
int acceptPeer(int listenFd, pid_t pid) {
    for (;;) {
        struct pollfd p = {listenFd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            die("no connection from pid " + std::to_string(pid));
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        struct ucred cred;
        socklen_t clen = sizeof cred;
        if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 &&
            cred.pid == pid) {
            char hello[10];
            if (!readExact(fd, hello, sizeof hello, 30000))
                die("no hello");
            return fd;
        }
        if (fd >= 0)
            close(fd);
    }
}

// A request for an empty sub-command slot (3), which the daemon answers -1: as the daemon reads
// it, and behind its length as the relay takes it.
const uint8_t kEmptySlot[8] = {0, 0, 0, 0, 8, 0, 0x38, 3};
const uint8_t kEmptySlotRelayed[12] = {8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0x38, 3};

// Microseconds a request takes, over `n` sends of `frame` each answered -1 (the reply as the
// daemon wrote it, directly or through the relay).
template <size_t N> double trips(int fd, const uint8_t (&frame)[N], int n) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        if (send(fd, frame, N, MSG_NOSIGNAL) != static_cast<ssize_t>(N))
            die("send");
        int32_t result;
        if (!readExact(fd, &result, sizeof result, 10000) || result != -1)
            die("reply");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

int benchRoundtrip(const std::string &hsroot, const std::string &daemon, const std::string &client,
                   int requests) {
    isolate();
    int cpu = pinToOneCpu();
    std::string root = makeRoot();
    int lfd = listenServer();
    pid_t dpid = spawn({hsroot, root, daemon});
    int dfd = acceptPeer(lfd, dpid);
    pid_t cpid = spawn({hsroot, root, client});
    int cfd = acceptPeer(lfd, cpid);

    const int blocks = 10;
    const int per = requests / blocks;
    trips(dfd, kEmptySlot, per / 5 + 1); // warm-up
    trips(cfd, kEmptySlot, per / 5 + 1);
    std::vector<double> d, c;
    for (int b = 0; b < blocks; b++) {
        // Alternating which goes first, so neither always runs after the other.
        if (b % 2 == 0) {
            d.push_back(trips(dfd, kEmptySlot, per));
            c.push_back(trips(cfd, kEmptySlot, per));
        } else {
            c.push_back(trips(cfd, kEmptySlot, per));
            d.push_back(trips(dfd, kEmptySlot, per));
        }
    }
    stop(cpid);
    stop(dpid);
    removeRoot(root);
    double md = median(d), mc = median(c);
    printf("roundtrip cpu=%d requests=%d daemon_us=%.1f client_us=%.1f ratio=%.2f\n", cpu,
           blocks * per, md, mc, md / mc);
    return 0;
}

long procStatusKiB(pid_t pid, const char *key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(strlen(key)));
    return -1;
}

int benchIdle(const std::string &hsroot, const std::string &daemon, int seconds) {
    isolate();
    pinToOneCpu();
    std::string root = makeRoot();
    int lfd = listenServer();
    pid_t dpid = spawn({hsroot, root, daemon});
    int dfd = acceptPeer(lfd, dpid);
    // Start-up done once the hello came; let its shell commands end.
    usleep(500 * 1000);
    long t0 = testproc::cpuTicks(dpid);
    sleep(static_cast<unsigned>(seconds));
    long ticks = testproc::cpuTicks(dpid) - t0;
    long hwm = procStatusKiB(dpid, "VmHWM:");
    stop(dpid);
    close(dfd);
    removeRoot(root);
    printf("idle seconds=%d ticks=%ld vmhwm_kib=%ld\n", seconds, ticks, hwm);
    return 0;
}

// Wall time (ms) and peak memory (KiB) of one run of `args`.
void runOnce(const std::vector<std::string> &args, double *ms, long *kib) {
    auto t0 = Clock::now();
    pid_t pid = spawn(args);
    int status;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    *kib = ru.ru_maxrss;
}

int benchExec(int runs, const std::vector<std::string> &a, const std::vector<std::string> &b) {
    int cpu = pinToOneCpu();
    std::vector<double> ta, tb, ma, mb;
    for (int i = 0; i < runs; i++) {
        double ms;
        long kib;
        for (int k = 0; k < 2; k++) {
            bool first = (i + k) % 2 == 0; // alternate the order
            runOnce(first ? a : b, &ms, &kib);
            (first ? ta : tb).push_back(ms);
            (first ? ma : mb).push_back(static_cast<double>(kib));
        }
    }
    printf("exec cpu=%d runs=%d a_ms=%.3f b_ms=%.3f time_ratio=%.2f a_kib=%.0f b_kib=%.0f "
           "mem_ratio=%.2f\n",
           cpu, runs, median(ta), median(tb), median(ta) / median(tb), median(ma), median(mb),
           median(ma) / median(mb));
    return 0;
}

int benchRelaytrip(int port, int requests) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        die("connect to port " + std::to_string(port) + ": " + strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char hello[kDaemonHelloSize];
    if (send(fd, kRelayWordStation, kRelayWordSize, MSG_NOSIGNAL) != kRelayWordSize ||
        !readExact(fd, hello, sizeof hello, 30000) ||
        memcmp(hello, kDaemonHello, sizeof hello) != 0)
        die("no daemon's hello through the relay");
    const int blocks = 10;
    const int per = requests / blocks;
    trips(fd, kEmptySlotRelayed, per / 5 + 1); // warm-up
    std::vector<double> t;
    for (int b = 0; b < blocks; b++)
        t.push_back(trips(fd, kEmptySlotRelayed, per));
    close(fd);
    printf("relaytrip requests=%d bridge_us=%.1f\n", blocks * per, median(t));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "roundtrip")
        return benchRoundtrip(args[1], args[2], args[3],
                              args.size() > 4 ? std::stoi(args[4]) : 5000);
    if (args.size() >= 3 && args[0] == "idle")
        return benchIdle(args[1], args[2], args.size() > 3 ? std::stoi(args[3]) : 10);
    if (args.size() >= 4 && args[0] == "exec") {
        auto sep = std::find(args.begin() + 2, args.end(), "--");
        if (sep == args.end())
            die("exec: RUNS A... -- B...");
        return benchExec(std::stoi(args[1]), std::vector<std::string>(args.begin() + 2, sep),
                         std::vector<std::string>(sep + 1, args.end()));
    }
    if (args.size() >= 2 && args[0] == "relaytrip")
        return benchRelaytrip(std::stoi(args[1]), args.size() > 2 ? std::stoi(args[2]) : 2000);
    fprintf(stderr, "usage: bench roundtrip HSROOT DAEMON CLIENT [REQUESTS]\n"
                    "       bench idle HSROOT DAEMON [SECONDS]\n"
                    "       bench exec RUNS PROGRAM... -- PROGRAM...\n"
                    "       bench relaytrip PORT [REQUESTS]\n");
    return 1;
}
