// simtester CONFIG [--listen [HOST:]PORT] [--port-file FILE] [--seed N] [--log FILE]
//           [--measure-ms MS] [--frame-us US] [--slow MS] [--down]
//           [--error-on HEADER[@N]]... [--drop-on HEADER[@N]]...
//
// A simulated WLAN tester on a raw SCPI socket, for the station's RF rows: per RF port the
// simulated handset it is cabled to and the port's true path loss. It measures a handset's
// transmission from the state of its WLAN chip (platform/modules/wlanchip.h) and sends frames
// that the chip's receiver counts.
//
// CONFIG (JSON):
//   {"idn": "MAKER,MODEL,SERIAL,FIRMWARE",
//    "ports": [{"port": 1, "handset": ROOT, "loss_db": [[MHZ, DB], ...]}, ...],
//    "noise": {"power_db": SIGMA, "evm_db": SIGMA, "freq_error_ppm": SIGMA,
//              "mask_margin_db": SIGMA},
//    "measure_ms": MS, "frame_us": US}
// A port's handset is its root ("handset": the chip in ROOT/dev/__sim__/wlan), or "record": a
// file of simhandset --record, whose "root" line is read at each use (the handset may start
// after the tester). A port without one is cabled to nothing. The loss between two points of
// the table is interpolated linearly, outside it the nearest point's.
//
// Commands (one line each, ";" between commands of a line; the short or long form of each
// keyword, any case):
//   ROUTe:PORT RF<n> | <n>        the RF port measured and sent to; ROUT:PORT? answers RF<n>
//   CONFigure:WLAN:FREQuency F    the channel's centre frequency (MHz, or with MHZ/GHZ)
//   CONFigure:WLAN:BW B           20 or 40 (MHz), kept (what is measured doesn't depend on it)
//   FETCh:WLAN:POWer?             dBm at the tester: the set power + the handset's offset on
//                                 the channel - the port's loss + noise
//   FETCh:WLAN:EVM?               dB;  FETCh:WLAN:FERRor? ppm;  FETCh:WLAN:MASK? margin dB
//   SOURce:WLAN:SEND LEVEL,COUNT  COUNT frames at LEVEL dBm; the handset's receiver, in rx on
//                                 the frequency, counts each at LEVEL - loss by its sensitivity
//                                 (a frame is lost with the probability 1 / (1 + 9 e^(2(L -
//                                 S))): 10 % at the sensitivity S); the command takes the
//                                 frames' air time (frame_us each)
//   *IDN? *RST *CLS *OPC? *OPC *ESR? SYSTem:ERRor?
// A fetch answers 9.91E37 when the port's handset does not transmit on the configured
// frequency; other numbers are NR3 (-1.234E+01). Errors go to the queue that SYST:ERR? reads:
// -113 "Undefined header" (an unknown command; an unknown query gets no answer), -109 "Missing
// parameter", -104 "Data type error", -222 "Data out of range", -221 "Settings conflict" (a
// fetch or a send before the frequency is configured: a fetch then answers 9.91E37), -200
// "Execution error" (--error-on), -350 "Queue overflow" (more than 16).
//
// One client at a time: a second connection waits (the listening socket's queue) until the
// first has closed. Faults for tests: --down (the port is bound but not listening: connections
// are refused), --slow MS (every answer MS later), --error-on HEADER[@N] (that command, or
// only its Nth time, is done but queues -200), --drop-on HEADER[@N] (that command closes the
// connection instead: a query after half its answer, a command undone). HEADER is written as
// a command is ("FETC:WLAN:POW?", "SOUR:WLAN:SEND"). SIGUSR1 takes the tester down (the
// client's connection closes, the port stops listening), SIGUSR2 brings it up again; SIGTERM
// and SIGINT end it (exit 0).
//
// --listen: 127.0.0.1:5025 by default; port 0 takes a free one, which --port-file FILE names
// once bound. --seed N (1): the noise and the frames lost, the same for the same commands.
// --log FILE: a line per command, "START_MS END_MS RF<n> COMMAND -> ANSWER" (the monotonic
// clock's ms; "-" for no answer), and "MS connect", "MS close" for the client.
#include "signal_pipe.h"
#include "wlanchip.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using Json = nlohmann::json;

