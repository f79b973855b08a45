#include "program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace program {

namespace {

// The descriptor of `path` (made afresh for writing), `fd` when given, or `fallback`.
int ioOpen(const std::string &path, int fd, int flags, int fallback) {
    if (fd >= 0)
        return fd;
    if (path.empty())
        return fallback;
    return open(path.c_str(), flags | O_CLOEXEC, 0644);
}

// As descriptor `to` of the program it runs (a descriptor already there loses its close-on-exec).
bool ioHand(int from, int to) {
    if (from == to)
        return fcntl(to, F_SETFD, 0) == 0;
    return dup2(from, to) == to;
}

} // namespace

pid_t programStart(const std::string &path, const std::vector<std::string> &args,
                   const ProgramIo &io) {
    std::vector<const char *> av{path.c_str()};
    for (const auto &a : args)
        av.push_back(a.c_str());
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (io.session)
        setsid();
    int in = ioOpen(io.inPath, io.inFd, O_RDONLY, 0);
    int out = ioOpen(io.outPath, io.outFd, O_WRONLY | O_CREAT | O_TRUNC, 1);
    int err = ioOpen(io.errPath, -1, O_WRONLY | O_CREAT | O_TRUNC, out);
    if (in < 0 || out < 0 || err < 0)
        _exit(126);
    if (!ioHand(in, 0) || !ioHand(out, 1) || !ioHand(err, 2) || (io.fd3 >= 0 && !ioHand(io.fd3, 3)))
        _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execv(path.c_str(), const_cast<char **>(av.data()));
    _exit(127);
}

int programFinish(pid_t pid) {
    if (pid <= 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int programRun(const std::string &path, const std::vector<std::string> &args,
               const std::string &outPath, const std::string &errPath) {
    ProgramIo io;
    io.outPath = outPath;
    io.errPath = errPath;
    return programFinish(programStart(path, args, io));
}

std::string programRead(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string programTempDir(const std::string &tmpl) {
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

std::string programWrite(const std::string &dir, const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

} // namespace program
