// GPS layer on the GPS HAL. The HAL's init runs on a processing thread of ours, which also
// makes the start or stop asked for meanwhile; the engine reports on threads the HAL has us
// create, and the satellite count is all we keep of those reports.
#include "conn/gps.h"

#include "core/done.h"
#include "core/log.h"

#include <errno.h>
#include <hardware/gps.h>
#include <hardware/hardware.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// GPS state flags.
constexpr int kFlagInitPending = 0x1;
constexpr int kFlagInitFailed = 0x2;
constexpr int kFlagInitialised = 0x4;
constexpr int kFlagStartPending = 0x8;
constexpr int kFlagStopPending = 0x10;

constexpr int kCloseProbes = 10;
constexpr useconds_t kCloseProbeUs = 100 * 1000;
constexpr size_t kThreadNameMax = 15; // a thread name's characters, without the terminator

enum GpsAction : uint8_t {
    kGpsOpen = 1,
    kGpsStart = 2,
    kGpsSvNum = 3,
    kGpsClose = 4,
};

// Written by the request thread only (and the shutdown, under the handlers' lock). The
// processing thread reads the interface under sGpsMutex, and only while its own open is the
// current one.
const hw_module_t *sGpsModule = nullptr;
gps_device_t *sGpsDevice = nullptr;
const GpsInterface *sGpsInterface = nullptr;

// sGpsMutex guards the flags, the open generations and the processing thread's state, and is
// held across the HAL's start and stop. The engine's threads never take it: stop waits for
// them to finish reporting, so a report that needed the mutex would deadlock against it.
pthread_mutex_t sGpsMutex = PTHREAD_MUTEX_INITIALIZER;
int sGpsFlags = 0;
// Each open that starts a processing thread gets a generation (never 0) and hands it to the
// thread. Closing sets sOpenGen to 0: a thread whose open has been closed changes no flag and
// calls nothing more on the interface, whose cleanup is the close's.
unsigned sOpenGen = 0;
unsigned sLastGen = 0; // request thread only
// The generation of the recorded processing thread while it runs, 0 for none. The thread
// clears it when it ends (also on its error ends); closing waits on it, never on a detached
// thread's handle, which means nothing once the thread has gone.
unsigned sThreadGen = 0;
// The generation whose init is under way on its processing thread, 0 for none: set before the
// thread lets go of the mutex to call init, so a close sees it and calls cleanup only once init
// has returned (a cleanup before init would be undone by it, and the engine threads init then
// starts would outlive the close).
unsigned sInitGen = 0;
// The generation whose close ran out of time waiting for init and called cleanup while init was
// still under way: its processing thread calls cleanup once more when init returns, for an
// engine that init started all the same.
unsigned sEarlyCleanupGen = 0;

// Stored by the engine's threads, read and reset by the request thread.
int sSvNum = 0;

void setSvNum(int n) { __atomic_store_n(&sSvNum, n, __ATOMIC_RELEASE); }

void location_callback(GpsLocation *location) {
    FUN_ENTER;
    if (location == nullptr) {
        ASSERT(location != nullptr);
        FUN_EXIT;
        return;
    }
    DBGMSG("loc: latitude  = %02f\n", location->latitude);
    DBGMSG("loc: longitude = %02f\n", location->longitude);
    DBGMSG("loc: altitude  = %02f\n", location->altitude);
    DBGMSG("loc: speed     = %02f\n", static_cast<double>(location->speed));
    DBGMSG("loc: bearing   = %02f\n", static_cast<double>(location->bearing));
    DBGMSG("loc: accuracy  = %02f\n", static_cast<double>(location->accuracy));
    FUN_EXIT;
}

void status_callback(GpsStatus *status) {
    FUN_ENTER;
    if (status == nullptr) {
        ASSERT(status != nullptr);
        FUN_EXIT;
        return;
    }
    DBGMSG("GpsStatus: status  = %d\n", status->status);
    FUN_EXIT;
}

