// Reading the files the command line names (profiles, station files, reports).
#pragma once

#include <stddef.h>
#include <string>

namespace station {

// Reads the file at `path`, at most `most` bytes of it, into `out`. False (errno set) when it
// can't be opened or read.
bool fileRead(const std::string &path, size_t most, std::string *out);

} // namespace station
