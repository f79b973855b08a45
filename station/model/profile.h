// The profile (one file per handset model: which tests, their instances, parameters and limits)
// and the station file (what belongs to the test station: its name, what radios it can see, its
// time-outs).
//
// Result contract: the parsers return false with a message naming the file and the key or
// line; nothing throws.
#pragma once

#include "model/rf_file.h"
#include "model/test_kind.h"

#include <map>

#include <string>
#include <vector>

namespace station {

struct Profile {
    std::string name;
    std::string hash; // SHA-256 of the file's bytes, hex ("" for the built-in profile)
    std::vector<TestSpec> tests;
    bool serialRequired = false; // a run needs the handset's serial number (--serial)
    // "serial_pattern": a POSIX extended regular expression a serial must match whole ("": any).
    std::string serialPattern;
    // "unanswered": "fail" (the default): a question the operator leaves unanswered fails its row,
    // so that a handset nobody looked at never passes; "done": the row stays DONE.
    bool unansweredFails = true;
    // The tests that run in the background while the others run ("overlap"; [] for none; the
    // catalogue's default when the file has no "overlap").
    std::vector<std::string> overlap;
};

// A place of the line's fixture: a handset in it is run. `usb` is a USB port path as the bridge
// lists it ("1-1.2"), `serial` any serial it lists; one of them is set.
struct SlotSpec {
    std::string name; // one word
    std::string usb, serial;
    int testerPort = 0; // the tester's RF port for it ("tester_port"; 0: its 1-based position)
};

struct Station {
    std::string name;
    std::string hash;     // SHA-256 of the file's bytes, hex ("" without a file)
    int accessPoints = 1; // access points the station can see (a reply reports at most 10)
    int btDevices = 1;    // Bluetooth devices it can see (a reply reports one)
    int connectMs = 30000;
    int replyMs = 10000;
    int pollMs = 100; // pause between two polls of a running test (at most 100 ms)
    int keyMs = 15000;
    int wifiMs = 30000;
    int btMs = 30000;
    int gpsMs = 60000;
    int askMs = 30000;
    int storeMs = 5000; // a result server's time to connect and commit a run
    // The line's slots ("slots"; none: every handset a slot of its own), its live view's
    // address ("view": "ADDR:PORT", "" none) and the names a page may open the view at besides
    // its address and "localhost" ("view": {"address": "ADDR:PORT", "hosts": [...]}).
    std::vector<SlotSpec> slots;
    std::string viewAddress;
    int viewPort = 0;
    // "refused_serials": serials that name no unit (what a handset reports whose serial was never
    // set), each a POSIX extended regular expression that refuses the serials it matches whole.
    std::vector<std::string> refusedSerials = {"unknown", "0123456789ABCDEF", "0+"};
    std::vector<std::string> viewHosts;
    // The tester the RF rows share ("tester"; host "" none), and each slot's path loss between
    // its coupler and the tester ("path_loss_db", by slot name).
    TesterSpec tester;
    std::map<std::string, PathLoss> pathLoss;
};

// A view's address as "[ADDR:]PORT": the address "" when not given, the port 0..65535. False for
// another spelling.
[[nodiscard]] bool parseViewAddress(const std::string &text, std::string *address, int *port);

// Parsers of the JSON texts; `file` names the source in messages. A profile names kinds of
// `kinds` (the run's catalogue), each entry read by its kind.
[[nodiscard]] bool parseProfile(const Catalogue &kinds, const std::string &text,
                                const std::string &file, Profile *out, std::string *error);
[[nodiscard]] bool parseStation(const std::string &text, const std::string &file, Station *out,
                                std::string *error);
// Every test of the catalogue with its defaults (gpio, i2c and the RF rows, which have none,
// left out).
Profile builtinProfile(const Catalogue &kinds);
std::string sha256Hex(const std::string &bytes);

// Whether `serial` matches the profile's serial pattern as a whole (true without a pattern).
bool serialMatches(const Profile &profile, const std::string &serial);

// Why `serial` can't be a run's serial, "" when it can, the first that applies: it is blank
// ("the handset has no serial"), one of the station's refused serials, or one the profile's
// serial_pattern refuses. The serial in it is escaped as serialShown escapes it.
std::string serialRefusal(const Profile &profile, const Station &station,
                          const std::string &serial);

// Selects the rows named by `names` (a row's name, its test's name, or the part of an instance
// name before "[", e.g. "key"); all rows when `names` is empty. False naming the first unknown.
[[nodiscard]] bool selectTests(const Profile &profile, const std::vector<std::string> &names,
                               std::vector<TestSpec> *out, std::string *error);

} // namespace station
