// The files the command line names for a run: the profile and the station file, read as far as
// their parsers take them (a larger file is refused by its size, not read whole).
#pragma once

#include "model/profile.h"

#include <string>

namespace station {

// The profile at `path` (the built-in one for ""); false after a line "WHO: why" on standard
// error.
[[nodiscard]] bool profileLoad(const char *who, const std::string &path, Profile *profile);
// The station file at `path` (the defaults for ""); likewise.
[[nodiscard]] bool stationLoad(const char *who, const std::string &path, Station *station);

} // namespace station
