// The WLAN RF rows. Each runs the handset's RF tool through the run's shell, one command a run
// of the tool ("wlrf IFACE COMMAND ..."), its exit status and its "ret: " line checked; the
// transmitter's and the receiver's rows take the line's tester for their measurements, one slot
// at a time. Whatever ends a row (a failure, a tester fault, an abort, a lost link), it stops the
// chip's test mode on its way out; a run's cold start stops it too.
#include "run/seq_wlan.h"

#include "link/trim.h"
#include "model/json_reader.h"
#include "run/rf.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>

namespace station {

// --- the tool's answers ---

WlrfAnswer wlrfAnswer(const std::string &output) {
    WlrfAnswer a;
    std::string rest;
    size_t from = 0;
    while (from < output.size()) {
        size_t nl = output.find('\n', from);
        std::string line = output.substr(from, nl == std::string::npos ? nl : nl - from);
        from = nl == std::string::npos ? output.size() : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.compare(0, 8, "qv-exit=") == 0) {
            char *end = nullptr;
            long n = strtol(line.c_str() + 8, &end, 10);
            if (end != line.c_str() + 8 && *end == '\0')
                a.status = static_cast<int>(n);
            continue;
        }
        size_t ret = line.find("ret: ");
        if (!a.hasRet && ret != std::string::npos && line.size() >= ret + 5 + 4 &&
            line.compare(line.size() - 4, 4, ":end") == 0) {
            a.hasRet = true;
            a.ret = line.substr(ret + 5, line.size() - 4 - ret - 5);
            while (!a.ret.empty() && a.ret.back() == ' ')
                a.ret.pop_back();
            continue;
        }
        if (!line.empty())
            rest += (rest.empty() ? "" : "; ") + line;
    }
    a.text = rest;
    return a;
}

std::string wlrfCommand(const std::string &tool, const std::string &iface,
                        const std::string &words) {
    return tool + " " + iface + " " + words + "; echo qv-exit=$?";
}

double packetErrorRate(long received, long sent) {
    if (sent <= 0)
        return 1;
    double per = 1 - static_cast<double>(received) / static_cast<double>(sent);
    return per < 0 ? 0 : per;
}

bool testerNumber(const std::string &text, double *value, bool *none) {
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r'))
        t.pop_back();
    size_t lead = t.find_first_not_of(' ');
    t = lead == std::string::npos ? "" : t.substr(lead);
    if (t.empty() || t.find_first_not_of("+-.0123456789eE") != std::string::npos)
        return false;
    char *end = nullptr;
    double v = strtod(t.c_str(), &end);
    if (*end != '\0' || !isfinite(v))
        return false;
    *none = v >= 9.9e37;
    *value = v;
    return true;
}

