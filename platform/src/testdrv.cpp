// The test driver behind its node, simulated: the eight requests of the test module, answered
// from files a test writes into /dev/__sim__/DRV/ (DRV: the node's file name), numbers in C
// notation (decimal, 0x hex):
//
//   i2c       "BUS ADDR REG VALUE" lines: register values; other registers don't answer (ENXIO)
//   gpio      "NUM LEVEL" lines: line levels (0 when not listed); a set request rewrites them
//   keys      "CODE GIO" lines: each key's GPIO number; other keys are unknown (EINVAL)
//   fail      "REQUEST ERRNO" lines: that request fails with that errno, without effect
//   delay     "REQUEST MS" lines: that request is served MS milliseconds late (a stalled
//             request; other requests of the node are not held up by it)
//   abort     "REQUEST" lines, test only: that request aborts the calling process, inside
//             the ioctl (core dumps are the test's to switch off)
//   requests  written by the driver: one line per request, "0xREQUEST rec HEXBYTES" for the
//             requests with a record (its bytes as they arrived), "0xREQUEST val 0xVALUE" for
//             those that take their value as the argument
#include "simdev.h"

#include <errno.h>
#include <limits.h>
#include <linux/ioctl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace qvplat {

namespace {

constexpr char kDrvType = 'A';
constexpr size_t kI2CRecordSize = 26;
constexpr size_t kGpioRecordSize = 8;
constexpr size_t kKeyRecordSize = 8;
constexpr size_t kValueSize = 4;

constexpr unsigned long kReqI2CRead = _IOC(_IOC_READ | _IOC_WRITE, kDrvType, 0x00, kI2CRecordSize);
constexpr unsigned long kReqGpioDir = _IOC(_IOC_READ | _IOC_WRITE, kDrvType, 0x10, kGpioRecordSize);
constexpr unsigned long kReqGpioGet = _IOC(_IOC_READ | _IOC_WRITE, kDrvType, 0x11, kGpioRecordSize);
constexpr unsigned long kReqGpioSet = _IOC(_IOC_WRITE, kDrvType, 0x12, kGpioRecordSize);
constexpr unsigned long kReqLcdData = _IOC(_IOC_WRITE, kDrvType, 0x30, kValueSize);
constexpr unsigned long kReqMipiOn = _IOC(_IOC_WRITE, kDrvType, 0x31, kValueSize);
constexpr unsigned long kReqMipiOff = _IOC(_IOC_WRITE, kDrvType, 0x32, kValueSize);
constexpr unsigned long kReqKeyInfo = _IOC(_IOC_READ | _IOC_WRITE, kDrvType, 0x40, kKeyRecordSize);

// Record fields the driver reads or answers (little-endian).
constexpr size_t kI2CBus = 0, kI2CAddr = 2, kI2CReg = 4, kI2CData0 = 10;
constexpr size_t kGpioNum = 0, kGpioLevel = 3;
constexpr size_t kKeyCode = 0, kKeyGio = 6;

// A request's action on its record (null for the value requests) or value.
typedef int (*Serve)(const char *dir, uint8_t *rec, unsigned long value);

unsigned get16(const uint8_t *p) { return p[0] | (p[1] << 8); }

void put16(uint8_t *p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Reads the state file `name` of the driver into `buf`; "" when it doesn't exist.
void stateFile(const char *dir, const char *name, char *buf, size_t cap) {
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    if (simReadFile(path, buf, cap) < 0)
        buf[0] = '\0';
}

// Finds the line of `text` whose first `nkeys` numbers equal `keys`; stores its next number.
bool lookUp(const char *text, const unsigned long *keys, int nkeys, unsigned long *value) {
    for (const char *line = text; *line;) {
        const char *p = line;
        bool match = true;
        for (int i = 0; i < nkeys && match; i++) {
            char *end;
            unsigned long v = strtoul(p, &end, 0);
            match = end != p && v == keys[i];
            p = end;
        }
        char *end;
        unsigned long v = strtoul(p, &end, 0);
        if (match && end != p) {
            *value = v;
            return true;
        }
        const char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return false;
}

int serveI2CRead(const char *dir, uint8_t *rec, unsigned long) {
    char text[4096];
    stateFile(dir, "i2c", text, sizeof(text));
    unsigned long keys[] = {rec[kI2CBus], get16(rec + kI2CAddr), get16(rec + kI2CReg)}, value;
    if (!lookUp(text, keys, 3, &value)) {
        errno = ENXIO;
        return -1;
    }
    rec[kI2CData0] = static_cast<uint8_t>(value);
    return 0;
}

int serveGpioDir(const char *, uint8_t *, unsigned long) { return 0; }

int serveGpioGet(const char *dir, uint8_t *rec, unsigned long) {
    char text[4096];
    stateFile(dir, "gpio", text, sizeof(text));
    unsigned long keys[] = {get16(rec + kGpioNum)}, level = 0;
    lookUp(text, keys, 1, &level);
    rec[kGpioLevel] = static_cast<uint8_t>(level);
    return 0;
}

// Rewrites the gpio file with this line's level replaced (or added).
int serveGpioSet(const char *dir, uint8_t *rec, unsigned long) {
    char text[4096], out[4096 + 32];
    stateFile(dir, "gpio", text, sizeof(text));
    unsigned num = get16(rec + kGpioNum);
    size_t len = 0;
    for (char *line = text; *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = '\0';
        char *end;
        unsigned long n = strtoul(line, &end, 0);
        if (!(end != line && n == num) && *line)
            len += snprintf(out + len, sizeof(out) - len, "%s\n", line);
        if (!nl || len >= sizeof(out) - 32)
            break;
        line = nl + 1;
    }
    len += snprintf(out + len, sizeof(out) - len, "%u %u\n", num, rec[kGpioLevel]);
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/gpio", dir);
    return simWriteFile(path, out, len);
}

int serveValue(const char *, uint8_t *, unsigned long) { return 0; }

int serveKeyInfo(const char *dir, uint8_t *rec, unsigned long) {
    char text[4096];
    stateFile(dir, "keys", text, sizeof(text));
    unsigned long keys[] = {get16(rec + kKeyCode)}, gio;
    if (!lookUp(text, keys, 1, &gio)) {
        errno = EINVAL;
        return -1;
    }
    put16(rec + kKeyGio, static_cast<unsigned>(gio));
    return 0;
}

const struct {
    unsigned long request;
    bool byValue; // the argument is the value itself, not a record pointer
    Serve serve;
} kRequests[] = {
    {kReqI2CRead, false, serveI2CRead}, {kReqGpioDir, false, serveGpioDir},
    {kReqGpioGet, false, serveGpioGet}, {kReqGpioSet, false, serveGpioSet},
    {kReqLcdData, true, serveValue},    {kReqMipiOn, true, serveValue},
    {kReqMipiOff, true, serveValue},    {kReqKeyInfo, false, serveKeyInfo},
};

static_assert(kReqI2CRead == 0xC01A4100 && kReqGpioDir == 0xC0084110 && kReqGpioGet == 0xC0084111 &&
                  kReqGpioSet == 0x40084112 && kReqLcdData == 0x40044130 &&
                  kReqMipiOn == 0x40044131 && kReqMipiOff == 0x40044132 &&
                  kReqKeyInfo == 0xC0084140,
              "the test module's request numbers");

// The driver serves one request at a time, as its state files are read and rewritten whole.
pthread_mutex_t sDriverLock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

int simDriverIoctl(const char *node, unsigned long request, unsigned long arg) {
    const char *base = strrchr(node, '/');
    char dir[1024], path[PATH_MAX], line[256];
    snprintf(dir, sizeof(dir), "%s/%s", kSimDir, base ? base + 1 : node);
    for (const auto &r : kRequests) {
        if (r.request != request)
            continue;
        uint8_t *rec = r.byValue ? nullptr : reinterpret_cast<uint8_t *>(arg);
        int n = snprintf(line, sizeof(line), "0x%08lx %s ", request, rec ? "rec" : "val");
        if (rec) {
            for (size_t i = 0; i < _IOC_SIZE(request); i++)
                n += snprintf(line + n, sizeof(line) - n, "%02x", rec[i]);
        } else {
            snprintf(line + n, sizeof(line) - n, "0x%lx", arg);
        }

        pthread_mutex_lock(&sDriverLock);
        simMakeDirs(dir);
        snprintf(path, sizeof(path), "%s/requests", dir);
        simAppendLine(path, line);
        unsigned long keys[] = {request}, err, ms;
        char state[1024];
        stateFile(dir, "abort", state, sizeof(state));
        for (const char *l = state; *l;) {
            if (strtoul(l, nullptr, 0) == request) {
                pthread_mutex_unlock(&sDriverLock);
                abort();
            }
            const char *nl = strchr(l, '\n');
            l = nl ? nl + 1 : l + strlen(l);
        }
        stateFile(dir, "delay", state, sizeof(state));
        if (lookUp(state, keys, 1, &ms) && ms > 0) {
            pthread_mutex_unlock(&sDriverLock);
            struct timespec ts = {static_cast<time_t>(ms / 1000),
                                  static_cast<long>(ms % 1000) * 1000000L};
            while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
            }
            pthread_mutex_lock(&sDriverLock);
        }
        char fail[1024];
        stateFile(dir, "fail", fail, sizeof(fail));
        int ret;
        if (lookUp(fail, keys, 1, &err)) {
            errno = static_cast<int>(err);
            ret = -1;
        } else {
            ret = r.serve(dir, rec, arg);
        }
        int saved = errno;
        pthread_mutex_unlock(&sDriverLock);
        errno = saved;
        return ret;
    }
    errno = ENOTTY;
    return -1;
}

} // namespace qvplat
