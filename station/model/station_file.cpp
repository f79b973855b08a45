// The station file: the station's name, what radios it can see, its time-outs.
#include "model/json_reader.h"
#include "model/profile.h"

#include <stdlib.h>

namespace factory {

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
    std::optional<std::string> view = r.text("view", false);
    r.finish();
    if (view && error->empty() &&
        (!parseViewAddress(*view, &s.viewAddress, &s.viewPort) || s.viewAddress.empty()))
        r.fault("view", "expected \"ADDR:PORT\", got \"" + shortName(*view) + "\"");
    // No slots at all is no line; without "slots" every handset is a slot of its own.
    if (slots && error->empty() && slots->empty())
        r.fault("slots", "expected at least one slot (without \"slots\" every handset is a slot "
                         "of its own)");
    if (slots && error->empty())
        readSlots(*slots, file, &s.slots, error);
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
    if (!error->empty())
        return false;
    *out = s;
    return true;
}

} // namespace factory
