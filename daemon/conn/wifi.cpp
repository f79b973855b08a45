// The Wi-Fi test. The daemon runs without the framework, so it loads the driver, starts the
// supplicant and talks to it itself. Three threads meet here: the request thread (handler,
// open, close, reports), the event thread of each open (reads supplicant events, signals a
// finished scan) and the scan thread (up to three scan attempts, fills the access-point table).
#include "conn/wifi.h"

#include "core/done.h"
#include "core/log.h"

#include <errno.h>
#include <hardware_legacy/wifi.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

enum WifiAction : uint8_t {
    kWifiActOpen = 1,
    kWifiActScan = 2,
    kWifiActBssids = 3,
    kWifiActClose = 4,
    kWifiActLevels = 5,
};

constexpr int kApTableSize = 20;
constexpr int kReportMax = 10;
constexpr int kBssidGroupSize = 6;
constexpr int kLevelGroupSize = 10;

constexpr const char *kCmdPrefix = "IFNAME=wlan0 ";
constexpr size_t kCmdTextSize = 64;
constexpr int kCmdTries = 3;
constexpr int kCmdRetryPauseMs = 1000;
constexpr size_t kShortReplySize = 64;
constexpr size_t kResultsReplySize = 4096;

constexpr int kConnectTries = 5;
constexpr useconds_t kConnectPauseUs = 200000;
constexpr int kScanAttempts = 3;
constexpr int kScanRetryPauseMs = 1400;
// The scan wait ends at the calendar second it started in, plus this: 3 to 4 s.
constexpr int kScanWaitS = 4;

constexpr size_t kEventBufSize = 128;
// The event thread of a closed open ends as soon as its wait returns; a close and the next open
// wait this long for it.
constexpr int kEventExitWaitMs = 3000;
// A close stops the scan thread and waits this long for its end; the next open (or scan) waits
// again, this long, for a thread the close gave up on.
constexpr int kScanStopWaitMs = 1000;
constexpr int kScanExitWaitMs = 3000;

// One scan thread: its open's generation, its stop flag, its records and the pipe its
// scan-complete signal and the close's stop arrive on. Owned by the thread, freed at its end.
struct ScanCtx {
    unsigned gen;
    int stop; // set by the close (__atomic), before it raises `done`
    UtilDone done;
    WifiApRecord table[kApTableSize];
};

// The status flags, the AP count, the AP table and the open generation, written and read under
// sStateLock; reports copy the table out under it. A close starts a new generation: a thread of
// an earlier open (a scan still running, an event thread on its way out) compares its own with
// it and, once they differ, changes nothing. sGeneration and sRun are also read without the
// lock (__atomic) by the event thread's loop.
pthread_mutex_t sStateLock = PTHREAD_MUTEX_INITIALIZER;
int sStatus = 0;
int sApCount = 0; // -1 no scan yet, 0 none found, -2 scan failed, else records filled
WifiApRecord sApTable[kApTableSize];
unsigned sGeneration = 0;
int sRun = 0; // event loop run flag
// The scan thread that runs, under sStateLock; null when none. It clears it before it frees
// its context, so a close that finds it here may still raise its stop.
ScanCtx *sScanRunning = nullptr;

// The scan-complete signal: the event thread raises it on the pipe of the scan thread that
// waits now, and only for a waiter of its own generation. A signal without a waiter is lost.
pthread_mutex_t sScanLock = PTHREAD_MUTEX_INITIALIZER;
ScanCtx *sScanWaiter = nullptr; // under sScanLock

// The event thread's end report (request thread only, or the shutdown's under the handlers'
// lock): a close waits for it, so that a later open never gives the new connection a second
// reader. When the close gives up, the next open
// waits again before it connects.
UtilDone sEventExit = UTIL_DONE_INIT;
bool sEventPending = false;
// The last scan thread's end report, the same way: a close takes it
// before it answers, a new scan or open before it starts, so that no two scan threads run and
// none sends its commands into a later open's session.
UtilDone sScanExit = UTIL_DONE_INIT;
bool sScanPending = false;

unsigned currentGen() { return __atomic_load_n(&sGeneration, __ATOMIC_ACQUIRE); }

