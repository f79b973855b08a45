// storm [--seed N] [--seconds S] [--frames N] [--name SOCKET] [--hang-margin-ms MS]
//       [--level-off-ms MS] [--trace] [--expect-pid PID] [--profile FILE]
//
// Plays the engineering-mode server and drives the daemon that connects with a seeded storm of
// request frames over every sub-command 0 to 31: mostly well-formed sequences per device
// (opens, polls, reports, closes, opens without closes, double closes, closes right after a
// radio test or a tone was started), and about a tenth malformed frames (short, a wrong `len`
// or `type`, random bytes, 2048 bytes, trailing bytes). One frame is in flight at a time: the
// next is written only after the reply, since the daemon reads one frame per read.
//
// Each reply is checked for its framing (4 bytes, then exactly that many bytes, at most 2048,
// nothing after them) and its result (-3 to 2048, positive only where the sub-command sends
// data, -1 alone for a frame shorter than a header and for a sub-command without a handler).
// A reply that doesn't come within the daemon's longest wait for that request plus the margin
// (10 s) is a hang. Before the storm every device runs once and everything is closed; after it
// everything is closed again (and the LCD's MIPI switched off once for each MIPI on the storm
// left on), and the daemon's descriptors and threads must come back to the counts of that
// first close within --level-off-ms (30 s: threads a close had to let go of end after its
// reply, such as a keypad reader stalled in its key lookup).
//
// The frames depend on the seed only, never on the replies: a seed gives the same frames on
// every run, and --frames N replays a failing seed up to its failing frame N.
//
// --trace prints each frame (of the warm-up, the closes and the storm) and its result.
//
// Exit status: 0 passed, 1 a check failed, 2 usage or no daemon. --profile is taken and
// ignored (simhandset hands it to every requester it runs).
#include "files.h"
#include "link/daemon_link.h"
#include "link/wait.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kMaxData = 2048;    // the daemon's response area
constexpr int kMaxFrame = 2048;   // the daemon's largest read
constexpr int kLowestResult = -3; // the most negative result a handler gives
constexpr int kConnectMs = 60000; // the daemon's start-up under a sanitizer, on a busy machine

// Sub-commands that send response bytes; the others answer 0 or less.
const std::set<int> kDataSubs = {0, 1, 2, 5, 6, 7, 10, 11, 12, 15, 16, 17, 21, 22};
// Sub-commands with a handler; the others answer -1 alone.
const std::set<int> kServedSubs = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 21, 22};

// The daemon's longest wait in a request of `sub`, milliseconds: its sleeps, retries and
// bounded waits added up (the driver's unload retries 10 x 500 ms, the keypad's key wait and
// its thread's end, the supplicant's command retries and connect tries, the modem's reply).
int longestWaitMs(int sub) {
    switch (sub) {
    case 1:
        return 11000; // key 2 s, input thread 3 s, driver 5.2 s
    case 2:
    case 7:
    case 17:
        return 5500; // driver load, node, unload retries
    case 9:
        return 2000; // the modem's reply 1 s
    case 10:
    case 11:
    case 12:
    case 18:
    case 22:
        return 3000; // tone stop polls, shell commands, charger samples, GPS close probes
    case 15:
        return 5000;
    case 16:
        return 20000; // supplicant: 3 tries 1 s apart per command, connect 5 x 200 ms, event
                      // thread's end 3 s
    default:
        return 1000;
    }
}

// splitmix64: small, and the same sequence on every machine.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    uint8_t byte() { return static_cast<uint8_t>(next()); }
    Bytes bytes(int n) {
        Bytes b(static_cast<size_t>(n));
        for (auto &x : b)
            x = byte();
        return b;
    }
};

struct Frame {
    Bytes bytes;
    const char *kind; // "sequence", "short", "len", "type", "random", "full", "trailing"
};

bool isMipiOff(const Bytes &frame) { return frame.size() > 8 && frame[7] == 2 && frame[8] == 0x12; }

// The frames, from the seed alone.
class Generator {
  public:
    explicit Generator(uint64_t seed) : rng_{seed} {}

    Frame next() {
        if (queue_.empty())
            plan();
        Frame f = queue_.front();
        queue_.erase(queue_.begin());
        return f;
    }

