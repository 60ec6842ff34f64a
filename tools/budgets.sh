#!/usr/bin/env bash
# The budgets of budgets.conf, measured and checked.
#
#   tools/budgets.sh get NAME                  the budget NAME (budgets.conf)
#   tools/budgets.sh list PREFIX               "NAME BUDGET" of each budget whose
#                                              name starts with PREFIX
#   tools/budgets.sh sizes ARMEL_BUILD OUT     stripped size of each board program
#                                              and of the ten (tools/armel-sizes.sh)
#   tools/budgets.sh instructions BUILD OUT    one CurrentDemand exchange under
#                                              callgrind (sim/ccs-instructions.sh)
#   tools/budgets.sh memory BUILD OUT          private memory of each program while
#                                              the simulation runs (tools/memory.sh, as root)
#   tools/budgets.sh cpu BUILD OUT             each program's share of a core while the
#                                              station stands idle (tools/idle-cpu.sh, as root)
#   tools/budgets.sh docs                      checks that the budgets' table of
#                                              docs/boards-build.md gives every
#                                              budget, each as budgets.conf does
#   tools/budgets.sh all BUILD ARMEL_BUILD     the four steps
#
# Each step writes its table (its figure line) to OUT/<step>.md (.txt),
# prints it, and exits 1 when a figure reaches its budget (naming it on
# standard error), 2 when it could not measure. run-tests runs the four
# steps beside its tests, prints their tables in its section of budgets and
# leaves them in build/budgets: the measured figures are there, never in a
# tracked file, where they would go stale with the next change. The docs
# give the budgets, which the docs step checks (the test docs.commands
# runs it).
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
list)
    awk -v prefix="$2" 'NF >= 2 && $1 !~ /^#/ && index($1, prefix) == 1 { print $1, $2 }' "$conf"
    ;;
sizes|memory|cpu)
    # Each script prints its table and checks its budgets: armel-sizes.sh
    # every program and the ten together, memory.sh and idle-cpu.sh every
    # program.
    build=$2 out=$(out_dir "$3") rc=0
    case "$step" in
    sizes) script=$src/tools/armel-sizes.sh ;;
    memory) script=$src/tools/memory.sh ;;
    cpu) script=$src/tools/idle-cpu.sh ;;
    esac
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
    # Each row of the table names a budget in backticks and gives it, with
    # its unit, in its third cell: "| `NAME` | what it bounds | 1 900 000 bytes |".
    # Every budget of budgets.conf has its row, and every row its budget.
    doc=$src/docs/boards-build.md rc=0 rows=0
    declare -A given_in_docs=()
    while IFS= read -r row; do
        name=$(sed -n 's/^| `\([^`]*\)` |.*/\1/p' <<< "$row")
        [ -n "$name" ] || continue
        rows=$((rows + 1))
        given_in_docs[$name]=1
        given=$(awk -F' *[|] *' '{ print $4 }' <<< "$row")
        unit=$(awk -v name="$name" '$1 == name { sub(/.*# */, ""); sub(/:.*/, ""); print }' "$conf")
        want="$(grouped "$(budget "$name")") $unit"
        if [ "$given" != "$want" ]; then
            echo "budgets: docs/boards-build.md gives $name as [$given], budgets.conf as [$want]" >&2
            rc=1
        fi
    done < <(sed -n '/^<!-- budgets: as budgets.conf gives them -->$/,/^<!-- end of budgets -->$/p' "$doc")
    [ "$rows" -gt 0 ] || { echo "budgets: no table of budgets in docs/boards-build.md" >&2; exit 1; }
    while read -r name _; do
        [ -n "${given_in_docs[$name]:-}" ] && continue
        echo "budgets: docs/boards-build.md does not give $name" >&2
        rc=1
    done < <("$0" list "")
    [ "$rc" != 0 ] || echo "budgets: the $rows budgets of docs/boards-build.md are those of budgets.conf"
    exit "$rc"
    ;;
all)
    build=$2 armel=$3 out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    rc=0
    "$0" sizes "$armel" "$out" || rc=1
    "$0" instructions "$build" "$out" || rc=1
    "$0" memory "$build" "$out" || rc=1
    "$0" cpu "$build" "$out" || rc=1
    exit "$rc"
    ;;
*)
    sed -n '2,27p' "$0" >&2
    exit 2
    ;;
esac
