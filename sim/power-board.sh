# The main board's power side: the station-controller stand-in answering the
# AC contactors, the CAN hub with can0, the module bank and Pellion, in one
# IPC namespace and one simulated root.
#
# Usage (sourced):
#   start_power_board BUILD_DIR [modbank options]   sets POWER_ROOT, POWER_NS and the *_PID variables
#   power_run NAME PROGRAM [ARGS]                   starts a program of the build in the board (output in NAME.out); pid in LAST_PID;
#                                                   watched (sim_watch, with POWER_ENDS=ends for one whose end is expected)
#   power_device NAME PROGRAM [ARGS]                the same for a stand-in of hardware, at the highest priority
#   power_shm ARGS...                               shmtool on the board's register map
#   power_ctl LINE                                  a control line for the module bank
#   stop_power_board                                ends every process it started, each by its pid; exits 1
#                                                   when one is still there after (KEEP_ROOTS=1 keeps the root)
# POWER_CAN_BUSES names the hub's buses (default can0); POWER_INSULATION_MS
# how long the stand-in's CHAdeMO insulation test takes (default 1000). A
# bank feeding the outlet (--outlet) keeps its plant's state in
# $POWER_ROOT/plant. PELLION_WRAP (and chademo-board.sh's CORVANE_WRAP):
# words to start the program behind (board-root.sh's refused_writes).
power_board_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$power_board_here/board-root.sh"

power_run() {
    local name=$1 nice=()
    shift
    [ -z "${POWER_NICE:-}" ] || nice=(nice -n "$POWER_NICE")
    STATION_ROOT=$POWER_ROOT "${nice[@]}" nsenter --target "$POWER_NS" --ipc $STATION_EXEC_PREFIX "$@" \
        >> "$POWER_ROOT/$name.out" 2>&1 &
    LAST_PID=$!
    POWER_PIDS="${POWER_PIDS:-} $LAST_PID"
    sim_watch "$(program_name "$@")" "$LAST_PID" "$POWER_ROOT/$name.out" ${POWER_ENDS:-}
}
# The stand-ins of hardware (the CAN hub, the module bank, the vehicle) run
# at the highest priority, as the station's own CAN processes do: a bus or a
# vehicle's controller is never held off the processor, and a loaded test
# machine must not make them look as if the charger fell behind (root only;
# elsewhere they run at the ordinary priority).
power_device() { POWER_NICE=-20 power_run "$@"; }

power_shm() { nsenter --target "$POWER_NS" --ipc $STATION_EXEC_PREFIX "$POWER_BUILD/bin/shmtool" "$@"; }
power_ctl() { echo "$*" > "$POWER_ROOT/modbank.ctl"; }

# The board's namespace is its own (a test of the files' identity: no
# process started); the station controller stand-in has made the map.
power_ns_ready() { [ ! /proc/$POWER_NS/ns/ipc -ef /proc/self/ns/ipc ]; }
power_map_ready() { [ "$(power_shm read 2778)" = 1 ]; }

start_power_board() {
    POWER_BUILD=$1
    shift
    sim_mark power-board
    POWER_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/station-power-XXXXXX")
    make_board_root "$POWER_ROOT" "$POWER_BUILD"
    mkfifo "$POWER_ROOT/modbank.ctl"
    # The namespace lives as long as this process.
    unshare --ipc sleep infinity &
    POWER_NS=$!
    sim_watch "the board's namespace" "$POWER_NS" /dev/null
    # Each start's wait is bounded by the clock; a start that did not come
    # shows in the waits after it, which say what is missing.
    sim_wait 20 power_ns_ready > /dev/null || true
    # The station controller stand-in drives contactors and relays, which
    # switch as soon as they are told: it runs with the hardware's stand-ins.
    power_device stationctl "$POWER_BUILD/bin/stationctl" --contactors --insulation-ms "${POWER_INSULATION_MS:-1000}"
    STATIONCTL_PID=$LAST_PID
    sim_wait 20 power_map_ready > /dev/null || true
    # shellcheck disable=SC2086
    power_device canhub "$POWER_BUILD/bin/canhub" --dir "$POWER_ROOT" ${POWER_CAN_BUSES:-can0}
    CANHUB_PID=$LAST_PID
    sim_wait 20 test -S "$POWER_ROOT/run/can/can0" > /dev/null || true
    local plant=()
    case " $* " in *" --outlet "*) plant=(--plant-file "$POWER_ROOT/plant") ;; esac
    power_device modbank "$POWER_BUILD/bin/modbank" --control "$POWER_ROOT/modbank.ctl" "${plant[@]}" "$@"
    MODBANK_PID=$LAST_PID
    # shellcheck disable=SC2086
    power_run pellion ${PELLION_WRAP:-} "$POWER_BUILD/bin/Pellion"
    PELLION_PID=$LAST_PID
}

stop_power_board() {
    local left=0
    # shellcheck disable=SC2086
    end_pids ${POWER_PIDS:-} ${POWER_NS:-}
    sim_check_left "the power board" || left=1
    if [ "${KEEP_ROOTS:-0}" != 1 ] && [ -n "${POWER_ROOT:-}" ]; then rm -rf "$POWER_ROOT"; fi
    [ "$left" = 0 ] || exit 1
}