    // Every device once, start to end: what a daemon keeps for its life once used (the mirror
    // file, modules it holds) is there before the first close of everything. No Wi-Fi scan or
    // Bluetooth inquiry: their threads outlive the close for a while.
    static std::vector<Bytes> warmUp() {
        return {{0, 0},          {0, 1},
                {0, 2},          {1, 1},
                {1, 2},          {1, 3},
                {2, 1, 0, 0, 1}, {5, 1},
                {5, 2},          {5, 3},
                {7, 0, 5},       {8},
                {9, 0},          {10, 0, 1},
                {10, 0, 2},      {10, 0, 3, 0},
                {10, 0, 4},      {11, 0, 1, 1},
                {11, 0, 3},      {12, 0, 64},
                {12, 6},         {13, 1, 0, 3, 0xf9},
                {13, 2},         {15, 1},
                {15, 4},         {16, 1},
                {16, 4},         {17, 0x48, 0x10, 1, 0},
                {18, 2},         {18, 1},
                {21, 1},         {22, 1},
                {22, 2},         {22, 3},
                {22, 4}};
    }

    // Closes everything a storm may have left open (never the LCD's MIPI, whose off drops the
    // driver reference of a MIPI on: the storm pairs them itself).
    static std::vector<Bytes> closeAll() {
        return {{0, 2},  {1, 3},  {5, 3},  {10, 0, 4}, {11, 0, 3},
                {13, 2}, {15, 4}, {16, 4}, {18, 1},    {22, 4}};
    }

    // The close after the storm: everything, and a MIPI off for each MIPI on the storm left
    // without one (each holds the driver's node open until its off).
    std::vector<Bytes> lastClose() const {
        std::vector<Bytes> list = closeAll();
        for (int i = 0; i < mipiHeld_; i++)
            list.push_back({2, 0x12});
        return list;
    }

  private:
    void push(const Bytes &subAndPayload, const char *kind = "sequence") {
        Bytes payload(subAndPayload.begin() + 1, subAndPayload.end());
        queue_.push_back({station::buildFrame(subAndPayload[0], payload), kind});
    }

    // open, 0 to 3 middle actions, close: the close left out now and then (an open without a
    // close), doubled now and then, and right after the start as often as not (a close while
    // the test runs).
    void sequence(const Bytes &open, const std::vector<Bytes> &middle, const Bytes &close) {
        push(open);
        int n = rng_.below(4);
        for (int i = 0; i < n && !middle.empty(); i++)
            push(middle[static_cast<size_t>(rng_.below(static_cast<int>(middle.size())))]);
        if (rng_.chance(15))
            return;
        push(close);
        if (rng_.chance(10))
            push(close);
    }

