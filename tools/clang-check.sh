#!/usr/bin/env bash
# The target code through a second compiler: Debian's clang compiles every source of daemon/,
# wlrf/ and relay/ (the files the Android.mk files take) for the handset's 32-bit ARM, with the
# cross toolchain's C library headers (g++-arm-linux-gnueabihf), the dialect's flags of
# dialect.mk and -Werror. Compile only: nothing is linked or run. A guard against extensions and
# leniencies that one compiler accepts and the other refuses; the handset's own GCC 4.7/4.8 is
# not on this machine.
#
#   clang-check.sh [OUT_DIR]     objects and each file's messages under OUT_DIR (out/clang)
#
# Prints each failing file with its messages and a last line "N compiled, N failed"; exit 0
# when none failed. QV_CLANGXX names the compiler (default clang++-14).
set -uo pipefail
cd "$(dirname "$0")/.."
out=${1:-out/clang}
cxx=${QV_CLANGXX:-clang++-14}
jobs=$(nproc 2>/dev/null || echo 2)

if ! command -v "$cxx" >/dev/null; then
    echo "clang-check: $cxx not found (tools/deps.sh installs clang-14)"
    exit 2
fi
dialect=$(sed -n 's/^QV_DIALECT_CPPFLAGS :=[ ]*//p' dialect.mk)
if [ -z "$dialect" ]; then
    echo "clang-check: dialect.mk: no QV_DIALECT_CPPFLAGS line"
    exit 2
fi
# shellcheck disable=SC2206
common=(--target=arm-linux-gnueabihf $dialect -Wall -Wextra -Werror -Wno-unused-parameter -O2
        # The log macros' ", ##__VA_ARGS__" is GNU C++ that GCC takes under -Wpedantic in
        # gnu++11, and clang reports all the same (as in the CMake builds).
        -Wno-gnu-zero-variadic-macro-arguments)
# As the platform build gives them: the daemon's layers include each other from daemon/ and
# the platform's headers (here the stand-in's); wlrf has no C++ runtime, so no guarded statics.
daemon_flags=(-Idaemon -Iplatform/include)
wlrf_flags=(-Iwlrf -fno-threadsafe-statics)
# The relay as wlrf, with its build identity (any value compiles alike).
relay_flags=(-Irelay -fno-threadsafe-statics -D__STDC_LIMIT_MACROS -DQVRELAY_BUILD='"clang-check"')

rm -rf "$out"
mkdir -p "$out"

compile() { # file flags...: the object and the messages under $out
    local src=$1 base="$out/${1%.cpp}"
    shift
    mkdir -p "$(dirname "$base")"
    if "$cxx" "${common[@]}" "$@" -c "$src" -o "$base.o" >"$base.log" 2>&1; then
        echo "ok $src" >"$base.result"
    else
        echo "failed $src" >"$base.result"
    fi
}

files=()
running=0
start() { # file flags...: compiles in the background, at most $jobs at once
    files+=("$1")
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    compile "$@" &
    running=$((running + 1))
}

for f in daemon/core/*.cpp daemon/drv/*.cpp daemon/media/*.cpp daemon/conn/*.cpp; do
    start "$f" "${daemon_flags[@]}"
done
for f in wlrf/*.cpp wlrf/nl/*.cpp; do
    start "$f" "${wlrf_flags[@]}"
done
for f in relay/*.cpp; do
    start "$f" "${relay_flags[@]}"
done
wait

ok=0 bad=0
for f in "${files[@]}"; do
    base="$out/${f%.cpp}"
    if grep -q '^ok ' "$base.result" 2>/dev/null; then
        ok=$((ok + 1))
    else
        bad=$((bad + 1))
        echo "clang-check: $f:"
        cat "$base.log"
    fi
done
echo "$ok compiled, $bad failed"
[ "$bad" -eq 0 ]
