// hsroot [--pid-ns [--ready FD]] [--net-ns] ROOT PROGRAM [ARG...]: runs PROGRAM with ROOT as its
// "/" - the handset root - in a private mount namespace, and becomes PROGRAM (same pid), so that
// the caller's child is the program itself.
//
// --pid-ns: PROGRAM runs in a pid namespace of its own, with a /proc of that namespace, so that
// it sees only the handset's processes. hsroot then stays the caller's child: it forks the
// namespace's init (pid 1, also hsroot), which starts PROGRAM, reaps orphans and passes SIGTERM,
// SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 on to PROGRAM; hsroot passes them to the init and
// ends as PROGRAM ended (its exit status, or killed by the same signal). --ready FD: once the
// namespace has its init, a byte is written to FD, and PROGRAM starts when FD reads a byte or
// the end of file, so that the caller can first put processes of its own into the namespace
// (setns through /proc/PID/ns/pid_for_children, PID hsroot's).
//
// --net-ns: PROGRAM runs in a network namespace of its own, its loopback interface up: its
// abstract socket names and its ports are the handset's own.
//
// hsroot --join PID ROOT PROGRAM [ARG...]: runs PROGRAM in the handset that hsroot PID started
// (or any process of it): in PID's user namespace (when it is not the caller's), mount and
// network namespaces, in the pid namespace of PID's children, with ROOT as its "/". hsroot stays
// the caller's child, passes the same signals on and ends as PROGRAM ended; PROGRAM ends with
// the handset's pid namespace.
//
// The root receives the host's /usr and /etc (read-only), /proc, a pseudo-terminal filesystem
// and the three character devices programs expect; /bin, /sbin, /lib and /lib64 follow the
// host's layout, so host-built programs and /bin/sh run inside. Everything else in the root is
// the caller's: the test writes its files there and reads them back from outside.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

static const int kSetupFailed = 127;
static const char kPath[] = "/system/bin:/usr/bin:/bin";

static std::string gRoot;

[[noreturn]] static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fail(const char *fmt, ...) {
    int err = errno;
    va_list ap;
    va_start(ap, fmt);
    fputs("hsroot: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, ": %s\n", strerror(err));
    exit(kSetupFailed);
}

static std::string inRoot(const char *path) { return gRoot + path; }

// Creates the directory `path` of the root and its parents (inside the root only).
static void makeDirs(const char *path) {
    std::string p = inRoot("");
    for (const char *s = path; *s;) {
        const char *e = strchr(s + 1, '/');
        size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
        p.append(s, n);
        if (mkdir(p.c_str(), 0755) < 0 && errno != EEXIST)
            fail("mkdir %s", p.c_str());
        s += n;
    }
}

// Creates the empty file `path` of the root as a mount point for a host file.
static void makeFile(const char *path) {
    std::string p = inRoot(path);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("create %s", p.c_str());
    close(fd);
}

// The flags a read-only remount has to repeat: a mount namespace owned by a user namespace
// may not drop the ones its parent set.
static unsigned long lockedFlags(const char *path) {
    struct statvfs sv;
    if (statvfs(path, &sv) < 0)
        return 0;
    unsigned long f = 0;
    if (sv.f_flag & ST_NOSUID)
        f |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV)
        f |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC)
        f |= MS_NOEXEC;
    if (sv.f_flag & ST_NOATIME)
        f |= MS_NOATIME;
    if (sv.f_flag & ST_NODIRATIME)
        f |= MS_NODIRATIME;
    if (sv.f_flag & ST_RELATIME)
        f |= MS_RELATIME;
    return f;
}

