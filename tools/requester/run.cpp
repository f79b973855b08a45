// The test sequences, their pass rules, and the report. Each sequence leaves the handset as it
// found it: a close follows only a successful open (a keypad close or an LCD MIPI off without
// its open drops the daemon's own test-driver reference), a partial failure is cleaned up, the
// charger ends with charging enabled.
#include "factory.h"

#include <nlohmann/json.hpp>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace factory {

namespace {

// These values go out as the sub-command of a request. The camera's is not listed here:
// testCamera() takes it from the item.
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
using Clock = std::chrono::steady_clock;

// The text is cut at 511 characters plus the terminator, so a long error or detail passed through
// here loses its end. The format attribute makes the compiler check the arguments against the
// format string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Two lowercase digits per byte with no separator: bytes 1 and 255 give "01ff", and an empty
// payload gives an empty string.
std::string hexBytes(const Bytes &b) {
    std::string s;
    for (uint8_t v : b)
        s += fmt("%02x", v);
    return s;
}

// %g drops trailing zeros: 1500 gives "1.5 s" and 30000 gives "30 s".
std::string seconds(int ms) { return fmt("%g s", ms / 1000.0); }

// The state shared by the sequences of one run: the link, the station's limits, the optional
// operator and the row now being filled. It holds references and pointers only, so all of these
// must outlive it. Once lost_ is set it stays set for the rest of the run.
class Ctx {
  public:
    Ctx(req::Server &srv, const Station &st, const Operator *op) : srv_(srv), st_(st), op_(op) {}

    const Station &station() const { return st_; }
    bool lost() const { return lost_; }
    const std::string &lostWhy() const { return lostWhy_; }

    // Must come before any verdict, since result(), failed() and judge() use row_ unchecked. The
    // pointer must stay valid while a sequence runs, so the vector holding the row must not grow
    // meanwhile.
    void begin(Row *row) { row_ = row; }

    // One request and its reply, kept in the row. False when the link is lost.
    bool ask(uint8_t sub, const Bytes &payload, req::Reply *reply) {
        // After a loss nothing more is sent, so sequences can call their clean-up steps without
        // testing the link first.
        if (lost_)
            return false;
        req::Status s = srv_.request(sub, payload, reply, st_.replyMs);
        // Any status but Ok ends the link for the whole run. A refusal by the daemon is not a
        // loss: it arrives as an Ok status with its code in reply->result, which the caller
        // judges.
        if (s != req::Status::Ok) {
            lost_ = true;
            lostWhy_ = fmt("sub-command %u: %s", sub, srv_.error().c_str());
            return false;
        }
        Exchange e;
        e.sub = sub;
        e.payload = payload;
        e.result = reply->result;
        e.data = reply->data;
        // Recorded before the caller judges the reply, so refused requests appear in the report
        // too. Each round of a poll adds an exchange of its own.
        if (row_)
            row_->replies.push_back(e);
        return true;
    }

    // Polls `sub` with `payload` every poll_ms until `ready` holds or `ms` has passed.
    bool poll(uint8_t sub, const Bytes &payload, int ms, req::Reply *reply,
              const std::function<bool(const req::Reply &)> &ready) {
        // False means either a timeout or a lost link, so callers check lost() to tell them apart.
        // After a timeout *reply still holds the last answer, which testGps() uses for its
        // message.
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (!ask(sub, payload, reply))
                return false;
            if (ready(*reply))
                return true;
            // The deadline is checked after a request, so even a limit of 0 ms asks once. The
            // total wait can exceed the limit by one poll interval and the time of the last reply.
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(st_.pollMs));
        }
    }

    // Pass and Done can still be replaced by a later verdict, so a refused clean-up step turns a
    // pass into a failure. After a Fail neither the result nor its detail changes.
    void result(Result r, const std::string &detail) {
        // The first failure of a sequence stands; clean-up steps don't replace it.
        if (row_->result == Result::Fail && r != Result::Fail)
            return;
        if (row_->result == Result::Fail)
            return;
        row_->result = r;
        row_->detail = detail;
    }
    void pass(const std::string &d) { result(Result::Pass, d); }
    void fail(const std::string &d) { result(Result::Fail, d); }
    bool failed() const { return row_->result == Result::Fail; }

    // An output that no reply can judge: the operator's answer, or DONE after holding it.
    void judge(const std::string &question, const std::string &detail, int holdMs) {
        // With a failure on record there is nothing to look at, so neither the question nor the
        // hold takes place.
        if (failed())
            return;
        if (op_ && op_->ask) {
            std::optional<bool> a = op_->ask(row_->name + ": " + question, st_.askMs);
            // Silence is no verdict: an operator who doesn't answer in time leaves the row at
            // Done, not Fail.
            if (!a)
                return result(Result::Done,
                              detail + " (no answer within " + seconds(st_.askMs) + ")");
            if (*a)
                return pass(detail + ", seen by the operator");
            return fail(detail + ", but the operator saw nothing (" + question + " no)");
        }
        // The caller switches the output off as soon as this returns, so the wait is what keeps it
        // on long enough to be noticed or measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        result(Result::Done, detail);
    }

    void tell(const std::string &text) {
        if (op_ && op_->tell)
            op_->tell(text);
    }

  private:
    req::Server &srv_;
    const Station &st_;
    const Operator *op_;
    Row *row_ = nullptr;
    bool lost_ = false;
    std::string lostWhy_;
};

