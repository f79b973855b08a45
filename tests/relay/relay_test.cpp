// The relay end to end: a station's client through qvrelay to the real daemon on a simulated
// handset; stations and daemons coming and going, the frames it refuses, the names taken, the
// relay's life (detached, stopped, signalled), the peer checks of both sides, and its build
// identity.
#include "daemon_fixture.h"
#include "program.h"
#include "relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr uid_t kShellUid = 2000;
constexpr uid_t kStranger = 4321;
constexpr int kLineMs = 5000; // a status line or an end, which come at once
constexpr char kConnected[] = "aha, im connect to server.";
constexpr uint32_t kDaemonRead = 2048; // the daemon's largest read: one request frame

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

socklen_t abstractAddress(const char *name, struct sockaddr_un *addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(name);
    memcpy(addr->sun_path + 1, name, n);
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

// A client of an abstract name: its descriptor, or -errno.
int connectTo(const char *name) {
    struct sockaddr_un addr;
    socklen_t len = abstractAddress(name, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len) < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// Whether nobody holds `name`: it can be bound now (and is let go at once).
bool nameFree(const char *name) {
    struct sockaddr_un addr;
    socklen_t len = abstractAddress(name, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0;
    close(fd);
    return bound;
}

// Sized at once: GCC 12 at -O2 takes an insert behind the length for an overflow.
std::vector<uint8_t> withLength(const std::vector<uint8_t> &frame) {
    uint32_t n = static_cast<uint32_t>(frame.size());
    std::vector<uint8_t> out(4 + frame.size());
    for (int i = 0; i < 4; i++)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    std::copy(frame.begin(), frame.end(), out.begin() + 4);
    return out;
}

// One client of the relay's station name, speaking as relay.h says.
class Client {
  public:
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { close(); }

    // Connects and sends the opening word.
    bool open(const char *word = kRelayWordStation) {
        close();
        fd_ = connectTo(kRelayStationName);
        return fd_ >= 0 && sendRaw(std::vector<uint8_t>(word, word + kRelayWordSize));
    }
    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        ended_ = false;
        held_.clear();
    }

    bool sendRaw(const std::vector<uint8_t> &bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool sendFrame(const std::vector<uint8_t> &frame) { return sendRaw(withLength(frame)); }

    // Up to n bytes within the time, fewer when the stream ends or the time runs out.
    std::string read(size_t n, int timeoutMs) {
        int64_t deadline = nowMs() + timeoutMs;
        while (held_.size() < n && fill(deadline)) {
        }
        size_t take = std::min(n, held_.size());
        std::string out(held_.begin(), held_.begin() + static_cast<long>(take));
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(take));
        return out;
    }
    // Up to and with the next line end, or what came before the end or the time-out.
    std::string readLine(int timeoutMs) {
        int64_t deadline = nowMs() + timeoutMs;
        for (;;) {
            auto nl = std::find(held_.begin(), held_.end(), '\n');
            if (nl != held_.end()) {
                std::string out(held_.begin(), nl + 1);
                held_.erase(held_.begin(), nl + 1);
                return out;
            }
            if (!fill(deadline)) {
                std::string out(held_.begin(), held_.end());
                held_.clear();
                return out;
            }
        }
    }
    // A station's first answer: the daemon's hello, or a status line.
    std::string answer(int timeoutMs) {
        int64_t deadline = nowMs() + timeoutMs;
        std::string first = read(kDaemonHelloSize, timeoutMs);
        if (first == kDaemonHello)
            return first;
        held_.insert(held_.begin(), first.begin(), first.end());
        return readLine(static_cast<int>(std::max<int64_t>(0, deadline - nowMs())));
    }

    bool reply(station::Reply *reply, int timeoutMs) {
        int64_t deadline = nowMs() + timeoutMs;
        for (;;) {
            size_t used = 0;
            std::vector<uint8_t> bytes(held_.begin(), held_.end());
            if (station::decodeReply(bytes.data(), bytes.size(), reply, &used) ==
                station::Decode::Complete) {
                held_.erase(held_.begin(), held_.begin() + static_cast<long>(used));
                return true;
            }
            if (!fill(deadline))
                return false;
        }
    }
    // One request as the requester frames it, and its reply.
    station::Reply ask(uint8_t subcmd, const std::vector<uint8_t> &payload) {
        station::Reply r;
        r.result = INT32_MIN;
        EXPECT_TRUE(sendFrame(station::buildFrame(subcmd, payload)));
        EXPECT_TRUE(reply(&r, kReplyMs)) << "no reply to sub-command " << int(subcmd);
        return r;
    }

    // Whether the stream ends within the time; bytes before its end are dropped.
    bool endsWithin(int timeoutMs) {
        int64_t deadline = nowMs() + timeoutMs;
        while (fill(deadline))
            held_.clear();
        return ended_;
    }
    // Whether nothing arrives (and the stream stays up) for `ms`.
    bool quietFor(int ms) {
        fill(nowMs() + ms);
        return held_.empty() && !ended_;
    }

  private:
    // Reads what comes before the deadline: false at the end of the stream or the deadline.
    bool fill(int64_t deadline) {
        if (fd_ < 0 || ended_)
            return false;
        for (;;) {
            int64_t left = deadline - nowMs();
            struct pollfd pfd = {fd_, POLLIN, 0};
            int ret = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left)));
            if (ret < 0 && errno == EINTR)
                continue;
            if (ret <= 0)
                return false;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            held_.insert(held_.end(), buf, buf + n);
            return true;
        }
    }

    int fd_ = -1;
    bool ended_ = false;
    std::vector<char> held_;
};

