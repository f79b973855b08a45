/* Script and call log of the stand-in hardware modules. */
#include "simmod.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void simmodPath(const char *id, const char *name, char *buf, size_t cap) {
    snprintf(buf, cap, "/dev/__sim__/%s/%s", id, name);
}

/* The value of KEY's line (after one blank), or NULL. */
static const char *findKey(const char *text, const char *key) {
    size_t klen = strlen(key);
    const char *line = text;
    while (*line) {
        /* The character after the key must end it, so a lookup of "result_a" passes over a line
           "result_ab 5". */
        if (strncmp(line, key, klen) == 0 &&
            (line[klen] == ' ' || line[klen] == '\t' || line[klen] == '\n' || !line[klen])) {
            const char *v = line + klen;
            while (*v == ' ' || *v == '\t')
                v++;
            /* The result points into the caller's text and runs on past this line, so callers stop
               at the line feed; a key without a value still gives a non-NULL pointer. */
            return v;
        }
        const char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return NULL;
}

static int readConfig(const char *id, char *buf, size_t cap) {
    /* One byte is kept back for the terminator. A config that can't be opened becomes empty text,
       so every key counts as absent. */
    long n = simmodReadData(id, "config", buf, cap - 1);
    if (n < 0)
        n = 0;
    buf[n] = 0;
    return (int)n;
}

long simmodConfigInt(const char *id, const char *key, long dflt) {
    char text[8192];
    readConfig(id, text, sizeof text);
    const char *v = findKey(text, key);
    if (!v || *v == '\n' || !*v)
        return dflt;
    /* "0x10" gives 16 and "010" gives 8; a value that doesn't start with a number gives 0, not
       dflt. */
    return strtol(v, NULL, 0);
}

int simmodConfigStr(const char *id, const char *key, char *buf, size_t cap) {
    char text[8192];
    readConfig(id, text, sizeof text);
    const char *v = findKey(text, key);
    if (!v || cap == 0)
        return -1;
    size_t n = strcspn(v, "\n");
    if (n >= cap)
        n = cap - 1;
    memcpy(buf, v, n);
    buf[n] = 0;
    return (int)n;
}

int simmodConfigHas(const char *id, const char *key) {
    char text[8192];
    readConfig(id, text, sizeof text);
    return findKey(text, key) != NULL;
}

long simmodReadData(const char *id, const char *name, void *buf, size_t cap) {
    char path[256];
    simmodPath(id, name, path, sizeof path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t len = 0;
    /* One read may return less than asked, so this goes on until the buffer is full, the file ends
       or an error occurs; bytes read before an error are still returned. */
    while (len < cap) {
        ssize_t n = read(fd, (char *)buf + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    return (long)len;
}

void simmodLog(const char *id, const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    /* vsnprintf returns the untruncated length: for 2000 characters n drops to 1022, the line feed
       replaces the terminator there, and 1023 bytes are written. */
    if ((size_t)n > sizeof line - 2)
        n = (int)(sizeof line - 2);
    line[n++] = '\n';
    char path[256];
    simmodPath(id, "calls", path, sizeof path);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    close(fd);
}

void simmodSleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    /* nanosleep stores the time left in ts, so a sleep interrupted by a signal resumes with the
       remainder. */
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
        ;
}
