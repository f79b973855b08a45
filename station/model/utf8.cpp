// UTF-8 decoding and cleaning.
#include "model/utf8.h"

namespace station {

// *i must be below s.size(). Each call moves it by at least one byte, so a loop over the text ends
// even on broken input.
long utf8Next(const std::string &s, size_t *i) {
    auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(*i);
    if (c < 0x80)
        return (*i)++, c;
    // C0 and C1 start only overlong forms, F5 and above only code points past U+10FFFF.
    int len = c >= 0xc2 && c <= 0xdf   ? 2
              : c >= 0xe0 && c <= 0xef ? 3
              : c >= 0xf0 && c <= 0xf4 ? 4
                                       : 0;
    if (len == 0 || *i + len > s.size())
        return (*i)++, -1;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // starts as 2, becomes 0x82, then 0x20ac.
    long v = c & (0x7f >> len);
    for (int k = 1; k < len; k++) {
        unsigned char d = byte(*i + k);
        if ((d & 0xc0) != 0x80)
            return (*i)++, -1;
        v = v << 6 | (d & 0x3f);
    }
    static const long kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The lead byte alone can't rule out every overlong form: E0 80 80 decodes to 0, below the
    // 0x800 that three bytes must reach.
    if (v < kLeast[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return (*i)++, -1;
    *i += len;
    return v;
}

std::string utf8Clean(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t from = i;
        long c = utf8Next(s, &i);
        // Zero is a NUL, -1 a bad byte. A sequence cut short after E2 82 gives two replacements,
        // one for each byte.
        if (c <= 0)
            out += "\xef\xbf\xbd";
        else
            out.append(s, from, i - from);
    }
    return out;
}

} // namespace station