// Takes the end report of `pending` within `timeout_ms`: true when taken (or none is pending).
bool takeExit(UtilDone *exit, bool *pending, int timeout_ms) {
    if (!*pending)
        return true;
    if (utilDoneWait(exit, timeout_ms) != 1)
        return false;
    *pending = false;
    utilDoneFree(exit);
    return true;
}

bool takeEventExit() { return takeExit(&sEventExit, &sEventPending, kEventExitWaitMs); }

bool scanStopped(ScanCtx *ctx) { return __atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) != 0; }

// Stops the running scan thread: its waits and pauses end at once, and it sends no further
// command.
void stopScanThread() {
    pthread_mutex_lock(&sStateLock);
    if (sScanRunning != nullptr) {
        __atomic_store_n(&sScanRunning->stop, 1, __ATOMIC_RELEASE);
        utilDoneRaise(&sScanRunning->done);
    }
    pthread_mutex_unlock(&sStateLock);
}

// A pause of the scan thread that its stop ends: true when stopped.
bool scanPause(ScanCtx *ctx, int ms) {
    int64_t deadline = utilNowMs() + ms;
    while (!scanStopped(ctx)) {
        int64_t left = deadline - utilNowMs();
        if (left <= 0)
            return false;
        // A byte here is a stop, or a scan-complete signal that came late: stale either way.
        if (utilDoneWait(&ctx->done, static_cast<int>(left)) < 0)
            usleep(static_cast<useconds_t>(left) * 1000);
    }
    return true;
}

bool startDetached(void *(*fn)(void *), void *arg, int *err) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    *err = pthread_create(&tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return *err == 0;
}

// Sends `command` with the interface prefix, up to kCmdTries times 1 s apart: the reply length
// with the reply zero-terminated, or -1 (also, without a try, once the scan is stopped). The
// command text lives on the caller's stack, so concurrent callers never share it.
int wifiCommand(ScanCtx *ctx, const char *command, char *reply, int reply_cap) {
    ASSERT(command != nullptr);
    ASSERT(reply != nullptr);
    ASSERT(reply_cap >= 1);
    if (command == nullptr || reply == nullptr || reply_cap < 1)
        return -1;
    char text[kCmdTextSize];
    snprintf(text, sizeof(text), "%s%s", kCmdPrefix, command);
    for (int i = 0; i < kCmdTries; i++) {
        if (scanStopped(ctx))
            return -1;
        size_t len = static_cast<size_t>(reply_cap) - 1;
        if (wifi_command(text, reply, &len) == 0) {
            if (len > static_cast<size_t>(reply_cap) - 1)
                len = static_cast<size_t>(reply_cap) - 1;
            reply[len] = '\0';
            return static_cast<int>(len);
        }
        int err = errno;
        WRNMSG("'%s'(%d): error, %s(%d)\n", text, i, strerror(err), err);
        if (scanPause(ctx, kCmdRetryPauseMs))
            return -1;
    }
    ERRMSG("'%s' retry %d, always fail!\n", command, kCmdTries);
    return -1;
}

// Copies the characters of [p, eol) up to the first tab into `out` (at most cap-1 of them,
// zero-terminated; `out` may be null to skip the field). Returns the tab's position or eol.
const char *takeField(const char *p, const char *eol, char *out, size_t cap) {
    size_t n = 0;
    while (p < eol && *p != '\t') {
        if (out != nullptr && n + 1 < cap)
            out[n++] = *p;
        p++;
    }
    if (out != nullptr)
        out[n] = '\0';
    return p;
}

// Steps over the tab at `p` and one more right behind it. False when there is none (the line
// ended early).
bool stepSeparator(const char **p, const char *eol) {
    if (*p >= eol || **p != '\t')
        return false;
    (*p)++;
    if (*p < eol && **p == '\t')
        (*p)++;
    return true;
}

// MAC byte 5 is the BSSID text's first hexadecimal number, bytes 4 to 0 those behind the next
// five colons; a number missing behind the text's end reads 0.
void parseMac(const char *bssid, uint8_t *mac) {
    const char *s = bssid;
    mac[5] = static_cast<uint8_t>(strtol(s, nullptr, 16));
    for (int i = 4; i >= 0; i--) {
        const char *colon = strchr(s, ':');
        s = colon != nullptr ? colon + 1 : s + strlen(s);
        mac[i] = static_cast<uint8_t>(strtol(s, nullptr, 16));
    }
}

