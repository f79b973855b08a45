#!/usr/bin/env bash
# Builds and runs every test: a plain build, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded layers under ThreadSanitizer, and the fuzz targets
# for a bounded time. Each stage prints CTest's summary; the last line counts them all.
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
    local p f
    p=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
    f=$p
    local total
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

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