namespace {

const char kNoMeasurement[] = "9.91E37";
constexpr size_t kQueueCap = 16;

struct Port {
    std::string handset; // the root
    std::string record;  // or simhandset's record, naming the root
    std::vector<std::pair<double, double>> loss;
};

struct Noise {
    double power = 0.1, evm = 0.3, ferr = 0.2, mask = 0.2;
};

struct Fault {
    std::string header; // canonical
    int nth = 0;        // 0: every time
    int seen = 0;
};

struct Options {
    std::string config, listen = "127.0.0.1:5025", portFile, log;
    uint32_t seed = 1;
    int measureMs = -1, frameUs = -1, slowMs = 0;
    bool down = false;
    std::vector<Fault> errorOn, dropOn;
};

// The tester's settings and the configuration.
struct Tester {
    std::string idn = "Simulated Instruments,WT-SIM,0001,1.0";
    std::map<int, Port> ports;
    Noise noise;
    int measureMs = 20;
    int frameUs = 50;
    int slowMs = 0;
    // The instrument's state.
    int port = 1;
    int freqMhz = 0;
    int bandwidthMhz = 20;
    std::deque<std::string> errors;
    int esr = 0;
    std::mt19937 random;
    FILE *log = nullptr;
};

using demo::sSignalPipe;

int64_t nowMs() { return wlanChipNowMs(); }

void sleepMs(int ms) {
    if (ms > 0)
        usleep(static_cast<useconds_t>(ms) * 1000);
}

std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The keywords: the long form, its short form the upper-case letters.
const char *const kKeywords[] = {"ROUTe", "PORT",   "CONFigure", "WLAN",   "FREQuency",
                                 "BW",    "FETCh",  "POWer",     "EVM",    "FERRor",
                                 "MASK",  "SOURce", "SEND",      "SYSTem", "ERRor"};

// The short form of a keyword in either form, "" when it is none.
std::string shortForm(const std::string &word) {
    std::string w = upper(word);
    for (const char *k : kKeywords) {
        std::string longForm = upper(k), shortOne;
        for (const char *c = k; *c; c++)
            if (isupper(static_cast<unsigned char>(*c)))
                shortOne += *c;
        if (w == longForm || w == shortOne)
            return shortOne;
    }
    return "";
}

struct Command {
    std::string header; // canonical: "FETC:WLAN:POW?", "*IDN?"; "" for an undefined header
    bool query = false;
    std::string args;
    std::string text; // as received
};

// Splits a line into its commands, each header made absolute from the one before.
std::vector<Command> parseLine(const std::string &line) {
    std::vector<Command> out;
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    std::vector<std::string> path; // the previous command's path, its leaf left out
    for (const std::string &raw : parts) {
        Command cmd;
        cmd.text = trim(raw);
        if (cmd.text.empty())
            continue;
        size_t sp = cmd.text.find_first_of(" \t");
        std::string head = cmd.text.substr(0, sp);
        cmd.args = sp == std::string::npos ? "" : trim(cmd.text.substr(sp));
        if (!head.empty() && head.back() == '?') {
            cmd.query = true;
            head.pop_back();
        }
        if (!head.empty() && head[0] == '*') {
            cmd.header = upper(head) + (cmd.query ? "?" : "");
            out.push_back(cmd);
            continue;
        }
        std::vector<std::string> words = head[0] == ':' ? std::vector<std::string>() : path;
        std::stringstream ss(head[0] == ':' ? head.substr(1) : head);
        std::string word;
        bool ok = true;
        std::vector<std::string> given;
        while (std::getline(ss, word, ':')) {
            std::string s = shortForm(word);
            if (s.empty())
                ok = false;
            given.push_back(s);
        }
        words.insert(words.end(), given.begin(), given.end());
        if (ok && !words.empty()) {
            for (size_t i = 0; i < words.size(); i++)
                cmd.header += (i ? ":" : "") + words[i];
            cmd.header += cmd.query ? "?" : "";
            path.assign(words.begin(), words.end() - 1);
        }
        out.push_back(cmd);
    }
    return out;
}

std::string canonical(const std::string &header) {
    std::vector<Command> c = parseLine(header);
    if (c.size() != 1 || c[0].header.empty())
        throw std::runtime_error("\"" + header + "\" is no command of the tester");
    return c[0].header;
}

void pushError(Tester &t, int code, const char *text) {
    if (code <= -100 && code > -200)
        t.esr |= 0x20; // command error
    else if (code <= -200 && code > -300)
        t.esr |= 0x10; // execution error
    else
        t.esr |= 0x08; // device error
    std::string e = std::to_string(code) + ",\"" + text + "\"";
    if (t.errors.size() >= kQueueCap) {
        t.errors.back() = "-350,\"Queue overflow\"";
        return;
    }
    t.errors.push_back(e);
}

// A number with an optional unit suffix (its scale to the default unit), or false.
bool parseNumber(const std::string &text, double &value,
                 const std::map<std::string, double> &units = {}) {
    std::string s = trim(text);
    if (s.empty())
        return false;
    char *end = nullptr;
    value = strtod(s.c_str(), &end);
    if (end == s.c_str())
        return false;
    std::string unit = upper(trim(end));
    if (unit.empty())
        return true;
    auto u = units.find(unit);
    if (u == units.end())
        return false;
    value *= u->second;
    return true;
}

// A setting in MHz (`units` its suffixes) taken when `valid`, else the error queued: a missing,
// unreadable or out of range number.
void setMhz(Tester &t, const std::string &args, const std::map<std::string, double> &units,
            bool (*valid)(double), int *mhz) {
    double value;
    if (args.empty())
        pushError(t, -109, "Missing parameter");
    else if (!parseNumber(args, value, units))
        pushError(t, -104, "Data type error");
    else if (!valid(value))
        pushError(t, -222, "Data out of range");
    else
        *mhz = static_cast<int>(value);
}

// The handset root of a port, "" when nothing is cabled to it.
std::string portRoot(const Port &p) {
    if (!p.handset.empty())
        return p.handset;
    if (p.record.empty())
        return "";
    std::ifstream in(p.record);
    std::string word, value;
    while (in >> word >> value)
        if (word == "root")
            return value;
    return "";
}

double portLoss(const Port &p, double mhz) {
    if (p.loss.empty())
        return 0;
    if (mhz <= p.loss.front().first)
        return p.loss.front().second;
    if (mhz >= p.loss.back().first)
        return p.loss.back().second;
    for (size_t i = 1; i < p.loss.size(); i++)
        if (mhz <= p.loss[i].first) {
            const auto &a = p.loss[i - 1], &b = p.loss[i];
            return a.second + (b.second - a.second) * (mhz - a.first) / (b.first - a.first);
        }
    return p.loss.back().second;
}

double uniform(Tester &t) { return (t.random() + 0.5) / 4294967296.0; }

// Gaussian noise of deviation sigma (Box-Muller on the seeded generator: the same numbers
// with every C++ library).
double gauss(Tester &t, double sigma) {
    double u1 = uniform(t), u2 = uniform(t);
    return sigma * sqrt(-2 * log(u1)) * cos(2 * M_PI * u2);
}

std::string nr3(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3E", v);
    return buf;
}

// What the port's handset transmits at the configured frequency: false when nothing.
bool reading(Tester &t, const std::string &what, std::string &answer) {
    answer = kNoMeasurement;
    if (t.freqMhz == 0) {
        pushError(t, -221, "Settings conflict");
        return false;
    }
    auto p = t.ports.find(t.port);
    std::string root = p == t.ports.end() ? "" : portRoot(p->second);
    if (root.empty())
        return false;
    std::string dir = root + WLANCHIP_DIR;
    WlanChipConfig config;
    wlanChipReadConfig(dir.c_str(), &config);
    WlanChipState state;
    int fd = wlanChipLock(dir.c_str(), &config, &state);
    if (fd < 0)
        return false;
    wlanChipUnlock(fd, &state, 0);
    if (!wlanChipTransmitting(&config, &state, nowMs()) ||
        wlanChipChannelMhz(state.channel) != t.freqMhz)
        return false;
    double v;
    if (what == "POW") {
        int channel = state.channel <= WLANCHIP_MAX_CHANNEL ? state.channel : 0;
        v = state.power + config.txOffsetDb[channel] - portLoss(p->second, t.freqMhz) +
            gauss(t, t.noise.power);
    } else if (what == "EVM") {
        v = config.evmDb + gauss(t, t.noise.evm);
    } else if (what == "FERR") {
        v = config.freqErrorPpm + gauss(t, t.noise.ferr);
    } else {
        v = config.maskMarginDb + gauss(t, t.noise.mask);
    }
    answer = nr3(v);
    return true;
}

// Sends `count` frames at `level` on the configured frequency to the port's handset.
void sendFrames(Tester &t, double level, long count) {
    sleepMs(static_cast<int>((count * t.frameUs + 999) / 1000));
    auto p = t.ports.find(t.port);
    std::string root = p == t.ports.end() ? "" : portRoot(p->second);
    if (root.empty())
        return;
    std::string dir = root + WLANCHIP_DIR;
    WlanChipConfig config;
    wlanChipReadConfig(dir.c_str(), &config);
    WlanChipState state;
    int fd = wlanChipLock(dir.c_str(), &config, &state);
    if (fd < 0)
        return;
    bool listening = state.testMode && state.rx && !config.rxDead &&
                     wlanChipChannelMhz(state.channel) == t.freqMhz;
    double at = level - portLoss(p->second, t.freqMhz);
    // A frame far below the sensitivity isn't even noticed.
    bool heard = at >= config.rxSensitivityDbm - 10;
    if (!listening || !heard) {
        wlanChipUnlock(fd, &state, 0);
        return;
    }
    double lost = 1 / (1 + 9 * exp(2 * (at - config.rxSensitivityDbm)));
    long ok = 0;
    for (long i = 0; i < count; i++)
        ok += uniform(t) >= lost;
    state.rxOk += static_cast<int>(ok);
    state.rxErr += static_cast<int>(count - ok);
    state.fcsFail += static_cast<int>(count - ok);
    state.rssi = static_cast<int>(lround(at));
    wlanChipUnlock(fd, &state, 1);
}

bool matches(std::vector<Fault> &faults, const std::string &header) {
    bool hit = false;
    for (Fault &f : faults)
        if (f.header == header) {
            f.seen++;
            hit = hit || f.nth == 0 || f.seen == f.nth;
        }
    return hit;
}

// Carries out one command: its answer (queries) in `answer`; false when it has none.
bool execute(Tester &t, const Command &c, std::string &answer) {
    const std::string &h = c.header;
    if (h.empty()) {
        pushError(t, -113, "Undefined header");
        return false;
    }
    if (h == "*IDN?") {
        answer = t.idn;
        return true;
    }
    if (h == "*OPC?") {
        answer = "1";
        return true;
    }
    if (h == "*ESR?") {
        answer = std::to_string(t.esr);
        t.esr = 0;
        return true;
    }
    if (h == "*RST") {
        t.port = 1;
        t.freqMhz = 0;
        t.bandwidthMhz = 20;
        return false;
    }
    if (h == "*CLS") {
        t.errors.clear();
        t.esr = 0;
        return false;
    }
    if (h == "*OPC")
        return false;
    if (h == "SYST:ERR?") {
        if (t.errors.empty()) {
            answer = "0,\"No error\"";
        } else {
            answer = t.errors.front();
            t.errors.pop_front();
        }
        return true;
    }
    if (h == "ROUT:PORT?") {
        answer = "RF" + std::to_string(t.port);
        return true;
    }
    if (h == "ROUT:PORT") {
        std::string a = upper(c.args);
        if (a.empty()) {
            pushError(t, -109, "Missing parameter");
            return false;
        }
        if (a.rfind("RF", 0) == 0)
            a = a.substr(2);
        char *end = nullptr;
        long n = strtol(a.c_str(), &end, 10);
        if (a.empty() || *end) {
            pushError(t, -104, "Data type error");
            return false;
        }
        if (!t.ports.count(static_cast<int>(n))) {
            pushError(t, -222, "Data out of range");
            return false;
        }
        t.port = static_cast<int>(n);
        return false;
    }
    if (h == "CONF:WLAN:FREQ?") {
        answer = std::to_string(t.freqMhz);
        return true;
    }
    if (h == "CONF:WLAN:FREQ") {
        setMhz(
            t, c.args, {{"MHZ", 1}, {"GHZ", 1000}, {"KHZ", 1e-3}},
            [](double mhz) {
                return mhz == floor(mhz) && wlanChipChannelOf(static_cast<int>(mhz)) != 0;
            },
            &t.freqMhz);
        return false;
    }
    if (h == "CONF:WLAN:BW?") {
        answer = std::to_string(t.bandwidthMhz);
        return true;
    }
    if (h == "CONF:WLAN:BW") {
        setMhz(
            t, c.args, {{"MHZ", 1}}, [](double mhz) { return mhz == 20 || mhz == 40; },
            &t.bandwidthMhz);
        return false;
    }
    if (h == "FETC:WLAN:POW?" || h == "FETC:WLAN:EVM?" || h == "FETC:WLAN:FERR?" ||
        h == "FETC:WLAN:MASK?") {
        sleepMs(t.measureMs);
        reading(t, h.substr(10, h.size() - 11), answer);
        return true;
    }
    if (h == "SOUR:WLAN:SEND") {
        size_t comma = c.args.find(',');
        double level, count;
        if (c.args.empty() || comma == std::string::npos) {
            pushError(t, -109, "Missing parameter");
        } else if (!parseNumber(c.args.substr(0, comma), level, {{"DBM", 1}}) ||
                   !parseNumber(c.args.substr(comma + 1), count)) {
            pushError(t, -104, "Data type error");
        } else if (level < -120 || level > 10 || count < 1 || count > 1000000 ||
                   count != floor(count)) {
            pushError(t, -222, "Data out of range");
        } else if (t.freqMhz == 0) {
            pushError(t, -221, "Settings conflict");
        } else {
            sendFrames(t, level, static_cast<long>(count));
        }
        return false;
    }
    // A known keyword path that is no command.
    pushError(t, -113, "Undefined header");
    return false;
}

void logLine(Tester &t, const std::string &text) {
    if (!t.log)
        return;
    fprintf(t.log, "%s\n", text.c_str());
    fflush(t.log);
}

bool writeAll(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Serves one line; false when the connection is to close.
bool serveLine(Tester &t, Options &o, int fd, const std::string &line) {
    for (const Command &c : parseLine(line)) {
        int64_t start = nowMs();
        std::string where = "RF" + std::to_string(t.port);
        if (!c.header.empty() && matches(o.dropOn, c.header)) {
            if (c.query) {
                // Half an answer, then the connection goes.
                std::string answer;
                if (c.header == "*IDN?")
                    answer = t.idn;
                else
                    answer = kNoMeasurement;
                writeAll(fd, answer.substr(0, answer.size() / 2));
            }
            logLine(t, std::to_string(start) + " " + std::to_string(nowMs()) + " " + where + " " +
                           c.text + " -> dropped");
            return false;
        }
        std::string answer;
        bool answers = execute(t, c, answer);
        if (!c.header.empty() && matches(o.errorOn, c.header))
            pushError(t, -200, "Execution error");
        if (answers) {
            sleepMs(t.slowMs);
            if (!writeAll(fd, answer + "\n"))
                return false;
        }
        logLine(t, std::to_string(start) + " " + std::to_string(nowMs()) + " " + where + " " +
                       c.text + " -> " + (answers ? answer : "-"));
    }
    return true;
}

int bindPort(const std::string &address, int &port) {
    size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
    std::string p = colon == std::string::npos ? address : address.substr(colon + 1);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    char *end = nullptr;
    long n = strtol(p.c_str(), &end, 10);
    if (p.empty() || *end || n < 0 || n > 65535 ||
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("bad address \"" + address + "\" (HOST:PORT)");
    sa.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : n));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0)
        throw std::runtime_error("can't bind " + address + ": " + strerror(errno));
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

Tester readConfig(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("can't read " + path);
    Json doc = Json::parse(in);
    Tester t;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string &k = it.key();
        if (k == "idn") {
            t.idn = it->get<std::string>();
        } else if (k == "measure_ms") {
            t.measureMs = it->get<int>();
        } else if (k == "frame_us") {
            t.frameUs = it->get<int>();
        } else if (k == "noise") {
            for (auto n = it->begin(); n != it->end(); ++n) {
                double v = n->get<double>();
                if (n.key() == "power_db")
                    t.noise.power = v;
                else if (n.key() == "evm_db")
                    t.noise.evm = v;
                else if (n.key() == "freq_error_ppm")
                    t.noise.ferr = v;
                else if (n.key() == "mask_margin_db")
                    t.noise.mask = v;
                else
                    throw std::runtime_error("noise: no key \"" + n.key() + "\"");
            }
        } else if (k == "ports") {
            for (const Json &p : *it) {
                int n = p.at("port").get<int>();
                if (n < 1 || t.ports.count(n))
                    throw std::runtime_error("port " + std::to_string(n) + ": given twice or < 1");
                Port port;
                for (auto f = p.begin(); f != p.end(); ++f) {
                    if (f.key() == "handset")
                        port.handset = f->get<std::string>();
                    else if (f.key() == "record")
                        port.record = f->get<std::string>();
                    else if (f.key() == "loss_db")
                        for (const Json &pt : *f)
                            port.loss.emplace_back(pt.at(0).get<double>(), pt.at(1).get<double>());
                    else if (f.key() != "port")
                        throw std::runtime_error("port " + std::to_string(n) + ": no key \"" +
                                                 f.key() + "\"");
                }
                for (size_t i = 1; i < port.loss.size(); i++)
                    if (port.loss[i].first <= port.loss[i - 1].first)
                        throw std::runtime_error("port " + std::to_string(n) +
                                                 ": loss_db not in rising frequency");
                t.ports[n] = port;
            }
        } else {
            throw std::runtime_error("no key \"" + k + "\"");
        }
    }
    return t;
}

