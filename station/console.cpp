// The operator's terminal: y/n questions with a time-out.
#include "console.h"

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>

namespace factory {

// A y/n answer on the terminal within timeoutMs; other lines ask again.
std::optional<bool> askTerminal(const std::string &question, int timeoutMs) {
    // One deadline for the whole question: a line that is neither yes nor no asks again but gains
    // no time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        fprintf(stderr, "%s [y/n] ", question.c_str());
        fflush(stderr);
        std::string line;
        for (;;) {
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                fprintf(stderr, "(no answer)\n");
                return std::nullopt;
            }
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            // A time-out or an interrupted poll goes back to work out the time left, so the check
            // above is what ends the wait.
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char c;
            // One byte at a time, so that input typed after the newline stays unread for the next
            // question.
            ssize_t n = read(STDIN_FILENO, &c, 1);
            // The input ended or failed; a line begun without its newline is dropped.
            if (n <= 0)
                return std::nullopt;
            if (c == '\n')
                break;
            line += c;
        }
        if (line == "y" || line == "Y" || line == "yes")
            return true;
        if (line == "n" || line == "N" || line == "no")
            return false;
    }
}

} // namespace factory
