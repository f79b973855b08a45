#!/usr/bin/env bash
# The main job on a PC: the daemon serving a factory test sequence on a simulated handset.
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
root=$(mktemp -d /tmp/handset.XXXXXX)
chmod 755 "$root"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$root" "$root".*
}
trap cleanup EXIT

# The handset: log buffer, wake lock files, logcat, a few properties and init's services.
mkdir -p "$root"/{data,dev/log,dev/__properties__,sys/power,system/bin}
: >"$root/sys/power/wake_lock"
: >"$root/sys/power/wake_unlock"
cp "$build/platform/logcat" "$root/system/bin/logcat"
printf '4.4.2' >"$root/dev/__properties__/ro.build.version.release"
# The test driver module, and what its hardware answers: I2C bus 1 device 0x48 register 0x10
# holds 0x5a; GPIO 5 is low.
mkdir -p "$root/system/lib/modules" "$root/dev/__sim__/quilvnt"
printf 'name=quilvnt\nnode=/dev/quilvnt\n' >"$root/system/lib/modules/quilvnt.ko"
echo "1 72 16 90" >"$root/dev/__sim__/quilvnt/i2c"
echo "5 0" >"$root/dev/__sim__/quilvnt/gpio"
cat >"$root.init" <<'CONF'
media stopped
bootanim running
netd running
surfaceflinger running delay=100
zygote running
CONF
"$build/platform/siminit" "$root" "$root.init" "$root.requests" &
pids+=($!)
for _ in $(seq 100); do [ -S "$root/dev/socket/property_service" ] && break; sleep 0.05; done

# The framework's main process, which the daemon terminates once zygote is down.
mkdir -p "$root.bin" && cp /bin/sleep "$root.bin/system_server"
"$root.bin/system_server" 600 &
system_server=$!
pids+=($system_server)

echo "--- daemon starting on the simulated handset in $root"
# hsroot becomes the daemon (same pid); the requester serves that process only.
setsid "$build/platform/hsroot" "$root" "$build/daemon/quilvent" &
daemon=$!
pids+=($daemon)

# Version, mirror on, LCD value, GPIO 5 write high and read back, I2C read, two sub-commands
# nobody serves, mirror off.
"$build/tools/requester/requester" --timeout 15000 --expect-pid "$daemon" 0:00 0:01 2:01123456 7:010501 7:0005 \
    17:48100100 3: 0x40: 0:02

echo "--- requests the test driver received"
cat "$root/dev/__sim__/quilvnt/requests"

echo "--- requests init received"
cat "$root.requests"
state=$(awk '{print $3}' "/proc/$system_server/stat" 2>/dev/null || true)
case "$state" in
    ""|Z) echo "--- system_server (pid $system_server) was terminated by the daemon" ;;
    *) echo "--- system_server (pid $system_server) still runs" ;;
esac
echo "--- mirror file /data/quilvnt.log (first lines)"
head -n 16 "$root/data/quilvnt.log"
echo "--- first lines of the log capture /data/logcat.log"
head -n 12 "$root/data/logcat.log" || true