// One scan-results line from `p` (bssid, frequency, signal level, flags, ssid; tab-separated)
// into `rec`. Returns where the next line starts.
const char *wifiParseLine(const char *p, const char *end, WifiApRecord *rec) {
    const void *nl = memchr(p, '\n', static_cast<size_t>(end - p));
    const char *eol = nl != nullptr ? static_cast<const char *>(nl) : end;
    memset(rec, 0, sizeof(*rec));
    char level[32];

    p = takeField(p, eol, rec->bssid, sizeof(rec->bssid));
    parseMac(rec->bssid, rec->mac);
    bool sep = stepSeparator(&p, eol);
    ASSERT(sep);
    p = takeField(p, eol, nullptr, 0); // frequency
    sep = stepSeparator(&p, eol);
    ASSERT(sep);
    p = takeField(p, eol, level, sizeof(level));
    rec->signal = static_cast<int32_t>(strtol(level, nullptr, 10));
    sep = stepSeparator(&p, eol);
    ASSERT(sep);
    p = takeField(p, eol, nullptr, 0); // flags
    sep = stepSeparator(&p, eol);
    ASSERT(sep);
    takeField(p, eol, rec->ssid, sizeof(rec->ssid));

    INFMSG("mac = %s, name = %s, sig = %d\n", rec->bssid, rec->ssid, rec->signal);
    return eol < end ? eol + 1 : end;
}

// Reads the supplicant's scan results: records filled (0 or more), or -2 (also once stopped).
int wifiGetScanResult(ScanCtx *ctx, WifiApRecord *records, int max) {
    ASSERT(records != nullptr);
    ASSERT(max >= 1);
    char reply[kResultsReplySize];
    memset(reply, 0, sizeof(reply));
    int n = wifiCommand(ctx, "SCAN_RESULTS", reply, sizeof(reply));
    if (scanStopped(ctx))
        return -2;
    if (n <= 0 || strstr(reply, "bssid") == nullptr) {
        ERRMSG("scan results fail: %s\n", reply);
        return -2;
    }
    if (records == nullptr)
        return 0;
    return wifiParseScanResults(reply, n, records, max);
}

// Waits for the scan-complete signal until the calendar second of now plus kScanWaitS, measured
// on the monotonic clock (a clock step can't stretch or cut it). The stop ends it at once.
void waitScanComplete(ScanCtx *ctx) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    int wait_ms = kScanWaitS * 1000 - static_cast<int>(now.tv_usec / 1000);

    pthread_mutex_lock(&sScanLock);
    // A signal that came after an earlier wait had ended is stale.
    while (utilDoneWait(&ctx->done, 0) == 1) {
    }
    // A waiter of an ended open gives way to one of the open that runs.
    if (sScanWaiter == nullptr || sScanWaiter->gen != currentGen())
        sScanWaiter = ctx;
    pthread_mutex_unlock(&sScanLock);

    // Drained above: a stop raised before that is seen here.
    int r = scanStopped(ctx) ? 1 : utilDoneWait(&ctx->done, wait_ms);
    int err = r < 0 ? errno : ETIMEDOUT;

    pthread_mutex_lock(&sScanLock);
    if (sScanWaiter == ctx)
        sScanWaiter = nullptr;
    pthread_mutex_unlock(&sScanLock);

    if (scanStopped(ctx))
        return;
    if (r == 1)
        DBGMSG_N("wifiSyncScanAP", "wait done.\n");
    else
        WRNMSG_N("wifiSyncScanAP", "wait timeout or error: %s!\n", strerror(err));
}

// Raises the scan-complete signal for the waiting scan thread of generation `gen`.
void signalScanComplete(unsigned gen) {
    pthread_mutex_lock(&sScanLock);
    if (sScanWaiter != nullptr && sScanWaiter->gen == gen)
        utilDoneRaise(&sScanWaiter->done);
    pthread_mutex_unlock(&sScanLock);
}

