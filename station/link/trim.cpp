// Trimming blanks.
#include "link/trim.h"

namespace station {

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

} // namespace

std::string trimmed(const std::string &s) {
    size_t from = 0, to = s.size();
    while (from < to && blank(s[from]))
        from++;
    while (to > from && blank(s[to - 1]))
        to--;
    return s.substr(from, to - from);
}

} // namespace station