    void plan() {
        if (rng_.chance(20)) {
            malformed();
            return;
        }
        uint8_t d = static_cast<uint8_t>(rng_.below(4)); // audio device
        uint8_t b = rng_.byte();
        switch (rng_.below(21)) {
        case 0:
            push({0, static_cast<uint8_t>(rng_.chance(90) ? 0 : rng_.below(4))});
            if (rng_.chance(10))
                push({0, 2}); // the mirror off again
            break;
        case 1:
            sequence({1, 1}, {{1, 2}}, {1, 3});
            break;
        case 2:
            if (mipiHeld_ > 0 && rng_.chance(30)) {
                push({2, 0x12});
                mipiHeld_--;
            } else if (rng_.chance(50)) {
                push({2, 0x11});
                for (int i = rng_.below(3); i > 0; i--)
                    push({2, 1, rng_.byte(), rng_.byte(), rng_.byte()});
                if (rng_.chance(20))
                    mipiHeld_++; // on without off for now
                else
                    push({2, 0x12});
            } else {
                push({2, static_cast<uint8_t>(rng_.chance(50) ? 1 : 2), rng_.byte(), rng_.byte(),
                      rng_.byte()});
            }
            break;
        case 3: {
            uint8_t sub = static_cast<uint8_t>(5 + rng_.below(2));
            if (rng_.chance(20))
                push({sub, 4, static_cast<uint8_t>(rng_.below(3))});
            else
                sequence({sub, 1}, {{sub, 2}}, {sub, 3});
            break;
        }
        case 4:
            if (rng_.chance(50))
                push({7, 0, b});
            else if (rng_.chance(80))
                push({7, 1, b, static_cast<uint8_t>(rng_.below(2))});
            else
                push({7, 2});
            break;
        case 5:
            push({8});
            break;
        case 6:
            push({9, static_cast<uint8_t>(rng_.below(3))});
            break;
        case 7:
            sequence({10, d, 1}, {{10, d, 2}, {10, d, 3, static_cast<uint8_t>(rng_.below(5))}},
                     {10, d, 4});
            break;
        case 8: {
            Bytes start = {11, d, 1, static_cast<uint8_t>(1 + rng_.below(2))};
            if (rng_.chance(40)) {
                start = {11, d, 2, static_cast<uint8_t>(1 + rng_.below(2))};
                Bytes pcm = rng_.bytes(rng_.below(600));
                start.insert(start.end(), pcm.begin(), pcm.end());
            }
            sequence(start, {}, {11, d, 3});
            break;
        }
        case 9: {
            static const uint8_t kActs[] = {0, 2, 3, 4, 6, 1, 5};
            uint8_t act = kActs[rng_.below(7)];
            push({12, act, static_cast<uint8_t>(act == 3 ? rng_.below(3) : b)});
            break;
        }
        case 10:
            sequence({13, 1, 0, static_cast<uint8_t>(rng_.below(4)), rng_.byte()},
                     {{13, 1, 0, 3, rng_.byte()}, {13, 3}}, {13, 2});
            break;
        case 11:
            sequence({15, 1}, {{15, 2}, {15, 3}, {15, 3}}, {15, 4});
            break;
        case 12:
            sequence({16, 1}, {{16, 2}, {16, 3}, {16, 5}, {16, 3}}, {16, 4});
            break;
        case 13:
            push({17, rng_.chance(50) ? uint8_t{0x48} : b, rng_.chance(50) ? uint8_t{0x10} : b,
                  static_cast<uint8_t>(rng_.below(3)), 0});
            break;
        case 14:
            sequence({18, 2}, {{18, 3}, {18, 2}}, {18, 1});
            break;
        case 15: {
            static const uint8_t kTypes[] = {1, 5, 8, 2, 0};
            push({21, kTypes[rng_.below(5)]});
            break;
        }
        case 16:
            sequence({22, 1}, {{22, 2}, {22, 3}, {22, 3}}, {22, 4});
            break;
        case 17:
            // An action no handler knows.
            push({static_cast<uint8_t>(kServed()[rng_.below(static_cast<int>(kServed().size()))]),
                  static_cast<uint8_t>(0x20 + rng_.below(0xd0)), rng_.byte(), rng_.byte()});
            break;
        default: {
            // A sub-command without a handler.
            static const uint8_t kEmpty[] = {3, 4, 14, 19, 20, 23, 24, 25, 26, 27, 28, 29, 30, 31};
            Bytes f = {kEmpty[rng_.below(14)]};
            Bytes p = rng_.bytes(rng_.below(6));
            f.insert(f.end(), p.begin(), p.end());
            push(f);
            break;
        }
        }
    }

    static const std::vector<int> &kServed() {
        static const std::vector<int> v(kServedSubs.begin(), kServedSubs.end());
        return v;
    }

    // A well-formed frame of any sub-command, the base of most malformed ones.
    Bytes anyFrame() {
        uint8_t sub = static_cast<uint8_t>(rng_.below(32));
        Bytes payload = rng_.bytes(rng_.below(6));
        if (sub == 2 && !payload.empty() && payload[0] == 0x12)
            payload[0] = 0x13;
        return station::buildFrame(sub, payload);
    }

