# The handset dialect: how the target code (daemon/, wlrf/ and the platform/include headers they
# include) is compiled in every build - host, sanitizer, ARM and the handset's platform build.
# The 4.4 platform build compiles a module with a GCC 4.7/4.8 era compiler and gives it no C++
# standard library, exceptions or RTTI: C++11 language only, pthread locks and __atomic builtins.
# Read by CMakeLists.txt (the line below, verbatim) and included by both Android.mk files.
QV_DIALECT_CPPFLAGS := -std=gnu++11 -Wpedantic -nostdinc++ -fno-exceptions -fno-rtti
