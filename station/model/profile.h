// The profile (one file per handset model: which tests, their instances, parameters and limits)
// and the station file (what belongs to the test station: its name, what radios it can see, its
// time-outs).
//
// Result contract: the parsers return false with a message naming the file and the key or
// line; nothing throws.
#pragma once

#include "model/requirements.h"
#include "model/rf_file.h"
#include "model/test_kind.h"

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace station {

// When a run keeps the handset's logs and its captures ("attach"): a run that did not pass
// ("on-fail"), every run ("always"), none ("never"). Stricter is later: a profile can only narrow
// the station's.
enum class AttachWhen { Always, OnFail, Never };
const char *attachWhenName(AttachWhen w); // "always", "on-fail", "never"
std::optional<AttachWhen> attachWhenFromName(const std::string &name);
// The stricter of the station's and the profile's (none: the station's alone).
AttachWhen attachNarrowed(AttachWhen station, std::optional<AttachWhen> profile);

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
    // "requires": what a handset must be before it runs (model/requirements.h); none by default.
    Requirements requirements;
    // "attach": narrows the station's "attach" (none: the station's alone).
    std::optional<AttachWhen> attach;
};

// A place of the line's fixture: a handset in it is run. `usb` is a USB port path as the bridge
// lists it ("1-1.2"), `serial` any serial it lists; one of them is set.
struct SlotSpec {
    std::string name; // one word
    std::string usb, serial;
    int testerPort = 0; // the tester's RF port for it ("tester_port"; 0: its 1-based position)
};

// "factory": the factory's system, asked before a run whether the unit is due here and told
// every result after it (over HTTP(S) with JSON; station/factory). No "url": none.
struct FactorySettings {
    std::string url;            // "https://mes.example/station" ("" none); its parts below
    std::string scheme, host;   // "http" or "https"; the host as written ("[::1]" bracketed)
    int port = 0;               // the URL's, else the scheme's
    std::string path;           // "" or "/station": the requests go to PATH/check, PATH/publish
    bool check = true;          // ask before each run
    bool publish = true;        // tell each run's report after it
    int timeoutMs = 3000;       // a request's time to connect, and to answer
    bool offlineAllows = false; // "offline": "allow" (the default "refuse": not tested)
    std::string tokenFile;      // "" none: no Authorization header
    bool insecure = false;      // http:// to a host other than the loopback taken
    std::string outbox;         // the publishes not yet delivered (SQLite)
    int retryMs = 30000;        // the line's retries of the outbox, this far apart
};

// "retest": a serial that failed `maxFails` times at this station within `windowH` hours is
// refused (to repair) until a repair is recorded (requester release). maxFails 0: no limit.
struct RetestSettings {
    int maxFails = 0;
    int windowH = 24;
};

// The station's golden handsets ("golden"): handsets of known values that verify the station.
// While a slot is locked (at the line's start, and every `everyH` hours after its last
// verification) no other handset is tested in it; a golden handset there runs `profile` and
// unlocks it when it passes with each measurement named in `tolerance` within that many units
// of the reference (the first run of that golden handset on this station, with this golden
// profile, that was accepted).
struct GoldenSettings {
    std::vector<std::string> serials; // none: no golden handset, nothing locked
    std::string profile;              // the golden profile's file (relative: to the station file's)
    int everyH = 0;                   // 0: verified once a line's start
    // "ROW/MEASUREMENT" (one row's) or "MEASUREMENT" (any row's): the absolute tolerance, in the
    // measurement's unit. A measurement named nowhere is not compared.
    std::vector<std::pair<std::string, double>> tolerance;
};

enum class AfterRun { Leave, Reboot, PowerOff };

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
    int storeMs = 5000;  // a result server's time to connect and commit a run
    int bootMs = 120000; // a booting handset's time to complete its boot (the profile's "requires")
    // "daemon_start": a shell command the bridge runs as root to start the daemon when the relay
    // holds no daemon connection ("start quilvent"); "" none: the run ends as no daemon connected.
    std::string daemonStart;
    // "scan_serial": each run waits for the operator to scan the handset's label, which must be
    // its ro.serialno.
    bool scanSerial = false;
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
    FactorySettings factory;
    RetestSettings retest;
    // "approved_profiles": the SHA-256 of each profile production may run; none given: any.
    std::vector<std::string> approvedProfiles;
    bool approvedGiven = false;
    GoldenSettings golden;
    // "attach": which runs keep the handset's logs and captures; "attach_max_bytes": the cap of
    // each attachment (a log over it keeps its last part).
    AttachWhen attach = AttachWhen::OnFail;
    int64_t attachMaxBytes = 4 * 1024 * 1024;
    // The line's handset after its run is stored ("after_run"): left as it is, rebooted back to
    // normal operation, or powered off; a run that lost a handset still on the bridge
    // ("recover": "reboot") reboots it; "boot_ms" (under "timeouts") is how long a handset may
    // take to come back from a reboot. "instructions": what the operator does with a handset
    // after its run, by the run's outcome ("pass", "fail", ...), over the defaults.
    AfterRun afterRun = AfterRun::Leave;
    bool recoverReboot = false;
    std::map<std::string, std::string> instructions;
    // "view": {"sound": true}: the view sounds when a slot asks or its run ends.
    bool viewSound = false;
    // The tester the RF rows share ("tester"; host "" none), and each slot's path loss between
    // its coupler and the tester ("path_loss_db", by slot name).
    TesterSettings tester;
    std::map<std::string, PathLoss> pathLoss;
};

// A factory's URL read into `settings`'s scheme, host, port and path: "http://HOST[:PORT][/PATH]"
// or "https://...". False with the reason: another scheme, no host, a bad port, a query or a
// fragment, user information, or an http:// URL to a host other than the loopback (localhost,
// 127.0.0.0/8, [::1]) without `insecure`.
[[nodiscard]] bool parseFactoryUrl(const std::string &url, bool insecure, FactorySettings *settings,
                                   std::string *why);

// Whether `serial` is one of the station's golden handsets.
bool goldenSerial(const Station &station, const std::string &serial);

// Why production can't run the profile on this station, "" when it can: its SHA-256 is not one
// of the station's "approved_profiles" (when it lists them).
std::string profileUnapproved(const Profile &profile, const Station &station);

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
