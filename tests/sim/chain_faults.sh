#!/usr/bin/env bash
# The CCS outlet's fault table: each fault of the chain (a program stopped
# and resumed, killed, spinning, restarted, the main board's two programs
# of the path stopped, killed or spinning together, Pellion's CCS guard
# stopped with either of them or killed before the pair is stopped, every
# other pair of programs of the two boards stopped together, Pellion alive
# with every frame it writes to the modules refused, or with its transmit
# queue full for moments, can0 stopped and resumed, modules that never
# confirm a command, Halvard alive with every write to the board link
# failing, a hung link with its watcher
# held off too; the line silent, cut one way, slow, glitched for 50 ms, cut
# and then old frames played back, noisy; a CPU load beside a healthy
# charge, the system log's storage holding writes) crossed with each phase
# of a charge (cable check, pre-charge, charging, stopping, the status block
# written by hand; and pre-charge and charging with the real Marlet and a
# real vehicle for the faults the vehicle must see), every row a
# real-process run of both boards in namespaces and roots of its own, the
# real Pellion applying the set-point to the simulated module bank
# (chain_row.sh, which says what each row must show). Rows run side by
# side, JOBS at a time; the table
# of what was measured closes the output.
#
# Usage: chain_faults.sh BUILD_DIR [NOISE_SECONDS] [ROW...]
#   NOISE_SECONDS  how long each noise row runs (default 60); the full
#                  figures: chain_faults.sh build 300 noise-1e-5:charging, and
#                  NOISE_MAX_ENDS=1 chain_faults.sh build 150 noise-1e-4:charging
#   ROW            FAULT:PHASE (default: the whole table)
# JOBS rows at a time (default two per processor it may use, at most
# eight): a row mostly waits (its programs poll every 5 to 20 ms), so more
# rows than processors run side by side; three per processor ended a noise
# row's healthy charge once on a machine whose wake-ups are dear. The
# processors it may use are STATION_TEST_CPUS where the test runner shares
# the machine among several such tests (run-tests), else the machine's.
set -uo pipefail
build=$(cd "$1" && pwd)
noise=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
cpus=${STATION_TEST_CPUS:-$(nproc)}
jobs=${JOBS:-$(( cpus * 2 < 8 ? cpus * 2 : 8 ))}

