# The two-board simulation: the CCS board (Halvard) and the main board
# (station-controller stand-in, then Scrivet), each in its own IPC namespace
# and its own root, joined by the relay's serial line.
#
# Usage (sourced):
#   start_two_boards BUILD_DIR [relay options]   sets CCS_ROOT MAIN_ROOT CCS_PID MAIN_PID RELAY_PID MAIN_NS
#                                                (Halvard started behind HALVARD_WRAP's words, if
#                                                any: board-root.sh's refused_line)
#                                                with WITH_MARLET=1 the CCS board also runs Marlet
#                                                against the emulated Green PHY modem, whose line
#                                                side (plc0) lies in the vehicle's network
#                                                namespace (VEHICLE_PID); with WITH_PELLION=1 the
#                                                main board runs its power side: the station
#                                                controller stand-in answering the relays and
#                                                closing the CCS outlet's relay for a session
#                                                (STATIONCTL_PID, the board's namespace MAIN_NS),
#                                                the CAN hub, the module bank feeding the CCS
#                                                outlet (its plant in MAIN_ROOT/plant, control
#                                                FIFO MAIN_ROOT/modbank.ctl) and the real Pellion
#                                                (PELLION_PID), which applies the set-point
#                                                (started behind PELLION_WRAP's words, if any:
#                                                board-root.sh's refused_writes)
#   main_power_ready                             (WITH_PELLION=1) Pellion has both modules operational
#   main_run NAME PROGRAM [ARGS]                 a program of the build in the main board's
#                                                namespace and root (output NAME.out); pid in LAST_PID
#   vehicle ARGS...                              runs a command in the vehicle's network namespace
#   ccs_shm ARGS... / main_shm ARGS...           shmtool on either board's register map
#   status_is "B B B B"                          Marlet's status word on the CCS board is this
#   configured                                   Marlet's modem configured, standing by (twice seen)
#   address_ready                                the vehicle's link-local address on plc0, past DAD
#   start_ccs_standins [ccsboard options]        the CCS board's software around Marlet (ccsboard,
#                                                present values from the link) and the output of
#                                                the power modules on the main board (ccsboard
#                                                --main-board); their output goes to ccsboard.out
#                                                in each board's root
#   start_module_progress                        the module manager's progress alone on the main
#                                                board (ccsboard --main-board --progress-only), for
#                                                a test that plays the mailbox and the output by
#                                                hand: the CCS outlet's permit asks it
#   session_by_hand                              (without Marlet, before a test arms a set-point by
#                                                hand) counts the chain's breaks from here on
#   across_breaks CHECK...                       CHECK, as a predicate for a wait; after a break of the
#                                                chain (a lapse of a lossy line) it first plays what
#                                                Marlet would: the session ends and a new one asks
#                                                its targets again (the test's session_targets, where
#                                                it has one: the break dropped them) and arms
#                                                (new_session), and fails; LAPSES counts them
#   stop_two_boards                              ends every process it started, each by its pid, and
#                                                those the boards started; exits 1 when one is still
#                                                there after (KEEP_ROOTS=1 keeps the roots)
two_boards_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$two_boards_here/board-root.sh"

