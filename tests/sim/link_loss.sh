#!/usr/bin/env bash
# Both boards mid-charge over the relay (115200 baud, writes split into
# random pieces), the line cut, flooded and fed stray firmware commands from
# outside. One sampler per board (mapsample, inside the board's IPC
# namespace, every 5 ms, time-stamped on the monotonic clock the relay
# stamps its cuts and floods with) records both maps; every reaction is
# timed from its cause:
# - the main board withdraws the CCS set-point (0 A, 0 V) and raises alarm
#   312 bit 0x20 within its lease of good status frames (600 ms), and its output
#   (the power modules' stand-in) falls to 0 V;
# - the CCS board has the vehicle answered EVSE_EmergencyShutdown (its
#   chain-broken byte 67660 = 1; 2175 is the board's own and untouched)
#   within its lease of good settings frames (600 ms);
# - after the line is joined again nothing is armed in the charge the loss
#   broke; once that session has ended and the CCS board's set-point was
#   off, a new charge's set-point is armed, never the one from before;
# - a loader start or a raw-image command with a vehicle connected neither
#   reboots nor holds the CCS board; a push asked for mid-charge waits until
#   the vehicle has gone;
# - a raw-image command followed by nothing but the master's polls is given
#   up, and the link comes back.
# The figures ("link loss: ...") go to docs/board-link.md.
# Usage: link_loss.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../sim/two-boards.sh"
. "$here/samples.sh"
SAMPLER_PIDS=
finish() {
    end_samplers
    CCSBOARD_PIDS=${MODULES_PID:-} stop_two_boards
}
trap finish EXIT
start_two_boards "$build" --baud 115200 --split --seed 43

