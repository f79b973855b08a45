// A simulated handset for end-to-end tests: a handset root in a temporary directory, the
// simulated init, and the real daemon started inside the root.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace handset {

// One record of the handset's log buffer.
struct LogRecord {
    double time = 0; // wall clock, seconds
    char prio = '?'; // V D I W E F
    int pid = 0;
    std::string tag;
    std::string text;
};

// One input event as a test sends it; the time stamp is left 0.
struct InputEvent {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// The modem's answer to one AT command: its pieces, written one after the other `pauseMs`
// apart. No pieces: the modem stays silent.
struct ModemReply {
    std::vector<std::string> pieces;
    int pauseMs = 300;
};

class Modem;

class Handset {
  public:
    // Creates a root with what every handset has: /data, the log buffer directory, the wake
    // lock files and logcat in /system/bin. Nothing else is configured.
    Handset();
    ~Handset();
    Handset(const Handset &) = delete;
    Handset &operator=(const Handset &) = delete;

    // Host path of `rel`, a path inside the root ("/data/quilvnt.log").
    std::string path(const std::string &rel) const;
    void writeFile(const std::string &rel, const std::string &content) const;
    std::string readFile(const std::string &rel) const;
    bool exists(const std::string &rel) const;

    void setProperty(const std::string &key, const std::string &value) const;

    // Starts the simulated init with a service configuration ("NAME STATE [delay=MS] [stuck]"
    // lines), in a process group of its own, and waits until it serves.
    void startInit(const std::string &config);
    pid_t initPid() const { return init_; }
    // The requests init has received so far, as "KEY VALUE".
    std::vector<std::string> initRequests() const;

    // The daemon program the starts below run (default: the build's quilvent), and the arguments
    // startDaemon gives it (e.g. a program that only holds the handset, for a handset without its
    // daemon).
    void useDaemon(const std::string &program, const std::vector<std::string> &args = {}) {
        daemonBin_ = program;
        daemonArgs_ = args;
    }
    // The daemon's environment besides this process's ("NAME=VALUE"), for the starts below. A
    // library preloaded (LD_PRELOAD=PATH) is copied into the root under the same path: hsroot
    // finds it outside the root, the daemon inside.
    void withDaemonEnv(const std::vector<std::string> &env);

    // The daemon as init's service `name` (as a handset's image has it): it does not start with
    // the handset; `start NAME` (/system/bin/start, as the bridge's shell runs it) starts it,
    // once. startDaemon then starts what holds the handset until then and becomes the daemon
    // (its pid the daemon's). Call after useDaemon, if at all, and before startDaemon.
    void withDaemonService(const std::string &name);

    // The daemon runs in a pid namespace of its own, its /proc showing only that namespace
    // (hsroot --pid-ns): it sees none of the machine's other processes. `beforeDaemon` runs once
    // the namespace exists and before the daemon starts, to start processes in it
    // (startInPidNamespace). startDaemon then returns hsroot's pid, which ends as the daemon
    // ends. Call before startDaemon.
    void withPidNamespace(std::function<void()> beforeDaemon = nullptr);
    // From beforeDaemon: runs `body` in a new process of the namespace. Returns a child of this
    // process that ends as that one ends (its exit status, or killed by the same signal);
    // *nsPid: that process's pid in the namespace.
    pid_t startInPidNamespace(const std::function<void()> &body, pid_t *nsPid);
    // The pid that process `pid` (as this process sees it) has in its own pid namespace; -1
    // when it can't be read.
    static pid_t pidInNamespace(pid_t pid);

    // Starts the daemon in the root, in a process group of its own; returns its pid.
    pid_t startDaemon();
    pid_t daemonPid() const { return daemon_; }
    // The daemon's own process once it runs (in a pid namespace hsroot's init starts it, and
    // daemonPid is hsroot's), -1 before.
    pid_t daemonProcess() const;

