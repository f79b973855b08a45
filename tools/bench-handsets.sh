# The benches' simulated handsets on the bridge, sourced by tools/bench.sh and tools/bench-rf.sh
# inside their network namespaces, with build, here and scratch set and the adb server's socket
# exported.

# bench_handsets N [OPTION]...: N demo handsets (simhandset with the OPTIONs), handset i
# recording to $scratch/record$i and plugged in at port 5555 + 2i, its output in
# $scratch/handset$i.log, their pids in `pids`; back once each says it is plugged in (20 s each at
# most).
bench_handsets() {
    local n=$1 i
    shift
    pids=()
    for i in $(seq 0 $((n - 1))); do
        "$build/tools/demo/simhandset" "$here/demo/handset.json" "$@" \
            --record "$scratch/record$i" --bridge $((5555 + 2 * i)) >"$scratch/handset$i.log" 2>&1 &
        pids+=($!)
    done
    for i in $(seq 0 $((n - 1))); do
        for _ in $(seq 400); do
            grep -q "plugged in" "$scratch/handset$i.log" && break
            sleep 0.05
        done
    done
}

# bench_devices N: the adb server started; back once it lists N devices (20 s at most).
bench_devices() {
    adb start-server >/dev/null 2>&1
    for _ in $(seq 400); do
        [ "$(adb devices | grep -c "	device$")" -ge "$1" ] && break
        sleep 0.05
    done
}

# bench_handset [OPTION]...: one demo handset (simhandset with the OPTIONs) plugged in at port
# 5555 (emulator-5554), its output in $scratch/handset.log, its pid in `handset`; then the adb
# server, back once the handset is its device.
bench_handset() {
    "$build/tools/demo/simhandset" "$here/demo/handset.json" "$@" --bridge 5555 \
        >"$scratch/handset.log" 2>&1 &
    handset=$!
    for _ in $(seq 200); do
        grep -q "plugged in" "$scratch/handset.log" && break
        sleep 0.05
    done
    adb start-server >/dev/null 2>&1
    timeout 20 adb -s emulator-5554 wait-for-device
}
