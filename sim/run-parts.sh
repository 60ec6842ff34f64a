#!/usr/bin/env bash
# The station simulation's parts, in turn, each under a line "=== N/7 ..."
# saying what it shows (run-simulation runs all seven once it has built).
#
# A part that fails ends the run: a line "=== FAILED: part N/7 ..." names it,
# no later part begins, and the run exits with the part's status. The last
# line says that every part succeeded only when each did, and how long the
# parts took.
#
# Ctrl-C (SIGINT), SIGTERM or SIGHUP ends the run within a few seconds: the
# part running is sent SIGTERM and ends what it started, each process by its
# pid, and removes its roots; then every process still carrying the part's
# mark is ended by its pid, the run's folder is removed, no later part
# begins, and the run exits with 128 + the signal's number.
#
# Each part runs with a mark of its own in its environment, which every
# process it starts inherits: after the part, a process still carrying the
# mark was left behind; it is named and ended, and the run fails. The parts
# make their roots in a folder of the run's own (their TMPDIR); the roots
# parts 1-3 keep for a look at their captures stay there, and the folder is
# named at the end.
#
# Usage: sim/run-parts.sh BUILD_DIR [N...]   (default every part, 1 to 7)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/board-root.sh"
build=$(cd "${1:?usage: sim/run-parts.sh BUILD_DIR [N...]}" && pwd)
shift
[ $# -gt 0 ] || set -- 1 2 3 4 5 6 7

titles=(""
    "1/7 CCS: the two boards over the serial link, a vehicle charging through SLAC, IPv6 and DIN SPEC 70121"
    "2/7 Power modules: Pellion and two simulated rectifier modules on CAN"
    "3/7 CHAdeMO: Corvane charges a vehicle of each protocol path (1.x and 0.9) to a normal end"
    "4/7 OCPP 1.6J: Tarnet and Fennick against a strict central system over TLS, a charge reported"
    "5/7 OCPP 1.5: Quillon against the SOAP central system, a charge reported, the central system's calls answered"
    "6/7 Alarms: Bastide turns an alarm into event lines and SNMP traps that snmptrapd receives"
    "7/7 Modem: Wendle finds the cellular module, dials and takes the link's address")
scripts=("" "run-two-boards.sh" "run-power-modules.sh" "run-chademo.sh" "run-ocpp.sh wss"
         "run-ocpp15.sh" "run-alarms.sh" "run-modem.sh")
for n; do
    [[ $n =~ ^[1-7]$ ]] || { echo "run-parts: no part $n (1 to 7)" >&2; exit 2; }
done

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/run-simulation-XXXXXX")
export TMPDIR=$run_dir
part_pid="" part_name="" mark=""

# stop SIGNAL STATUS: the end of a run that a signal stopped.
stop() {
    trap '' HUP INT TERM
    echo
    if [ -n "$part_pid" ]; then
        echo "=== SIG$1: ending part $part_name"
        kill -TERM "$part_pid" 2> /dev/null || true
        # The part ends what it started and removes its roots; one that has
        # not ended within 10 s is ended like any other process.
        local end_at
        sim_deadline end_at 10
        while process_alive "$part_pid" && sim_before "$end_at"; do pause_s 0.02; done
        end_pids "$part_pid"
        # What the part left is named and ended; only then is the mark
        # looked for again, for what those started while they ended.
        STATION_SIM_MARK=$mark sim_check_left "part $part_name" || sim_end_marked "$mark"
    fi
    rm -rf "$run_dir"
    echo "=== FAILED: stopped by SIG$1${part_pid:+ in part $part_name}; no later part was run"
    exit "$2"
}
trap 'stop HUP 129' HUP
trap 'stop INT 130' INT
trap 'stop TERM 143' TERM
sim_quiet_job_ends

# name N VARIABLE: sets VARIABLE to the part's name, "3/7 (CHAdeMO)", in the
# shell itself: a stop names the part at once, with no process started.
name() {
    local title=${titles[$1]} rest
    rest=${title#* }
    printf -v "$2" '%s (%s)' "${title%% *}" "${rest%%:*}"
}
# The roots kept, named before the run's last line.
kept() {
    rmdir "$run_dir" 2> /dev/null ||
        echo "--- the roots the parts kept for a look at their captures: $run_dir (remove it when done)"
}

for part_n; do
    title=${titles[$part_n]}
    printf '\n=== %s\n' "$title"
    mark=run-simulation-$$-$part_n
    name "$part_n" part_name
    read -r -a command <<< "${scripts[$part_n]}"
    # In the background, so that a signal is taken at once; SIGINT is
    # ignored there (a background shell's), the part is ended by SIGTERM.
    STATION_SIM_MARK=$mark "$here/${command[0]}" "$build" "${command[@]:1}" &
    part_pid=$!
    status=0
    sim_reap "$part_pid" || status=$?
    part_pid=""
    STATION_SIM_MARK=$mark sim_check_left "part $part_name" || [ "$status" != 0 ] || status=1
    if [ "$status" != 0 ]; then
        echo
        kept
        echo "=== FAILED: part $part_name ended with status $status; no later part was run"
        exit "$status"
    fi
done
echo
kept
echo "=== every part showed what it promises, and every process the parts started has ended ($SECONDS s)"
