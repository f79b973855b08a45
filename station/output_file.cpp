// Report files: a temporary file beside the report, renamed over it once complete.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace factory {

namespace {

// "DIR/.NAME.XXXXXX" beside `path`.
std::string tempPattern(const std::string &path) {
    // The slash stays with the directory: "out/r.json" gives "out/.r.json.XXXXXX", and a bare name
    // stays in the working directory. Being in the same directory lets rename replace the report
    // in one step.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + ".XXXXXX";
}

// A new temporary file beside `path`: its descriptor, or -1 with errno set.
int tempCreate(const std::string &path, std::string *tempPath) {
    struct stat st;
    if (path.empty() || path.back() == '/') {
        errno = EISDIR;
        return -1;
    }
    // An existing directory would otherwise let the temporary file be made and fail only at the
    // rename, after the run.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    std::string pattern = tempPattern(path);
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd >= 0)
        *tempPath = buf.data();
    return fd;
}

} // namespace

bool reportCheck(const std::string &path, std::string *error) {
    std::string temp;
    int fd = tempCreate(path, &temp);
    if (fd < 0) {
        *error = "can't write the report " + path + ": " + strerror(errno);
        return false;
    }
    close(fd);
    unlink(temp.c_str());
    return true;
}

bool reportWrite(const std::string &path, const std::string &text, std::string *error) {
    std::string temp;
    int fd = tempCreate(path, &temp);
    if (fd < 0) {
        *error = "can't write the report " + path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take only part of the text, so each turn goes on from what is done.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // Keeps the failed write's reason before later calls can change errno.
    int saved = errno;
    // The report is readable as the old open() with the default mode made it.
    mode_t mask = umask(0);
    // umask can be read only by setting it, so the old mask is put back at once. mkstemp makes the
    // file 0600; a mask of 022 turns that into 0644 below.
    umask(mask);
    // The data is synced before the rename, so the final name doesn't come to stand for text still
    // unwritten after a crash.
    bool ok = done == text.size() && fchmod(fd, 0666 & ~mask) == 0 && fsync(fd) == 0;
    // With all the text written, the failure is fchmod's or fsync's, and errno is theirs.
    if (!ok && done == text.size())
        saved = errno;
    // close can report a late write error; an earlier failure keeps its own reason.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // Until the rename succeeds, a report already at the path stays as it was.
        unlink(temp.c_str());
        *error = "can't write the report " + path + ": " + strerror(saved);
    }
    return ok;
}

} // namespace factory
