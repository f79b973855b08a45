// Whole-file reads for the tests.
#pragma once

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

} // namespace testfiles