start_two_boards() {
    local build=$1
    shift
    sim_mark two-boards
    TWO_BOARDS_BUILD=$build
    CCS_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/station-ccs-XXXXXX")
    MAIN_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/station-main-XXXXXX")
    make_board_root "$CCS_ROOT" "$build"
    make_board_root "$MAIN_ROOT" "$build"
    if [ "${WITH_MARLET:-0}" != 1 ]; then
        # The CCS status block is written by hand here: in Marlet's place
        # only its progress, which the supervisor's watch of the chain needs.
        place_board_program "$CCS_ROOT" "$build" Marlet MarletProgress
    fi

    # The line and the other stand-ins of hardware (the modem, the module
    # bank, the CAN hub, the vehicle) run at the highest priority: a wire or
    # a vehicle's controller is never held off the processor, and a loaded
    # test machine must not make them look as if the boards fell behind
    # (root only; elsewhere they run at the ordinary priority).
    nice -n -20 $STATION_EXEC_PREFIX "$build/bin/relay" --link-a "$CCS_ROOT/dev/ttyS2" \
        --link-b "$MAIN_ROOT/dev/ttyAMA4" "$@" > "$CCS_ROOT/relay.out" 2>&1 &
    RELAY_PID=$!
    sim_watch relay "$RELAY_PID" "$CCS_ROOT/relay.out"
    # Each start's wait is bounded by the clock; a start that did not come
    # shows in the waits after it, which say what is missing.
    relay_ready() { [ -L "$CCS_ROOT/dev/ttyS2" ] && [ -L "$MAIN_ROOT/dev/ttyAMA4" ]; }
    sim_wait 20 relay_ready > /dev/null || true

    VEHICLE_PID=
    if [ "${WITH_MARLET:-0}" = 1 ]; then
        # The powerline belongs to the vehicle: its end of the modem's line
        # lies in a network namespace of its own, so the CCS board's kernel
        # puts nothing of its own on it.
        unshare --net sleep infinity &
        VEHICLE_PID=$!
        sim_watch "the vehicle's namespace" "$VEHICLE_PID" /dev/null
        # Its own namespace: a test of the files' identity, no process started.
        vehicle_ns_ready() { [ ! "/proc/$VEHICLE_PID/ns/net" -ef "/proc/$$/ns/net" ]; }
        sim_wait 20 vehicle_ns_ready > /dev/null || true
        vehicle ip link set lo up
    fi

    STATION_ROOT=$CCS_ROOT BUILD=$build HERE=$two_boards_here WITH_MARLET=${WITH_MARLET:-0} \
    VEHICLE_PID=$VEHICLE_PID HALVARD_WRAP=${HALVARD_WRAP:-} unshare --ipc --net bash -c '
        . "$HERE/board-root.sh"
        board_eth0 192.168.1.10/24
        if [ "$WITH_MARLET" = 1 ]; then
            # The powerline modem: Marlet reaches it over SPI through a socket,
            # its line side is a TAP device of the vehicle namespace.
            nsenter --target "$VEHICLE_PID" --net nice -n -20 $STATION_EXEC_PREFIX "$BUILD/bin/GreenPhyModem" \
                --socket "$STATION_ROOT/greenphy.sock" --tap plc0 \
                --pcap "$STATION_ROOT/plc.pcap" > "$STATION_ROOT/greenphy.out" 2>&1 &
            echo $! > "$STATION_ROOT/greenphy.pid"
            sim_wait 20 test -S "$STATION_ROOT/greenphy.sock" > /dev/null || true
            nsenter --target "$VEHICLE_PID" --net ip link set plc0 up
            export GREENPHY_SPI_SOCKET="$STATION_ROOT/greenphy.sock"
        fi
        exec $HALVARD_WRAP $STATION_EXEC_PREFIX "$BUILD/bin/Halvard"' > "$CCS_ROOT/halvard.out" 2>&1 &
    CCS_PID=$!
    sim_watch Halvard "$CCS_PID" "$CCS_ROOT/halvard.out"
    MAIN_NS=
    if [ "${WITH_PELLION:-0}" = 1 ]; then
        start_main_power "$build"
        main_run scrivet "$build/bin/Scrivet"
        MAIN_PID=$LAST_PID
    else
        STATION_ROOT=$MAIN_ROOT BUILD=$build unshare --ipc bash -c '
            $STATION_EXEC_PREFIX "$BUILD/bin/stationctl" && exec $STATION_EXEC_PREFIX "$BUILD/bin/Scrivet"' \
            > "$MAIN_ROOT/scrivet.out" 2>&1 &
        MAIN_PID=$!
        sim_watch Scrivet "$MAIN_PID" "$MAIN_ROOT/scrivet.out"
    fi
    # A test writes the vehicle's values by hand only after the stand-in
    # for Marlet has cleared them at its start.
    [ "${WITH_MARLET:-0}" = 1 ] || sim_wait 60 marlet_stamps > /dev/null || true
}

