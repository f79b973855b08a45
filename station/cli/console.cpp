// The operator's terminal: y/n questions with a time-out, and prompts.
#include "cli/console.h"

#include "link/wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

namespace factory {

Answer askTerminal(const std::string &question, int timeoutMs, int abortFd) {
    int64_t end = req::waitNowMs() + timeoutMs;
    for (;;) {
        fprintf(stderr, "%s [y/n] ", question.c_str());
        fflush(stderr);
        std::string line;
        for (;;) {
            if (req::waitLeftMs(end) == 0) {
                fprintf(stderr, "(no answer)\n");
                return Answer::None;
            }
            req::Woken w = req::waitFor(STDIN_FILENO, POLLIN, end, abortFd);
            if (w == req::Woken::Aborted) {
                fprintf(stderr, "(interrupted)\n");
                return Answer::Interrupted;
            }
            if (w != req::Woken::Ready)
                continue;
            char c;
            ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                fprintf(stderr, "no answer (input closed)\n");
                return Answer::Closed;
            }
            if (c == '\n')
                break;
            line += c;
        }
        if (line == "y" || line == "Y" || line == "yes")
            return Answer::Yes;
        if (line == "n" || line == "N" || line == "no")
            return Answer::No;
    }
}

void tellOperator(const std::string &text) {
    std::string line = "  >> " + text + "\n";
    int fd = isatty(STDERR_FILENO) ? -1 : open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
        return;
    }
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

} // namespace factory
