# The handset dialect: how the target code (daemon/, wlrf/ and the platform/include headers they
# include) is compiled in every build - host, sanitizer, ARM and the handset's platform build.
# The 4.4 platform build compiles a module with a GCC 4.7/4.8 era compiler and gives it no C++
# standard library, exceptions or RTTI: C++11 language only, pthread locks and __atomic builtins.
# Its C library's <stdint.h> gives C++ the limit macros (INT32_MAX, UINT16_MAX, SIZE_MAX, ...)
# only when __STDC_LIMIT_MACROS is defined before its first inclusion, which the platform build
# doesn't do: the dialect does, for every source at once.
# Read by CMakeLists.txt (the line below, verbatim) and included by every Android.mk.
QV_DIALECT_CPPFLAGS := -std=gnu++11 -Wpedantic -nostdinc++ -fno-exceptions -fno-rtti -D__STDC_LIMIT_MACROS