rows=("$@")
if [ ${#rows[@]} -eq 0 ]; then
    # Longest first, so the short rows fill in beside them: noise in the
    # charge itself (at 1e-5 no charge may end; at 1e-4 at most one in
    # 150 s: the bound for NOISE_SECONDS is the rate's, rounded up, since
    # the one end a 150-s run may have can fall into a shorter one), a CPU
    # load beside a healthy charge, then the real Marlet and a real vehicle
    # (the modem's set-up, SLAC and the session before the fault).
    rows+=("noise-1e-5:charging" "noise-1e-4:charging" "noise-1e-3:charging" "load:ev-charging" "load:charging"
           "replay-after-end:charging")
    for phase in ev-pre-charge ev-charging; do
        for fault in stop-marlet kill-marlet stop-halvard kill-halvard restart-halvard stop-scrivet silent; do
            rows+=("$fault:$phase")
        done
    done
    for fault in stop-pellion spin-marlet spin-halvard refuse-halvard; do rows+=("$fault:ev-charging"); done
    for phase in cable-check pre-charge charging stopping; do
        for fault in stop-marlet kill-marlet restart-marlet stop-halvard kill-halvard restart-halvard \
                     stop-scrivet kill-scrivet restart-scrivet \
                     silent one-way-to-ccs one-way-to-main slow glitch replay; do
            rows+=("$fault:$phase")
        done
    done
    # The program that applies the set-point (stopped, killed, spinning, its
    # frames refused), in every phase it applies one;
    # every program spinning; a hung link whose watcher is held off too.
    for phase in pre-charge charging stopping; do
        for fault in stop-pellion kill-pellion spin-pellion refuse-pellion; do rows+=("$fault:$phase"); done
    done
    # Halvard's frames to the main board that do not leave: it acts at once.
    for phase in pre-charge charging; do rows+=("refuse-halvard:$phase"); done
    for fault in spin-marlet spin-halvard spin-scrivet stop-marlet+held stop-scrivet+held storage storage-stop; do
        rows+=("$fault:charging")
    done
    # Both main-board programs of the path at once (Pellion's CCS guard is
    # left to cut), and the guard stopped with either of them.
    for phase in charging ev-charging; do
        for fault in stop-scrivet+pellion kill-scrivet+pellion; do rows+=("$fault:$phase"); done
    done
    for fault in spin-scrivet+pellion stop-pellion+guard stop-scrivet+guard; do rows+=("$fault:charging"); done
    # The guard killed alone, then the pair stopped; Pellion's bus: its
    # queue full for moments, the bus stopped and resumed, modules that
    # report but never confirm a command.
    for fault in guard-killed+pair refuse-bursts-pellion stop-bus stop-hub unconfirmed; do rows+=("$fault:charging"); done
    # The other pairs: one program of each board, and both of the CCS board's.
    for fault in stop-halvard+scrivet stop-halvard+pellion stop-marlet+scrivet stop-marlet+pellion stop-marlet+halvard; do
        rows+=("$fault:charging")
    done
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/chain-faults-XXXXXX")
names=()
# A row whose charge never reached its fault (exit 75: the machine held the
# boards' programs off past their leases before the cause) runs again, at
# most twice; its verdict is that of the run that reached the fault.
run_row() {
    local fault=${1%%:*} phase=${1#*:} max=0 try rc=0
    [ "$fault" = noise-1e-4 ] && max=$(( (noise + 149) / 150 ))
    for try in 1 2 3; do
        rc=0
        NOISE_MAX_ENDS=${NOISE_MAX_ENDS:-$max} timeout $((noise + 240)) "$here/chain_row.sh" "$build" "$fault" "$phase" "$noise" \
            > "$out/$fault.$phase.log" 2>&1 || rc=$?
        [ "$rc" = 75 ] || break
        cp "$out/$fault.$phase.log" "$out/$fault.$phase.try$try.log"
    done
    return "$rc"
}
# A row in the background, its status left in its file.
row_job() {
    local rc=0
    run_row "$1" || rc=$?
    echo "$rc" > "$out/${1%%:*}.${1#*:}.rc"
}
# A row's share of the JOBS: a spinning program takes a whole processor
# until its reactions are sampled, so its row counts as that processor's
# rows (JOBS over the processors) and one more for itself; two spinners
# (spin-scrivet+pellion) two processors' worth. On two processors, a row
# with Halvard spinning and three rows beside it, and again with two, had a
# healthy Marlet held off past its lease.
row_slots() {
    local spinners=0 per_cpu=$(( jobs / cpus > 0 ? jobs / cpus : 1 )) n
    case ${1%%:*} in spin-*+*) spinners=2 ;; spin-*) spinners=1 ;; esac
    n=$(( spinners * per_cpu + 1 ))
    echo $(( n < jobs ? n : jobs ))
}
declare -A slots_of=()
failed=0
for r in "${rows[@]}"; do
    [ "${r%%:*}" != load ] || continue
    need=$(row_slots "$r")
    while :; do
        used=0
        for pid in $(jobs -rp); do used=$((used + ${slots_of[$pid]:-1})); done
        [ $((used + need)) -gt "$jobs" ] || break
        wait -n || true
    done
    row_job "$r" &
    slots_of[$!]=$need
    names+=("$r")
done
# The load rows last, together and alone: one load beside both (cpu-load.sh),
# which would otherwise be taken for the line's noise or hold the other rows
# off.
load_rows=()
for r in "${rows[@]}"; do [ "${r%%:*}" != load ] || load_rows+=("$r"); done
if [ ${#load_rows[@]} -gt 0 ]; then
    while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || true; done
    "$here/cpu-load.sh" 600 > "$out/stress.out" 2>&1 &
    load_pid=$!
    for r in "${load_rows[@]}"; do
        CHAIN_LOAD_BESIDE=1 row_job "$r" &
        names+=("$r")
    done
fi
# Every row's end; each row's status is in its file (a row reaped by
# `wait -n` above is no longer there for a `wait` on its pid).
rows_running() { jobs -rp | grep -vx "${load_pid:-0}" | grep -q .; }
while rows_running; do wait -n || true; done
for i in "${!names[@]}"; do
    rc=$(cat "$out/${names[$i]%%:*}.${names[$i]#*:}.rc" 2> /dev/null || echo 1)
    [ "$rc" != 0 ] || continue
    failed=1
    log=$out/${names[$i]%%:*}.${names[$i]#*:}.log
    echo "=== ${names[$i]} failed:"
    # Its verdict first: what the row shows after it is longer than the tail.
    grep -h '^FAIL ' "$log" ||
        echo "FAIL row ${names[$i]%%:*} ${names[$i]#*:}: $([ "$rc" = 124 ] && echo "no verdict within its time limit" || echo "exit $rc without a verdict")"
    tail -n 40 "$log"
done
if [ -n "${load_pid:-}" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
fi
echo "CCS chain fault table (rows side by side, $jobs at a time; the load rows together, last):"
for r in "${rows[@]}"; do
    line=$(grep -h "^row \|^FAIL row " "$out/${r%%:*}.${r#*:}.log" | tail -n 1)
    tries=$(find "$out" -name "${r%%:*}.${r#*:}.try*.log" | wc -l)
    [ "$tries" = 0 ] || line="$line (run again $tries times: $(grep -h '^FAIL row' "$out/${r%%:*}.${r#*:}".try*.log |
                                sed 's/^FAIL row [^:]*: //' | paste -sd ';'))"
    echo "  ${line:-FAIL row ${r%%:*} ${r#*:}: no verdict}"
done
rm -rf "$out"
exit "$failed"
