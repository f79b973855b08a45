#!/usr/bin/env bash
# Builds and runs every test: a plain build, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded layers under ThreadSanitizer, the fuzz targets
# for a bounded time, and the cross build for the handset's 32-bit ARM with its tests run under
# qemu-arm, followed by a comparison of the ARM and the host wlrf. Each stage prints its
# summary; the last line counts them all.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
out=${QV_TEST_OUT:-out/test}
pass=0
fail=0

stage() { # name cmake-args... -- ctest-args...
    local name=$1; shift
    local cm=() ct=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do cm+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    ct=("$@")
    local dir="$out/$name"
    echo "=== $name ==="
    if ! cmake -S . -B "$dir" -G Ninja "${cm[@]}" >"$dir.configure.log" 2>&1 ||
       ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
        cat "$dir.configure.log" "$dir.build.log" 2>/dev/null | tail -n 60
        echo "$name: build failed"
        fail=$((fail + 1))
        return
    fi
    local log="$dir.ctest.log"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ct[@]}") 2>&1 | tee "$log"
    local f total
    f=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    if [ -z "$total" ]; then
        echo "$name: no test summary"
        fail=$((fail + 1))
        return
    fi
    pass=$((pass + total - f))
    fail=$((fail + f))
}

mkdir -p "$out"
stage plain -DCMAKE_BUILD_TYPE=RelWithDebInfo --
stage asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address --
stage tsan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -- -L threaded
stage fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DQV_FUZZ=ON -- -L fuzz

# The cross build: everything built for arm-linux-gnueabihf, every test run under qemu-arm
# (cmake/qemu-arm-run), except these, which talk generic netlink to this machine's kernel:
# qemu-arm's user mode refuses generic-netlink sockets (EPROTONOSUPPORT; it only carries the
# route, uevent and audit families), so the ARM wlrf and its netlink layer cannot reach the
# kernel there. The same code is run against the kernel by the host stages, and under qemu-arm
# against the netlink stand-in.
arm_skip='^wlrf\.(NlKernel|WlrfKernel)\.'
# Tests that start further ARM programs (the daemon in a handset root, hsroot, wlrf) need a
# binfmt_misc of their own user namespace (Linux 6.7 and later) to hand those to qemu-arm.
# Without it only the tests that run in one program are run here.
if ! unshare --user --map-root-user --mount sh -c \
        'mount -t binfmt_misc qvprobe /proc/sys/fs/binfmt_misc' 2>/dev/null; then
    echo "arm: no binfmt_misc in a user namespace on this kernel: end-to-end tests not run under qemu-arm"
    arm_skip="$arm_skip|^(DaemonTest|FrameworkStop|DrvTest|KpdTest|HandsetRoot)\.|^wlrf\.Wlrf"
fi
stage arm -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -- -E "$arm_skip"

# The ARM wlrf under qemu-arm against the host's, for the same requests.
echo "=== wlrf-arm-vs-host ==="
log="$out/wlrf-arm-vs-host.log"
./tools/wlrf-compare.sh "$out/plain" "$out/arm" 2>&1 | tee "$log"
p=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed.*/\1/p' "$log" | tail -n 1)
f=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed.*/\2/p' "$log" | tail -n 1)
if [ -z "$p" ]; then
    echo "wlrf-arm-vs-host: no summary"
    fail=$((fail + 1))
else
    pass=$((pass + p))
    fail=$((fail + f))
fi

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
