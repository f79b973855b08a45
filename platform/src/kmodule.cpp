// Module loading on the host. A module image is text, one setting a line:
//
//   name=NAME     the module's name (required; no '/', shorter than 56 characters)
//   node=PATH     the device node the module offers once loaded (optional)
//
// Loading records the module in /sys/module/NAME and creates its node as an empty file;
// unloading removes both. Every call is appended to /dev/__sim__/modules as
// "init_module NAME 'PARAMS'" or "delete_module NAME 0xFLAGS".
#include "simdev.h"

#include <kmodule.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvplat {

namespace {

// Keeps the set of loaded modules in the file system: one directory per module under kModuleDir,
// whose "node" file holds the path of its device node. init_module parses the image text and
// builds that directory, simIsDriverNode searches the records to tell whether a path belongs to a
// module, and delete_module takes them apart again. Nothing is remembered in memory between calls.
// The helpers used on the unload path work with system calls and fixed buffers alone, because that
// path can run inside a signal handler.
constexpr size_t kModuleNameMax = 56; // the kernel's MODULE_NAME_LEN, terminator included

// The value of the `key=` line of `image` into `out` (cap bytes); false when there is none.
bool imageValue(const char *image, size_t len, const char *key, char *out, size_t cap) {
    size_t klen = strlen(key);
    for (size_t pos = 0; pos < len;) {
        const char *line = image + pos;
        const char *end = static_cast<const char *>(memchr(line, '\n', len - pos));
        size_t llen = end ? static_cast<size_t>(end - line) : len - pos;
        // The '=' must follow the key directly, so key "name" matches "name=foo" (llen 8, klen 4,
        // value length 3) but not "names=foo".
        if (llen > klen && memcmp(line, key, klen) == 0 && line[klen] == '=') {
            size_t vlen = llen - klen - 1;
            // The terminator needs a byte too: with cap 56 a 55-character value fits, and a
            // 56-character one counts as absent.
            if (vlen >= cap)
                return false;
            memcpy(out, line + klen + 1, vlen);
            out[vlen] = '\0';
            return true;
        }
        // Steps over the line feed; after a last line without one, pos becomes len + 1, which also
        // ends the loop.
        pos += llen + 1;
    }
    return false;
}

void moduleCallLog(const char *fmt, const char *name, const char *arg) {
    char path[PATH_MAX], line[256];
    snprintf(path, sizeof(path), "%s/modules", kSimDir);
    snprintf(line, sizeof(line), fmt, name, arg);
    simMakeDirs(kSimDir);
    simAppendLine(path, line);
}

} // namespace

// Returns -1 only when the open fails. A longer file is cut at cap - 1 bytes, and a read error
// ends the text at what has arrived so far. The result is terminated in either case, so cap must
// be at least 1.
int simReadFile(const char *path, char *buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t len = 0;
    while (len + 1 < cap) {
        ssize_t n = read(fd, buf + len, cap - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    buf[len] = '\0';
    return static_cast<int>(len);
}

int simWriteFile(const char *path, const char *text, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, len);
    // close can change errno, so the value left by write is kept for the caller.
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(len)) {
        // A short write sets no errno of its own and is reported as EIO.
        errno = n < 0 ? err : EIO;
        return -1;
    }
    return 0;
}

void simAppendLine(const char *path, const char *line) {
    // Async-signal-safe (no stdio): the module calls of a shutdown in a signal handler log here.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char buf[512];
    size_t n = strlen(line);
    // Keeps at most 510 bytes of the line, which leaves room for the line feed.
    if (n > sizeof(buf) - 2)
        n = sizeof(buf) - 2;
    memcpy(buf, line, n);
    buf[n++] = '\n';
    ssize_t w = write(fd, buf, n);
    (void)w;
    close(fd);
}

// Appends to the string already in dst, which must therefore be terminated, and cuts at cap - 1
// characters. The result is the length reached, not the length wanted.
size_t simCat(char *dst, size_t cap, const char *src) {
    size_t len = strlen(dst);
    while (*src && len + 1 < cap)
        dst[len++] = *src++;
    dst[len] = '\0';
    return len;
}

size_t simCatNum(char *dst, size_t cap, unsigned long value, unsigned base) {
    char digits[24];
    size_t n = 0;
    // Digits come out lowest first and are reversed below: 0x1f in base 16 gives 'f', '1', then
    // "1f". Testing at the end lets 0 yield "0".
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value && n < sizeof(digits));
    char text[24];
    for (size_t i = 0; i < n; i++)
        text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return simCat(dst, cap, text);
}

