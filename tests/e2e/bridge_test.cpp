// The simulated handset on its debug bridge (simhandset --bridge), driven by the station's real
// bridge client and server (Debian's adb): the handset found on an emulator port and by connect,
// its shell inside the handset with the handset's properties, push and pull, forwards to the
// handset's own sockets, unplugging and plugging in again, the shell user, and the end of
// everything started through the bridge with the handset. Each test has its own network
// namespace (e2e_main), its loopback up, a server of its own, and the handset a network
// namespace of its own beside it.
#include "bridge_line.h"
#include "link/bridge.h"
#include "proc.h"
#include "program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using bridgeline::AdbServer;
using bridgeline::BridgedHandset;

namespace {

const char kSerial[] = "BRIDGE-0001";
const char kHandset[] = R"({
  "profile": {"name": "bridge-test"},
  "handset": {
    "properties": {"ro.serialno": "BRIDGE-0001", "ro.product.name": "zelk_s1",
                   "ro.product.model": "ZS1", "ro.product.device": "zelk"},
    "init": ""
  }
})";
// The handset's ABI, which simhandset gives it unless the description names one: the PC's.
const std::string kPcAbi = station::relayOwnAbi();
// The emulator port of every test: each test's network namespace is its own.
const char kEmulatorPort[] = "5555";
const char kEmulator[] = "emulator-5554";

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { bridgeline::loopbackUp(); }

    // Waits until the server lists the handset as a device.
    void waitForDevice(const std::string &serial = kEmulator) {
        ASSERT_TRUE(adb_.waitFor(serial, "device", 10000))
            << adb_.run({"devices", "-l"}).out << handset_->output();
    }
    bridgeline::AdbResult shell(const std::string &cmd, const std::string &serial = kEmulator) {
        return adb_.run({"-s", serial, "shell", cmd});
    }

    AdbServer adb_;
    std::unique_ptr<BridgedHandset> handset_;
};

// A socket of the handset's network namespace (that of hsroot `handset`), made by `make` on a
// thread that enters it: the caller's own namespace stays as it was.
int socketInHandset(pid_t handset, const std::function<int()> &make) {
    int fd = -1;
    std::thread t([&] {
        std::string ns = "/proc/" + std::to_string(handset) + "/ns/net";
        int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0)
            fd = make();
        if (nsFd >= 0)
            close(nsFd);
    });
    t.join();
    return fd;
}

int abstractListener(const std::string &name) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr),
             static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())) <
            0 ||
        listen(fd, 4) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The loopback's `port`.