// Keeps the low eight bits only. Callers split wider numbers by shifting first, most significant
// byte first.
uint8_t b(int v) { return static_cast<uint8_t>(v); }

// *version is written only when the daemon returned a line; otherwise it keeps what it held. On a
// lost link the row gets no verdict here, as in the other sequences: finish() in runTests()
// supplies it.
void testVersion(Ctx &c, const Item &it, std::string *version) {
    req::Reply r;
    if (!c.ask(kVersion, {0}, &r))
        return;
    if (r.result <= 0)
        return c.fail(fmt("version: no version line (reply %d)", r.result));
    *version = std::string(r.data.begin(), r.data.end());
    // The reply may end in line breaks, which would split the report line. "abc\r\n" becomes
    // "abc".
    while (!version->empty() && (version->back() == '\n' || version->back() == '\r'))
        version->pop_back();
    c.pass("version: " + *version);
}

// Once MIPI is on there is no early return: a refused value is recorded with fail(), judge() then
// does nothing, and the off request still goes out.
void testLcd(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kLcd, {0x11}, &r))
        return;
    if (r.result != 0)
        return c.fail("lcd: MIPI on failed (test driver not loaded, or the panel did not answer)");
    int v = it.value;
    // The value travels as 24 bits, high byte first: 0x2a00ff is sent as 2a, 00, ff. Bits above
    // the 24th are not sent.
    if (c.ask(kLcd, {1, b(v >> 16), b(v >> 8), b(v)}, &r) && r.result != 0)
        c.fail(fmt("lcd: value 0x%06x not sent to the panel (test driver refused it)", v));
    c.judge("did the panel show the test value?", fmt("lcd: value 0x%06x sent", v), it.holdMs);
    if (c.ask(kLcd, {0x12}, &r) && r.result != 0)
        c.fail("lcd: MIPI off failed (test driver refused it)");
}

// Two forms share this sequence. With a negative id2 the pin `id` is read once and compared with
// `expect`, which must then be set. Otherwise `id` is driven and `id2` must follow it.
void testGpio(Ctx &c, const Item &it) {
    req::Reply r;
    // False means that the link is lost or that the failure is already in the row, so callers just
    // return.
    auto readPin = [&](int pin, int *level) {
        if (!c.ask(kGpio, {0, b(pin)}, &r))
            return false;
        if (r.result != 1 || r.data.size() != 1) {
            c.fail(fmt("%s: reading GPIO %d failed (test driver missing, or no such GPIO)",
                       it.name.c_str(), pin));
            return false;
        }
        *level = r.data[0];
        return true;
    };
    int level = 0;
    if (it.id2 < 0) {
        if (!readPin(it.id, &level))
            return;
        if (level != *it.expect)
            return c.fail(fmt("%s: level %d, expected %d (line stuck, or not wired as the "
                              "profile says)",
                              it.name.c_str(), level, *it.expect));
        return c.pass(fmt("%s: level %d", it.name.c_str(), level));
    }
    // Both levels are needed to find a stuck line: one stuck at 1 passes the first round and fails
    // the second, where 0 is driven. After a pass the driven pin is left at 0.
    for (int drive : {1, 0}) {
        if (!c.ask(kGpio, {1, b(it.id), b(drive)}, &r))
            return;
        if (r.result != 0)
            return c.fail(fmt("%s: driving GPIO %d to %d failed (test driver missing, or no such "
                              "GPIO)",
                              it.name.c_str(), it.id, drive));
        if (!readPin(it.id2, &level))
            return;
        if (level != drive)
            return c.fail(fmt("%s: GPIO %d driven to %d reads %d on GPIO %d (open or shorted "
                              "line)",
                              it.name.c_str(), it.id, drive, level, it.id2));
    }
    c.pass(fmt("%s: GPIO %d follows GPIO %d", it.name.c_str(), it.id2, it.id));
}