int simMakeDirs(const char *path) {
    char p[PATH_MAX];
    snprintf(p, sizeof(p), "%s", path);
    // Cuts the path at each '/' in turn, so "/a/b" makes "/a" and then "/a/b"; starting at p + 1
    // skips the root slash.
    for (char *s = p + 1;; s++) {
        if (*s != '/' && *s != '\0')
            continue;
        char c = *s;
        *s = '\0';
        if (mkdir(p, 0755) < 0 && errno != EEXIST)
            return -1;
        *s = c;
        if (c == '\0')
            return 0;
    }
}

bool simIsDriverNode(const char *path) {
    DIR *dir = opendir(kModuleDir);
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char file[PATH_MAX], node[PATH_MAX];
        snprintf(file, sizeof(file), "%s/%.*s/node", kModuleDir, static_cast<int>(kModuleNameMax),
                 e->d_name);
        // A module without a node has an empty file here, so a length of 0 is no match.
        if (simReadFile(file, node, sizeof(node)) > 0 && strcmp(node, path) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace qvplat

using namespace qvplat;

int init_module(void *image, unsigned long len, const char *params) {
    char name[kModuleNameMax], node[PATH_MAX] = "";
    const char *text = static_cast<const char *>(image);
    // The name becomes a directory below kModuleDir, so anything that would lead elsewhere is
    // refused.
    if (!imageValue(text, len, "name", name, sizeof(name)) || !*name || strchr(name, '/') ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        moduleCallLog("init_module %s '%s'", "?", params ? params : "");
        // Set after the logging, whose system calls may change errno.
        errno = ENOEXEC;
        return -1;
    }
    // The result can be ignored: imageValue writes only on success, so node otherwise stays empty.
    imageValue(text, len, "node", node, sizeof(node));
    moduleCallLog("init_module %s '%s'", name, params ? params : "");

    char dir[128], file[PATH_MAX];
    snprintf(dir, sizeof(dir), "%s/%s", kModuleDir, name);
    if (simMakeDirs(kModuleDir) < 0)
        return -1;
    // mkdir both tests for the name and claims it, so of two loads racing for one name only one
    // gets past here.
    if (mkdir(dir, 0755) < 0)
        return -1; // EEXIST: a module of that name is loaded
    snprintf(file, sizeof(file), "%s/node", dir);
    if (simWriteFile(file, node, strlen(node)) < 0)
        return -1;
    if (*node) {
        int fd = open(node, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return -1;
        close(fd);
    }
    return 0;
}

// Async-signal-safe, as the daemon's abort path calls it from a signal handler: no stdio, no
// allocation, only system calls and string copies.
int delete_module(const char *name, unsigned int flags) {
    char line[160] = "delete_module ";
    simCat(line, sizeof(line), name);
    simCat(line, sizeof(line), " 0x");
    simCatNum(line, sizeof(line), flags, 16);
    char path[PATH_MAX] = "";
    simCat(path, sizeof(path), kSimDir);
    // simMakeDirs formats with snprintf, so this path makes just the last directory level itself;
    // one that exists already is fine.
    mkdir(path, 0755);
    simCat(path, sizeof(path), "/modules");
    simAppendLine(path, line);
    if (!*name || strchr(name, '/') || strlen(name) >= kModuleNameMax) {
        errno = ENOENT;
        return -1;
    }
    char dir[128] = "", file[PATH_MAX], text[PATH_MAX];
    simCat(dir, sizeof(dir), kModuleDir);
    simCat(dir, sizeof(dir), "/");
    simCat(dir, sizeof(dir), name);
    struct stat st;
    if (stat(dir, &st) < 0) {
        errno = ENOENT;
        return -1;
    }
    file[0] = '\0';
    simCat(file, sizeof(file), dir);
    simCat(file, sizeof(file), "/busy");
    // A "busy" file holding N makes the next N unloads fail with EAGAIN: "2" is rewritten as "1",
    // then "0", and the third call goes through. Without the file the unload proceeds at once.
    if (simReadFile(file, text, sizeof(text)) > 0) {
        unsigned long busy = 0;
        for (const char *p = text; *p >= '0' && *p <= '9'; p++)
            busy = busy * 10 + static_cast<unsigned long>(*p - '0');
        if (busy > 0) {
            text[0] = '\0';
            simCatNum(text, sizeof(text), busy - 1, 10);
            size_t n = simCat(text, sizeof(text), "\n");
            simWriteFile(file, text, n);
            errno = EAGAIN;
            return -1;
        }
    }
    // rmdir takes only an empty directory, so both files have to go first.
    unlink(file);
    file[0] = '\0';
    simCat(file, sizeof(file), dir);
    simCat(file, sizeof(file), "/node");
    // The device node's path is recorded only in this file, so it must be read before the file is
    // removed.
    if (simReadFile(file, text, sizeof(text)) > 0)
        unlink(text);
    unlink(file);
    if (rmdir(dir) < 0)
        return -1;
    return 0;
}
