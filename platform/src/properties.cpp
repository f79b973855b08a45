// System properties on the host. Each property is a file under /dev/__properties__ named by its
// key; init (siminit on the host) owns the socket through which properties are set.
#include <cutils/properties.h>

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Reads properties straight from their files, but sets them through init where it can.
// property_set() checks the key and value, then askInit() sends them over the socket and waits for
// the answer. Only when init is absent does writePropertyFile() store the value directly.
// propertyRead() applies the same key check, so a key that cannot be set reads as its default.
static const char kPropertyDir[] = "/dev/__properties__";
static const char kPropertySocket[] = "/dev/socket/property_service";
static const int kInitAnswerMs = 2000;

namespace qvplat {

// The key serves as a file name and as the left side of "KEY=VALUE", so a slash, an equals sign
// and the two directory names would change its meaning.
bool propertyKeyValid(const char *key) {
    size_t n = strlen(key);
    if (n == 0 || n >= PROPERTY_KEY_MAX)
        return false;
    if (strcmp(key, ".") == 0 || strcmp(key, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c == '/' || c == '=' || c < 0x20 || c == 0x7f || c == ' ')
            return false;
    }
    return true;
}

// `value` must have room for PROPERTY_VALUE_MAX bytes. Returns the length without the closing
// zero.
int propertyRead(const char *dir, const char *key, char *value, const char *default_value) {
    int len = 0;
    value[0] = '\0';
    if (propertyKeyValid(key)) {
        char path[256];
        snprintf(path, sizeof path, "%s/%s", dir, key);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n;
            do
                n = read(fd, value, PROPERTY_VALUE_MAX - 1);
            while (n < 0 && errno == EINTR);
            close(fd);
            len = n > 0 ? static_cast<int>(n) : 0;
            // One trailing newline is dropped, so a file holding "1\n" reads as "1" with length 1.
            if (len > 0 && value[len - 1] == '\n')
                len--;
            value[len] = '\0';
        }
    }
    // An invalid key, a missing file and an empty value all end here with length 0 and get the
    // default, cut to fit.
    if (len == 0 && default_value) {
        len = static_cast<int>(strnlen(default_value, PROPERTY_VALUE_MAX - 1));
        memcpy(value, default_value, len);
        value[len] = '\0';
    }
    return len;
}

} // namespace qvplat

int property_get(const char *key, char *value, const char *default_value) {
    return qvplat::propertyRead(kPropertyDir, key, value, default_value);
}

int64_t qvplat::monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends "KEY=VALUE\n" and reads init's answer line. Returns 0 or -1 for init's answer, -2 when
// init is absent (no socket, or nobody listening on it).
static int askInit(const char *key, const char *value) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kPropertySocket);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(fd);
        return (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) ? -2 : -1;
    }

    char msg[PROPERTY_KEY_MAX + PROPERTY_VALUE_MAX + 4];
    int mlen = snprintf(msg, sizeof msg, "%s=%s\n", key, value);
    ssize_t w;
    do
        w = send(fd, msg, mlen, MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w != mlen) {
        close(fd);
        return -1;
    }

    char answer[16];
    size_t got = 0;
    int64_t deadline = qvplat::monotonicMs() + kInitAnswerMs;
    int result = -1;
    for (;;) {
        int64_t left = deadline - qvplat::monotonicMs();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(fd, answer + got, sizeof answer - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        answer[got] = '\0';
        if (char *nl = strchr(answer, '\n')) {
            *nl = '\0';
            result = strcmp(answer, "0") == 0 ? 0 : -1;
            break;
        }
        if (got == sizeof answer - 1)
            break;
    }
    close(fd);
    return result;
}

// Without init a property is written to its file; replaced by rename so that a reader never
// sees a half-written value.
static int writePropertyFile(const char *key, const char *value) {
    char path[256], tmp[288];
    snprintf(path, sizeof path, "%s/%s", kPropertyDir, key);
    // The temporary file is in the same directory because rename() cannot cross file systems; the
    // pid keeps processes from sharing one.
    snprintf(tmp, sizeof tmp, "%s/.%s.%d", kPropertyDir, key, static_cast<int>(getpid()));
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    size_t n = strlen(value);
    ssize_t w = write(fd, value, n);
    close(fd);
    if (w != static_cast<ssize_t>(n) || rename(tmp, path) < 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

int property_set(const char *key, const char *value) {
    if (!value)
        value = "";
    // A newline in the value would end the message to init early.
    if (!qvplat::propertyKeyValid(key) || strlen(value) >= PROPERTY_VALUE_MAX ||
        strchr(value, '\n'))
        return -1;
    int r = askInit(key, value);
    if (r != -2)
        return r;
    // Keys starting with "ctl." are commands for init to carry out, so storing one in a file would
    // achieve nothing.
    if (strncmp(key, "ctl.", 4) == 0)
        return -1;
    return writePropertyFile(key, value);
}