    void malformed() {
        Frame f{{}, ""};
        switch (rng_.below(6)) {
        case 0:
            f = {rng_.bytes(1 + rng_.below(7)), "short"};
            break;
        case 1:
            f = {anyFrame(), "len"};
            {
                uint16_t len = static_cast<uint16_t>(rng_.next());
                f.bytes[4] = static_cast<uint8_t>(len);
                f.bytes[5] = static_cast<uint8_t>(len >> 8);
            }
            break;
        case 2:
            f = {anyFrame(), "type"};
            f.bytes[6] = static_cast<uint8_t>(0x39 + rng_.below(0xff - 0x39));
            break;
        case 3:
            f = {rng_.bytes(8 + rng_.below(kMaxFrame - 8 + 1)), "random"};
            break;
        case 4: {
            f = {anyFrame(), "full"};
            Bytes tail = rng_.bytes(kMaxFrame - static_cast<int>(f.bytes.size()));
            f.bytes.insert(f.bytes.end(), tail.begin(), tail.end());
            f.bytes[4] = static_cast<uint8_t>(kMaxFrame & 0xff);
            f.bytes[5] = static_cast<uint8_t>(kMaxFrame >> 8);
            break;
        }
        default: {
            f = {anyFrame(), "trailing"};
            Bytes tail = rng_.bytes(1 + rng_.below(64));
            f.bytes.insert(f.bytes.end(), tail.begin(), tail.end());
            break;
        }
        }
        // The storm pairs the LCD's MIPI on and off itself: an unpaired off drops the driver's
        // start-up reference.
        if (isMipiOff(f.bytes))
            f.bytes[8] = 0x13;
        queue_.push_back(f);
    }

    Rng rng_;
    std::vector<Frame> queue_;
    int mipiHeld_ = 0;
};

std::string hex(const Bytes &b, size_t max = 48) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    if (b.size() > max)
        s += "... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// What the daemon holds: its descriptors' targets and its threads' names, sorted.
std::multiset<std::string> holdings(pid_t pid) {
    std::multiset<std::string> out;
    std::string p = "/proc/" + std::to_string(pid);
    for (const char *sub : {"/fd", "/task"}) {
        DIR *d = opendir((p + sub).c_str());
        if (!d)
            continue;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string path = p + sub + "/" + e->d_name;
            char text[512];
            ssize_t n = -1;
            if (sub[1] == 'f') {
                n = readlink(path.c_str(), text, sizeof text - 1);
            } else if (FILE *f = fopen((path + "/comm").c_str(), "r")) {
                n = fgets(text, sizeof text, f) ? static_cast<ssize_t>(strcspn(text, "\n")) : -1;
                fclose(f);
            }
            if (n >= 0)
                out.insert(std::string(sub[1] == 'f' ? "descriptor " : "thread ") + e->d_name +
                           " " + std::string(text, static_cast<size_t>(n)));
        }
        closedir(d);
    }
    return out;
}

