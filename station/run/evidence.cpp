// A run's evidence: the pure pieces (the WAV, the cap, the windows) and the taking after the
// run, over the handset's files and shell however they are reached.
#include "run/evidence.h"

#include "link/bridge.h"
#include "link/bridge_sync.h"
#include "link/wait.h"
#include "model/format.h"
#include "report/output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

Attachment attachmentOf(const std::string &name, const std::string &mediaType, std::string bytes) {
    Attachment a;
    a.name = plainFileName(name);
    a.mediaType = mediaType;
    a.sha256 = sha256Hex(bytes);
    a.bytes = std::move(bytes);
    return a;
}

std::string plainFileName(const std::string &name) {
    std::string out;
    for (char ch : name) {
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                     (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
        out += plain && !(out.empty() && ch == '.') ? ch : '_';
    }
    return out.empty() ? "_" : out;
}

namespace {

void putLe(std::string *out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// "[ 12.345678] ..." -> 12.345678; none for a line without one.
std::optional<double> kernelStamp(const std::string &line) {
    if (line.empty() || line[0] != '[')
        return std::nullopt;
    size_t close = line.find(']');
    if (close == std::string::npos)
        return std::nullopt;
    std::string inner = line.substr(1, close - 1);
    size_t at = inner.find_first_not_of(' ');
    if (at == std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    double v = strtod(inner.c_str() + at, &end);
    if (end == inner.c_str() + at || *end != '\0')
        return std::nullopt;
    return v;
}

// "MM-DD HH:MM:SS" of a "-v time" line, "" for a line without one.
std::string logcatStamp(const std::string &line) {
    static const char kShape[] = "00-00 00:00:00";
    if (line.size() < sizeof kShape - 1)
        return "";
    for (size_t i = 0; i < sizeof kShape - 1; i++) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == '0' ? !digit : line[i] != kShape[i])
            return "";
    }
    return line.substr(0, sizeof kShape - 1);
}

// The lines of `text` that `inWindow` keeps; a line without a time goes with the one before.
template <typename Stamp, typename In>
std::string linesOf(const std::string &text, Stamp stamp, In inWindow) {
    std::string out;
    bool keep = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        auto s = stamp(line);
        if (s)
            keep = inWindow(*s);
        if (keep)
            out += line;
        at = end;
    }
    return out;
}

} // namespace

std::string wavOf(const std::string &pcm, int rate) {
    uint32_t data = static_cast<uint32_t>(pcm.size() & ~static_cast<size_t>(1));
    std::string w = "RIFF";
    putLe(&w, 36 + data, 4);
    w += "WAVEfmt ";
    putLe(&w, 16, 4);                              // the format chunk's size
    putLe(&w, 1, 2);                               // PCM
    putLe(&w, 1, 2);                               // mono
    putLe(&w, static_cast<uint32_t>(rate), 4);     // samples a second
    putLe(&w, static_cast<uint32_t>(rate) * 2, 4); // bytes a second
    putLe(&w, 2, 2);                               // bytes a frame
    putLe(&w, 16, 2);                              // bits a sample
    w += "data";
    putLe(&w, data, 4);
    w.append(pcm, 0, data);
    return w;
}

std::string capLog(const std::string &text, int64_t max, int64_t before) {
    if (before == 0 && static_cast<int64_t>(text.size()) <= max)
        return text;
    // The first line says what was cut; the rest is the log's last part, from a line's start.
    for (int64_t room = max - 80;; room -= 16) {
        if (room <= 0)
            return text.substr(text.size() - static_cast<size_t>(max));
        std::string tail = static_cast<int64_t>(text.size()) <= room
                               ? text
                               : text.substr(text.size() - static_cast<size_t>(room));
        size_t nl = tail.find('\n');
        if (tail.size() < text.size() && nl != std::string::npos && nl + 1 < tail.size())
            tail = tail.substr(nl + 1);
        std::string head = fmt("[the first %lld bytes cut: over attach_max_bytes %lld]\n",
                               static_cast<long long>(before + text.size() - tail.size()),
                               static_cast<long long>(max));
        if (static_cast<int64_t>(head.size() + tail.size()) <= max)
            return head + tail;
    }
}

std::string capBytes(const std::string &bytes, int64_t max) {
    return static_cast<int64_t>(bytes.size()) <= max ? bytes
                                                     : bytes.substr(0, static_cast<size_t>(max));
}

std::string logcatWindow(const std::string &text, const std::string &from, const std::string &to) {
    bool wraps = to < from;
    return linesOf(
        text,
        [](const std::string &line) {
            std::string s = logcatStamp(line);
            return s.empty() ? std::optional<std::string>() : std::optional<std::string>(s);
        },
        [&](const std::string &s) { return wraps ? s >= from || s <= to : s >= from && s <= to; });
}

