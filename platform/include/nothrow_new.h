// The non-throwing new of the C++ runtime, for code built without the C++ library's headers:
// `new (std::nothrow) T(...)` gives null when the memory can't be had. The declarations are
// the runtime's own (libsupc++ on the PC, the platform's C++ runtime on the handset), so the
// runtime's definitions are the ones linked.
#pragma once

#include <stddef.h>

namespace std {
struct nothrow_t;
extern const nothrow_t nothrow;
} // namespace std

void *operator new(size_t size, const std::nothrow_t &) noexcept;
void *operator new[](size_t size, const std::nothrow_t &) noexcept;
