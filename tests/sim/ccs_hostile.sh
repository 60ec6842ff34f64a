#!/usr/bin/env bash
# Vehicles that break the DIN sequence, against the two-board simulation:
# Halvard, Marlet and the CCS-board stand-in on the CCS board, Scrivet and
# the power modules' stand-in on the main board, CcsEv on the kernel's IPv6
# and TCP in its own namespace. For each misbehaviour the test reads the
# CCS board's map and the set-point the main board's output follows, not
# only the answer: a vehicle that skips the isolation test or the precharge,
# or speaks for no session or another one, gets its refusal, the session
# ends and nothing is armed; targets above the station's limits are held to
# them; impossible or negative targets are refused and leave nothing armed;
# a vehicle that closes or resets the connection mid-charge has the ready
# flag, the targets and the set-point gone within a bound measured from its
# FIN or RST. A vehicle that does not wait for the station gets no energy:
# it may not go on after an Ongoing authorisation or cable check, its stop
# without DC parameters stops, its pilot leaving C from the cable check on
# ends the session, its pre-charge current is held to 2 A, undecodable
# messages do not hold the session open, and its stream is answered message
# by message or refused with a close.
#
# Reactions are timed from one sampler per board (map_sampler.py in the
# board's IPC namespace, reading the map every 3 ms with time stamps), never
# by starting a tool per reading.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../sim/two-boards.sh"
. "$here/ccs-samples.sh"
stop_all() {
    stop_samplers
    stop_two_boards
}
trap stop_all EXIT
WITH_MARLET=1 MARLET_PROGRAM=Marlet start_two_boards "$build" --baud 115200

. "$here/wait-until.sh"

wait_until 40 "modem configured" configured
wait_until 10 "the vehicle's link-local address" address_ready
start_ccs_standins --auth-ms 200 --isolation-ms 300

# The samplers: on the CCS board the pilot, the ready flag, the targets and
# the set-point; on the main board the ready flag, the targets and the
# set-point its output follows. Columns after the time stamp, in order:
#   ccs.samples:  pilot ready volts amps set_amps(0.1 A) set_volts(0.1 V)
#   main.samples: ready volts amps set_amps set_volts
CCS_SAMPLES=$CCS_ROOT/ccs.samples MAIN_SAMPLES=$MAIN_ROOT/main.samples
start_sampler "$CCS_PID" "$CCS_SAMPLES" 2160 2189 2184:u16 2186 134:u16 146:u16
start_sampler "$MAIN_PID" "$MAIN_SAMPLES" 2189 2184:u16 2186 134:u16 146:u16
wait_until 30 "both samplers reading" eval '[ -s "$CCS_SAMPLES" ] && [ -s "$MAIN_SAMPLES" ]'
# A bound for a reaction that takes the program one pass, a tick of the CCS
# board and the link's frame: wide enough for the sanitizers and qemu-arm on
# a loaded machine, yet one that tells 100 ms from seconds.
reaction_bound_ms=$([ -z "${STATION_EXEC_PREFIX:-}" ] && echo 3000 || echo 10000)