# The main board's power side (WITH_PELLION=1): the station controller
# stand-in creates the map and stays, in an IPC namespace of its own that
# lives as long as it does (MAIN_NS); then the CAN hub, the module bank
# feeding the CCS outlet (a vehicle's 390-V battery behind its closed
# contactor) and Pellion.
main_run() {
    local name=$1
    shift
    STATION_ROOT=$MAIN_ROOT nsenter --target "$MAIN_NS" --ipc ${MAIN_NICE:+nice -n "$MAIN_NICE"} \
        $STATION_EXEC_PREFIX "$@" >> "$MAIN_ROOT/$name.out" 2>&1 &
    LAST_PID=$!
    MAIN_POWER_PIDS="${MAIN_POWER_PIDS:-} $LAST_PID"
    sim_watch "$(program_name "$@")" "$LAST_PID" "$MAIN_ROOT/$name.out"
}
start_main_power() {
    local build=$1
    mkfifo "$MAIN_ROOT/modbank.ctl"
    STATION_ROOT=$MAIN_ROOT unshare --ipc nice -n -20 $STATION_EXEC_PREFIX "$build/bin/stationctl" --contactors \
        > "$MAIN_ROOT/stationctl.out" 2>&1 &
    MAIN_NS=$! STATIONCTL_PID=$!
    sim_watch stationctl "$MAIN_NS" "$MAIN_ROOT/stationctl.out"
    main_map_ready() { [ ! "/proc/$MAIN_NS/ns/ipc" -ef /proc/self/ns/ipc ] && [ "$(main_shm read 2778)" = 1 ]; }
    sim_wait 20 main_map_ready > /dev/null || true
    MAIN_NICE=-20 main_run canhub "$build/bin/canhub" --dir "$MAIN_ROOT" can0
    sim_wait 20 test -S "$MAIN_ROOT/run/can/can0" > /dev/null || true
    MAIN_NICE=-20 main_run modbank "$build/bin/modbank" --modules 2 --outlet --outlet-relay 2782 --vehicle 3900 \
        --control "$MAIN_ROOT/modbank.ctl" --plant-file "$MAIN_ROOT/plant"
    # shellcheck disable=SC2086
    main_run pellion ${PELLION_WRAP:-} "$build/bin/Pellion"
    PELLION_PID=$LAST_PID
}
main_power_ready() {
    pellion_addressed "$MAIN_ROOT" && [ "$(main_shm read 89)" = 2 ] && [ "$(main_shm read 21514 u16le)" -gt 0 ]
}