    // The debug bridge's device side (bridged) in the handset, as on a handset on the line.
    // Call before startDaemon: the handset gets pid and network namespaces of its own (its
    // abstract socket names and ports its own; withPidNamespace's), getprop in /system/bin and
    // the shell user's /data/local/tmp. `shellUser`: the bridge and everything it starts run as
    // the shell user (uid 2000), not as root. `offline`: the bridge never answers the server's
    // connection, which lists the handset "offline".
    void withBridge(bool shellUser = false, bool offline = false);
    // After startDaemon: starts the bridge in the handset and plugs it in at `address`
    // ("[HOST:]PORT" of the caller's network namespace, HOST 127.0.0.1 by default; port 0 takes
    // a free one). Returns the port. The bridge ends with the handset, and everything started
    // through it too (they are all in the handset's pid namespace).
    int startBridge(const std::string &address);
    // Unplugs the bridge: its port closes, its connections and streams end (a shell's session
    // gets SIGHUP); the handset runs on. plugBridge plugs it in again at the same port.
    void unplugBridge();
    int plugBridge();
    bool bridgePlugged() const { return bridgePlugged_; }
    const std::string &bridgeHost() const { return bridgeHost_; }
    // The handset powered off: its bridge unplugged, then its daemon and everything in its pid
    // namespace (the bridge, a relay, a shell) ended, and init. powerOn starts it again as it
    // first started: init with its first configuration (the framework running again), the
    // daemon, the bridge plugged in at its port. Both for a handset on the bridge (withBridge).
    void powerOff();
    void powerOn();
    bool poweredOff() const { return poweredOff_; }
    // The daemon's process stopped (SIGSTOP) where it is: it holds its connections and answers
    // nothing.
    void hangDaemon() const;
    // The process that runs the bridge in the handset (hsroot --join's), -1 when none.
    pid_t bridgePid() const { return bridge_; }
    // Whether the bridge still runs (it ends only with the handset, or when it fails).
    bool bridgeRuns();
    // Waits for the daemon to end: its wait status, or -1 when it still runs after timeout_ms.
    // Then kills what is left of its process group, unless `killGroup` is false.
    int waitDaemonExit(int timeout_ms, bool killGroup = true);
    // The processes of process group `pgid` (zombies left out) whose command line, its words
    // joined by blanks, contains `text`.
    static std::vector<pid_t> groupProcesses(pid_t pgid, const std::string &text);
    // What the daemon's open descriptors refer to (the targets of its /proc/PID/fd links).
    std::vector<std::string> daemonDescriptors() const;

    std::vector<LogRecord> log() const;
    // Waits until a log record whose text contains `text` appears; false on time-out.
    bool waitForLog(const std::string &text, int timeout_ms = 10000) const;
    // Number of log records whose text contains `text`.
    int countLog(const std::string &text) const;

    // Whether the wake lock `name` is held (more acquire than release lines).
    bool wakeLockHeld(const std::string &name) const;

    // The test driver. installTestDriver puts its module into /system/lib/modules; loading it
    // makes /dev/quilvnt appear (with `withNode` false the node never appears).
    void installTestDriver(bool withNode = true);
    // Whether the module is loaded.
    bool driverLoaded() const;
    // The module calls so far: "init_module NAME 'PARAMS'", "delete_module NAME 0xFLAGS".
    std::vector<std::string> moduleCalls() const;
    // The next `times` unloads of the loaded module fail with EAGAIN.
    void setUnloadBusy(int times) const;
    // Unloads still to fail with EAGAIN.
    int unloadBusy() const;
    // Driver state: a register's value, a GPIO's level, a key's GPIO number, a failing request.
    void setI2CRegister(int bus, int addr, int reg, int value) const;
    void setGpioLevel(int gpio, int level) const;
    int gpioLevel(int gpio) const;
    void setKeyGpio(int code, int gio) const;
    void failDriverRequest(uint32_t request, int err) const;
    // The requests the driver received: "0xREQUEST rec HEXBYTES" (the record as it arrived) or
    // "0xREQUEST val 0xVALUE".
    std::vector<std::string> driverRequests() const;