// One scan attempt: -2 when the scan could not be started (or was stopped), else
// wifiGetScanResult's result.
int wifiSyncScanAP(ScanCtx *ctx, WifiApRecord *records, int max) {
    ASSERT(records != nullptr);
    ASSERT(max >= 1);
    char reply[kShortReplySize];
    memset(reply, 0, sizeof(reply));
    int n = wifiCommand(ctx, "DRIVER SCAN-ACTIVE", reply, sizeof(reply));
    if (scanStopped(ctx))
        return -2;
    if (n <= 0 || strstr(reply, "OK") == nullptr)
        ERRMSG("scan passive fail: %s\n", reply);

    memset(reply, 0, sizeof(reply));
    n = wifiCommand(ctx, "SCAN", reply, sizeof(reply));
    if (scanStopped(ctx))
        return -2;
    if (n <= 0 || strstr(reply, "OK") == nullptr) {
        ERRMSG("scan fail: %s\n", reply);
        return -2;
    }
    waitScanComplete(ctx);
    if (scanStopped(ctx))
        return -2;
    return wifiGetScanResult(ctx, records, max);
}

void *wifiEventLoop(void *arg) {
    blockShutdownSignals(nullptr);
    unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    DBGMSG("---- wifiEventLoop enter ----\n");
    char buf[kEventBufSize];
    buf[kEventBufSize - 1] = '\0';
    // A later open sets the run flag again; this loop belongs to its own open only.
    while (__atomic_load_n(&sRun, __ATOMIC_ACQUIRE) && currentGen() == gen) {
        buf[0] = '\0';
        int n = wifi_wait_for_event(buf, kEventBufSize - 1);
        if (n > 0)
            buf[n < static_cast<int>(kEventBufSize) ? n : kEventBufSize - 1] = '\0';
        if (n > 0 && strstr(buf, "SCAN-RESULTS") != nullptr) {
            DBGMSG(".... scan complete ....\n");
            signalScanComplete(gen);
        }
        if (strstr(buf, "TERMINATING") != nullptr)
            break;
    }
    // Logged before the report, so the close that waits for it answers after this line.
    DBGMSG("---- wifiEventLoop exit ----\n");
    utilDoneRaise(&sEventExit);
    return nullptr;
}

void *wifiScanThread(void *arg) {
    blockShutdownSignals(nullptr);
    ScanCtx *ctx = static_cast<ScanCtx *>(arg);
    DBGMSG("---- wifiScanThread enter ----\n");
    int count = 0;
    for (int i = 0; i < kScanAttempts; i++) {
        count = wifiSyncScanAP(ctx, ctx->table, kApTableSize);
        if (scanStopped(ctx))
            break;
        pthread_mutex_lock(&sStateLock);
        if (ctx->gen == sGeneration) {
            sApCount = count;
            if (count > 0)
                memcpy(sApTable, ctx->table, sizeof(WifiApRecord) * static_cast<size_t>(count));
        }
        pthread_mutex_unlock(&sStateLock);
        if (count != 0)
            break;
        if (scanPause(ctx, kScanRetryPauseMs))
            break;
        DBGMSG("---- wifi retry scan ----\n");
    }
    bool stopped = scanStopped(ctx);
    pthread_mutex_lock(&sStateLock);
    if (sScanRunning == ctx)
        sScanRunning = nullptr;
    if (!stopped && ctx->gen == sGeneration) {
        sStatus &= ~kWifiScanning;
        if (count > 0)
            sStatus |= kWifiResultsReady;
    }
    pthread_mutex_unlock(&sStateLock);
    if (stopped) {
        DBGMSG("scan stopped by the close\n");
        count = 0;
    }
    // Out of sScanWaiter since its last wait ended, and out of sScanRunning: neither a signal
    // nor a stop can reach the pipe now.
    utilDoneFree(&ctx->done);
    free(ctx);
    // Logged before the report, so the close that waits for it answers after this line.
    DBGMSG("---- wifiScanThread exit: num = %d ----\n", count);
    utilDoneRaise(&sScanExit);
    return nullptr;
}

const PayloadNeed kWifiNeeds[] = {
    {kWifiActOpen, 1},  {kWifiActScan, 1},   {kWifiActBssids, 1},
    {kWifiActClose, 1}, {kWifiActLevels, 1},
};

} // namespace

const PayloadRule kWifiPayload = PAYLOAD_RULE(0, kWifiNeeds);

