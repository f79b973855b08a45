// What /proc tells of a process: its stat fields, its processor time, its threads.
#pragma once

#include "files.h"

#include <sys/types.h>

#include <sstream>
#include <string>
#include <vector>

namespace testproc {

// The fields of /proc/PID/stat behind the command name (which may hold blanks and
// parentheses), from field 3 on: [0] the state, [1] the parent's pid, [2] the process group,
// [3] the session, [4] the controlling terminal, ... [11] utime, [12] stime. Empty when the
// process is gone.
inline std::vector<std::string> statFields(pid_t pid) {
    std::string stat = testfiles::readWhole("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

// The processor time `pid` has used so far, user and system (fields 14 and 15), in clock
// ticks; 0 when the process is gone.
inline long cpuTicks(pid_t pid) {
    std::vector<std::string> f = statFields(pid);
    return f.size() < 13 ? 0 : std::stol(f[11]) + std::stol(f[12]);
}

// The number of threads of `pid`; -1 when the process is gone.
inline int threadCount(pid_t pid) {
    return testfiles::countEntries("/proc/" + std::to_string(pid) + "/task");
}

// The names of the threads of `pid` (each one's comm) into *names; false when the process is
// gone.
inline bool threadNames(pid_t pid, std::vector<std::string> *names) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> tids;
    if (!testfiles::listEntries(dir, &tids))
        return false;
    for (const std::string &tid : tids) {
        std::string comm = testfiles::readWhole(dir + "/" + tid + "/comm");
        names->push_back(comm.substr(0, comm.find('\n')));
    }
    return true;
}

} // namespace testproc