ccs_shm() { nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$TWO_BOARDS_BUILD/bin/shmtool" "$@"; }
vehicle() { nsenter --target "$VEHICLE_PID" --net "$@"; }
status_is() { [ "$(ccs_shm read 2197 bytes:4)" = "$1" ]; }
# Configured and standing by: the status holds for a while (it also passes
# through 0b 00 00 00 for one pass when Marlet starts).
configured() { status_is "0b 00 00 00" && pause_s 0.3 && status_is "0b 00 00 00"; }
address_ready() { vehicle ip -6 addr show dev plc0 scope link | grep -q inet6 && ! vehicle ip -6 addr show dev plc0 | grep -q tentative; }
main_shm() { nsenter --target "${MAIN_NS:-$MAIN_PID}" --ipc $STATION_EXEC_PREFIX "$TWO_BOARDS_BUILD/bin/shmtool" "$@"; }

# A session written by hand in Marlet's place (pilot C, CurrentDemand, a
# set-point armed). A lapse of the line (no good frame for the link's lease
# at either end) breaks the chain under it: the main board withdraws the
# set-point, the CCS board sends the switch-off and no targets, and nothing
# is armed again in that charge, and the vehicle's targets are dropped. As
# Marlet's session would, the hand-written one then ends (standby,
# disarmed) until the CCS board's chain holds again and the main board has
# taken the end, and charges, asks its targets and arms again.
chain_breaks() {
    cat "$MAIN_ROOT"/Storage/SystemLog/* "$CCS_ROOT/halvard.out" 2> /dev/null |
        grep -c "set-point withdrawn\|emergency shutdown" || true
}
# The stand-in for Marlet stamps its progress once it has started; at its
# start it clears the vehicle's values and sets the status word to standby,
# as Marlet does, so a test writes them only after that. A read that fails
# (the CCS board's map not there yet) is no stamp.
marlet_stamps() {
    local stamp
    stamp=$(ccs_shm read 67648 bytes:4) && [ -n "$stamp" ] && [ "$stamp" != "00 00 00 00" ]
}
session_by_hand() {
    TWO_BOARDS_BREAKS=$(chain_breaks)
    TWO_BOARDS_ENDING=0
    LAPSES=0
}
ccs_chain_holds() { [ "$(ccs_shm read 67660)" = 0 ]; }
main_took_end() { [ "$(main_shm read 2197 bytes:4)" = "0b 00 00 00" ]; }
new_session() {
    ccs_shm write 145 0
    ccs_shm write 2197 0x0B000000 u32
    sim_wait 60 ccs_chain_holds && sim_wait 60 main_took_end || return 1
    ! declare -F session_targets > /dev/null || session_targets
    ccs_shm write 2197 0x060A0000 u32
    ccs_shm write 145 255
}
across_breaks() {
    local n
    n=$(chain_breaks)
    # A new session that did not come (the line lapsed again meanwhile) is
    # tried again at the next look.
    if [ "$n" != "$TWO_BOARDS_BREAKS" ] || [ "$TWO_BOARDS_ENDING" = 1 ]; then
        [ "$n" = "$TWO_BOARDS_BREAKS" ] || LAPSES=$((LAPSES + 1))
        TWO_BOARDS_BREAKS=$n
        TWO_BOARDS_ENDING=1
        new_session && TWO_BOARDS_ENDING=0
        return 1
    fi
    "$@"
}

# Both boards' maps there (30 s by the clock at most; a map that did not
# come shows in the waits after).
both_maps() { ccs_shm read 2160 > /dev/null && main_shm read 2160 > /dev/null; }
start_ccs_standins() {
    sim_wait 30 both_maps > /dev/null || true
    nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$TWO_BOARDS_BUILD/bin/ccsboard" --present-from-link "$@" \
        > "$CCS_ROOT/ccsboard.out" 2>&1 &
    CCSBOARD_PIDS=$!
    sim_watch "ccsboard (CCS board)" "$!" "$CCS_ROOT/ccsboard.out"
    nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$TWO_BOARDS_BUILD/bin/ccsboard" --main-board \
        > "$MAIN_ROOT/ccsboard.out" 2>&1 &
    CCSBOARD_PIDS="$CCSBOARD_PIDS $!"
    sim_watch "ccsboard (main board)" "$!" "$MAIN_ROOT/ccsboard.out"
}

start_module_progress() {
    sim_wait 30 main_shm read 2160 > /dev/null || true
    nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$TWO_BOARDS_BUILD/bin/ccsboard" --main-board --progress-only \
        > "$MAIN_ROOT/ccsboard.out" 2>&1 &
    CCSBOARD_PIDS="${CCSBOARD_PIDS:-} $!"
    sim_watch "ccsboard (main board)" "$!" "$MAIN_ROOT/ccsboard.out"
}

stop_two_boards() {   # stop_two_boards [PID...]: with the caller's own PIDs
    local left=0 own=() greenphy=""
    # What the CCS board started itself (Marlet and its driver, the modem)
    # and the vehicle end at once with the boards' programs: each wait for
    # an end is a wait for all of them.
    if [ -n "${CCS_PID:-}" ]; then
        { read -r greenphy < "$CCS_ROOT/greenphy.pid"; } 2> /dev/null || true
        # shellcheck disable=SC2207
        own=($greenphy $(pgrep -f "$CCS_ROOT/root/Marlet( |\.bin|$)" 2>/dev/null || true) ${VEHICLE_PID:-})
    fi
    # shellcheck disable=SC2086
    end_pids ${CCSBOARD_PIDS:-} ${MAIN_PID:-} ${MAIN_POWER_PIDS:-} ${CCS_PID:-} ${RELAY_PID:-} ${MAIN_NS:-} \
             ${own[@]+"${own[@]}"} "$@"
    # A Marlet that Halvard started again between the look above and its
    # own end (a row that killed Marlet) ends too.
    if [ -n "${CCS_PID:-}" ]; then
        # shellcheck disable=SC2207
        own=($(pgrep -f "$CCS_ROOT/root/Marlet( |\.bin|$)" 2>/dev/null || true))
        [ ${#own[@]} -eq 0 ] || end_pids "${own[@]}"
    fi
    sim_check_left "the two boards" || left=1
    if [ "${KEEP_ROOTS:-0}" != 1 ]; then
        rm -rf "${CCS_ROOT:-/nonexistent}" "${MAIN_ROOT:-/nonexistent}"
    fi
    [ "$left" = 0 ] || exit 1
}
