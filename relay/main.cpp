// qvrelay entry: the command line, the two names taken or refused, the relay's life in the
// foreground or detached from the bridge's shell, its stop from another process.
//
//   qvrelay              relay in the foreground until SIGTERM, SIGINT, SIGHUP or a stop
//   qvrelay --detach     take both names, print one line, go on outside the shell's session
//   qvrelay --stop       end the running relay (both names are free when it returns)
//   qvrelay --version    "qvrelay VERSION build ID"
//
// Exit status: 0 done (for --stop also when no relay runs: "qvrelay: no relay is running"),
// 1 usage, 2 a failure it reported (a name taken, a stop not answered).
#include "loop.h"
#include "relay.h"
#include "sock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The build identity: a digest of the relay's sources, the same for every build of the same
// sources (CMakeLists.txt and Android.mk compute it alike).
#ifndef QVRELAY_BUILD
#error "QVRELAY_BUILD: the build identity is given by the build"
#endif

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;
constexpr int kStopWaitMs = 5000;
// Daemons beyond the one held wait here, as do stations beyond the ones awaited.
constexpr int kListenBacklog = 4;

int sSignalWrite = -1;
char sVersionLine[96];

void usage(FILE *out) {
    fprintf(out,
            "Usage: %s [--detach | --stop | --version | --help]\n"
            "Relays a station's requests from the debug bridge's forward of @%s to the test\n"
            "daemon, which connects to @%s.\n"
            "  (none)     relay in the foreground until a signal or --stop\n"
            "  --detach   take both names, print one line, go on in a session of its own\n"
            "  --stop     end the running relay\n"
            "  --version  print the version and the build identity\n",
            kRelayProgram, kRelayStationName, kDaemonSocketName);
}

void onSignal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    if (write(sSignalWrite, &byte, 1) < 0) {
        // The pipe is full: a signal's byte is there already.
    }
    errno = saved;
}

// SIGTERM, SIGINT and SIGHUP end the relay through the loop (a byte on a pipe), so that both
// sides are closed and both names given back. Returns the pipe's reading end, or -1.
int signalsCatch() {
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    for (int fd : fds) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
            return -1;
    }
    sSignalWrite = fds[1];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onSignal;
    const int ends[] = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : ends) {
        if (sigaction(sig, &sa, nullptr) < 0)
            return -1;
    }
    return fds[0];
}

// Binds `name`: its descriptor, or -1 when reported.
int nameTake(const char *name, const char *takenBy) {
    int fd = sockListen(name, kListenBacklog);
    if (fd == -EADDRINUSE)
        fprintf(stderr, "%s: @%s is taken: %s\n", kRelayProgram, name, takenBy);
    else if (fd < 0)
        fprintf(stderr, "%s: @%s: %s\n", kRelayProgram, name, strerror(-fd));
    return fd < 0 ? -1 : fd;
}

void readyPrint(pid_t pid) {
    printf("%s: ready, pid %d, station @%s, daemon @%s\n", kRelayProgram, static_cast<int>(pid),
           kRelayStationName, kDaemonSocketName);
    fflush(stdout);
}

int relayServe(RelayEnds *ends) {
    ends->signalFd = signalsCatch();
    if (ends->signalFd < 0) {
        fprintf(stderr, "%s: signals: %s\n", kRelayProgram, strerror(errno));
        return kExitFailed;
    }
    return relayRun(ends) == 0 ? 0 : kExitFailed;
}

