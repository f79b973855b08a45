// What a test sequence sees of the run: one request at a time through the runner, the row's
// result, the operator. The sequences (seq_*.cpp, a file per family of tests) only drive
// requests and say what came of them; the runner (runner.cpp) owns the link, the rows and the
// report.
//
// Each sequence leaves the handset as it found it: a close follows only a successful open (a
// keypad close or an LCD MIPI off without its open drops the daemon's own test-driver
// reference), a partial failure is cleaned up, the charger ends with charging enabled.
#pragma once

#include "catalogue.h"
#include "daemon_link.h"
#include "format.h"
#include "profile.h"
#include "record.h"

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace factory {

// The daemon's sub-commands the sequences send.
enum Sub : uint8_t {
    kVersion = 0,
    kKeypad = 1,
    kLcd = 2,
    kGpio = 7,
    kTCard = 8,
    kSim = 9,
    kAudioIn = 10,
    kAudioOut = 11,
    kLkbv = 12,
    kFm = 13,
    kBt = 15,
    kWifi = 16,
    kI2c = 17,
    kCharger = 18,
    kSensor = 21,
    kGps = 22,
};

using Bytes = std::vector<uint8_t>;

inline uint8_t b(int v) { return static_cast<uint8_t>(v); }

// The operator at the station, when one is asked (--ask with a terminal): `ask` judges an
// output no reply can judge (true yes, false no, nullopt no answer within the station's
// time-out), `tell` says what to do ("press volume-up").
struct Operator {
    std::function<std::optional<bool>(const std::string &question, int timeoutMs)> ask;
    std::function<void(const std::string &text)> tell;
};

class Ctx {
  public:
    Ctx(req::Server &srv, const Station &st, const Operator *op) : srv_(srv), st_(st), op_(op) {}

    const Station &station() const { return st_; }
    bool lost() const { return lost_; }
    const std::string &lostWhy() const { return lostWhy_; }
    const std::string &daemonVersion() const { return daemonVersion_; }
    void setDaemonVersion(const std::string &v) { daemonVersion_ = v; }

    // The row the next requests and results belong to.
    void begin(Row *row) { row_ = row; }

    // One request and its reply, kept in the row. False when the link is lost.
    bool ask(uint8_t sub, const Bytes &payload, req::Reply *reply);
    // Polls `sub` with `payload` every poll_ms until `ready` holds or `ms` has passed.
    bool poll(uint8_t sub, const Bytes &payload, int ms, req::Reply *reply,
              const std::function<bool(const req::Reply &)> &ready);

    // The row's result; the first failure of a sequence stands, clean-up steps don't replace
    // it.
    void result(Result r, const std::string &detail);
    void pass(const std::string &d) { result(Result::Pass, d); }
    void fail(const std::string &d) { result(Result::Fail, d); }
    bool failed() const { return row_->result == Result::Fail; }

    // An output that no reply can judge: the operator's answer, or DONE after holding it.
    void judge(const std::string &question, const std::string &detail, int holdMs);
    void tell(const std::string &text);

  private:
    req::Server &srv_;
    const Station &st_;
    const Operator *op_;
    Row *row_ = nullptr;
    bool lost_ = false;
    std::string lostWhy_;
    std::string daemonVersion_;
};

using Sequence = void (*)(Ctx &c, const TestSpec &t);

// Driver and panel (seq_panel.cpp).
void seqVersion(Ctx &c, const TestSpec &t);
void seqLcd(Ctx &c, const TestSpec &t);
void seqGpio(Ctx &c, const TestSpec &t);
void seqI2c(Ctx &c, const TestSpec &t);
void seqLights(Ctx &c, const TestSpec &t);
void seqVibrator(Ctx &c, const TestSpec &t);
void seqFlash(Ctx &c, const TestSpec &t);
void seqHeadset(Ctx &c, const TestSpec &t);
void seqSensor(Ctx &c, const TestSpec &t);
// The keys of a profile, one row each, between one open and one close; `finish` sees each row
// as it ends.
void seqKeys(Ctx &c, const std::vector<const TestSpec *> &keys, std::vector<Row> *rows,
             const std::function<void(Row &)> &finish);

// Media (seq_media.cpp).
void seqAudioOut(Ctx &c, const TestSpec &t);
void seqAudioIn(Ctx &c, const TestSpec &t);
void seqFm(Ctx &c, const TestSpec &t);
void seqCamera(Ctx &c, const TestSpec &t);

// Radios (seq_radio.cpp).
void seqBt(Ctx &c, const TestSpec &t);
void seqWifi(Ctx &c, const TestSpec &t);
void seqGps(Ctx &c, const TestSpec &t);
void seqSim(Ctx &c, const TestSpec &t);

// Storage and power (seq_power.cpp).
void seqCharger(Ctx &c, const TestSpec &t);
void seqTCard(Ctx &c, const TestSpec &t);

} // namespace factory
