// fakedaemon NAME FAULT FRAME: a stand-in for the daemon that the storm's own test drives. It
// connects to the abstract socket NAME, says hello, and answers every frame as a daemon
// without hardware does (-1 for a frame shorter than a header and for a sub-command without a
// handler, 0 otherwise), with one planted FAULT from frame number FRAME on:
//
//   none     no fault
//   extra    one byte more after the reply
//   big      the result 4000, more than the response area holds
//   data     three data bytes from a sub-command that sends none (the first such frame)
//   hang     no reply (to the first frame of sub-command 8, whose longest wait is short)
//   fd       a descriptor opened and never closed
//   thread   a thread started that never ends
//   mipi     no fault: each LCD MIPI on holds a descriptor until a MIPI off, as the daemon's
//            driver reference does (a storm that leaves a MIPI on without its off fails)
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

bool served(int sub) {
    static const int kServed[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 21, 22};
    for (int s : kServed)
        if (s == sub)
            return true;
    return false;
}

void *sleeper(void *) {
    for (;;)
        pause();
}

bool writeAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: fakedaemon NAME FAULT FRAME\n");
        return 2;
    }
    std::string name = argv[1], fault = argv[2];
    long from = strtol(argv[3], nullptr, 0);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    for (int i = 0; connect(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0; i++) {
        if (i == 500) {
            perror("fakedaemon: connect");
            return 2;
        }
        usleep(20 * 1000);
    }
    if (!writeAll(fd, reinterpret_cast<const uint8_t *>("ImQuilvent"), 10))
        return 2;

    uint8_t frame[2048];
    bool planted = false;
    std::vector<int> mipiHeld; // a descriptor per MIPI on not yet switched off
    for (long n = 1;; n++) {
        ssize_t got = read(fd, frame, sizeof frame);
        if (got <= 0)
            return 0;
        int sub = got >= 8 ? frame[7] : -1;
        int32_t result = got < 8 || sub > 31 || !served(sub) ? -1 : 0;
        uint8_t reply[4 + 3 + 1];
        size_t size = 4;
        bool now = !planted && n >= from;
        if (fault == "mipi" && sub == 2 && got >= 9 && frame[8] == 0x11) {
            int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (held < 0)
                return 2;
            mipiHeld.push_back(held);
        } else if (fault == "mipi" && sub == 2 && got >= 9 && frame[8] == 0x12 &&
                   !mipiHeld.empty()) {
            close(mipiHeld.back());
            mipiHeld.pop_back();
        }
        if (now && fault == "extra") {
            reply[size++] = 0x5a;
        } else if (now && fault == "big") {
            result = 4000;
        } else if (now && fault == "data") {
            if (sub != 8 && sub != 9 && sub != 13 && sub != 18)
                now = false;
            else {
                result = 3;
                memcpy(reply + 4, "abc", 3);
                size += 3;
            }
        } else if (now && fault == "hang") {
            if (sub == 8) {
                planted = true;
                continue;
            }
            now = false;
        } else if (now && fault == "fd") {
            if (open("/dev/null", O_RDONLY) < 0)
                return 2;
        } else if (now && fault == "thread") {
            pthread_t tid;
            if (pthread_create(&tid, nullptr, sleeper, nullptr) != 0)
                return 2;
        } else {
            now = false;
        }
        planted = planted || now;
        for (int i = 0; i < 4; i++)
            reply[i] = static_cast<uint8_t>(static_cast<uint32_t>(result) >> (8 * i));
        if (!writeAll(fd, reply, size))
            return 0;
    }
}