// The child leaves the shell's session and lets go of the shell's descriptors (standard input,
// output and error become /dev/null), and only then does the parent print its line and return:
// the bridge's shell ends with its session, and its output ends when no process holds it.
int relayDetach(RelayEnds *ends) {
    int sync[2];
    if (pipe(sync) < 0) {
        fprintf(stderr, "%s: pipe: %s\n", kRelayProgram, strerror(errno));
        return kExitFailed;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "%s: fork: %s\n", kRelayProgram, strerror(errno));
        return kExitFailed;
    }
    if (child == 0) {
        close(sync[0]);
        int null = open("/dev/null", O_RDWR);
        if (setsid() < 0 || null < 0)
            _exit(kExitFailed);
        for (int fd = 0; fd <= 2; fd++) {
            if (dup2(null, fd) < 0)
                _exit(kExitFailed);
        }
        if (null > 2)
            close(null);
        char ok = 1;
        if (write(sync[1], &ok, 1) != 1)
            _exit(kExitFailed);
        close(sync[1]);
        _exit(relayServe(ends));
    }
    close(sync[1]);
    close(ends->stationListener);
    close(ends->daemonListener);
    char ok = 0;
    ssize_t n;
    do
        n = read(sync[0], &ok, 1);
    while (n < 0 && errno == EINTR);
    close(sync[0]);
    if (n != 1) {
        fprintf(stderr, "%s: the relay ended as it started\n", kRelayProgram);
        return kExitFailed;
    }
    readyPrint(child);
    return 0;
}

int relayStart(bool detach) {
    RelayEnds ends;
    memset(&ends, 0, sizeof ends);
    ends.versionLine = sVersionLine;
    // The station's name first: a relay that runs already holds both.
    ends.stationListener =
        nameTake(kRelayStationName, "a relay is running already (qvrelay --stop ends it)");
    if (ends.stationListener < 0)
        return kExitFailed;
    ends.daemonListener =
        nameTake(kDaemonSocketName, "the engineering-mode server is running: stop it first");
    if (ends.daemonListener < 0) {
        close(ends.stationListener);
        return kExitFailed;
    }
    if (detach)
        return relayDetach(&ends);
    readyPrint(getpid());
    return relayServe(&ends);
}

// Asks the running relay to stop and waits for its end of the connection, which comes once
// both names are free.
int relayStop() {
    int fd = sockConnect(kRelayStationName);
    if (fd == -ECONNREFUSED || fd == -ENOENT) {
        printf("%s: no relay is running\n", kRelayProgram);
        return 0;
    }
    if (fd < 0) {
        fprintf(stderr, "%s: @%s: %s\n", kRelayProgram, kRelayStationName, strerror(-fd));
        return kExitFailed;
    }
    if (sockSendAll(fd, kRelayWordStop, kRelayWordSize) < 0) {
        fprintf(stderr, "%s: the relay hung up\n", kRelayProgram);
        close(fd);
        return kExitFailed;
    }
    char answer[128];
    int have = 0;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int ret = poll(&pfd, 1, kStopWaitMs);
        if (ret < 0 && errno == EINTR)
            continue;
        if (ret <= 0) {
            fprintf(stderr, "%s: the relay did not stop within %d s\n", kRelayProgram,
                    kStopWaitMs / 1000);
            close(fd);
            return kExitFailed;
        }
        int n = sockRecv(fd, answer + have, static_cast<int>(sizeof answer) - 1 - have);
        if (n == -EAGAIN)
            continue;
        if (n <= 0)
            break;
        have += n;
        if (have == static_cast<int>(sizeof answer) - 1)
            break;
    }
    close(fd);
    answer[have] = '\0';
    if (strcmp(answer, kRelayLineStopping) != 0) {
        fprintf(stderr, "%s: the relay answered: %s%s", kRelayProgram, answer,
                have > 0 && answer[have - 1] == '\n' ? "" : "\n");
        return kExitFailed;
    }
    printf("%s: stopped\n", kRelayProgram);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    snprintf(sVersionLine, sizeof sVersionLine, "%s %s build %s\n", kRelayProgram, kRelayVersion,
             QVRELAY_BUILD);
    // A station or daemon gone mid-send shows as a failed send, never as the relay's end.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);

    if (argc == 1)
        return relayStart(false);
    if (argc == 2 && strcmp(argv[1], "--detach") == 0)
        return relayStart(true);
    if (argc == 2 && strcmp(argv[1], "--stop") == 0)
        return relayStop();
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s", sVersionLine);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return kExitUsage;
}
