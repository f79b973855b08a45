// The station file: the station's name, what radios it can see, its time-outs.
#include "model/json_reader.h"
#include "model/profile.h"

namespace factory {

bool parseStation(const std::string &text, const std::string &file, Station *out,
                  std::string *error) {
    error->clear();
    Json doc;
    if (!parseJson(text, file, &doc, error))
        return false;
    Station s;
    s.hash = sha256Hex(text);
    Reader r(doc, file, error);
    s.name = r.text("name", true).value_or("");
    s.accessPoints = r.integer("access_points", 0, 1000, false).value_or(s.accessPoints);
    s.btDevices = r.integer("bt_devices", 0, 1000, false).value_or(s.btDevices);
    const Json *t = r.any("timeouts", false);
    r.finish();
    if (t && error->empty()) {
        Reader tr(*t, file + ": timeouts", error);
        const long kMax = 3600000;
        s.connectMs = tr.integer("connect_ms", 1, kMax, false).value_or(s.connectMs);
        s.replyMs = tr.integer("reply_ms", 1, kMax, false).value_or(s.replyMs);
        s.pollMs = tr.integer("poll_ms", 1, 100, false).value_or(s.pollMs);
        s.keyMs = tr.integer("key_ms", 1, kMax, false).value_or(s.keyMs);
        s.wifiMs = tr.integer("wifi_ms", 1, kMax, false).value_or(s.wifiMs);
        s.btMs = tr.integer("bt_ms", 1, kMax, false).value_or(s.btMs);
        s.gpsMs = tr.integer("gps_ms", 1, kMax, false).value_or(s.gpsMs);
        s.askMs = tr.integer("ask_ms", 1, kMax, false).value_or(s.askMs);
        s.storeMs = tr.integer("store_ms", 1, kMax, false).value_or(s.storeMs);
        tr.finish();
    }
    if (!error->empty())
        return false;
    *out = s;
    return true;
}

} // namespace factory
