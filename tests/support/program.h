// Programs a test runs (the requester, its tools) and the files of a temporary directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace program {

// The standard descriptors of a program a test starts.
struct ProgramIo {
    std::string inPath;   // standard input from this file ("" and no inFd: the test's own)
    int inFd = -1;        // or from this descriptor
    std::string outPath;  // standard output into this file, made afresh
    int outFd = -1;       // or into this descriptor
    std::string errPath;  // standard error into this file ("": into standard output)
    int fd3 = -1;         // handed on as descriptor 3 (the answers of a line)
    bool session = false; // in a session of its own, outside the test's process group
};

// Starts `path` with `args` as a child (SIGPIPE at its default): its pid, or -1. The child ends
// with 126 when a file of `io` can't be opened, 127 when `path` can't be run.
pid_t programStart(const std::string &path, const std::vector<std::string> &args,
                   const ProgramIo &io);

// Waits for the child: its exit status, -1 when a signal ended it.
int programFinish(pid_t pid);

// Runs `path` with `args`, its standard output into the file `outPath` and its standard error
// into `errPath` (into `outPath` too when `errPath` is empty); waits for it. Its exit status,
// -1 when a signal ended it.
int programRun(const std::string &path, const std::vector<std::string> &args,
               const std::string &outPath, const std::string &errPath = "");

// The bytes of the file at `path` ("" when it can't be read).
std::string programRead(const std::string &path);

// A fresh directory from `tmpl` ("/tmp/name.XXXXXX"): its path, "" when it can't be made.
std::string programTempDir(const std::string &tmpl);

// Writes `text` into `dir`/`name`: its path.
std::string programWrite(const std::string &dir, const std::string &name, const std::string &text);

} // namespace program
