// Test driver access: module loading and unloading, the reference-counted node, and the
// driver's requests.
#include "drv/drv.h"

#include "core/log.h"

#include <cutils/misc.h>
#include <errno.h>
#include <fcntl.h>
#include <kmodule.h>
#include <linux/input.h>
#include <linux/ioctl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char *kModulePath = "/system/lib/modules/quilvnt.ko";
constexpr const char *kModuleName = "quilvnt";
constexpr const char *kNodePath = "/dev/quilvnt";

// The node appears a moment after the module is loaded, and goes a moment after it is closed.
constexpr useconds_t kNodeSettleUs = 100 * 1000;
// An unload of a module still in use fails with EAGAIN: wait and try again, a bounded number
// of times.
constexpr int kUnloadAttempts = 10;
constexpr useconds_t kUnloadRetryUs = 500 * 1000;
constexpr unsigned kUnloadFlags = O_NONBLOCK | O_EXCL;
static_assert(kUnloadFlags == 0x880, "delete_module flag word");

// I2C record, little-endian. The constant fields are the driver's (a transfer of 8-bit
// register addresses, 4 = one data byte read); unnamed bytes are sent as 0.
struct I2CRecord {
    uint8_t bus;
    uint8_t unused1;
    uint16_t addr;
    uint16_t reg;
    uint8_t regWidth; // always 8
    uint8_t unused7[2];
    uint8_t mode;    // always 4
    uint8_t data[2]; // in: 0; out: data[0] the register value, data[1] logged only
    uint8_t unused12[14];
};
static_assert(sizeof(I2CRecord) == 26 && offsetof(I2CRecord, addr) == 2 &&
                  offsetof(I2CRecord, reg) == 4 && offsetof(I2CRecord, regWidth) == 6 &&
                  offsetof(I2CRecord, mode) == 9 && offsetof(I2CRecord, data) == 10,
              "I2C record layout");

// GPIO record. The direction request sends dir and zeros in level, b4 and b6; get and set use
// the number (and set the level) only.
struct GpioRecord {
    uint16_t gpio;
    uint8_t dir;   // 0 input, 1 output
    uint8_t level; // out of get, into set
    uint8_t b4;
    uint8_t unused5;
    uint8_t b6;
    uint8_t unused7;
};
static_assert(sizeof(GpioRecord) == 8 && offsetof(GpioRecord, dir) == 2 &&
                  offsetof(GpioRecord, level) == 3 && offsetof(GpioRecord, b6) == 6,
              "GPIO record layout");

// Key record: the key code in, the key's GPIO number out.
struct KeyRecord {
    uint16_t code;
    uint16_t zero2;
    uint16_t zero4;
    uint16_t gio;
};
static_assert(sizeof(KeyRecord) == 8 && offsetof(KeyRecord, gio) == 6, "key record layout");

constexpr char kDrvType = 'A';
constexpr unsigned long kReqI2CRead = _IOWR(kDrvType, 0x00, I2CRecord);
constexpr unsigned long kReqGIODir = _IOWR(kDrvType, 0x10, GpioRecord);
constexpr unsigned long kReqGIOGet = _IOWR(kDrvType, 0x11, GpioRecord);
constexpr unsigned long kReqGIOSet = _IOW(kDrvType, 0x12, GpioRecord);
constexpr unsigned long kReqLcdSendData = _IOW(kDrvType, 0x30, int32_t);
constexpr unsigned long kReqMipiOn = _IOW(kDrvType, 0x31, int32_t);
constexpr unsigned long kReqMipiOff = _IOW(kDrvType, 0x32, int32_t);
constexpr unsigned long kReqKpdInfo = _IOWR(kDrvType, 0x40, KeyRecord);
static_assert(kReqI2CRead == 0xC01A4100 && kReqGIODir == 0xC0084110 && kReqGIOGet == 0xC0084111 &&
                  kReqGIOSet == 0x40084112 && kReqLcdSendData == 0x40044130 &&
                  kReqMipiOn == 0x40044131 && kReqMipiOff == 0x40044132 &&
                  kReqKpdInfo == 0xC0084140,
              "test driver request numbers");

