// Wi-Fi driver and supplicant control, simulated: the driver is a state file, the supplicant a
// thread of this process that answers commands and delivers events. A test scripts it through
// /dev/__sim__/wifi/ (paths as the daemon sees them):
//
//   (the directory)  its absence means the handset has no Wi-Fi: loading the driver fails
//   config           "KEY VALUE" lines, re-read at each call:
//                      load_fail 1          wifi_load_driver fails
//                      start_fail 1         wifi_start_supplicant fails
//                      connect_fail N       the first N connects of the process fail
//                      scan_delay MS        "SCAN-RESULTS" comes MS after a SCAN (default 200);
//                                           -1: a scan never reports
//                      fail ERRNO COMMAND   every COMMAND (as given, without the "IFNAME=IF "
//                                           prefix) fails with ERRNO
//   scan_results     the text of the SCAN_RESULTS reply, re-read at each request; without the
//                    file the reply is the header line alone
//   driver           exists while the driver is loaded (a test creates it for a driver that
//                    is loaded before the daemon starts)
//   calls            written by the simulation: every call and every command as sent
//
// Events go only to a connected reader, one event to one reader. Stopping the supplicant queues
// "TERMINATING" for the reader; a wait without a connection or supplicant answers at once with
// a "TERMINATING" text, so a reader never blocks on a connection that is gone.
#include <hardware_legacy/wifi.h>

#include "../simdev.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <errno.h>
#include <mutex>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kDir = "/dev/__sim__/wifi";
constexpr const char *kConfig = "/dev/__sim__/wifi/config";
constexpr const char *kResults = "/dev/__sim__/wifi/scan_results";
constexpr const char *kDriver = "/dev/__sim__/wifi/driver";
constexpr const char *kCalls = "/dev/__sim__/wifi/calls";
constexpr const char *kHeader = "bssid / frequency / signal level / flags / ssid\n";
constexpr const char *kEventScanResults = "IFNAME=wlan0 CTRL-EVENT-SCAN-RESULTS ";
constexpr const char *kEventTerminating = "IFNAME=wlan0 CTRL-EVENT-TERMINATING ";
constexpr const char *kEventClosed = "IFNAME=wlan0 CTRL-EVENT-TERMINATING - connection closed";
constexpr long kDefaultScanDelayMs = 200;

std::string readText(const char *path) {
    std::string out;
    FILE *f = fopen(path, "re");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void logCall(const std::string &line) { qvplat::simAppendLine(kCalls, line.c_str()); }

// The rest of the first config line starting with `key` and a blank; false when there is none.
bool configValue(const std::string &config, const std::string &key, std::string *value) {
    std::istringstream in(config);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ' ') {
            *value = line.substr(key.size() + 1);
            return true;
        }
    }
    return false;
}

long configInt(const std::string &key, long dflt) {
    std::string v;
    if (!configValue(readText(kConfig), key, &v))
        return dflt;
    return strtol(v.c_str(), nullptr, 0);
}

// The errno a "fail ERRNO COMMAND" line scripts for `command`, or 0.
int scriptedFailure(const std::string &command) {
    std::istringstream in(readText(kConfig));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "fail ") != 0)
            continue;
        char *end;
        long err = strtol(line.c_str() + 5, &end, 0);
        if (*end == ' ' && command == end + 1)
            return static_cast<int>(err);
    }
    return 0;
}

// The command without its "IFNAME=IF " prefix.
std::string bareCommand(const char *command) {
    std::string c = command;
    if (c.compare(0, 7, "IFNAME=") == 0) {
        size_t blank = c.find(' ');
        c = blank == std::string::npos ? "" : c.substr(blank + 1);
    }
    return c;
}

struct Supplicant {
    std::mutex m;
    std::condition_variable events_cv; // an event queued, or the connection or supplicant gone
    std::condition_variable timer_cv;  // a scan scheduled, or the supplicant stopping
    bool running = false;
    bool connected = false;
    int connects = 0; // connect calls so far
    std::deque<std::string> events;
    std::deque<Clock::time_point> scans; // when each pending scan reports
    std::thread thread;

    // The supplicant's own thread: reports each scan at its time.
    void run() {
        std::unique_lock<std::mutex> lock(m);
        while (running) {
            if (scans.empty()) {
                timer_cv.wait(lock);
            } else if (Clock::now() < scans.front()) {
                timer_cv.wait_until(lock, scans.front());
            } else {
                scans.pop_front();
                if (connected) {
                    events.push_back(kEventScanResults);
                    events_cv.notify_all();
                }
            }
        }
    }
};

