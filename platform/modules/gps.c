/* Stand-in "gps" module: an engine whose init runs on the caller's thread and then has the
 * caller create the engine's threads (create_thread_cb), which report while the engine is started.
 *
 * Script (/dev/__sim__/gps/config, read at each call):
 *
 *   open_status N      the module's open result (default 0)
 *   no_close           the device has no close function
 *   null_interface     get_gps_interface answers null
 *   init_delay_ms MS   a pause at init's entry, before init has begun (default 0): a cleanup
 *                      that arrives meanwhile finds no init to end
 *   init_ms MS         init's run time on the caller's thread (default 100); a cleanup that
 *                      arrives meanwhile ends it at once (init answers 0, creating no thread)
 *   init_status N      init's result after its run (default 0); non-zero sets errno
 *   init_errno E       that errno (default EIO)
 *   threads N          engine threads init asks for, 0 to 2 (default 2): "gps-sv" reports
 *                      satellites, "gps-location-reporter" (a name too long for a thread)
 *                      location, status and NMEA
 *   svs N              num_svs of each satellite report (default 0)
 *   report_ms MS       from start to the first report and between reports (default 50)
 *   start_status N     start's result (default 0; non-zero sets errno EIO and starts nothing)
 *   stop_status N      stop's result (default 0)
 *
 * Every report is made under the module's lock, which stop takes: once stop returns, no thread
 * reports until the next start. cleanup ends the threads and waits for them (at most 3 s).
 *
 * Call log (/dev/__sim__/gps/calls): the calls and their results; each engine thread's start
 * as "thread ROUTINE arg=N name=NAME" (NAME as the thread is named when its routine runs);
 * each report as "sv_status N" or "location". */
#include <hardware/gps.h>

#include "simmod.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#define ID "gps"
#define CLEANUP_WAIT_MS 3000

static pthread_mutex_t sLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sCond;
/* All under sLock. */
static GpsCallbacks sCallbacks;
static int sInitRunning;
static int sCleanupAsked; /* by a cleanup during init */
static int sStarted;
static int sQuit;
static int sWorkers; /* engine threads asked for and not yet ended */

static struct gps_device_t sDevice;