// sOpenLock serialises whole open and close sequences (module load, node, unload), which may
// come from the main thread and the shutdown thread at once. sNodeLock guards the descriptor
// and the count; a request holds it across its ioctl.
//
// The abort path (drvAbortClose, in a signal handler) takes no lock. It stands in for a
// shutdown's close that can't finish in time: it takes the descriptor (every change of it is
// one __atomic_exchange_n, so no descriptor is closed twice) and makes one unload attempt. The
// count it leaves alone: the closes of the references held then still come (the shutdown's own
// among them, once it gets the locks), and the last of them unloads what the abort path could
// not. An open meanwhile finds the node closed with references held: it opens the node afresh
// and adds its reference to theirs. The process may go on serving after an abort, so the layer
// ends up as a finished shutdown leaves it.
pthread_mutex_t sOpenLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t sNodeLock = PTHREAD_MUTEX_INITIALIZER;
int sDrvFd = -1;
int sOpenCount = 0;

// Whether the module is loaded, as far as this process knows. An unload attempt first moves
// kModLoaded to kModUnloading, so the abort path and an orderly unload never try at once, and
// the abort path never tries on a module that is gone.
enum ModState { kModUnloaded = 0, kModLoaded = 1, kModUnloading = 2 };
int sModState = kModUnloaded;
// The abort path's attempt unloaded the module: the unloads of the orderly closes still to come
// have nothing to do until the next load.
int sAbortUnloaded = 0;
constexpr useconds_t kUnloadingPollUs = 1000;

int drvFd() { return __atomic_load_n(&sDrvFd, __ATOMIC_ACQUIRE); }
int modState() { return __atomic_load_n(&sModState, __ATOMIC_ACQUIRE); }
void setModState(int st) { __atomic_store_n(&sModState, st, __ATOMIC_RELEASE); }

int insmod(const char *path, const char *params) {
    unsigned size = 0;
    void *image = load_file(path, &size);
    if (image == nullptr) {
        ERRMSG("load file '%s' fail: %s\n", path, strerror(errno));
        return -1;
    }
    int ret = init_module(image, size, params);
    if (ret < 0 && errno == EEXIST) {
        // Ours, left loaded by a daemon that could not unload it (killed): take it as loaded.
        INFMSG("quilvnt module already loaded\n");
        ret = 0;
    } else if (ret < 0) {
        ERRMSG("init_module '%s' fail: %s\n", path, strerror(errno));
    }
    if (ret == 0) {
        __atomic_store_n(&sAbortUnloaded, 0, __ATOMIC_RELEASE);
        setModState(kModLoaded);
    }
    free(image);
    return ret;
}

int rmmod(const char *name) {
    int ret = -1;
    int err = 0;
    for (int attempt = 0; attempt < kUnloadAttempts; attempt++) {
        // An attempt of the abort path under way on another thread: wait for its outcome.
        int st;
        while ((st = modState()) == kModUnloading)
            usleep(kUnloadingPollUs);
        if (st == kModUnloaded && __atomic_load_n(&sAbortUnloaded, __ATOMIC_ACQUIRE))
            return 0; // the abort path has unloaded it since its last load
        if (!__atomic_compare_exchange_n(&sModState, &st, kModUnloading, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            attempt--;
            continue;
        }
        ret = delete_module(name, kUnloadFlags);
        err = errno;
        setModState(ret == 0 ? kModUnloaded : st);
        if (ret == 0)
            return 0;
        if (err != EAGAIN)
            break;
        usleep(kUnloadRetryUs);
    }
    ERRMSG("Unable to unload driver module \"%s\": %s\n", name, strerror(err));
    return ret;
}

// Issues one request on the open node: `rec` is the record, or null when `value` is the
// argument itself. *issued tells whether the node was open; the ioctl result, or -1.
int drvRequest(const char *fn, unsigned long request, void *rec, unsigned long value,
               bool *issued) {
    pthread_mutex_lock(&sNodeLock);
    int fd = drvFd();
    *issued = fd >= 0;
    if (!*issued) {
        pthread_mutex_unlock(&sNodeLock);
        ERRMSG_N(fn, "uninialize!\n");
        return -1;
    }
    int ret = rec ? ioctl(fd, request, rec) : ioctl(fd, request, value);
    int err = errno;
    pthread_mutex_unlock(&sNodeLock);
    if (ret < 0)
        ERRMSG_N(fn, "ioctl error: %s\n", strerror(err));
    return ret;
}

} // namespace

