// <stdint.h> in C++ as the handset's C library gives it: the limit macros only when
// __STDC_LIMIT_MACROS was defined before the header's first inclusion, the constant macros only
// with __STDC_CONSTANT_MACROS. The PC's C library defines both sets in C++ as in C; this header
// takes the PC's and then removes what the handset's would not have defined.
//
// Not part of any handset build: the PC builds of the target code put this directory first on
// the system include path, so that a source that needs the macros and lacks the definition fails
// here as it does on the handset.
#ifndef QV_LIBC44_STDINT_H
#define QV_LIBC44_STDINT_H

#include_next <stdint.h>

#if defined(__cplusplus) && !defined(__STDC_LIMIT_MACROS)
#undef INT8_MIN
#undef INT16_MIN
#undef INT32_MIN
#undef INT64_MIN
#undef INT8_MAX
#undef INT16_MAX
#undef INT32_MAX
#undef INT64_MAX
#undef UINT8_MAX
#undef UINT16_MAX
#undef UINT32_MAX
#undef UINT64_MAX
#undef INT_LEAST8_MIN
#undef INT_LEAST16_MIN
#undef INT_LEAST32_MIN
#undef INT_LEAST64_MIN
#undef INT_LEAST8_MAX
#undef INT_LEAST16_MAX
#undef INT_LEAST32_MAX
#undef INT_LEAST64_MAX
#undef UINT_LEAST8_MAX
#undef UINT_LEAST16_MAX
#undef UINT_LEAST32_MAX
#undef UINT_LEAST64_MAX
#undef INT_FAST8_MIN
#undef INT_FAST16_MIN
#undef INT_FAST32_MIN
#undef INT_FAST64_MIN
#undef INT_FAST8_MAX
#undef INT_FAST16_MAX
#undef INT_FAST32_MAX
#undef INT_FAST64_MAX
#undef UINT_FAST8_MAX
#undef UINT_FAST16_MAX
#undef UINT_FAST32_MAX
#undef UINT_FAST64_MAX
#undef INTPTR_MIN
#undef INTPTR_MAX
#undef UINTPTR_MAX
#undef INTMAX_MIN
#undef INTMAX_MAX
#undef UINTMAX_MAX
#undef PTRDIFF_MIN
#undef PTRDIFF_MAX
#undef SIG_ATOMIC_MIN
#undef SIG_ATOMIC_MAX
#undef SIZE_MAX
#undef WCHAR_MIN
#undef WCHAR_MAX
#undef WINT_MIN
#undef WINT_MAX
#endif

#if defined(__cplusplus) && !defined(__STDC_CONSTANT_MACROS)
#undef INT8_C
#undef INT16_C
#undef INT32_C
#undef INT64_C
#undef UINT8_C
#undef UINT16_C
#undef UINT32_C
#undef UINT64_C
#undef INTMAX_C
#undef UINTMAX_C
#endif

#endif