// One exchange with nothing to undo. The register value is the second data byte. Without an
// `expect` any value read passes, so the test then shows only that a device answers.
void testI2c(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kI2c, {b(it.id), b(it.id2), b(it.bus), 0}, &r))
        return;
    if (r.result != 2 || r.data.size() != 2)
        return c.fail(fmt("%s: read failed (no device 0x%02x on bus %d, a bus fault, or the test "
                          "driver missing)",
                          it.name.c_str(), it.id, it.bus));
    int v = r.data[1];
    if (it.expect && v != *it.expect)
        return c.fail(fmt("%s = 0x%02x, expected 0x%02x (another device at that address, or a "
                          "wrong register)",
                          it.name.c_str(), v, *it.expect));
    c.pass(fmt("%s = 0x%02x", it.name.c_str(), v));
}

// The daemon's replies give no verdict here; it comes from judge(), so without an operator the row
// ends as Done.
void testLights(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kLkbv, {0, b(it.value)}, &r) || !c.ask(kLkbv, {2, b(it.value2)}, &r))
        return;
    c.judge("did the LCD backlight dim and the keypad backlight light?",
            fmt("lights: LCD backlight at %d, keypad backlight at %d", it.value, it.value2),
            it.holdMs);
    // Back to the screen at full brightness and the keypad backlight off (and released).
    if (c.ask(kLkbv, {0, 255}, &r))
        c.ask(kLkbv, {2, 0}, &r);
}

// The value is sent as a single byte, so it has to fit 0..255. Once judge() returns, a request
// with 0 ends the vibration, even if the requested time has not run out.
void testVibrator(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kLkbv, {3, b(it.value)}, &r))
        return;
    c.judge("did the handset vibrate?", fmt("vibrator: on for %d s", it.value), it.holdMs);
    c.ask(kLkbv, {3, 0}, &r);
}

// A level that was refused needs no switching off, so that path returns at once. After an accepted
// level, the request with 0 is sent whatever the operator answers.
void testFlash(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kLkbv, {4, b(it.value)}, &r))
        return;
    if (r.result != 0)
        return c.fail(fmt("flash: level %d not taken (no flash control file, or it refused "
                          "the write)",
                          it.value));
    c.judge("did the flash light?", fmt("flash: at level %d", it.value), it.holdMs);
    c.ask(kLkbv, {4, 0}, &r);
}

void testHeadset(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kLkbv, {6}, &r))
        return;
    if (r.result != 1 || r.data.size() != 1)
        return c.fail(fmt("headset: no plug state (reply %d)", r.result));
    // 255: the daemon could not read the plug switch.
    if (r.data[0] == 255)
        return c.fail("headset: plug state unknown (no headset switch, or it can't be read)");
    // 0 is unplugged, and any value left after the check for 255 counts as plugged. The
    // expectation is reduced to yes or no in the same way, so the two compare even if their
    // numbers differ.
    bool plugged = r.data[0] != 0;
    std::string state = plugged ? "headset: plugged in" : "headset: not plugged in";
    // Without an expectation there is no right or wrong state, so the row only records what was
    // read.
    if (!it.expect)
        return c.result(Result::Done, state);
    if (plugged != (*it.expect != 0))
        return c.fail(state + (plugged ? " (expected unplugged: a stuck plug switch)"
                                       : " (expected plugged: headset not inserted, or its "
                                         "plug switch broken)"));
    c.pass(state);
}

// The stop request is sent only for a tone that started, and only after judge() has held it or got
// its answer.
void testAudioOut(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kAudioOut, {b(it.id), 1, 0}, &r))
        return;
    if (r.result != 0)
        return c.fail(it.name + ": tone did not start (media server missing, or the output "
                                "refused the track)");
    c.judge("did you hear the tone?", it.name + ": tone played", it.holdMs);
    c.ask(kAudioOut, {b(it.id), 3, 0}, &r);
}

