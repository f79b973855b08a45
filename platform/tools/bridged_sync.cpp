// The bridge's file service ("sync:"): the station's push, pull and listing, with the handset's
// files and the bridge's own user. Runs in a process of its own on the stream's socket.
//
// Each request: an 8-byte header, four letters and a little-endian 32-bit length, then that
// many bytes (a path, for the four below):
//   STAT path        -> "STAT" mode size mtime (three 32-bit words; all zero: no such file)
//   LIST path        -> a "DENT" mode size mtime namelen + name per entry, then "DONE" + 16
//                       zero bytes
//   RECV path        -> "DATA" len + bytes per chunk (at most 64 KiB), then "DONE" 0;
//                       or "FAIL" len + message
//   SEND "path,mode" -> then the station sends "DATA" len + bytes chunks and "DONE" mtime;
//                       answered "OKAY" 0, or "FAIL" len + message
//   QUIT             -> ends the service
#include "bridged.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace {

constexpr uint32_t word(const char (&id)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
}

constexpr uint32_t kStat = word("STAT"), kList = word("LIST"), kSend = word("SEND"),
                   kRecv = word("RECV"), kQuit = word("QUIT"), kData = word("DATA"),
                   kDone = word("DONE"), kOkay = word("OKAY"), kFail = word("FAIL"),
                   kDent = word("DENT");
// The longest path a request may carry, and the largest DATA chunk either way.
constexpr uint32_t kPathMax = 1024;
constexpr uint32_t kChunkMax = 64 * 1024;

bool readFull(int fd, void *buf, size_t n) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeFull(int fd, const void *buf, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A reply: an id and the 32-bit words after it.
bool reply(int fd, uint32_t id, std::initializer_list<uint32_t> words) {
    uint8_t msg[4 + 4 * 3];
    size_t n = 0;
    put32(msg, id);
    for (uint32_t w : words)
        put32(msg + 4 + 4 * n++, w);
    return writeFull(fd, msg, 4 + 4 * n);
}

bool fail(int fd, const std::string &message) {
    uint8_t head[8];
    put32(head, kFail);
    put32(head + 4, static_cast<uint32_t>(message.size()));
    return writeFull(fd, head, sizeof head) && writeFull(fd, message.data(), message.size());
}

bool doStat(int fd, const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return reply(fd, kStat, {0, 0, 0});
    return reply(
        fd, kStat,
        {st.st_mode, static_cast<uint32_t>(st.st_size), static_cast<uint32_t>(st.st_mtime)});
}

bool doList(int fd, const std::string &path) {
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            std::string full = path + "/" + e->d_name;
            if (lstat(full.c_str(), &st) != 0)
                continue;
            size_t n = strlen(e->d_name);
            uint8_t msg[20];
            put32(msg, kDent);
            put32(msg + 4, st.st_mode);
            put32(msg + 8, static_cast<uint32_t>(st.st_size));
            put32(msg + 12, static_cast<uint32_t>(st.st_mtime));
            put32(msg + 16, static_cast<uint32_t>(n));
            if (!writeFull(fd, msg, sizeof msg) || !writeFull(fd, e->d_name, n)) {
                closedir(d);
                return false;
            }
        }
        closedir(d);
    }
    uint8_t done[20] = {};
    put32(done, kDone);
    return writeFull(fd, done, sizeof done);
}

bool doRecv(int fd, const std::string &path) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return fail(fd, strerror(errno));
    static uint8_t chunk[8 + kChunkMax];
    for (;;) {
        ssize_t n = read(file, chunk + 8, kChunkMax);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(file);
            return fail(fd, strerror(err));
        }
        if (n == 0)
            break;
        put32(chunk, kData);
        put32(chunk + 4, static_cast<uint32_t>(n));
        if (!writeFull(fd, chunk, 8 + static_cast<size_t>(n))) {
            close(file);
            return false;
        }
    }
    close(file);
    return reply(fd, kDone, {0});
}

// The directories above `path` that are missing, made as the bridge's user.
void makeParents(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0775);
}

// SEND: the file's bytes follow as DATA chunks up to DONE. A file that can't be written still
// has its chunks read (the station sends them without waiting), and the FAIL comes after DONE.
bool doSend(int fd, const std::string &pathMode) {
    size_t comma = pathMode.rfind(',');
    std::string path = pathMode.substr(0, comma);
    mode_t mode = 0644;
    if (comma != std::string::npos)
        mode = static_cast<mode_t>(strtoul(pathMode.c_str() + comma + 1, nullptr, 10));
    bool link = S_ISLNK(mode);
    // Permission bits only: no set-id file comes in over the bridge.
    mode &= 0777;
    std::string target; // a link's target
    int err = 0;
    int file = -1;
    if (!link) {
        makeParents(path);
        file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (file < 0)
            err = errno;
        else if (fchmod(file, mode) != 0) // past the umask
            err = errno;
    }
    static uint8_t chunk[kChunkMax];
    for (;;) {
        uint8_t head[8];
        if (!readFull(fd, head, sizeof head))
            break;
        uint32_t id = get32(head), len = get32(head + 4);
        if (id == kDone) {
            if (file >= 0) {
                struct timeval times[2] = {{static_cast<time_t>(len), 0},
                                           {static_cast<time_t>(len), 0}};
                futimes(file, times);
                if (close(file) != 0 && err == 0)
                    err = errno;
                file = -1;
                if (err) // no half-written file left behind
                    unlink(path.c_str());
            } else if (link && err == 0) {
                makeParents(path);
                unlink(path.c_str());
                if (symlink(target.c_str(), path.c_str()) != 0)
                    err = errno;
            }
            if (err)
                return fail(fd, strerror(err));
            return reply(fd, kOkay, {0});
        }
        if (id != kData || len > kChunkMax) {
            fail(fd, "invalid data message");
            break;
        }
        if (!readFull(fd, chunk, len))
            break;
        if (link)
            target.append(reinterpret_cast<char *>(chunk), len);
        else if (file >= 0 && err == 0) {
            for (uint32_t done = 0; done < len;) {
                ssize_t w = write(file, chunk + done, len - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    err = w < 0 ? errno : ENOSPC;
                    break;
                }
                done += static_cast<uint32_t>(w);
            }
        }
    }
    if (file >= 0) {
        close(file);
        unlink(path.c_str());
    }
    return false;
}

} // namespace

void syncServe(int fd) {
    for (;;) {
        uint8_t head[8];
        if (!readFull(fd, head, sizeof head))
            return;
        uint32_t id = get32(head), len = get32(head + 4);
        if (id == kQuit)
            return;
        if (id != kStat && id != kList && id != kRecv && id != kSend) {
            fail(fd, "unknown request");
            return;
        }
        if (len > kPathMax) {
            fail(fd, "path too long");
            return;
        }
        std::string path(len, '\0');
        if (!readFull(fd, &path[0], len))
            return;
        bool ok = id == kStat   ? doStat(fd, path)
                  : id == kList ? doList(fd, path)
                  : id == kRecv ? doRecv(fd, path)
                                : doSend(fd, path);
        if (!ok)
            return;
    }
}
