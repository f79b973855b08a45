// Whole-file reads and directory counts for the tests.
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testfiles {

// The bytes of `path`; empty when it can't be read.
inline std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The entries of `dir` other than "." names (a process's /proc/PID/fd or task); -1 when it
// can't be read.
inline int countEntries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

} // namespace testfiles
