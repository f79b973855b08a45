#!/usr/bin/env bash
# wlrf-compare.sh HOST_BUILD ARM_BUILD: runs the host wlrf and the ARM wlrf (under qemu-arm) with
# the same command lines and compares their standard output, standard error, exit status and,
# where the netlink stand-in answers, the requests they sent (but for the sequence number). Prints one line per case and
# "N passed, N failed" at the end; exits 1 on any difference.
#
# Both run as "wlrf" (argv[0] is part of the usage text). Requests that reach the driver go to
# the stand-in family of each build (tests/wlrf/nlstub.cpp, preloaded) with the same script.
# A request to this machine's kernel cannot be compared: qemu-arm's user mode refuses
# generic-netlink sockets, so the ARM wlrf would only report its failed connection there; such
# a case is listed as skipped.
set -uo pipefail
host=$1/wlrf/wlrf
arm=$2/wlrf/wlrf
hoststub=$1/tests/wlrf/libwlrf_nlstub.so
armstub=$2/tests/wlrf/libwlrf_nlstub.so
qemu=${QV_QEMU_ARM:-/usr/bin/qemu-arm-static}
for f in "$host" "$arm" "$hoststub" "$armstub" "$qemu"; do
    if [ ! -e "$f" ]; then
        echo "missing $f"
        echo "0 passed, 1 failed"
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pass=0
fail=0
skip=0

# Datagrams of the driver's family (1022) and of the kernel's acknowledgement.
ack=240000000200000000000000000000000000000000000000000000000000000000000000
word=1c000000fe0300000000000000000000000000000800030010002000
rx=24000000fe030000000000000000000000000000100003000a0000000200000001000000
mac=20000000fe0300000000000000000000000000000a0003000022334455660000
regs=2c000000fe030000000000000000000000000000180003000000000001000000020000000300000004000000
einval=24000000020000000000000000000000eaffffff00000000000000000000000000000000

# run WHICH DIR SCRIPT ARGS...: one run of the host or the ARM wlrf into DIR.
run() {
    local which=$1 dir=$2 script=$3
    shift 3
    mkdir -p "$dir"
    local env=()
    if [ -n "$script" ]; then
        local stub=$hoststub
        [ "$which" = arm ] && stub=$armstub
        env=(LD_PRELOAD="$stub" WLRF_STUB_SCRIPT="$script" WLRF_STUB_SENT="$dir/sent")
    fi
    if [ "$which" = host ]; then
        env "${env[@]}" bash -c 'exec -a wlrf "$0" "$@"' "$host" "$@" \
            >"$dir/out" 2>"$dir/err" </dev/null
    else
        # The static qemu-arm takes no LD_PRELOAD of its own; the ARM loader gets it.
        env "${env[@]}" "$qemu" -0 wlrf "$arm" "$@" >"$dir/out" 2>"$dir/err" </dev/null
    fi
    echo $? >"$dir/status"
    # The sequence number (header bytes 8 to 11) comes from the clock.
    touch "$dir/sent"
    sed -i 's/^\(.\{16\}\).\{8\}/\1......../' "$dir/sent"
}

# case NAME SCRIPT-LINES|- ARGS...: SCRIPT-LINES are the stand-in's answers, ";"-separated;
# "-" runs without the stand-in.
case_() {
    local name=$1 lines=$2
    shift 2
    local dir=$work/$((pass + fail + 1)) script=""
    mkdir -p "$dir"
    if [ "$lines" != "-" ]; then
        script=$dir/script
        tr ';' '\n' <<<"$lines" >"$script"
    fi
    run host "$dir/host" "$script" "$@"
    run arm "$dir/arm" "$script" "$@"
    local what diff=""
    for what in out err status sent; do
        cmp -s "$dir/host/$what" "$dir/arm/$what" || diff+=" $what"
    done
    if [ -z "$diff" ]; then
        echo "same: $name (exit $(cat "$dir/host/status"))"
        pass=$((pass + 1))
    else
        echo "DIFFERENT ($diff ): $name"
        for what in $diff; do
            echo "--- host $what"; cat "$dir/host/$what"
            echo "--- arm $what"; cat "$dir/arm/$what"
        done
        fail=$((fail + 1))
    fi
}

case_ "usage" -
case_ "help" - help
case_ "help of one command" - help get_reg
case_ "unknown command" "reply 0 $ack" wlan0 frobnicate
case_ "command usage" "reply 0 $ack" wlan0 set_channel
case_ "bad register bank" "reply 0 $ack" wlan0 get_reg foo 0x10
case_ "start, acknowledged" "reply 0 $ack" wlan0 start
case_ "set_channel, acknowledged" "reply 0 $ack" wlan0 set_channel 6
case_ "get_channel, word reply" "reply 0 $word;reply 0 $ack" wlan0 get_channel
case_ "get_rx_ok, counters" "reply 0 $rx;reply 0 $ack" wlan0 get_rx_ok
case_ "get_mac" "reply 0 $mac;reply 0 $ack" wlan0 get_mac
case_ "get_reg, listing" "reply 0 $regs;reply 0 $ack" wlan0 get_reg mac 0 4
case_ "driver error" "reply 0 $einval" wlan0 tx_start
case_ "socket fails" "socketerr 13" wlan0 start
case_ "receive fails" "recverr 104" wlan0 get_rssi
echo "skipped: wlan0 start against this machine's kernel (qemu-arm refuses generic netlink)"
skip=$((skip + 1))

echo "$pass passed, $fail failed, $skip skipped"
[ "$fail" -eq 0 ]
