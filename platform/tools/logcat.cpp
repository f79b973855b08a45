// logcat -v time [-f FILE]: prints the log buffer of the handset root and follows it until it
// is killed. A buffer record "SEC.USEC P PID TAG: TEXT" becomes the line
// "MM-DD HH:MM:SS.mmm P/TAG( PID): TEXT".
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

static const char kLogBuffer[] = "/dev/log/main";
static const int kIdleWaitMs = 200; // re-check the buffer even when no change is reported

static void usage() {
    fprintf(stderr, "usage: logcat [-v time] [-f FILE]\n");
    exit(2);
}

// The "time" form of one buffer record; a line that is no record is passed on as it is.
static std::string formatRecord(const std::string &rec) {
    long sec = 0, usec = 0;
    char prio = 0;
    int pid = 0, used = 0;
    if (sscanf(rec.c_str(), "%ld.%ld %c %d %n", &sec, &usec, &prio, &pid, &used) < 4 || used == 0)
        return rec + "\n";
    size_t sep = rec.find(": ", static_cast<size_t>(used));
    if (sep == std::string::npos)
        return rec + "\n";
    std::string tag = rec.substr(static_cast<size_t>(used), sep - static_cast<size_t>(used));
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&t, &tm);
    char head[96];
    snprintf(head, sizeof head, "%02d-%02d %02d:%02d:%02d.%03ld %c/", tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, usec / 1000, prio);
    char pidText[24];
    snprintf(pidText, sizeof pidText, "(%5d): ", pid);
    return head + tag + pidText + rec.substr(sep + 2) + "\n";
}

static void writeAll(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            perror("logcat: write");
            exit(1);
        }
        off += static_cast<size_t>(w);
    }
}

int main(int argc, char **argv) {
    const char *outPath = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "v:f:")) != -1) {
        if (opt == 'v' && strcmp(optarg, "time") == 0)
            continue;
        if (opt == 'f') {
            outPath = optarg;
            continue;
        }
        usage();
    }
    if (optind != argc)
        usage();

    int out = STDOUT_FILENO;
    if (outPath) {
        out = open(outPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out < 0) {
            fprintf(stderr, "logcat: %s: %s\n", outPath, strerror(errno));
            return 1;
        }
    }

    // Changes to the buffer wake us; without a watch (no buffer yet, or no inotify) we look
    // again after kIdleWaitMs.
    int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int watch = -1;
    int in = -1;
    off_t offset = 0;
    std::string pending; // the start of a record whose line feed hasn't arrived yet
    char buf[8192];
    for (;;) {
        if (in < 0) {
            in = open(kLogBuffer, O_RDONLY | O_CLOEXEC);
            if (in >= 0 && notify >= 0)
                watch = inotify_add_watch(notify, kLogBuffer, IN_MODIFY);
        }
        if (in >= 0) {
            struct stat st;
            if (fstat(in, &st) == 0 && st.st_size < offset) {
                offset = 0; // the buffer was emptied: start again at its top
                pending.clear();
            }
            ssize_t n;
            while ((n = pread(in, buf, sizeof buf, offset)) > 0) {
                offset += n;
                pending.append(buf, static_cast<size_t>(n));
                size_t start = 0, nl;
                while ((nl = pending.find('\n', start)) != std::string::npos) {
                    writeAll(out, formatRecord(pending.substr(start, nl - start)));
                    start = nl + 1;
                }
                pending.erase(0, start);
            }
        }
        if (notify >= 0 && watch >= 0) {
            struct pollfd p = {notify, POLLIN, 0};
            if (poll(&p, 1, kIdleWaitMs) > 0) {
                while (read(notify, buf, sizeof buf) > 0) {
                }
            }
        } else {
            struct timespec ts = {0, kIdleWaitMs * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
}