    // Input devices: /dev/input/eventN named `name`. The handset holds each open for writing,
    // so the daemon's open doesn't wait for a writer and its poll sees no hang-up.
    void addInputDevice(int n, const std::string &name);
    // Writes `events` to device n in one write: one read of the daemon sees them all. False
    // when the device's buffer is full (its reader doesn't read): nothing was written, as a
    // keypad drops events nobody takes. Never waits.
    bool sendInput(int n, const std::vector<InputEvent> &events) const;
    // Writes raw bytes to device n (at most the pipe's atomic size, 4096), the same way.
    bool writeInput(int n, const void *bytes, size_t len) const;
    // Device n goes away under its reader: the handset's end closes, and the daemon's poll on
    // the device then wakes at once with a hang-up and nothing to read.
    void hangUpInput(int n);

    // Stand-in hardware modules (platform/modules): copies the built module file `file` into
    // the root as DIR/AS (AS defaults to `file`). No module file in the root: no hardware.
    void installModule(const std::string &file, const std::string &as = "",
                       const std::string &dir = "/system/lib/hw") const;
    // A stand-in device's state under /dev/__sim__/ID/: its script ("config"), data files, and
    // the lines of its call log ("calls").
    void writeSim(const std::string &id, const std::string &name, const std::string &content) const;
    std::string readSim(const std::string &id, const std::string &name) const;
    std::vector<std::string> simCalls(const std::string &id) const;

    // Lights, vibrator, flash. withLights: the lights module (lights.default.so), the screen
    // (switches in /dev/__sim__/screen/state) and the keypad LED's and LCD backlight's
    // brightness files, at 255. withVibrator: the vibrator (calls in /dev/__sim__/vibrator).
    // withFlash: the flash's sysfs file (/sys/class/flash_test/flash_test/flash_value).
    static constexpr const char *kKeypadLed = "/sys/class/leds/keyboard-backlight/brightness";
    static constexpr const char *kLcdBacklight = "/sys/class/backlight/zelk_backlight/brightness";
    static constexpr const char *kFlashValue = "/sys/class/flash_test/flash_test/flash_value";
    void withLights() const;
    void withVibrator() const;
    void withFlash() const;

    // The camera library: the build `file` (camera.full.so, camera.noset.so, camera.noclose.so)
    // installed as `as` (a path in the root); its state in /dev/__sim__/camera.
    void withCamera(const std::string &file = "camera.full.so",
                    const std::string &as = "/system/lib/hw/camera.default.so") const;

    // The charger: the stop-charge switch (empty). The current files are the test's.
    static constexpr const char *kStopCharge = "/sys/class/power_supply/battery/stop_charge";
    static constexpr const char *kRealTimeCurrent =
        "/sys/class/power_supply/battery/real_time_current";
    static constexpr const char *kFguCurrent = "/sys/class/power_supply/zelkfgu/fgu_current";
    void withCharger() const;

    // The memory card: the SD host controller at `hostDir` (a path in the root under
    // /sys/devices) with host mmc1, its card mmc1:0001 (when `card`) and block device
    // mmcblk1, and the link /sys/block/mmcblk1 to it. Returns the card's directory as the
    // links name it ("../devices/...").
    std::string withTCard(const std::string &hostDir = "/sys/devices/platform/zelk-sdhci.0",
                          bool card = true) const;
    void makeDir(const std::string &rel) const;
    void makeLink(const std::string &rel, const std::string &target) const;

