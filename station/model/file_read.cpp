#include "model/file_read.h"

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

namespace station {

bool fileRead(const std::string &path, size_t most, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string text;
    std::vector<char> buf(64 * 1024);
    while (text.size() < most && in) {
        // With `most` at 100000, the first read asks for 65536 bytes and the second for 34464.
        size_t want = std::min(buf.size(), most - text.size());
        in.read(buf.data(), static_cast<std::streamsize>(want));
        if (in.bad())
            return false;
        text.append(buf.data(), static_cast<size_t>(in.gcount()));
    }
    *out = std::move(text);
    return true;
}

} // namespace station
