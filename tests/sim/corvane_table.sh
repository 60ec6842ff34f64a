#!/usr/bin/env bash
# The CHAdeMO power path's fault table: faults (each program and each pair
# of programs stopped, stopped then resumed, killed, spinning, or alive with
# every frame it writes refused; the module
# bus quiet, jittering, one module mute; Pellion held off in bursts, alone,
# with Corvane stopped or spinning (on whole processors, or throttled to a
# part of one); the
# system log's storage holding every write 2 s, or 5 s from the vehicle's
# stop; a CPU load beside) crossed with the
# phases of a charge (insulation test, pre-charge, charging, the vehicle's
# stop, the emergency button 0.1 and 0.5 s into the fault). Each row is a
# real-process run of the CHAdeMO board in its own namespaces and root
# (corvane-table-row.sh says what each must show); the rows run side by
# side, CORVANE_TABLE_JOBS at a time (default 4: each row mostly waits for
# its board and its session). The result is printed as a table of the
# measured figures: ms from the sample that shows the fault to a dead
# outlet ("b" the same from the emergency button), "on" for a charge that
# runs on as it must.
# Usage: corvane_table.sh BUILD [REGEX]   (only the rows "FAULT PHASE PROTOCOL" matching REGEX)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
only=${2:-}
phases="insulation precharge charging vstop button0.1 button0.5"
rows=()
add() {   # add FAULT PROTOCOL PHASE...
    local fault=$1 protocol=$2 phase
    shift 2
    for phase in "$@"; do rows+=("$fault $phase $protocol"); done
}
# Any one program of the power path stopped, in every phase; any two while
# charging, at the vehicle's stop and with the button.
for who in pellion session canio; do add "stop:$who" 2 $phases; done
for who in pellion+session pellion+canio corvane; do add "stop:$who" 2 charging vstop button0.1; done
add kill:pellion 2 charging button0.1
add kill:session 2 charging
add kill:canio 2 charging
# Spinning on the processor without a step: no more than a stopped program.
add spin:pellion 2 precharge charging
add spin:session 2 charging vstop
add spin:canio 2 charging
add spin:corvane 2 charging
# Stopped, then resumed: past the permit's bound the session ends; within
# it (the whole power path held 300 ms, a stall of the machine) the charge
# runs on.
add resume:session:900 2 insulation precharge charging vstop
add resume:session:1500 2 charging
add resume:corvane:700 2 charging button0.5
add resume:pellion:900 2 charging
add resume:all:650 2 charging
add resume:all:300 2 charging vstop
# Alive and stepping, but every frame it writes refused (EAGAIN, as a
# bus-off or a full queue gives): it knows, and breaks the permit itself;
# both at once is the hub stopped for both buses.
add refuse:pellion 2 precharge charging vstop
add refuse:canio 2 charging vstop
add refuse:pellion+canio 2 charging
add quiet 2 $phases
add jitter 2 charging vstop button0.5
add mute 2 charging button0.1
add bursts 2 charging button0.1
add bursts+corvane 2 charging vstop
add bursts+spin 2 charging
# The same spinners throttled to 0.4 of a processor, each or the two
# together, as a busy machine gives them: running without progress is a
# hang whatever slices they get, found before Pellion's next hold.
add bursts+spin:0.4 2 charging
add bursts+spin-shared:0.4 2 charging
# Beside a CPU load at normal priority, and with the system log's storage
# holding every write 2 s: a healthy charge runs on, and a vehicle's stop
# stays a normal stop. The load row runs last and alone: a load beside rows
# that time reactions would be theirs too.
add load 2 charging
add storage:2000 2 charging vstop
# The storage held 5 s from the vehicle's stop: the session ends with its
# last lines unwritten, and every one of them is written or told lost.
add storage-at-stop:5000 2 vstop
# The protocol-0.9 path.
add stop:pellion 1 charging
add resume:session:900 1 charging
add quiet 1 button0.1

jobs=${CORVANE_TABLE_JOBS:-4}
out=$(mktemp -d)
running=()
end_table() {
    local pid
    for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$out"
}
trap end_table EXIT
began=$SECONDS
n=0
run_rows() {   # run_rows JOBS ALONE: the rows of the load (ALONE 1) or the others
    local row alone
    for row in "${rows[@]}"; do
        [ -z "$only" ] || [[ $row =~ $only ]] || continue
        alone=0
        [ "${row%% *}" != load ] || alone=1
        [ "$alone" = "$2" ] || continue
        while [ "$(jobs -rp | wc -l)" -ge "$1" ]; do wait -n || true; done
        # shellcheck disable=SC2086
        "$here/corvane-table-row.sh" "$build" $row > "$out/$n" 2>&1 &
        running+=($!)
        echo "$row" > "$out/$n.row"
        n=$((n + 1))
    done
    wait || true
}
run_rows "$jobs" 0
run_rows 1 1
running=()

failed=0
declare -A cells
for ((i = 0; i < n; ++i)); do
    row=$(cat "$out/$i.row")
    cells[$row]=$(sed -n 's/^cell //p' "$out/$i" | tail -n 1)
    if ! grep -q "^row .*: ok" "$out/$i"; then
        failed=$((failed + 1))
        cells[$row]=FAIL
        echo "=== $row"
        cat "$out/$i"
    fi
done
echo "| fault (protocol) | insulation test | pre-charge | charging | vehicle's stop | button at 0.1 s | button at 0.5 s |"
echo "|---|---|---|---|---|---|---|"
for fault in $(printf '%s\n' "${rows[@]}" | awk '{ print $1 "/" $3 }' | awk '!seen[$0]++'); do
    line="| ${fault%/*} (${fault#*/}) |"
    for phase in $phases; do line="$line ${cells[${fault%/*} $phase ${fault#*/}]:-} |"; done
    echo "$line"
done
echo "corvane_table: $n rows in $((SECONDS - began)) s, $failed failed"
[ "$failed" = 0 ]
