#!/usr/bin/env bash
# Builds and runs the tests, stage by stage:
#
#   style     every C and C++ file in the house style (clang-format, .clang-format), and the
#             includes in the rooms' order (tools/layers-check.sh)
#   plain     the plain build (RelWithDebInfo), every test, and the C library check; among the
#             tests the docs check, which runs the runnable blocks of README.md and docs/*.md
#             on this build (tools/docs-check.sh, docs/testing.md)
#   asan      AddressSanitizer and UndefinedBehaviorSanitizer, every test but the slow wait and
#             the docs check (label "plain_only")
#   tsan      ThreadSanitizer, the tests of the threaded layers (label "threaded")
#   fuzz      the libFuzzer targets for a bounded time (clang)
#   arm       the cross build for the handset's 32-bit ARM, its tests under qemu-arm
#   clang     every target program (daemon/, wlrf/, relay/) compiled (not linked) by clang for 32-bit
#             ARM in the handset dialect, under the 4.4 C library's header rules
#             (platform/libc44), -Werror (tools/clang-check.sh)
#   compare   the ARM wlrf under qemu-arm against the host's (builds plain and arm as needed)
#   storm     the ASan+UBSan daemon on full simulated handsets (one of them a variant), each
#             driven by a seeded storm of request frames (tests/storm/storm.cpp), several at once
#             when the machine has the processors; QV_STORM_SEED, QV_STORM_SECONDS (60) and
#             QV_STORM_HANDSETS choose the seed, the length and the handsets, and
#             QV_STORM_SANITIZE=thread the ThreadSanitizer build instead (address, the default)
#
# Usage: tools/test.sh [STAGE...]   (every stage when none is named)
#
# Each stage prints its time and its counts; the last line adds them up as
# "N passed, N failed, N skipped". Skipped: a test the stage would run but this machine can't
# (named in the stage's output), or a test that skipped itself (GTEST_SKIP).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
# The end-to-end tests spend most of their time waiting on the daemon, so twice as many run at
# once as there are processors.
test_jobs=$((jobs * 2))
out=${QV_TEST_OUT:-out/test}
pass=0 fail=0 skip=0
summary=()

all_stages=(style plain asan tsan fuzz arm clang compare storm)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
    case " ${all_stages[*]} " in *" $s "*) ;; *) echo "test.sh: no stage '$s' (stages: ${all_stages[*]})"; exit 2 ;; esac
done

cmake_args() { # stage
    case $1 in
        plain) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
        asan) echo "-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address" ;;
        tsan) echo "-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread" ;;
        fuzz) echo "-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQV_FUZZ=ON" ;;
        arm) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake" ;;
    esac
}

