// The bridge's list of handsets as the line reads it: `adb devices -l` and the messages of
// `adb track-devices -l` (each a whole list behind its length in four hex digits), and the slot
// each handset is in.
#pragma once

#include "model/profile.h"

#include <stddef.h>

#include <string>
#include <vector>

namespace station {

struct BridgeDevice {
    std::string serial;
    std::string state; // "device", "offline", "unauthorized", ...
    std::string usb;   // the USB port path ("1-1.2"), "" for none (a TCP handset)
    // The server's number for this connection of the handset: a handset that left and came
    // back has another (0: not told).
    long transport = 0;
};

// A list: a line per handset, "SERIAL STATE [KEY:VALUE]..."; the header line ("List of devices
// attached") and the client's own lines ("* daemon started successfully") are no handsets.
std::vector<BridgeDevice> parseDeviceList(const std::string &text);

// The byte stream of track-devices cut into its messages.
class TrackStream {
  public:
    // Takes `n` bytes; each whole message is appended to *messages. False once the stream is no
    // such stream (a length that is no four hex digits): it takes nothing more.
    [[nodiscard]] bool feed(const char *bytes, size_t n, std::vector<std::string> *messages);

  private:
    std::string pending_;
    bool broken_ = false;
};

// The slot a handset is in: the named slot whose "usb" or "serial" is its own; without named
// slots, its own slot named by its serial as a terminal shows it (serialShown); "" for a handset
// outside every named slot.
std::string slotOf(const std::vector<SlotSpec> &slots, const BridgeDevice &device);

// A serial of the form HOST:PORT: a handset the bridge reached over TCP (adb connect).
bool tcpSerial(const std::string &serial);

} // namespace station