std::string kernelWindow(const std::string &text, double from, double to) {
    return linesOf(text, kernelStamp, [&](double s) { return s >= from && s <= to; });
}

EvidencePlan evidencePlan(const Station &station, const Profile &profile) {
    EvidencePlan p;
    p.when = attachNarrowed(station.attach, profile.attach);
    p.maxBytes = station.attachMaxBytes;
    return p;
}

bool evidenceWanted(AttachWhen when, const Record &rec) {
    if (when == AttachWhen::Never || rec.outcome == Outcome::Refused ||
        rec.outcome == Outcome::NotTested)
        return false;
    return when == AttachWhen::Always || rec.outcome != Outcome::Pass;
}

namespace {

// The shell's answer with its status: `command; echo rc=$?` (the bridge's shell tells no
// status of its own). False with the first line of what it said.
bool shellChecked(HandsetFiles *files, const std::string &command, int64_t deadline,
                  std::string *out, std::string *why) {
    std::string said;
    if (!files->shell(command + "; echo \"rc=$?\"", deadline, &said, why))
        return false;
    // The bridge's shell ends its lines with CR LF.
    std::string text;
    for (char ch : said)
        if (ch != '\r')
            text += ch;
    size_t rc = text.rfind("rc=");
    if (rc == std::string::npos || (rc > 0 && text[rc - 1] != '\n')) {
        // Cut short (the handset gone): what it said, if anything.
        std::string first = text.substr(0, text.find('\n'));
        *why = first.empty() ? "the shell gave no status" : first;
        return false;
    }
    int status = atoi(text.c_str() + rc + 3);
    text.resize(rc);
    if (status != 0) {
        size_t nl = text.find('\n');
        std::string first = text.substr(0, nl);
        *why = first.empty() ? fmt("status %d", status) : first;
        return false;
    }
    *out = text;
    return true;
}

std::string firstLineOf(const std::string &s) {
    size_t nl = s.find_first_of("\r\n");
    return nl == std::string::npos ? s : s.substr(0, nl);
}

} // namespace

EvidenceStart evidenceMark(HandsetFiles *files, const EvidencePlan &plan) {
    EvidenceStart s;
    if (plan.when == AttachWhen::Never || !files)
        return s;
    s.taken = true;
    int64_t deadline = waitNowMs() + kEvidenceMs / 2;
    int64_t size = 0;
    std::string why;
    // A mirror file not there yet is one the run's first mirrored line makes.
    if (files->size(kMirrorLogPath, deadline, &size, &why))
        s.mirrorSize = size;
    if (files->size(kLogcatPath, deadline, &size, &why))
        s.logcatSize = size;
    std::string out;
    if (shellChecked(files, "date '+%m-%d %H:%M:%S'; cat /proc/uptime", deadline, &out, &why)) {
        size_t nl = out.find('\n');
        std::string clock = out.substr(0, nl);
        if (logcatStamp(clock) == clock && !clock.empty())
            s.clock = clock;
        if (nl != std::string::npos) {
            char *end = nullptr;
            double up = strtod(out.c_str() + nl + 1, &end);
            if (end != out.c_str() + nl + 1)
                s.uptime = up;
        }
    } else {
        s.notes.push_back("the handset's clock at the run's start: not readable: " + why);
    }
    return s;
}

namespace {

struct Taking {
    Record *rec;
    HandsetFiles *files;
    const EvidencePlan &plan;
    int64_t deadline;