. "$here/wait-until.sh"
show_state() {
    echo "--- Halvard:"; tail -n 30 "$CCS_ROOT/halvard.out" || true
    echo "--- CCS board commands:"; cat "$CCS_ROOT/commands.log" 2>/dev/null || true
    echo "--- Scrivet:"; tail -n 30 "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null || true
    echo "--- relay:"; cat "$CCS_ROOT/relay.out" || true
    echo "--- main sampler (last):"; tail -n 15 "$MAIN_ROOT/sample.out" || true
    echo "--- CCS sampler (last):"; tail -n 15 "$CCS_ROOT/sample.out" || true
}
is() { [ "$("$1" read "${@:3}")" = "$2" ]; }
fail() { echo "FAIL $*"; show_state; exit 1; }
logged() { grep -qF -- "$1" "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null; }
no_reboot() { ! grep -q reboot "$CCS_ROOT/commands.log" 2>/dev/null; }

wait_until 30 "link cycles" is ccs_shm 1 475

# The power modules' stand-in on the main board: it applies every armed
# set-point and reports the output it gives (2187).
nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/ccsboard" --main-board --tick-ms 20 \
    > "$MAIN_ROOT/ccsboard.out" 2>&1 &
MODULES_PID=$!

# The samplers. Main board: current and voltage set-point, arming byte, alarm
# byte 312, output voltage, SOC, EV target voltage. CCS board: chain broken
# (EVSE_EmergencyShutdown for the session), CCS selected, present voltage
# and current.
nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    134:u16 146:u16 145 312 2187:u16 2165 2184:u16 > "$MAIN_ROOT/sample.out" 2>&1 &
SAMPLER_PIDS=$!
nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    67660 475 2187:u16 2196 > "$CCS_ROOT/sample.out" 2>&1 &
SAMPLER_PIDS="$SAMPLER_PIDS $!"
wait_until 30 "main board sampler running" file_has "$MAIN_ROOT/sample.out" "mapsample: running"
wait_until 30 "CCS board sampler running" file_has "$CCS_ROOT/sample.out" "mapsample: running"

# COND (awk, over the fields $2...) holds on the latest line of SAMPLE.
now_is() {
    awk '/^mapsample/ { next } { last = $0 } END { if (last == "") exit 1; $0 = last; exit !('"$2"') }' "$1"
}
# A charge in CurrentDemand: pilot C, isolation tested (no GFD self-test),
# 100.0 A at 400.0 V armed by the CCS board.
charge() {   # charge AMPS_TENTHS VOLTS_TENTHS
    ccs_shm write 145 0
    ccs_shm write 134 "$1" u16
    ccs_shm write 146 "$2" u16
    ccs_shm write 145 255
}
# A starting Halvard takes the session it finds as one the chain broke
# under, until its first look at a chain that holds with no session running
# (a slow build's start on a loaded machine takes seconds): a charge begun
# before that arms nothing. The charge begins once the CCS board's word to
# the session says the chain holds.
wait_until 60 "the chain holds on the CCS board after its start" now_is "$CCS_ROOT/sample.out" '$2 == 0'
# A program of the path held off past its lease (a sanitized or emulated
# one on a loaded machine) breaks the chain as a cut does, outside the
# losses the test makes: where a wait for the charge sees such a break, the
# session ends and a new one arms again (across_breaks), and the closing
# line says how many there were. The losses themselves are timed from their
# own cause.
session_targets() { ccs_shm write 2184 400 u16; }
session_by_hand
ccs_shm write 2174 1
ccs_shm write 2160 4
ccs_shm write 2165 50
session_targets
ccs_shm write 2197 0x060A0000 u32
charge 1000 4000
wait_until 60 "set-point armed on the main board" across_breaks is main_shm 4000 146 u16
wait_until 60 "the modules' output at 400 V" across_breaks is main_shm 400 2187 u16
lapses=0

# Whether COND has held since T (for wait_until, which runs it anew each time).
held_since() { [ "$(delay "$@")" != never ]; }
# The relay's time stamp of its Nth line saying TEXT.
relay_event() {   # relay_event TEXT N
    local n
    for n in $(seq 1 100); do
        local t
        t=$(grep "^relay: $1 at" "$CCS_ROOT/relay.out" | sed -n "${2}p" | sed 's/.* at \([0-9]*\) ms$/\1/')
        if [ -n "$t" ]; then echo "$t"; return 0; fi
        pause_s 0.05
    done
    return 1
}
within() {   # within WHAT MS BOUND
    [ "$2" != never ] || fail "$1: never"
    [ "$2" -le "$3" ] || fail "$1 after $2 ms (bound $3 ms)"
    echo "ok   $1 after $2 ms"
}

# The lease (600 ms), checked every 20 ms; the last good frame came up to
# one cycle before the event. The bound leaves room for the sanitizer build
# and an emulated one on a loaded machine; the 1-s bound of the chain's
# fault table holds in the native build (chain_faults.sh).
bound=2500
cuts=0
floods=0
results=""
# One loss: EVENT is "cut" or "flood", held for SECONDS; during it the CCS
# board's writer lowers its set-point to AMPS/VOLTS, which is what must be
# armed once the link is back.
loss() {   # loss EVENT SECONDS AMPS VOLTS
    local event=$1 secs=$2 amps=$3 volts=$4 t0 t1 withdrawn alarm off status
    # The charge before it delivers: its output stands at its voltage.
    is main_shm $((LAST_VOLTS / 10)) 2187 u16 || wait_until 60 "$event: the output at its voltage before it" \
        across_breaks is main_shm $((LAST_VOLTS / 10)) 2187 u16
    lapses=$((lapses + LAPSES))
    if [ "$event" = cut ]; then
        kill -USR2 "$RELAY_PID"; cuts=$((cuts + 1)); t0=$(relay_event "line cut" "$cuts")
    else
        kill -HUP "$RELAY_PID"; floods=$((floods + 1)); t0=$(relay_event "flood on" "$floods")
    fi
    charge "$amps" "$volts"
    wait_until 10 "$event: main board alarm raised" held_since "$MAIN_ROOT/sample.out" "$t0" '$5 % 64 >= 32'
    wait_until 10 "$event: CCS board emergency shutdown" held_since "$CCS_ROOT/sample.out" "$t0" '$2 == 1'
    sleep "$secs"
    if [ "$event" = cut ]; then
        kill -USR2 "$RELAY_PID"; t1=$(relay_event "line joined" "$cuts")
    else
        kill -HUP "$RELAY_PID"; t1=$(relay_event "flood off" "$floods")
    fi
    withdrawn=$(delay "$MAIN_ROOT/sample.out" "$t0" '$2 == 0 && $3 == 0')
    alarm=$(delay "$MAIN_ROOT/sample.out" "$t0" '$5 % 64 >= 32')
    off=$(delay "$MAIN_ROOT/sample.out" "$t0" '$6 == 0')
    status=$(delay "$CCS_ROOT/sample.out" "$t0" '$2 == 1')
    within "$event ${secs} s: main board set-point withdrawn" "$withdrawn" $bound
    within "$event ${secs} s: main board alarm 312 bit 0x20" "$alarm" $bound
    within "$event ${secs} s: main board output at 0 V" "$off" $((bound + 1000))
    within "$event ${secs} s: CCS board emergency shutdown" "$status" $bound
    # Nothing armed while the link was away.
    ! seen_between "$MAIN_ROOT/sample.out" $((t0 + withdrawn + 1)) "$t1" '$3 != 0' ||
        fail "$event: a set-point was armed while the link was away"
    results="$results $event ${secs} s: set-point withdrawn after $withdrawn ms, alarm after $alarm ms, output 0 V after $off ms, emergency shutdown after $status ms;"
    # Back: the alarm clears; the charge the loss broke stays unarmed and
    # its session told to stop until it has ended.
    wait_until 40 "$event: the link is back (alarm cleared)" held_since "$MAIN_ROOT/sample.out" "$t1" '$5 % 64 < 32'
    local back
    back=$(awk '/^mapsample/ { next } $5 % 64 < 32 { t = $1 } END { print t }' "$MAIN_ROOT/sample.out")
    ! seen_between "$MAIN_ROOT/sample.out" $((t0 + withdrawn + 1)) 999999999999 '$3 != 0' ||
        fail "$event: a set-point was armed in the charge the loss broke"
    is ccs_shm 1 67660 || fail "$event: the broken session is no longer told to stop"
    # The session ends, the CCS board's output is switched off; a new one
    # charges with its own set-point.
    ccs_shm write 2197 0x060C0000 u32
    ccs_shm write 2197 0x0B000000 u32
    wait_until 20 "$event: the chain holds again once the session ended" is ccs_shm 0 67660
    charge 0 0
    wait_until 20 "$event: the CCS board's output off on the main board" is main_shm 0 146 u16
    # A new session begins once the main board has taken this one's end, as
    # a vehicle's next session (SLAC, its set-up) leaves it time to.
    wait_until 20 "$event: the main board took the session's end" main_took_end
    session_by_hand
    ccs_shm write 2197 0x060A0000 u32
    wait_until 20 "$event: the new session on the main board" is main_shm "06 0a 00 00" 2197 bytes:4
    charge "$amps" "$volts"
    wait_until 60 "$event: a new charge's set-point armed" \
        across_breaks held_since "$MAIN_ROOT/sample.out" "$back" '$2 == '"$amps"' && $3 == '"$volts"
    ! seen_between "$MAIN_ROOT/sample.out" $((t0 + withdrawn + 1)) 999999999999 '$3 == '"$LAST_VOLTS" ||
        fail "$event: the set-point from before the loss was armed again"
    LAST_VOLTS=$volts
}
LAST_VOLTS=4000
loss cut 0.5 900 3900
loss cut 5 800 3800
loss flood 5 700 3700

# Values beyond their fields never reached either map during the floods.
! seen_between "$MAIN_ROOT/sample.out" 0 999999999999 '$7 > 100 || $8 > 600' ||
    fail "the main board stored an impossible SOC or EV target voltage"
! seen_between "$CCS_ROOT/sample.out" 0 999999999999 '$3 > 1 || $4 > 500 || $5 > 125' ||
    fail "the CCS board stored an impossible selection, present voltage or current"
echo "ok   no impossible SOC, target voltage, selection, present voltage or current stored"

# Stray firmware commands from outside while the vehicle is connected: the
# master is stopped so the line is quiet, a loader start (image of the full
# size, right CRC) and a raw-image command of the image's length are put on
# it. Neither is taken; the CCS board does not reboot.
# Past the CCS board's windows for a command and a settings frame, so the
# stray bytes are read as a command of their own.
kill -STOP "$MAIN_PID"
sleep 3.5
printf '\x55\xfe\x01\x00\xcf\x00\x0d\xff\xd9\xaa' | dd of="$MAIN_ROOT/dev/ttyAMA4" oflag=noctty conv=notrunc status=none
wait_until 10 "loader start refused with a vehicle" grep -q 'Firmware transfer refused: a vehicle is connected' "$CCS_ROOT/halvard.out"
printf '\x55\xff\x0d\x00\xcf\x00\x00\xaa' | dd of="$MAIN_ROOT/dev/ttyAMA4" oflag=noctty conv=notrunc status=none
wait_until 10 "raw image refused with a vehicle" grep -q 'Raw image transfer refused: a vehicle is connected' "$CCS_ROOT/halvard.out"
kill -CONT "$MAIN_PID"
no_reboot || fail "the CCS board rebooted with a vehicle connected"
echo "ok   no reboot"

# A push asked for mid-charge waits; the link goes on meanwhile.
main_shm write 264 2
wait_until 20 "the push waits for the vehicle" logged "[Scrivet] FW update of CCS board waits: the CCS outlet is in use"
ccs_shm write 2165 61
wait_until 20 "the link goes on while the push waits" is main_shm 61 2165
no_reboot || fail "the CCS board rebooted"
main_shm write 264 0

# The vehicle gone: a raw-image command of the image's length, then only the
# master's own polls. It is given up, and the link comes back.
ccs_shm write 2197 0 u32
ccs_shm write 2160 0
wait_until 20 "the vehicle gone on the main board" is main_shm 0 2160
kill -STOP "$MAIN_PID"
sleep 3.5
printf '\x55\xff\x0d\x00\xcf\x00\x00\xaa' | dd of="$MAIN_ROOT/dev/ttyAMA4" oflag=noctty conv=notrunc status=none
t_raw=$SECONDS
pause_s 0.3
kill -CONT "$MAIN_PID"
wait_until 40 "raw transfer given up" grep -q 'Raw image transfer given up: no image bytes' "$CCS_ROOT/halvard.out"
ccs_shm write 2165 72
wait_until 30 "the link is back after the raw transfer" is main_shm 72 2165
echo "ok   raw transfer of polls given up, link back $((SECONDS - t_raw)) s after the command"

lapses=$((lapses + LAPSES))
echo "link loss:$results $lapses break(s) of the chain besides"