int drvOpen() {
    pthread_mutex_lock(&sOpenLock);
    pthread_mutex_lock(&sNodeLock);
    if (drvFd() >= 0) {
        int cnt = ++sOpenCount;
        pthread_mutex_unlock(&sNodeLock);
        pthread_mutex_unlock(&sOpenLock);
        DBGMSG("already opened: cnt = %d\n", cnt);
        return 0;
    }
    pthread_mutex_unlock(&sNodeLock);

    int ret = 0;
    if (insmod(kModulePath, "") < 0) {
        ERRMSG("install driver '%s' error!\n", kModulePath);
        ret = -1;
    } else {
        usleep(kNodeSettleUs);
        // Not inherited by the shell commands the daemon runs: a node held open by a child
        // would keep the module busy.
        int fd = open(kNodePath, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ERRMSG("open '%s' error: %s\n", kNodePath, strerror(errno));
            rmmod(kModuleName);
            ret = -2;
        } else {
            pthread_mutex_lock(&sNodeLock);
            __atomic_store_n(&sDrvFd, fd, __ATOMIC_RELEASE);
            // References held when the abort path closed the node still count.
            sOpenCount = sOpenCount > 0 ? sOpenCount + 1 : 1;
            pthread_mutex_unlock(&sNodeLock);
        }
    }
    pthread_mutex_unlock(&sOpenLock);
    return ret;
}

int drvClose() {
    FUN_ENTER;
    pthread_mutex_lock(&sOpenLock);
    pthread_mutex_lock(&sNodeLock);
    int before = sOpenCount--;
    bool last = sOpenCount <= 0;
    int fd = -1;
    if (last)
        fd = __atomic_exchange_n(&sDrvFd, -1, __ATOMIC_ACQ_REL);
    pthread_mutex_unlock(&sNodeLock);

    DBGMSG("open count = %d\n", before);
    if (last) {
        if (fd >= 0) {
            close(fd);
            usleep(kNodeSettleUs);
        }
        rmmod(kModuleName);
    }
    pthread_mutex_unlock(&sOpenLock);
    FUN_EXIT;
    return 0;
}

void drvAbortClose() {
    int saved = errno;
    int fd = __atomic_exchange_n(&sDrvFd, -1, __ATOMIC_ACQ_REL);
    if (fd >= 0)
        close(fd);
    int st = kModLoaded;
    if (__atomic_compare_exchange_n(&sModState, &st, kModUnloading, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        if (delete_module(kModuleName, kUnloadFlags) == 0) {
            __atomic_store_n(&sAbortUnloaded, 1, __ATOMIC_RELEASE);
            setModState(kModUnloaded);
        } else {
            // Busy: the orderly close goes on trying, if the process lives on.
            setModState(kModLoaded);
        }
    }
    errno = saved;
}

int drvI2CRead(uint8_t bus, uint16_t addr, uint16_t reg, uint8_t *data) {
    I2CRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.bus = bus;
    rec.addr = addr;
    rec.reg = reg;
    rec.regWidth = 8;
    rec.mode = 4;
    bool issued;
    int ret = drvRequest(__func__, kReqI2CRead, &rec, 0, &issued);
    if (!issued)
        return -1;
    DBGMSG("data = 0x%x, 0x%x\n", rec.data[0], rec.data[1]);
    if (data)
        *data = rec.data[0];
    return ret;
}

int drvGIODir(uint16_t gpio, uint8_t dir) {
    GpioRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.gpio = gpio;
    rec.dir = dir;
    bool issued;
    return drvRequest(__func__, kReqGIODir, &rec, 0, &issued);
}

int drvGIOGet(uint16_t gpio, uint8_t *level) {
    GpioRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.gpio = gpio;
    bool issued;
    int ret = drvRequest(__func__, kReqGIOGet, &rec, 0, &issued);
    if (issued && level)
        *level = rec.level;
    return ret;
}

int drvGIOSet(uint16_t gpio, uint8_t level) {
    GpioRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.gpio = gpio;
    rec.level = level;
    bool issued;
    return drvRequest(__func__, kReqGIOSet, &rec, 0, &issued);
}

int drvLcdSendData(int value) {
    bool issued;
    return drvRequest(__func__, kReqLcdSendData, nullptr, static_cast<unsigned long>(value),
                      &issued);
}

int drvLcd_mipi_on() {
    bool issued;
    return drvRequest(__func__, kReqMipiOn, nullptr, 0, &issued);
}

int drvLcd_mipi_off() {
    bool issued;
    return drvRequest(__func__, kReqMipiOff, nullptr, 0, &issued);
}

int drvGetKpdInfo(int key, uint16_t *row, uint16_t *col, uint16_t *gio) {
    KeyRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.code = static_cast<uint16_t>(key);
    bool issued;
    int ret = drvRequest(__func__, kReqKpdInfo, &rec, 0, &issued);
    if (!issued)
        return -1;
    // The driver reports the GPIO only; the row tells volume up from the other keys.
    if (row)
        *row = key == KEY_VOLUMEUP ? 1 : 0;
    if (col)
        *col = 0;
    if (gio)
        *gio = rec.gio;
    return ret;
}
