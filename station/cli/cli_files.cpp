// The profile and the station file of the command line.
#include "cli/cli_files.h"

#include "model/file_read.h"
#include "model/json_reader.h"
#include "run/catalogue.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace station {

namespace {

// Reads the `what` file at `path`, at most one byte over the parsers' limit (which refuses it),
// and parses it into `out`; false after saying why.
template <typename T>
bool loadWith(const char *who, const char *what, const std::string &path, T *out,
              bool (*parse)(const std::string &, const std::string &, T *, std::string *)) {
    std::string text, error;
    errno = 0;
    if (!fileRead(path, kMaxFileBytes + 1, &text)) {
        fprintf(stderr, "%s: can't read %s %s: %s\n", who, what, path.c_str(),
                strerror(errno ? errno : EIO));
        return false;
    }
    if (!parse(text, path, out, &error)) {
        fprintf(stderr, "%s: %s\n", who, error.c_str());
        return false;
    }
    return true;
}

} // namespace

bool profileLoad(const char *who, const std::string &path, Profile *profile) {
    if (path.empty()) {
        *profile = builtinProfile(catalogue());
        return true;
    }
    // The profile names its tests by the kinds the run declares.
    auto parse = [](const std::string &text, const std::string &name, Profile *out,
                    std::string *error) {
        return parseProfile(catalogue(), text, name, out, error);
    };
    return loadWith(who, "profile", path, profile, +parse);
}

bool stationLoad(const char *who, const std::string &path, Station *station) {
    if (path.empty()) {
        *station = Station();
        return true;
    }
    return loadWith(who, "station", path, station, parseStation);
}

} // namespace station
