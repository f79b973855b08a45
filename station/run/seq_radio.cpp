// Radios: Bluetooth, Wi-Fi, GPS and the SIM card behind the modem. Each test: its entry's
// parser, its describer, its sequence, its descriptor. Bluetooth, Wi-Fi and GPS may run in the
// background (the daemon runs them on threads of its own between requests); a profile's default
// "overlap" names them gps, bt, wifi.
#include "run/seq_radio.h"

#include "model/json_reader.h"

namespace station {

static void seqBt(Ctx &c, const TestSpec &t) {
    if (c.station().btDevices < 1)
        return c.result(Result::Skip, "bt: the station sees no Bluetooth device");
    station::Reply r;
    if (!c.ask(kBt, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("bt: adapter not switched on (no Bluetooth module, or the stack refused)");
    int on = c.opened(kBt, {4});
    int ms = c.station().btMs;
    bool found = c.poll(kBt, {2}, ms, &r, [](const station::Reply &x) { return x.result == 0; });
    if (c.stopped())
        return;
    if (!found) {
        c.fail("bt: no device found within " + secondsText(ms) +
               " (adapter did not come up, inquiry failed, or no device in range)");
    } else if (c.ask(kBt, {3}, &r)) {
        if (r.result != 6 || r.data.size() != 6) {
            c.fail(fmt("bt: inquiry found a device but reported none (reply %d)", r.result));
        } else {
            // The reply holds the address in reverse of the stack's (printed) order.
            std::string a;
            for (int k = 5; k >= 0; k--)
                a += fmt("%s%02x", a.empty() ? "" : ":", r.data[k]);
            c.attribute("address", a);
            c.pass("bt: found " + a);
        }
    }
    c.close(on, &r);
}

// A run closes the adapter first.
static const ColdClose kBtTestCold[] = {{kBt, 1, {4}}};

const TestDescriptor kBtTest = {
    {"bt", "", "the adapter comes up and an inquiry finds a device", parseNoParams,
     describeNoParams, 2},
    seqBt,
    coldCloses(kBtTestCold),
};

// `min_signal` is optional. Left unset it stays empty, which means no limit rather than 0 dBm.
static void parseWifi(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    WifiParams p;
    p.minSignal = r.integer("min_signal", -200, 0, false);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeWifi(const TestSpec &t) {
    const auto &w = paramsOf<WifiParams>(t);
    return "min_signal " + (w.minSignal ? std::to_string(*w.minSignal) : std::string("any"));
}

static void seqWifi(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<WifiParams>(t);
    if (c.station().accessPoints < 1)
        return c.result(Result::Skip, "wifi: the station sees no access point");
    station::Reply r;
    if (!c.ask(kWifi, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("wifi: not switched on (driver load, supplicant start or its connection "
                      "failed)");
    int on = c.opened(kWifi, {4});
    int ms = c.station().wifiMs;
    bool ready = c.poll(kWifi, {2}, ms, &r, [](const station::Reply &x) { return x.result == 0; });
    if (c.stopped())
        return;
    if (!ready) {
        // Results are ready only when a scan found access points; else each poll after a
        // scan's end starts the next.
        c.fail("wifi: no scan results within " + secondsText(ms) +
               ": no access point found (scan failed, or none in range)");
    } else if (c.ask(kWifi, {5}, &r)) {
        // A reply reports at most 10 access points.
        int need = c.station().accessPoints < 10 ? c.station().accessPoints : 10;
        int n = r.result > 0 ? r.result / 10 : 0;
        if (n == 0) {
            c.fail("wifi: scan ready but no access point reported (scan failed, or none in "
                   "range)");
        } else {
            // The strongest reported.
            int best = 0;
            int32_t bestLevel = INT32_MIN;
            for (int i = 0; i < n && size_t(i * 10 + 10) <= r.data.size(); i++) {
                const uint8_t *g = &r.data[i * 10];
                int32_t level =
                    static_cast<int32_t>(g[6] | g[7] << 8 | g[8] << 16 | uint32_t(g[9]) << 24);
                if (level > bestLevel)
                    bestLevel = level, best = i;
            }
            const uint8_t *g = &r.data[best * 10];
            std::string detail =
                fmt("%d access point%s, strongest "
                    "%02x:%02x:%02x:%02x:%02x:%02x at %d dBm",
                    n, n == 1 ? "" : "s", g[0], g[1], g[2], g[3], g[4], g[5], bestLevel);
            bool enough = c.measure("access_points", n, "", need);
            bool strong =
                c.measure("signal_dbm", bestLevel, "dBm",
                          p.minSignal ? std::optional<double>(*p.minSignal) : std::nullopt);
            if (!enough)
                c.fail(fmt("wifi: %s; the station sees %d (antenna, or radio weak)", detail.c_str(),
                           need));
            else if (!strong)
                c.fail(fmt("wifi: %s; the profile needs %d dBm (antenna, or radio weak)",
                           detail.c_str(), *p.minSignal));
            else
                c.pass("wifi: " + detail);
        }
    }
    c.close(on, &r);
}

// A run switches Wi-Fi off first.
static const ColdClose kWifiTestCold[] = {{kWifi, 1, {4}}};

const TestDescriptor kWifiTest = {
    {"wifi", "", "a scan reports the access points the station can see", parseWifi, describeWifi,
     3},
    seqWifi,
    coldCloses(kWifiTestCold),
};

// Without `satellites` in the profile, the default of `GpsParams` holds. The upper limit of 255 is
// the most the reply's single count byte can express.
static void parseGps(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    GpsParams p;
    p.satellites = r.integer("satellites", 1, 255, false).value_or(p.satellites);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeGps(const TestSpec &t) {
    return "satellites " + std::to_string(paramsOf<GpsParams>(t).satellites);
}

static void seqGps(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<GpsParams>(t);
    station::Reply r;
    if (!c.ask(kGps, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("gps: not opened (no GPS module, or its device or interface missing)");
    int open = c.opened(kGps, {4});
    if (c.ask(kGps, {2}, &r) && r.result != 0)
        c.fail("gps: engine not started (its initialisation failed)");
    if (!c.failed()) {
        int ms = c.station().gpsMs;
        int need = p.satellites;
        bool enough = c.poll(kGps, {3}, ms, &r, [need](const station::Reply &x) {
            return x.result == 1 && x.data.size() == 1 && x.data[0] >= need;
        });
        if (c.stopped())
            return;
        int seen = r.result == 1 && r.data.size() == 1 ? r.data[0] : 0;
        c.measure("satellites", seen, "", need);
        if (!enough)
            c.fail(fmt("gps: %d satellite%s within %s, %d needed (no sky view, antenna, or "
                       "engine fault)",
                       seen, seen == 1 ? "" : "s", secondsText(ms).c_str(), need));
        else
            c.pass(fmt("gps: %d satellites (%d needed)", seen, need));
    }
    c.close(open, &r);
}

// A run closes the engine first.
static const ColdClose kGpsTestCold[] = {{kGps, 1, {4}}};

const TestDescriptor kGpsTest = {
    {"gps", "", "the engine reports the satellites the profile needs", parseGps, describeGps, 1},
    seqGps,
    coldCloses(kGpsTestCold),
};

// The range 0 to 255 lets the channel go into the request as one byte without losing bits.
static void parseSim(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    SimParams p;
    p.channel = r.integer("channel", 0, 255, false).value_or(p.channel);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeSim(const TestSpec &t) {
    return "channel " + std::to_string(paramsOf<SimParams>(t).channel);
}

static void seqSim(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<SimParams>(t);
    station::Reply r;
    if (!c.ask(kSim, {lowByte(p.channel)}, &r))
        return;
    if (r.result == 0)
        return c.pass("sim: card present");
    c.fail(fmt("sim: no card reported (no SIM, modem channel %d missing, no answer within 1 s, "
               "or an unexpected answer)",
               p.channel + 13));
}

const TestDescriptor kSimTest = {
    {"sim", "", "the modem reports a SIM card", parseSim, describeSim, 0},
    seqSim,
};

} // namespace station
