#!/usr/bin/env bash
# The budgets of budgets.conf, measured and checked.
#
#   tools/budgets.sh get NAME                  the budget NAME (budgets.conf)
#   tools/budgets.sh sizes ARMEL_BUILD OUT     stripped size of each board program
#                                              and of the ten (tools/armel-sizes.sh)
#   tools/budgets.sh instructions BUILD OUT    one CurrentDemand exchange under
#                                              callgrind (sim/ccs-instructions.sh)
#   tools/budgets.sh memory BUILD OUT          private memory of each program while
#                                              the simulation runs (tools/memory.sh, as root)
#   tools/budgets.sh docs OUT                  writes the figures the steps left in OUT
#                                              into the budgets' table of
#                                              docs/boards-build.md
#   tools/budgets.sh all BUILD ARMEL_BUILD     the three steps, then the docs
#
# Each step writes its table (its figure line) to OUT/<step>.md (.txt),
# prints it, and exits 1 when a figure reaches its budget (naming it on
# standard error), 2 when it could not measure. run-tests runs the three
# steps beside its tests and leaves their tables in build/budgets; it
# changes no tracked file. The docs' table is the maintainer's: one row a
# kind of budget, with the figure measured when it was last written
# (`tools/budgets.sh docs build/budgets` after a run, or `all`).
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
    doc=$src/docs/boards-build.md
    # The measured cell of each row the steps have a figure for; the other
    # rows keep theirs (a run without the boards' build measures no size).
    total=$(sed -n 's/^| the ten programs | both | \([0-9 ]*\) |.*/\1/p' "$out/sizes.md" 2> /dev/null || true)
    instructions=$(sed -n 's/^V2G_Service: \([0-9]*\) instructions.*/\1/p' "$out/instructions.txt" 2> /dev/null || true)
    # The largest dirty private memory of any program, idle or charging.
    memory=$(awk -F' *[|] *' '/^[|] `/ { for (f = 6; f <= 10; f += 4) if ($f + 0 > top) { top = $f + 0; who = $2 } }
                              END { if (who != "") printf "%.1f MB (%s)", top, who }' "$out/memory.md" 2> /dev/null || true)
    [ -z "$instructions" ] || instructions=$(grouped "$instructions")
    awk -v total="$total" -v instructions="$instructions" -v memory="$memory" '
        $0 == "<!-- budgets: written by tools/budgets.sh docs -->" { inside = 1 }
        $0 == "<!-- end of budgets -->" { inside = 0 }
        inside && /^[|] `/ {
            n = split($0, cell, "|")
            figure = ""
            if ($0 ~ /`size.total`/) figure = total
            else if ($0 ~ /`instructions.CurrentDemand`/) figure = instructions
            else if ($0 ~ /`memory.private`/) figure = memory
            if (figure != "") { cell[n - 1] = " " figure " "; line = ""; for (i = 1; i < n; ++i) line = line cell[i] "|"; $0 = line }
        }
        { print }' "$doc" > "$doc.new"
    if cmp -s "$doc" "$doc.new"; then rm -f "$doc.new"
    else mv "$doc.new" "$doc"; echo "budgets: the measured figures written into docs/boards-build.md"; fi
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
    sed -n '2,23p' "$0" >&2
    exit 2
    ;;
esac
