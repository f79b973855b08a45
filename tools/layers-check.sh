#!/usr/bin/env bash
# The rooms' order. A tree (station/, daemon/) is split into rooms (its folders); a file includes a header
# of another room as "ROOM/file.h", from the tree's top. Each room may include only the rooms its
# rule below names (and itself): the arrows run one way, from the higher rooms down. Checked too:
# every file of a tree with rules lies in a room with a rule; the rooms' rules close no circle;
# and no two files (a file.cpp with its file.h) include each other, directly or round a loop.
# Below them all, common/: headers that include no header of the project. The station's rooms
# share one namespace, station.
#
# A rule's FROM is a room (TREE/ROOM) or one file of a room (TREE/ROOM/FILE), whose rule then
# replaces its room's for that file alone (e.g. "TREE/core/entry.cpp  core drv": a composition
# root that alone of its room includes a room above it). "-": no other room.
#
# Usage: tools/layers-check.sh   (the "style" stage of tools/test.sh runs it)
set -euo pipefail
cd "$(dirname "$0")/.."

rules=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' <<'EOF'
# FROM              MAY INCLUDE
station/cli         line factory run yield report store model link
station/line        view factory run store report model link
station/factory     store report model
station/run         report model link
station/yield       store model
station/view        run report model link
station/report      model
station/store       model link
station/model       -
station/link        -
daemon/core         -
daemon/core/main.cpp  drv media conn
daemon/drv          core media
daemon/media        core
daemon/conn         core
EOF
)

loop=$(mktemp)
trap 'rm -f -- "$loop"' EXIT
# The members of the loop tsort found, from its messages.
loopText() { sed -n 's/^tsort: \([^-].*\)$/\1/p' "$loop" | paste -sd' '; }

faults=0
fault() {
    echo "layers-check: $*"
    faults=$((faults + 1))
}

# The rule that applies to a file: its own, else its room's. Prints the allowed rooms.
allowed() { # file
    local file=$1 room
    room=$(cut -d/ -f1-2 <<<"$file")
    awk -v f="$file" -v r="$room" '
        $1 == f { own = 1; line = $0 }
        $1 == r && !own { line = $0 }
        END { if (line == "") exit 1; n = split(line, w); for (i = 2; i <= n; i++) print w[i] }' \
        <<<"$rules"
}

trees=$(awk '{ split($1, p, "/"); print p[1] }' <<<"$rules" | sort -u)
checked=0
for tree in $trees; do
    # The rooms' own order: the rules of whole rooms close no circle.
    if ! awk -v t="$tree" '{ split($1, p, "/"); if (p[1] != t || p[3] != "") next
                             print p[2], p[2]; for (i = 2; i <= NF; i++) if ($i != "-") print p[2], $i }' \
             <<<"$rules" | tsort >/dev/null 2>"$loop"; then
        fault "$tree: the rooms' rules close a circle: $(loopText)"
    fi

    edges=()
    mapfile -t files < <(git ls-files --cached --others --exclude-standard "$tree/*.c" "$tree/*.cpp" \
                           "$tree/*.h" 2>/dev/null || find "$tree" -name "*.[ch]" -o -name "*.cpp")
    for file in "${files[@]}"; do
        checked=$((checked + 1))
        room=$(cut -d/ -f2 <<<"$file")
        if [ "$(cut -d/ -f3 <<<"$file")" = "" ] || ! may=$(allowed "$file"); then
            fault "$file: in no room with a rule (tools/layers-check.sh)"
            continue
        fi
        module=${file%.*}
        while IFS=: read -r line inc; do
            target=$(cut -d/ -f1 <<<"$inc")
            [ "$inc" != "$target" ] && [ -d "$tree/$target" ] || continue
            [ -f "$tree/$inc" ] && edges+=("$module ${tree}/${inc%.*}")
            [ "$target" = "$room" ] && continue
            if ! grep -qx -- "$target" <<<"$may"; then
                fault "$file:$line: includes \"$inc\": $tree/$room may not include $target"
            fi
        done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
                 sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
    done

    # No two files in a loop: a module (file.cpp with file.h) is a node, an include an edge.
    if [ ${#edges[@]} -gt 0 ] &&
       ! printf '%s\n' "${edges[@]}" | tsort >/dev/null 2>"$loop"; then
        fault "$tree: files include each other round a loop: $(loopText)"
    fi
done

# The shared headers (common/: the daemon's socket name and hello, which the daemon, the relay and
# the station include alike, the target's C++11 and the station's C++17, and C) lie below every
# tree's rooms: headers alone, including no header of the project, only the C library's.
mapfile -t files < <(git ls-files --cached --others --exclude-standard "common/*" 2>/dev/null ||
                     find common -type f)
for file in "${files[@]}"; do
    checked=$((checked + 1))
    case $file in
        common/*/*) fault "$file: common/ has no folders"; continue ;;
        *.h) ;;
        *) fault "$file: common/ holds headers alone"; continue ;;
    esac
    while IFS=: read -r line inc; do
        fault "$file:$line: includes \"$inc\": common/ includes the C library's headers alone"
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done

# One namespace for the station's rooms: station (a file's own helpers in an unnamed namespace).
while IFS=: read -r file line text; do
    fault "$file:$line: ${text#"${text%%[![:space:]]*}"}: the station's rooms are in namespace station"
done < <(git ls-files --cached --others --exclude-standard 'station/*.cpp' 'station/*.h' 2>/dev/null |
         xargs -r grep -nE '^[[:space:]]*(inline[[:space:]]+)?namespace[[:space:]]+[A-Za-z_]' |
         grep -vE ':[[:space:]]*namespace[[:space:]]+station([[:space:]]*\{|[[:space:]]*$)' || true)

echo "layers-check: $checked files, $faults faults"
[ "$faults" -eq 0 ]