// The relay program in the foreground, started by the test; its output in files.
class Relay {
  public:
    Relay() : dir_(program::programTempDir("/tmp/relay.XXXXXX")) {}
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    ~Relay() {
        stop();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }

    // Starts it (as `uid` when not -1): true once it said it is ready, false when it ended.
    bool start(uid_t uid = static_cast<uid_t>(-1)) {
        stop();
        status_ = -1;
        std::string out = dir_ + "/out", err = dir_ + "/err";
        // An earlier run's ready line must not pass for this one's.
        unlink(out.c_str());
        unlink(err.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(126);
            // Opened while still root: the build's directory need not be open to the user.
            int exe = ::open(QV_RELAY_BIN, O_RDONLY | O_CLOEXEC);
            if (exe < 0 ||
                (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)))
                _exit(126);
            char name[] = "qvrelay";
            char *av[] = {name, nullptr};
            fexecve(exe, av, environ);
            _exit(127);
        }
        return waitUntil(
                   [&] {
                       return this->out().find(" ready, ") != std::string::npos || wait(0) != -1;
                   },
                   kConnectMs) &&
               status_ == -1;
    }
    // Its exit status once it ended within the time (128 + N for a signal N), -1 while it runs.
    int wait(int timeoutMs) {
        if (pid_ > 0) {
            int64_t deadline = nowMs() + timeoutMs;
            for (;;) {
                int st = 0;
                if (waitpid(pid_, &st, WNOHANG) == pid_) {
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    pid_ = -1;
                    break;
                }
                if (nowMs() >= deadline)
                    break;
                usleep(10000);
            }
        }
        return status_;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return program::programRead(dir_ + "/out"); }
    std::string err() const { return program::programRead(dir_ + "/err"); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A run of the relay program whose output (standard output and error, into one pipe) is read
// to its end: `ended` false when something still held the output after the time.
struct Ran {
    int status = -1;
    std::string out;
    bool ended = false;
};

Ran runRelay(const std::vector<std::string> &args, int timeoutMs = kLineMs) {
    Ran ran;
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return ran;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        std::vector<const char *> av{"qvrelay"};
        for (const auto &a : args)
            av.push_back(a.c_str());
        av.push_back(nullptr);
        execv(QV_RELAY_BIN, const_cast<char **>(av.data()));
        _exit(127);
    }
    close(p[1]);
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        struct pollfd pfd = {p[0], POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, deadline - nowMs()))) <= 0)
            break;
        char buf[512];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) {
            ran.ended = n == 0;
            break;
        }
        ran.out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return ran;
}

std::string versionLine() { return runRelay({"--version"}).out; }

