// The mirror half of the log calls: one text file, appended to and flushed line by line.
#include "core/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr const char *kMirrorDir = "/data";
constexpr const char *kMirrorName = "quilvnt.log";
// A file larger than this is emptied when a daemon process first opens it.
constexpr long kMirrorSizeCap = 0x80000;
constexpr int kLineBufSize = 4096;
// vsnprintf limit: leaves room for the line feed that may be appended.
constexpr int kLineTextLimit = 4090;

int sMirrorOn = 0;
FILE *sMirror = nullptr;
char sLine[kLineBufSize];
// Serialises the line buffer and the stream: every thread of the daemon logs.
pthread_mutex_t sMirrorLock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void dbgMsg2FileEnable(int on) {
    pthread_mutex_lock(&sMirrorLock);
    __atomic_store_n(&sMirrorOn, on, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sMirrorLock);
}

int dbgMsg2FileOpen(const char *path) {
    FILE *fp = fopen(path, "a+");
    if (fp == nullptr)
        return 0;
    if (fseek(fp, 0, SEEK_END) == 0 && ftell(fp) > kMirrorSizeCap) {
        fclose(fp);
        fp = fopen(path, "w");
    }
    sMirror = fp;
    return 0;
}

void dbgMsg2File(const char *fmt, ...) {
    // While the mirror is off no lock is taken: every thread logs, and a lock taken by all of
    // them on every line would order them against each other for nothing.
    if (!__atomic_load_n(&sMirrorOn, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&sMirrorLock);
    if (!sMirrorOn) {
        pthread_mutex_unlock(&sMirrorLock);
        return;
    }
    if (sMirror == nullptr) {
        char path[128];
        snprintf(path, sizeof(path), "%s/%s", kMirrorDir, kMirrorName);
        dbgMsg2FileOpen(path);
        if (sMirror == nullptr) {
            pthread_mutex_unlock(&sMirrorLock);
            return;
        }
    }

    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(sLine, kLineTextLimit, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if (n > kLineTextLimit - 1)
        n = kLineTextLimit - 1; // the text was cut
    if (n == 0 || (sLine[n - 1] != '\n' && sLine[n - 1] != '\r'))
        sLine[n++] = '\n';

    fwrite(sLine, 1, static_cast<size_t>(n), sMirror);
    fflush(sMirror);
    pthread_mutex_unlock(&sMirrorLock);
}