// Never destroyed: a joinable thread in a static's destructor would end the process.
Supplicant &sup() {
    static Supplicant *s = new Supplicant;
    return *s;
}

int copyOut(const std::string &text, char *buf, size_t cap) {
    size_t n = text.size() < cap ? text.size() : cap;
    memcpy(buf, text.data(), n);
    if (n < cap)
        buf[n] = '\0';
    return static_cast<int>(n);
}

} // namespace

int is_wifi_driver_loaded(void) {
    int loaded = exists(kDriver) ? 1 : 0;
    logCall("is_wifi_driver_loaded -> " + std::to_string(loaded));
    return loaded;
}

int wifi_load_driver(void) {
    int r = 0;
    if (!exists(kDir)) {
        errno = ENODEV;
        r = -1;
    } else if (configInt("load_fail", 0) != 0) {
        errno = EIO;
        r = -1;
    } else if (qvplat::simWriteFile(kDriver, "", 0) < 0) {
        r = -1;
    }
    logCall("wifi_load_driver -> " + std::to_string(r));
    return r;
}

int wifi_unload_driver(void) {
    int r = unlink(kDriver) == 0 ? 0 : -1;
    logCall("wifi_unload_driver -> " + std::to_string(r));
    return r;
}

int wifi_start_supplicant(int p2p) {
    Supplicant &s = sup();
    int r = 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (configInt("start_fail", 0) != 0 || !exists(kDriver)) {
            r = -1;
        } else if (!s.running) {
            s.running = true;
            s.scans.clear();
            s.thread = std::thread([&s] { s.run(); });
        }
    }
    logCall("wifi_start_supplicant " + std::to_string(p2p) + " -> " + std::to_string(r));
    return r;
}

int wifi_stop_supplicant(int p2p) {
    Supplicant &s = sup();
    std::thread ended;
    int r = 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.running) {
            r = -1;
        } else {
            s.running = false;
            s.scans.clear();
            if (s.connected)
                s.events.push_back(kEventTerminating);
            s.events_cv.notify_all();
            s.timer_cv.notify_all();
            ended = std::move(s.thread);
        }
    }
    if (ended.joinable())
        ended.join();
    logCall("wifi_stop_supplicant " + std::to_string(p2p) + " -> " + std::to_string(r));
    return r;
}

int wifi_connect_to_supplicant(void) {
    Supplicant &s = sup();
    int r = 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.connects++;
        if (s.connects <= configInt("connect_fail", 0) || !s.running) {
            r = -1;
        } else {
            s.connected = true;
            s.events.clear();
        }
    }
    logCall("wifi_connect_to_supplicant -> " + std::to_string(r));
    return r;
}

void wifi_close_supplicant_connection(void) {
    Supplicant &s = sup();
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.connected = false;
        s.events.clear();
        s.events_cv.notify_all();
    }
    logCall("wifi_close_supplicant_connection");
}

int wifi_command(const char *command, char *reply, size_t *reply_len) {
    Supplicant &s = sup();
    std::string bare = bareCommand(command);
    std::string answer;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.connected || !s.running) {
            err = ENOTCONN;
        } else if ((err = scriptedFailure(bare)) != 0) {
        } else if (bare == "SCAN") {
            long delay = configInt("scan_delay", kDefaultScanDelayMs);
            if (delay >= 0) {
                s.scans.push_back(Clock::now() + std::chrono::milliseconds(delay));
                s.timer_cv.notify_all();
            }
            answer = "OK\n";
        } else if (bare == "DRIVER SCAN-ACTIVE") {
            answer = "OK\n";
        } else if (bare == "SCAN_RESULTS") {
            answer = exists(kResults) ? readText(kResults) : kHeader;
        } else {
            answer = "UNKNOWN COMMAND\n";
        }
    }
    logCall(std::string("wifi_command '") + command + "' -> " + (err ? "-1" : "0"));
    if (err) {
        errno = err;
        return -1;
    }
    size_t n = answer.size() < *reply_len ? answer.size() : *reply_len;
    memcpy(reply, answer.data(), n);
    *reply_len = n;
    return 0;
}

int wifi_wait_for_event(char *buf, size_t len) {
    Supplicant &s = sup();
    std::string event;
    {
        std::unique_lock<std::mutex> lock(s.m);
        for (;;) {
            if (!s.events.empty()) {
                event = s.events.front();
                s.events.pop_front();
                break;
            }
            if (!s.connected || !s.running) {
                event = kEventClosed;
                break;
            }
            s.events_cv.wait(lock);
        }
    }
    logCall("wifi_wait_for_event -> '" + event + "'");
    return copyOut(event, buf, len);
}
