// The bridge's list of handsets and the track-devices stream.
#include "line/bridge_list.h"

#include "model/format.h"

#include <stdlib.h>

#include <sstream>

namespace station {

std::vector<BridgeDevice> parseDeviceList(const std::string &text) {
    std::vector<BridgeDevice> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "List") == 0 || line.compare(0, 1, "*") == 0)
            continue;
        std::istringstream words(line);
        BridgeDevice d;
        // A blank line or a single word has no state and is passed over.
        if (!(words >> d.serial >> d.state))
            continue;
        std::string w;
        while (words >> w) {
            // "SN1 device usb:1-1.2 transport_id:7" gives usb "1-1.2" and transport 7; other keys
            // are ignored.
            if (w.compare(0, 4, "usb:") == 0)
                d.usb = w.substr(4);
            else if (w.compare(0, 13, "transport_id:") == 0)
                d.transport = atol(w.c_str() + 13);
        }
        out.push_back(d);
    }
    return out;
}

// A read may end anywhere, so the rest waits in pending_: "0005hello00" yields "hello" and keeps
// "00" for the next call. "0000" yields an empty message, which is a list without handsets.
bool TrackStream::feed(const char *bytes, size_t n, std::vector<std::string> *messages) {
    if (broken_)
        return false;
    pending_.append(bytes, n);
    for (;;) {
        if (pending_.size() < 4)
            return true;
        std::string hex = pending_.substr(0, 4);
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            broken_ = true;
            pending_.clear();
            return false;
        }
        size_t len = strtoul(hex.c_str(), nullptr, 16);
        if (pending_.size() < 4 + len)
            return true;
        messages->push_back(pending_.substr(4, len));
        pending_.erase(0, 4 + len);
    }
}

std::string slotOf(const std::vector<SlotSpec> &slots, const BridgeDevice &device) {
    if (slots.empty())
        return serialShown(device.serial);
    for (const SlotSpec &s : slots)
        if ((!s.usb.empty() && s.usb == device.usb) ||
            (!s.serial.empty() && s.serial == device.serial))
            return s.name;
    return "";
}

bool tcpSerial(const std::string &serial) {
    // The last colon divides host from port: "bench:5555" passes, while ":5555", "bench:" and
    // "bench:x" don't.
    size_t colon = serial.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == serial.size())
        return false;
    return serial.find_first_not_of("0123456789", colon + 1) == std::string::npos;
}

} // namespace station
