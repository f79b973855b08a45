// Programs a test runs (the requester, its tools) and the files of a temporary directory.
#pragma once

#include <string>
#include <vector>

namespace program {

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
