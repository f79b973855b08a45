/* Stand-in "bluetooth" module: an adapter that comes on and goes off, and a scripted discovery.
 *
 * Every report reaches the stack's callbacks from the module's own thread, after a scripted
 * delay; none is made inside the call that caused it. Script (/dev/__sim__/bluetooth/config,
 * read at each call):
 *
 *   null_interface      get_bluetooth_interface answers null
 *   init_status N       init's status (default 0; an init already done answers 5)
 *   enable_status N     enable's status (default 0); 0 reports the adapter on after on_delay
 *   disable_status N    disable's status (default 0); 0 reports it off after off_delay
 *   on_delay MS         default 100
 *   off_delay MS        default 100
 *   discovery_delay MS  from start_discovery to the "started" report (default 50)
 *   device_delay MS     from one report to the next device report (default 20)
 *   devices TOKEN...    one device report per token, in order, each with a name property
 *                       first: 12 hex digits = an address in the stack's byte order; fewer
 *                       digits = a short address property; "null" = an address property
 *                       without a value; "-" = no address property at all
 *   stop_delay MS       the "stopped" report MS after the last device (absent: never)
 *   late_stop MS        a disable that meets a discovery still running drops what it has
 *                       left to report; its "stopped" report comes MS after the next enable
 *
 * Call log (/dev/__sim__/bluetooth/calls): the calls with their status, and each report after
 * the callback returned: "cb adapter_state N", "cb discovery_state N", "cb device_found T". */
#include <hardware/bluetooth.h>

#include "simmod.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define ID "bluetooth"
#define MAX_EVENTS 64
#define TOKEN_MAX 16

enum { EV_ADAPTER, EV_DISCOVERY, EV_DEVICE };

struct event {
    long due; /* monotonic ms */
    int kind;
    int state;             /* EV_ADAPTER, EV_DISCOVERY */
    int discovery;         /* EV_DISCOVERY, EV_DEVICE: the discovery's number */
    char token[TOKEN_MAX]; /* EV_DEVICE: the script's token */
};

static pthread_mutex_t sLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sWake;
static struct event sQueue[MAX_EVENTS]; /* ordered by due time; under sLock */
static int sQueued;
static int sInitDone;
static bt_callbacks_t sCallbacks;
/* Each discovery has a number of its own, so that the late stop of an earlier one does not end
 * a newer one. */
static int sDiscoveries;      /* numbers given so far */
static int sDiscovering;      /* the discovery whose stop has not been reported, 0 for none */
static long sLateStopMs = -1; /* a stop held back by disable, for the next enable */
static int sLateStopOf;       /* the discovery it belongs to */

static long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Under sLock. */
static void schedule(long due, int kind, int state, int discovery, const char *token) {
    if (sQueued == MAX_EVENTS)
        return;
    int i = sQueued;
    while (i > 0 && sQueue[i - 1].due > due) {
        sQueue[i] = sQueue[i - 1];
        i--;
    }
    struct event *e = &sQueue[i];
    memset(e, 0, sizeof *e);
    e->due = due;
    e->kind = kind;
    e->state = state;
    e->discovery = discovery;
    if (token)
        snprintf(e->token, sizeof e->token, "%s", token);
    sQueued++;
    pthread_cond_signal(&sWake);
}

/* Under sLock: drops the reports still to come of discovery `n`. */
static void dropDiscovery(int n) {
    int out = 0;
    for (int i = 0; i < sQueued; i++)
        if (sQueue[i].kind == EV_ADAPTER || sQueue[i].discovery != n)
            sQueue[out++] = sQueue[i];
    sQueued = out;
}

static int hexNibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void reportDevice(const char *token) {
    static char name[] = "sim-device";
    uint8_t addr[6] = {0};
    bt_property_t props[2];
    int n = 0;
    props[n].type = BT_PROPERTY_BDNAME;
    props[n].len = (int)strlen(name);
    props[n].val = name;
    n++;
    if (strcmp(token, "null") == 0) {
        props[n].type = BT_PROPERTY_BDADDR;
        props[n].len = 6;
        props[n].val = NULL;
        n++;
    } else if (strcmp(token, "-") != 0) {
        int len = 0;
        for (const char *p = token; p[0] && p[1] && len < 6; p += 2) {
            int hi = hexNibble(p[0]), lo = hexNibble(p[1]);
            if (hi < 0 || lo < 0)
                break;
            addr[len++] = (uint8_t)(hi << 4 | lo);
        }
        props[n].type = BT_PROPERTY_BDADDR;
        props[n].len = len;
        props[n].val = addr;
        n++;
    }
    if (sCallbacks.device_found_cb)
        sCallbacks.device_found_cb(n, props);
}

static void *worker(void *arg) {
    (void)arg;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
    pthread_mutex_lock(&sLock);
    for (;;) {
        if (sQueued == 0) {
            pthread_cond_wait(&sWake, &sLock);
            continue;
        }
        long wait = sQueue[0].due - nowMs();
        if (wait > 0) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            ts.tv_sec += wait / 1000;
            ts.tv_nsec += (wait % 1000) * 1000000L;
            if (ts.tv_nsec >= 1000000000L) {
                ts.tv_sec++;
                ts.tv_nsec -= 1000000000L;
            }
            pthread_cond_timedwait(&sWake, &sLock, &ts);
            continue;
        }
        struct event e = sQueue[0];
        memmove(&sQueue[0], &sQueue[1], (size_t)(sQueued - 1) * sizeof sQueue[0]);
        sQueued--;
        if (e.kind == EV_DISCOVERY && e.state == BT_DISCOVERY_STOPPED &&
            e.discovery == sDiscovering)
            sDiscovering = 0;
        pthread_mutex_unlock(&sLock);

        switch (e.kind) {
        case EV_ADAPTER:
            if (sCallbacks.adapter_state_changed_cb)
                sCallbacks.adapter_state_changed_cb((bt_state_t)e.state);
            simmodLog(ID, "cb adapter_state %d", e.state);
            break;
        case EV_DISCOVERY:
            if (sCallbacks.discovery_state_changed_cb)
                sCallbacks.discovery_state_changed_cb((bt_discovery_state_t)e.state);
            simmodLog(ID, "cb discovery_state %d", e.state);
            break;
        default:
            reportDevice(e.token);
            simmodLog(ID, "cb device_found %s", e.token);
            break;
        }
        pthread_mutex_lock(&sLock);
    }
    return NULL;
}

