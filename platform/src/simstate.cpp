// Config, data files and call logs of the simulated platform services.
#include "simstate.h"

#include "simdev.h"

#include <fstream>
#include <sstream>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace qvplat {

// Gives each simulated service, named by its id, a directory of plain files: simConfigInt() and
// simConfigHas() look keys up in its config, and simCall() appends to its log. Nothing is cached,
// so an edited config counts from the next look-up.
std::string simPath(const char *id, const char *name) {
    return std::string(kSimDir) + "/" + id + "/" + name;
}

std::string simReadData(const char *id, const char *name) {
    std::ifstream in(simPath(id, name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// The first line with the key wins. A key without a value is still found, with an empty string.
bool findKey(const char *id, const char *key, std::string *value) {
    std::istringstream in(simReadData(id, "config"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string k;
        if (!(ls >> k) || k != key)
            continue;
        std::string v;
        ls >> v;
        *value = v;
        return true;
    }
    return false;
}

} // namespace

long simConfigInt(const char *id, const char *key, long dflt) {
    std::string v;
    if (!findKey(id, key, &v) || v.empty())
        return dflt;
    // Base 0 accepts C notation: "0x10" gives 16 and "010" gives 8. Text that is no number gives
    // 0, not the default.
    return strtol(v.c_str(), nullptr, 0);
}

bool simConfigHas(const char *id, const char *key) {
    std::string v;
    return findKey(id, key, &v);
}

void simCall(const char *id, const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer lines are cut to 1023 characters.
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    // Only on a simulated handset: a program outside a handset root leaves the machine's /dev
    // alone.
    struct stat st;
    if (stat(kSimDir, &st) != 0)
        return;
    std::string dir = std::string(kSimDir) + "/" + id;
    simMakeDirs(dir.c_str());
    simAppendLine(simPath(id, "calls").c_str(), line);
}

} // namespace qvplat
