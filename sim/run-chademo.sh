#!/usr/bin/env bash
# A CHAdeMO charge on the main board's power path (sim/chademo-board.sh):
# Pellion and a bank of two modules feeding the outlet, the station
# controller stand-in, the CAN hub with can0 and can1, and for each protocol
# path a vehicle (chademo-ev) that plugs in, charges at 30 A into its
# battery and ends normally, each session run by a new Corvane process. It
# prints the steps of each session as they pass, the vehicle's own verdict
# and where the captures and logs are. It fails (status 1, a line
# "FAILED: ...") when a session does not end normally: at once when a
# program of the board ends otherwise than as expected (Corvane or the
# vehicle killed, crashed or ending with a status other than 0, another
# program ending at all), whatever the vehicle saw.
# Usage: run-chademo.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
. "$here/chademo-board.sh"
KEEP_ROOTS=${KEEP_ROOTS:-1}   # kept for a look at the captures; 0 removes them
end_part() {
    local status=$?
    sim_ending
    sim_keep_failed "$status" ${POWER_ROOT:-} || true
    stop_power_board
}
trap end_part EXIT
sim_on_signals

# The steps as they pass: the vehicle's (chademo-ev --steps) and the lines
# Corvane writes to the system log, each printed once; and at each pass the
# programs of the board watched (sim_watch_check): one that ends otherwise
# than as expected fails the part at once, saying what `step` waited for.
# The files are read by the shell itself (no process started at each pass);
# a line not yet ended waits for the next pass.
print_new() {   # FILES SHOWN-COUNT PREFIX: prints the lines past SHOWN-COUNT; the new count in `printed`
    local f line all=() lines
    # shellcheck disable=SC2086 # FILES may be a pattern
    for f in $1; do
        [ -f "$f" ] || continue
        mapfile lines < "$f"
        [ ${#lines[@]} -eq 0 ] || [[ ${lines[-1]} == *$'\n' ]] || unset 'lines[-1]'
        all+=(${lines[@]+"${lines[@]}"})
    done
    for line in ${all[@]+"${all[@]:$2}"}; do printf '%s%s' "$3" "$line"; done
    printed=${#all[@]}
}
name="" step="the CHAdeMO board did not come up"
chademo_each_pass() {
    if [ -n "$name" ]; then
        print_new "$POWER_ROOT/ev-$name.out" "$shown_ev" "  vehicle  "
        shown_ev=$printed
        print_new "$POWER_ROOT/Storage/SystemLog/*" "$shown_log" "  log      "
        shown_log=$printed
    fi
    sim_watch_check "$step"
}

start_chademo_board "$build" || sim_fail "$step"
echo "CHAdeMO board root: $POWER_ROOT"
echo "modules operational: $(chademo_shm read 89), $(chademo_shm read 515 u16) W available"
if [ -n "${SIM_IDLE_HOLD:-}" ]; then chademo_session_waiting; fi
sim_idle_point chademo

print_new "$POWER_ROOT/Storage/SystemLog/*" 2147483647 ""
shown_log=$printed
for path in "2 1.x" "1 0.9"; do
    set -- $path
    echo "--- protocol $2: a vehicle asking for 30 A at 400 V charges for 4 s"
    name=v$1 shown_ev=0 step="protocol $2: the session did not start"
    chademo_session_start "$name" --protocol "$1" --charge-ms 4000 --steps || sim_fail "$step"
    step="protocol $2: the session did not end normally"
    chademo_session_end 60 || { chademo_each_pass; sim_fail "protocol $2: the session did not end; see $POWER_ROOT"; }
    # The vehicle and Corvane have ended: each as it should, or the part
    # fails here, whatever the vehicle saw.
    chademo_each_pass
    [ -z "$(corvane_pids)" ] || sim_fail "protocol $2: Corvane processes left: $(corvane_pids)"
    echo "  session ended: the vehicle left, no Corvane process remains"
    [ "$EV_STATUS" = 0 ] && [ "$CORVANE_STATUS" = 0 ] ||
        sim_fail "protocol $2: the vehicle ended with status $EV_STATUS, Corvane with $CORVANE_STATUS"
    echo "  the vehicle's checks held, Corvane ended with status 0"
    echo "  set-points left at $(chademo_shm read 146 u16) x0.1 V / $(chademo_shm read 134 u16) x0.1 A"
done
echo "--- can1: $POWER_ROOT/can1.pcap, can0: $POWER_ROOT/can0.pcap, both in $POWER_ROOT/candump.log"
sim_watch_check "the part's programs did not run to its end"
