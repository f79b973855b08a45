// The report files: checked before the run, written whole through a temporary name.
#include "report/output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

namespace {

// Tests that reports can be written and later writes them, so that no half-written text appears
// under the final name. checkOutputs and writeOutput share makeTemp, so the probe needs the same
// directory rights as the real write. Both fill the caller's error string only when they return
// false.
std::string reason(const std::string &path, int err) { return path + ": " + strerror(err); }

// A new file beside `path` ("PATH.tmp.XXXXXX"), open for writing, readable as a report is.
int makeTemp(const std::string &path, std::string *temp) {
    *temp = path + ".tmp.XXXXXX";
    int fd = mkstemp(&(*temp)[0]);
    if (fd < 0)
        return -1;
    // mkstemp makes the file private to its owner. umask can be read only by setting it, so the
    // old mask is put back at once; 022 gives mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) < 0) {
        int err = errno;
        close(fd);
        unlink(temp->c_str());
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

bool checkOutputs(const std::vector<std::string> &paths, std::string *error) {
    for (const auto &path : paths) {
        if (path.empty())
            continue;
        struct stat st;
        // A temporary can be made beside a directory, yet the final rename onto it would fail.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *error = reason(path, EISDIR);
            return false;
        }
        std::string temp;
        int fd = makeTemp(path, &temp);
        if (fd < 0) {
            *error = reason(path, errno);
            return false;
        }
        close(fd);
        unlink(temp.c_str());
    }
    return true;
}

bool writeOutput(const std::string &path, const std::string &text, std::string *error) {
    std::string temp;
    int fd = makeTemp(path, &temp);
    if (fd < 0) {
        *error = reason(path, errno);
        return false;
    }
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // EINVAL means the target cannot be synced, which is no write error.
    if (err == 0 && fsync(fd) < 0 && errno != EINVAL)
        err = errno;
    if (close(fd) < 0 && err == 0)
        err = errno;
    // Both names are in one directory, so rename swaps the file in one step; until then an older
    // report stays intact.
    if (err == 0 && rename(temp.c_str(), path.c_str()) < 0)
        err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        *error = reason(path, err);
        return false;
    }
    return true;
}

} // namespace station
