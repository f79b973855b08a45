// simhandset DESCRIPTION [--merge PATCH] [--without PIECE]... [--record FILE] -- REQUESTER [ARG...]
// simhandset DESCRIPTION [--merge PATCH] [--without PIECE]... [--record FILE] --bridge [HOST:]PORT
//            [--shell-user] [--no-daemon] [--offline]
//
// Builds a simulated handset from one description (a JSON file: "profile", the default profile
// of this handset, and "handset", its pieces), starts the daemon in it, and runs the requester
// with the profile (--profile FILE, unless the command names one or is the requester's raw
// mode) and the daemon's pid (--expect-pid PID) appended to its arguments. --merge applies a
// JSON merge patch (RFC 7396) to the description first; --without drops a piece of "handset" (as
// if that hardware were missing).
// Exits with the requester's status (125 when the handset can't be built).
//
// The daemon runs in a session of its own and init in a process group of its own, as on a
// handset, outside the terminal's foreground group: a Ctrl-C reaches the requester (which
// cleans up and writes its report), not them. simhandset itself ignores SIGINT and SIGQUIT
// while the requester runs and passes SIGTERM and SIGHUP on to it; then it stops the daemon and
// init by their pids and removes the handset root. --record FILE: the daemon's and init's pids
// and the root, once they exist ("daemon PID", "init PID", "root DIR" lines), for a caller that
// cleans up after a simhandset that could not.
//
// --bridge: no requester; the handset is on the line, reached through its debug bridge (as on
// the factory's line), until SIGINT, SIGTERM or SIGHUP ends it (exit 0). The handset has pid and
// network namespaces of its own (its abstract socket names its own); the bridge's device side
// runs inside it and listens on HOST:PORT (127.0.0.1 by default) of the caller's network
// namespace. An odd port 5555..5585 is an emulator's: the station's bridge server finds the
// handset there by itself, as emulator-(PORT-1), else `adb connect HOST:PORT` reaches it.
// SIGUSR1 unplugs the bridge (its port closes, its connections and streams end, the handset runs
// on), SIGUSR2 plugs it in again. The bridge's shell runs in the handset, as root, or as the shell
// user (uid 2000) with --shell-user, which the bridge's file service and connections use too.
// --no-daemon: the handset runs without its daemon (a placeholder process holds the handset in
// its place), as a handset whose daemon was never started. --offline: the bridge takes the
// server's connections but never answers them, and the server lists the handset "offline".
// --record writes "daemon PID" (the daemon's process), "handset PID" (hsroot, whose process
// group holds the whole handset), "init PID" and "root DIR" (again after each power-on). Exits
// 125 when the handset can't be built or its bridge ends by itself.
//
// Its power, on the bridge: the handset's `reboot` (/system/bin/reboot, as root) leaves the
// bridge, ends everything that ran in the handset (the daemon, a relay) and init, and comes back
// after "power": {"reboot_ms": MS} (1500 by default) as it first started (init with its
// configuration, so the framework runs again, the daemon, the bridge at its port;
// sys.boot_completed 1 once it is back); with "power": {"comes_back": false} it stays away as
// after `reboot -p`, which powers it off until SIGUSR2 plugs it in again (powered on). The
// daemon hangs (stopped where it is: it answers nothing, its connections stay) on SIGURG, or
// "power": {"hang_after_ms": MS} after the first start.
//
// Pieces: properties (ro.product.cpu.abi is the PC's unless they name it; sys.boot_completed is
// set to 1 boot_ms after the start, at once without boot_ms), boot_ms, battery {capacity} (the
// battery's capacity file, in percent), daemon_service (on the bridge: the daemon is init's
// service of that name, started only by `start NAME` in the bridge's shell), init, driver {i2c
// [[bus, addr, reg, value]], gpio [[gpio, level]], key_gpio [[code, gpio]]}, keypad {device,
// presses, every_ms, after_open_ms}, lights, vibrator, flash, headset ("0" or "1"), audio {config,
// tone_hz, amplitude}, services, fm, camera, sensors {list, config}, charger {real_time_current,
// fgu_current}, tcard, modem (the AT reply), wifi {config, aps [[bssid, freq, level, flags,
// ssid]]}, bt, gps (module scripts), wlan (the WLAN chip that /system/bin/wlrf drives, below).
//
// The WLAN chip (platform/modules/wlanchip.h; its state in ROOT/dev/__sim__/wlan, the directory a
// simulated tester's port is cabled to): {iface ("wlan0"), ifindex (3), mac, frame_us (air time
// of a frame), tx_offset_db (the real output power against the set one: dB on every channel, or
// {"default": DB, "CHANNEL": DB, ...}), evm_db, freq_error_ppm, mask_margin_db,
// rx_sensitivity_dbm, rx_dead (true: the receiver counts nothing)}. A weak channel is its
// offset: {"tx_offset_db": {"6": -6}}.
//
// The keypad's presses: a press, then every_ms later a read with no key, every_ms later the
// next press (so presses come 2 x every_ms apart), from the start; with after_open_ms, from
// that long after the daemon first opens the keypad device.
#include "handset.h"
#include "signal_pipe.h"
#include "link/bridge.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("can't read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A tone of 16-bit little-endian mono samples at 16000 Hz, as the microphone hears it.
std::string tone(int hz, int amplitude, int samples) {
    std::string pcm;
    for (int i = 0; i < samples; i++) {
        int16_t s = static_cast<int16_t>(amplitude * sin(2 * M_PI * hz * i / 16000.0));
        pcm += static_cast<char>(s & 0xff);
        pcm += static_cast<char>((s >> 8) & 0xff);
    }
    return pcm;
}