struct sockaddr_in loopback(int port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int tcpListener(int port) {
    struct sockaddr_in addr = loopback(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(fd, 4) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int tcpConnect(int port) {
    struct sockaddr_in addr = loopback(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Accepts one connection within timeoutMs (-1 when none came).
int acceptWithin(int listener, int timeoutMs) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool writeAll(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `n` bytes or the end (or the receive time-out).
std::string readUpTo(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// The processes of the pid namespace `ns` (a /proc/PID/ns/pid link's text).
std::vector<pid_t> processesIn(const std::string &ns) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        char link[128];
        std::string path = std::string("/proc/") + e->d_name + "/ns/pid";
        ssize_t n = pid > 0 ? readlink(path.c_str(), link, sizeof link - 1) : -1;
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == ns)
            out.push_back(pid);
    }
    if (d)
        closedir(d);
    return out;
}

// When process `pid` started (field 22 of its stat), "" when it is gone or a zombie: the same
// start is the same process.
std::string started(pid_t pid) {
    std::vector<std::string> f = testproc::statFields(pid);
    return f.size() > 19 && f[0] != "Z" ? f[19] : "";
}

// The wire, for the rules only the device side keeps (bridged.cpp draws the header).
struct Message {
    uint32_t cmd = 0, arg0 = 0, arg1 = 0;
    std::string payload;
};

constexpr uint32_t word(const char (&id)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
}

void put32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; i++)
        s->push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t get32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

bool sendMessage(int fd, const char (&cmd)[5], uint32_t arg0, uint32_t arg1,
                 const std::string &payload = "", uint32_t magic = 0) {
    std::string m;
    uint32_t sum = 0;
    for (char c : payload)
        sum += static_cast<uint8_t>(c);
    put32(&m, word(cmd));
    put32(&m, arg0);
    put32(&m, arg1);
    put32(&m, static_cast<uint32_t>(payload.size()));
    put32(&m, sum);
    put32(&m, magic ? magic : word(cmd) ^ 0xffffffffu);
    return writeAll(fd, m + payload);
}

// The next message; cmd 0 when the connection ended or a header was wrong.
Message readMessage(int fd) {
    Message m;
    std::string h = readUpTo(fd, 24);
    if (h.size() < 24 || get32(h, 20) != (get32(h, 0) ^ 0xffffffffu))
        return m;
    m.payload = readUpTo(fd, get32(h, 12));
    m.cmd = get32(h, 0);
    m.arg0 = get32(h, 4);
    m.arg1 = get32(h, 8);
    return m;
}

bool readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Whether the user namespace of the test maps `uid` (an unprivileged one maps its maker alone).
bool uidMapped(uid_t uid) {
    std::istringstream map(program::programRead("/proc/self/uid_map"));
    unsigned long inside, outside, count;
    while (map >> inside >> outside >> count)
        if (uid >= inside && uid - inside < count)
            return true;
    return false;
}

std::string nsLink(pid_t pid, const char *kind) {
    char link[128];
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

} // namespace

// The server finds a handset on an emulator port by itself, and one reached by connect as
// HOST:PORT; both list the handset's product, model and device from its properties.
TEST_F(Bridge, ListedOnTheEmulatorPortAndByConnect) {
    handset_.reset(new BridgedHandset(kHandset, kEmulatorPort));
    waitForDevice();
    EXPECT_NE(adb_.device(kEmulator).find(" device product:zelk_s1 model:ZS1 device:zelk "),
              std::string::npos)
        << adb_.device(kEmulator);

    bridgeline::AdbResult c = adb_.run({"connect", "127.0.0.1:5555"});
    EXPECT_NE(c.out.find("connected to 127.0.0.1:5555"), std::string::npos) << c.out;
    waitForDevice("127.0.0.1:5555");
    EXPECT_NE(adb_.device("127.0.0.1:5555").find(" product:zelk_s1 model:ZS1 device:zelk "),
              std::string::npos);
    for (const char *serial : {kEmulator, "127.0.0.1:5555"}) {
        bridgeline::AdbResult r = shell("getprop ro.serialno", serial);
        EXPECT_EQ(r.status, 0) << serial;
        EXPECT_EQ(r.out, std::string(kSerial) + "\r\n") << serial;
    }
}

// The shell is the handset's (its root, its pid namespace, getprop on its properties) and the
// simple one of a 4.4 handset: the terminal's line ends, standard error mixed into standard
// output, no exit status, and the end of the station's input never passed on.
TEST_F(Bridge, ShellRunsInsideTheHandset) {
    handset_.reset(new BridgedHandset(kHandset, kEmulatorPort));
    program::programWrite(handset_->root() + "/data", "marker", "in the handset's root\n");
    waitForDevice();
    const std::string every = "[ro.product.cpu.abi]: [" + kPcAbi +
                              "]\r\n[ro.product.device]: [zelk]\r\n[ro.product.model]: [ZS1]\r\n"
                              "[ro.product.name]: [zelk_s1]\r\n[ro.serialno]: [BRIDGE-0001]\r\n"
                              "[sys.boot_completed]: [1]\r\n";
    const struct {
        const char *cmd;
        std::string out;
    } kCases[] = {
        {"getprop ro.serialno", "BRIDGE-0001\r\n"},
        {"getprop ro.product.cpu.abi", kPcAbi + "\r\n"},
        {"getprop ro.product.model", "ZS1\r\n"},
        {"getprop ro.no.such", "\r\n"},
        {"getprop ro.no.such fallback", "fallback\r\n"},
        {"getprop", every},
        {"echo out; echo err >&2; exit 3", "out\r\nerr\r\n"},
        {"id -u", "0\r\n"},
        {"cat /data/marker", "in the handset's root\r\n"},
        // The handset's own pid namespace: its init is hsroot's.
        {"cat /proc/1/comm", "hsroot\r\n"},
        {"no-such-command", "sh: 1: no-such-command: not found\r\n"},
    };
    for (const auto &c : kCases) {
        bridgeline::AdbResult r = shell(c.cmd);
        EXPECT_EQ(r.status, 0) << c.cmd;
        EXPECT_EQ(r.out, c.out) << c.cmd;
    }
    // The input ends, the shell's cat never learns of it: adb waits on.
    std::string out = adb_.dir() + "/cat";
    pid_t cat = adb_.start({"shell", "cat"}, out, "x\n");
    for (int i = 0; i < 1000 && program::programRead(out).find("x\r\n") == std::string::npos; i++)
        usleep(10000);
    EXPECT_NE(program::programRead(out).find("x\r\n"), std::string::npos)
        << program::programRead(out);
    EXPECT_EQ(AdbServer::finish(cat, 500), -1) << "the end of the input reached the shell";
}

// push and pull keep the bytes, the mode and the time (pull -a); a push makes the missing
// directories; listings; the errors a station meets.
TEST_F(Bridge, PushAndPullRoundTrip) {
    handset_.reset(new BridgedHandset(kHandset, kEmulatorPort));
    waitForDevice();
    std::string local = program::programWrite(adb_.dir(), "file", randomBytes(300000, 7));
    ASSERT_EQ(chmod(local.c_str(), 0751), 0);
    struct timeval times[2] = {{1577934245, 0}, {1577934245, 0}};
    ASSERT_EQ(utimes(local.c_str(), times), 0);

    bridgeline::AdbResult push = adb_.run({"push", local, "/data/local/tmp/dir/file"});
    ASSERT_EQ(push.status, 0) << push.out;
    std::string there = handset_->root() + "/data/local/tmp/dir/file";
    struct stat st;
    ASSERT_EQ(stat(there.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtime, 1577934245);
    EXPECT_EQ(program::programRead(there), program::programRead(local));

    std::string back = adb_.dir() + "/back";
    bridgeline::AdbResult pull = adb_.run({"pull", "-a", "/data/local/tmp/dir/file", back});
    ASSERT_EQ(pull.status, 0) << pull.out;
    ASSERT_EQ(stat(back.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtime, 1577934245);
    EXPECT_EQ(program::programRead(back), program::programRead(local));

    bridgeline::AdbResult ls = adb_.run({"ls", "/data/local/tmp/dir"});
    EXPECT_EQ(ls.status, 0);
    EXPECT_NE(ls.out.find("000081e9 000493e0 5e0d5da5 file\n"), std::string::npos) << ls.out;

    bridgeline::AdbResult missing = adb_.run({"pull", "/data/local/tmp/nope", back});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("remote object '/data/local/tmp/nope' does not exist"),
              std::string::npos)
        << missing.out;
    // Under a file: the handset's error comes back and nothing is left.
    bridgeline::AdbResult under = adb_.run({"push", local, "/data/local/tmp/dir/file/inner"});
    EXPECT_EQ(under.status, 1);
    EXPECT_NE(under.out.find("Not a directory"), std::string::npos) << under.out;
    // The station's next push goes on unharmed.
    EXPECT_EQ(adb_.run({"push", local, "/data/local/tmp/again"}).status, 0);
    EXPECT_EQ(program::programRead(handset_->root() + "/data/local/tmp/again"),
              program::programRead(local));
}

// A forward reaches the handset's own abstract socket (not a same-named one of the station's
// namespace) and its own loopback port, a megabyte each way at once; a name no one holds closes
// the connection; there is no reverse forwarding on a 4.4 handset.
TEST_F(Bridge, ForwardReachesTheHandsetsOwnSockets) {
    handset_.reset(new BridgedHandset(kHandset, kEmulatorPort));
    waitForDevice();
    const std::string name = "bridge_test_sck";
    int inHandset = socketInHandset(handset_->handset(), [&] { return abstractListener(name); });
    ASSERT_GE(inHandset, 0);
    int ours = abstractListener(name);
    ASSERT_GE(ours, 0) << "the station's namespace has a name of its own";

    bridgeline::AdbResult fwd = adb_.run({"forward", "tcp:0", "localabstract:" + name});
    ASSERT_EQ(fwd.status, 0) << fwd.out;
    int port = atoi(fwd.out.c_str());
    ASSERT_GT(port, 0) << fwd.out;
    int station = tcpConnect(port);
    ASSERT_GE(station, 0);
    int handsetSide = acceptWithin(inHandset, 5000);
    ASSERT_GE(handsetSide, 0);
    EXPECT_LT(acceptWithin(ours, 0), 0);

    const size_t kBytes = 1 << 20;
    std::string up = randomBytes(kBytes, 1), down = randomBytes(kBytes, 2);
    std::thread upWriter([&] { writeAll(station, up); });
    std::thread downWriter([&] { writeAll(handsetSide, down); });
    std::string gotUp = readUpTo(handsetSide, kBytes);
    std::string gotDown = readUpTo(station, kBytes);
    upWriter.join();
    downWriter.join();
    EXPECT_TRUE(gotUp == up) << gotUp.size() << " bytes came";
    EXPECT_TRUE(gotDown == down) << gotDown.size() << " bytes came";
    // The station closes: the handset's side sees the end.
    close(station);
    EXPECT_EQ(readUpTo(handsetSide, 1), "");
    close(handsetSide);

    // Its loopback is its own, and up.
    int tcpInHandset = socketInHandset(handset_->handset(), [] { return tcpListener(7100); });
    ASSERT_GE(tcpInHandset, 0);
    fwd = adb_.run({"forward", "tcp:0", "tcp:7100"});
    ASSERT_EQ(fwd.status, 0) << fwd.out;
    station = tcpConnect(atoi(fwd.out.c_str()));
    handsetSide = acceptWithin(tcpInHandset, 5000);
    ASSERT_GE(handsetSide, 0);
    EXPECT_TRUE(writeAll(handsetSide, "hello\n"));
    EXPECT_EQ(readUpTo(station, 6), "hello\n");
    close(station);
    close(handsetSide);

    fwd = adb_.run({"forward", "tcp:0", "localabstract:nobody_listens"});
    ASSERT_EQ(fwd.status, 0) << fwd.out;
    int nobody = atoi(fwd.out.c_str());
    station = tcpConnect(nobody);
    ASSERT_GE(station, 0);
    EXPECT_EQ(readUpTo(station, 1), "");
    close(station);
    EXPECT_EQ(adb_.run({"forward", "--remove", "tcp:" + std::to_string(nobody)}).status, 0);
    EXPECT_EQ(adb_.run({"forward", "--list"}).out.find("nobody_listens"), std::string::npos);

    bridgeline::AdbResult reverse = adb_.run({"reverse", "tcp:7200", "tcp:7200"});
    EXPECT_EQ(reverse.status, 1);
    EXPECT_NE(reverse.out.find("error: closed"), std::string::npos) << reverse.out;
    close(inHandset);
    close(ours);
    close(tcpInHandset);
}

// Unplugged, the handset leaves the server's list and a running shell ends (status 0, as a USB
// unplug ends it); the daemon runs on. Plugged in again, it rejoins and serves as before.
TEST_F(Bridge, UnplugAndPlugInAgain) {
    handset_.reset(new BridgedHandset(kHandset, kEmulatorPort));
    waitForDevice();
    pid_t daemon = handset_->daemon();
    ASSERT_GT(daemon, 0);
    std::string start = started(daemon);
    ASSERT_NE(start, "");
    std::string running = adb_.dir() + "/running";
    pid_t sleeper = adb_.start({"shell", "echo started; sleep 100"}, running);
    for (int i = 0; i < 500 && program::programRead(running).find("started") == std::string::npos;
         i++)
        usleep(10000);
    ASSERT_NE(program::programRead(running).find("started"), std::string::npos);

    handset_->unplug();
    EXPECT_EQ(AdbServer::finish(sleeper, 5000), 0);
    EXPECT_TRUE(adb_.waitFor(kEmulator, "", 5000)) << adb_.device(kEmulator);
    EXPECT_EQ(started(daemon), start) << "the daemon ended with the unplug";

    handset_->plug();
    waitForDevice();
    bridgeline::AdbResult r = shell("getprop ro.serialno");
    EXPECT_EQ(r.out, std::string(kSerial) + "\r\n");
    EXPECT_EQ(started(daemon), start);
    // And once more, the same way.
    handset_->unplug();
    EXPECT_TRUE(adb_.waitFor(kEmulator, "", 5000));
    handset_->plug();
    waitForDevice();
}

// With --shell-user the bridge is a production handset's: its shell, pushes and forwards run as
// the shell user (uid 2000), who may write /data/local/tmp but not /data.
TEST_F(Bridge, ShellUser) {
    if (!uidMapped(2000))
        GTEST_SKIP() << "no uid 2000 in this user namespace (one of root's making has it)";
    handset_.reset(new BridgedHandset(kHandset, kEmulatorPort, {"--shell-user"}));
    waitForDevice();
    EXPECT_EQ(shell("id -u; id -g").out, "2000\r\n2000\r\n");
    std::string local = program::programWrite(adb_.dir(), "file", "data\n");
    EXPECT_EQ(adb_.run({"push", local, "/data/local/tmp/file"}).status, 0);
    struct stat st;
    ASSERT_EQ(stat((handset_->root() + "/data/local/tmp/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2000u);
    bridgeline::AdbResult denied = adb_.run({"push", local, "/data/file"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.out.find("Permission denied"), std::string::npos) << denied.out;
    EXPECT_NE(access((handset_->root() + "/data/file").c_str(), F_OK), 0);
}

// Whatever the bridge started, even a process that left the shell's session, ends with the
// handset; simhandset ends with 0 on SIGTERM and leaves no root behind.
TEST_F(Bridge, EverythingStartedThroughItEndsWithTheHandset) {
    handset_.reset(new BridgedHandset(kHandset, kEmulatorPort));
    waitForDevice();
    std::string ns = nsLink(handset_->handset(), "pid_for_children");
    ASSERT_FALSE(ns.empty());
    // Out of the shell's session, so that the shell's end leaves it running.
    // It has left the session (field 6 of its stat) before the shell ends.
    bridgeline::AdbResult r = shell("setsid sleep 1000 </dev/null >/dev/null 2>&1 & "
                                    "while [ $(cut -d' ' -f6 /proc/$!/stat) = $$ ]; do "
                                    "sleep 0.01; done; echo ok");
    EXPECT_EQ(r.out, "ok\r\n");
    bool escaped = false;
    for (int i = 0; i < 200 && !escaped; i++) {
        for (pid_t pid : processesIn(ns))
            escaped |= program::programRead("/proc/" + std::to_string(pid) + "/cmdline") ==
                       std::string("sleep\0001000\0", 11);
        usleep(10000);
    }
    std::string seen;
    for (pid_t pid : processesIn(ns))
        seen += program::programRead("/proc/" + std::to_string(pid) + "/cmdline") + "\n";
    EXPECT_TRUE(escaped) << seen;
    std::string root = handset_->root();
    EXPECT_EQ(handset_->end(), 0);
    for (int i = 0; i < 200 && !processesIn(ns).empty(); i++)
        usleep(10000);
    seen.clear();
    for (pid_t pid : processesIn(ns))
        seen += program::programRead("/proc/" + std::to_string(pid) + "/cmdline") + "\n";
    EXPECT_EQ(seen, "");
    EXPECT_NE(access(root.c_str(), F_OK), 0) << root;
}

// The device side's own rules, which the station's server does not check: messages before CNXN
// are not taken, nothing of a stream comes before its OKAY, one WRTE at a time per stream, each
// at most the agreed size, CLSE at the output's end and for a service it does not offer, a CLSE
// again ignored; a connection that breaks the protocol is closed, the next one served.
TEST_F(Bridge, WireRules) {
    handset_.reset(new BridgedHandset(kHandset, "0"));
    int fd = tcpConnect(handset_->port());
    ASSERT_GE(fd, 0) << handset_->output();
    ASSERT_TRUE(sendMessage(fd, "OPEN", 1, 0, std::string("shell:echo early", 17)));
    EXPECT_FALSE(readable(fd, 200));
    ASSERT_TRUE(sendMessage(fd, "CNXN", 0x01000001, 1 << 20, "host::features=shell_v2"));
    Message m = readMessage(fd);
    EXPECT_EQ(m.cmd, word("CNXN"));
    EXPECT_EQ(m.arg0, 0x01000001u);
    EXPECT_EQ(m.arg1, 4096u);
    EXPECT_EQ(m.payload, "device::ro.product.name=zelk_s1;ro.product.model=ZS1;"
                         "ro.product.device=zelk;features=");

    ASSERT_TRUE(sendMessage(fd, "OPEN", 7, 0, std::string("shell:head -c 10000 /dev/zero", 30)));
    m = readMessage(fd);
    ASSERT_EQ(m.cmd, word("OKAY"));
    EXPECT_EQ(m.arg1, 7u);
    uint32_t id = m.arg0;
    EXPECT_NE(id, 0u);
    size_t got = 0;
    int writes = 0;
    for (;;) {
        m = readMessage(fd);
        if (m.cmd != word("WRTE"))
            break;
        EXPECT_EQ(m.arg0, id);
        EXPECT_EQ(m.arg1, 7u);
        EXPECT_LE(m.payload.size(), 4096u);
        got += m.payload.size();
        // Nothing more until our OKAY.
        if (++writes == 1) {
            EXPECT_FALSE(readable(fd, 300));
        }
        ASSERT_TRUE(sendMessage(fd, "OKAY", 7, id));
    }
    EXPECT_EQ(m.cmd, word("CLSE"));
    EXPECT_EQ(m.arg0, id);
    EXPECT_EQ(m.arg1, 7u);
    EXPECT_EQ(got, 10000u);
    EXPECT_GE(writes, 3);

    ASSERT_TRUE(sendMessage(fd, "CLSE", 7, id));
    ASSERT_TRUE(sendMessage(fd, "OPEN", 8, 0, std::string("reverse:list-forward", 21)));
    m = readMessage(fd);
    EXPECT_EQ(m.cmd, word("CLSE"));
    EXPECT_EQ(m.arg0, 0u);
    EXPECT_EQ(m.arg1, 8u);

    ASSERT_TRUE(sendMessage(fd, "OKAY", 1, 1, "", 0x12345678));
    EXPECT_EQ(readUpTo(fd, 1), "");
    close(fd);
    fd = tcpConnect(handset_->port());
    ASSERT_TRUE(sendMessage(fd, "CNXN", 0x01000001, 1 << 20, "host::"));
    EXPECT_EQ(readMessage(fd).cmd, word("CNXN"));
    close(fd);
}

// Bridge mode's command line: the bridge or a requester, --shell-user, --no-daemon and
// --offline with the bridge only; the usage names the controls. Nothing is built for a refused
// line.
TEST(SimhandsetBridge, CommandLine) {
    std::string dir = program::programTempDir("/tmp/qvbridgecli.XXXXXX");
    ASSERT_FALSE(dir.empty());
    std::string desc = program::programWrite(dir, "handset.json", kHandset);
    const std::vector<std::string> kRefused[] = {
        {desc},
        {desc, "--bridge"},
        {desc, "--shell-user", "--", "/bin/true"},
        {desc, "--no-daemon", "--", "/bin/true"},
        {desc, "--offline", "--", "/bin/true"},
        {desc, "--bridge", "5555", "--", "/bin/true"},
        {desc, "--bridge", "5555", "--no-such-option"},
    };
    for (const auto &args : kRefused) {
        std::string err = dir + "/err";
        EXPECT_EQ(program::programRun(QV_SIMHANDSET_BIN, args, dir + "/out", err), 125)
            << args.back();
        EXPECT_NE(program::programRead(err).find("--bridge [HOST:]PORT [--shell-user]"),
                  std::string::npos);
    }
    EXPECT_EQ(program::programRun(QV_SIMHANDSET_BIN, {"--help"}, dir + "/out"), 0);
    EXPECT_NE(program::programRead(dir + "/out").find("kill -USR1 PID unplugs the bridge"),
              std::string::npos);
    EXPECT_NE(system(("rm -rf '" + dir + "'").c_str()), -1);
}

// A SIGTERM while the handset is still being built ends it as one after: nothing of the handset
// is left.
TEST(SimhandsetBridge, EndedWhileStarting) {
    bridgeline::loopbackUp();
    std::string dir = program::programTempDir("/tmp/qvbridgecli.XXXXXX");
    ASSERT_FALSE(dir.empty());
    std::string desc = program::programWrite(dir, "handset.json", kHandset);
    std::string record = dir + "/record";
    pid_t sim = fork();
    if (sim == 0) {
        // Not the test's output: a handset left behind would hold it open.
        int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(QV_SIMHANDSET_BIN, "simhandset", desc.c_str(), "--record", record.c_str(), "--bridge",
              "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 1000 && program::programRead(record).empty(); i++)
        usleep(1000);
    ASSERT_FALSE(program::programRead(record).empty());
    kill(sim, SIGTERM);
    EXPECT_EQ(AdbServer::finish(sim, 20000), 0);
    std::istringstream rec(program::programRead(record));
    std::string key, value, root;
    std::vector<pid_t> left; // a group as its negative pid
    while (rec >> key >> value) {
        pid_t pid = atoi(value.c_str());
        if (key == "root")
            root = value;
        else if ((key == "handset" || key == "init") && pid > 0 && !started(pid).empty())
            left.push_back(key == "handset" ? -pid : pid);
    }
    ASSERT_FALSE(root.empty()) << program::programRead(record);
    EXPECT_NE(access(root.c_str(), F_OK), 0) << root;
    EXPECT_TRUE(left.empty());
    // What a failure leaves behind is taken down here: its command line names the root.
    for (pid_t p : left)
        if (program::programRead("/proc/" + std::to_string(p < 0 ? -p : p) + "/cmdline")
                .find(root) != std::string::npos)
            kill(p, SIGKILL);
    std::string rm =
        "rm -rf '" + dir + "' '" + root + "' '" + root + ".init' '" + root + ".requests'";
    EXPECT_EQ(system(rm.c_str()), 0);
}
