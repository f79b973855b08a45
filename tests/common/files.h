// Whole-file reads and directory counts for the tests.
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testfiles {

// The bytes of `path`; empty when it can't be read.
inline std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names in `dir` other than "." names (a process's /proc/PID/fd or task) into *names;
// false when it can't be read.
inline bool listEntries(const std::string &dir, std::vector<std::string> *names) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names->push_back(e->d_name);
    closedir(d);
    return true;
}

// The number of those entries; -1 when `dir` can't be read.
inline int countEntries(const std::string &dir) {
    std::vector<std::string> names;
    return listEntries(dir, &names) ? static_cast<int>(names.size()) : -1;
}

} // namespace testfiles
