/*
 * Runs a program as a child process with its output sent to files, and makes, writes and reads the
 * files such a run needs. The functions share no state: a caller passes the directory and paths
 * from one to the next.
 */
#include "program.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace program {

int programRun(const std::string &path, const std::vector<std::string> &args,
               const std::string &outPath, const std::string &errPath) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<const char *> av{path.c_str()};
        for (const auto &a : args)
            av.push_back(a.c_str());
        av.push_back(nullptr);
        freopen(outPath.c_str(), "w", stdout);
        // Duplicating the descriptor gives both streams one file offset, so neither overwrites the
        // other's text.
        if (errPath.empty())
            dup2(fileno(stdout), 2);
        else
            freopen(errPath.c_str(), "w", stderr);
        execv(path.c_str(), const_cast<char **>(av.data()));
        // Reached only when execv fails: the caller sees status 127.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