static void bindHost(const char *path, bool readOnly) {
    std::string target = inRoot(path);
    if (mount(path, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        fail("bind %s", path);
    if (readOnly &&
        mount(nullptr, target.c_str(), nullptr,
              MS_BIND | MS_REMOUNT | MS_RDONLY | lockedFlags(target.c_str()), nullptr) < 0)
        fail("read-only %s", path);
}

static void bindHostDir(const char *path, bool readOnly) {
    makeDirs(path);
    bindHost(path, readOnly);
}

static void bindHostFile(const char *path) {
    makeFile(path);
    bindHost(path, false);
}

// /bin, /lib, ... as the host has them: a link into /usr on a merged /usr, else the directory.
static void mirrorTopDir(const char *path) {
    struct stat st;
    if (lstat(path, &st) < 0)
        return; // not on this host (e.g. /lib64 elsewhere than x86-64)
    std::string target = inRoot(path);
    if (S_ISLNK(st.st_mode)) {
        char link[256];
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n < 0)
            fail("readlink %s", path);
        link[n] = '\0';
        if (symlink(link, target.c_str()) < 0 && errno != EEXIST)
            fail("symlink %s", target.c_str());
    } else if (S_ISDIR(st.st_mode)) {
        bindHostDir(path, true);
    }
}

// A pseudo-terminal filesystem of the root's own; the host's when a new one can't be mounted.
static void mountPts() {
    makeDirs("/dev/pts");
    std::string target = inRoot("/dev/pts");
    if (mount("devpts", target.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") < 0)
        bindHost("/dev/pts", false);
    std::string ptmx = inRoot("/dev/ptmx");
    if (symlink("pts/ptmx", ptmx.c_str()) < 0 && errno != EEXIST)
        fail("symlink %s", ptmx.c_str());
}

static void writeFile(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
        fail("write %s", path);
    close(fd);
}

// Brings the loopback interface of a new network namespace up (it starts down).
static void loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
        fail("loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
        fail("loopback up");
    close(fd);
}

// Without root's powers the mount namespace needs a user namespace in which we are root.
// `more`: further namespaces to create with it (CLONE_NEWPID, CLONE_NEWNET).
static void enterNamespaces(int more) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS | more) < 0)
            fail("unshare mount namespace");
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | more) < 0)
            fail("unshare user and mount namespaces");
        char map[64];
        writeFile("/proc/self/setgroups", "deny");
        snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
        writeFile("/proc/self/uid_map", map);
        snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
        writeFile("/proc/self/gid_map", map);
    }
    // Nothing mounted from here on may reach the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        fail("make mounts private");
    if (more & CLONE_NEWNET)
        loopbackUp();
}

// The root's mounts; /proc the host's, or (`ownProc`) a new one of the caller's pid namespace.
static void setUpRoot(bool ownProc) {
    bindHostDir("/usr", true);
    bindHostDir("/etc", true);
    if (ownProc) {
        makeDirs("/proc");
        std::string target = inRoot("/proc");
        if (mount("proc", target.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
            fail("mount proc");
    } else {
        bindHostDir("/proc", false);
    }
    makeDirs("/dev");
    bindHostFile("/dev/null");
    bindHostFile("/dev/zero");
    bindHostFile("/dev/urandom");
    mountPts();
    for (const char *dir : {"/bin", "/sbin", "/lib", "/lib64"})
        mirrorTopDir(dir);

    if (chroot(gRoot.c_str()) < 0)
        fail("chroot %s", gRoot.c_str());
    if (chdir("/") < 0)
        fail("chdir /");
    if (setenv("PATH", kPath, 1) < 0)
        fail("setenv PATH");
}

[[noreturn]] static void execProgram(int prog, char **argv) {
    syscall(SYS_execveat, prog, "", argv, environ, AT_EMPTY_PATH);
    // Without execveat (qemu-arm runs the cross build's programs without it): the same file
    // through the descriptor's link in /proc, which is bound into the root.
    if (errno == ENOSYS) {
        std::string self = "/proc/self/fd/" + std::to_string(prog);
        execve(self.c_str(), argv, environ);
    }
    fail("exec %s", argv[0]);
}

// The signals passed on to PROGRAM; with SIGCHLD, taken by sigwaitinfo.
static const int kPassed[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

static sigset_t waitedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (int sig : kPassed)
        sigaddset(&set, sig);
    return set;
}

// Passes the signals on to `child` and reaps every child until `child` ends: its wait status.
static int relayUntilExit(pid_t child) {
    sigset_t set = waitedSignals();
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0)
            continue; // EINTR
        if (sig != SIGCHLD) {
            kill(child, sig);
            continue;
        }
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            if (pid == child)
                return status;
    }
}

// The namespace's init: starts PROGRAM once the caller lets it, then relays and reaps. Its
// end reports PROGRAM's wait status through `report`.
[[noreturn]] static void namespaceInit(int prog, char **argv, int ready, int report,
                                       const sigset_t &callerMask) {
    setUpRoot(true);
    if (ready >= 0) {
        char c = 'r';
        if (write(ready, &c, 1) != 1)
            fail("ready descriptor");
        while (read(ready, &c, 1) < 0 && errno == EINTR) {
        }
        close(ready);
    }
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        close(report);
        sigprocmask(SIG_SETMASK, &callerMask, nullptr);
        execProgram(prog, argv);
    }
    close(prog);
    int status = relayUntilExit(child);
    ssize_t n = write(report, &status, sizeof status);
    (void)n;
    _exit(0);
}

// Ends as `status` says: the same exit status, or the same signal.
[[noreturn]] static void endLike(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kSetupFailed);
}

