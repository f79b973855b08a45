// The memory card check: a walk from the SD host controller down to the card and its block
// device in /sys/devices, then a link in /sys/block that points into the card's directory.
// Nothing is mounted, read or written.
#include "conn/tcard.h"

#include "core/log.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kPathSize = 128;
constexpr size_t kHostNameMax = 15;
constexpr size_t kLinkEntryMax = 64; // entry names a link name holds
constexpr size_t kLinkTargetSize = 256;

constexpr const char *kDevices = "/sys/devices";
constexpr const char *kDevicesRel = "../devices"; // as the links in /sys/block name it
constexpr const char *kBlock = "/sys/block";
constexpr const char *kSdHost = "zelk-sdhci.0";
constexpr size_t kSdHostLen = 12;

// The card's device directory relative to /sys/block, rebuilt by every tcardOpen.
char TCARD_DEV_NAME[kPathSize];

bool hasPrefix(const char *name, const char *key) { return strncmp(name, key, kSdHostLen) == 0; }
bool contains(const char *name, const char *key) { return strstr(name, key) != nullptr; }

// The first entry of `dir` (in readdir order) that `match` accepts with `key`, into `name`
// (NAME_MAX + 1 bytes): 1 found, 0 none, -1 when the directory can't be opened.
int scanDir(const char *dir, bool (*match)(const char *, const char *), const char *key,
            char *name) {
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        if (match(e->d_name, key)) {
            snprintf(name, NAME_MAX + 1, "%s", e->d_name);
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

// Appends `sep` and `name` to the path in `buf` (kPathSize bytes). A path that would not fit
// is a failure: a cut one would name another directory.
bool pathAppend(char *buf, const char *sep, const char *name) {
    size_t len = strlen(buf), add = strlen(sep) + strlen(name);
    if (len + add >= kPathSize)
        return false;
    snprintf(buf + len, kPathSize - len, "%s%s", sep, name);
    return true;
}

// 0 when the card's device directory was found and written to `dir` (kPathSize bytes), else -1.
int tcard_get_dev_path(char *dir) {
    char work[kPathSize];
    char name[NAME_MAX + 1];
    snprintf(work, sizeof(work), "%s", kDevices);
    snprintf(dir, kPathSize, "%s", kDevicesRel);
    bool fits = true;

    // The host controller, directly under /sys/devices or under its "platform" directory.
    int r = scanDir(work, hasPrefix, kSdHost, name);
    if (r < 0) {
        DBGMSG("%s open fail\n", work);
        return -1;
    }
    if (r > 0) {
        fits = pathAppend(work, "/", name) && pathAppend(dir, "/", name);
    } else {
        pathAppend(work, "/platform", ""); // "/sys/devices/platform" always fits
        r = scanDir(work, hasPrefix, kSdHost, name);
        if (r < 0) {
            DBGMSG("%s open fail\n", work);
            return -1;
        }
        if (r == 0) {
            DBGMSG("zelk-sdhci.0 is not found \n");
            return -1;
        }
        fits = pathAppend(work, "/", name) && pathAppend(dir, "/platform/", name);
    }

    // The host: without one every entry would match the empty host name below.
    char host[kHostNameMax + 1] = "";
    if (fits)
        fits = pathAppend(work, "/mmc_host", "");
    if (fits) {
        r = scanDir(work, contains, "mmc", name);
        if (r < 0) {
            DBGMSG("%s open fail\n", work);
            return -1;
        }
        fits = r > 0 && pathAppend(work, "/", name) && pathAppend(dir, "/mmc_host/", name);
        if (r > 0) {
            // The host name is its first 15 characters.
            size_t n = strlen(name);
            n = n < kHostNameMax ? n : kHostNameMax;
            memcpy(host, name, n);
            host[n] = 0;
        }
    }

    // The card, named after its host.
    bool found = false;
    if (fits) {
        r = scanDir(work, contains, host, name);
        if (r < 0) {
            DBGMSG("%s open fail\n", work);
            return -1;
        }
        if (r > 0) {
            fits = pathAppend(work, "/", name) && pathAppend(dir, "/", name);
            found = true;
        }
    }

    // Its block device.
    if (fits)
        fits = pathAppend(work, "/block", "");
    if (fits) {
        r = scanDir(work, contains, "mmcblk", name);
        if (r < 0) {
            DBGMSG("%s open fail\n", work);
            return -1;
        }
        if (r > 0)
            fits = pathAppend(work, "/", name) && pathAppend(dir, "/block/", name);
    }

    if (fits && found) {
        DBGMSG("the tcard dir is %s \n", dir);
        return 0;
    }
    DBGMSG("the tcard dir is not found \n");
    return -1;
}

int tcardOpen() {
    int ret = tcard_get_dev_path(TCARD_DEV_NAME);
    DBGMSG("ret %d \n", ret);
    return ret;
}

// 1 when a link in /sys/block points into TCARD_DEV_NAME, -2 when none does, -1 when
// /sys/block can't be opened.
int tcardIsPresent() {
    DIR *d = opendir(kBlock);
    if (d == nullptr) {
        int err = errno;
        ERRMSG("opendir '%s' fail: %s(%d)\n", kBlock, strerror(err), err);
        return -1;
    }
    int ret = -2;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || e->d_type != DT_LNK)
            continue;
        // A cut name could read another entry's link.
        if (strlen(e->d_name) > kLinkEntryMax)
            continue;
        char link[kPathSize];
        if (snprintf(link, sizeof(link), "%s/%s", kBlock, e->d_name) >= int(sizeof(link)))
            continue; // not reached: longer names were skipped above
        char target[kLinkTargetSize];
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n < 0) {
            int err = errno;
            ERRMSG("readlink error: %s(%d)\n", strerror(err), err);
            continue;
        }
        target[n] = 0;
        DBGMSG("link name = %s, real name = %s, TCARD_DEV_NAME=%s\n", link, target, TCARD_DEV_NAME);
        if (strstr(target, TCARD_DEV_NAME) != nullptr) {
            DBGMSG("TCard is present.\n");
            ret = 1;
            break;
        }
    }
    closedir(d);
    return ret;
}

// The payload byte is only logged.
const PayloadNeed kTCardNeeds[] = {{0, 0}};

} // namespace

const PayloadRule kTCardPayload = PAYLOAD_RULE(kPayloadNoSelector, kTCardNeeds);

int testTCard(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data_len > 0 ? data[0] : 0);
    int ret = tcardOpen();
    if (ret >= 0)
        ret = tcardIsPresent();
    ret = ret >= 0 ? 0 : -1;
    FUN_EXIT;
    return ret;
}