// Runs `body` in a child of another user (as root only), which reports by its exit status
// (0: all held).
int asUser(uid_t uid, const std::function<int()> &body) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(126);
        _exit(body());
    }
    int st = 0;
    waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class RelayTest : public testing::Test {
  protected:
    handset::Handset hs;
    Relay relay;
};

TEST_F(RelayTest, StationRunsRequestsThroughTheRelay) {
    ASSERT_TRUE(relay.start()) << relay.err();
    EXPECT_TRUE(std::regex_match(relay.out(),
                                 std::regex("qvrelay: ready, pid [0-9]+, station @quilvent_relay, "
                                            "daemon @eng_quilvnt_sck\n")))
        << relay.out();
    hs.startDaemon();
    Client station;
    ASSERT_TRUE(station.open());
    ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);

    station::Reply version = station.ask(0, {0});
    std::string text(version.data.begin(), version.data.end());
    EXPECT_EQ(version.result, static_cast<int>(text.size()));
    EXPECT_EQ(text.rfind("Quilvent Version: ", 0), 0u) << text;

    // An unserved sub-command: its -1 and nothing after it.
    station::Reply none = station.ask(0xff, {});
    EXPECT_EQ(none.result, -1);
    EXPECT_TRUE(none.data.empty());
    EXPECT_TRUE(station.quietFor(200));

    // The length and the frame a byte at a time, as a bridge may pass them: the daemon still
    // reads the frame in one read.
    for (uint8_t b : withLength(station::buildFrame(0, {0}))) {
        ASSERT_TRUE(station.sendRaw({b}));
        usleep(20 * 1000);
    }
    station::Reply again;
    ASSERT_TRUE(station.reply(&again, kReplyMs));
    EXPECT_EQ(again.result, version.result);
    EXPECT_EQ(again.data, version.data);
    EXPECT_EQ(hs.countLog("frame too short"), 0);
    EXPECT_TRUE(station.quietFor(200));
    EXPECT_EQ(hs.countLog("error: sck ="), 0);
}

TEST_F(RelayTest, ASecondStationIsRefusedWhileOneIsConnected) {
    ASSERT_TRUE(relay.start()) << relay.err();
    const std::string version = versionLine();
    Client first;
    ASSERT_TRUE(first.open());
    // The first station waits for a daemon, then has its hello: either way it is the one.
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "with the daemon" : "waiting for a daemon");
        if (daemon) {
            hs.startDaemon();
            ASSERT_EQ(first.answer(kConnectMs), kDaemonHello);
        } else {
            EXPECT_TRUE(first.quietFor(300));
        }
        Client second;
        ASSERT_TRUE(second.open());
        EXPECT_EQ(second.answer(kLineMs), kRelayLineBusy);
        EXPECT_TRUE(second.endsWithin(kLineMs));
        // A stop when idle is refused alike; the version is answered all the same.
        Client idle;
        ASSERT_TRUE(idle.open(kRelayWordStopIdle));
        EXPECT_EQ(idle.readLine(kLineMs), kRelayLineBusy);
        EXPECT_TRUE(idle.endsWithin(kLineMs));
        Client ver;
        ASSERT_TRUE(ver.open(kRelayWordVersion));
        EXPECT_EQ(ver.readLine(kLineMs), version);
        EXPECT_TRUE(ver.endsWithin(kLineMs));
    }
    station::Reply reply = first.ask(0, {0});
    EXPECT_GT(reply.result, 0);
    EXPECT_EQ(relay.wait(0), -1);
}

