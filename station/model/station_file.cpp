// The station file: the station's name, what radios it can see, its time-outs.
#include "model/json_reader.h"
#include "model/profile.h"
#include "model/rf_read.h"

#include <regex.h>
#include <stdlib.h>

namespace station {

namespace {

// One word of printable characters: a slot's name as the answer lines spell it.
bool oneWord(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

void readSlots(const Json &list, const std::string &file, std::vector<SlotSpec> *out,
               std::string *error) {
    for (size_t i = 0; i < list.size() && error->empty(); i++) {
        Reader r(list[i], file + ": slots[" + std::to_string(i) + "]", error);
        SlotSpec slot;
        slot.name = r.text("name", true).value_or("");
        slot.usb = r.text("usb", false).value_or("");
        slot.serial = r.text("serial", false).value_or("");
        slot.testerPort = r.integer("tester_port", 1, 64, false).value_or(0);
        bool usb = r.has("usb"), serial = r.has("serial");
        r.finish();
        if (!error->empty())
            return;
        if (!oneWord(slot.name))
            return r.fault("name", "expected one word, got \"" + shortName(slot.name) + "\"");
        if (usb == serial)
            return r.fault("expected one of \"usb\" and \"serial\"");
        if (usb ? !oneWord(slot.usb) : !oneWord(slot.serial))
            return r.fault(usb ? "usb" : "serial", "expected one word");
        for (const SlotSpec &o : *out) {
            if (o.name == slot.name)
                return r.fault("name", "\"" + shortName(slot.name) + "\" names another slot too");
            if ((usb && o.usb == slot.usb) || (!usb && o.serial == slot.serial))
                return r.fault(usb ? "usb" : "serial", "\"" +
                                                           shortName(usb ? slot.usb : slot.serial) +
                                                           "\" is another slot's too");
        }
        out->push_back(slot);
    }
}

// "refused_serials": a list of extended regular expressions, each one that compiles.
void readRefusedSerials(const Json &list, const std::string &file, std::vector<std::string> *out,
                        std::string *error) {
    out->clear();
    for (size_t i = 0; i < list.size(); i++) {
        std::string where = file + ": refused_serials[" + std::to_string(i) + "]";
        if (!list[i].is_string()) {
            *error = where + ": expected a text";
            return;
        }
        std::string pattern = list[i].get<std::string>();
        regex_t re;
        int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char why[128];
            regerror(rc, &re, why, sizeof why);
            *error = where + ": \"" + shortName(pattern) +
                     "\" is not an extended regular expression (" + why + ")";
            return;
        }
        regfree(&re);
        out->push_back(pattern);
    }
}

// "view": "ADDR:PORT", or {"address": "ADDR:PORT", "hosts": ["NAME", ...]} (either key may
// be left out): the names the station's machine goes by, that a page may open the view at.
void readView(const Json &view, const std::string &file, Station *s, std::string *error) {
    std::optional<std::string> address;
    if (view.is_string()) {
        address = view.get<std::string>();
    } else if (view.is_object()) {
        Reader r(view, file + ": view", error);
        address = r.text("address", false);
        const Json *hosts = r.array("hosts", false);
        r.finish();
        for (size_t i = 0; hosts && error->empty() && i < hosts->size(); i++) {
            const Json &h = (*hosts)[i];
            if (!h.is_string() || !oneWord(h.get<std::string>()))
                return r.fault("hosts", "expected names of one word each");
            s->viewHosts.push_back(h.get<std::string>());
        }
        if (!error->empty())
            return;
    } else {
        *error = file + ": key \"view\": expected \"ADDR:PORT\" or an object";
        return;
    }
    if (address &&
        (!parseViewAddress(*address, &s->viewAddress, &s->viewPort) || s->viewAddress.empty()))
        *error =
            file + ": key \"view\": expected \"ADDR:PORT\", got \"" + shortName(*address) + "\"";
}

} // namespace

bool parseViewAddress(const std::string &text, std::string *address, int *port) {
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int p = atoi(digits.c_str());
    if (p > 65535 || (colon != std::string::npos && !oneWord(host)))
        return false;
    *address = host;
    *port = p;
    return true;
}

bool parseStation(const std::string &text, const std::string &file, Station *out,
                  std::string *error) {
    error->clear();
    Json doc;
    if (!parseJson(text, file, &doc, error))
        return false;
    Station s;
    s.hash = sha256Hex(text);
    Reader r(doc, file, error);
    r.numbersOnly();
    s.name = r.text("name", true).value_or("");
    s.accessPoints = r.integer("access_points", 0, 1000, false).value_or(s.accessPoints);
    s.btDevices = r.integer("bt_devices", 0, 1000, false).value_or(s.btDevices);
    const Json *t = r.any("timeouts", false);
    const Json *slots = r.array("slots", false);
    const Json *view = r.any("view", false);
    const Json *refused = r.array("refused_serials", false);
    const Json *tester = r.object("tester", false);
    const Json *loss = r.object("path_loss_db", false);
    r.finish();
    if (tester && error->empty())
        readTester(*tester, file, &s.tester, error);
    if (loss && error->empty())
        readPathLoss(*loss, file, &s.pathLoss, error);
    if (view && error->empty())
        readView(*view, file, &s, error);
    // No slots at all is no line; without "slots" every handset is a slot of its own.
    if (slots && error->empty() && slots->empty())
        r.fault("slots", "expected at least one slot (without \"slots\" every handset is a slot "
                         "of its own)");
    if (slots && error->empty())
        readSlots(*slots, file, &s.slots, error);
    if (refused && error->empty())
        readRefusedSerials(*refused, file, &s.refusedSerials, error);
    if (t && error->empty()) {
        Reader tr(*t, file + ": timeouts", error);
        tr.numbersOnly();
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
    // A table names a slot of the line's; a tester port is another slot's too only by mistake.
    for (const auto &e : s.pathLoss) {
        if (!error->empty() || s.slots.empty())
            break;
        bool named = false;
        for (const SlotSpec &slot : s.slots)
            named = named || slot.name == e.first;
        if (!named)
            *error = file + ": path_loss_db: key \"" + shortName(e.first) + "\": no such slot";
    }
    for (size_t i = 0; i < s.slots.size(); i++)
        if (s.slots[i].testerPort == 0)
            s.slots[i].testerPort = static_cast<int>(i) + 1;
    if (!error->empty())
        return false;
    *out = s;
    return true;
}

} // namespace station
