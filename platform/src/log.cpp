// Android log library on the host: records go into the handset root's log buffer, a text file
// that logcat reads and follows.
#include <android/log.h>

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static const char kLogBuffer[] = "/dev/log/main";

namespace qvplat {

char logPriorityLetter(int prio)
{
    static const char kLetters[] = "VDIWEF"; // ANDROID_LOG_VERBOSE .. ANDROID_LOG_FATAL
    if (prio < ANDROID_LOG_VERBOSE)
        prio = ANDROID_LOG_VERBOSE;
    if (prio > ANDROID_LOG_FATAL)
        prio = ANDROID_LOG_FATAL;
    return kLetters[prio - ANDROID_LOG_VERBOSE];
}

size_t logFormat(char *out, size_t cap, long sec, long usec, int prio, int pid, const char *tag,
                 const char *text)
{
    char prefix[128];
    int plen = snprintf(prefix, sizeof prefix, "%ld.%06ld %c %d ", sec, usec,
                        logPriorityLetter(prio), pid);
    if (plen < 0)
        plen = 0;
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

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    char *text = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -ENOMEM;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int pid = static_cast<int>(getpid());
    size_t need = qvplat::logFormat(nullptr, 0, tv.tv_sec, tv.tv_usec, prio, pid, tag, text);
    char *records = static_cast<char *>(malloc(need + 1));
    if (!records) {
        free(text);
        return -ENOMEM;
    }
    qvplat::logFormat(records, need + 1, tv.tv_sec, tv.tv_usec, prio, pid, tag, text);
    free(text);

    const char *mirror = getenv("HANDSET_LOG_STDERR");
    if (mirror && strcmp(mirror, "1") == 0) {
        ssize_t w;
        do
            w = write(STDERR_FILENO, records, need);
        while (w < 0 && errno == EINTR);
    }

    // One write on an O_APPEND descriptor: the records of concurrent writers never interleave.
    // Without /dev/log the handset has no log device; the records are dropped.
    int result = 0;
    int fd = open(kLogBuffer, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ssize_t w;
        do
            w = write(fd, records, need);
        while (w < 0 && errno == EINTR);
        result = w < 0 ? -errno : static_cast<int>(w);
        close(fd);
    } else if (errno != ENOENT) {
        result = -errno;
    }
    free(records);
    return result;
}
