// Input devices and the keypad test. The keypad is the evdev device named "qmx-keypad"; while
// it is open an input thread waits for its events, looks each key up in the test driver and
// keeps the last one for the query action.
#include "drv/input.h"

#include "core/done.h"
#include "core/log.h"
#include "drv/drv.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The record the keypad delivers: 8-byte time stamp, type, code, value on the 32-bit target.
static_assert(sizeof(long) != 4 || sizeof(struct input_event) == 16, "input_event layout");

namespace {

constexpr const char *kKeypadName = "qmx-keypad";
constexpr size_t kKeypadNameLen = 10; // the part of the device name compared
constexpr const char *kInputDevPrefix = "/dev/input/event";
constexpr int kInputDevCount = 10; // event0 to event9
constexpr int kDevNameSize = 32;
constexpr int kKeyWaitMs = 2000;
constexpr int kThreadExitWaitMs = 3000;
constexpr int kEventsPerRead = 64;
constexpr uint16_t kNoKey = 0xFFFF;
// A poll that wakes without data (hang-up, error) wakes so again at once: the pause before the
// next poll keeps the input thread from spinning on a device that went away.
constexpr useconds_t kNoDataPauseUs = 100 * 1000;

enum KpdAction : uint8_t {
    kKpdOpen = 1,
    kKpdQuery = 2,
    kKpdClose = 3,
};
constexpr int kKpdResponseSize = 6;

struct keyinfo {
    uint16_t key; // Linux key code of the last key event; kNoKey for none
    uint16_t row; // kNoKey when the last batch held no key event
    uint16_t col; // kNoKey when the last batch held no key event
    uint16_t gio; // 0 when the last batch held no key event
};

// The keypad descriptor and the run flag are set on the main thread and read by the input
// thread on every pass (__atomic loads and stores).
int sKpdFd = -1;
int sRun = 0;

int kpdFd() { return __atomic_load_n(&sKpdFd, __ATOMIC_ACQUIRE); }

// The last key, written by the input thread and read by the query; always copied whole under
// the lock, so a query never mixes two reads.
pthread_mutex_t sKeyLock = PTHREAD_MUTEX_INITIALIZER;
keyinfo sKeyInfo; // all zero until the first open

// The input thread reports its end through sExitDone; sReportPending (main thread only) says a
// thread was started whose report has not been taken yet. A close waits for the report a
// bounded time; when it gives up, the thread owns the descriptor and the driver reference of
// its open (sThreadOwns) and drops both on its way out: closing the descriptor under a thread
// still polling it could make that thread read whatever file gets the number next, and the
// driver's close would wait behind the thread's stalled key lookup. The next open waits for the
// report again, as long again, and fails when it is still missing.
pthread_mutex_t sExitLock = PTHREAD_MUTEX_INITIALIZER;
bool sThreadEnded = false; // under sExitLock
bool sThreadOwns = false;  // under sExitLock
UtilDone sExitDone = UTIL_DONE_INIT;
bool sReportPending = false;
// The keypad's open took a driver reference that its close has to drop (the request thread's,
// and the shutdown's under the handlers' lock). A close without an open drops none.
bool sHoldsDrv = false;

// Takes the ended thread's report within kThreadExitWaitMs: true when taken (or none pending).
bool takeExitReport() {
    if (!sReportPending)
        return true;
    if (utilDoneWait(&sExitDone, kThreadExitWaitMs) != 1)
        return false;
    sReportPending = false;
    utilDoneFree(&sExitDone);
    return true;
}

void setStoredKey(uint16_t key) {
    pthread_mutex_lock(&sKeyLock);
    sKeyInfo.key = key;
    pthread_mutex_unlock(&sKeyLock);
}

// Scans event0 upwards, up to the first path that does not exist: the keypad's descriptor
// (read-only), or -1.
int openInputDev() {
    for (int i = 0; i < kInputDevCount; i++) {
        char path[32];
        snprintf(path, sizeof(path), "%s%d", kInputDevPrefix, i);
        DBGMSG("input evt name = %s\n", path);
        struct stat st;
        if (stat(path, &st) < 0) {
            ERRMSG("stat '%s' error!\n", path);
            break;
        }
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            WRNMSG("Failed to open %s, %s\n", path, strerror(errno));
            continue;
        }
        // One byte short of the buffer, so that a long name still ends in a zero.
        char name[kDevNameSize];
        memset(name, 0, sizeof(name));
        if (ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name) > 0 &&
            strncmp(name, kKeypadName, kKeypadNameLen) == 0) {
            INFMSG("open '%s' OK\n", path);
            return fd;
        }
        WRNMSG("input evt name = %s, dev name = %s\n", path, name);
        close(fd);
    }
    return -1;
}