// The root mean square of 16-bit little-endian samples.
double rms(const Bytes &pcm) {
    double sum = 0;
    // An odd last byte is ignored, and with no whole sample the result is 0, which avoids a
    // division by zero.
    size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; i++) {
        // The low byte comes first and the cast restores the sign: bytes 00 80 give -32768.
        int16_t s = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        sum += double(s) * s;
    }
    return n ? sqrt(sum / n) : 0;
}

// Two requests start the recording, then up to four chunks are read and each must lie within
// minLevel..maxLevel. The final request is also sent when the microphone did not open, unlike in
// testAudioOut().
void testAudioIn(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kAudioIn, {b(it.id), 1}, &r) || !c.ask(kAudioIn, {b(it.id), 2}, &r))
        return;
    std::string levels;
    // r was filled by both opening requests, so this judges the second one.
    if (r.result != 0) {
        c.fail(it.name + ": microphone did not open (media server missing, recording not "
                         "permitted, or no such input)");
    } else {
        // The first chunk that fails ends the loop, and the message then names that chunk alone.
        for (int i = 0; i < 4 && !c.failed(); i++) {
            if (!c.ask(kAudioIn, {b(it.id), 3, b(i)}, &r))
                return;
            if (r.result != 400) {
                c.fail(fmt("%s: chunk %d not captured (reply %d: the recorder delivered too "
                           "little)",
                           it.name.c_str(), i, r.result));
                break;
            }
            // Adding 0.5 rounds to the nearest integer. Samples 300 and -400 have a mean square of
            // 125000 and a root of 353.55, so the level is 354. The limits are compared with this
            // rounded value, both ends included.
            int level = static_cast<int>(rms(r.data) + 0.5);
            levels += (levels.empty() ? "" : ", ") + std::to_string(level);
            if (level < it.minLevel || level > it.maxLevel)
                c.fail(fmt("%s: chunk %d level %d outside %d..%d (%s)", it.name.c_str(), i, level,
                           it.minLevel, it.maxLevel,
                           level < it.minLevel ? "microphone silent, blocked or not routed"
                                               : "microphone overdriven, or noise"));
        }
        // Also reached after a failed chunk, where it has no effect because the failure stands.
        c.pass(fmt("%s: levels %s (limits %d..%d)", it.name.c_str(), levels.c_str(), it.minLevel,
                   it.maxLevel));
    }
    c.ask(kAudioIn, {b(it.id), 4}, &r);
}

void testFm(Ctx &c, const Item &it) {
    req::Reply r;
    int f = it.value;
    // The value is sent as 24 bits, high byte first: 97500 is 0x017cdc and goes out as 01, 7c, dc.
    if (!c.ask(kFm, {1, b(f >> 16), b(f >> 8), b(f)}, &r))
        return;
    if (r.result != 0)
        return c.fail(fmt("fm: not tuned to %d (no FM module, the receiver refused the "
                          "frequency, or the audio route failed)",
                          f));
    c.judge("do you hear the station on the headset?", fmt("fm: tuned to %d", f), it.holdMs);
    c.ask(kFm, {2}, &r);
}

void testCamera(Ctx &c, const Item &it) {
    req::Reply r;
    uint8_t sub = b(it.sub);
    // The second reply overwrites the first in r, so the check below judges the entry into test
    // mode and not the request that carries the id.
    if (!c.ask(sub, {4, b(it.id)}, &r) || !c.ask(sub, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail(it.name + ": test mode not entered (no camera library, a test function "
                                "missing from it, or the sensor refused)");
    if (!c.ask(sub, {2}, &r))
        return;
    // A missing image is recorded without returning, so that test mode is still left below.
    if (r.result != 768)
        c.fail(fmt("%s: no image (reply %d: the sensor delivered no frame)", it.name.c_str(),
                   r.result));
    else
        c.pass(it.name + ": 768 image bytes");
    // Leaving test mode is part of the verdict: a refusal here turns the pass above into a
    // failure, but doesn't hide an earlier one.
    if (c.ask(sub, {3}, &r) && r.result != 0)
        c.fail(it.name + ": test mode not left (the camera library refused)");
}

void testSensor(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kSensor, {b(it.id)}, &r))
        return;
    // Success takes both a result of 1 and a single data byte of 0. Any other reply, even a
    // well-formed one with another byte, is a failure.
    if (r.result == 1 && r.data.size() == 1 && r.data[0] == 0)
        return c.pass(it.name + ": activated");
    c.fail(fmt("%s: not activated (no sensors module, no sensor of type %d, or its activation "
               "failed)",
               it.name.c_str(), it.id));
}

