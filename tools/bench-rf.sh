#!/usr/bin/env bash
# The RF line's bench (tools/bench.sh runs it): 4 handsets on the bridge (the demo's handset,
# simhandset --bridge, each on an emulator port of its own), one simulated tester serving them
# one at a time, one `requester line` over them until each has run once, in a network namespace
# of the bench's own with its own adb server. The profile: quick rows of the daemon and the RF
# rows (tools/demo/rf-bench-profile.json). Figures: the line's time (the first start to the last
# end, from the reports) against the tester's busy time (the sum of its commands' times, from its
# log) plus the longest of the handsets' other rows (their seconds, from the reports), and the
# tester's idle share of the line's time.
#
#   tools/bench-rf.sh BUILD_DIR     prints "rf: handsets=4 passed=N line_s=... ratio=..."
set -euo pipefail
build=$(cd "${1:?usage: tools/bench-rf.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
unshare --user --map-root-user --net -- bash -c '
    set -eu
    build=$1 here=$2 n=4
    ip link set lo up
    scratch=$(mktemp -d /tmp/qvbench-rf.XXXXXX)
    export HOME=$scratch TMPDIR=$scratch ADB_SERVER_SOCKET=tcp:localhost:5037
    . "$here/bench-handsets.sh"
    bench_handsets "$n"
    # The tester: a port per handset, its loss the station file'"'"'s, no noise.
    python3 - "$scratch" "$n" >"$scratch/tester.json" <<"PY"
import json, sys
d, n = sys.argv[1], int(sys.argv[2])
roots = [open("%s/record%d" % (d, i)).read().split("root ", 1)[1].split("\n")[0] for i in range(n)]
print(json.dumps({"idn": "Simulated Instruments,WT-SIM,0001,1.0", "measure_ms": 40,
                  "frame_us": 100,
                  "noise": {"power_db": 0, "evm_db": 0, "freq_error_ppm": 0, "mask_margin_db": 0},
                  "ports": [{"port": i + 1, "handset": roots[i],
                             "loss_db": [[2412, 3.0], [2484, 3.2]]} for i in range(n)]}))
PY
    python3 - "$n" >"$scratch/station.json" <<"PY"
import json, sys
n = int(sys.argv[1])
print(json.dumps({"name": "rf-bench",
                  "slots": [{"name": "A%d" % (i + 1), "serial": "emulator-%d" % (5554 + 2 * i)}
                            for i in range(n)],
                  "tester": {"address": "127.0.0.1:5025", "timeout_ms": 5000, "commands": {
                      "select": "ROUT:PORT RF{port}",
                      "configure": "CONF:WLAN:FREQ {freq_mhz};BW {bandwidth_mhz}",
                      "measure_power": "FETC:WLAN:POW?", "measure_evm": "FETC:WLAN:EVM?",
                      "measure_ferr": "FETC:WLAN:FERR?", "measure_mask": "FETC:WLAN:MASK?",
                      "send_frames": "SOUR:WLAN:SEND {level_dbm},{count}"}},
                  "path_loss_db": {"A%d" % (i + 1): [[2412, 3.0], [2484, 3.2]]
                                   for i in range(n)}}))
PY
    "$build/tools/demo/simtester" "$scratch/tester.json" --listen 127.0.0.1:5025 \
        --log "$scratch/tester.log" >"$scratch/tester.out" 2>&1 &
    tester=$!
    bench_devices "$n"
    mkdir "$scratch/reports"
    "$build/station/requester" line --relay "$build/relay/qvrelay" \
        --profile "$here/demo/rf-bench-profile.json" --station "$scratch/station.json" \
        --reports "$scratch/reports" </dev/null >"$scratch/line.log" 2>&1 &
    line=$!
    for _ in $(seq 2400); do
        [ "$(ls "$scratch/reports" | grep -c "\.json$")" -ge "$n" ] && break
        sleep 0.05
    done
    kill -TERM "$line"
    wait "$line" || true
    kill -TERM "$tester"
    wait "$tester" || true
    python3 - "$scratch/reports" "$scratch/tester.log" <<"PY"
import json, os, sys, datetime
d, log = sys.argv[1], sys.argv[2]
t = lambda s: datetime.datetime.fromisoformat(s.replace("Z", "+00:00")).timestamp()
runs = [json.load(open(os.path.join(d, f))) for f in os.listdir(d) if f.endswith(".json")]
ok = sum(1 for r in runs if r["outcome"] == "pass")
span = max(t(r["end"]) for r in runs) - min(t(r["start"]) for r in runs) if runs else 0
busy = 0.0
for line in open(log):
    w = line.split()
    if len(w) > 2 and w[0].isdigit() and w[1].isdigit():
        busy += (int(w[1]) - int(w[0])) / 1000.0
other = max((sum(r2["seconds"] for r2 in r["tests"] if not r2["test"].startswith("wlan-"))
             for r in runs), default=0)
path = busy + other
print("rf: handsets=%d passed=%d line_s=%.2f tester_busy_s=%.2f other_rows_s=%.2f "
      "critical_path_s=%.2f ratio=%.3f tester_idle_share=%.3f" %
      (len(runs), ok, span, busy, other, path, span / path if path > 0 else 99,
       1 - busy / span if span > 0 else 1))
PY
    for p in "${pids[@]}"; do kill -TERM "$p"; done
    wait "${pids[@]}" || true
    adb kill-server >/dev/null 2>&1 || true
    rm -rf "$scratch"
' _ "$build" "$here"