TEST_F(RelayTest, AStationLeavingHandsTheNextOneAFreshDaemonConnection) {
    ASSERT_TRUE(relay.start()) << relay.err();
    hs.startDaemon();
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        Client station;
        ASSERT_TRUE(station.open());
        ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);
        EXPECT_GT(station.ask(0, {0}).result, 0);
        // Mirror on: this connection's requests leave a trace the next station must not need.
        EXPECT_EQ(station.ask(0, {1}).result, 0);
        station.close();
        // The relay's full close: the daemon sees its server hang up and connects again at
        // once (a half close would leave it reading nothing for ever), held for the next.
        ASSERT_TRUE(waitUntil([&] { return hs.countLog(kConnected) == round + 1; }, kConnectMs));
    }
    EXPECT_EQ(hs.countLog("asynRead(): poll() returned  success (1), but with an unexpected "
                          "revents bitmask"),
              3);
    EXPECT_EQ(hs.countLog("error: sck ="), 0); // never a missing or refusing server
    // The held connection's hello is there at once.
    Client next;
    ASSERT_TRUE(next.open());
    int64_t t0 = nowMs();
    ASSERT_EQ(next.answer(kConnectMs), kDaemonHello);
    EXPECT_LT(nowMs() - t0, 1000);
    EXPECT_GT(next.ask(0, {0}).result, 0);
}

TEST_F(RelayTest, AFrameLengthOutOfRangeEndsTheStationsLink) {
    ASSERT_TRUE(relay.start()) << relay.err();
    hs.startDaemon();
    // A length of none ends the link; one over the daemon's read is refused with its line.
    const struct {
        uint32_t length;
        const char *line;
    } cases[] = {{0, ""},
                 {kDaemonRead + 1, kRelayLineFrameTooLarge},
                 {0xffffffffu, kRelayLineFrameTooLarge}};
    int round = 0;
    for (const auto &c : cases) {
        uint32_t length = c.length;
        SCOPED_TRACE(length);
        round++;
        Client station;
        ASSERT_TRUE(station.open());
        ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);
        ASSERT_TRUE(station.sendRaw(
            {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), 0, 0, 0, 0}));
        EXPECT_EQ(station.readLine(kLineMs), c.line);
        EXPECT_TRUE(station.endsWithin(kLineMs));
        ASSERT_TRUE(waitUntil([&] { return hs.countLog(kConnected) == round + 1; }, kConnectMs));
    }
    // Nothing of them reached the daemon, and the next station is served.
    EXPECT_EQ(hs.countLog("rcv cnt = "), 0);
    Client next;
    ASSERT_TRUE(next.open());
    ASSERT_EQ(next.answer(kConnectMs), kDaemonHello);
    EXPECT_GT(next.ask(0, {0}).result, 0);
}

// The daemon reads at most 2048 bytes at once: the largest frame is one request to it, one byte
// more would be two, and every reply after them the answer to the request before. The relay
// refuses that frame whole; the station's link ends, the daemon's connection with it, and the
// next station's replies are its own.
TEST_F(RelayTest, AFrameOverTheDaemonsReadIsRefusedWhole) {
    ASSERT_TRUE(relay.start()) << relay.err();
    hs.startDaemon();
    Client station;
    ASSERT_TRUE(station.open());
    ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);
    // The version's request padded to the daemon's read.
    std::vector<uint8_t> payload(kDaemonRead - station::kHeaderSize, 0);
    station::Reply version = station.ask(0, payload);
    EXPECT_GT(version.result, 0);
    ASSERT_TRUE(waitUntil([&] { return hs.countLog("rcv cnt = 2048") == 1; }, kLineMs));

    payload.push_back(0);
    ASSERT_TRUE(station.sendFrame(station::buildFrame(0, payload)));
    EXPECT_EQ(station.readLine(kLineMs), kRelayLineFrameTooLarge);
    EXPECT_TRUE(station.endsWithin(kLineMs));
    ASSERT_TRUE(waitUntil([&] { return hs.countLog(kConnected) == 2; }, kConnectMs));
    EXPECT_EQ(hs.countLog("rcv cnt = "), 1);
    EXPECT_NE(relay.err().find("refused a frame of 2049 bytes"), std::string::npos) << relay.err();

    Client next;
    ASSERT_TRUE(next.open());
    ASSERT_EQ(next.answer(kConnectMs), kDaemonHello);
    station::Reply again = next.ask(0, {0});
    EXPECT_EQ(again.result, version.result);
    EXPECT_EQ(again.data, version.data);
    station::Reply none = next.ask(0xff, {});
    EXPECT_EQ(none.result, -1);
    EXPECT_TRUE(next.quietFor(200));
    EXPECT_EQ(relay.wait(0), -1);
}