build() { # stage [target...]: configures and builds out/test/STAGE (all, or the targets)
    local dir="$out/$1" targets=()
    [ $# -gt 1 ] && targets=(--target "${@:2}")
    # shellcheck disable=SC2046
    if ! cmake -S . -B "$dir" -G Ninja $(cmake_args "$1") >"$dir.configure.log" 2>&1 ||
       ! cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$dir.build.log" 2>&1; then
        cat "$dir.configure.log" "$dir.build.log" 2>/dev/null | tail -n 60
        echo "$1: build failed"
        return 1
    fi
}

count() { # stage passed failed skipped
    pass=$((pass + $2)) fail=$((fail + $3)) skip=$((skip + $4))
    summary+=("$(printf '%-8s %4d passed, %d failed, %d skipped, %ds' "$1" "$2" "$3" "$4" "$5")")
    echo "$1: $2 passed, $3 failed, $4 skipped in $5 s"
}

run_ctest() { # stage unrunnable-regex ctest-args...: runs, counts, names the skipped
    local name=$1 unrunnable=$2 # t0: the stage's start, set by the caller
    shift 2
    local dir="$out/$name" log="$out/$name.ctest.log"
    local args=("$@") unrun=()
    if [ -n "$unrunnable" ]; then
        mapfile -t unrun < <(cd "$dir" && ctest -N "${args[@]}" -R "$unrunnable" |
                             sed -n 's/^ *Test *#[0-9]*: //p')
        args+=(-E "$unrunnable")
    fi
    (cd "$dir" && ctest --output-on-failure -j "$test_jobs" "${args[@]}") 2>&1 | tee "$log"
    local total f s
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    f=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
    if [ -z "$total" ]; then
        echo "$name: no test summary"
        count "$name" 0 1 0 $((SECONDS - t0))
        return
    fi
    mapfile -t selfskip < <(sed -n 's/^ *[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
    for t in "${unrun[@]}"; do echo "$name: skipped $t (this machine can't run it here)"; done
    for t in "${selfskip[@]}"; do echo "$name: skipped $t (the test skipped itself)"; done
    s=$(( ${#unrun[@]} + ${#selfskip[@]} ))
    count "$name" $((total - f - ${#selfskip[@]})) "$f" "$s" $((SECONDS - t0))
}

# Tests the ARM stage can't run on this machine:
# - the kernel netlink tests: qemu-arm's user mode refuses generic-netlink sockets
#   (EPROTONOSUPPORT; it only carries the route, uevent and audit families). The same code runs
#   against the kernel in the host stages, and under qemu-arm against the netlink stand-in.
# - without a binfmt_misc of a user namespace's own (Linux 6.7 and later), the tests that start
#   further ARM programs (the daemon in a handset root, hsroot, wlrf).
arm_unrunnable() {
    local re='^wlrf\.(NlKernel|WlrfKernel)\.'
    if ! unshare --user --map-root-user --mount sh -c \
            'mount -t binfmt_misc qvprobe /proc/sys/fs/binfmt_misc' 2>/dev/null; then
        echo "arm: no binfmt_misc in a user namespace on this kernel: end-to-end tests not run under qemu-arm" >&2
        re="$re|^HandsetRoot\.|^wlrf\.Wlrf"
        local e2e
        e2e=$(cd "$out/arm" && ctest -N -L '^e2e$' | sed -n 's/^ *Test *#[0-9]*: //p' |
              sed 's/[][.*^$]/\\&/g; s/^/^/; s/$/$/' | paste -sd'|')
        [ -n "$e2e" ] && re="$re|$e2e"
    fi
    echo "$re"
}

mkdir -p "$out"
for stage in "${stages[@]}"; do
    echo "=== $stage ==="
    t0=$SECONDS
    case $stage in
        style)
            p=0 f=0
            for check in format-check layers-check; do
                if ./tools/$check.sh | tail -n 40; [ "${PIPESTATUS[0]}" -eq 0 ]; then
                    p=$((p + 1))
                else
                    f=$((f + 1))
                fi
            done
            count style "$p" "$f" 0 $((SECONDS - t0)) ;;
        plain)
            build plain || { count plain 0 1 0 $((SECONDS - t0)); continue; }
            run_ctest plain "" ;;
        asan)
            build asan || { count asan 0 1 0 $((SECONDS - t0)); continue; }
            run_ctest asan "" -LE plain_only ;;
        tsan)
            build tsan threaded_tests || { count tsan 0 1 0 $((SECONDS - t0)); continue; }
            run_ctest tsan "" -L threaded -LE plain_only ;;
        fuzz)
            build fuzz wlrf_fuzz_reply || { count fuzz 0 1 0 $((SECONDS - t0)); continue; }
            run_ctest fuzz "" -L fuzz ;;
        arm)
            build arm || { count arm 0 1 0 $((SECONDS - t0)); continue; }
            run_ctest arm "$(arm_unrunnable)" -LE plain_only ;;
        clang)
            log="$out/clang.log"
            ./tools/clang-check.sh "$out/clang" >"$log" 2>&1
            tail -n 60 "$log"
            line=$(grep -E '^[0-9]+ compiled, [0-9]+ failed$' "$log" | tail -n 1)
            if [ -z "$line" ]; then
                count clang 0 1 0 $((SECONDS - t0))
            else
                count clang "${line%% *}" "$(echo "$line" | sed 's/.*, \([0-9]*\) failed/\1/')" 0 \
                      $((SECONDS - t0))
            fi ;;
        compare)
            # The ARM wlrf under qemu-arm against the host's, for the same requests.
            { [ -x "$out/plain/wlrf/wlrf" ] || build plain; } &&
                { [ -x "$out/arm/wlrf/wlrf" ] || build arm; } ||
                { count compare 0 1 0 $((SECONDS - t0)); continue; }
            log="$out/compare.log"
            ./tools/wlrf-compare.sh "$out/plain" "$out/arm" 2>&1 | tee "$log"
            line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
            if [ -z "$line" ]; then
                echo "compare: no summary"
                count compare 0 1 0 $((SECONDS - t0))
            else
                p=$(echo "$line" | sed -n 's/^\([0-9]*\) passed.*/\1/p')
                f=$(echo "$line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p')
                s=$(echo "$line" | sed -n 's/.* \([0-9]*\) skipped.*/\1/p')
                count compare "$p" "$f" "${s:-0}" $((SECONDS - t0))
            fi ;;
        storm)
            # The sanitized build the daemons come from: ASan+UBSan, or TSan.
            case ${QV_STORM_SANITIZE:-address} in
                address) storm_build=asan ;;
                thread) storm_build=tsan ;;
                *) echo "storm: QV_STORM_SANITIZE is address or thread, not '$QV_STORM_SANITIZE'"
                   count storm 0 1 0 $((SECONDS - t0))
                   continue ;;
            esac
            build "$storm_build" simhandset storm || { count storm 0 1 0 $((SECONDS - t0)); continue; }
            storm_seed=${QV_STORM_SEED:-$((RANDOM * 32768 + RANDOM))}
            storm_secs=${QV_STORM_SECONDS:-60}
            # Two handsets on two processors (the storms mostly wait on the daemons), one more
            # for every further two, up to eight.
            storm_n=${QV_STORM_HANDSETS:-$((jobs / 2 > 2 ? (jobs / 2 > 8 ? 8 : jobs / 2) : 2))}
            storm_env="QV_STORM_SEED=$storm_seed QV_STORM_SECONDS=$storm_secs QV_STORM_HANDSETS=$storm_n"
            [ "$storm_build" = tsan ] && storm_env="$storm_env QV_STORM_SANITIZE=thread"
            echo "storm: seed $storm_seed, $storm_n handsets, $storm_secs s, the $storm_build build" \
                 "(again: $storm_env tools/test.sh storm)"
            # A network namespace per handset: each daemon meets its own storm only.
            storm_ns=(unshare --net --)
            [ "$(id -u)" -eq 0 ] || storm_ns=(unshare --user --map-root-user --net --)
            storm_cmds=() storm_pids=()
            for i in $(seq 0 $((storm_n - 1))); do
                desc="tools/demo/handset.json"
                [ "$i" -eq 1 ] && desc="$desc --merge tests/storm/variant.json"
                storm_cmds[i]="${storm_ns[*]} $out/$storm_build/tools/demo/simhandset $desc -- $out/$storm_build/tests/storm/storm --seed $((storm_seed + i)) --seconds $storm_secs"
                ${storm_cmds[i]} >"$out/storm.$i.log" 2>&1 &
                storm_pids[i]=$!
            done
            p=0 f=0
            for i in $(seq 0 $((storm_n - 1))); do
                st=0
                wait "${storm_pids[i]}" || st=$?
                log="$out/storm.$i.log"
                # A sanitizer's report fails the handset even when the daemon lived on.
                if [ "$st" -eq 0 ] && ! grep -qE 'runtime error:|(ERROR|WARNING): (Address|Leak|UndefinedBehavior|Thread)Sanitizer' "$log"; then
                    p=$((p + 1))
                    grep '^storm: seed .*: passed$' "$log"
                else
                    f=$((f + 1))
                    echo "storm: handset $i failed (status $st), its log $log ends:"
                    tail -n 40 "$log"
                    echo "storm: again: ${storm_cmds[i]}"
                fi
            done
            count storm "$p" "$f" 0 $((SECONDS - t0)) ;;
    esac
done

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "$pass passed, $fail failed, $skip skipped"
[ "$fail" -eq 0 ]