long vmRssKb(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

struct Levels {
    int fds = -1;
    int threads = -1;
    bool operator==(const Levels &o) const { return fds == o.fds && threads == o.threads; }
};

Levels levels(pid_t pid) {
    std::string p = "/proc/" + std::to_string(pid);
    return {testfiles::countEntries(p + "/fd"), testfiles::countEntries(p + "/task")};
}

class Storm {
  public:
    Storm(station::Server &srv, int marginMs) : srv_(srv), marginMs_(marginMs) {}

    int32_t lastResult() const { return result_; }

    // Sends one frame and checks its reply; an empty string, or what is wrong.
    std::string exchange(const Bytes &frame) {
        station::Status s = srv_.send(frame);
        if (s != station::Status::Ok)
            return std::string("write: ") + srv_.error();
        bool shortFrame = frame.size() < station::kHeaderSize;
        int sub = shortFrame ? -1 : frame[7];
        int64_t deadline =
            station::waitNowMs() + (shortFrame ? 1000 : longestWaitMs(sub)) + marginMs_;
        Bytes head;
        std::string err = readExact(4, deadline, &head);
        if (!err.empty())
            return "result: " + err;
        int32_t result = result_ =
            static_cast<int32_t>(static_cast<uint32_t>(head[0]) | head[1] << 8 | head[2] << 16 |
                                 static_cast<uint32_t>(head[3]) << 24);
        if (result > kMaxData)
            return "framing: the result announces " + std::to_string(result) +
                   " bytes, more than " + std::to_string(kMaxData);
        if (result > 0) {
            Bytes data;
            err = readExact(static_cast<size_t>(result), deadline, &data);
            if (!err.empty())
                return "framing: " + std::to_string(result) + " bytes announced: " + err;
        }
        Bytes extra;
        if (srv_.readRaw(&extra, 4096, 0) == station::Status::Ok)
            return "framing: " + std::to_string(extra.size()) + " bytes after the reply of " +
                   std::to_string(result);
        if (result < kLowestResult)
            return "range: result " + std::to_string(result);
        if ((shortFrame || sub > 31 || !kServedSubs.count(sub)) && result != -1)
            return "range: result " + std::to_string(result) + " where only -1 is right";
        if (result > 0 && !kDataSubs.count(sub))
            return "range: " + std::to_string(result) + " data bytes from sub-command " +
                   std::to_string(sub) + ", which sends none";
        return "";
    }

  private:
    std::string readExact(size_t n, int64_t deadline, Bytes *out) {
        out->clear();
        while (out->size() < n) {
            int64_t left = deadline - station::waitNowMs();
            Bytes part;
            station::Status s =
                srv_.readRaw(&part, n - out->size(), left > 0 ? static_cast<int>(left) : 0);
            if (s == station::Status::Timeout)
                return "hang: " + std::to_string(out->size()) + " of " + std::to_string(n) +
                       " bytes within the daemon's longest wait and " + std::to_string(marginMs_) +
                       " ms";
            if (s != station::Status::Ok)
                return std::string(station::statusName(s)) + ": " + srv_.error();
            out->insert(out->end(), part.begin(), part.end());
        }
        return "";
    }

    station::Server &srv_;
    int marginMs_;
    int32_t result_ = 0;
};

void usage() {
    fprintf(stderr, "usage: storm [--seed N] [--seconds S] [--frames N] [--name SOCKET] "
                    "[--hang-margin-ms MS] [--level-off-ms MS] [--trace] [--expect-pid PID] "
                    "[--profile FILE]\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv) {
    uint64_t seed = static_cast<uint64_t>(time(nullptr));
    double seconds = 60;
    long maxFrames = -1;
    int marginMs = 10000;
    int levelOffMs = 30000;
    pid_t expectPid = 0;
    std::string name = kDaemonSocketName;
    bool trace = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--trace") {
            trace = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        char *end = nullptr;
        if (a == "--seed")
            seed = strtoull(v, &end, 0);
        else if (a == "--seconds")
            seconds = strtod(v, &end);
        else if (a == "--frames")
            maxFrames = strtol(v, &end, 0);
        else if (a == "--hang-margin-ms")
            marginMs = static_cast<int>(strtol(v, &end, 0));
        else if (a == "--level-off-ms")
            levelOffMs = static_cast<int>(strtol(v, &end, 0));
        else if (a == "--expect-pid")
            expectPid = static_cast<pid_t>(strtol(v, &end, 0));
        else if (a == "--name")
            name = v;
        else if (a == "--profile")
            continue;
        else
            usage();
        if (end && (end == v || *end))
            usage();
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    station::Server srv;
    if (srv.listen(name) != station::Status::Ok) {
        fprintf(stderr, "storm: listen: %s\n", srv.error().c_str());
        return 2;
    }
    if (expectPid > 0)
        srv.expectPid(expectPid);
    if (srv.waitDaemon(kConnectMs) != station::Status::Ok || !srv.peer()) {
        fprintf(stderr, "storm: no daemon: %s\n", srv.error().c_str());
        return 2;
    }
    pid_t pid = srv.peer()->pid;
    std::string bound = maxFrames < 0 ? std::to_string(static_cast<int>(seconds)) + " s"
                                      : std::to_string(maxFrames) + " frames";
    printf("storm: seed %llu, %s, daemon pid %d\n", static_cast<unsigned long long>(seed),
           bound.c_str(), pid);

    Storm storm(srv, marginMs);
    long frameNo = 0;
    auto failed = [&](const std::string &what, const Bytes &frame, const char *kind) {
        printf("storm: FAILED at frame %ld (seed %llu, %s frame %s): %s\n", frameNo,
               static_cast<unsigned long long>(seed), kind, hex(frame).c_str(), what.c_str());
        printf("storm: replay: storm --seed %llu --frames %ld\n",
               static_cast<unsigned long long>(seed), frameNo);
        return 1;
    };
    auto all = [&](const std::vector<Bytes> &list, const char *phase) -> std::string {
        for (const Bytes &f : list) {
            Bytes payload(f.begin() + 1, f.end());
            Bytes frame = station::buildFrame(f[0], payload);
            std::string err = storm.exchange(frame);
            if (trace)
                printf("storm: %s %s -> %d\n", phase, hex(frame).c_str(), storm.lastResult());
            if (!err.empty())
                return std::string(phase) + " " + hex(frame) + ": " + err;
        }
        return "";
    };
    // Waits for the levels to come back to `want`; the last levels seen.
    auto levelOff = [&](const Levels &want) {
        Levels now = levels(pid);
        for (int64_t until = station::waitNowMs() + levelOffMs;
             !(now == want) && station::waitNowMs() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            now = levels(pid);
        }
        return now;
    };

    std::string err = all(Generator::warmUp(), "warm-up");
    if (err.empty())
        err = all(Generator::closeAll(), "first close");
    if (!err.empty()) {
        printf("storm: FAILED before the storm (seed %llu): %s\n",
               static_cast<unsigned long long>(seed), err.c_str());
        return 1;
    }
    // Threads that a close lets go of end a moment after its reply: the counts once they have
    // held for a second.
    Levels base = levels(pid);
    for (int64_t stable = station::waitNowMs(), until = station::waitNowMs() + 10000;
         station::waitNowMs() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Levels now = levels(pid);
        if (!(now == base))
            stable = station::waitNowMs(), base = now;
        else if (station::waitNowMs() - stable >= 1000)
            break;
    }
    std::multiset<std::string> held = holdings(pid);
    if (trace)
        for (const auto &h : held)
            printf("storm: holds %s\n", h.c_str());
    long rssBase = vmRssKb(pid);

    Generator gen(seed);
    uint64_t digest = 1469598103934665603ULL; // FNV-1a of every frame, with its length
    long malformed = 0;
    std::set<int> subs;
    int64_t start = station::waitNowMs();
    int64_t end = start + static_cast<int64_t>(seconds * 1000);
    while (maxFrames < 0 ? station::waitNowMs() < end : frameNo < maxFrames) {
        Frame f = gen.next();
        frameNo++;
        for (uint8_t b : f.bytes)
            digest = (digest ^ b) * 1099511628211ULL;
        digest = (digest ^ f.bytes.size()) * 1099511628211ULL;
        if (strcmp(f.kind, "sequence") != 0)
            malformed++;
        if (f.bytes.size() >= station::kHeaderSize && f.bytes[7] < 32)
            subs.insert(f.bytes[7]);
        err = storm.exchange(f.bytes);
        if (trace)
            printf("storm: frame %ld %s %s -> %d\n", frameNo, f.kind, hex(f.bytes).c_str(),
                   storm.lastResult());
        if (!err.empty())
            return failed(err, f.bytes, f.kind);
    }
    double took = (station::waitNowMs() - start) / 1000.0;

    err = all(gen.lastClose(), "last close");
    if (!err.empty()) {
        printf("storm: FAILED after the storm (seed %llu): %s\n",
               static_cast<unsigned long long>(seed), err.c_str());
        return 1;
    }
    Levels last = levelOff(base);
    long rss = vmRssKb(pid);
    bool ok = last == base;
    printf("storm: seed %llu: %ld frames (%ld malformed) in %.1f s over %zu sub-commands, "
           "digest %016llx; descriptors %d -> %d, threads %d -> %d, VmRSS %ld -> %ld kB: %s\n",
           static_cast<unsigned long long>(seed), frameNo, malformed, took, subs.size(),
           static_cast<unsigned long long>(digest), base.fds, last.fds, base.threads, last.threads,
           rssBase, rss, ok ? "passed" : "FAILED");
    if (!ok) {
        printf("storm: FAILED (seed %llu): descriptors or threads not back to the first close's "
               "counts within %d ms\n",
               static_cast<unsigned long long>(seed), levelOffMs);
        std::multiset<std::string> now = holdings(pid);
        for (const auto &h : std::set<std::string>(held.begin(), held.end()))
            if (now.count(h) < held.count(h))
                printf("storm:   gone: %zu x %s\n", held.count(h) - now.count(h), h.c_str());
        for (const auto &h : std::set<std::string>(now.begin(), now.end()))
            if (held.count(h) < now.count(h))
                printf("storm:   new: %zu x %s\n", now.count(h) - held.count(h), h.c_str());
        return 1;
    }
    return 0;
}
