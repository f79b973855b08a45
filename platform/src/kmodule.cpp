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

constexpr size_t kModuleNameMax = 56; // the kernel's MODULE_NAME_LEN, terminator included

// The value of the `key=` line of `image` into `out` (cap bytes); false when there is none.
bool imageValue(const char *image, size_t len, const char *key, char *out, size_t cap) {
    size_t klen = strlen(key);
    for (size_t pos = 0; pos < len;) {
        const char *line = image + pos;
        const char *end = static_cast<const char *>(memchr(line, '\n', len - pos));
        size_t llen = end ? static_cast<size_t>(end - line) : len - pos;
        if (llen > klen && memcmp(line, key, klen) == 0 && line[klen] == '=') {
            size_t vlen = llen - klen - 1;
            if (vlen >= cap)
                return false;
            memcpy(out, line + klen + 1, vlen);
            out[vlen] = '\0';
            return true;
        }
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
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(len)) {
        errno = n < 0 ? err : EIO;
        return -1;
    }
    return 0;
}

void simAppendLine(const char *path, const char *line) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char buf[512];
    int n = snprintf(buf, sizeof(buf), "%s\n", line);
    if (n > 0) {
        ssize_t w = write(fd, buf, static_cast<size_t>(n) < sizeof(buf) ? n : sizeof(buf) - 1);
        (void)w;
    }
    close(fd);
}

int simMakeDirs(const char *path) {
    char p[PATH_MAX];
    snprintf(p, sizeof(p), "%s", path);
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
    if (!imageValue(text, len, "name", name, sizeof(name)) || !*name || strchr(name, '/') ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        moduleCallLog("init_module %s '%s'", "?", params ? params : "");
        errno = ENOEXEC;
        return -1;
    }
    imageValue(text, len, "node", node, sizeof(node));
    moduleCallLog("init_module %s '%s'", name, params ? params : "");

    char dir[128], file[PATH_MAX];
    snprintf(dir, sizeof(dir), "%s/%s", kModuleDir, name);
    if (simMakeDirs(kModuleDir) < 0)
        return -1;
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

int delete_module(const char *name, unsigned int flags) {
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%x", flags);
    moduleCallLog("delete_module %s %s", name, hex);
    if (!*name || strchr(name, '/')) {
        errno = ENOENT;
        return -1;
    }
    if (strlen(name) >= kModuleNameMax) {
        errno = ENOENT;
        return -1;
    }
    char dir[128], file[PATH_MAX], text[PATH_MAX];
    snprintf(dir, sizeof(dir), "%s/%.*s", kModuleDir, static_cast<int>(kModuleNameMax), name);
    struct stat st;
    if (stat(dir, &st) < 0) {
        errno = ENOENT;
        return -1;
    }
    snprintf(file, sizeof(file), "%s/busy", dir);
    if (simReadFile(file, text, sizeof(text)) > 0) {
        long busy = strtol(text, nullptr, 10);
        if (busy > 0) {
            int n = snprintf(text, sizeof(text), "%ld\n", busy - 1);
            simWriteFile(file, text, static_cast<size_t>(n));
            errno = EAGAIN;
            return -1;
        }
    }
    unlink(file);
    snprintf(file, sizeof(file), "%s/node", dir);
    if (simReadFile(file, text, sizeof(text)) > 0)
        unlink(text);
    unlink(file);
    if (rmdir(dir) < 0)
        return -1;
    return 0;
}
