#!/usr/bin/env bash
# One row of the CCS outlet's fault table: both boards in their own
# namespaces and roots over the relay (115200 baud, writes split), Marlet's
# progress played by its stand-in, the power modules by theirs, a charge
# held in PHASE, then FAULT from outside. One sampler per board (every 5 ms,
# monotonic time stamps) times each reaction from the fault's cause.
#
# Usage: chain_row.sh BUILD_DIR FAULT PHASE [NOISE_SECONDS]
#   FAULT  stop-marlet kill-marlet restart-marlet stop-halvard kill-halvard
#          stop-scrivet kill-scrivet restart-scrivet
#          silent one-way-to-ccs one-way-to-main slow glitch noise-1e-5 noise-1e-4
#   PHASE  cable-check pre-charge charging stopping
# What must happen:
#   a program stopped (held 3 s, then resumed), killed or restarted, the line
#   silent, cut one way or slowed past the lease for 3 s: the main board's
#   set-point is off within the lease (BOUND_MS) and the output at 0 V soon
#   after, the vehicle is told EVSE_EmergencyShutdown where Halvard lives to
#   say it, and nothing is armed again in that charge, also after a resume;
#   a 50-ms glitch: the charge goes on untouched (no withdrawal, no alarm,
#   no emergency shutdown); noise: charges that end are counted over
#   NOISE_SECONDS (each one restarted), at most NOISE_MAX_ENDS.
# The last line says what was measured: "row FAULT PHASE: ok ..."
set -euo pipefail
build=$(cd "$1" && pwd)
fault=$2
phase=$3
noise_seconds=${4:-60}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../sim/two-boards.sh"
. "$here/wait-until.sh"

# The lease is 1 s; the watches look every 20 ms, the stand-in of the
# modules every 20 ms, the samplers every 5 ms. The rest is room for a
# loaded CI machine (three builds on two processors).
BOUND_MS=${BOUND_MS:-1500}
OUTPUT_BOUND_MS=${OUTPUT_BOUND_MS:-2000}

relay_opts=(--baud 115200 --split --seed $((RANDOM + 1)))
case $fault in
    silent) relay_opts+=(--fault cut) ;;
    one-way-to-ccs) relay_opts+=(--fault to-a) ;;
    one-way-to-main) relay_opts+=(--fault to-b) ;;
    slow) relay_opts+=(--fault slow --slow-ms 1500) ;;
    glitch) relay_opts+=(--fault cut --fault-ms 50) ;;
    noise-1e-5) relay_opts+=(--bit-errors 1e-5) ;;
    noise-1e-4) relay_opts+=(--bit-errors 1e-4) ;;
esac

SAMPLER_PIDS=
MODULES_PID=
EXTRA_PIDS=
finish() {
    local pid
    for pid in $SAMPLER_PIDS; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    # shellcheck disable=SC2086
    for pid in $EXTRA_PIDS; do kill -CONT "$pid" 2>/dev/null || true; done
    [ -n "${MAIN_PID:-}" ] && kill -CONT "$MAIN_PID" 2>/dev/null || true
    [ -n "${CCS_PID:-}" ] && kill -CONT "$CCS_PID" 2>/dev/null || true
    CCSBOARD_PIDS="$MODULES_PID $EXTRA_PIDS" stop_two_boards
}
trap finish EXIT
start_two_boards "$build" "${relay_opts[@]}"

row="row $fault $phase"
fail() {
    echo "FAIL $row: $*"
    echo "--- Halvard:"; tail -n 20 "$CCS_ROOT/halvard.out" || true
    echo "--- Scrivet:"; tail -n 20 "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null || true
    echo "--- relay:"; cat "$CCS_ROOT/relay.out" || true
    exit 1
}
is() { [ "$("$1" read "${@:3}")" = "$2" ]; }
now_ms() { python3 -c 'import time; print(int(time.monotonic() * 1000))'; }
marlet_pid() { pgrep -f "^$CCS_ROOT/root/Marlet( |\$)" | head -n 1; }

