// Scripts for the netlink stand-in (nlstub.cpp): what its recvmsg answers, in order.
#pragma once

#include "wire.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace stub {

inline std::string reply(const wire::Bytes &datagram, unsigned sourcePort = 0) {
    return "reply " + std::to_string(sourcePort) + " " +
           (datagram.empty() ? std::string("-") : wire::hex(datagram));
}

inline std::string recvError(int error) { return "recverr " + std::to_string(error); }

// A private scratch directory for one test process, removed with everything in it when the
// process ends.
inline std::string scratchDir() {
    struct Scratch {
        std::string dir;
        Scratch() {
            char pattern[] = "/tmp/wlrf-test-XXXXXX";
            if (mkdtemp(pattern) != nullptr)
                dir = pattern;
        }
        ~Scratch() {
            if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    };
    static Scratch scratch;
    return scratch.dir.empty() ? "/tmp" : scratch.dir;
}

inline std::string writeScript(const std::vector<std::string> &lines, const char *name = "script") {
    const std::string path = scratchDir() + "/" + name;
    FILE *file = std::fopen(path.c_str(), "w");
    for (const std::string &line : lines)
        std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
    return path;
}

} // namespace stub
