#!/usr/bin/env bash
# The docs' checker on a doc of every kind of block (fixture.md): the blocks that fail, run out
# of time, or are marked wrongly, and the links that lead nowhere, are named by their line; the
# blocks that hold and the unmarked ones are not; the project is left as it was.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvdocstest.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
touch "$work/marker"
out=$(QV_DOCS_TIMEOUT=3 "$root/tools/docs-check.sh" "$work" "$here/fixture.md" 2>&1)
status=$?
bad=0
expect() { # what the output must hold
    grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; bad=1; }
}
[ "$status" -eq 1 ] || { echo "exit status $status, not 1"; bad=1; }
expect "tests/docs/fixture.md:6: ran"
expect "tests/docs/fixture.md:15: the block failed (exit status 1)"
expect "tests/docs/fixture.md:23: the block failed (exit status 1)"
expect "tests/docs/fixture.md:30: the block ran out of its 3 s"
expect "tests/docs/fixture.md:37: ran"
expect "tests/docs/fixture.md:45: ran"
expect "tests/docs/fixture.md:59: a runnable mark with no \`\`\`sh block after it"
expect "tests/docs/fixture.md:65: the link no-such.md names no file"
expect "tests/docs/fixture.md:65: the link #nowhere names no heading of tests/docs/fixture.md"
expect "docs-check: 6 blocks run from 1 files; FAILED"
n=$(grep -c 'tests/docs/fixture.md:' <<<"$out")
[ "$n" -eq 9 ] || { echo "$n lines name the fixture, not 9"; bad=1; }
[ -f "$work/written-through-build" ] || { echo "a block's write through build/ did not reach the build"; bad=1; }
[ ! -e "$root/left-in-the-copy" ] || { echo "a block wrote into the project"; bad=1; }
if [ "$bad" -ne 0 ]; then
    echo "--- the checker said:"
    echo "$out"
    exit 1
fi
