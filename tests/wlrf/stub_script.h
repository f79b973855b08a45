// Scripts for the netlink stand-in (nlstub.cpp): what its recvmsg answers, in order.
#pragma once

#include "wire.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace stub {

inline std::string reply(const wire::Bytes& datagram, unsigned sourcePort = 0)
{
    return "reply " + std::to_string(sourcePort) + " " +
           (datagram.empty() ? std::string("-") : wire::hex(datagram));
}

inline std::string recvError(int error)
{
    return "recverr " + std::to_string(error);
}

// A private scratch directory for one test process.
inline std::string scratchDir()
{
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/wlrf-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made != nullptr ? made : "/tmp";
    }
    return dir;
}

inline std::string writeScript(const std::vector<std::string>& lines, const char* name = "script")
{
    const std::string path = scratchDir() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    for (const std::string& line : lines)
        std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
    return path;
}

} // namespace stub