wait_until 30 "link cycles" is ccs_shm 1 475
nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/ccsboard" --main-board --tick-ms 20 \
    > "$MAIN_ROOT/ccsboard.out" 2>&1 &
MODULES_PID=$!
# Main board: voltage set-point, arming byte, alarm byte 312, output voltage.
# CCS board: the session told EVSE_EmergencyShutdown.
nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    146:u16 145 312 2187:u16 > "$MAIN_ROOT/sample.out" 2>&1 &
SAMPLER_PIDS=$!
nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    67660 > "$CCS_ROOT/sample.out" 2>&1 &
SAMPLER_PIDS="$SAMPLER_PIDS $!"
wait_until 10 "main board sampler running" grep -q '^mapsample: running' "$MAIN_ROOT/sample.out"
wait_until 10 "CCS board sampler running" grep -q '^mapsample: running' "$CCS_ROOT/sample.out"

# The phase, as the CCS board's software and the session hold it.
case $phase in
    cable-check) status=0x06070000 ready=0 amps=20 volts=5000 ;;   # the isolation test's voltage
    pre-charge) status=0x06080000 ready=0 amps=20 volts=3800 ;;
    charging) status=0x060A0000 ready=1 amps=1000 volts=4000 ;;
    stopping) status=0x06090000 ready=0 amps=50 volts=4000 ;;      # PowerDelivery stop, current falling
    *) echo "unknown phase $phase"; exit 2 ;;
esac
charge() {   # charge AMPS_TENTHS VOLTS_TENTHS
    ccs_shm write 145 0
    ccs_shm write 134 "$1" u16
    ccs_shm write 146 "$2" u16
    ccs_shm write 145 255
}
start_charge() {
    ccs_shm write 2174 1
    ccs_shm write 2160 4
    ccs_shm write 2189 "$ready"
    ccs_shm write 2197 "$status" u32
    charge "$amps" "$volts"
    wait_until 25 "set-point armed on the main board" is main_shm "$volts" 146 u16
    wait_until 10 "the output at its voltage" is main_shm $((volts / 10)) 2187 u16
}
start_charge

. "$here/samples.sh"
relay_event() {   # relay_event TEXT: the relay's time stamp of its last line saying TEXT
    local n t
    for n in $(seq 1 100); do
        t=$(grep "^relay: $1 at" "$CCS_ROOT/relay.out" | tail -n 1 | sed 's/.* at \([0-9]*\) ms$/\1/')
        if [ -n "$t" ]; then echo "$t"; return 0; fi
        sleep 0.05
    done
    return 1
}
within() {   # within WHAT MS BOUND
    [ "$2" != never ] || fail "$1: never"
    [ "$2" -le "$3" ] || fail "$1 after $2 ms (bound $3 ms)"
}
# The samplers (every 5 ms, a line at each change) have passed T.
past() { [ "$(now_ms)" -gt $(($1 + 50)) ]; }

case $fault in
noise-*)
    max=${NOISE_MAX_ENDS:-0}
    t0=$(now_ms)
    ends=0
    end_at=$((SECONDS + noise_seconds))
    while [ "$SECONDS" -lt "$end_at" ]; do
        sleep 1
        if is main_shm 0 146 u16; then
            ends=$((ends + 1))
            echo "     a charge ended at $(( $(now_ms) - t0 )) ms"
            # The session ends, a new charge starts.
            ccs_shm write 2197 0x0B000000 u32
            charge 0 0
            wait_until 20 "the chain holds again" is ccs_shm 0 67660
            start_charge
        fi
    done
    kill -USR1 "$RELAY_PID"
    wait_until 10 "the relay's counts" grep -q '^relay: to B' "$CCS_ROOT/relay.out"
    counts=$(grep '^relay: to B' "$CCS_ROOT/relay.out" | tail -n 1)
    flipped=$(sed 's/.*, \([0-9]*\) bits flipped; to A .*, \([0-9]*\) bits flipped$/\1 + \2/' <<< "$counts")
    [ "$ends" -le "$max" ] || fail "$ends charges ended in $noise_seconds s (at most $max)"
    echo "$row: ok $ends charges ended in $noise_seconds s, $((flipped)) bits flipped"
    exit 0
    ;;