// Charging is switched on before the current is checked, since no current could be expected
// otherwise. No clean-up follows because switched on is the state to leave behind, also when the
// current check fails.
void testCharger(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kCharger, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("charger: charging not switched on (no stop-charge switch, or it refused "
                      "the write)");
    if (!c.ask(kCharger, {2}, &r))
        return;
    if (r.result != 0)
        return c.fail("charger: no charge current (charger unplugged, battery full, or the "
                      "current files missing)");
    c.pass("charger: charge current flows");
}

void testBt(Ctx &c, const Item &it) {
    // Without a device in range a good handset would fail, so nothing is sent and the row is a
    // Skip.
    if (c.station().btDevices < 1)
        return c.result(Result::Skip, "bt: the station sees no Bluetooth device");
    req::Reply r;
    if (!c.ask(kBt, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("bt: adapter not switched on (no Bluetooth module, or the stack refused)");
    int ms = c.station().btMs;
    bool found = c.poll(kBt, {2}, ms, &r, [](const req::Reply &x) { return x.result == 0; });
    // No verdict is set here: runTests() fails the row with the link error. A timeout goes on
    // instead, so that the adapter is switched off at the end.
    if (c.lost())
        return;
    if (!found) {
        c.fail("bt: no device found within " + seconds(ms) +
               " (adapter did not come up, inquiry failed, or no device in range)");
    } else if (c.ask(kBt, {3}, &r)) {
        if (r.result != 6 || r.data.size() != 6) {
            c.fail(fmt("bt: inquiry found a device but reported none (reply %d)", r.result));
        } else {
            // The reply holds the address in reverse of the stack's (printed) order.
            std::string a;
            // Printed from data[5] down to data[0], with a colon before every byte but the first.
            for (int k = 5; k >= 0; k--)
                a += fmt("%s%02x", a.empty() ? "" : ":", r.data[k]);
            c.pass("bt: found " + a);
        }
    }
    c.ask(kBt, {4}, &r);
}

void testWifi(Ctx &c, const Item &it) {
    // As with Bluetooth, an empty surrounding proves nothing about the handset, so the radio is
    // left alone.
    if (c.station().accessPoints < 1)
        return c.result(Result::Skip, "wifi: the station sees no access point");
    req::Reply r;
    if (!c.ask(kWifi, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("wifi: not switched on (driver load, supplicant start or its connection "
                      "failed)");
    int ms = c.station().wifiMs;
    bool ready = c.poll(kWifi, {2}, ms, &r, [](const req::Reply &x) { return x.result == 0; });
    if (c.lost())
        return;
    if (!ready) {
        // Results are ready only when a scan found access points; else each poll after a
        // scan's end starts the next.
        c.fail("wifi: no scan results within " + seconds(ms) +
               ": no access point found (scan failed, or none in range)");
    } else if (c.ask(kWifi, {5}, &r)) {
        // A reply reports at most 10 access points.
        int need = c.station().accessPoints < 10 ? c.station().accessPoints : 10;
        // Each access point takes 10 bytes, 6 of address and then 4 of level, so a result of 30
        // means 3 of them. A zero or negative result counts as none.
        int n = r.result > 0 ? r.result / 10 : 0;
        if (n == 0) {
            c.fail("wifi: scan ready but no access point reported (scan failed, or none in "
                   "range)");
        } else {
            // The strongest reported.
            int best = 0;
            int32_t bestLevel = INT32_MIN;
            // The count comes from the result and the bytes from the data, so the second condition
            // stops the walk at the last complete record if the data is shorter.
            for (int i = 0; i < n && size_t(i * 10 + 10) <= r.data.size(); i++) {
                const uint8_t *g = &r.data[i * 10];
                // The level is a signed 32-bit number, low byte first: c4 ff ff ff is -60. The top
                // byte is widened to unsigned before the shift because a set high bit would
                // overflow an int.
                int32_t level =
                    static_cast<int32_t>(g[6] | g[7] << 8 | g[8] << 16 | uint32_t(g[9]) << 24);
                if (level > bestLevel)
                    bestLevel = level, best = i;
            }
            const uint8_t *g = &r.data[best * 10];
            std::string detail =
                fmt("%d access point%s, strongest "
                    "%02x:%02x:%02x:%02x:%02x:%02x at %d",
                    n, n == 1 ? "" : "s", g[0], g[1], g[2], g[3], g[4], g[5], bestLevel);
            // The count decides and the level is only reported. If the station sees 14, need is
            // 10, so 10 reported pass and 9 fail.
            if (n < need)
                c.fail(fmt("wifi: %s; the station sees %d (antenna, or radio weak)", detail.c_str(),
                           need));
            else
                c.pass("wifi: " + detail);
        }
    }
    c.ask(kWifi, {4}, &r);
}

void testGps(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kGps, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("gps: not opened (no GPS module, or its device or interface missing)");
    // After a successful open, a refused start skips the wait but not the close at the end.
    if (c.ask(kGps, {2}, &r) && r.result != 0)
        c.fail("gps: engine not started (its initialisation failed)");
    if (!c.failed()) {
        int ms = c.station().gpsMs;
        int need = it.value;
        // The count is one byte, so a need above 255 can't be met. With a need of 0 the first
        // well-formed reply passes.
        bool enough = c.poll(kGps, {3}, ms, &r, [need](const req::Reply &x) {
            return x.result == 1 && x.data.size() == 1 && x.data[0] >= need;
        });
        if (c.lost())
            return;
        // r is the last reply of the poll. If it is malformed the message reports 0 satellites.
        int seen = r.result == 1 && r.data.size() == 1 ? r.data[0] : 0;
        if (!enough)
            c.fail(fmt("gps: %d satellite%s within %s, %d needed (no sky view, antenna, or "
                       "engine fault)",
                       seen, seen == 1 ? "" : "s", seconds(ms).c_str(), need));
        else
            c.pass(fmt("gps: %d satellites (%d needed)", seen, need));
    }
    c.ask(kGps, {4}, &r);
}

void testSim(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kSim, {b(it.id)}, &r))
        return;
    // The result alone decides. On failure the message names the modem channel as id + 13, so id 0
    // is reported as channel 13.
    if (r.result == 0)
        return c.pass("sim: card present");
    c.fail(fmt("sim: no card reported (no SIM, modem channel %d missing, no answer within 1 s, "
               "or an unexpected answer)",
               it.id + 13));
}

void testTCard(Ctx &c, const Item &it) {
    req::Reply r;
    if (!c.ask(kTCard, {0}, &r))
        return;
    if (r.result == 0)
        return c.pass("tcard: card present");
    c.fail("tcard: no card under the host controller (card missing, or host controller "
           "zelk-sdhci.0 or its block device not found)");
}

// The keys of a profile, one row each, between one open and one close.
void testKeys(Ctx &c, const std::vector<const Item *> &keys, std::vector<Row> *rows,
              const std::function<void(Row &)> &finish) {
    req::Reply r;
    // All rows are added before any pointer into the vector is taken, because growing it could
    // move them. `keys` must not be empty, since the row at `first` is used at once.
    size_t first = rows->size();
    for (const Item *k : keys) {
        Row row;
        row.name = k->name;
        rows->push_back(row);
    }
    auto start = Clock::now();
    // The open request belongs to no key, so its exchange is kept in the first key's row.
    c.begin(&(*rows)[first]);
    bool opened = c.ask(kKeypad, {1}, &r) && r.result == 0;
    for (size_t i = 0; i < keys.size(); i++) {
        Row &row = (*rows)[first + i];
        c.begin(&row);
        // The first key keeps the earlier start, so its time includes opening the keypad.
        if (i > 0)
            start = Clock::now();
        const Item &k = *keys[i];
        if (c.lost()) {
            // If the link broke while opening, the first row gets no verdict here, and finish()
            // turns it into the failure that carries the link error. The keys after it are skips.
            if (i > 0) {
                row.result = Result::Skip;
                row.detail = k.name + ": not run, the link to the daemon is lost";
            }
        } else if (!opened) {
            c.fail(k.name + ": keypad not opened (no \"qmx-keypad\" input device)");
        } else {
            // Drops the first four characters and the last one of the name: "key(UP)" prompts
            // "press UP". The name must have at least four characters, or substr() throws.
            c.tell("press " + k.name.substr(4, k.name.size() - 5));
            int ms = c.station().keyMs;
            // 0xffff stands for no key seen yet. It is replaced only by codes other than 0 and
            // 0xffff, so the failure message can tell a wrong key from no key.
            int last = 0xffff;
            bool seen = c.poll(kKeypad, {2}, ms, &r, [&](const req::Reply &x) {
                // A malformed reply doesn't end the wait; the next poll may bring a good one.
                if (x.result != 6 || x.data.size() != 6)
                    return false;
                int key = x.data[2] << 8 | x.data[3];
                if (key != 0xffff && key != 0)
                    last = key;
                // Other keys don't fail the row. The operator can press a wrong key and still pass
                // by pressing the right one in time.
                return key == k.id;
            });
            if (!c.lost()) {
                if (seen)
                    c.pass(fmt("%s: code %d, row %d, col %d, gpio %d", k.name.c_str(), k.id,
                               r.data[1], r.data[0], r.data[4] << 8 | r.data[5]));
                else if (last != 0xffff)
                    c.fail(fmt("%s: code %d not seen within %s, last key %d (wrong key pressed, "
                               "or the key is wired elsewhere)",
                               k.name.c_str(), k.id, seconds(ms).c_str(), last));
                else
                    c.fail(fmt("%s: code %d not seen within %s, no key at all (key not pressed, "
                               "or stuck)",
                               k.name.c_str(), k.id, seconds(ms).c_str()));
            }
        }
        // One close for the whole group, kept in the last key's row and counted in its time. It
        // must come before finish(), which hands the row to the caller.
        if (opened && i + 1 == keys.size())
            c.ask(kKeypad, {3}, &r);
        row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        finish(row);
    }
}

std::string utcNow() {
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    // The Z is a literal in the format, and it is true because gmtime_r() breaks the time down in
    // UTC.
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

// These words appear both in the printed rows and in the JSON report, so a change here changes
// both outputs.
const char *resultName(Result r) {
    switch (r) {
    case Result::Pass:
        return "PASS";
    case Result::Fail:
        return "FAIL";
    case Result::Done:
        return "DONE";
    case Result::Skip:
        return "SKIP";
    }
    return "?";
}

// Asks for the version, then takes the items in order and gives each a row, also those that can't
// run. onRow is called once per row, when its verdict and time are final. Nothing is retried after
// a link loss.
Report runTests(req::Server &server, const std::vector<Item> &items, const Station &station,
                const Operator *op, const std::function<void(const Row &)> &onRow) {
    Report rep;
    rep.start = utcNow();
    rep.station = station.name;
    // Durations come from the steady clock, so setting the system time during a run doesn't
    // distort them. Only rep.start is wall-clock time.
    auto runStart = Clock::now();
    Ctx c(server, station, op);

    // The version line names the daemon in the report, whether or not it is a row.
    Row identity;
    identity.name = "version";
    c.begin(&identity);
    Item versionItem;
    // Also the first use of the link: if it fails here, every item below becomes a skip. A reply
    // without a version line doesn't stop the run; rep.version just stays empty.
    testVersion(c, versionItem, &rep.version);
    identity.seconds = std::chrono::duration<double>(Clock::now() - runStart).count();

    auto finish = [&](Row &row) {
        // Sequences return without a verdict when the link breaks, and some already have a Pass or
        // Done when it breaks during clean-up. Both become failures here, while a failure found
        // earlier keeps its own detail.
        if (c.lost() && row.result != Result::Fail && row.result != Result::Skip) {
            row.result = Result::Fail;
            row.detail = row.name + ": link to the daemon lost (" + c.lostWhy() + ")";
        }
        if (onRow)
            onRow(row);
    };

    for (size_t i = 0; i < items.size(); i++) {
        const Item &it = items[i];
        if (c.lost()) {
            Row row;
            row.name = it.name;
            row.result = Result::Skip;
            row.detail = it.name + ": not run, the link to the daemon is lost";
            rep.rows.push_back(row);
            if (onRow)
                onRow(rep.rows.back());
            continue;
        }
        if (it.test == "keypad") {
            std::vector<const Item *> keys;
            // Neighbouring keypad items share one open and one close. Keypad items separated by
            // another test form a group of their own and open the keypad again.
            while (i < items.size() && items[i].test == "keypad")
                keys.push_back(&items[i++]);
            // The inner loop stops one past the group and the for loop adds one more. With keypad
            // items at 3, 4 and 5, i is 6 here, goes back to 5, and the next round starts at 6.
            i--;
            testKeys(c, keys, &rep.rows, finish);
            continue;
        }
        rep.rows.push_back(Row());
        // The reference and the pointer given to begin() stay valid because no row is added before
        // this one is finished.
        Row &row = rep.rows.back();
        row.name = it.name;
        auto start = Clock::now();
        c.begin(&row);
        if (it.test == "version") {
            // Copies the row filled before the loop, with its replies and time, so the daemon is
            // not asked twice. The time is therefore not overwritten below.
            row = identity;
        } else if (it.test == "lcd") {
            testLcd(c, it);
        } else if (it.test == "gpio") {
            testGpio(c, it);
        } else if (it.test == "i2c") {
            testI2c(c, it);
        } else if (it.test == "lights") {
            testLights(c, it);
        } else if (it.test == "vibrator") {
            testVibrator(c, it);
        } else if (it.test == "flash") {
            testFlash(c, it);
        } else if (it.test == "headset") {
            testHeadset(c, it);
        } else if (it.test == "audio-out") {
            testAudioOut(c, it);
        } else if (it.test == "audio-in") {
            testAudioIn(c, it);
        } else if (it.test == "fm") {
            testFm(c, it);
        } else if (it.test == "camera") {
            testCamera(c, it);
        } else if (it.test == "sensors") {
            testSensor(c, it);
        } else if (it.test == "charger") {
            testCharger(c, it);
        } else if (it.test == "bt") {
            testBt(c, it);
        } else if (it.test == "wifi") {
            testWifi(c, it);
        } else if (it.test == "gps") {
            testGps(c, it);
        } else if (it.test == "sim") {
            testSim(c, it);
        } else if (it.test == "tcard") {
            testTCard(c, it);
        }
        if (it.test != "version")
            row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        finish(row);
    }
    rep.seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
    rep.linkLost = c.lost();
    rep.linkError = c.lostWhy();
    return rep;
}

std::string rowLine(const Row &row) {
    // Fixed widths keep the details of successive rows in one column: 3.14159 prints as "   3.14".
    // The whole line passes through fmt() and its length limit, while the JSON report takes the
    // detail directly.
    return fmt("%-4s %7.2f s  %s", resultName(row.result), row.seconds, row.detail.c_str());
}

std::string summaryLine(const Report &rep) {
    int n[4] = {0, 0, 0, 0};
    // The result is used as an index, so Pass, Fail, Done and Skip must have the values 0 to 3 in
    // this order. reportJson() relies on the same.
    for (const auto &r : rep.rows)
        n[static_cast<int>(r.result)]++;
    std::string s = fmt("%zu tests: %d passed, %d failed, %d done, %d skipped in %.2f s",
                        rep.rows.size(), n[0], n[1], n[2], n[3], rep.seconds);
    if (rep.linkLost)
        s += "; link to the daemon lost: " + rep.linkError;
    return s;
}

std::string reportJson(const Report &rep) {
    using Json = nlohmann::ordered_json;
    // The ordered type keeps keys in the order they are assigned, so reordering these statements
    // reorders the report.
    Json doc;
    doc["profile"] = {{"name", rep.profileName}, {"sha256", rep.profileHash}};
    doc["station"] = rep.station;
    doc["serial"] = rep.serial;
    doc["daemon"] = rep.version;
    doc["start"] = rep.start;
    doc["seconds"] = rep.seconds;
    Json tests = Json::array();
    int n[4] = {0, 0, 0, 0};
    for (const auto &r : rep.rows) {
        n[static_cast<int>(r.result)]++;
        Json replies = Json::array();
        // Payload and data are binary, so they are written as hex text, in the order the requests
        // were made.
        for (const auto &e : r.replies)
            replies.push_back({{"subcommand", e.sub},
                               {"payload", hexBytes(e.payload)},
                               {"result", e.result},
                               {"data", hexBytes(e.data)}});
        tests.push_back({{"name", r.name},
                         {"result", resultName(r.result)},
                         {"seconds", r.seconds},
                         {"detail", r.detail},
                         {"replies", replies}});
    }
    doc["tests"] = tests;
    doc["summary"] = {{"passed", n[0]}, {"failed", n[1]}, {"done", n[2]}, {"skipped", n[3]}};
    // link_lost is always present, but link_error only after a loss, so a reader of the report
    // must treat it as optional.
    doc["link_lost"] = rep.linkLost;
    if (rep.linkLost)
        doc["link_error"] = rep.linkError;
    // dump(2) indents by two spaces, and it throws if a string in the report is not valid UTF-8.
    return doc.dump(2) + "\n";
}

// A lost link outranks failed rows, because the run is then incomplete: one failure plus a loss
// gives 2, not 3. Done and Skip rows don't count against the run, so 0 doesn't mean that
// everything was tested.
int exitStatus(const Report &rep) {
    if (rep.linkLost)
        return 2;
    for (const auto &r : rep.rows)
        if (r.result == Result::Fail)
            return 3;
    return 0;
}

} // namespace factory