std::string str(const Json &j, const char *key, const std::string &def = "") {
    return j.contains(key) ? j.at(key).get<std::string>() : def;
}

std::string number(const Json &v) {
    if (!v.is_number())
        throw std::runtime_error("wlan: " + v.dump() + " is not a number");
    std::ostringstream s;
    s << v.get<double>();
    return s.str();
}

// The "wlan" piece as the chip's description lines (wlanchip.h).
std::string wlanConfig(const Json &w) {
    std::string text;
    for (auto it = w.begin(); it != w.end(); ++it) {
        const std::string &key = it.key();
        const Json &v = it.value();
        if (key == "iface" || key == "mac") {
            text += key + " " + v.get<std::string>() + "\n";
        } else if (key == "ifindex" || key == "frame_us") {
            text += key + " " + std::to_string(v.get<int>()) + "\n";
        } else if (key == "rx_dead") {
            text += std::string("rx_dead ") + (v.get<bool>() ? "1" : "0") + "\n";
        } else if (key == "evm_db" || key == "freq_error_ppm" || key == "mask_margin_db" ||
                   key == "rx_sensitivity_dbm") {
            text += key + " " + number(v) + "\n";
        } else if (key == "tx_offset_db" && v.is_object()) {
            for (auto o = v.begin(); o != v.end(); ++o) {
                if (o.key() == "default") {
                    text += "tx_offset_db " + number(o.value()) + "\n";
                    continue;
                }
                size_t used = 0;
                int channel = -1;
                try {
                    channel = std::stoi(o.key(), &used);
                } catch (const std::exception &) {
                }
                if (channel < 1 || used != o.key().size())
                    throw std::runtime_error("wlan: tx_offset_db: \"" + o.key() +
                                             "\" is neither a channel nor \"default\"");
                text += "tx_offset_db " + o.key() + " " + number(o.value()) + "\n";
            }
        } else if (key == "tx_offset_db") {
            text += "tx_offset_db " + number(v) + "\n";
        } else {
            throw std::runtime_error("wlan: no key \"" + key + "\"");
        }
    }
    return text;
}

