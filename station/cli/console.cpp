// The operator's answers: y/n questions with a time-out on the terminal (one key, in raw mode)
// or from an answer stream of "ROW y|n" lines; and prompts.
#include "cli/console.h"

#include "link/trim.h"
#include "link/wait.h"
#include "model/format.h"
#include "model/text_input.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace station {

namespace {

// The terminal's input has ended: no later question waits for it.
bool sTerminalEnded = false;

// The terminal's modes while a question puts it in raw mode, for the restore at exit too.
bool sRaw = false;
struct termios sSaved;

void rawEnd() {
    if (sRaw)
        tcsetattr(STDIN_FILENO, TCSANOW, &sSaved);
    sRaw = false;
}

// Raw mode for one question: each key read as it is pressed, not echoed; the signal keys
// (Ctrl-C) still signal. Ended on every way out of the question, and at exit.
class RawTerminal {
  public:
    RawTerminal() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &sSaved) != 0)
            return;
        static bool registered = false;
        if (!registered)
            registered = atexit(rawEnd) == 0;
        struct termios raw = sSaved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        sRaw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() { rawEnd(); }
    bool on() const { return sRaw; }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
};

Answer yesOrNo(const std::string &word) {
    if (word == "y" || word == "Y" || word == "yes")
        return Answer::Yes;
    if (word == "n" || word == "N" || word == "no")
        return Answer::No;
    return Answer::None;
}

// The answer stream, the answers read for rows not yet asked (in the order they came), whether
// it has ended, its lines read.
TextInput sStream;
std::vector<std::pair<std::string, Answer>> sKept;
bool sStreamEnded = false;
int sStreamLine = 0;

// A line of the stream: "ROW y|n" kept for its row; another line said and left out.
void streamLine(const std::string &text) {
    sStreamLine++;
    std::string line = station::trimmed(text);
    if (line.empty())
        return;
    size_t gap = line.find_last_of(" \t");
    Answer a = gap == std::string::npos ? Answer::None : yesOrNo(line.substr(gap + 1));
    if (a == Answer::None) {
        fprintf(stderr, "requester run: --answers line %d: expected \"ROW y|n\", got \"%s\"\n",
                sStreamLine, shortName(line).c_str());
        return;
    }
    sKept.push_back({station::trimmed(line.substr(0, gap)), a});
}

// The answer kept for `row`, taken; None when there is none.
Answer takeKept(const std::string &row) {
    for (auto it = sKept.begin(); it != sKept.end(); ++it) {
        if (it->first == row) {
            Answer a = it->second;
            sKept.erase(it);
            return a;
        }
    }
    return Answer::None;
}

} // namespace

Answer askTerminal(const std::string &question, int timeoutMs, int abortFd) {
    if (sTerminalEnded) {
        fprintf(stderr, "%s [y/n] no answer (input closed)\n", question.c_str());
        return Answer::Closed;
    }
    // Raw before the question shows: a key pressed as soon as it is read is one answer.
    RawTerminal raw;
    fprintf(stderr, "%s [y/n] ", question.c_str());
    fflush(stderr);
    int64_t end = station::waitNowMs() + timeoutMs;
    std::string line;
    for (;;) {
        if (station::waitLeftMs(end) == 0) {
            fprintf(stderr, "(no answer)\n");
            return Answer::None;
        }
        station::Woken w = station::waitFor(STDIN_FILENO, POLLIN, end, abortFd);
        if (w == station::Woken::Aborted) {
            fprintf(stderr, "(interrupted)\n");
            return Answer::Interrupted;
        }
        if (w != station::Woken::Ready)
            continue;
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Ctrl-D comes as a key in raw mode.
        if (n <= 0 || (raw.on() && c == sSaved.c_cc[VEOF])) {
            sTerminalEnded = true;
            fprintf(stderr, "no answer (input closed)\n");
            return Answer::Closed;
        }
        if (raw.on()) {
            Answer a = yesOrNo(std::string(1, c));
            if (a == Answer::None)
                continue;
            fprintf(stderr, "%c\n", c);
            return a;
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        Answer a = yesOrNo(line);
        if (a != Answer::None)
            return a;
        line.clear();
        fprintf(stderr, "%s [y/n] ", question.c_str());
        fflush(stderr);
    }
}

bool answersSource(const std::string &source, TextInput *in, std::string *error) {
    bool number = !source.empty() && source.find_first_not_of("0123456789") == std::string::npos;
    if (number) {
        int fd = source.size() > 9 ? -1 : atoi(source.c_str());
        int mode = fd < 0 ? -1 : fcntl(fd, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY)
            return *error = "--answers " + source + ": no descriptor open for reading", false;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        in->fd = fd;
    } else if (!textInputOpen(in, source)) {
        return *error = "can't read the answers " + shortName(source) + ": " + strerror(errno),
               false;
    }
    in->name = "--answers " + shortName(source);
    return true;
}

bool answersOpen(const std::string &source, std::string *error) {
    return answersSource(source, &sStream, error);
}

Answer askStream(const std::string &row, const std::string &question, int timeoutMs, int abortFd) {
    fprintf(stderr, "%s [y/n] ", question.c_str());
    int64_t end = station::waitNowMs() + timeoutMs;
    for (;;) {
        Answer a = takeKept(row);
        if (a != Answer::None) {
            fprintf(stderr, "%s (answered)\n", a == Answer::Yes ? "y" : "n");
            return a;
        }
        if (sStreamEnded || sStream.fd < 0) {
            fprintf(stderr, "no answer (input closed)\n");
            return Answer::Closed;
        }
        if (station::waitLeftMs(end) == 0) {
            fprintf(stderr, "(no answer)\n");
            return Answer::None;
        }
        station::Woken w = station::waitFor(sStream.fd, POLLIN, end, abortFd);
        if (w == station::Woken::Aborted) {
            fprintf(stderr, "(interrupted)\n");
            return Answer::Interrupted;
        }
        if (w != station::Woken::Ready)
            continue;
        if (!textInputRead(&sStream, streamLine))
            sStreamEnded = true;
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

} // namespace station
