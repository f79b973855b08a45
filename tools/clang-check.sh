#!/usr/bin/env bash
# The target code through a second compiler: Debian's clang compiles every source of each target
# program (each top-level directory with an Android.mk: daemon/, wlrf/, relay/ and any program added
# beside them, every .cpp under it, as the Android.mk files take them) for the handset's 32-bit
# ARM, with the cross toolchain's C library headers (g++-arm-linux-gnueabihf) under
# platform/libc44 (the handset C library's own rules, which the PC's headers don't have: see
# platform/README.md), the dialect's flags of dialect.mk and -Werror. Compile only: nothing is
# linked or run. A guard against extensions and leniencies that one compiler accepts and the
# other refuses; the handset's own GCC 4.7/4.8 is not on this machine. Each program's Android.mk
# must take the dialect's flags, which are the ones compiled with here.
#
#   clang-check.sh [OUT_DIR]     objects and each file's messages under OUT_DIR (out/clang)
#
# Prints each failing file with its messages and a last line "N compiled, N failed" (an
# Android.mk without the dialect counts as a file that failed); exit 0 when none failed.
# QV_CLANGXX names the compiler (default clang++-14).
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
# The handset C library's header rules, first on the system include path.
common+=(-isystem platform/libc44)
# A program's own flags, as its Android.mk gives them: the daemon's layers include each other
# from daemon/ and the platform's headers (here the stand-in's); the daemon and the relay take
# the link's names from common/; a program of the C library alone (wlrf, and the default for a
# new one) has no C++ runtime, so no guarded statics.
program_flags() { # dir
    case $1 in
        daemon) echo "-Idaemon -Icommon -Iplatform/include" ;;
        # The relay's build identity is given by its build (any value compiles alike).
        relay) echo '-Irelay -Icommon -fno-threadsafe-statics -DQVRELAY_BUILD="clang-check"' ;;
        *) echo "-I$1 -fno-threadsafe-statics" ;;
    esac
}
programs=()
for mk in */Android.mk; do
    programs+=("${mk%/Android.mk}")
done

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

bad_mk=()
for dir in "${programs[@]}"; do
    # The platform build compiles with the Android.mk's flags, these with dialect.mk's.
    if ! grep -q '^include .*/dialect\.mk$' "$dir/Android.mk" ||
       ! grep -q '^LOCAL_CPPFLAGS :=.*\$(QV_DIALECT_CPPFLAGS)' "$dir/Android.mk"; then
        bad_mk+=("$dir/Android.mk")
    fi
    mapfile -t sources < <(find "$dir" -name '*.cpp' | sort)
    read -ra flags <<<"$(program_flags "$dir")"
    for f in "${sources[@]}"; do
        start "$f" "${flags[@]}"
    done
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
for mk in "${bad_mk[@]}"; do
    bad=$((bad + 1))
    echo "clang-check: $mk: does not include dialect.mk or give LOCAL_CPPFLAGS its \$(QV_DIALECT_CPPFLAGS)"
done
echo "$ok compiled, $bad failed"
[ "$bad" -eq 0 ]