// Whether the daemon runs (hsroot has set up the root and executed it).
bool daemonRuns(pid_t pid) {
    char link[256];
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(exe.c_str(), link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    const char *slash = strrchr(link, '/');
    return slash && strcmp(slash + 1, "quilvent") == 0;
}

// Whether process `pid` holds the file at `path` open (the same file, whatever path the
// process sees it under in its own root).
bool holdsOpen(pid_t pid, const std::string &path) {
    struct stat want;
    if (stat(path.c_str(), &want) != 0)
        return false;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &st) == 0 &&
            st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            found = true;
    }
    closedir(d);
    return found;
}

// Where the handset tells its battery's charge in percent (the charger's directory).
const char kBatteryCapacity[] = "/sys/class/power_supply/battery/capacity";

// The requester, which a SIGTERM or SIGHUP to simhandset is passed on to.
volatile pid_t sRequester = -1;

const char kUsage[] =
    "usage: simhandset DESCRIPTION [--merge PATCH] [--without PIECE]... [--record FILE] "
    "-- REQUESTER [ARG...]\n"
    "       simhandset DESCRIPTION [--merge PATCH] [--without PIECE]... [--record FILE] "
    "--bridge [HOST:]PORT [--shell-user] [--no-daemon] [--offline]\n"
    "  --bridge: the handset on its debug bridge at HOST:PORT (127.0.0.1 by default; an odd "
    "port 5555..5585\n"
    "    shows as emulator-(PORT-1) in adb devices, another is reached with adb connect "
    "HOST:PORT), no requester.\n"
    "    kill -USR1 PID unplugs the bridge, kill -USR2 PID plugs it in again; Ctrl-C, SIGTERM "
    "or SIGHUP end the handset.\n"
    "  --shell-user: the bridge's shell, pushes and connections as the shell user (uid 2000), "
    "not root.\n"
    "  --no-daemon: the handset without its daemon running.\n"
    "  --offline: the bridge never answers the server, which lists the handset offline.\n"
    "  The handset's reboot (reboot -p: power-off) leaves the bridge and comes back after its "
    "reboot time;\n"
    "    kill -USR2 PID powers a handset powered off on again, kill -URG PID hangs its daemon.\n";

// The handset's reboot program: it asks simhandset (the request file) and waits for its end
// with the handset, as a handset's shell does.
const char kRebootScript[] = "#!/bin/sh\n"
                             "case \"$*\" in\n"
                             "'') what=reboot ;;\n"
                             "-p) what=poweroff ;;\n"
                             "*) echo \"reboot: unknown options: $*\" >&2; exit 1 ;;\n"
                             "esac\n"
                             "echo $what > /dev/__sim__/power/request || exit 1\n"
                             "sleep 60\n";

// The power of a handset on the bridge, from its description's "power".
struct Power {
    int rebootMs = 1500;
    bool comesBack = true;
    int hangAfterMs = -1; // -1: never by itself
};

// The signals of bridge mode, as bytes through a pipe to the loop that acts on them.
using demo::sSignalPipe;

void printPlugged(const std::string &host, int port) {
    if (port >= 5555 && port <= 5585 && port % 2 == 1)
        printf("bridge: plugged in at %s:%d (emulator-%d)\n", host.c_str(), port, port - 1);
    else
        printf("bridge: plugged in at %s:%d (adb connect %s:%d)\n", host.c_str(), port,
               host.c_str(), port);
    fflush(stdout);
}

// Bridge mode's signals go to the pipe from the start: one that comes while the handset is
// being built is acted on once it runs, and the handset is taken down as usual.
bool bridgeSignals() {
    return demo::pipeSignals({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGURG});
}

// The request the handset's reboot left, taken ("" none).
std::string powerRequest(handset::Handset &hs) {
    std::string path = hs.path("/dev/__sim__/power/request");
    std::ifstream in(path);
    std::string word;
    if (!(in >> word))
        return "";
    unlink(path.c_str());
    return word;
}