int wifiParseScanResults(const char *reply, int len, WifiApRecord *records, int max) {
    if (reply == nullptr || records == nullptr || len <= 0)
        return 0;
    const char *end = reply + len;
    const void *nl = memchr(reply, '\n', static_cast<size_t>(len));
    if (nl == nullptr)
        return 0;
    const char *p = static_cast<const char *>(nl) + 1; // behind the header
    int count = 0;
    while (count < max && p < end) {
        p = wifiParseLine(p, end, &records[count]);
        count++;
    }
    return count;
}

int wifiOpen() {
    FUN_ENTER;
    if (is_wifi_driver_loaded() != 0)
        wifiClose();
    if (wifi_load_driver() != 0) {
        ERRMSG("wifi_load_driver fail!\n");
        FUN_EXIT;
        return -1;
    }
    if (wifi_start_supplicant(0) != 0) {
        wifi_unload_driver();
        ERRMSG("wifi_start_supplicant fail!\n");
        FUN_EXIT;
        return -2;
    }
    bool connected = false;
    if (!takeEventExit()) {
        // A second reader on the new connection would take events meant for this open's.
        ERRMSG("event thread of the last open still running!\n");
    } else if (!takeExit(&sScanExit, &sScanPending, kScanExitWaitMs)) {
        // Its commands would go into this open's session.
        ERRMSG("scan thread of the last open still running!\n");
    } else {
        for (int i = 0; i < kConnectTries && !connected; i++) {
            usleep(kConnectPauseUs);
            connected = wifi_connect_to_supplicant() == 0;
        }
    }
    if (!connected) {
        wifi_stop_supplicant(0);
        wifi_unload_driver();
        ERRMSG("wifi_connect_to_supplicant fail!\n");
        FUN_EXIT;
        return -3;
    }

    pthread_mutex_lock(&sStateLock);
    sStatus = 0;
    sApCount = -1;
    unsigned gen = sGeneration;
    pthread_mutex_unlock(&sStateLock);
    __atomic_store_n(&sRun, 1, __ATOMIC_RELEASE);

    int err = 0;
    if (utilDoneInit(&sEventExit) < 0) {
        // Without the pipe the close can't wait for the reader: it still ends on its own.
        ERRMSG("create event thread error: %s\n", strerror(errno));
    }
    if (startDetached(wifiEventLoop, reinterpret_cast<void *>(static_cast<uintptr_t>(gen)), &err)) {
        sEventPending = sEventExit.fd[0] >= 0;
    } else {
        // Scans then run to their deadline: no event ends their wait.
        ERRMSG("create event thread error: %s\n", strerror(err));
        utilDoneFree(&sEventExit);
    }

    pthread_mutex_lock(&sStateLock);
    sStatus |= kWifiOpened;
    pthread_mutex_unlock(&sStateLock);
    FUN_EXIT;
    return 0;
}

int wifiClose() {
    FUN_ENTER;
    // The scan ends first, while its session is still there: it sends nothing after this.
    stopScanThread();
    if (!takeExit(&sScanExit, &sScanPending, kScanStopWaitMs))
        WRNMSG("wait scan thread exit timeout!\n");
    __atomic_store_n(&sRun, 0, __ATOMIC_RELEASE);
    wifi_stop_supplicant(0);
    wifi_unload_driver();
    wifi_close_supplicant_connection();

    pthread_mutex_lock(&sStateLock);
    sStatus = 0;
    memset(sApTable, 0, sizeof(sApTable));
    sApCount = 0;
    __atomic_store_n(&sGeneration, sGeneration + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sStateLock);

    if (!takeEventExit())
        WRNMSG("wait event thread exit timeout!\n");
    FUN_EXIT;
    return 0;
}

void wifiRelease() {
    if (wifiGetStatus() & kWifiOpened)
        wifiClose();
}

int wifiGetStatus() {
    pthread_mutex_lock(&sStateLock);
    int status = sStatus;
    pthread_mutex_unlock(&sStateLock);
    DBGMSG("status = %d\n", status);
    return status;
}

