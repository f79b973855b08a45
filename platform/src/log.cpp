// Android log library on the host: records go into the handset root's log buffer, a text file
// that logcat reads and follows.
#include <android/log.h>

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static const char kLogBuffer[] = "/dev/log/main";

namespace qvplat {

char logPriorityLetter(int prio) {
    static const char kLetters[] = "VDIWEF"; // ANDROID_LOG_VERBOSE .. ANDROID_LOG_FATAL
    if (prio < ANDROID_LOG_VERBOSE)
        prio = ANDROID_LOG_VERBOSE;
    if (prio > ANDROID_LOG_FATAL)
        prio = ANDROID_LOG_FATAL;
    return kLetters[prio - ANDROID_LOG_VERBOSE];
}

size_t logFormat(char *out, size_t cap, long sec, long usec, int prio, int pid, const char *tag,
                 const char *text) {
    // "SEC.USEC P PID ", formatted by hand: this runs for every record of every process.
    char prefix[96];
    int plen = 0;
    auto putNum = [&](unsigned long v, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < width && n < 24)
            digits[n++] = '0';
        while (n > 0)
            prefix[plen++] = digits[--n];
    };
    if (sec < 0) {
        prefix[plen++] = '-';
        sec = -sec;
    }
    putNum(static_cast<unsigned long>(sec), 1);
    prefix[plen++] = '.';
    putNum(static_cast<unsigned long>(usec < 0 ? 0 : usec), 6);
    prefix[plen++] = ' ';
    prefix[plen++] = logPriorityLetter(prio);
    prefix[plen++] = ' ';
    if (pid < 0) {
        prefix[plen++] = '-';
        pid = -pid;
    }
    putNum(static_cast<unsigned long>(pid), 1);
    prefix[plen++] = ' ';
    if (!tag)
        tag = "";
    size_t tlen = strlen(tag);

    size_t end = strlen(text);
    while (end > 0 && text[end - 1] == '\n')
        end--;

    size_t need = 0;
    if (cap > 0)
        out[0] = '\0';
    // Appends `n` bytes of `s` as far as they fit; `need` counts them all.
    auto put = [&](const char *s, size_t n) {
        if (need + 1 < cap) {
            size_t room = cap - 1 - need;
            size_t k = n < room ? n : room;
            memcpy(out + need, s, k);
            out[need + k] = '\0';
        }
        need += n;
    };

    size_t pos = 0;
    do {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', end - pos));
        size_t lineEnd = nl ? static_cast<size_t>(nl - text) : end;
        put(prefix, static_cast<size_t>(plen));
        put(tag, tlen);
        put(": ", 2);
        put(text + pos, lineEnd - pos);
        put("\n", 1);
        pos = lineEnd + 1;
    } while (pos <= end);
    return need;
}

} // namespace qvplat

namespace {

// What a process looks up once, as the platform's log library keeps its device open: the log
// buffer's descriptor (opened at the first record that finds /dev/log, and tried again while it
// is absent), the pid (again after a fork) and the stderr switch.
int sLogFd = -1;
int sPid = 0;
int sToStderr = -1; // -1 not read yet

void forgetPid() { __atomic_store_n(&sPid, 0, __ATOMIC_RELAXED); }

int logPid() {
    int pid = __atomic_load_n(&sPid, __ATOMIC_RELAXED);
    if (pid == 0) {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, forgetPid); });
        pid = static_cast<int>(getpid());
        __atomic_store_n(&sPid, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

bool logToStderr() {
    int on = __atomic_load_n(&sToStderr, __ATOMIC_RELAXED);
    if (on < 0) {
        const char *mirror = getenv("HANDSET_LOG_STDERR");
        on = mirror && strcmp(mirror, "1") == 0;
        __atomic_store_n(&sToStderr, on, __ATOMIC_RELAXED);
    }
    return on;
}

// The buffer's descriptor, or -errno (-ENOENT: no log device, the records are dropped).
int logBufferFd() {
    int fd = __atomic_load_n(&sLogFd, __ATOMIC_ACQUIRE);
    if (fd >= 0)
        return fd;
    int opened = open(kLogBuffer, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (opened < 0)
        return -errno;
    int expected = -1;
    if (!__atomic_compare_exchange_n(&sLogFd, &expected, opened, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        close(opened); // another thread opened it first
        return expected;
    }
    return opened;
}

void writeAll(int fd, const char *bytes, size_t n, ssize_t *result) {
    ssize_t w;
    do
        w = write(fd, bytes, n);
    while (w < 0 && errno == EINTR);
    if (result)
        *result = w < 0 ? -errno : w;
}

} // namespace

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    // Formatted on the stack; a text longer than the stack buffers goes to the heap.
    char textBuf[1024], recordBuf[2048];
    char *text = textBuf;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(textBuf, sizeof textBuf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -EINVAL;
    if (static_cast<size_t>(n) >= sizeof textBuf) {
        text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (!text)
            return -ENOMEM;
        va_start(ap, fmt);
        vsnprintf(text, static_cast<size_t>(n) + 1, fmt, ap);
        va_end(ap);
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int pid = logPid();
    char *records = recordBuf;
    size_t need =
        qvplat::logFormat(recordBuf, sizeof recordBuf, tv.tv_sec, tv.tv_usec, prio, pid, tag, text);
    if (need >= sizeof recordBuf) {
        records = static_cast<char *>(malloc(need + 1));
        if (records)
            qvplat::logFormat(records, need + 1, tv.tv_sec, tv.tv_usec, prio, pid, tag, text);
    }
    if (text != textBuf)
        free(text);
    if (!records)
        return -ENOMEM;

    if (logToStderr())
        writeAll(STDERR_FILENO, records, need, nullptr);

    // One write on an O_APPEND descriptor: the records of concurrent writers never interleave.
    int result = 0;
    int fd = logBufferFd();
    if (fd >= 0) {
        ssize_t w;
        writeAll(fd, records, need, &w);
        result = static_cast<int>(w);
    } else if (fd != -ENOENT) {
        result = fd;
    }
    if (records != recordBuf)
        free(records);
    return result;
}