TEST_F(RelayTest, TheDaemonLeavingClosesTheStationsLink) {
    ASSERT_TRUE(relay.start()) << relay.err();
    hs.startDaemon();
    Client station;
    ASSERT_TRUE(station.open());
    ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);
    EXPECT_GT(station.ask(0, {0}).result, 0);

    kill(-hs.daemonPid(), SIGKILL);
    ASSERT_NE(hs.waitDaemonExit(kLineMs), -1);
    EXPECT_TRUE(station.endsWithin(kLineMs));

    // The next station waits for a daemon, and the daemon started again serves it.
    Client next;
    ASSERT_TRUE(next.open());
    EXPECT_TRUE(next.quietFor(300));
    hs.startDaemon();
    ASSERT_EQ(next.answer(kConnectMs), kDaemonHello);
    EXPECT_GT(next.ask(0, {0}).result, 0);
    EXPECT_EQ(relay.wait(0), -1);
}

TEST_F(RelayTest, ANameHeldByAnotherProcessIsRefused) {
    // The engineering-mode server holds the daemon's name.
    {
        station::Server server;
        ASSERT_EQ(server.listen(), station::Status::Ok) << server.error();
        EXPECT_FALSE(relay.start());
        EXPECT_EQ(relay.wait(kLineMs), 2);
        EXPECT_EQ(relay.err(), "qvrelay: @eng_quilvnt_sck is taken: the engineering-mode server "
                               "is running: stop it first\n");
        EXPECT_EQ(relay.out(), "");
        EXPECT_TRUE(nameFree(kRelayStationName)); // what it took, it gave back
    }
    // A relay holds both: the second says so, the first goes on.
    ASSERT_TRUE(relay.start()) << relay.err();
    Relay second;
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.wait(kLineMs), 2);
    EXPECT_EQ(second.err(), "qvrelay: @quilvent_relay is taken: a relay is running already "
                            "(qvrelay --stop ends it)\n");
    Client ver;
    ASSERT_TRUE(ver.open(kRelayWordVersion));
    EXPECT_EQ(ver.readLine(kLineMs), versionLine());
    EXPECT_EQ(relay.wait(0), -1);
}

// The detached relay's pid from its line; 0 when the line is not the ready line.
pid_t readyPid(const std::string &line) {
    std::smatch m;
    if (!std::regex_match(line, m,
                          std::regex("qvrelay: ready, pid ([0-9]+), station @quilvent_relay, "
                                     "daemon @eng_quilvnt_sck\n")))
        return 0;
    return static_cast<pid_t>(std::stol(m[1]));
}

std::string fdTarget(pid_t pid, int fd) {
    char buf[256];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether `pid` has ended (gone, or a zombie waiting for its new parent).
bool processEnded(pid_t pid) {
    std::string stat = program::programRead("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

TEST_F(RelayTest, DetachedItOutlivesTheShellUntilItsStop) {
    Ran detach = runRelay({"--detach"});
    pid_t pid = readyPid(detach.out);
    ASSERT_GT(pid, 0) << detach.out;
    // Ended on every path, by its pid.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (!processEnded(pid))
                kill(pid, SIGKILL);
        }
    } reaper{pid};
    EXPECT_EQ(detach.status, 0);
    // Its output ended with the one line: no process of it holds the shell's descriptors.
    EXPECT_TRUE(detach.ended);
    EXPECT_EQ(getsid(pid), pid);
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(fdTarget(pid, fd), "/dev/null") << fd;

    hs.startDaemon();
    {
        Client station;
        ASSERT_TRUE(station.open());
        ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);
        EXPECT_GT(station.ask(0, {0}).result, 0);
    }
    // A second detach meets the first.
    Ran again = runRelay({"--detach"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.out, "qvrelay: @quilvent_relay is taken: a relay is running already "
                         "(qvrelay --stop ends it)\n");

    Ran stop = runRelay({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "qvrelay: stopped\n");
    // Both names are free when the stop returns.
    EXPECT_TRUE(nameFree(kRelayStationName));
    EXPECT_TRUE(nameFree(kDaemonSocketName));
    EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }, kLineMs));

    Ran none = runRelay({"--stop"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "qvrelay: no relay is running\n");
}

