# The main board's CHAdeMO outlet on its power path: the power board of
# power-board.sh (station-controller stand-in, CAN hub, module bank and
# Pellion) with can1 on the hub and the module bank feeding the outlet, so
# modules, output relay, the vehicle's battery and its contactor are one
# physical model. Sessions run one at a time: a vehicle (chademo-ev) plugs
# in and a new Corvane process runs the session, as the station starts one.
#
# Usage (sourced):
#   start_chademo_board BUILD_DIR        the board, its modules addressed and operational
#   chademo_session_start NAME [chademo-ev options]
#                                        plugs a vehicle in and starts Corvane (EV_PID, CORVANE_PID);
#                                        output in ev-NAME.out and corvane-NAME.out of the root
#   chademo_session_end LIMIT            waits up to LIMIT s for the vehicle to leave and the
#                                        session to end; 1 when they did not. The vehicle's exit
#                                        status in EV_STATUS, Corvane's in CORVANE_STATUS.
#   chademo_session_waiting              starts Corvane with no vehicle: it waits for its plug
#   corvane_pids                         the Corvane processes of this root
#   chademo_shm ARGS...                  shmtool on the board's register map
# While it waits it calls `chademo_each_pass` when the caller defines one.
# The vehicle and Corvane are watched as programs whose end is expected
# (sim_watch ... ends): a part that calls sim_watch_check in its
# chademo_each_pass fails at once when one is killed, crashes or ends with
# a status other than 0.
# Session start and end times go to $POWER_ROOT/sessions, one line each.
chademo_board_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$chademo_board_here/power-board.sh"

chademo_shm() { power_shm "$@"; }

# By their command line: under the emulator a process is named after it.
corvane_pids() {
    local p
    for p in $(pgrep -f "(^|[ /])Corvane( |$)" || true); do
        # A process may end between the listing and the read: the read's
        # error is its own redirection's, silenced with it.
        { grep -qzxF "STATION_ROOT=$POWER_ROOT" "/proc/$p/environ"; } 2>/dev/null && echo "$p"
    done
    return 0
}

# CHADEMO_POLL_PAUSE: the pause between two looks (default 0.1 s); a test
# that runs many boards at once looks less often.
chademo_pass() {
    if declare -F chademo_each_pass > /dev/null; then chademo_each_pass; fi
    pause_s "${CHADEMO_POLL_PAUSE:-0.1}"
}

# chademo_poll LIMIT COMMAND...: 0 once COMMAND succeeds, 1 after LIMIT s
# by the clock.
chademo_poll() {
    local end_at
    sim_deadline end_at "$1"
    shift
    while :; do
        "$@" 2>/dev/null && return 0
        sim_before "$end_at" || return 1
        chademo_pass
    done
}

start_chademo_board() {
    POWER_CAN_BUSES="can0 can1" start_power_board "$1" --modules 2 --outlet
    chademo_poll 10 test -S "$POWER_ROOT/run/can/can1" || { echo "chademo board: no can1 on the hub"; return 1; }
    # Operational once both modules are addressed and have their parameters
    # (byte 89) and Pellion, done with their start, reads the power they can
    # give (21514). A loaded machine may make Pellion's address run miss a
    # window and start again: the wait is for the state, its bound only for
    # a board that never gets there.
    chademo_poll 120 chademo_operational ||
        { echo "chademo board: the modules did not become operational"; return 1; }
}
chademo_operational() {
    pellion_addressed "$POWER_ROOT" && [ "$(chademo_shm read 89)" = 2 ] && [ "$(chademo_shm read 21514 u16le)" -gt 0 ]
}

chademo_logged() { cat "$POWER_ROOT"/Storage/SystemLog/* 2>/dev/null | grep -q -- "$1"; }
chademo_plugged() { [ "$(cat "$POWER_ROOT/sys/class/gpio/gpio46/value" 2>/dev/null)" = 0 ]; }
chademo_gone() { ! kill -0 "$1" 2>/dev/null; }

chademo_session_start() {
    local name=$1
    shift
    printf '%s ' "$(date +%s.%N)" >> "$POWER_ROOT/sessions"
    POWER_ENDS=ends power_device "ev-$name" "$POWER_BUILD/bin/chademo-ev" --plant "$POWER_ROOT/modbank.ctl" "$@"
    EV_PID=$LAST_PID
    chademo_poll 30 chademo_plugged || { echo "chademo board: $name: the vehicle did not plug in"; return 1; }
    # shellcheck disable=SC2086
    POWER_ENDS=ends power_run "corvane-$name" ${CORVANE_WRAP:-} "$POWER_BUILD/bin/Corvane"
    CORVANE_PID=$LAST_PID
}

# A session waiting for its plug, with no vehicle at the outlet (its
# proximity line high), as the station keeps one while it is idle: a
# Corvane process of its own (CORVANE_PID).
chademo_session_waiting() {
    mkdir -p "$POWER_ROOT/sys/class/gpio/gpio46"
    printf '1\n' > "$POWER_ROOT/sys/class/gpio/gpio46/value"
    power_run corvane-waiting "$POWER_BUILD/bin/Corvane"
    CORVANE_PID=$LAST_PID
}

chademo_session_end() {
    local limit=$1
    chademo_poll "$limit" chademo_gone "$EV_PID" || return 1
    chademo_poll 30 chademo_gone "$CORVANE_PID" || return 1
    date +%s.%N >> "$POWER_ROOT/sessions"
    EV_STATUS=0
    sim_reap "$EV_PID" || EV_STATUS=$?
    CORVANE_STATUS=0
    sim_reap "$CORVANE_PID" || CORVANE_STATUS=$?
}