void say(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

// The handset powered on after its power-off, booted, its bridge plugged in again.
void bootAgain(handset::Handset &hs, const std::function<void()> &booted) {
    hs.setProperty("sys.boot_completed", "");
    hs.powerOn();
    hs.setProperty("sys.boot_completed", "1");
    booted();
    say("handset: booted");
    printPlugged(hs.bridgeHost(), hs.plugBridge());
}

// Bridge mode once the handset runs: plugs the bridge in, then serves the control signals until
// an end signal. Returns the exit status.
int bridgeServe(handset::Handset &hs, const std::string &address, const Power &power,
                const std::function<void()> &booted) {
    int port = hs.startBridge(address);
    auto started = std::chrono::steady_clock::now();
    bool hangDue = power.hangAfterMs >= 0;
    printf("simhandset: pid %d; kill -USR1 %d unplugs the bridge, kill -USR2 %d plugs it in, "
           "Ctrl-C ends the handset\n",
           static_cast<int>(getpid()), static_cast<int>(getpid()), static_cast<int>(getpid()));
    printPlugged(hs.bridgeHost(), port);
    for (;;) {
        struct pollfd p = {sSignalPipe[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            if (hangDue && std::chrono::steady_clock::now() - started >=
                               std::chrono::milliseconds(power.hangAfterMs)) {
                hangDue = false;
                hs.hangDaemon();
                say("daemon: hung");
            }
            std::string request = hs.poweredOff() ? "" : powerRequest(hs);
            try {
                if (request == "reboot" || request == "poweroff") {
                    hangDue = false;
                    say(request == "reboot" ? "handset: rebooting" : "handset: powering off");
                    hs.powerOff();
                    say("handset: powered off");
                    if (request == "reboot" && power.comesBack) {
                        for (int t = 0; t < power.rebootMs; t += 50)
                            usleep(50000);
                        bootAgain(hs, booted);
                    }
                    continue;
                }
            } catch (const std::exception &e) {
                fprintf(stderr, "simhandset: %s\n", e.what());
                return 125;
            }
            if (!hs.poweredOff() && !hs.bridgeRuns()) {
                fprintf(stderr, "simhandset: the bridge ended\n");
                return 125;
            }
            continue;
        }
        unsigned char sig;
        if (read(sSignalPipe[0], &sig, 1) != 1)
            continue;
        if (sig == SIGURG) {
            hs.hangDaemon();
            say("daemon: hung");
            continue;
        }
        if (sig != SIGUSR1 && sig != SIGUSR2)
            return 0;
        // A port taken meanwhile leaves the handset unplugged, to be plugged in again later.
        try {
            if (sig == SIGUSR2 && hs.poweredOff()) {
                // Plugged in again after its power-off: it starts.
                bootAgain(hs, booted);
            } else if (sig == SIGUSR1 && hs.bridgePlugged()) {
                hs.unplugBridge();
                printf("bridge: unplugged\n");
                fflush(stdout);
            } else if (sig == SIGUSR2 && !hs.bridgePlugged()) {
                printPlugged(hs.bridgeHost(), hs.plugBridge());
            }
        } catch (const std::exception &e) {
            fprintf(stderr, "simhandset: %s\n", e.what());
        }
    }
}

void passOn(int sig) {
    int err = errno;
    if (sRequester > 0)
        kill(sRequester, sig);
    errno = err;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::set<std::string> without;
    std::vector<std::string> requester;
    std::string desc, patch, record, bridge;
    bool shellUser = false, noDaemon = false, offline = false, bad = false;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--") {
            requester.assign(args.begin() + i + 1, args.end());
            break;
        }
        if (args[i] == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        // --without repeats; --record and --merge are given once.
        bool once = args[i] == "--record" || args[i] == "--merge";
        if (once && (args[i] == "--record" ? !record.empty() : !patch.empty())) {
            fprintf(stderr, "simhandset: %s is given twice\n", args[i].c_str());
            return 125;
        }
        if (args[i] == "--bridge" && i + 1 < args.size())
            bridge = args[++i];
        else if (args[i] == "--shell-user")
            shellUser = true;
        else if (args[i] == "--no-daemon")
            noDaemon = true;
        else if (args[i] == "--offline")
            offline = true;
        else if (args[i] == "--without" && i + 1 < args.size())
            without.insert(args[++i]);
        else if (args[i] == "--record" && i + 1 < args.size())
            record = args[++i];
        else if (args[i] == "--merge" && i + 1 < args.size())
            patch = args[++i];
        else if (desc.empty() && args[i].rfind("--", 0) != 0)
            desc = args[i];
        else
            bad = true, i = args.size();
    }
    // A requester, or the bridge: one of them.
    if (bad || desc.empty() || requester.empty() == bridge.empty() ||
        ((shellUser || noDaemon || offline) && bridge.empty())) {
        fputs(kUsage, stderr);
        return 125;
    }
    if (!bridge.empty() && !bridgeSignals()) {
        perror("simhandset: pipe");
        return 125;
    }
    try {
        Json doc = Json::parse(readAll(desc));
        if (!patch.empty())
            doc.merge_patch(Json::parse(readAll(patch)));
        Json hw = doc.at("handset");
        for (const auto &w : without) {
            if (!hw.contains(w))
                throw std::runtime_error("no piece \"" + w + "\" in " + desc);
            hw.erase(w);
        }
        auto has = [&hw](const char *k) { return hw.contains(k); };

        handset::Handset hs;
        // Kept in the root, which goes with the handset.
        std::string profile = hs.path("/profile.json");
        {
            std::ofstream out(profile);
            out << doc.at("profile").dump(2) << "\n";
        }
        // The capture of an earlier start, which the daemon removes before its own.
        hs.writeFile("/data/logcat.log", "");
        // The handset's ABI is the PC's, whose programs it runs (a description may name
        // another: a station's choice of relay by it).
        hs.setProperty("ro.product.cpu.abi", station::relayOwnAbi());
        if (has("properties"))
            for (auto p = hw["properties"].begin(); p != hw["properties"].end(); ++p)
                hs.setProperty(p.key(), p.value().get<std::string>());
        if (has("driver")) {
            const Json &d = hw["driver"];
            hs.installTestDriver();
            for (const auto &r : d.value("i2c", Json::array()))
                hs.setI2CRegister(r[0], r[1], r[2], r[3]);
            for (const auto &g : d.value("gpio", Json::array()))
                hs.setGpioLevel(g[0], g[1]);
            for (const auto &k : d.value("key_gpio", Json::array()))
                hs.setKeyGpio(k[0], k[1]);
        }
        int keypad = -1;
        std::vector<int> presses;
        int everyMs = 200;
        int afterOpenMs = -1; // -1: press from the start
        if (has("keypad")) {
            const Json &k = hw["keypad"];
            keypad = k.value("device", 0);
            for (int n = 0; n < keypad; n++)
                hs.addInputDevice(n, "sim-input" + std::to_string(n));
            hs.addInputDevice(keypad, "qmx-keypad");
            presses = k.value("presses", std::vector<int>());
            everyMs = k.value("every_ms", 200);
            afterOpenMs = k.value("after_open_ms", -1);
        }
        if (has("lights"))
            hs.withLights();
        if (has("vibrator"))
            hs.withVibrator();
        if (has("flash"))
            hs.withFlash();
        if (has("headset"))
            hs.writeFile("/sys/class/switch/h2w/state", hw["headset"].get<std::string>() + "\n");
        if (has("audio")) {
            const Json &a = hw["audio"];
            hs.withAudio(str(a, "config"));
            hs.writeSim("audio", "mic.pcm",
                        tone(a.value("tone_hz", 1000), a.value("amplitude", 8000), 64000));
        }
        if (has("services"))
            hs.listServices(hw["services"].get<std::vector<std::string>>());
        if (has("fm"))
            hs.withFm(hw["fm"].get<std::string>());
        if (has("camera"))
            hs.withCamera(hw["camera"].get<std::string>());
        if (has("sensors"))
            hs.withSensors(str(hw["sensors"], "list"), str(hw["sensors"], "config"));
        if (has("charger")) {
            hs.withCharger();
            hs.writeFile(handset::Handset::kRealTimeCurrent,
                         str(hw["charger"], "real_time_current", "0") + "\n");
            hs.writeFile(handset::Handset::kFguCurrent,
                         str(hw["charger"], "fgu_current", "0") + "\n");
        }
        if (has("tcard"))
            hs.withTCard();
        if (has("battery")) {
            const Json &cap = hw["battery"].at("capacity");
            hs.writeFile(
                kBatteryCapacity,
                (cap.is_number() ? std::to_string(cap.get<int>()) : cap.get<std::string>()) + "\n");
        }
        // Booted at once, unless the description gives the boot a time: sys.boot_completed is
        // set that long after the handset starts.
        int bootMs = has("boot_ms") ? hw["boot_ms"].get<int>() : 0;
        if (bootMs <= 0 && !(has("properties") && hw["properties"].contains("sys.boot_completed")))
            hs.setProperty("sys.boot_completed", "1");
        if (has("wifi")) {
            hs.withSupplicant(str(hw["wifi"], "config"));
            std::string text = "bssid / frequency / signal level / flags / ssid\n";
            for (const auto &ap : hw["wifi"].value("aps", Json::array()))
                text += ap[0].get<std::string>() + "\t" + std::to_string(ap[1].get<int>()) + "\t" +
                        std::to_string(ap[2].get<int>()) + "\t" + ap[3].get<std::string>() + "\t" +
                        ap[4].get<std::string>() + "\n";
            hs.writeSim("wifi", "scan_results", text);
        }
        if (has("wlan"))
            hs.withWlanChip(wlanConfig(hw["wlan"]));
        if (has("bt"))
            hs.withBluetooth(hw["bt"].get<std::string>());
        if (has("gps"))
            hs.withGps(hw["gps"].get<std::string>());
        hs.startInit(has("init") ? hw["init"].get<std::string>() : "");
        Power power;
        if (has("power")) {
            const Json &pw = hw["power"];
            power.rebootMs = pw.value("reboot_ms", power.rebootMs);
            power.comesBack = pw.value("comes_back", power.comesBack);
            power.hangAfterMs = pw.value("hang_after_ms", power.hangAfterMs);
        }
        if (!bridge.empty()) {
            // Its reboot asks simhandset through a directory anyone in it may write.
            hs.writeFile("/system/bin/reboot", kRebootScript);
            chmod(hs.path("/system/bin/reboot").c_str(), 0755);
            hs.makeDir("/dev/__sim__/power");
            chmod(hs.path("/dev/__sim__/power").c_str(), 0777);
        }

        if (!bridge.empty())
            hs.withBridge(shellUser, offline);
        // What holds the handset in the daemon's place: a process that waits for its end.
        if (noDaemon)
            hs.useDaemon("/bin/sleep", {"2147483647"});
        else if (!bridge.empty() && has("daemon_service"))
            hs.withDaemonService(hw["daemon_service"].get<std::string>());
        // On the bridge the handset's pid namespace holds the daemon, under hsroot.
        pid_t daemon = bridge.empty() ? hs.startDaemonAsSessionLeader() : -1;
        if (!bridge.empty())
            hs.startDaemon();
        auto writeRecord = [&] {
            if (record.empty())
                return;
            std::ofstream out(record);
            out << "daemon " << daemon << "\n";
            if (!bridge.empty())
                out << "handset " << hs.daemonPid() << "\n";
            out << "init " << hs.initPid() << "\nroot " << hs.path("") << "\n";
        };
        writeRecord();
        for (int i = 0; i < 1000 && (bridge.empty() ? !daemonRuns(daemon) : hs.daemonProcess() < 0);
             i++)
            usleep(10000);
        if (!bridge.empty()) {
            daemon = hs.daemonProcess();
            writeRecord();
        }
        if (has("modem")) {
            hs.withModem();
            for (int i = 0; i < 16; i++)
                hs.queueModemReply({{hw["modem"].get<std::string>()}, 0});
        }

        std::atomic<bool> stop{false};
        std::thread booter;
        if (bootMs > 0)
            booter = std::thread([&hs, &stop, bootMs] {
                for (int t = 0; t < bootMs && !stop; t += 10)
                    usleep(10000);
                if (!stop)
                    hs.setProperty("sys.boot_completed", "1");
            });
        // Joined however the handset ends (an exception among the ways).
        struct Joined {
            std::thread &t;
            ~Joined() {
                if (t.joinable())
                    t.join();
            }
        } booterJoined{booter};
        std::thread presser;
        if (keypad >= 0 && !presses.empty()) {
            presser = std::thread([&] {
                if (afterOpenMs >= 0) {
                    std::string dev = hs.path("/dev/input/event" + std::to_string(keypad));
                    while (!stop && !holdsOpen(daemon, dev))
                        usleep(10000);
                    for (int t = 0; t < afterOpenMs && !stop; t += 10)
                        usleep(10000);
                }
                // Each press is followed by a pause with nothing pressed: a read without a
                // key event shows no key, as a hand off the keypad does. A device nobody reads
                // (no keypad test for minutes) fills up and drops the presses: the presser never
                // waits on it, so it ends with the handset.
                for (size_t i = 0; !stop; i++) {
                    if (i % 2 == 0) {
                        uint16_t code = static_cast<uint16_t>(presses[i / 2 % presses.size()]);
                        hs.sendInput(keypad, {{EV_KEY, code, 1},
                                              {EV_SYN, SYN_REPORT, 0},
                                              {EV_KEY, code, 0},
                                              {EV_SYN, SYN_REPORT, 0}});
                    } else {
                        hs.sendInput(keypad, {{EV_SYN, SYN_REPORT, 0}});
                    }
                    for (int t = 0; t < everyMs && !stop; t += 10)
                        usleep(10000);
                }
            });
        }

        if (!bridge.empty()) {
            // After a power-on the record names the new processes.
            int status = bridgeServe(hs, bridge, power, [&] {
                daemon = -1;
                for (int i = 0; i < 1000 && hs.daemonProcess() < 0; i++)
                    usleep(10000);
                daemon = hs.daemonProcess();
                writeRecord();
            });
            stop = true;
            if (presser.joinable())
                presser.join();
            return status;
        }

        // A command that names its own profile keeps it (before its "--", if any); the
        // requester's raw mode (no mode word, requests) takes none.
        bool ownProfile = false;
        for (size_t i = 1; i < requester.size() && requester[i] != "--"; i++)
            ownProfile = ownProfile || requester[i] == "--profile" ||
                         requester[i].rfind("--profile=", 0) == 0;
        std::string program = requester[0].substr(requester[0].find_last_of('/') + 1);
        bool rawMode = program == "requester" &&
                       (requester.size() < 2 || (requester[1] != "run" && requester[1] != "list"));
        if (!ownProfile && !rawMode) {
            requester.push_back("--profile");
            requester.push_back(profile);
        }
        requester.push_back("--expect-pid");
        requester.push_back(std::to_string(daemon));
        std::vector<char *> av;
        for (auto &a : requester)
            av.push_back(&a[0]);
        av.push_back(nullptr);
        fflush(stdout);
        struct sigaction ignore = {}, pass = {}, was[4];
        ignore.sa_handler = SIG_IGN;
        pass.sa_handler = passOn;
        const int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
        for (int i = 0; i < 4; i++)
            sigaction(kSignals[i], i < 2 ? &ignore : &pass, &was[i]);
        pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 4; i++)
                sigaction(kSignals[i], &was[i], nullptr);
            execv(av[0], av.data());
            perror(av[0]);
            _exit(127);
        }
        sRequester = child;
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        stop = true;
        if (presser.joinable())
            presser.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } catch (const std::exception &e) {
        fprintf(stderr, "simhandset: %s\n", e.what());
        return 125;
    }
}
