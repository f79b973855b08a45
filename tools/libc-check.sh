#!/usr/bin/env bash
# The C library check of the target code: every name its host (x86-64) object files leave
# undefined must be a call the handset's C library (Android 4.4, API level 19) has.
#
#   libc-check.sh ALLOW_LIST ABSENT_LIST OBJECT...
#
# Names defined by the objects themselves, the linker's section bounds (__start_X, __stop_X) and
# C++ names (mangled, the C++ ABI's __cxa_*,
# __gxx_personality_v0, _Unwind_*) are not the C library's. Every other undefined name must be
# in ALLOW_LIST (reviewed calls, one a line, "#" comments), and none may be in ABSENT_LIST (the
# functions API level 19 lacks, "NAME LEVEL" lines). glibc's aliases are compared by their base
# name: __isoc99_X, __X_chk and __X_2 count as X.
set -euo pipefail
allow=$1 absent=$2
shift 2
nm=${NM:-nm}

defined=$(mktemp) undef=$(mktemp)
trap 'rm -f "$defined" "$undef"' EXIT
"$nm" --defined-only "$@" 2>/dev/null | awk 'NF >= 3 { print $3 }' | sort -u >"$defined"
"$nm" -u "$@" 2>/dev/null | awk '{ print $NF }' | grep -v ':$' | sort -u |
    comm -23 - "$defined" |
    grep -Ev '^(_Z|__cxa_|__gxx_personality_v0$|_Unwind_|_GLOBAL_OFFSET_TABLE_$|__dso_handle$|__start_|__stop_)' |
    sed -E 's/^__isoc99_//; s/^__(.*)_chk$/\1/; s/^__(.*)_2$/\1/' | sort -u >"$undef"

bad=0
while read -r name; do
    [ -n "$name" ] || continue
    if level=$(awk -v n="$name" '$1 == n { print $2; found = 1 } END { exit !found }' "$absent"); then
        echo "libc-check: $name: not in the handset's C library (came with API level $level)"
        bad=1
    elif ! sed 's/#.*//' "$allow" | awk '{ print $1 }' | grep -qxF "$name"; then
        echo "libc-check: $name: not in the reviewed list $allow (check it against API level 19, then add it)"
        bad=1
    fi
done <"$undef"
[ "$bad" -eq 0 ] && echo "libc-check: $(wc -l <"$undef") names, all reviewed and present at API level 19"
exit "$bad"