esac

# The cause and its time stamp.
target=
case $fault in
    *-marlet) target=$(marlet_pid) ;;
    *-halvard) target=$CCS_PID ;;
    *-scrivet) target=$MAIN_PID ;;
esac
case $fault in
    stop-*) t0=$(now_ms); kill -STOP "$target" ;;
    kill-* | restart-*) t0=$(now_ms); kill -KILL "$target" ;;
    silent | one-way-* | slow | glitch) kill -USR2 "$RELAY_PID" ;;
esac
case $fault in
    silent | glitch) t0=$(relay_event "line cut") ;;
    one-way-to-ccs) t0=$(relay_event "line to A cut") ;;
    one-way-to-main) t0=$(relay_event "line to B cut") ;;
    slow) t0=$(relay_event "line slow") ;;
esac
case $fault in
    restart-marlet)
        nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/MarletProgress" > "$CCS_ROOT/marlet2.out" 2>&1 &
        EXTRA_PIDS="$EXTRA_PIDS $!" ;;
    restart-scrivet)
        wait "$MAIN_PID" 2>/dev/null || true
        STATION_ROOT=$MAIN_ROOT nsenter --target "$MODULES_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/Scrivet" \
            > "$MAIN_ROOT/scrivet2.out" 2>&1 &
        EXTRA_PIDS="$EXTRA_PIDS $!" ;;
esac

if [ "$fault" = glitch ]; then
    wait_until 10 "the line joined" relay_event "line joined"
    wait_until 10 "3 s sampled after the glitch" past $((t0 + 3000))
    ! seen_between "$MAIN_ROOT/sample.out" "$t0" $((t0 + 3000)) '$2 != '"$volts"' || $4 % 64 >= 32' ||
        fail "the glitch touched the charge (set-point or alarm)"
    ! seen_between "$CCS_ROOT/sample.out" "$t0" $((t0 + 3000)) '$2 == 1' || fail "the glitch told the vehicle to stop"
    echo "$row: ok charge untouched"
    exit 0
fi

wait_until 10 "the reactions' time sampled" past $((t0 + OUTPUT_BOUND_MS))
hold_until=$((t0 + 3000))
case $fault in
    stop-* | silent | one-way-* | slow)
        # Held or broken for 3 s, then resumed or joined.
        wait_until 10 "3 s of the fault" past "$hold_until"
        case $fault in
            stop-*) kill -CONT "$target" ;;
            *) kill -USR2 "$RELAY_PID" ;;
        esac ;;
esac
withdrawn=$(delay "$MAIN_ROOT/sample.out" "$t0" '$2 == 0')
off=$(delay "$MAIN_ROOT/sample.out" "$t0" '$5 == 0')
within "set-point withdrawn" "$withdrawn" "$BOUND_MS"
within "output at 0 V" "$off" "$OUTPUT_BOUND_MS"
told=n/a
case $fault in
    *-halvard | restart-marlet) ;;   # Halvard is gone (Marlet says it), or the session went with Marlet
    *)
        told=$(delay "$CCS_ROOT/sample.out" "$t0" '$2 == 1')
        within "the vehicle told EVSE_EmergencyShutdown" "$told" "$BOUND_MS"
        told="$told ms" ;;
esac
# Nothing armed again in the charge the fault broke: 2 s after the resume.
after=$((hold_until + 2000))
wait_until 15 "2 s after the resume sampled" past "$after"
! seen_between "$MAIN_ROOT/sample.out" $((t0 + withdrawn + 1)) "$after" '$2 != 0' ||
    fail "a set-point armed again in the charge the fault broke"
echo "$row: ok set-point off $withdrawn ms, output 0 V $off ms, vehicle told $told"
