// cutils helpers.
#include <cutils/misc.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Reads a whole file into one growing heap block, which the caller must free; any failure gives
// null.
void *load_file(const char *fn, unsigned *sz) {
    int fd = open(fn, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Read to the end instead of trusting the size: files of /proc and /sys report none.
    size_t cap = 4096, len = 0;
    // The extra byte is for the closing zero, which `cap` does not count.
    char *buf = static_cast<char *>(malloc(cap + 1));
    while (buf) {
        // A file of exactly 4096 bytes also grows the block to 8192, since only a read that
        // returns 0 shows the end.
        if (len == cap) {
            char *bigger = static_cast<char *>(realloc(buf, cap * 2 + 1));
            if (!bigger) {
                // A failed realloc leaves the old block allocated.
                free(buf);
                buf = nullptr;
                break;
            }
            buf = bigger;
            cap *= 2;
        }
        ssize_t n = read(fd, buf + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            free(buf);
            buf = nullptr;
            break;
        }
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    if (!buf)
        return nullptr;
    buf[len] = '\0';
    // The size excludes the closing zero.
    if (sz)
        *sz = static_cast<unsigned>(len);
    return buf;
}