void sv_status_callback(GpsSvStatus *sv_status) {
    FUN_ENTER;
    if (sv_status == nullptr) {
        ASSERT(sv_status != nullptr);
        FUN_EXIT;
        return;
    }
    setSvNum(sv_status->num_svs);
    DBGMSG("GpsSvStatus: num_svs  = %d\n", sv_status->num_svs);
    for (int i = 0; i < sv_status->num_svs && i < GPS_MAX_SVS; i++) {
        const GpsSvInfo *sv = &sv_status->sv_list[i];
        DBGMSG("GpsSvStatus lst[%d]: prn       = %d\n", i, sv->prn);
        DBGMSG("GpsSvStatus lst[%d]: snr       = %02f\n", i, static_cast<double>(sv->snr));
        DBGMSG("GpsSvStatus lst[%d]: elevation = %02f\n", i, static_cast<double>(sv->elevation));
        DBGMSG("GpsSvStatus lst[%d]: azimuth   = %02f\n", i, static_cast<double>(sv->azimuth));
    }
    FUN_EXIT;
}

void nmea_callback(GpsUtcTime timestamp, const char *nmea, int length) {
    FUN_ENTER;
    if (length != 0 && nmea != nullptr)
        DBGMSG("length = %d, nmea = %s\n", length, nmea);
    FUN_EXIT;
}

void set_capabilities_callback(uint32_t capabilities) {
    FUN_ENTER;
    FUN_EXIT;
}

// No wake lock is taken or released for the HAL.
void acquire_wakelock_callback() {
    FUN_ENTER;
    FUN_EXIT;
}

void release_wakelock_callback() {
    FUN_ENTER;
    FUN_EXIT;
}

void request_utc_time_callback() {
    FUN_ENTER;
    FUN_EXIT;
}

// What a thread the HAL asked for runs: its own routine and argument, under its name (cut to
// what a thread name holds). The thread names itself: a detached thread's handle may already
// be stale when its creator would get to name it.
struct GpsThreadRecord {
    void (*start)(void *);
    void *arg;
    char name[kThreadNameMax + 1];
};

void *gpsThreadEntry(void *p) {
    GpsThreadRecord rec = *static_cast<GpsThreadRecord *>(p);
    free(p);
    blockShutdownSignals(nullptr);
    if (pthread_setname_np(pthread_self(), rec.name) != 0) {
        // The thread runs unnamed.
    }
    rec.start(rec.arg);
    return nullptr;
}

pthread_t create_thread_callback(const char *name, void (*start)(void *), void *arg) {
    FUN_ENTER;
    pthread_t tid = pthread_t();
    auto *rec = static_cast<GpsThreadRecord *>(malloc(sizeof(GpsThreadRecord)));
    if (rec == nullptr) {
        ERRMSG("no memory for thread '%s'\n", name != nullptr ? name : "");
        FUN_EXIT;
        return tid;
    }
    rec->start = start;
    rec->arg = arg;
    snprintf(rec->name, sizeof(rec->name), "%s", name != nullptr ? name : "");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&tid, &attr, gpsThreadEntry, rec);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        ERRMSG("create thread '%s' error: %s\n", rec->name, strerror(err));
        free(rec);
        tid = pthread_t();
    }
    FUN_EXIT;
    return tid;
}

// Zeroed, then the size word and every callback by name: the table's layout is the HAL's.
GpsCallbacks gpsMakeCallbacks() {
    GpsCallbacks t;
    memset(&t, 0, sizeof t);
    t.size = sizeof t;
    t.location_cb = location_callback;
    t.status_cb = status_callback;
    t.sv_status_cb = sv_status_callback;
    t.nmea_cb = nmea_callback;
    t.set_capabilities_cb = set_capabilities_callback;
    t.acquire_wakelock_cb = acquire_wakelock_callback;
    t.release_wakelock_cb = release_wakelock_callback;
    t.create_thread_cb = create_thread_callback;
    t.request_utc_time_cb = request_utc_time_callback;
    return t;
}

// Filled before main; the HAL may keep the pointer it is given.
GpsCallbacks sGpsCallbacks = gpsMakeCallbacks();

// Under sGpsMutex: the thread of open `gen` has ended.
void processThreadEnded(unsigned gen) {
    if (sThreadGen == gen)
        sThreadGen = 0;
}