    void note(const std::string &name, const std::string &what) {
        rec->notes.push_back("attachment " + name + ": " + what);
    }
    // Whether the taking may go on; else the note says why `name` is not taken.
    bool mayGo(const std::string &name) {
        if (abortSeen()) {
            note(name, "not taken: ended by a signal");
            return false;
        }
        if (waitNowMs() >= deadline) {
            note(name, fmt("not taken: the taking's %d s were over", kEvidenceMs / 1000));
            return false;
        }
        return true;
    }
    bool abortSeen() const {
        return files->abortFd >= 0 && waitFor(files->abortFd, POLLIN, 0, -1) == Woken::Ready;
    }
    void keep(const std::string &name, const std::string &type, const std::string &bytes) {
        rec->attachments.push_back(attachmentOf(name, type, bytes));
    }
};

void takeDaemonLog(Taking &t, const EvidenceStart &start) {
    const char kName[] = "daemon.log";
    if (!t.mayGo(kName))
        return;
    int64_t size = 0, total = 0;
    std::string why, bytes;
    if (!t.files->size(kMirrorLogPath, t.deadline, &size, &why))
        return t.note(kName, "not readable: " + why);
    // A file smaller than at the start was emptied by the daemon (its cap, at a new process's
    // first line): all of it is the run's.
    int64_t skip = start.mirrorSize && *start.mirrorSize <= size ? *start.mirrorSize : 0;
    bool whole =
        t.files->read(kMirrorLogPath, skip, t.plan.maxBytes, t.deadline, &bytes, &total, &why);
    if (!whole && bytes.empty())
        return t.note(kName, "not readable: " + why);
    if (!whole)
        t.note(kName, "cut: " + why);
    t.keep(kName, "text/plain",
           capLog(bytes, t.plan.maxBytes, total - static_cast<int64_t>(bytes.size())));
}

void takeLogcat(Taking &t, const EvidenceStart &start, const std::string &clockNow) {
    const char kName[] = "logcat.txt";
    if (!t.mayGo(kName))
        return;
    bool byClock = !start.clock.empty() && !clockNow.empty();
    int64_t size = 0;
    std::string why, bytes;
    if (!t.files->size(kLogcatPath, t.deadline, &size, &why))
        return t.note(kName, "not readable: " + why);
    // Past the capture's size at the start, unless it is smaller now (made anew by a daemon that
    // started since): then the clock alone tells the window.
    bool byMark = start.logcatSize && *start.logcatSize <= size;
    if (!byClock && !byMark)
        return t.note(kName, "not taken: the handset's clock is unknown");
    // The window is the file's last part: what the run wrote and a little after.
    const int64_t kSlack = 1024 * 1024;
    int64_t total = 0;
    bool whole = t.files->read(kLogcatPath, byMark ? *start.logcatSize : 0,
                               t.plan.maxBytes + kSlack, t.deadline, &bytes, &total, &why);
    if (!whole && bytes.empty())
        return t.note(kName, "not readable: " + why);
    if (!whole)
        t.note(kName, "cut: " + why);
    // Of a file read in part, the first line is a line's end.
    int64_t before = total - static_cast<int64_t>(bytes.size());
    if (before > 0) {
        size_t nl = bytes.find('\n');
        before += nl == std::string::npos ? bytes.size() : nl + 1;
        bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
    }
    std::string window = byClock ? logcatWindow(bytes, start.clock, clockNow) : bytes;
    // A window that begins where the part read begins may have begun before it.
    size_t first = window.find('\n') + 1;
    bool fromTop = before > 0 && !window.empty() && bytes.compare(0, first, window, 0, first) == 0;
    t.keep(kName, "text/plain", capLog(window, t.plan.maxBytes, fromTop ? before : 0));
}

void takeKernel(Taking &t, const EvidenceStart &start, std::optional<double> upNow) {
    const char kName[] = "kernel.txt";
    if (!t.mayGo(kName))
        return;
    if (!start.uptime || !upNow)
        return t.note(kName, "not taken: the handset's uptime is unknown");
    std::string out, why;
    if (!shellChecked(t.files, "dmesg 2>&1", t.deadline, &out, &why))
        return t.note(kName, "not readable: " + why);
    t.keep(kName, "text/plain",
           capLog(kernelWindow(out, *start.uptime - 1, *upNow + 1), t.plan.maxBytes));
}

void takeProps(Taking &t) {
    const char kName[] = "props.txt";
    if (!t.mayGo(kName))
        return;
    std::string out, why;
    if (!shellChecked(t.files, "getprop 2>&1", t.deadline, &out, &why))
        return t.note(kName, "not readable: " + why);
    t.keep(kName, "text/plain", capLog(out, t.plan.maxBytes));
}

} // namespace

void evidenceTake(Record *rec, HandsetFiles *files, const EvidenceStart &start,
                  const EvidencePlan &plan) {
    if (!start.taken || !evidenceWanted(plan.when, *rec)) {
        rec->attachments.clear();
        return;
    }
    for (Attachment &a : rec->attachments) {
        if (static_cast<int64_t>(a.bytes.size()) > plan.maxBytes) {
            rec->notes.push_back(fmt("attachment %s: cut to attach_max_bytes %lld", a.name.c_str(),
                                     static_cast<long long>(plan.maxBytes)));
            // A WAV keeps its first samples under a header of their own.
            bool wav = a.mediaType == "audio/wav" && a.bytes.size() > 44 && plan.maxBytes > 44;
            a = attachmentOf(
                a.name, a.mediaType,
                wav ? wavOf(a.bytes.substr(44, static_cast<size_t>(plan.maxBytes - 44)))
                    : capBytes(a.bytes, plan.maxBytes));
        }
    }
    for (const std::string &n : start.notes)
        rec->notes.push_back(n);
    if (!files) {
        for (const char *name : {"daemon.log", "logcat.txt", "kernel.txt", "props.txt"})
            rec->notes.push_back(std::string("attachment ") + name +
                                 ": not readable: the handset can't be reached");
        return;
    }
    Taking t{rec, files, plan, waitNowMs() + kEvidenceMs};
    // The window's end, by the handset's clock and uptime.
    std::string clockNow, why, out;
    std::optional<double> upNow;
    if (!t.abortSeen() && waitNowMs() < t.deadline) {
        if (shellChecked(files, "date '+%m-%d %H:%M:%S'; cat /proc/uptime", t.deadline, &out,
                         &why)) {
            size_t nl = out.find('\n');
            clockNow = logcatStamp(out.substr(0, nl));
            if (nl != std::string::npos) {
                char *end = nullptr;
                double up = strtod(out.c_str() + nl + 1, &end);
                if (end != out.c_str() + nl + 1)
                    upNow = up;
            }
        } else {
            rec->notes.push_back("the handset's clock at the run's end: not readable: " + why);
        }
    }
    takeDaemonLog(t, start);
    takeLogcat(t, start, clockNow);
    takeKernel(t, start, upNow);
    takeProps(t);
    rec->endMs = utcNowMs();
}

