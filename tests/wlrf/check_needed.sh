#!/bin/sh
# Checks that a program is dynamically linked and needs the C library and nothing else.
set -eu
program=$1
dynamic=$(readelf -d "$program")
needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if ! readelf -l "$program" | grep -q 'INTERP'; then
    echo "$program is not dynamically linked"
    exit 1
fi
if [ "$needed" != "libc.so.6" ]; then
    echo "$program needs: $needed"
    exit 1
fi
echo "$program needs only libc.so.6"
