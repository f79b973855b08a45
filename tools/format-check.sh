#!/usr/bin/env bash
# The house style: every C and C++ file of the project as Debian's clang-format (14) lays it out
# under .clang-format. Lists the files that differ and exits 1; with --fix rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
cf=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$cf" ] || { echo "format-check: no clang-format (tools/deps.sh installs clang-format-14)"; exit 2; }
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || find . -name '*.[ch]' -o -name '*.cpp')
if [ "${1:-}" = --fix ]; then
    "$cf" -i "${files[@]}"
    exit 0
fi
bad=0
for f in "${files[@]}"; do
    if ! "$cf" "$f" | cmp -s - "$f"; then
        echo "format-check: $f is not in the house style (tools/format-check.sh --fix)"
        bad=$((bad + 1))
    fi
done
echo "format-check: ${#files[@]} files, $bad not in the house style"
[ "$bad" -eq 0 ]