// The handset's own files and shell.

bool OwnFiles::size(const std::string &path, int64_t, int64_t *size, std::string *why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    *size = st.st_size;
    return true;
}

bool OwnFiles::read(const std::string &path, int64_t skip, int64_t keepLast, int64_t deadlineMs,
                    std::string *bytes, int64_t *total, std::string *why) {
    bytes->clear();
    *total = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > skip) {
        // Only the last part is read of a file longer than it.
        int64_t from = st.st_size - keepLast > skip ? st.st_size - keepLast : skip;
        *total = from - skip;
        if (lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0)
            from = 0;
    } else if (lseek(fd, static_cast<off_t>(skip), SEEK_SET) < 0) {
        *why = strerror(errno);
        close(fd);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        if (waitNowMs() >= deadlineMs) {
            *why = "read for too long";
            ok = false;
            break;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes->append(buf, static_cast<size_t>(n));
        *total += n;
        if (static_cast<int64_t>(bytes->size()) > 2 * keepLast)
            bytes->erase(0, bytes->size() - static_cast<size_t>(keepLast));
    }
    close(fd);
    if (static_cast<int64_t>(bytes->size()) > keepLast)
        bytes->erase(0, bytes->size() - static_cast<size_t>(keepLast));
    return ok;
}

bool OwnFiles::shell(const std::string &command, int64_t deadlineMs, std::string *out,
                     std::string *why) {
    struct stat st;
    std::string sh = stat("/system/bin/sh", &st) == 0 ? "/system/bin/sh" : "/bin/sh";
    int left = waitLeftMs(deadlineMs);
    if (left <= 0) {
        *why = "no time left";
        return false;
    }
    // The shell's runner is the bridge's: any program, to its end or its time.
    AdbResult r = adbRun(sh, {"-c", command}, left, abortFd);
    *out = r.out;
    if (r.status < 0) {
        *why = r.out.empty() ? "the shell did not end in time" : firstLineOf(r.out);
        return false;
    }
    return true;
}

// The handset on the bridge.

bool BridgeFiles::size(const std::string &path, int64_t deadlineMs, int64_t *size,
                       std::string *why) {
    return syncSize(bridge_.serial(), path, deadlineMs, abortFd, size, why);
}

bool BridgeFiles::read(const std::string &path, int64_t skip, int64_t keepLast, int64_t deadlineMs,
                       std::string *bytes, int64_t *total, std::string *why) {
    return syncRead(bridge_.serial(), path, skip, keepLast, deadlineMs, abortFd, bytes, total, why);
}

bool BridgeFiles::shell(const std::string &command, int64_t deadlineMs, std::string *out,
                        std::string *why) {
    int left = waitLeftMs(deadlineMs);
    if (left <= 0) {
        *why = "no time left";
        return false;
    }
    AdbResult r = bridge_.shellRun(command, left, abortFd);
    *out = r.out;
    if (r.status != 0) {
        std::string said = firstLineOf(r.out);
        *why = r.status < 0 && said.empty()
                   ? "the shell did not end in time"
                   : "the bridge's shell: " + (said.empty() ? "no answer" : said);
        return false;
    }
    return true;
}

// The files.

bool writeAttachments(const std::string &dir, const Record &rec, std::string *error) {
    if (rec.attachments.empty())
        return true;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    for (const Attachment &a : rec.attachments) {
        // A name is the station's own, a plain file name; another is not written.
        if (a.name != plainFileName(a.name))
            continue;
        if (!writeOutput(dir + "/" + a.name, a.bytes, error))
            return false;
    }
    return true;
}

} // namespace station