// 0 readable, -1 time-out or poll error, -2 woken without data (hang-up, error; returned after
// a short pause).
int pollInputDev(int fd, int timeout_ms) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int n = poll(&pfd, 1, timeout_ms);
    if (n == 0) {
        WRNMSG("poll timeout (%d ms)\n", timeout_ms);
        return -1;
    }
    if (n < 0) {
        ERRMSG("poll error: %s\n", strerror(errno));
        return -1;
    }
    if (!(pfd.revents & POLLIN)) {
        usleep(kNoDataPauseUs);
        return -2;
    }
    return 0;
}

// Waits for one read of events: the last key's code (0-65535, kNoKey when the read held no key
// event), or -1 keypad not open, -2 nothing to read, -3 read error, -4 torn read.
int inputKPDWaitKeyPress(keyinfo *ki, int timeout_ms) {
    ki->key = kNoKey;
    ki->row = kNoKey;
    ki->col = kNoKey;
    ki->gio = 0;
    int fd = kpdFd();
    if (fd < 0) {
        ERRMSG("keypad '%s' unopened!\n", kKeypadName);
        return -1;
    }
    if (pollInputDev(fd, timeout_ms) < 0)
        return -2;

    struct input_event ev[kEventsPerRead];
    ssize_t n = read(fd, ev, sizeof(ev));
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            WRNMSG("could not get event (errno=%d)", errno);
        return -3;
    }
    if (n % sizeof(ev[0]) != 0) {
        ERRMSG("could not get event (wrong size: %d)", static_cast<int>(n));
        return -4;
    }
    for (size_t i = 0; i < n / sizeof(ev[0]); i++) {
        if (ev[i].type != EV_KEY)
            continue;
        // Press, release and repeat alike: the last key event of the read wins.
        ki->key = ev[i].code;
        if (drvGetKpdInfo(ev[i].code, &ki->row, &ki->col, &ki->gio) < 0) {
            // The record's fields stay as the driver left them (logged below).
        }
        DBGMSG("row = %d, col = %d, gio = %d\n", ki->row, ki->col, ki->gio);
    }
    INFMSG("KPD: key = %d\n", ki->key);
    return ki->key;
}