    // The modem, after the daemon has started (a pseudo-terminal of the daemon's own
    // pseudo-terminal filesystem): `device` links to its channel, set raw. It answers every
    // command line it reads with the next queued reply (silent when none is queued).
    void withModem(const std::string &device = "/dev/CHNPTYW13");
    void queueModemReply(const ModemReply &reply);
    // The command lines the modem has read, without their line ends.
    std::vector<std::string> modemCommands() const;
    // How often the daemon closed the channel after sending a command.
    int modemCloses() const;
    // Starts the daemon as the leader of a session of its own, as init starts it.
    pid_t startDaemonAsSessionLeader();
    // Wi-Fi: the simulated supplicant (platform/README.md), scripted by `config` ("KEY VALUE"
    // lines). Its scan-results reply is writeSim("wifi", "scan_results", TEXT); without the
    // call the handset has no Wi-Fi at all.
    void withSupplicant(const std::string &config = "") const;
    // Bluetooth: installs the stand-in "bluetooth" module with its script (the keys of
    // platform/modules/bluetooth.c, "KEY VALUE" lines); scripts and calls under id "bluetooth".
    void withBluetooth(const std::string &config = "") const;

    // GPS: installs the stand-in "gps" module with its script (the keys of
    // platform/modules/gps.c); scripts and calls under id "gps".
    void withGps(const std::string &config = "") const;
    // The media server (/dev/__sim__/audio/): its script (keys in
    // platform/src/media/mediaserver.h), what the track played since its last start
    // (track.pcm) and what a recorder captures (mic.pcm).
    void withAudio(const std::string &config = "") const;
    // Services of other processes that the service manager has ("permission": the framework's
    // controller, which grants every check; "sensorservice").
    void listServices(const std::vector<std::string> &names) const;

    // The FM receiver module (fm.default.so) with its script (keys in platform/modules/fm.c).
    void withFm(const std::string &config = "") const;

    // The sensors module (sensors.default.so): its sensors ("NAME HANDLE TYPE" lines) and its
    // script (keys in platform/modules/sensors.c).
    void withSensors(const std::string &list, const std::string &config = "") const;

    // The WLAN chip: /system/bin/wlrf, the unchanged wlrf with the stand-in of the driver's RF
    // test family preloaded (platform/modules/wlanchip.c), and the chip's description
    // (`config`: the "KEY VALUE" lines of platform/modules/wlanchip.h). Its test-mode state and
    // call log are readSim("wlan", "state"), simCalls("wlan"); kWlanChip is its directory, in
    // the root, which a simulated tester is given. The interface's address is in
    // /sys/class/net/IFACE/address, as a handset's shell reads it.
    static constexpr const char *kWlanChip = "/dev/__sim__/wlan";
    void withWlanChip(const std::string &config = "") const;

    // Runs `program` (a host path) with `args` inside the root, as the daemon runs, and waits
    // for it: its wait status, or -1 when it could not be started.
    int runInRoot(const std::string &program, const std::vector<std::string> &args = {}) const;

  private:
    std::unique_ptr<Modem> modem_;
    std::string root_;
    pid_t daemon_ = -1;
    std::string daemonBin_; // empty: the build's quilvent
    std::vector<std::string> daemonArgs_;
    std::vector<std::string> daemonEnv_; // this process's environment and withDaemonEnv's
    pid_t init_ = -1;
    std::map<int, int> inputs_; // device number -> write descriptor
    bool pidNs_ = false;
    bool netNs_ = false;
    bool bridgeShellUser_ = false;
    bool bridgeOffline_ = false;
    pid_t bridge_ = -1;
    int bridgeControl_ = -1;
    std::string bridgeHost_;
    int bridgePort_ = 0;
    bool bridgePlugged_ = false;
    bool poweredOff_ = false;
    std::string bridgeAddress_; // as startBridge took it
    // Sends a control request to the bridge (with a descriptor when fd >= 0) and returns its
    // answer ("" when there is none within the time).
    std::string bridgeAsk(const char *request, int fd);
    std::function<void()> beforeDaemon_;
    std::string pidNsPath_; // the namespace while beforeDaemon runs
};

// Puts the test process into network and (when not root) user namespaces of its own, so that
// its abstract socket names meet only the daemons it starts. Call once, before any socket.
void isolate();

} // namespace handset