// Whether the namespace `fd` refers to is the one the link `self` (/proc/self/ns/KIND) names.
static bool sameNamespace(int fd, const char *self) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(self, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// --join: enters the namespaces of the handset of process `pid`, then forks PROGRAM into its
// pid namespace and relays until PROGRAM ends.
[[noreturn]] static void joinHandset(const char *pid, int prog, char **argv) {
    static const struct {
        const char *name;
        int type;
    } kSpaces[] = {{"user", CLONE_NEWUSER},
                   {"mnt", CLONE_NEWNS},
                   {"net", CLONE_NEWNET},
                   {"pid_for_children", CLONE_NEWPID}};
    // All opened first: once in another mount namespace, /proc may show other processes.
    int fds[4];
    for (int i = 0; i < 4; i++) {
        std::string path = std::string("/proc/") + pid + "/ns/" + kSpaces[i].name;
        fds[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0)
            fail("handset %s", path.c_str());
    }
    // The user namespace first, for the powers over the others; one's own can't be entered.
    if (!sameNamespace(fds[0], "/proc/self/ns/user") && setns(fds[0], CLONE_NEWUSER) < 0)
        fail("enter the handset's user namespace");
    // A mount namespace is entered only by a thread with a root and working directory of its
    // own (qemu-arm runs the ARM build with threads of its own beside ours).
    if (unshare(CLONE_FS) < 0)
        fail("unshare the root and working directory");
    for (int i = 1; i < 4; i++)
        if (setns(fds[i], kSpaces[i].type) < 0)
            fail("enter the handset's %s namespace", kSpaces[i].name);
    for (int fd : fds)
        close(fd);
    // Entering the mount namespace has put us at its top, where ROOT has its mounts.
    if (chroot(gRoot.c_str()) < 0)
        fail("chroot %s", gRoot.c_str());
    if (chdir("/") < 0)
        fail("chdir /");
    if (setenv("PATH", kPath, 1) < 0)
        fail("setenv PATH");

    sigset_t callerMask, set = waitedSignals();
    sigprocmask(SIG_BLOCK, &set, &callerMask);
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &callerMask, nullptr);
        execProgram(prog, argv);
    }
    close(prog);
    endLike(relayUntilExit(child));
}

static void usage() {
    fprintf(stderr, "usage: hsroot [--pid-ns [--ready FD]] [--net-ns] ROOT PROGRAM [ARG...]\n"
                    "       hsroot --join PID ROOT PROGRAM [ARG...]\n");
    exit(kSetupFailed);
}

int main(int argc, char **argv) {
    bool pidNs = false, netNs = false;
    int ready = -1;
    const char *join = nullptr;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--pid-ns") == 0) {
            pidNs = true;
        } else if (strcmp(argv[first], "--net-ns") == 0) {
            netNs = true;
        } else if (strcmp(argv[first], "--join") == 0 && first + 1 < argc) {
            join = argv[++first];
            if (strspn(join, "0123456789") != strlen(join) || atoi(join) <= 0)
                usage();
        } else if (strcmp(argv[first], "--ready") == 0 && first + 1 < argc) {
            char *end = nullptr;
            ready = static_cast<int>(strtol(argv[++first], &end, 10));
            if (*end != '\0' || ready < 0)
                usage();
        } else {
            usage();
        }
    }
    if (argc - first < 2 || (ready >= 0 && !pidNs) || (join && (pidNs || netNs)))
        usage();
    char *root = realpath(argv[first], nullptr);
    if (!root)
        fail("root %s", argv[first]);
    gRoot = root;
    free(root);
    if (gRoot == "/") {
        errno = EINVAL;
        fail("root must not be the host's /");
    }

    // Opened before the root changes, since PROGRAM is a host path.
    int prog = open(argv[first + 1], O_PATH | O_CLOEXEC);
    if (prog < 0)
        fail("program %s", argv[first + 1]);

    if (join)
        joinHandset(join, prog, argv + first + 1);
    enterNamespaces((pidNs ? CLONE_NEWPID : 0) | (netNs ? CLONE_NEWNET : 0));
    if (!pidNs) {
        setUpRoot(false);
        execProgram(prog, argv + first + 1);
    }

    // The namespace's first child is its init.
    sigset_t callerMask, set = waitedSignals();
    sigprocmask(SIG_BLOCK, &set, &callerMask);
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        fail("pipe");
    pid_t init = fork();
    if (init < 0)
        fail("fork");
    if (init == 0) {
        close(report[0]);
        namespaceInit(prog, argv + first + 1, ready, report[1], callerMask);
    }
    close(report[1]);
    close(prog);
    if (ready >= 0)
        close(ready);
    int status = relayUntilExit(init);
    int programStatus;
    if (read(report[0], &programStatus, sizeof programStatus) ==
        static_cast<ssize_t>(sizeof programStatus))
        status = programStatus;
    endLike(status);
}
