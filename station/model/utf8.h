// UTF-8 as the reports and the store take it: one decoder of the next character, and text made
// valid by replacing what is not.
#pragma once

#include <stddef.h>

#include <string>

namespace station {

// The next character of `s` at `*i`, moving *i past it; -1 (moving one byte) for a byte that
// starts no valid sequence: a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, or a sequence cut short.
long utf8Next(const std::string &s, size_t *i);

// `s` with each byte that starts no valid sequence, and each NUL, replaced by U+FFFD: text that
// any consumer takes (PostgreSQL holds neither), the valid characters as they were.
std::string utf8Clean(const std::string &s);

} // namespace station