static void deadlineIn(struct timespec *ts, long ms) {
    clock_gettime(CLOCK_MONOTONIC, ts);
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

static int passed(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec ||
           (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

static void threadStarted(const char *routine, void *arg) {
    char name[17] = "";
    prctl(PR_GET_NAME, name, 0, 0, 0);
    simmodLog(ID, "thread %s arg=%ld name=%s", routine, (long)(intptr_t)arg, name);
}

/* Under sLock: waits until a report is due (started, and one report interval passed since it
 * was last due): 1, or 0 once the engine is cleaned up. */
static int nextReport(void) {
    while (!sQuit) {
        if (!sStarted) {
            pthread_cond_wait(&sCond, &sLock);
            continue;
        }
        struct timespec deadline;
        deadlineIn(&deadline, simmodConfigInt(ID, "report_ms", 50));
        while (!sQuit && sStarted && !passed(&deadline))
            pthread_cond_timedwait(&sCond, &sLock, &deadline);
        if (!sQuit && sStarted)
            return 1;
    }
    return 0;
}

static void workerEnd(void) {
    sWorkers--;
    pthread_cond_broadcast(&sCond);
    pthread_mutex_unlock(&sLock);
}

static void svRoutine(void *arg) {
    threadStarted("sv", arg);
    pthread_mutex_lock(&sLock);
    while (nextReport()) {
        GpsSvStatus st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        st.num_svs = (int)simmodConfigInt(ID, "svs", 0);
        for (int i = 0; i < st.num_svs && i < GPS_MAX_SVS; i++) {
            st.sv_list[i].size = sizeof st.sv_list[i];
            st.sv_list[i].prn = i + 1;
            st.sv_list[i].snr = 20.0f + (float)i;
            st.sv_list[i].elevation = 45.0f;
            st.sv_list[i].azimuth = (float)(i * 30);
        }
        if (sCallbacks.sv_status_cb)
            sCallbacks.sv_status_cb(&st);
        simmodLog(ID, "sv_status %d", st.num_svs);
    }
    workerEnd();
}

static void locationRoutine(void *arg) {
    threadStarted("location", arg);
    pthread_mutex_lock(&sLock);
    while (nextReport()) {
        GpsStatus status;
        memset(&status, 0, sizeof status);
        status.size = sizeof status;
        status.status = 1;
        GpsLocation loc;
        memset(&loc, 0, sizeof loc);
        loc.size = sizeof loc;
        loc.latitude = 31.25;
        loc.longitude = 121.5;
        loc.altitude = 12.0;
        loc.speed = 0.5f;
        loc.bearing = 90.0f;
        loc.accuracy = 8.0f;
        static const char nmea[] = "$GPGGA,000000.00,3115.000,N,12130.000,E,1,04,1.0,12.0,M,,,,*00";
        if (sCallbacks.status_cb)
            sCallbacks.status_cb(&status);
        if (sCallbacks.location_cb)
            sCallbacks.location_cb(&loc);
        if (sCallbacks.nmea_cb)
            sCallbacks.nmea_cb(0, nmea, (int)strlen(nmea));
        simmodLog(ID, "location");
    }
    workerEnd();
}

static int gpsInit(GpsCallbacks *callbacks) {
    simmodSleepMs(simmodConfigInt(ID, "init_delay_ms", 0));
    if (!callbacks || callbacks->size != sizeof(GpsCallbacks)) {
        simmodLog(ID, "init size=%zu -> -1", callbacks ? callbacks->size : (size_t)0);
        errno = EINVAL;
        return -1;
    }
    simmodLog(ID, "init size=%zu", callbacks->size);
    long runMs = simmodConfigInt(ID, "init_ms", 100);
    int status = (int)simmodConfigInt(ID, "init_status", 0);
    int err = (int)simmodConfigInt(ID, "init_errno", EIO);
    int threads = (int)simmodConfigInt(ID, "threads", 2);

    pthread_mutex_lock(&sLock);
    sCallbacks = *callbacks;
    sInitRunning = 1;
    sCleanupAsked = 0;
    sQuit = 0;
    sStarted = 0;
    struct timespec deadline;
    deadlineIn(&deadline, runMs);
    while (!sCleanupAsked && !passed(&deadline))
        pthread_cond_timedwait(&sCond, &sLock, &deadline);
    int ended = sCleanupAsked;
    pthread_mutex_unlock(&sLock);

    if (ended) {
        simmodLog(ID, "init ended by cleanup -> 0");
    } else if (status != 0) {
        simmodLog(ID, "init -> %d", status);
    } else {
        static const struct {
            const char *name;
            void (*routine)(void *);
        } kThreads[] = {{"gps-sv", svRoutine}, {"gps-location-reporter", locationRoutine}};
        for (int i = 0; i < threads && i < 2; i++) {
            pthread_mutex_lock(&sLock);
            int go = !sCleanupAsked;
            if (go)
                sWorkers++;
            pthread_mutex_unlock(&sLock);
            if (!go)
                break;
            simmodLog(ID, "create_thread %s", kThreads[i].name);
            pthread_t t = callbacks->create_thread_cb(kThreads[i].name, kThreads[i].routine,
                                                      (void *)(intptr_t)(i + 1));
            if (t == (pthread_t)0) {
                pthread_mutex_lock(&sLock);
                sWorkers--;
                pthread_mutex_unlock(&sLock);
            }
        }
        simmodLog(ID, "init -> 0");
    }
    pthread_mutex_lock(&sLock);
    sInitRunning = 0;
    pthread_cond_broadcast(&sCond);
    pthread_mutex_unlock(&sLock);
    if (!ended && status != 0) {
        errno = err;
        return status;
    }
    return 0;
}

static int gpsStart(void) {
    int status = (int)simmodConfigInt(ID, "start_status", 0);
    simmodLog(ID, "start -> %d", status);
    if (status != 0) {
        errno = EIO;
        return status;
    }
    pthread_mutex_lock(&sLock);
    sStarted = 1;
    pthread_cond_broadcast(&sCond);
    pthread_mutex_unlock(&sLock);
    return 0;
}

static int gpsStop(void) {
    int status = (int)simmodConfigInt(ID, "stop_status", 0);
    /* Taking the lock waits for a report under way. */
    pthread_mutex_lock(&sLock);
    sStarted = 0;
    pthread_cond_broadcast(&sCond);
    pthread_mutex_unlock(&sLock);
    simmodLog(ID, "stop -> %d", status);
    if (status != 0)
        errno = EIO;
    return status;
}

static void gpsCleanup(void) {
    simmodLog(ID, "cleanup");
    pthread_mutex_lock(&sLock);
    sCleanupAsked = 1;
    sQuit = 1;
    sStarted = 0;
    pthread_cond_broadcast(&sCond);
    struct timespec deadline;
    deadlineIn(&deadline, CLEANUP_WAIT_MS);
    while ((sWorkers > 0 || sInitRunning) && !passed(&deadline))
        pthread_cond_timedwait(&sCond, &sLock, &deadline);
    int left = sWorkers;
    pthread_mutex_unlock(&sLock);
    if (left > 0)
        simmodLog(ID, "cleanup: %d threads still running", left);
}

static const GpsInterface sInterface = {
    .size = sizeof(GpsInterface),
    .init = gpsInit,
    .start = gpsStart,
    .stop = gpsStop,
    .cleanup = gpsCleanup,
};

static const GpsInterface *getInterface(struct gps_device_t *dev) {
    (void)dev;
    int none = simmodConfigHas(ID, "null_interface");
    simmodLog(ID, "get_gps_interface%s", none ? " -> null" : "");
    return none ? NULL : &sInterface;
}

static int closeDevice(struct hw_device_t *dev) {
    (void)dev;
    simmodLog(ID, "close");
    return 0;
}

static int openDevice(const struct hw_module_t *module, const char *id,
                      struct hw_device_t **device) {
    int status = (int)simmodConfigInt(ID, "open_status", 0);
    simmodLog(ID, "open %s -> %d", id, status);
    if (status != 0)
        return status;
    memset(&sDevice, 0, sizeof sDevice);
    sDevice.common.module = (struct hw_module_t *)module;
    sDevice.common.close = simmodConfigHas(ID, "no_close") ? NULL : closeDevice;
    sDevice.get_gps_interface = getInterface;
    *device = &sDevice.common;
    return 0;
}

static struct hw_module_methods_t sMethods = {openDevice};

struct hw_module_t HMI = {
    .tag = 0x48574d54, /* "HWMT" */
    .id = GPS_HARDWARE_MODULE_ID,
    .name = "simulated gps",
    .methods = &sMethods,
};

__attribute__((constructor)) static void loaded(void) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&sCond, &ca);
    pthread_condattr_destroy(&ca);
}

__attribute__((destructor)) static void unloaded(void) { simmodLog(ID, "unload"); }
