#!/usr/bin/env bash
# The budgets of budgets.conf, measured and checked; the docs' tables of
# those figures written from the same run.
#
#   tools/budgets.sh get NAME                  the budget NAME (budgets.conf)
#   tools/budgets.sh sizes ARMEL_BUILD OUT     stripped size of each board program
#                                              and of the ten (tools/armel-sizes.sh)
#   tools/budgets.sh instructions BUILD OUT    one CurrentDemand exchange under
#                                              callgrind (sim/ccs-instructions.sh)
#   tools/budgets.sh memory BUILD OUT          private memory of each program while
#                                              the simulation runs (tools/memory.sh, as root)
#   tools/budgets.sh docs OUT                  writes the tables the steps left in
#                                              OUT into the docs
#   tools/budgets.sh all BUILD ARMEL_BUILD     the three steps, then the docs
#
# Each step writes its table (its figure line) to OUT/<step>.md (.txt),
# prints it, and exits 1 when a figure reaches its budget (naming it on
# standard error), 2 when it could not measure. run-tests runs the steps beside
# its tests and the docs step at its end.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
conf=$src/budgets.conf

budget() {   # budget NAME: the value of NAME in budgets.conf
    local value
    value=$(awk -v name="$1" '$1 == name { print $2; found = 1 } END { exit !found }' "$conf") \
        || { echo "budgets: no budget $1 in $conf" >&2; exit 2; }
    echo "$value"
}
out_dir() { mkdir -p "$1" && cd "$1" && pwd; }
# Digits grouped by three with a space, as the docs write them.
grouped() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|[^0-9]\)/\1 \2\3/' -e 'ta' <<< "$1"; }

step=${1:-}
case "$step" in
get)
    budget "$2"
    ;;
sizes|memory)
    # Each script prints its table and checks its budgets: armel-sizes.sh
    # every program and the ten together, memory.sh every program.
    build=$2 out=$(out_dir "$3") script=$src/tools/memory.sh rc=0
    [ "$step" = memory ] || script=$src/tools/armel-sizes.sh
    "$script" "$build" > "$out/$step.md" || rc=$?
    cat "$out/$step.md"
    exit "$rc"
    ;;
instructions)
    build=$2 out=$(out_dir "$3")
    line=$("$src/sim/ccs-instructions.sh" "$build" 200) || exit 2
    echo "$line" | tee "$out/instructions.txt"
    n=$(sed -n 's/^V2G_Service: \([0-9]*\) instructions.*/\1/p' <<< "$line")
    limit=$(budget instructions.CurrentDemand)
    [ -n "$n" ] || { echo "budgets: no count in: $line" >&2; exit 2; }
    if [ "$n" -ge "$limit" ]; then
        echo "over budget: one CurrentDemand exchange $n instructions, budget $limit" >&2
        exit 1
    fi
    ;;
docs)
    out=$(out_dir "$2")
    # A table goes between its two marker lines; the rest of the file stays.
    place() {   # place FILE NAME TABLE-FILE
        local file=$1 name=$2 table=$3
        [ -s "$table" ] || return 0
        awk -v begin="<!-- $name: written by tools/budgets.sh -->" -v end="<!-- end of $name -->" -v table="$table" '
            $0 == begin { print; while ((getline line < table) > 0) print line; skip = 1; next }
            $0 == end { skip = 0 }
            !skip { print }' "$file" > "$file.new"
        if cmp -s "$file" "$file.new"; then rm -f "$file.new"; else mv "$file.new" "$file"; echo "budgets: $name written into ${file#"$src"/}"; fi
    }
    place "$src/docs/boards-build.md" sizes "$out/sizes.md"
    place "$src/docs/boards-build.md" memory "$out/memory.md"
    if [ -s "$out/instructions.txt" ]; then
        line=$(head -n 1 "$out/instructions.txt")
        limit=$(grouped "$(budget instructions.CurrentDemand)")
        printf '| measure | figure | budget |\n|---|---|---|\n| %s | %s | %s |\n' \
            "instructions of one CCS CurrentDemand exchange" \
            "$(grouped "$(sed -n 's/^V2G_Service: \([0-9]*\).*/\1/p' <<< "$line")")" "$limit" > "$out/instructions.md"
        place "$src/docs/boards-build.md" instructions "$out/instructions.md"
        # The example of docs/ccs.md shows the command's own line.
        sed -E "s|^# V2G_Service: [0-9]+ instructions per CurrentDemand exchange.*|# $line|" \
            "$src/docs/ccs.md" > "$src/docs/ccs.md.new"
        if cmp -s "$src/docs/ccs.md" "$src/docs/ccs.md.new"; then rm -f "$src/docs/ccs.md.new"
        else mv "$src/docs/ccs.md.new" "$src/docs/ccs.md"; echo "budgets: instructions written into docs/ccs.md"; fi
    fi
    ;;
all)
    build=$2 armel=$3 out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    rc=0
    "$0" sizes "$armel" "$out" || rc=1
    "$0" instructions "$build" "$out" || rc=1
    "$0" memory "$build" "$out" || rc=1
    "$0" docs "$out"
    exit "$rc"
    ;;
*)
    sed -n '2,20p' "$0" >&2
    exit 2
    ;;
esac
