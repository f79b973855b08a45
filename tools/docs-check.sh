#!/usr/bin/env bash
# Checks the docs: every command block marked as runnable runs as written, and every link
# between the docs finds its file and its heading.
#
# Usage: tools/docs-check.sh BUILD [FILE...]   (README.md and docs/*.md when no file is named)
#
# A runnable block is a ```sh block right after a line holding only
#
#   <!-- runnable -->
#
# (a Markdown renderer shows nothing of it); in a list item both may stand indented as the item's
# text, and the block's lines lose that indentation. The blocks run one after the other, in the
# order of the files and of the blocks in each, each as a bash script with -e and pipefail, from
# one scratch copy of the project (its files without .git, .cache, out/ and build*/) whose `build`
# is a symbolic link to BUILD. What a block leaves there (the demo's store, a report) is there for
# the blocks after it; what it writes through `build` lands in BUILD. Each block has
# QV_DOCS_TIMEOUT seconds (default 300), and runs as root (another user's blocks as root of a user
# namespace of their own); a block that fails or runs out of time is named by its file and line,
# with the end of its output. The links: a relative link [..](PATH) or [..](PATH#ANCHOR) or
# [..](#ANCHOR) must name a file of the project and, with an anchor, one of that file's headings
# as a renderer makes its anchor (lower case, punctuation dropped, spaces as hyphens).
# Exit status: 0 when every block ran and every link holds, 1 otherwise, 2 on a usage error.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: tools/docs-check.sh BUILD [FILE...]" >&2; exit 2; }
[ -d "$1" ] || { echo "docs-check: $1: no such build directory" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
    files=("$root/README.md")
    for f in "$root"/docs/*.md; do [ -e "$f" ] && files+=("$f"); done
fi
limit=${QV_DOCS_TIMEOUT:-300}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvdocs.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
copy=$scratch/project
mkdir "$copy"
for entry in "$root"/* "$root"/.[!.]*; do
    name=${entry##*/}
    case $name in .git | .cache | out | build*) continue ;; esac
    [ -e "$entry" ] && cp -a -- "$entry" "$copy/"
done
ln -s -- "$build" "$copy/build"

# The docs write their commands for root (the namespaces of the demo and of the simulated
# handsets); another user runs each block as root of a user namespace of its own.
asroot=()
[ "$(id -u)" -eq 0 ] || asroot=(unshare --user --map-root-user --)

failed=0
say() { echo "$*"; failed=1; }

# The name a file goes by in the messages: relative to the project where it lies in it.
shown() { case $1 in "$root"/*) echo "${1#"$root"/}" ;; *) echo "$1" ;; esac; }

# A heading's anchor as renderers make it: lower case, characters other than letters, digits,
# spaces, hyphens and underscores dropped, each space a hyphen.
anchors() { # file: the anchors of its headings, one a line
    awk '/^[ \t]*```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
        tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

check_links() { # file
    local file=$1 dir line target path anchor
    dir=$(dirname "$file")
    # Each link outside the code blocks: "LINE TARGET"
    while read -r line target; do
        case $target in http://* | https://* | mailto:*) continue ;; esac
        path=${target%%#*}
        anchor=
        [ "$path" != "$target" ] && anchor=${target#*#}
        if [ -z "$path" ]; then
            path=$file
        else
            path=$dir/$path
        fi
        if [ ! -e "$path" ]; then
            say "$(shown "$file"):$line: the link $target names no file"
        elif [ -n "$anchor" ] && ! anchors "$path" | grep -qxF -- "$anchor"; then
            say "$(shown "$file"):$line: the link $target names no heading of $(shown "$path")"
        fi
    done < <(awk '/^[ \t]*```/ { fence = !fence; next }
                  !fence { s = $0
                           while (match(s, /\]\([^) ]+\)/)) {
                               print FNR, substr(s, RSTART + 2, RLENGTH - 3)
                               s = substr(s, RSTART + RLENGTH) } }' "$file")
}

n=0 ran=0
for file in "${files[@]}"; do
    [ -f "$file" ] || { say "$(shown "$file"): no such file"; continue; }
    check_links "$file"
    # The marked blocks: each written to a script of its own, listed as "SCRIPT LINE".
    list=$scratch/blocks.$n
    awk -v dir="$scratch" -v n="$n" '
        marked && /^[ \t]*```sh[ \t]*$/ { inblock = 1; marked = 0; count++
                                           indent = $0; sub(/```.*/, "", indent)
                                           script = dir "/block." n "." count ".sh"
                                           printf "" > script; print script, FNR; next }
        marked { print "-", FNR - 1; marked = 0 }
        inblock && /^[ \t]*```[ \t]*$/ { inblock = 0; close(script); next }
        inblock { if (substr($0, 1, length(indent)) == indent) $0 = substr($0, length(indent) + 1)
                  print > script; next }
        /^[ \t]*<!-- runnable -->[ \t]*$/ { marked = 1 }
        END { if (marked) print "-", FNR }' "$file" >"$list"
    while read -r script line; do
        if [ "$script" = - ]; then
            say "$(shown "$file"):$line: a runnable mark with no \`\`\`sh block after it"
            continue
        fi
        ran=$((ran + 1))
        log=$script.log
        t0=$SECONDS
        (cd "$copy" && timeout --kill-after=10 "$limit" "${asroot[@]}" bash -e -o pipefail "$script") \
            >"$log" 2>&1 </dev/null
        status=$?
        if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
            say "$(shown "$file"):$line: the block ran out of its $limit s; its output ends:"
            tail -n 20 "$log" | sed 's/^/    /'
        elif [ "$status" -ne 0 ]; then
            say "$(shown "$file"):$line: the block failed (exit status $status); its output ends:"
            tail -n 20 "$log" | sed 's/^/    /'
        else
            echo "$(shown "$file"):$line: ran ($((SECONDS - t0)) s)"
        fi
    done <"$list"
    n=$((n + 1))
done
echo "docs-check: $ran blocks run from ${#files[@]} files; $([ $failed -eq 0 ] && echo "all held" || echo "FAILED")"
exit $failed