TEST_F(RelayTest, SignalsCloseBothSidesAndEndIt) {
    hs.startDaemon();
    int connects = 0;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(relay.start()) << relay.err();
        Client station;
        ASSERT_TRUE(station.open());
        ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);
        connects++;
        EXPECT_GT(station.ask(0, {0}).result, 0);

        kill(relay.pid(), sig);
        EXPECT_EQ(relay.wait(kLineMs), 0);
        EXPECT_TRUE(station.endsWithin(kLineMs));
        EXPECT_NE(relay.err().find("qvrelay: ending on signal " + std::to_string(sig) + "\n"),
                  std::string::npos)
            << relay.err();
        EXPECT_TRUE(nameFree(kRelayStationName));
        // The daemon's name is free, and the daemon, let go, comes to whoever takes it now.
        station::Server server;
        ASSERT_EQ(server.listen(), station::Status::Ok) << server.error();
        ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
        connects++;
        station::Reply reply;
        EXPECT_EQ(server.request(0, {0}, &reply, kReplyMs), station::Status::Ok) << server.error();
        // The name first, so that the daemon's next connect finds nobody.
        server.closeListener();
        server.closeConnection();
    }
    EXPECT_TRUE(waitUntil([&] { return hs.countLog(kConnected) == connects; }));
    EXPECT_EQ(hs.countLog(kConnected), connects);
}

TEST_F(RelayTest, OpeningWordsAndStopWhenIdle) {
    ASSERT_TRUE(relay.start()) << relay.err();
    Client ver;
    ASSERT_TRUE(ver.open(kRelayWordVersion));
    EXPECT_EQ(ver.readLine(kLineMs), versionLine());
    EXPECT_TRUE(ver.endsWithin(kLineMs));

    Client unknown;
    ASSERT_TRUE(unknown.open("QVRX"));
    EXPECT_EQ(unknown.readLine(kLineMs), kRelayLineUnknown);
    EXPECT_TRUE(unknown.endsWithin(kLineMs));

    // Half a word and gone: the relay goes on.
    int fd = connectTo(kRelayStationName);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "QV", 2, MSG_NOSIGNAL), 2);
    close(fd);

    Client idle;
    ASSERT_TRUE(idle.open(kRelayWordStopIdle));
    EXPECT_EQ(idle.readLine(kLineMs), kRelayLineStopping);
    EXPECT_TRUE(idle.endsWithin(kLineMs));
    EXPECT_TRUE(nameFree(kRelayStationName));
    EXPECT_TRUE(nameFree(kDaemonSocketName));
    EXPECT_EQ(relay.wait(kLineMs), 0);
}

TEST_F(RelayTest, StationsOfOtherUsersAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    ASSERT_TRUE(relay.start()) << relay.err();
    hs.startDaemon();
    int stranger = asUser(kStranger, [] {
        // Refused at its connect: its word may find the relay gone already.
        Client c;
        if (!c.open() && !c.connected())
            return 1;
        if (c.readLine(kLineMs) != kRelayLineStranger)
            return 2;
        return c.endsWithin(kLineMs) ? 0 : 3;
    });
    EXPECT_EQ(stranger, 0);
    EXPECT_NE(relay.err().find("refused a client of uid 4321"), std::string::npos) << relay.err();
    // The bridge's shell user is a station.
    int shell = asUser(kShellUid, [] {
        Client c;
        if (!c.open())
            return 1;
        if (c.answer(kConnectMs) != kDaemonHello)
            return 2;
        station::Reply r = c.ask(0, {0});
        return r.result > 0 ? 0 : 3;
    });
    EXPECT_EQ(shell, 0);
}