// The processing thread of the open whose generation is `arg`: init, then the start or stop
// asked for meanwhile. Runs once.
void *processThread(void *arg) {
    unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    blockShutdownSignals(nullptr);
    FUN_ENTER;
    pthread_mutex_lock(&sGpsMutex);
    const GpsInterface *gps = sOpenGen == gen ? sGpsInterface : nullptr;
    if (gps == nullptr) {
        processThreadEnded(gen);
        pthread_mutex_unlock(&sGpsMutex);
        FUN_EXIT;
        return nullptr;
    }
    if (sGpsFlags & kFlagInitPending) {
        sInitGen = gen;
        pthread_mutex_unlock(&sGpsMutex);
        DBGMSG("gps interface do init.\n");
        int ret = gps->init(&sGpsCallbacks);
        int err = errno;
        pthread_mutex_lock(&sGpsMutex);
        sInitGen = 0;
        if (sOpenGen != gen) {
            // Closed while init ran: the flags are the next open's. The close calls cleanup
            // once this thread has ended, unless it could not wait that long.
            if (sEarlyCleanupGen == gen) {
                sEarlyCleanupGen = 0;
                // No newer open has begun (it would take the mutex to start its thread):
                // the engine this init may have started goes now.
                if (sOpenGen == 0) {
                    DBGMSG("gps closed during init: cleanup after it\n");
                    gps->cleanup();
                }
            } else {
                DBGMSG("gps closed during init: nothing more to do\n");
            }
            processThreadEnded(gen);
            pthread_mutex_unlock(&sGpsMutex);
            FUN_EXIT;
            return nullptr;
        }
        sGpsFlags &= ~kFlagInitPending;
        if (ret != 0) {
            ERRMSG("gps interface init error: %s\n", strerror(err));
            sGpsFlags |= kFlagInitFailed;
            processThreadEnded(gen);
            pthread_mutex_unlock(&sGpsMutex);
            FUN_EXIT;
            return nullptr;
        }
        sGpsFlags |= kFlagInitialised;
    }
    if (sGpsFlags & kFlagStartPending) {
        sGpsFlags &= ~kFlagStartPending;
        DBGMSG("gps interface do start.\n");
        if (gps->start() != 0) {
            ERRMSG("gps interface start error: %s\n", strerror(errno));
            processThreadEnded(gen);
            pthread_mutex_unlock(&sGpsMutex);
            FUN_EXIT;
            return nullptr;
        }
    }
    if (sGpsFlags & kFlagStopPending) {
        sGpsFlags &= ~kFlagStopPending;
        DBGMSG("gps interface do stop.\n");
        if (gps->stop() != 0)
            ERRMSG("gps interface stop error: %s\n", strerror(errno));
    }
    processThreadEnded(gen);
    pthread_mutex_unlock(&sGpsMutex);
    FUN_EXIT;
    return nullptr;
}

// 0 when the HAL is loaded and the processing thread started, or the module is already held;
// -2 on failure (what was obtained stays held).
int gpsOpen() {
    FUN_ENTER;
    if (sGpsModule != nullptr) {
        ASSERT(sGpsDevice != nullptr);
        DBGMSG("already init!\n");
        FUN_EXIT;
        return 0;
    }
    setSvNum(0);
    bool failed = true;
    int err = hw_get_module(GPS_HARDWARE_MODULE_ID, &sGpsModule);
    if (err == 0) {
        hw_device_t *device = nullptr;
        err = sGpsModule->methods->open(sGpsModule, GPS_HARDWARE_MODULE_ID, &device);
        if (err == 0) {
            sGpsDevice = reinterpret_cast<gps_device_t *>(device);
            sGpsInterface = sGpsDevice->get_gps_interface(sGpsDevice);
            failed = sGpsInterface == nullptr; // an error with code 0
        }
    }
    if (failed) {
        ERRMSG("error: %d\n", err);
        FUN_EXIT;
        return -2;
    }

    if (++sLastGen == 0)
        ++sLastGen;
    unsigned gen = sLastGen;
    pthread_mutex_lock(&sGpsMutex);
    sGpsFlags = kFlagInitPending;
    sOpenGen = gen;
    sThreadGen = gen;
    pthread_mutex_unlock(&sGpsMutex);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    err = pthread_create(&tid, &attr, processThread, reinterpret_cast<void *>(uintptr_t{gen}));
    pthread_attr_destroy(&attr);
    if (err != 0) {
        ERRMSG("create gps thread error: %s\n", strerror(err));
        pthread_mutex_lock(&sGpsMutex);
        sGpsFlags = kFlagInitFailed;
        sThreadGen = 0;
        pthread_mutex_unlock(&sGpsMutex);
        FUN_EXIT;
        return -2;
    }
    FUN_EXIT;
    return 0;
}