int wifiAsyncScanAP() {
    pthread_mutex_lock(&sStateLock);
    int status = sStatus;
    unsigned gen = sGeneration;
    if ((status & kWifiOpened) && !(status & kWifiScanning)) {
        sStatus &= ~kWifiResultsReady;
        sStatus |= kWifiScanning;
    }
    pthread_mutex_unlock(&sStateLock);
    if (!(status & kWifiOpened)) {
        DBGMSG("wifi not opened\n");
        return -1;
    }
    if (status & kWifiScanning) {
        DBGMSG("already scannning...\n");
        return 0;
    }

    // The last scan of this open has cleared its scanning bit; its end follows at once.
    bool ended = takeExit(&sScanExit, &sScanPending, kScanExitWaitMs);
    ScanCtx *ctx = ended ? static_cast<ScanCtx *>(calloc(1, sizeof(ScanCtx))) : nullptr;
    int err = ended ? ENOMEM : EBUSY;
    bool started = false;
    if (ctx != nullptr) {
        ctx->gen = gen;
        ctx->done.fd[0] = ctx->done.fd[1] = -1;
        if (utilDoneInit(&ctx->done) < 0 || utilDoneInit(&sScanExit) < 0) {
            err = errno;
        } else {
            // Known to the close before the thread runs: a close right now stops it.
            pthread_mutex_lock(&sStateLock);
            sScanRunning = ctx;
            pthread_mutex_unlock(&sStateLock);
            started = startDetached(wifiScanThread, ctx, &err);
            if (!started) {
                pthread_mutex_lock(&sStateLock);
                sScanRunning = nullptr;
                pthread_mutex_unlock(&sStateLock);
            }
        }
    }
    if (!started) {
        // Left set, the scanning bit would make every later scan request wait for a thread
        // that doesn't exist.
        ERRMSG("create scan thread error: %s\n", strerror(err));
        pthread_mutex_lock(&sStateLock);
        if (gen == sGeneration)
            sStatus &= ~kWifiScanning;
        pthread_mutex_unlock(&sStateLock);
        if (ctx != nullptr) {
            utilDoneFree(&ctx->done);
            free(ctx);
        }
        if (ended)
            utilDoneFree(&sScanExit);
        return -1;
    }
    sScanPending = true;
    return 0;
}

int wifiGetAPs(WifiApRecord *records, int max) {
    pthread_mutex_lock(&sStateLock);
    int n = sApCount;
    if (n > 0) {
        if (n > max)
            n = max;
        memcpy(records, sApTable, sizeof(WifiApRecord) * static_cast<size_t>(n));
    }
    pthread_mutex_unlock(&sStateLock);
    return n > 0 ? n : -1;
}

int testWIFI(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    int ret = 0;
    WifiApRecord aps[kReportMax];
    switch (data[0]) {
    case kWifiActOpen:
        if (wifiGetStatus() & kWifiOpened)
            DBGMSG("already opened\n");
        else if (wifiOpen() < 0)
            ret = -1;
        break;
    case kWifiActScan: {
        int status = wifiGetStatus();
        if (status & kWifiResultsReady)
            ret = 0;
        else if (status & kWifiScanning)
            ret = -1;
        else {
            if (wifiAsyncScanAP() < 0) {
                // Not opened, or no thread: -1 either way; logged below.
            }
            ret = -1;
        }
        break;
    }
    case kWifiActBssids: {
        int n = wifiGetAPs(aps, kReportMax);
        ret = -1;
        if (n > 0) {
            for (int i = 0; i < n; i++)
                for (int k = 0; k < 6; k++)
                    rsp[i * kBssidGroupSize + k] = aps[i].mac[5 - k];
            ret = n * kBssidGroupSize;
        }
        break;
    }
    case kWifiActClose:
        wifiClose();
        break;
    case kWifiActLevels: {
        int n = wifiGetAPs(aps, kReportMax);
        ret = -1;
        if (n > 0) {
            for (int i = 0; i < n; i++) {
                uint8_t *g = rsp + i * kLevelGroupSize;
                for (int k = 0; k < 6; k++)
                    g[k] = aps[i].mac[5 - k];
                uint32_t level = static_cast<uint32_t>(aps[i].signal);
                for (int k = 0; k < 4; k++)
                    g[6 + k] = static_cast<uint8_t>(level >> (8 * k));
            }
            ret = n * kLevelGroupSize;
        }
        break;
    }
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