void *inputThread(void *arg) {
    blockShutdownSignals(nullptr);

    FUN_ENTER;
    while (__atomic_load_n(&sRun, __ATOMIC_ACQUIRE)) {
        keyinfo ki;
        int ret = inputKPDWaitKeyPress(&ki, kKeyWaitMs);
        pthread_mutex_lock(&sKeyLock);
        if (ret < 0)
            sKeyInfo.key = kNoKey;
        else
            sKeyInfo = ki;
        pthread_mutex_unlock(&sKeyLock);
    }
    // Logged before the report, so the close that waits for it answers after this line.
    FUN_EXIT;
    pthread_mutex_lock(&sExitLock);
    sThreadEnded = true;
    bool owns = sThreadOwns;
    sThreadOwns = false;
    pthread_mutex_unlock(&sExitLock);
    if (owns) {
        close(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
        drvClose();
    }
    utilDoneRaise(&sExitDone);
    return nullptr;
}

int inputOpen() {
    ASSERT(kpdFd() < 0);
    setStoredKey(kNoKey);
    if (kpdFd() >= 0) {
        // The running reader goes on: no second descriptor, reference or thread.
        DBGMSG("already opened\n");
        return 0;
    }
    // A reader that an earlier close gave up on: wait for its end once more, as long again.
    if (!takeExitReport()) {
        ERRMSG("input thread of the last open still running!\n");
        return -1;
    }

    int fd = openInputDev();
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
            ERRMSG("fcntl: set to nonblock error: %s!\n", strerror(errno));
    }
    __atomic_store_n(&sKpdFd, fd, __ATOMIC_RELEASE);
    if (fd < 0) {
        ERRMSG("open keypad '%s' fail!\n", kKeypadName);
        return -1;
    }
    if (utilDoneInit(&sExitDone) < 0) {
        ERRMSG("create input thread error: %s\n", strerror(errno));
        __atomic_store_n(&sKpdFd, -1, __ATOMIC_RELEASE);
        close(fd);
        return -1;
    }

    // The thread's key lookups run under this reference. Dropped by the close, also after a
    // failed open, as each test's own reference is.
    if (drvOpen() < 0) {
        // Logged by the driver layer; keys are then reported without their GPIO.
    }
    sHoldsDrv = true;
    __atomic_store_n(&sRun, 1, __ATOMIC_RELEASE);
    pthread_mutex_lock(&sExitLock);
    sThreadEnded = false;
    sThreadOwns = false;
    pthread_mutex_unlock(&sExitLock);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int err = pthread_create(&tid, &attr, inputThread, reinterpret_cast<void *>(intptr_t{fd}));
    pthread_attr_destroy(&attr);
    if (err != 0) {
        ERRMSG("create input thread error: %s\n", strerror(err));
        __atomic_store_n(&sRun, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&sKpdFd, -1, __ATOMIC_RELEASE);
        utilDoneFree(&sExitDone);
        close(fd);
        sHoldsDrv = false;
        drvClose();
        return -1;
    }
    sReportPending = true;
    return 0;
}

int inputClose() {
    FUN_ENTER;
    bool gaveUp = false;
    if (__atomic_exchange_n(&sRun, 0, __ATOMIC_ACQ_REL)) {
        if (!takeExitReport()) {
            pthread_mutex_lock(&sExitLock);
            // A thread that ended just now has dropped nothing: this close does.
            gaveUp = !sThreadEnded;
            sThreadOwns = gaveUp;
            pthread_mutex_unlock(&sExitLock);
            if (gaveUp)
                WRNMSG("wait thread exit timeout!\n");
        }
    }
    int fd = __atomic_exchange_n(&sKpdFd, -1, __ATOMIC_ACQ_REL);
    bool holds = sHoldsDrv;
    sHoldsDrv = false;
    if (!gaveUp) {
        if (fd >= 0)
            close(fd);
        if (holds)
            drvClose();
        else
            DBGMSG("no driver reference held\n");
    }
    FUN_EXIT;
    return 0;
}

int inputKPDGetKeyInfo(keyinfo *out) {
    pthread_mutex_lock(&sKeyLock);
    *out = sKeyInfo;
    pthread_mutex_unlock(&sKeyLock);
    return out->key;
}

const PayloadNeed kKpdNeeds[] = {
    {kKpdOpen, 1},
    {kKpdQuery, 1},
    {kKpdClose, 1},
};

} // namespace

const PayloadRule kKpdPayload = PAYLOAD_RULE(0, kKpdNeeds);

void inputRelease() {
    if (kpdFd() >= 0 || sHoldsDrv)
        inputClose();
}

int testKPD(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    int ret = 0;
    switch (data[0]) {
    case kKpdOpen:
        ret = inputOpen() < 0 ? -1 : 0;
        break;
    case kKpdQuery: {
        keyinfo ki;
        inputKPDGetKeyInfo(&ki);
        if (ki.key == kNoKey) {
            const uint8_t none[kKpdResponseSize] = {0xFF, 0xFF, 0, 0, 0, 0};
            memcpy(rsp, none, sizeof(none));
        } else {
            rsp[0] = static_cast<uint8_t>(ki.col);
            rsp[1] = static_cast<uint8_t>(ki.row);
            rsp[2] = static_cast<uint8_t>(ki.key >> 8);
            rsp[3] = static_cast<uint8_t>(ki.key);
            rsp[4] = static_cast<uint8_t>(ki.gio >> 8);
            rsp[5] = static_cast<uint8_t>(ki.gio);
        }
        ret = kKpdResponseSize;
        break;
    }
    case kKpdClose:
        inputClose();
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
