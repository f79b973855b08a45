// Text lines read as they come, from a descriptor, a file or a FIFO of several writers.
#include "model/text_input.h"

#include "model/format.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

namespace {

// Without O_NONBLOCK a FIFO's open waits for a writer; with it, a read of a FIFO that has one and
// nothing to read says EAGAIN, and poll says nothing until a writer comes.
int fifoOpen(const std::string &path) {
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

bool textInputOpen(TextInput *in, const std::string &path) {
    int fd = fifoOpen(path);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    in->fd = fd;
    in->own = true;
    in->fifo = S_ISFIFO(st.st_mode) ? path : "";
    in->pending.clear();
    return true;
}

bool textInputRead(TextInput *in, const std::function<void(const std::string &)> &line) {
    if (in->fd < 0)
        return false;
    char buf[512];
    ssize_t n = read(in->fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    linesTake(&in->pending, buf, n > 0 ? static_cast<size_t>(n) : 0, line);
    if (n > 0)
        return true;
    if (n == 0 && !in->fifo.empty()) {
        // The writer closed. Opened again before the old descriptor goes, so that the FIFO never
        // lacks a reader: a writer that comes meanwhile is neither refused nor sent SIGPIPE.
        int again = fifoOpen(in->fifo);
        if (again >= 0) {
            close(in->fd);
            in->fd = again;
            return true;
        }
    }
    textInputClose(in);
    return false;
}

void textInputClose(TextInput *in) {
    if (in->fd >= 0 && in->own)
        close(in->fd);
    in->fd = -1;
    in->pending.clear();
}

} // namespace station