. "$here/ccs-vehicle.sh"
unplug() {
    ccs_shm write 2160 0
    wait_until 40 "standing by after vehicle $1" configured
}
show_state() {
    echo "CCS board: ready $(ccs_shm read 2189) targets $(ccs_shm read 2184 u16) V $(ccs_shm read 2186) A," \
         "set-point $(ccs_shm read 134 u16)/$(ccs_shm read 146 u16) armed $(ccs_shm read 145), status $(ccs_shm read 2197 bytes:4)"
    echo "main board: set-point $(main_shm read 134 u16)/$(main_shm read 146 u16) armed $(main_shm read 145)," \
         "ready $(main_shm read 2189) targets $(main_shm read 2184 u16) V $(main_shm read 2186) A"
    tail -n 5 "$CCS_ROOT"/ccsev-*.out "$CCS_ROOT/ccsboard.out" "$MAIN_ROOT/ccsboard.out" 2> /dev/null || true
    echo "--- what the boards' programs said last:"
    tail -n 10 "$CCS_ROOT/halvard.out" 2> /dev/null || true
    grep -hv "NG$" "$MAIN_ROOT"/Storage/SystemLog/* 2> /dev/null | tail -n 10 || true
}
said() { grep -q "$2" "$CCS_ROOT/ccsev-$1.out" || { echo "FAIL vehicle $1 did not print: $2"; show_state; exit 1; }; }
ccs_is() { [ "$(ccs_shm read "$1" "${3:-u8}")" = "$2" ]; }
main_is() { [ "$(main_shm read "$1" "${3:-u8}")" = "$2" ]; }
# Nothing armed: no ready flag and no targets on the CCS board, and the main
# board's output set-point at 0 V 0 A.
nothing_armed() {
    ccs_is 2189 0 && ccs_is 2184 0 u16 && ccs_is 2186 0 && main_is 146 0 u16 && main_is 134 0 u16
}
# A vehicle refused with CODE at REQ: the session ended, nothing armed.
refused() {
    local n=$1 req=$2 code=$3
    shift 3
    start_vehicle "$n" "$@"
    vehicle_done "$n"
    said "$n" "${req}Res $code"
    said "$n" "the station closed the connection"
    # The CCS board's software and the link take their passes to follow the
    # session's end (timed in the connection-loss cases below).
    wait_until 10 "vehicle $n: nothing stays armed" nothing_armed
    # The station closed the connection: the link's phase "done".
    status_is "0a 00 00 00" || { echo "FAIL vehicle $n: the status word does not say the session ended"; show_state; exit 1; }
    echo "ok   vehicle $n: $req answered $code, the session ended with nothing armed"
    unplug "$n"
}

# No energy before the isolation test and the precharge, whatever the ID.
refused 1 PowerDelivery FAILED_SequenceError --power-delivery-after supportedAppProtocol
refused 2 PowerDelivery FAILED_SequenceError --power-delivery-after ChargeParameterDiscovery
said 2 "ChargeParameterDiscoveryRes OK"
# The ID of no session, and the last session's.
refused 3 ServiceDiscovery FAILED_UnknownSession --session-id zero
stale=$(sed -n 's/.*SessionSetupRes OK_NewSessionEstablished, SessionID \([0-9a-f]*\),.*/\1/p' "$CCS_ROOT/ccsev-2.out")
[ ${#stale} = 16 ] || { echo "FAIL no session ID in vehicle 2's output"; exit 1; }
refused 4 ServiceDiscovery FAILED_UnknownSession --session-id "$stale"
# Targets no DC vehicle can mean, and a negative one.
refused 5 CurrentDemand FAILED_WrongChargeParameter --demands 3 --demand-voltage 32767e3 \
    --refused CurrentDemand:FAILED_WrongChargeParameter
refused 6 CurrentDemand FAILED_WrongChargeParameter --demands 3 --target-current -5 \
    --refused CurrentDemand:FAILED_WrongChargeParameter

# Targets above the station's present limits are held to them, in the map
# and in the set-point the main board's output follows. The current limit
# follows what the modules can give at the moment: it is read with the targets.
max_volts=$(ccs_shm read 2178 u16)
held_amps() {   # the current the present limits allow at the voltage limit
    local max_amps max_kw
    max_amps=$(ccs_shm read 2176)
    max_kw=$(ccs_shm read 2177)
    echo $((max_amps * max_volts > max_kw * 1000 ? max_kw * 1000 / max_volts : max_amps))
}
held() { ccs_is 2184 "$max_volts" u16 && ccs_is 2186 "$(held_amps)" && ccs_is 2189 1; }
start_vehicle 7 --demands 1000000 --gap-ms 100 --max-voltage 1000 --demand-voltage $((max_volts + 100)) \
    --target-current 300
wait_until 60 "targets held to ${max_volts} V and the present current limit ($(held_amps) A) in the CCS map" held
followed() { held && main_is 146 $((max_volts * 10)) u16 && main_is 134 $(($(ccs_shm read 2186) * 10)) u16; }
wait_until 20 "the main board's set-point at the held targets" followed
wait_until 20 "the answers say the limits are achieved" \
    grep -q "CurrentDemandRes OK, .*limit achieved: voltage current" "$CCS_ROOT/ccsev-7.out"
kill -USR1 "$VEHICLE_RUN"
vehicle_done 7
said 7 "SessionStopReq -> SessionStopRes OK"
# The last vehicles were authorised and tested; this one still waited for
# its own authorisation.
said 7 "ContractAuthenticationReq -> ContractAuthenticationRes OK, Ongoing"
unplug 7

# Gone mid-charge without a word: the session ends at once.
for how in close reset; do
    n=$([ "$how" = close ] && echo 8 || echo 9)
    start_vehicle "$n" --demands 1000000 --gap-ms 100 --target-voltage 400 --target-current 50 --drop-after 1000000 "$how"
    wait_until 60 "vehicle $n charging: the set-point on the main board" \
        eval 'ccs_is 2189 1 && main_is 146 4000 u16 && main_is 134 500 u16'
    kill -USR1 "$VEHICLE_RUN"
    vehicle_done "$n"
    word=$([ "$how" = close ] && echo closed || echo reset)
    at=$(sed -n "s/.*connection $word at \([0-9]*\)\.\([0-9]*\)$/\1\2/p" "$CCS_ROOT/ccsev-$n.out")
    [ -n "$at" ] || { echo "FAIL vehicle $n did not say when it dropped the connection"; exit 1; }
    # From the samples: the CCS board's ready flag and targets, then the
    # main board's set-point.
    ready_gone= setpoint_gone=
    wait_until 30 "vehicle $n: ready flag and targets gone on the CCS board" \
        eval 'ready_gone=$(sample_when "$CCS_SAMPLES" "$at" "\$3 == 0 && \$4 == 0 && \$5 == 0")'
    wait_until 30 "vehicle $n: the main board's set-point gone" \
        eval 'setpoint_gone=$(sample_when "$MAIN_SAMPLES" "$at" "\$5 == 0 && \$6 == 0")'
    status_is "06 0c 00 00" || { echo "FAIL vehicle $n: the status word does not say the session ended"; show_state; exit 1; }
    # None of the vehicle's values is left for the next one.
    ccs_is 2165 0 && ccs_is 2168 0 u16 && ccs_is 2191 0 \
        || { echo "FAIL vehicle $n: its values stay in the map"; show_state; exit 1; }
    ready_ms=$((ready_gone - at)) setpoint_ms=$((setpoint_gone - at))
    limit_ms=$reaction_bound_ms
    [ "$setpoint_ms" -le "$limit_ms" ] \
        || { echo "FAIL vehicle $n: the set-point went ${setpoint_ms} ms after the $how"; show_state; exit 1; }
    echo "ok   vehicle $n: ${how} mid-charge: ready flag and targets seen gone after ${ready_ms} ms," \
         "the main board's set-point after ${setpoint_ms} ms (bound ${limit_ms} ms)"
    unplug "$n"
done

# --- A vehicle that does not wait for the station.
# Each refusal below must come before any energy: the samples of the
# vehicle's whole run show no target and no set-point on either board.
no_energy_since() {
    local n=$1 from=$2 to
    to=$(now_ms)
    [ "$(sample_most "$CCS_SAMPLES" "$from" "$to" 4)" = 0 ] && [ "$(sample_most "$MAIN_SAMPLES" "$from" "$to" 6)" = 0 ] ||
        { echo "FAIL vehicle $n: a target or set-point stood during its run"; show_state; exit 1; }
}
# Not waiting for the authorisation: ChargeParameterDiscovery refused.
from=$(now_ms)
refused 10 ChargeParameterDiscovery FAILED_SequenceError --impatient ContractAuthentication
said 10 "going on after ContractAuthenticationRes Ongoing without waiting"
no_energy_since 10 "$from"
# Not waiting for the isolation test: PreCharge refused, no output.
from=$(now_ms)
refused 11 PreCharge FAILED_SequenceError --impatient CableCheck
said 11 "going on after CableCheckRes Ongoing without waiting"
no_energy_since 11 "$from"

# A stop without DC parameters stops: the CurrentDemand after it is refused.
refused 12 CurrentDemand FAILED_SequenceError --demands 5 --bare-stop
said 12 "PowerDeliveryReq -> PowerDeliveryRes OK"

# Pre-charge at 100 A asked: held to 2 A in the map and in the set-point of
# both boards, while the answers report the station's present voltage. Then
# the pilot goes to B in the middle of it: the session ends, the targets and
# the set-point go within the bound, counted from the pilot's change.
from=$(now_ms)
start_vehicle 13 --precharges 1000000 --gap-ms 100 --target-voltage 400 --precharge-current 100 --until-closed
precharging() { ccs_is 2184 400 u16 && main_is 146 4000 u16; }
wait_until 60 "vehicle 13 precharging: 400 V on the main board's set-point" precharging
wait_until 20 "vehicle 13: the answers report the present voltage rising" \
    grep -q "PreChargeRes OK, present [1-9]" "$CCS_ROOT/ccsev-13.out"
most_ccs=$(sample_most "$CCS_SAMPLES" "$from" "$(now_ms)" 5)
most_main=$(sample_most "$MAIN_SAMPLES" "$from" "$(now_ms)" 5)
[ "$most_ccs" -le 2 ] && [ "$most_main" -le 20 ] ||
    { echo "FAIL vehicle 13: pre-charge at ${most_ccs} A in the CCS map, set-point ${most_main} (0.1 A)"; show_state; exit 1; }
echo "ok   vehicle 13: pre-charge at 100 A asked held to ${most_ccs} A in the map, ${most_main} x 0.1 A on the main board"
ccs_shm write 2160 3
pilot_at= gone_at=
wait_until 10 "the pilot's change in the samples" eval 'pilot_at=$(sample_when "$CCS_SAMPLES" "$from" "\$2 == 3")'
wait_until 30 "vehicle 13: the main board's set-point gone after the pilot left C" \
    eval 'gone_at=$(sample_when "$MAIN_SAMPLES" "$pilot_at" "\$5 == 0 && \$6 == 0")'
ccs_gone=$(sample_when "$CCS_SAMPLES" "$pilot_at" '$4 == 0 && $5 == 0')
vehicle_done 13
said 13 "the station closed the connection instead of answering PreChargeReq"
pilot_ms=$((gone_at - pilot_at))
[ "$pilot_ms" -le "$reaction_bound_ms" ] ||
    { echo "FAIL vehicle 13: the set-point went ${pilot_ms} ms after the pilot left C"; show_state; exit 1; }
echo "ok   vehicle 13: pilot B during pre-charge: targets gone after $((ccs_gone - pilot_at)) ms," \
     "the main board's set-point after ${pilot_ms} ms (bound ${reaction_bound_ms} ms)"
unplug 13

# Two CurrentDemand requests in one segment: both answered, in order; the
# charge goes on to its end.
start_vehicle 14 --demands 4 --two-in-one CurrentDemand
vehicle_done 14
said 14 "CurrentDemandReq twice at once"
said 14 "SessionStopReq -> SessionStopRes OK"
echo "ok   vehicle 14: two requests in one segment both answered"
unplug 14

# A V2GTP header 5 bytes shorter than its message: refused, the connection
# closed, nothing armed.
start_vehicle 15 --short-header ServiceDiscovery
vehicle_done 15
said 15 "the station closed the connection (the V2GTP length disagreed"
wait_until 10 "vehicle 15: nothing stays armed" nothing_armed
echo "ok   vehicle 15: a header that disagrees with its message ended the session"
unplug 15

# Mid-charge only undecodable messages, one every 19 s: 60 s after the last
# valid request the session ends and the station closes the connection, and
# the set-point goes with it, not before. A break of the chain in that
# minute (a program of the path held off past its lease on a loaded
# machine: its watcher takes it as hung and cuts, as it must) ends the
# energy before the session's time: the vehicle runs again, at most twice,
# and the row is judged on a minute no break came in.
breaks() {   # the breaks of the chain both boards said so far
    cat "$CCS_ROOT/halvard.out" "$MAIN_ROOT"/Storage/SystemLog/* 2> /dev/null |
        grep -E 'EVSE status emergency shutdown|CCS energy permit broken' || true
}
for try in 1 2 3; do
    seen=$(breaks | wc -l)
    start_vehicle 16 --demands 1000000 --gap-ms 100 --target-voltage 400 --target-current 50 --junk-after 5 \
        --junk-every-ms 19000
    vehicle_done 16
    valid_at=$(sed -n 's/.*last valid request answered at \([0-9]*\)\.\([0-9]*\);.*/\1\2/p' "$CCS_ROOT/ccsev-16.out")
    closed_at=$(sed -n 's/.*the station closed the connection at \([0-9]*\)\.\([0-9]*\),.*/\1\2/p' "$CCS_ROOT/ccsev-16.out")
    [ -n "$valid_at" ] && [ -n "$closed_at" ] || { echo "FAIL vehicle 16 did not say when"; exit 1; }
    # The set-point goes a pass of each board's software after the close the
    # vehicle has already seen: waited for in the samples.
    wait_until 30 "vehicle 16: the main board's set-point gone" \
        sample_when "$MAIN_SAMPLES" "$valid_at" '$5 == 0 && $6 == 0' > /dev/null
    gone_at=$(sample_when "$MAIN_SAMPLES" "$valid_at" '$5 == 0 && $6 == 0')
    closed_ms=$((closed_at - valid_at)) gone_ms=$((gone_at - valid_at))
    broke=$(breaks | tail -n +$((seen + 1)))
    [ "$gone_ms" -lt 59000 ] && [ -n "$broke" ] && [ "$try" -lt 3 ] || break
    echo "     vehicle 16: the set-point went ${gone_ms} ms after the last valid request with a break of the chain" \
         "(run again):"
    sed 's/^/       /' <<< "$broke"
    unplug 16
done
[ "$closed_ms" -ge 59000 ] && [ "$closed_ms" -le $((60000 + reaction_bound_ms)) ] &&
    [ "$gone_ms" -ge 59000 ] && [ "$gone_ms" -le $((60000 + reaction_bound_ms)) ] ||
    { echo "FAIL vehicle 16: closed ${closed_ms} ms, set-point gone ${gone_ms} ms after the last valid request"
      [ -z "$broke" ] || { echo "the chain broke in that minute:"; echo "$broke"; }
      show_state; exit 1; }
echo "ok   vehicle 16: undecodable messages: set-point gone ${gone_ms} ms and the connection closed ${closed_ms} ms" \
     "after the last valid request"
unplug 16