// The HAL's start result once initialised; 0 when the start is only marked pending.
int gpsStart() {
    FUN_ENTER;
    pthread_mutex_lock(&sGpsMutex);
    setSvNum(0);
    int ret = 0;
    if (sGpsFlags & kFlagInitialised) {
        ret = sGpsInterface->start();
        DBGMSG("gps interface start: %d\n", ret);
    } else {
        DBGMSG("gps initlizing...\n");
        sGpsFlags |= kFlagStartPending;
    }
    pthread_mutex_unlock(&sGpsMutex);
    FUN_EXIT;
    return ret;
}

// The HAL's stop result once initialised; 0 when the stop is only marked pending (a pending
// start becomes the pending stop).
int gpsStop() {
    FUN_ENTER;
    pthread_mutex_lock(&sGpsMutex);
    int ret = 0;
    if (sGpsFlags & kFlagInitialised) {
        ret = sGpsInterface->stop();
        DBGMSG("gps interface stop: %d\n", ret);
    } else {
        DBGMSG("gps initlizing...\n");
        sGpsFlags &= ~kFlagStartPending;
        sGpsFlags |= kFlagStopPending;
    }
    setSvNum(0);
    pthread_mutex_unlock(&sGpsMutex);
    FUN_EXIT;
    return ret;
}

// Always 0. A processing thread still running gets up to kCloseProbes x 100 ms to end; the
// close goes on either way.
int gpsClose() {
    FUN_ENTER;
    pthread_mutex_lock(&sGpsMutex);
    unsigned gen = sOpenGen;
    sGpsFlags = 0;
    sOpenGen = 0;
    bool running = sThreadGen != 0;
    // From here on no init starts for this open; one already under way is waited for, and
    // cleanup follows its return.
    bool initing = gen != 0 && sInitGen == gen;
    pthread_mutex_unlock(&sGpsMutex);

    if (!initing && sGpsInterface != nullptr)
        sGpsInterface->cleanup();

    if (running) {
        WRNMSG("gps thread is running...\n");
        for (int i = 0; i < kCloseProbes; i++) {
            pthread_mutex_lock(&sGpsMutex);
            running = sThreadGen != 0;
            pthread_mutex_unlock(&sGpsMutex);
            if (!running)
                break;
            WRNMSG("gps thread is running!\n");
            usleep(kCloseProbeUs);
        }
    }
    pthread_mutex_lock(&sGpsMutex);
    sThreadGen = 0;
    // An init that outlasted the wait gets its cleanup now (which may end it early), and its
    // thread another one after it returns.
    bool early = initing && sInitGen == gen;
    if (early)
        sEarlyCleanupGen = gen;
    pthread_mutex_unlock(&sGpsMutex);
    if (initing && sGpsInterface != nullptr)
        sGpsInterface->cleanup();

    if (sGpsDevice != nullptr && sGpsDevice->common.close != nullptr)
        sGpsDevice->common.close(&sGpsDevice->common);
    sGpsInterface = nullptr;
    sGpsDevice = nullptr;
    sGpsModule = nullptr;
    FUN_EXIT;
    return 0;
}

int gpsGetSvNum() { return __atomic_load_n(&sSvNum, __ATOMIC_ACQUIRE); }

const PayloadNeed kGpsNeeds[] = {
    {kGpsOpen, 1},
    {kGpsStart, 1},
    {kGpsSvNum, 1},
    {kGpsClose, 1},
};

} // namespace

const PayloadRule kGpsPayload = PAYLOAD_RULE(0, kGpsNeeds);

void gpsRelease() {
    if (sGpsModule == nullptr)
        return;
    gpsStop();
    gpsClose();
}

int testGps(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    int ret = -1;
    switch (data[0]) {
    case kGpsOpen:
        ret = gpsOpen() < 0 ? -1 : 0;
        break;
    case kGpsStart:
        ret = gpsStart() < 0 ? -1 : 0;
        break;
    case kGpsSvNum:
        rsp[0] = static_cast<uint8_t>(gpsGetSvNum());
        ret = 1;
        break;
    case kGpsClose:
        gpsStop();
        gpsClose();
        ret = 0;
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