namespace {

// --- the profile's entries ---

Limits readLimits(Reader &r, const char *key, Limits fallback, bool required) {
    const Json *v = r.array(key, required);
    if (!v)
        return fallback;
    auto side = [](const Json &j, bool *ok) -> std::optional<double> {
        if (j.is_null())
            return std::nullopt;
        if (!j.is_number())
            *ok = false;
        return j.is_number() ? std::optional<double>(j.get<double>()) : std::nullopt;
    };
    bool ok = v->size() == 2;
    Limits l;
    if (ok) {
        l.first = side((*v)[0], &ok);
        l.second = side((*v)[1], &ok);
    }
    if (!ok || (!l.first && !l.second) || (l.first && l.second && *l.first > *l.second)) {
        r.fault(key, "expected limits [LOW, HIGH] (either null for none; LOW <= HIGH)");
        return fallback;
    }
    return l;
}

std::vector<int> readChannels(Reader &r, const char *key) {
    std::vector<int> out;
    const Json *v = r.array(key, true);
    for (size_t i = 0; v && i < v->size() && r.ok(); i++) {
        const Json &c = (*v)[i];
        if (!c.is_number_integer() || channelMhz(c.get<int>()) == 0)
            r.fault(key, "expected WLAN channels (1..14, 32..177)");
        else
            out.push_back(c.get<int>());
    }
    if (v && v->empty())
        r.fault(key, "expected at least one channel");
    return out;
}

WlanCommon readCommon(Reader &r) {
    WlanCommon s;
    s.iface = r.text("iface", false).value_or(s.iface);
    if (s.iface.compare(0, 4, "wlan") != 0 ||
        s.iface.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
        r.fault("iface", "expected a WLAN interface name (\"wlan0\")");
    s.rate = r.integer("rate", 0, 1000, false);
    s.power = r.integer("power", 0, 1000, false);
    s.bandwidthMhz = r.integer("bandwidth_mhz", 20, 40, false);
    if (s.bandwidthMhz && *s.bandwidthMhz != 20 && *s.bandwidthMhz != 40)
        r.fault("bandwidth_mhz", "expected 20 or 40");
    s.preamble = r.integer("preamble", 0, 255, false);
    s.guardInterval = r.integer("guard_interval", 0, 255, false);
    return s;
}

std::string commonText(const WlanCommon &s) {
    std::string t = s.iface;
    if (s.rate)
        t += fmt(", rate %d", *s.rate);
    if (s.power)
        t += fmt(", power %d", *s.power);
    if (s.bandwidthMhz)
        t += fmt(", %d MHz", *s.bandwidthMhz);
    if (s.preamble)
        t += fmt(", preamble %d", *s.preamble);
    if (s.guardInterval)
        t += fmt(", guard interval %d", *s.guardInterval);
    return t;
}

std::string limitsPair(const Limits &l) {
    return fmt("[%s, %s]", l.first ? fmt("%g", *l.first).c_str() : "-",
               l.second ? fmt("%g", *l.second).c_str() : "-");
}

void parseWlanSelf(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    WlanSelfParams p;
    p.set = readCommon(r);
    p.channel = r.integer("channel", 1, 177, false).value_or(p.channel);
    if (channelMhz(p.channel) == 0)
        r.fault("channel", "expected a WLAN channel (1..14, 32..177)");
    p.txCount = r.integer("tx_count", 1, 1000000, false).value_or(p.txCount);
    out->push_back(makeSpec(test, test, p));
}

std::string describeWlanSelf(const TestSpec &t) {
    const auto &p = paramsOf<WlanSelfParams>(t);
    return fmt("%s, channel %d, tx_count %d", commonText(p.set).c_str(), p.channel, p.txCount);
}

void parseWlanTx(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    WlanTxParams p;
    p.set = readCommon(r);
    std::vector<int> channels = readChannels(r, "channels");
    p.powerDbm = readLimits(r, "power_dbm", {}, true);
    p.evmDb = readLimits(r, "evm_db", {std::nullopt, -25.0}, false);
    p.ferrPpm = readLimits(r, "ferr_ppm", {-25.0, 25.0}, false);
    p.maskDb = readLimits(r, "mask_db", {0.0, std::nullopt}, false);
    for (int c : channels) {
        p.channel = c;
        out->push_back(makeSpec(test, fmt("%s[%d]", test.c_str(), c), p));
    }
}

std::string describeWlanTx(const TestSpec &t) {
    const auto &p = paramsOf<WlanTxParams>(t);
    return fmt("%s, channel %d, power_dbm %s, evm_db %s, ferr_ppm %s, mask_db %s",
               commonText(p.set).c_str(), p.channel, limitsPair(p.powerDbm).c_str(),
               limitsPair(p.evmDb).c_str(), limitsPair(p.ferrPpm).c_str(),
               limitsPair(p.maskDb).c_str());
}

void parseWlanRx(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    WlanRxParams p;
    p.set = readCommon(r);
    std::vector<int> channels = readChannels(r, "channels");
    std::vector<double> levels;
    if (const Json *v = r.array("levels_dbm", true)) {
        for (const Json &l : *v) {
            if (!l.is_number() || l.get<double>() < -120 || l.get<double>() > 0) {
                r.fault("levels_dbm", "expected levels in dBm (-120..0)");
                break;
            }
            levels.push_back(l.get<double>());
        }
        if (v->empty())
            r.fault("levels_dbm", "expected at least one level");
    }
    p.frames = r.integer("frames", 1, 1000000, false).value_or(p.frames);
    std::optional<double> per = r.number("per_max", false);
    if (per && (*per < 0 || *per > 1))
        r.fault("per_max", "expected a rate 0..1");
    p.perMax = per.value_or(p.perMax);
    if (r.has("rssi_dbm"))
        p.rssiDbm = readLimits(r, "rssi_dbm", {}, true);
    for (int c : channels) {
        for (double l : levels) {
            p.channel = c;
            p.levelDbm = l;
            out->push_back(makeSpec(test, fmt("%s[%d:%g]", test.c_str(), c, l), p));
        }
    }
}

std::string describeWlanRx(const TestSpec &t) {
    const auto &p = paramsOf<WlanRxParams>(t);
    return fmt("%s, channel %d, level %g dBm, frames %d, per_max %g%s", commonText(p.set).c_str(),
               p.channel, p.levelDbm, p.frames, p.perMax,
               p.rssiDbm.first || p.rssiDbm.second ? (", rssi_dbm " + limitsPair(p.rssiDbm)).c_str()
                                                   : "");
}

// --- the row's side of the chip and the tester ---

// One RF row: the chip taken for it (in the order the rows asked), the tool run, the tester
// taken and given back; on its way out the test mode stopped and both given back.
class RfRow {
  public:
    RfRow(Ctx &c, const std::string &iface) : c_(c), rf_(c.rf()), iface_(iface) {}
    ~RfRow() { end(); }

    // The chip's turn: the row goes into the background's wait first (the run goes on), then
    // waits for the rows of this handset before it. False: the row must stop.
    bool takeChip() {
        c_.firstPause();
        double waited = 0;
        chip_ = rf_->chip.take(c_.abortFd(), &waited);
        // Asked whether or not the turn came: an abort that ended the wait is the row's stop.
        bool go = c_.carryOn();
        return chip_ && go;
    }

    // `wlrf IFACE WORDS`: true with its "ret: " text when it exited 0 with one; else the row
    // fails saying what came.
    bool tool(const std::string &words, std::string *ret = nullptr) {
        if (!c_.carryOn())
            return false;
        if (words == "start")
            started_ = true;
        AdbResult r = run(words, c_.station().replyMs, c_.abortFd());
        WlrfAnswer a = wlrfAnswer(r.out);
        std::string what = c_.rowName() + ": wlrf " + words;
        if (!c_.carryOn())
            return false;
        if (r.status != 0 || a.status == -1) {
            c_.fail(what + ": the handset's shell did not run it to its end" +
                    (r.out.empty() ? std::string() : " (" + shortName(trimmed(r.out)) + ")"));
            return false;
        }
        if (a.status != 0 || !a.hasRet) {
            std::string said = a.hasRet ? "ret: " + a.ret : a.text.empty() ? "nothing" : a.text;
            c_.fail(
                fmt("%s: exit status %d (%s)", what.c_str(), a.status, shortName(said).c_str()));
            return false;
        }
        if (ret)
            *ret = a.ret;
        return true;
    }

    // A command answered by "ret: status N": true for status 0.
    bool set(const std::string &words) {
        std::string ret;
        if (!tool(words, &ret))
            return false;
        int status = 0;
        char tail = 0;
        if (sscanf(ret.c_str(), "status %d%c", &status, &tail) != 1) {
            c_.fail(c_.rowName() + ": wlrf " + words + ": answered \"" + shortName(ret) +
                    "\", not a status");
            return false;
        }
        if (status != 0) {
            c_.fail(fmt("%s: wlrf %s: the driver answered status %d", c_.rowName().c_str(),
                        words.c_str(), status));
            return false;
        }
        return true;
    }

    // The settings the row names (and the channel), each through its command.
    bool configure(int channel, const WlanCommon &s) {
        if (!set(fmt("set_channel %d", channel)))
            return false;
        if (s.rate && !set(fmt("set_rate %d", *s.rate)))
            return false;
        if (s.power && !set(fmt("set_tx_power %d", *s.power)))
            return false;
        if (s.bandwidthMhz && !set(fmt("set_bandwidth %d", *s.bandwidthMhz == 40 ? 1 : 0)))
            return false;
        if (s.preamble && !set(fmt("set_preamble %d", *s.preamble)))
            return false;
        return !s.guardInterval || set(fmt("set_guard_interval %d", *s.guardInterval));
    }

    // The tester's turn, its wait kept; false (the run ends as the station's) without a tester.
    bool takeTester() {
        double waited = 0;
        Tester &t = *rf_->setup.tester;
        tester_ = t.take(c_.abortFd(), &waited);
        waited_ += waited;
        if (!c_.carryOn() || !tester_)
            return false;
        // A tester that did not answer at the line's start is asked who it is now.
        std::string why;
        if (t.idn().empty() && !t.identify(&why)) {
            testerFault(why);
            return false;
        }
        c_.attribute("tester", t.idn());
        return true;
    }
    void giveTester() {
        if (tester_)
            rf_->setup.tester->give();
        tester_ = false;
    }
    double waited() const { return waited_; }

    // The tester's fault: the run ends, the station's cause.
    void testerFault(const std::string &why) {
        giveTester();
        c_.stationFault(why);
    }

    // The test mode stopped (when started), the tester and the chip given back.
    void end() {
        giveTester();
        if (started_) {
            started_ = false;
            // Sent whatever stopped the row, an abort at once too: a handset left transmitting
            // would disturb the slots beside it. Its answer is not judged.
            run("stop", 5000, -1);
        }
        if (chip_)
            rf_->chip.give();
        chip_ = false;
    }

  private:
    AdbResult run(const std::string &words, int ms, int abortFd) {
        return rf_->setup.shell(wlrfCommand(rf_->setup.wlrf, iface_, words), ms, abortFd);
    }

    Ctx &c_;
    RfRun *rf_;
    std::string iface_;
    bool chip_ = false, tester_ = false, started_ = false;
    double waited_ = 0;
};

// The tester's values for a channel of a row.
TemplateValues testerValues(const RfRun &rf, int channel, const WlanCommon &s) {
    TemplateValues v;
    v["port"] = std::to_string(rf.setup.testerPort);
    v["channel"] = std::to_string(channel);
    v["freq_mhz"] = std::to_string(channelMhz(channel));
    v["bandwidth_mhz"] = std::to_string(s.bandwidthMhz.value_or(20));
    v["rate"] = std::to_string(s.rate.value_or(0));
    return v;
}

// The reason a row can't run (its kind's SKIP), "" when it can: no shell to the handset, or
// (`tester`) no tester.
std::string rfMissing(Ctx &c, bool tester) {
    if (!c.rf())
        return c.rowName() + ": the run has no shell to the handset for its RF tool";
    if (tester && !c.rf()->setup.tester)
        return c.rowName() + ": the station has no tester (\"tester\" in its file)";
    return "";
}

// The slot's path loss at the channel; false (the run ends as the station's) without it.
bool lossAt(Ctx &c, int channel, double *db) {
    const RfSetup &s = c.rf()->setup;
    std::string slot = s.slot.empty() ? std::string("the run's slot") : "slot " + s.slot;
    if (!s.pathLoss) {
        c.stationFault(slot + " has no path loss table (\"path_loss_db\" in the station file)");
        return false;
    }
    if (!pathLossAt(*s.pathLoss, channelMhz(channel), db)) {
        c.stationFault(fmt("%s: %d MHz (channel %d) is outside its path loss table (%g..%g MHz)",
                           slot.c_str(), channelMhz(channel), channel,
                           s.pathLoss->points.front().first, s.pathLoss->points.back().first));
        return false;
    }
    return true;
}

void keepRfIdentity(Ctx &c) {
    const RfSetup &s = c.rf()->setup;
    if (s.pathLoss)
        c.attribute("path_loss_sha256", s.pathLoss->sha256);
}

// A tester row's start: the chip taken, the slot's loss at the channel, the test mode started with
// the row's settings. False: the row must stop.
bool rfRowBegin(Ctx &c, RfRow &rf, int channel, const WlanCommon &set, double *loss) {
    if (!rf.takeChip())
        return false;
    keepRfIdentity(c);
    if (!lossAt(c, channel, loss))
        return false;
    return rf.set("start") && rf.configure(channel, set);
}

// The tester taken (its wait measured), the row's channel selected and configured on it. False:
// the row must stop.
bool testerReady(Ctx &c, RfRow &rf, const TemplateValues &v) {
    if (!rf.takeTester())
        return false;
    c.measure("tester_wait_s", rf.waited(), "s");
    Tester &tester = *c.rf()->setup.tester;
    std::string why;
    if (!tester.command("select", v, &why, c.abortFd()) ||
        !tester.command("configure", v, &why, c.abortFd())) {
        rf.testerFault(why);
        return false;
    }
    return true;
}

std::optional<double> lo(const Limits &l) { return l.first; }
std::optional<double> hi(const Limits &l) { return l.second; }

// --- the rows ---

void seqWlanSelf(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<WlanSelfParams>(t);
    std::string missing = rfMissing(c, false);
    if (!missing.empty())
        return c.result(Result::Skip, missing);
    RfRow rf(c, p.set.iface);
    if (!rf.takeChip())
        return;
    // The handset's own address, as its system has it for the interface (read before the test
    // mode starts).
    AdbResult own = c.rf()->setup.shell("cat /sys/class/net/" + p.set.iface + "/address",
                                        c.station().replyMs, c.abortFd());
    std::string address = trimmed(own.out);
    if (!c.carryOn())
        return;
    if (own.status != 0 || address.size() != 17)
        return c.fail(c.rowName() + ": the handset's own address of " + p.set.iface +
                      " could not be read (" + shortName(address) + ")");
    c.attribute("address", address);
    if (!rf.set("start"))
        return;
    std::string ret;
    if (!rf.set(fmt("set_channel %d", p.channel)) || !rf.tool("get_channel", &ret))
        return;
    c.measure("channel", atoi(ret.c_str()), "", p.channel, p.channel);
    int rate = p.set.rate.value_or(0);
    if (p.set.rate && (!rf.set(fmt("set_rate %d", rate)) || !rf.tool("get_rate", &ret)))
        return;
    if (p.set.rate)
        c.measure("rate", atoi(ret.c_str()), "", rate, rate);
    if (p.set.power) {
        int a = -1, b = -1;
        if (!rf.set(fmt("set_tx_power %d", *p.set.power)) || !rf.tool("get_tx_power", &ret))
            return;
        if (sscanf(ret.c_str(), "level_a:%d,level_b:%d", &a, &b) != 2)
            return c.fail(c.rowName() + ": wlrf get_tx_power: answered \"" + shortName(ret) + "\"");
        c.measure("tx_power", a, "", *p.set.power, *p.set.power);
    }
    if (!rf.tool("get_mac", &ret))
        return;
    std::string mac = ret.compare(0, 5, "mac: ") == 0 ? trimmed(ret.substr(5)) : ret;
    c.attribute("mac", mac);
    if (strcasecmp(mac.c_str(), address.c_str()) != 0)
        return c.fail(c.rowName() + ": wlrf get_mac: " + shortName(mac) + ", the handset's " +
                      p.set.iface + " is " + address);
    if (!rf.set(fmt("set_tx_count %d", p.txCount)) || !rf.set("tx_start") || !rf.set("tx_stop"))
        return;
    rf.end();
    if (!c.failed())
        c.pass(fmt("%s: channel %d, mac %s, %d frames sent", c.rowName().c_str(), p.channel,
                   mac.c_str(), p.txCount));
}

void seqWlanTx(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<WlanTxParams>(t);
    std::string missing = rfMissing(c, true);
    if (!missing.empty())
        return c.result(Result::Skip, missing);
    RfRow rf(c, p.set.iface);
    double loss = 0;
    // Transmitting without end until tx_stop.
    if (!rfRowBegin(c, rf, p.channel, p.set, &loss) || !rf.set("set_tx_count 0"))
        return;
    Tester &tester = *c.rf()->setup.tester;
    TemplateValues v = testerValues(*c.rf(), p.channel, p.set);
    if (!testerReady(c, rf, v))
        return;
    std::string why;
    if (!rf.set("tx_start"))
        return;
    struct Reading {
        const char *key, *name, *unit;
        const Limits &limits;
        double add;
    };
    const Reading readings[] = {
        {"measure_power", "power_dbm", "dBm", p.powerDbm, loss},
        {"measure_evm", "evm_db", "dB", p.evmDb, 0},
        {"measure_ferr", "ferr_ppm", "ppm", p.ferrPpm, 0},
        {"measure_mask", "mask_db", "dB", p.maskDb, 0},
    };
    std::string none;
    for (const Reading &r : readings) {
        std::string answer;
        if (!tester.query(r.key, v, &answer, &why, c.abortFd()))
            return rf.testerFault(why);
        double value = 0;
        bool nothing = false;
        if (!testerNumber(answer, &value, &nothing))
            return rf.testerFault("tester " + tester.settings().address() + ": \"" +
                                  templateExpand(tester.settings().commands.at(r.key), v) +
                                  "\" answered \"" + shortName(answer) + "\", not a number");
        if (nothing)
            none += std::string(none.empty() ? "" : ", ") + r.name;
        else
            c.measure(fmt("%s[%d]", r.name, p.channel), value + r.add, r.unit, lo(r.limits),
                      hi(r.limits));
    }
    rf.giveTester();
    c.measure(fmt("path_loss_db[%d]", p.channel), loss, "dB");
    if (!rf.set("tx_stop"))
        return;
    rf.end();
    if (!none.empty())
        return c.fail(c.rowName() + ": the tester measured nothing (" + none +
                      "): the handset did not transmit");
    if (!c.failed())
        c.pass(fmt("%s: channel %d (%d MHz) measured, path loss %.2f dB", c.rowName().c_str(),
                   p.channel, channelMhz(p.channel), loss));
}

void seqWlanRx(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<WlanRxParams>(t);
    std::string missing = rfMissing(c, true);
    if (!missing.empty())
        return c.result(Result::Skip, missing);
    RfRow rf(c, p.set.iface);
    double loss = 0;
    if (!rfRowBegin(c, rf, p.channel, p.set, &loss) || !rf.set("rx_start"))
        return;
    Tester &tester = *c.rf()->setup.tester;
    TemplateValues v = testerValues(*c.rf(), p.channel, p.set);
    // The generator's level raised by the loss, so that the row's level reaches the handset.
    v["level_dbm"] = fmt("%.2f", p.levelDbm + loss);
    v["count"] = std::to_string(p.frames);
    if (!testerReady(c, rf, v))
        return;
    std::string why;
    if (!tester.command("send_frames", v, &why, c.abortFd()) || !tester.complete(&why, c.abortFd()))
        return rf.testerFault(why);
    rf.giveTester();
    std::string ret;
    if (!rf.tool("get_rx_ok", &ret))
        return;
    int ok = 0, err = 0, fcs = 0;
    if (sscanf(ret.c_str(), "reg value: rx_end_count=%d rx_err_end_count=%d fcs_fail_count=%d", &ok,
               &err, &fcs) != 3)
        return c.fail(c.rowName() + ": wlrf get_rx_ok: answered \"" + shortName(ret) + "\"");
    if (!rf.tool("get_rssi", &ret))
        return;
    int rssi = atoi(ret.c_str());
    if (!rf.set("rx_stop"))
        return;
    rf.end();
    double per = packetErrorRate(ok, p.frames);
    c.measure("rx_ok", ok, "");
    c.measure("rx_err", err, "");
    c.measure("per", per, "", std::nullopt, p.perMax);
    c.measure("rssi_dbm", rssi, "dBm", lo(p.rssiDbm), hi(p.rssiDbm));
    c.measure(fmt("path_loss_db[%d]", p.channel), loss, "dB");
    if (!c.failed())
        c.pass(fmt("%s: %d of %d frames at %g dBm (PER %.3f), path loss %.2f dB",
                   c.rowName().c_str(), ok, p.frames, p.levelDbm, per, loss));
}

bool isRfTest(const std::string &test) {
    return test == kWlanSelfTest.kind.name || test == kWlanTxTest.kind.name ||
           test == kWlanRxTest.kind.name;
}

const std::string *ifaceOf(const TestSpec &t) {
    if (auto *s = paramsIf<WlanSelfParams>(t))
        return &s->set.iface;
    if (auto *s = paramsIf<WlanTxParams>(t))
        return &s->set.iface;
    if (auto *s = paramsIf<WlanRxParams>(t))
        return &s->set.iface;
    return nullptr;
}

} // namespace

bool hasRfRows(const std::vector<TestSpec> &tests) {
    for (const TestSpec &t : tests)
        if (isRfTest(t.test))
            return true;
    return false;
}

void rfColdStop(const RfSetup &rf, const std::vector<TestSpec> &tests) {
    std::vector<std::string> done;
    for (const TestSpec &t : tests) {
        const std::string *iface = ifaceOf(t);
        if (!iface || std::find(done.begin(), done.end(), *iface) != done.end())
            continue;
        done.push_back(*iface);
        rf.shell(wlrfCommand(rf.wlrf, *iface, "stop"), 5000, -1);
    }
}

// wlan-self may run beside the rows of the daemon; all three take the handset's one chip in turn,
// and the tester's rows the line's one tester.
const TestDescriptor kWlanSelfTest = {
    {"wlan-self", "",
     "the RF test mode's settings read back, its address the handset's own, frames sent",
     parseWlanSelf, describeWlanSelf, 4},
    seqWlanSelf,
};

const TestDescriptor kWlanTxTest = {
    {"wlan-tx", "wlan-tx[CHANNEL]",
     "the tester measures the transmitter: power (path loss added back), EVM, frequency error, "
     "spectral mask",
     parseWlanTx, describeWlanTx, 5},
    seqWlanTx,
};

const TestDescriptor kWlanRxTest = {
    {"wlan-rx", "wlan-rx[CHANNEL:LEVEL]",
     "the handset counts the tester's frames at a level: PER against its limit, RSSI kept",
     parseWlanRx, describeWlanRx, 6},
    seqWlanRx,
};

} // namespace station
