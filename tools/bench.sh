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
#   run        the factory run of the demo handset (tools/demo/handset.json with the stand-ins
#              answering at once and no holds, tools/demo/bench.json; the requester polling every
#              10 ms), from the daemon's connection to the last reply, against the sum of the
#              waits the daemon itself makes in those tests and the run's cold start
#              (kFixedWaitsMs): within 1.2x
#   overlap    the whole run on the timing handset (tools/demo/timing.json), one test after the
#              other (--sequential) and with the radio tests in the background, in this bench
#              run: the overlapped run within 1.1x its critical path, the larger of the longest
#              radio test alone and the foreground tests alone plus the radio tests' own round
#              trips (their requests in the overlapped run times the round trip above)
#   bridge     the same overlapped run on the timing handset through the debug bridge (Debian's
#              adb server, simhandset --bridge, requester run --handset adb and the relay) against
#              the direct run above: within 1.02x; and the request round trip through the bridge's
#              forward and the relay (bench relaytrip, 2000 requests) beside the direct one above
#   evidence   what a failing run's attachments (the handset's logs taken after its last row, its
#              captures) add to its time through the bridge: a quick failing run with "attach"
#              "never" against the default "on-fail", 7 each, medians (reported)
#   line       1, 4 and 8 timing handsets on the bridge at once under one requester line (an
#              operator answering every question at once): the line's time for 4 and 8 handsets
#              (the first start to the last end) within 1.1x one handset's, every run passing;
#              the station's processor time (the line, its adb children, the adb server) per run;
#              a line of 8 with "after_run": "reboot": the station's time per handset (the line's
#              time until every handset is back from its reboot, over 8) against the line of 8
#              without (its time over 8), reported
#   rf         4 handsets on the bridge under one requester line sharing one simulated tester
#              (tools/bench-rf.sh, the RF rows of tools/demo/rf-bench-profile.json): the line's
#              time against the tester's busy time plus the longest handset's other rows: within
#              1.1x, every run passing; the tester's idle share of the line's time reported
#   store      storing 10^4 runs of the demo's shape (25 rows, 40 measurements) into a SQLite file
#              and into a PostgreSQL server (started here, on a unix socket in a scratch
#              directory): the last 100 runs take at most 1.2x the first 100; yield over 10^4 and
#              over 10^5 runs (grown by copies): the 10^5 figure within 12x the 10^4 figure and
#              under 1 s (bench/store_bench.cpp); and the time to store a failing run with its
#              attachments (about 690 KB: the logs, the properties, a second of capture) against a
#              run without, 200 runs each way into a fresh store (a figure, no target)
#   factory    the station's check before a run and the publish of a demo-shaped report after
#              it, against the tests' factory server on the loopback (with a token): the two
#              medians together at most 5 ms (bench/factory_bench.cpp)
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
# The waits the daemon makes in the bench profile's tests, all else answering at once: the
# charger's switch (300 ms) and its 20 current samples 25 ms apart; the Wi-Fi open's pause
# before its first supplicant connection (200 ms); a playing tone's stop (100 ms each, two
# outputs); the FM control before tuning (20 ms); and the run's cold start, whose charging
# enable is the charger's switch again (300 ms).
kFixedWaitsMs=$((300 + 20 * 25 + 200 + 2 * 100 + 20 + 300))
here=$(cd "$(dirname "$0")" && pwd)
report=$(mktemp /tmp/qvbench.XXXXXX)
unshare --user --map-root-user --net -- "$build/tools/demo/simhandset" "$here/demo/handset.json" \
    --merge "$here/demo/bench.json" -- "$build/station/requester" run \
    --station "$here/demo/bench-station.json" --json "$report" >/dev/null || true
run_ms=$(sed -n 's/^  "seconds": \([0-9.e+-]*\),$/\1/p' "$report" | awk '{ printf "%d", $1 * 1000 }')
rm -f "$report"
echo "run: run_ms=${run_ms:-none} fixed_waits_ms=$kFixedWaitsMs"
check "factory run / fixed waits" "$(awk -v r="${run_ms:-0}" -v f="$kFixedWaitsMs" \
    'BEGIN { printf "%.2f", (r > 0 ? r / f : 99) }')" "<=" 1.2

