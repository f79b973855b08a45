#!/usr/bin/env bash
# Runs the benchmarks on a plain RelWithDebInfo build and prints each figure against its target.
#
#   tools/bench.sh BUILD_DIR
#
# Figures, each from one run of alternating blocks and medians, the peers of a pair pinned to
# one processor (bench/bench.cpp):
#   roundtrip  the daemon's request round trip (empty sub-command slot, 5000 requests) against a
#              minimal client in the same handset root making the same calls: within 2x
#   wlrf       wlrf wlan0 get_channel (one exchange with this machine's kernel) against
#              /bin/true: wall time within 1.25x, peak memory (ru_maxrss) within 1.2x
#   idle       the daemon connected to a silent server for 10 s: VmHWM at most 4 MiB, 0 ticks
# Exit 0 when every figure meets its target.
set -euo pipefail
build=$(cd "${1:?usage: tools/bench.sh BUILD_DIR}" && pwd)
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
san=$(sed -n 's/^QV_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$type" != RelWithDebInfo ] || [ -n "$san" ]; then
    echo "bench.sh: $build is not a plain RelWithDebInfo build" >&2
    exit 2
fi
bench=$build/bench/bench
missed=0
check() { # name figure op target
    if awk -v f="$2" -v t="$4" -v op="$3" 'BEGIN { exit !(op == "<=" ? f <= t : f == t) }'; then
        printf '  %-28s %10s  (target %s %s)  ok\n' "$1" "$2" "$3" "$4"
    else
        printf '  %-28s %10s  (target %s %s)  MISSED\n' "$1" "$2" "$3" "$4"
        missed=1
    fi
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

echo "machine: $(nproc) processors, $(uname -sr), $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)"
rt=$("$bench" roundtrip "$build/platform/hsroot" "$build/daemon/quilvent" "$build/bench/bench_client" 5000)
echo "$rt"
check "round trip, daemon/client" "$(echo "$rt" | field ratio)" "<=" 2
wl=$("$bench" exec 200 "$build/wlrf/wlrf" wlan0 get_channel -- /bin/true)
echo "$wl"
check "wlrf/true wall time" "$(echo "$wl" | field time_ratio)" "<=" 1.25
check "wlrf/true peak memory" "$(echo "$wl" | field mem_ratio)" "<=" 1.2
idle=$("$bench" idle "$build/platform/hsroot" "$build/daemon/quilvent" 10)
echo "$idle"
check "idle daemon VmHWM (KiB)" "$(echo "$idle" | field vmhwm_kib)" "<=" 4096
check "idle daemon CPU ticks" "$(echo "$idle" | field ticks)" "==" 0
exit "$missed"
