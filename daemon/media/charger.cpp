// The battery's charging switch and its two current readings: the real-time current
// (averaged over 20 samples) and, when that shows too little, the fuel gauge.
#include "media/charger.h"

#include "core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

enum ChargerAction : uint8_t {
    kChargerEnable = 1,
    kChargerCheck = 2,
    kChargerStop = 3,
};

constexpr const char *kStopCharge = "/sys/class/power_supply/battery/stop_charge";
constexpr const char *kRealTimeCurrent = "/sys/class/power_supply/battery/real_time_current";
constexpr const char *kFguCurrent = "/sys/class/power_supply/zelkfgu/fgu_current";

constexpr int kSamples = 20;
constexpr useconds_t kSampleGapUs = 25000;
constexpr int kMinAverage = 50; // the average must be greater
constexpr useconds_t kSwitchSettleUs = 300000;
constexpr int kTextSize = 64;

// The leading decimal integer of `text`, as strtol reads it, clamped to the int range.
int currentValue(const char *text) {
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Opens `path` afresh and reads at most 63 bytes into the zeroed `text`[kTextSize]: 0, -1 when
// it can't be opened (logged for `fn`), or -2 when the read fails (its errno in *err).
int readCurrentText(const char *fn, const char *path, char *text, int *err) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ERRMSG_N(fn, "open '%s' error: %s\n", path, strerror(errno));
        return -1;
    }
    memset(text, 0, kTextSize);
    ssize_t n = read(fd, text, kTextSize - 1);
    *err = errno;
    close(fd);
    return n < 0 ? -2 : 0;
}

// Non-zero `enable` lets the battery charge, 0 stops it. 0, or -1.
int batEnableCharger(int enable) {
    FUN_ENTER;
    int fd = open(kStopCharge, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ERRMSG("open '%s' error: %s\n", kStopCharge, strerror(errno));
        return -1;
    }
    // The switch stops charging: "1" stops, "0" charges (with the zero byte).
    const char value[2] = {enable ? '0' : '1', 0};
    int ret = 0;
    if (write(fd, value, sizeof(value)) < 0) {
        ERRMSG("write error: %s\n", strerror(errno));
        ret = -1;
    }
    close(fd);
    usleep(kSwitchSettleUs);
    FUN_EXIT;
    return ret;
}

// 0 when the average of the real-time current samples is greater than 50, else -1. A fresh
// open per sample: the driver measures at each read.
int batGetRealTimeCurrent() {
    FUN_ENTER;
    // 20 readings of the whole int range don't fit an int.
    long long sum = 0;
    for (int i = 0; i < kSamples; i++) {
        char text[kTextSize];
        int err = 0;
        int r = readCurrentText(__func__, kRealTimeCurrent, text, &err);
        if (r == -1)
            return -1;
        if (r < 0) {
            ERRMSG("read RealTimeCurrent error: %s\n", strerror(err));
            break;
        }
        DBGMSG("RealTimeCurrent buf = %s\n", text);
        sum += currentValue(text);
        usleep(kSampleGapUs);
    }
    DBGMSG("curr = %lld,num = %d\n", sum, kSamples);
    // Also after sampling stopped early: the missing samples count as 0.
    int average = static_cast<int>(sum / kSamples);
    int ret = 0;
    if (average <= kMinAverage) {
        ERRMSG("curr = %d, min = %d\n", average, kMinAverage);
        ret = -1;
    }
    FUN_EXIT;
    return ret;
}

// 0 when the fuel gauge's current is greater than 0, else -1.
int batGetFGUCurrent() {
    FUN_ENTER;
    char text[kTextSize];
    int err = 0;
    int r = readCurrentText(__func__, kFguCurrent, text, &err);
    if (r == -1)
        return -1;
    if (r < 0) {
        ERRMSG("read batGetFGUCurrent error: %s\n", strerror(err));
        return -1;
    }
    DBGMSG("charger buf = %s\n", text);
    int current = currentValue(text);
    DBGMSG("fgu_current = %d\n", current);
    FUN_EXIT;
    return current > 0 ? 0 : -1;
}

// 0 when either current shows charging; the fuel gauge is asked only when the real-time
// current doesn't.
int batStatus() {
    FUN_ENTER;
    int ret = batGetRealTimeCurrent();
    if (ret != 0)
        ret = batGetFGUCurrent();
    FUN_EXIT;
    return ret;
}

const PayloadNeed kChargerNeeds[] = {{0, 1}}; // the action byte

} // namespace

const PayloadRule kChargerPayload = PAYLOAD_RULE(kPayloadNoSelector, kChargerNeeds);

int testCharger(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    int ret = 0;
    switch (data[0]) {
    case kChargerEnable:
        ret = batEnableCharger(1) < 0 ? -1 : 0;
        break;
    case kChargerCheck:
        ret = batStatus() < 0 ? -1 : 0;
        break;
    case kChargerStop:
        ret = batEnableCharger(0) < 0 ? -1 : 0;
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
