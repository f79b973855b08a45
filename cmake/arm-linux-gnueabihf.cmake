# Cross build for the handset's 32-bit ARM system-on-chip with Debian's arm-linux-gnueabihf
# compilers (g++-arm-linux-gnueabihf), GoogleTest from the armhf multiarch package
# (libgtest-dev:armhf) and the programs run on the PC under qemu-arm (qemu-user-static).
#
#   cmake -S . -B build-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# CTest and gtest_discover_tests start every ARM test program through cmake/qemu-arm-run,
# which also lets the ARM programs that a test starts run under qemu-arm (see there).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QV_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)

# Debian's cross compiler has its C library under /usr/arm-linux-gnueabihf and searches
# /usr/include last; multiarch packages of the target put their libraries and CMake package
# files under /usr/lib/arm-linux-gnueabihf, which find_package reaches through this setting.
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_TRIPLE})
set(QV_CROSS_SYSROOT /usr/${QV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${QV_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Both the cross sysroot and the host's /usr (multiarch directories only, by the architecture
# setting above) are searched for the target's libraries and packages.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# 64-bit file offsets. Under qemu-arm the directory calls are the 64-bit host kernel's, whose
# directory positions (ext4 hashes) don't fit a 32-bit off_t: the C library's 32-bit readdir
# would end each listing early with EOVERFLOW, which a 32-bit kernel on the handset never does.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# The programs are for running on this PC: they name the cross C library's loader and
# directory themselves, so qemu-arm needs no -L prefix. (qemu's -L redirects every path that
# also exists under the prefix: "/bin" would name /usr/arm-linux-gnueabihf/bin, and hsroot,
# which reads the host's /bin and /lib links, would see directories there instead.)
# DT_RPATH rather than DT_RUNPATH, so that it holds for the libraries' own needs too.
set(QV_CROSS_LINK "-Wl,-rpath,${QV_CROSS_SYSROOT}/lib -Wl,--disable-new-dtags")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${QV_CROSS_SYSROOT}/lib/ld-linux-armhf.so.3 ${QV_CROSS_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QV_CROSS_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QV_CROSS_LINK}")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-arm-run)