static int btInit(bt_callbacks_t *callbacks) {
    if (!callbacks || callbacks->size != sizeof(bt_callbacks_t)) {
        simmodLog(ID, "init size=%zu -> 1", callbacks ? callbacks->size : (size_t)0);
        return 1;
    }
    int status = (int)simmodConfigInt(ID, "init_status", 0);
    pthread_mutex_lock(&sLock);
    if (status == 0 && sInitDone) {
        status = BT_STATUS_DONE;
    } else if (status == 0) {
        sCallbacks = *callbacks;
        pthread_t tid;
        if (pthread_create(&tid, NULL, worker, NULL) == 0) {
            pthread_detach(tid);
            sInitDone = 1;
        } else {
            status = 1;
        }
    }
    pthread_mutex_unlock(&sLock);
    simmodLog(ID, "init size=%zu -> %d", callbacks->size, status);
    return status;
}

static int btEnable(void) {
    int status = (int)simmodConfigInt(ID, "enable_status", 0);
    long onDelay = simmodConfigInt(ID, "on_delay", 100);
    simmodLog(ID, "enable -> %d", status);
    if (status != 0)
        return status;
    pthread_mutex_lock(&sLock);
    long now = nowMs();
    schedule(now + onDelay, EV_ADAPTER, BT_STATE_ON, 0, NULL);
    if (sLateStopMs >= 0) {
        schedule(now + sLateStopMs, EV_DISCOVERY, BT_DISCOVERY_STOPPED, sLateStopOf, NULL);
        sLateStopMs = -1;
    }
    pthread_mutex_unlock(&sLock);
    return 0;
}

static int btDisable(void) {
    int status = (int)simmodConfigInt(ID, "disable_status", 0);
    long offDelay = simmodConfigInt(ID, "off_delay", 100);
    long lateStop = simmodConfigInt(ID, "late_stop", -1);
    simmodLog(ID, "disable -> %d", status);
    if (status != 0)
        return status;
    pthread_mutex_lock(&sLock);
    if (sDiscovering && lateStop >= 0) {
        dropDiscovery(sDiscovering);
        sLateStopMs = lateStop;
        sLateStopOf = sDiscovering;
    }
    schedule(nowMs() + offDelay, EV_ADAPTER, BT_STATE_OFF, 0, NULL);
    pthread_mutex_unlock(&sLock);
    return 0;
}

static int btStartDiscovery(void) {
    long t = nowMs() + simmodConfigInt(ID, "discovery_delay", 50);
    long step = simmodConfigInt(ID, "device_delay", 20);
    int stops = simmodConfigHas(ID, "stop_delay");
    long stopDelay = simmodConfigInt(ID, "stop_delay", 0);
    char devices[1024] = "";
    if (simmodConfigStr(ID, "devices", devices, sizeof devices) < 0)
        devices[0] = 0;
    simmodLog(ID, "start_discovery -> 0");

    pthread_mutex_lock(&sLock);
    int n = ++sDiscoveries;
    sDiscovering = n;
    schedule(t, EV_DISCOVERY, BT_DISCOVERY_STARTED, n, NULL);
    char *save = NULL;
    for (char *tok = strtok_r(devices, " \t", &save); tok; tok = strtok_r(NULL, " \t", &save)) {
        t += step;
        schedule(t, EV_DEVICE, 0, n, tok);
    }
    if (stops)
        schedule(t + stopDelay, EV_DISCOVERY, BT_DISCOVERY_STOPPED, n, NULL);
    pthread_mutex_unlock(&sLock);
    return 0;
}

static const bt_interface_t sInterface = {
    .size = sizeof(bt_interface_t),
    .init = btInit,
    .enable = btEnable,
    .disable = btDisable,
    .start_discovery = btStartDiscovery,
};

static const bt_interface_t *getInterface(void) {
    int none = simmodConfigHas(ID, "null_interface");
    simmodLog(ID, "get_bluetooth_interface%s", none ? " -> null" : "");
    return none ? NULL : &sInterface;
}

static bluetooth_device_t sDevice;

static int openDevice(const struct hw_module_t *module, const char *id,
                      struct hw_device_t **device) {
    simmodLog(ID, "open %s", id);
    memset(&sDevice, 0, sizeof sDevice);
    sDevice.common.module = (struct hw_module_t *)module;
    sDevice.get_bluetooth_interface = getInterface;
    *device = &sDevice.common;
    return 0;
}

static struct hw_module_methods_t sMethods = {openDevice};

struct hw_module_t HMI = {
    .tag = 0x48574d54, /* "HWMT" */
    .id = BT_HARDWARE_MODULE_ID,
    .name = "simulated bluetooth",
    .methods = &sMethods,
};

__attribute__((constructor)) static void loaded(void) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&sWake, &ca);
    pthread_condattr_destroy(&ca);
}

__attribute__((destructor)) static void unloaded(void) { simmodLog(ID, "unload"); }
