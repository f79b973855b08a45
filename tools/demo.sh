#!/usr/bin/env bash
# The main job on a PC: a factory run on a full simulated handset. The handset and the default
# profile come from one description (tools/demo/handset.json); the run's report is printed as it
# goes and written as JSON. Then the same run on the handset without its memory card shows that
# row failing with its reason. Both runs go into a result store (a SQLite file), and the yield
# over them closes the demo.
# Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail
# A network namespace of its own: abstract socket names are per namespace, so nothing else on
# the machine that holds "eng_quilvnt_sck", or a stray daemon connecting to it, can block or
# answer this one. Without root, a user namespace makes the network namespace possible.
if [ -z "${QV_DEMO_NETNS:-}" ]; then
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
    exec env QV_DEMO_NETNS=1 unshare "${userns[@]}" --net -- "$0" "$@"
fi
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# The reports and the store stay in the build directory; the store starts empty.
out=$build
store=$out/demo-store.db
rm -f "$store" "$store-wal" "$store-shm"
# The daemon runs in a session of its own (outside the terminal's process group, as on a
# handset), so a Ctrl-C reaches the requester, which cleans up and writes its report; simhandset
# then stops the daemon and init by their pids and removes the handset root. Should simhandset
# itself fail to, the trap does it from what simhandset recorded.
record=$(mktemp "${TMPDIR:-/tmp}/qvdemo.XXXXXX")
cleanup() {
    local what pid
    while read -r what pid; do
        case $what in
            daemon) kill -KILL -- "-$pid" 2>/dev/null || true ;;
            init) kill -KILL "$pid" 2>/dev/null || true ;;
            root) [ -d "$pid" ] && rm -rf -- "$pid" "$pid.init" "$pid.requests" ;;
        esac
    done <"$record" 2>/dev/null
    rm -f -- "$record"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM HUP
# The requester serves the daemon's pid only (--expect-pid, added by simhandset with the
# profile).
run() { # report.json [simhandset options]
    local json=$1
    shift
    "$build/tools/demo/simhandset" "$here/demo/handset.json" --record "$record" "$@" -- \
        "$build/station/requester" run --station "$here/demo/station.json" \
        --serial DEMO-0001 --operator demo --json "$json" --junit "${json%.json}.xml" \
        --store "$store"
}

echo "--- factory run on the full simulated handset"
status=0
run "$out/demo-report.json" || status=$?
echo "--- exit status $status; the JSON report $out/demo-report.json begins:"
head -n 16 "$out/demo-report.json"
echo "--- and the JUnit report $out/demo-report.xml:"
grep -m1 '<testsuite ' "$out/demo-report.xml"
[ "$status" -eq 0 ] || { echo "demo: the full handset did not pass (status $status)" >&2; exit 1; }

echo
echo "--- the same run with the memory card taken out"
status=0
run "$out/demo-report-nocard.json" --without tcard || status=$?
echo "--- exit status $status (3: a test failed); the failed row:"
grep '"result": "FAIL"' -B2 -A2 "$out/demo-report-nocard.json" | sed -n '/"name"/p;/"detail"/p'
[ "$status" -eq 3 ] || { echo "demo: expected the memory card row to fail (status $status)" >&2; exit 1; }

echo
echo "--- both runs are in the store $store; requester yield --store $store:"
"$build/station/requester" yield --store "$store"