# The timing handset, both ways. From each JSON report: the run's seconds, and per row its
# seconds and its requests.
timing() { # report.json [run option]
    local json=$1
    shift
    unshare --user --map-root-user --net -- "$build/tools/demo/simhandset" \
        "$here/demo/handset.json" --merge "$here/demo/timing.json" -- "$build/station/requester" \
        run "$@" --station "$here/demo/station.json" --json "$json" >/dev/null || true
}
rows() { # report.json: "run SECONDS" once, then "NAME SECONDS REQUESTS" per row
    awk '/^  "seconds": / { s = $2; sub(/,$/, "", s); print "run", s }
         /^      "name": / { if (n != "") print n, t, r; n = $2; gsub(/[",]/, "", n); r = 0 }
         /^      "seconds": / { t = $2; sub(/,$/, "", t) }
         /"subcommand": / { r++ }
         END { if (n != "") print n, t, r }' "$1"
}
seq_report=$(mktemp /tmp/qvbench.XXXXXX)
ovl_report=$(mktemp /tmp/qvbench.XXXXXX)
timing "$seq_report" --sequential
timing "$ovl_report"
seq_rows=$(rows "$seq_report")
ovl_rows=$(rows "$ovl_report")
rm -f "$seq_report" "$ovl_report"
rt_us=$(echo "$rt" | field daemon_us)
overlap=$(awk -v rt="${rt_us:-0}" '
    FNR == 1 { file++ }
    $1 == "run" { run[file] = $2; next }
    $1 == "gps" || $1 == "bt" || $1 == "wifi" {
        if (file == 1 && $2 > radio) radio = $2
        if (file == 2) requests += $3
        next
    }
    file == 1 { fg += $2 }
    END {
        trips = requests * rt / 1e6
        path = radio > fg + trips ? radio : fg + trips
        printf "overlap: sequential_s=%.2f overlapped_s=%.2f longest_radio_s=%.2f foreground_s=%.2f radio_requests=%d radio_trips_s=%.4f critical_path_s=%.2f ratio=%.2f\n",
            run[1], run[2], radio, fg, requests, trips, path, (path > 0 && run[2] > 0 ? run[2] / path : 99)
    }' <(echo "$seq_rows") <(echo "$ovl_rows"))
echo "$overlap"
check "overlapped / critical path" "$(echo "$overlap" | field ratio)" "<=" 1.1
# The same run through the debug bridge, in a network namespace of its own (its emulator ports
# and its adb server the bench's alone): the handset on the bridge, then the server, which finds
# it on its emulator port; the run; then the round trip through a forward to the relay that the
# run left running.
brg_report=$(mktemp /tmp/qvbench.XXXXXX)
brg=$(unshare --user --map-root-user --net -- bash -c '
    set -eu
    build=$1 here=$2 report=$3
    ip link set lo up
    scratch=$(mktemp -d /tmp/qvbench-bridge.XXXXXX)
    export HOME=$scratch TMPDIR=$scratch ADB_SERVER_SOCKET=tcp:localhost:5037
    . "$here/bench-handsets.sh"
    bench_handset --merge "$here/demo/timing.json" --record "$scratch/record"
    root=$(sed -n "s/^root //p" "$scratch/record")
    "$build/station/requester" run --handset adb --relay "$build/relay/qvrelay"         --profile "$root/profile.json" --station "$here/demo/station.json"         --json "$report" >/dev/null || true
    port=$(adb -s emulator-5554 forward tcp:0 localabstract:quilvent_relay)
    "$build/bench/bench" relaytrip "$port" 2000 || true
    adb -s emulator-5554 forward --remove "tcp:$port" || true
    kill -TERM "$handset"
    wait "$handset" || true
    adb kill-server >/dev/null 2>&1 || true
    rm -rf "$scratch"
' _ "$build" "$here" "$brg_report")
brg_s=$(rows "$brg_report" | awk '$1 == "run" { print $2 }')
rm -f "$brg_report"
echo "$brg"
ovl_s=$(echo "$overlap" | field overlapped_s)
echo "bridge: direct_s=$ovl_s bridged_s=${brg_s:-none} direct_us=$rt_us bridge_us=$(echo "$brg" | field bridge_us)"
check "bridged / direct run" "$(awk -v b="${brg_s:-0}" -v d="${ovl_s:-0}" \
    'BEGIN { printf "%.3f", (b > 0 && d > 0 ? b / d : 99) }')" "<=" 1.02
# What a failing run's attachments add through the bridge: a quick failing run (the demo
# handset, a microphone row and a GPIO row at the wrong level) on the bridge, 7 times each with
# "attach": "never" and the default "on-fail", alternating; the medians of the runs' seconds
# (which hold the taking of the logs after the last row) and the attachments' bytes.
evi=$(unshare --user --map-root-user --net -- bash -c '
    set -eu
    build=$1 here=$2
    ip link set lo up
    scratch=$(mktemp -d /tmp/qvbench-evidence.XXXXXX)
    export HOME=$scratch TMPDIR=$scratch ADB_SERVER_SOCKET=tcp:localhost:5037
    . "$here/bench-handsets.sh"
    bench_handset
    printf "%s" "{\"name\": \"bench-failing\", \"tests\": [{\"test\": \"version\"},
        {\"test\": \"audio-in\", \"devices\": [\"builtin\"], \"min_level\": 1000, \"max_level\": 20000},
        {\"test\": \"gpio\", \"pins\": [{\"gpio\": 5, \"level\": 1}]}]}" >"$scratch/profile.json"
    printf "%s" "{\"name\": \"bench\", \"attach\": \"never\"}" >"$scratch/never.json"
    printf "%s" "{\"name\": \"bench\"}" >"$scratch/onfail.json"
    for i in $(seq 7); do
        for how in never onfail; do
            "$build/station/requester" run --handset adb --relay "$build/relay/qvrelay" \
                --profile "$scratch/profile.json" --station "$scratch/$how.json" \
                --json "$scratch/$how-$i.json" >/dev/null || true
            seconds=$(sed -n "s/^  \"seconds\": \([0-9.e+-]*\),$/\1/p" "$scratch/$how-$i.json")
            bytes=$(sed -n "s/^      \"size\": \([0-9]*\),$/\1/p" "$scratch/$how-$i.json" |
                awk "{ s += \$1 } END { print s + 0 }")
            echo "$how $seconds $bytes"
        done
    done
    kill -TERM "$handset"
    wait "$handset" || true
    adb kill-server >/dev/null 2>&1 || true
    rm -rf "$scratch"
' _ "$build" "$here" | awk '
    function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $1 == "never" { nv[++n1] = $2 }
    $1 == "onfail" { of[++n2] = $2; kb[n2] = $3 / 1024 }
    END {
        if (n1 == 0 || n2 == 0) { print "evidence: none"; exit }
        a = median(nv, n1); b = median(of, n2)
        printf "evidence: never_s=%.3f onfail_s=%.3f added_ms=%d kept_kib=%.1f\n", a, b, (b - a) * 1000, median(kb, n2)
    }')
echo "$evi"
echo "  a failing run's attachments add $(echo "$evi" | field added_ms) ms through the bridge (reported)"
# The line: N timing handsets on the bridge at once (each a simhandset --bridge on an emulator
# port of its own, in a network namespace of the bench's own with its own adb server), one
# `requester line` over them until each has run once. From the reports: the line's time (the
# first start to the last end) and, from /proc, the station's CPU time (the line and the adb
# children it waited for, and the adb server) per handset run.
line_bench() { # N [AFTER_RUN]
    unshare --user --map-root-user --net -- bash -c '
        set -eu
        build=$1 here=$2 n=$3 after=$4
        ip link set lo up
        scratch=$(mktemp -d /tmp/qvbench-line.XXXXXX)
        export HOME=$scratch TMPDIR=$scratch ADB_SERVER_SOCKET=tcp:localhost:5037
        . "$here/bench-handsets.sh"
        bench_handsets "$n" --merge "$here/demo/timing.json"
        bench_devices "$n"
        server=$(ss -Htlnp "sport = :5037" | sed -n "s/.*pid=\([0-9]*\).*/\1/p" | head -n 1)
        ticks() { awk "{ print \$14 + \$15 + \$16 + \$17 }" "/proc/$1/stat"; }
        s0=$(ticks "$server")
        root=$(sed -n "s/^root //p" "$scratch/record0")
        mkdir "$scratch/reports"
        station=$here/demo/station.json
        if [ -n "$after" ]; then
            station=$scratch/station.json
            python3 -c "import json, sys; s = json.load(open(sys.argv[1])); s[\"after_run\"] = sys.argv[2]; json.dump(s, open(sys.argv[3], \"w\"))" \
                "$here/demo/station.json" "$after" "$station"
        fi
        # The operator answers every question at once, yes, on the answer stream.
        mkfifo "$scratch/answers"
        exec 3<>"$scratch/answers"
        "$build/station/requester" line --relay "$build/relay/qvrelay" \
            --profile "$root/profile.json" --station "$station" \
            --reports "$scratch/reports" --answers "$scratch/answers" </dev/null \
            >"$scratch/line.log" 2> >(tee -a "$scratch/line.log" |
                sed -un "s/.*(answer: \([^ ]*\) \([^ ]*\) y|n)\$/\1 \2 y/p" >&3) &
        line=$!
        for _ in $(seq 1200); do
            [ "$(ls "$scratch/reports" | grep -c "\.json$")" -ge "$n" ] && break
            sleep 0.05
        done
        # After the runs, each handset back from its reboot: when the last one is.
        back=0
        if [ -n "$after" ]; then
            for i in $(seq 0 $((n - 1))); do
                for _ in $(seq 1200); do
                    grep -q "handset: booted" "$scratch/handset$i.log" && break
                    sleep 0.05
                done
            done
            back=$(date +%s.%N)
        fi
        cpu=$(( $(ticks "$line") + $(ticks "$server") - s0 ))
        kill -TERM "$line"
        wait "$line" || true
        python3 - "$scratch/reports" "$n" "$cpu" "$(getconf CLK_TCK)" "$back" "$after" <<"PY"
import json, os, sys, datetime
d, n, cpu, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
back, after = float(sys.argv[5]), sys.argv[6]
t = lambda s: datetime.datetime.fromisoformat(s.replace("Z", "+00:00")).timestamp()
runs = [json.load(open(os.path.join(d, f))) for f in os.listdir(d) if f.endswith(".json")]
ok = sum(1 for r in runs if r["outcome"] == "pass")
end = max([t(r["end"]) for r in runs] + [back]) if runs else 0
span = end - min(t(r["start"]) for r in runs) if runs else 0
print("line%d%s: handsets=%d passed=%d line_s=%.2f per_handset_s=%.2f cpu_per_run_ms=%.0f" %
      (n, "-" + after if after else "", len(runs), ok, span, span / max(len(runs), 1),
       cpu * 1000.0 / hz / max(len(runs), 1)))
PY
        for p in "${pids[@]}"; do kill -TERM "$p"; done
        wait "${pids[@]}" || true
        adb kill-server >/dev/null 2>&1 || true
        rm -rf "$scratch"
    ' _ "$build" "$here" "$1" "${2:-}"
}
line1=$(line_bench 1)
line4=$(line_bench 4)
line8=$(line_bench 8)
line8r=$(line_bench 8 reboot)
echo "$line1"
echo "$line4"
echo "$line8"
echo "$line8r"
check "line of 8 rebooted: passed" "$(echo "$line8r" | field passed)" "==" 8
echo "  line of 8, per handset: $(echo "$line8" | field per_handset_s) s; with after_run reboot:" \
    "$(echo "$line8r" | field per_handset_s) s (reported)"
one=$(echo "$line1" | field line_s)
for l in "$line1" "$line4" "$line8"; do
    n=$(echo "$l" | sed -n 's/^line\([0-9]*\):.*/\1/p')
    check "line of $n: runs passed" "$(echo "$l" | field passed)" "==" "$n"
    [ "$n" -eq 1 ] && continue
    check "line of $n / one handset" "$(awk -v a="$(echo "$l" | field line_s)" -v b="${one:-0}" \
        'BEGIN { printf "%.3f", (a > 0 && b > 0 ? a / b : 99) }')" "<=" 1.1
done
# The factory's system on the loopback: what its check and publish add to a run.
fac=$("$build/bench/factory_bench" 500)
echo "$fac"
check "factory check + publish (ms)" "$(echo "$fac" | field added_ms)" "<=" 5

# The RF line: one tester for 4 handsets.
rf=$("$here/bench-rf.sh" "$build")
echo "$rf"
check "RF line: runs passed" "$(echo "$rf" | field passed)" "==" 4
check "RF line / tester + other rows" "$(echo "$rf" | field ratio)" "<=" 1.1
# The result store on each back end.
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
scratch=$(mktemp -d /tmp/qvbench-store.XXXXXX)
as=()
if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$scratch"
    as=(runuser -u postgres --)
fi
stop_pg() {
    "${as[@]}" "$pgbin/pg_ctl" -D "$scratch/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap stop_pg EXIT
"${as[@]}" "$pgbin/initdb" -A trust -U postgres -D "$scratch/data" >/dev/null
"${as[@]}" "$pgbin/pg_ctl" -D "$scratch/data" -l "$scratch/log" -w \
    -o "-c listen_addresses='' -k $scratch" start >/dev/null
store_bench=$build/bench/store_bench
for url in "sqlite:$scratch/bench.db" "postgresql:///postgres?host=$scratch&user=postgres"; do
    kind=${url%%:*}
    put=$("$store_bench" put "$url" 10000)
    echo "store $kind: $put"
    check "$kind: last/first 100 runs" "$(echo "$put" | field ratio)" "<=" 1.2
    y4=$("$store_bench" yield "$url" | field ms)
    "$store_bench" grow "$url" 100000 >/dev/null
    y5=$("$store_bench" yield "$url" | field ms)
    echo "store $kind: yield_1e4_ms=$y4 yield_1e5_ms=$y5"
    check "$kind: yield 10^5/10^4" "$(awk -v a="$y5" -v b="$y4" 'BEGIN { printf "%.2f", a / b }')" "<=" 12
    check "$kind: yield 10^5 (ms)" "$y5" "<=" 1000
done
"${as[@]}" "$pgbin/createdb" -h "$scratch" -U postgres attach
for url in "sqlite:$scratch/attach.db" "postgresql:///attach?host=$scratch&user=postgres"; do
    echo "store ${url%%:*}: $("$store_bench" attach "$url" 400)"
done
exit "$missed"