Fault fault(const std::string &arg) {
    Fault f;
    size_t at = arg.rfind('@');
    f.header = canonical(at == std::string::npos ? arg : arg.substr(0, at));
    if (at != std::string::npos) {
        f.nth = atoi(arg.c_str() + at + 1);
        if (f.nth < 1)
            throw std::runtime_error("\"" + arg + "\": @N counts from 1");
    }
    return f;
}

const char kUsage[] =
    "usage: simtester CONFIG [--listen [HOST:]PORT] [--port-file FILE] [--seed N] [--log FILE]\n"
    "                 [--measure-ms MS] [--frame-us US] [--slow MS] [--down]\n"
    "                 [--error-on HEADER[@N]]... [--drop-on HEADER[@N]]...\n";

Options parseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--listen" && more)
            o.listen = argv[++i];
        else if (a == "--port-file" && more)
            o.portFile = argv[++i];
        else if (a == "--log" && more)
            o.log = argv[++i];
        else if (a == "--seed" && more)
            o.seed = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        else if (a == "--measure-ms" && more)
            o.measureMs = atoi(argv[++i]);
        else if (a == "--frame-us" && more)
            o.frameUs = atoi(argv[++i]);
        else if (a == "--slow" && more)
            o.slowMs = atoi(argv[++i]);
        else if (a == "--down")
            o.down = true;
        else if (a == "--error-on" && more)
            o.errorOn.push_back(fault(argv[++i]));
        else if (a == "--drop-on" && more)
            o.dropOn.push_back(fault(argv[++i]));
        else if (o.config.empty() && a.rfind("--", 0) != 0)
            o.config = a;
        else
            throw std::invalid_argument(a);
    }
    if (o.config.empty())
        throw std::invalid_argument("no CONFIG");
    return o;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    Tester t;
    try {
        o = parseOptions(argc, argv);
    } catch (const std::invalid_argument &) {
        fputs(kUsage, stderr);
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "simtester: %s\n", e.what());
        return 2;
    }
    int listener = -1, port = 0;
    try {
        t = readConfig(o.config);
        listener = bindPort(o.listen, port);
    } catch (const std::exception &e) {
        fprintf(stderr, "simtester: %s\n", e.what());
        return 2;
    }
    if (o.measureMs >= 0)
        t.measureMs = o.measureMs;
    if (o.frameUs >= 0)
        t.frameUs = o.frameUs;
    t.slowMs = o.slowMs;
    t.random.seed(o.seed);
    if (!o.log.empty() && !(t.log = fopen(o.log.c_str(), "a"))) {
        fprintf(stderr, "simtester: can't write %s: %s\n", o.log.c_str(), strerror(errno));
        return 2;
    }
    if (!demo::pipeSignals({SIGINT, SIGTERM, SIGUSR1, SIGUSR2}))
        return 2;
    signal(SIGPIPE, SIG_IGN);

    bool up = !o.down;
    if (up && listen(listener, 8) < 0) {
        perror("simtester: listen");
        return 2;
    }
    if (!o.portFile.empty()) {
        std::string tmp = o.portFile + ".tmp";
        std::ofstream(tmp) << port << "\n";
        rename(tmp.c_str(), o.portFile.c_str());
    }
    int client = -1;
    std::string pending;
    for (;;) {
        struct pollfd p[2] = {{sSignalPipe[0], POLLIN, 0}, {-1, POLLIN, 0}};
        p[1].fd = client >= 0 ? client : (up ? listener : -1);
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 2;
        }
        if (p[0].revents & POLLIN) {
            unsigned char sig = 0;
            if (read(sSignalPipe[0], &sig, 1) != 1)
                continue;
            if (sig == SIGINT || sig == SIGTERM)
                return 0;
            if (sig == SIGUSR1 && up) {
                // Down: the client's connection goes, and the port stops listening (a new
                // socket, bound but not listening, keeps it).
                if (client >= 0) {
                    close(client);
                    client = -1;
                    logLine(t, std::to_string(nowMs()) + " close");
                }
                close(listener);
                int again = port;
                listener = bindPort(o.listen, again);
                up = false;
            } else if (sig == SIGUSR2 && !up) {
                if (listen(listener, 8) == 0)
                    up = true;
            }
            continue;
        }
        if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        if (client < 0) {
            client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                int one = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                pending.clear();
                logLine(t, std::to_string(nowMs()) + " connect");
            }
            continue;
        }
        char buf[4096];
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        bool keep = n > 0;
        if (keep) {
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while (keep && (nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                keep = serveLine(t, o, client, line);
            }
        }
        if (!keep) {
            close(client);
            client = -1;
            logLine(t, std::to_string(nowMs()) + " close");
        }
    }
}
