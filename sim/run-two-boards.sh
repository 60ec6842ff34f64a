#!/usr/bin/env bash
# The station simulation: both boards, each in its own IPC namespace and root,
# joined by the relay's serial line. The CCS board runs Halvard and Marlet
# (against the emulated Green PHY modem) with the CCS board's software around
# it (ccsboard); the main board runs the station controller stand-in, Scrivet
# and the power modules' output (ccsboard --main-board). It shows Marlet
# configuring its modem, a simulated vehicle matched by SLAC, the vehicle's
# kernel finding the station by SDP and the vehicle (CcsEv) charging through
# DIN SPEC 70121 from the handshake to SessionStop (without CcsEv the vehicle
# only agrees on DIN in the handshake; MARLET_PROGRAM=MarletEcho answers each
# message with its own bytes), a set-point crossing the
# board link to the main board and the output's present values coming back,
# and what the boards logged.
# Usage: run-two-boards.sh [BUILD_DIR] [relay options]
# (default relay options: 115200 baud with split writes).
# It fails (status 1, a line "FAILED: ...") when a step it shows does not
# happen: the modem configured (without Marlet: the link cycling), the
# vehicle's SLAC, charge or V2G exchange, the status words, the set-point
# crossing the link, the output's values coming back.
#   SIM_SECONDS: the longest wait for the boards to come up, and for the
#   values to cross the link without Marlet (default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true
[ $# -gt 0 ] || set -- --baud 115200 --split
seconds=${SIM_SECONDS:-60}
. "$here/two-boards.sh"
KEEP_ROOTS=${KEEP_ROOTS:-1}   # kept for a look at the captures; 0 removes them
WITH_MARLET=${WITH_MARLET:-1}
export MARLET_PROGRAM=${MARLET_PROGRAM:-Marlet}
# vehicle_run WHAT OUT COMMAND...: runs COMMAND in the vehicle's namespace,
# its output in OUT and printed line by line as it comes, and returns its
# status (how it ended, in words, in VEHICLE_HOW); like sim_run, in the
# background with its pid in SIM_RUN_PID. Meanwhile the boards' programs
# are watched (sim_watch_check WHAT), and the part fails saying WHAT when
# COMMAND has not ended within VEHICLE_SECONDS (default 180) by the clock.
# The output is read through a descriptor of its own: no process started.
vehicle_run() {
    local what=$1 out=$2 fd line="" partial="" status=0 end_at
    shift 2
    # Made here, before the command's own redirection makes it in the
    # background: the first look must find it.
    : > "$out"
    # nsenter itself, not the function `vehicle`, whose subshell would hold
    # the pid: nsenter becomes COMMAND.
    nsenter --target "$VEHICLE_PID" --net "$@" > "$out" 2>&1 &
    SIM_RUN_PID=$!
    exec {fd}< "$out"
    sim_deadline end_at "${VEHICLE_SECONDS:-180}"
    # The lines whole so far; a line not yet ended is kept for the next look.
    show_lines() {
        while IFS= read -r -u "$fd" line; do printf '%s\n' "$partial$line"; partial=""; done
        partial+=$line
    }
    while :; do
        show_lines
        process_alive "$SIM_RUN_PID" || break
        sim_watch_check "$what"
        sim_before "$end_at" || sim_fail "$what (not over within ${VEHICLE_SECONDS:-180} s)"
        pause_s 0.1
    done
    show_lines
    [ -z "$partial" ] || printf '%s\n' "$partial"
    exec {fd}<&-
    sim_reap "$SIM_RUN_PID" || status=$?
    VEHICLE_HOW=$(sim_how "$status")
    SIM_RUN_PID=
    return "$status"
}
end_part() {
    local status=$?
    sim_ending
    sim_keep_failed "$status" ${CCS_ROOT:-} ${MAIN_ROOT:-} || true
    # shellcheck disable=SC2086
    stop_two_boards ${SIM_RUN_PID:-}
}
trap end_part EXIT
sim_on_signals
start_two_boards "$build" "$@"
if [ "$WITH_MARLET" = 1 ]; then start_ccs_standins; else start_module_progress; fi
echo "CCS board root: $CCS_ROOT   main board root: $MAIN_ROOT"
main_map() { main_shm read 2160 > /dev/null; }
if [ "$WITH_MARLET" = 1 ]; then
    echo "--- waiting for Marlet to configure the modem (at most $seconds s)"
    sim_expect "$seconds" "Marlet did not configure the modem" configured
else
    echo "--- waiting for the board link to come up (at most $seconds s)"
    sim_expect "$seconds" "the main board's register map did not appear" main_map
    # As on a real board, the vehicle comes only once the board is up: the
    # stand-in for Marlet stamps its progress (at its start it clears the
    # vehicle's values, as Marlet does), Halvard takes the chain as holding
    # and the link cycles, its settings frames selecting the CCS outlet. A
    # vehicle connected while the link has brought no settings frame for its
    # lease breaks the chain, and its session gets no energy until it ends.
    link_cycles() { [ "$(ccs_shm read 67660)" = 0 ] && [ "$(ccs_shm read 475)" = 1 ]; }
    sim_expect "$seconds" "the stand-in for Marlet did not start" marlet_stamps
    sim_expect "$seconds" "the board link did not cycle with the chain holding" link_cycles
fi
# Marlet, which Halvard started (and its driver, which it forked), runs to
# the part's end: from here on an end of either fails the part.
sim_watch_started Marlet "$CCS_ROOT/root/Marlet( |\.bin|\$)" "$CCS_ROOT/halvard.out"
sim_idle_point two-boards

echo "--- CCS board: Halvard printed"
cat "$CCS_ROOT/halvard.out"
echo "--- CCS board: commands asked for and not run in the simulated root"
cat "$CCS_ROOT/commands.log" 2>/dev/null || true
if [ "$WITH_MARLET" = 1 ]; then
    echo "--- CCS board: Marlet's status word $(ccs_shm read 2197 bytes:4) (0b 00 00 00: modem configured, standing by)"
    echo "    main board's copy over the link:  $(main_shm read 2197 bytes:4)"
    if [ "$MARLET_PROGRAM" = Marlet ] && [ -x "$build/bin/CcsEv" ]; then
    echo "--- a vehicle plugs in (pilot state 4) and charges from its network namespace: SLAC, SDP,"
    echo "    then DIN SPEC 70121 from the handshake to SessionStop over the kernel's TCP"
    ccs_shm write 2160 4
    vehicle_run "the vehicle's charge did not end" "$CCS_ROOT/ccsev.out" $STATION_EXEC_PREFIX "$build/bin/CcsEv" \
        --if plc0 --demands 8 --gap-ms 200 --timeout-ms 30000 ||
        sim_fail "the vehicle's charge failed (CcsEv ended: $VEHICLE_HOW; its line above says where)"
    sim_expect 5 "Marlet's status word did not say the session was done" status_is "0a 00 00 00"
    echo "--- CCS board: Marlet's status word $(ccs_shm read 2197 bytes:4) (0a 00 00 00: session done)"
    if command -v tshark > /dev/null; then
        echo "    $(tshark -r "$CCS_ROOT/plc.pcap" -Y 'tcp.len > 0' 2>/dev/null | wc -l) V2G messages on the powerline, in $CCS_ROOT/plc.pcap"
    fi
    else
    echo "--- a vehicle plugs in (pilot state 4) and runs SLAC from its network namespace"
    ccs_shm write 2160 4
    vehicle_run "the vehicle was not matched" "$CCS_ROOT/evslac.out" $STATION_EXEC_PREFIX "$build/bin/EvSlac" \
        --if plc0 --timeout-ms 15000 || sim_fail "the vehicle was not matched (EvSlac ended: $VEHICLE_HOW)"
    sim_expect 5 "Marlet's status word did not say matched" status_is "03 00 00 00"
    echo "--- CCS board: Marlet's status word $(ccs_shm read 2197 bytes:4) (03 00 00 00: matched, address set, SDP)"
    station_mac=$(sed -n 's/.*matched with \([0-9a-f:]*\).*/\1/p' "$CCS_ROOT/evslac.out")
    [ -n "$station_mac" ] || sim_fail "the vehicle did not name the station it matched"
    if [ -n "$station_mac" ]; then
        echo "--- the vehicle's kernel asks for the station by SDP and opens the V2G connection"
        if [ "$MARLET_PROGRAM" = MarletEcho ]; then
            vehicle_run "the V2G connection did not end" "$CCS_ROOT/v2g.out" /usr/bin/python3 "$here/v2gecho/vehicle_v2g.py" \
                --if plc0 --station-mac "$station_mac" ||
                sim_fail "the V2G connection failed (the vehicle ended: $VEHICLE_HOW)"
            sim_expect 5 "Marlet's status word did not say the session was done" status_is "0a 00 00 00"
            echo "--- CCS board: Marlet's status word $(ccs_shm read 2197 bytes:4) (0a 00 00 00: session done)"
        else
            vehicle_run "the V2G connection did not end" "$CCS_ROOT/v2g.out" /usr/bin/python3 "$here/v2gecho/vehicle_v2g.py" \
                --if plc0 --station-mac "$station_mac" --handshake ||
                sim_fail "the V2G connection failed (the vehicle ended: $VEHICLE_HOW)"
            sim_expect 5 "Marlet's status word did not say the handshake was answered" status_is "06 01 00 00"
            echo "--- CCS board: Marlet's status word $(ccs_shm read 2197 bytes:4) (06 01 00 00: handshake answered)"
        fi
        if command -v tshark > /dev/null; then
            echo "--- the IPv6 frames of the capture:"
            tshark -r "$CCS_ROOT/plc.pcap" -Y ipv6 2>/dev/null | sed 's/^/    /' || true
        fi
    fi
    [ -s "$CCS_ROOT/plc.pcap" ] && echo "    powerline frames captured in $CCS_ROOT/plc.pcap"
    fi
fi

if [ "$WITH_MARLET" = 1 ]; then
    # The CCS board's software arms a set-point only within a session:
    # the charge above carried the vehicle's targets across the link.
    echo "--- the vehicle's targets crossed the link as the set-point, the output's values came back"
    echo "    (ccsboard's lines below); at SessionStop the set-point became 0 V / 0 A, the output's switch-off"
else
    # The main board offers the CCS outlet what its modules have (no stand-in
    # for them here): without them nothing is offered, and the main board
    # holds the current set-point to 0 A.
    echo "--- on the main board: the modules have 60 kW and 125 A"
    main_shm write 515 60000 u16
    main_shm write 21512 125 s16le
    echo "--- on the CCS board: the vehicle (pilot C) reports 55 % and a set-point of 100 A / 400 V is armed"
    # Pilot C and a session in CurrentDemand: the main board arms a set-point
    # only for a vehicle that takes energy, in a step that takes it.
    session_by_hand
    ccs_shm write 2160 4
    ccs_shm write 2197 0x060A0000 u32
    ccs_shm write 2174 1   # isolation tested: no GFD self-test on this set-point
    ccs_shm write 2165 55
    ccs_shm write 134 1000 u16
    ccs_shm write 146 4000 u16
    ccs_shm write 145 255
    echo "--- on the main board: the modules deliver 398 V / 57 A"
    main_shm write 2187 398 u16
    main_shm write 2196 57
    # Until the link has carried both ways, the set-point whole.
    carried() {
        [ "$(main_shm read 2165)" = 55 ] && [ "$(main_shm read 146 u16)" = 4000 ] &&
            [ "$(main_shm read 134 u16)" = 1000 ] && [ "$(main_shm read 145)" = 255 ] &&
            [ "$(ccs_shm read 2187 u16)" = 398 ] && [ "$(ccs_shm read 2196)" = 57 ]
    }
    sim_expect "$seconds" "the values did not cross the link both ways" across_breaks carried
    [ "$LAPSES" = 0 ] || echo "--- the line lapsed $LAPSES time(s): each ended the charge, and a new one armed"
fi
# The set-point mailbox: 134 (x0.1 A), 146 (x0.1 V), 145 = 255 while a new
# one is armed; 0 V / 0 A switches the output off.
amps=$(main_shm read 134 u16) volts=$(main_shm read 146 u16)
if [ "$amps" = 0 ] && [ "$volts" = 0 ]; then
    setpoint="0 V / 0 A, the output switched off"
else
    setpoint="$amps x0.1 A / $volts x0.1 V"
    [ "$(main_shm read 145)" = 255 ] && setpoint="$setpoint, armed" || setpoint="$setpoint, not armed"
fi
printf "main board: SOC %s, set-point %s\n" "$(main_shm read 2165)" "$setpoint"
printf "CCS board: EVSE present %s V / %s A, max current %s A\n" \
    "$(ccs_shm read 2187 u16)" "$(ccs_shm read 2196)" "$(ccs_shm read 2176)"
if [ "$WITH_MARLET" = 1 ]; then
    echo "--- the CCS board's software and the main board's output printed"
    cat "$CCS_ROOT/ccsboard.out" "$MAIN_ROOT/ccsboard.out" 2>/dev/null | sed 's/^/    /'
fi
echo "--- main board: Scrivet's system log"
cat "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null || true
# A charge's targets reached the main board as a set-point the output took.
if [ "$WITH_MARLET" = 1 ] && [ "$MARLET_PROGRAM" = Marlet ] && [ -x "$build/bin/CcsEv" ]; then
    grep -qE 'set-point [1-9][0-9]* V [1-9]' "$MAIN_ROOT/ccsboard.out" ||
        sim_fail "no set-point of the charge reached the main board's output"
    # And the output's values came back across the link to the vehicle.
    grep -qE 'CurrentDemandRes OK, present [1-9][0-9]* V [1-9]' "$CCS_ROOT/ccsev.out" ||
        sim_fail "the output's values did not come back: no CurrentDemand answer gave a present current"
fi
sim_watch_check "the part's programs did not run to its end"
