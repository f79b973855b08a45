// The station file's production keys: the profiles production may run ("approved_profiles") and
// the golden handsets that verify the station ("golden").
#pragma once

#include "model/json_reader.h"
#include "model/profile.h"

#include <string>

namespace station {

// Into `s`; the first fault in *error, naming the file and the key.
void readApproved(const Json &list, const std::string &file, Station *s, std::string *error);
void readGolden(const Json &golden, const std::string &file, GoldenSettings *out,
                std::string *error);

} // namespace station