TEST_F(RelayTest, ADaemonOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    ASSERT_TRUE(relay.start()) << relay.err();
    // A process of another user on the daemon's name, saying the daemon's hello.
    int fake = asUser(kStranger, [] {
        int fd = connectTo(kDaemonSocketName);
        if (fd < 0)
            return 1;
        // Refused at its connect, its hello may find the relay's end gone already.
        if (send(fd, kDaemonHello, kDaemonHelloSize, MSG_NOSIGNAL) < 0 && errno != EPIPE &&
            errno != ECONNRESET)
            return 1;
        struct pollfd pfd = {fd, POLLIN, 0};
        char c;
        // Closed without a byte (reset, as the hello was left unread).
        return poll(&pfd, 1, kLineMs) == 1 && recv(fd, &c, 1, 0) <= 0 ? 0 : 2;
    });
    EXPECT_EQ(fake, 0);
    EXPECT_NE(relay.err().find("refused a daemon of uid 4321"), std::string::npos) << relay.err();
    // The real one is held and served.
    hs.startDaemon();
    Client station;
    ASSERT_TRUE(station.open());
    ASSERT_EQ(station.answer(kConnectMs), kDaemonHello);
    EXPECT_GT(station.ask(0, {0}).result, 0);
}

TEST_F(RelayTest, ARelayWithoutRootIsRefusedByTheDaemonAndSaysSo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the relay as the shell user";
    ASSERT_TRUE(relay.start(kShellUid)) << relay.err();
    // A station waiting when the daemon refuses the relay, and one coming after.
    Client waiting;
    ASSERT_TRUE(waiting.open());
    hs.startDaemon();
    EXPECT_EQ(waiting.answer(kConnectMs), kRelayLineDaemonRefused);
    EXPECT_TRUE(waiting.endsWithin(kLineMs));
    EXPECT_TRUE(hs.waitForLog("refused server: pid = "));
    EXPECT_GE(hs.countLog("uid = 2000"), 1);
    Client later;
    ASSERT_TRUE(later.open());
    EXPECT_EQ(later.answer(kLineMs), kRelayLineDaemonRefused);
    EXPECT_TRUE(later.endsWithin(kLineMs));
    EXPECT_EQ(relay.wait(0), -1);
}

// The build identity: the digest of the relay's sources as the platform build's Android.mk
// computes it, the same in this build's program (and its static twin in the ARM build).
TEST(RelayBuild, TheVersionNamesTheSourcesDigest) {
    std::string dir = program::programTempDir("/tmp/relaymk.XXXXXX");
    ASSERT_FALSE(dir.empty());
    // Just enough of the platform build to read the module's variables.
    program::programWrite(dir, "show.mk",
                          "$(info SRC $(LOCAL_SRC_FILES))\n$(info CFLAGS $(LOCAL_CFLAGS))\n");
    program::programWrite(dir, "clear.mk", "");
    std::string harness = program::programWrite(
        dir, "harness.mk",
        std::string("my-dir = ") + QV_RELAY_SOURCE_DIR + "\nCLEAR_VARS := " + dir +
            "/clear.mk\nBUILD_EXECUTABLE := " + dir + "/show.mk\ninclude " + QV_RELAY_SOURCE_DIR +
            "/Android.mk\nall: ;\n");
    std::string out = dir + "/make.out";
    ASSERT_EQ(program::programRun("/usr/bin/make", {"-s", "-f", harness}, out), 0)
        << program::programRead(out);
    std::string made = program::programRead(out);
    // As the makefile has it, quoted for the compiler's command line.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made, m, std::regex(R"(-DQVRELAY_BUILD=\\"([0-9a-f]{16})\\")")))
        << made;
    std::string build = m[1];
    // Every source of the directory is the module's.
    std::vector<std::string> sources;
    if (DIR *d = opendir(QV_RELAY_SOURCE_DIR)) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0)
                sources.push_back(name);
        }
        closedir(d);
    }
    std::sort(sources.begin(), sources.end());
    std::string list = "SRC";
    for (const auto &f : sources)
        list += " " + f;
    EXPECT_NE(made.find(list + "\n"), std::string::npos) << made;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);

    std::string want = std::string("qvrelay ") + QV_PROJECT_VERSION + " build " + build + "\n";
    EXPECT_EQ(versionLine(), want);
#ifdef QV_RELAY_STATIC_BIN
    Ran ran;
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            execl(QV_RELAY_STATIC_BIN, "qvrelay", "--version", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        char buf[256];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            ran.out.append(buf, static_cast<size_t>(n));
        close(p[0]);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(ran.out, want);
#endif
}

} // namespace
