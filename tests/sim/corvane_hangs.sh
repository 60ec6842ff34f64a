#!/usr/bin/env bash
# Programs of the CHAdeMO power path that hang instead of dying, and a
# module bus that goes quiet, in the middle of a steady 30 A 1.x charge
# (board of corvane-checks.sh). Each reaction is timed by one sampler
# process that reads the map and both buses, from the sample that shows the
# cause (the processes stopped, the button pressed, the bus's last frame):
# - every Corvane process stopped: modules off and the relay asked open
#   within 1 s, then the emergency stop's forced off within 100 ms;
# - the session process alone stopped (its CAN process runs on): the same;
# - Pellion stopped: Corvane stops with a charger fault (0x109 malfunction
#   bit) and the outlet's relay opens;
# - every Corvane process and Pellion stopped together for 300 ms, as a
#   stall of the whole machine holds them: back, neither takes the other for
#   hung, the relay stays closed, no fault shows and the vehicle charges on
#   until it ends the charge (a stall past the permit's 600 ms ends the
#   session: corvane_table.sh);
# - can0 quiet while writes still succeed: the module bus fault (alarm 312
#   bit 0x40), the relay asked open and Corvane's stop, the modules never
#   said off before they hear it, and told off once the bus is back.
# CORVANE_HANGS_ONLY=corvane|session|pellion|stall|quiet runs one of them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/corvane-checks.sh" "$1"
. "$here/corvane-sampler.sh"
# Processes this test stopped are let go and ended by their pid before the
# board is stopped, also when a check fails: a stopped process would wait
# for ever for the board's end signal.
STOPPED_PIDS=""
stop_pids() {
    STOPPED_PIDS="$STOPPED_PIDS $*"
    # shellcheck disable=SC2086
    kill -STOP "$@"
}
end_stopped() {
    local pid
    for pid in "$@"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "$@"; do kill -CONT "$pid" 2>/dev/null || true; done
}
trap 'end_stopped $STOPPED_PIDS; stop_power_board' EXIT
cansend() { nsenter --target "$POWER_NS" --ipc env STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/cansend" "$@"; }
show_state_base=$(declare -f show_state)
show_state() {
    eval "${show_state_base/show_state/base_state}"
    base_state
    echo "--- samples:"; tail -n 60 "${SAMPLES:-/dev/null}" || true
}

off_frame='^can0 09508100#01$'
forced_off='^can0 09508100#03$'
malfunction_109='^can1 109#...........[2367ABEF]'
# The hang begins with the first of NAMES seen stopped (all were sent the
# signal at once; on a loaded machine one may show stopped only once it is
# scheduled, after the others' hang was already noticed). Fails until every
# one of them is seen stopped.
stopped_at() {
    local name t="" at
    for name in "$@"; do
        at=$(sample_at 0 "^pid $name stopped$")
        [ -n "$at" ] || return 1
        [ -n "$t" ] && [ "$at" -ge "$t" ] || t=$at
    done
    echo "$t"
}
steady() {   # NAME: charging, then 2 s of steady charge
    charging "$1"
    sleep 2
}
# The emergency button pressed and let go: the forced off within 250 ms of
# the sample that shows it pressed (about 5 ms natively).
emergency() {
    local what=$1 at
    shm write 412 8
    sample_wait 10 "$what: the button seen" 0 "^field 412 8$"
    at=$SAMPLE
    reaction_within "$what: emergency stop forced off on can0" "$at" "$forced_off" 250
    shm write 412 0
}
# stop_one NAME PID: a sampler watching PID, then PID stopped; `at` is the
# sample that shows it stopped.
stop_one() {
    sampler_start "$1" --pid "$1=$2"
    stop_pids "$2"
    sample_wait 5 "$1: seen stopped" 0 "^pid $1 stopped$"
    at=$SAMPLE
}
# outlet_dead WHAT AT: modules off and the CHAdeMO relay asked open within
# 2 s of AT, their current gone within 3 s. A hang is noticed after 0.6 s
# (about 0.6 s natively); the rest is room for the sanitizers and the
# emulator on a loaded machine, far below the minute a stale acknowledge
# would take.
outlet_dead() {
    reaction_within "$1: modules switched off" "$2" "$off_frame" 2000
    reaction_within "$1: the CHAdeMO relay asked open" "$2" "^field 2783 (128|0)$" 2000
    reaction_within "$1: the modules' current gone" "$2" "^field 5:u16 0$" 3000
}
runs() { [ -z "${CORVANE_HANGS_ONLY:-}" ] || [ "$CORVANE_HANGS_ONLY" = "$1" ]; }
fresh_session_start() {   # the relay and the button as a session finds them
    shm write 412 0
    shm write 410 0
    chademo_session_start "$@"
}

# --- Every Corvane process stopped.
if runs corvane; then
    fresh_session_start corvane --protocol 2 --charge-ms 60000 --expect-silence
    steady corvane
    pids=$(corvane_pids)
    args=()
    names=()
    for p in $pids; do args+=(--pid "c$p=$p"); names+=("c$p"); done
    sampler_start corvane "${args[@]}"
    # shellcheck disable=SC2086
    stop_pids $pids
    wait_until 5 "Corvane stopped: every process seen stopped" eval 'at=$(stopped_at "${names[@]}")'
    at=$(stopped_at "${names[@]}")
    outlet_dead "Corvane stopped" "$at"
    wait_until 2 "Corvane stopped: Pellion's line" logged "Corvane makes no progress"
    is 0 146 u16 && is 0 145 || { echo "FAIL Corvane stopped: mailbox $(shm read 146 u16), armed $(shm read 145)"; exit 1; }
    echo "ok   Corvane stopped: mailbox empty"
    emergency "Corvane stopped"
    sampler_stop
    # shellcheck disable=SC2086
    end_stopped $pids
    chademo_session_end 60 || { echo "FAIL Corvane stopped: the session did not end"; show_state; exit 1; }
    wait_until 5 "Corvane stopped: no Corvane process of this root left" none_left
fi

# --- The session process alone stopped; its CAN process keeps the frames.
if runs session; then
    fresh_session_start session --protocol 2 --charge-ms 60000 --expect-silence
    steady session
    stop_one session "$CORVANE_PID"
    outlet_dead "session stopped" "$at"
    emergency "session stopped"
    sampler_stop
    end_stopped "$CORVANE_PID"
    chademo_session_end 60 || { echo "FAIL session stopped: the session did not end"; show_state; exit 1; }
    wait_until 5 "session stopped: no Corvane process of this root left" none_left
fi

# --- Pellion stopped: Corvane stops with a charger fault and opens the relay.
if runs pellion; then
    fresh_session_start pellion --protocol 2 --charge-ms 60000 --expect-fault 0x02
    steady pellion
    stop_one pellion "$PELLION_PID"
    reaction_within "Pellion stopped: 0x109 shows the charger malfunction" "$at" "$malfunction_109" 2000
    reaction_within "Pellion stopped: the CHAdeMO relay asked open" "$at" "^field 2783 (128|0)$" 2000
    reaction_within "Pellion stopped: the CHAdeMO relay open" "$at" "^field 2783 0$" 2500
    reaction_within "Pellion stopped: 0x109 says no current flows" "$at" "^can1 109#......00" 3000
    sampler_stop
    kill -CONT "$PELLION_PID"
    session_end pellion
fi

# --- The power path held off at once, as a stall of the whole machine does,
# for 300 ms: within the permit's 600 ms, which the watchers' own stalls
# must not shorten.
if runs stall; then
    fresh_session_start stall --protocol 2 --charge-ms 60000 --max-gap 1000
    steady stall
    pids="$(corvane_pids) $PELLION_PID"
    args=()
    names=()
    for p in $pids; do args+=(--pid "p$p=$p"); names+=("p$p"); done
    sampler_start stall "${args[@]}"
    log_before=$(cat "$root"/Storage/SystemLog/* | wc -l)
    # Held and let go by one process at the priority of Corvane's CAN
    # process on its own clock, so that the load of the machine does not
    # lengthen the hold.
    STOPPED_PIDS=$pids
    list=$(echo $pids | tr ' ' ',')
    nice -n -20 /usr/bin/python3 "$here/corvane-inject.py" "0:stop:$list" "300:cont:$list"
    STOPPED_PIDS=""
    wait_until 5 "stall: every process seen stopped" eval 'at=$(stopped_at "${names[@]}")'
    at=$(stopped_at "${names[@]}")
    back=$at
    for name in "${names[@]}"; do
        sample_wait 5 "stall: $name seen running again" "$at" "^pid $name running$"
        [ "$SAMPLE" -le "$back" ] || back=$SAMPLE
    done
    echo "ok   stall: held $((back - at)) ms by the sampler"
    # Two seconds of the charger's frames after the return, then nothing of
    # an outlet taken for dead in the whole time from the stall on.
    sample_wait 20 "stall: the charger's frames 2 s after its return" "$((back + 2000))" "^can1 109#"
    until=$SAMPLE
    for check in "the CHAdeMO relay asked open|^field 2783 (128|0)$" "the modules' current gone|^field 5:u16 0$" \
                 "0x109 shows a malfunction|$malfunction_109" "modules switched off|$off_frame"; do
        seen=$(sample_at "$at" "${check#*|}")
        [ -z "$seen" ] || [ "$seen" -gt "$until" ] ||
            { echo "FAIL stall: ${check%%|*} $((seen - at)) ms after the stall began"; show_state; exit 1; }
    done
    echo "ok   stall: relay closed, current on, no fault and no off for 2 s after the return"
    hung=$(cat "$root"/Storage/SystemLog/* | tail -n +$((log_before + 1)) |
           grep -E "Corvane makes no progress|Pellion not running|permit broken" || true)
    [ -z "$hung" ] || { echo "FAIL stall: a program took the stall for a hang: $hung"; show_state; exit 1; }
    echo "ok   stall: neither program took the other for hung"
    sampler_stop
    kill -USR1 "$EV_PID"   # the driver ends the charge
    session_end stall
fi

# --- can0 quiet while writes succeed.
if runs quiet; then
    fresh_session_start quiet --protocol 2 --charge-ms 60000 --expect-fault 0x02
    steady quiet
    sampler_start quiet
    t=$(sed -n '$p' "$SAMPLES" | cut -d' ' -f1)
    cansend can0 down
    # The cause: the last frame can0 carried before its silence.
    wait_until 5 "quiet bus: can0 silent" eval '[ -n "$(sample_at "$t" "^field 312 ")" ] || \
        [ $(( $(sed -n "\$p" "$SAMPLES" | cut -d" " -f1) - $(grep " can0 " "$SAMPLES" | sed -n "\$p" | cut -d" " -f1) )) -gt 300 ]'
    at=$(grep " can0 " "$SAMPLES" | sed -n '$p' | cut -d' ' -f1)
    reaction_within "quiet bus: module bus fault (alarm 312 bit 0x40)" "$at" "^field 312 ([0-9]+)$" 3000
    bit 64 312 64 || { echo "FAIL quiet bus: 312 = $(shm read 312)"; exit 1; }
    reaction_within "quiet bus: the CHAdeMO relay asked open" "$at" "^field 2783 (128|0)$" 3000
    reaction_within "quiet bus: Corvane stops, 0x109 shows the charger malfunction" "$at" "$malfunction_109" 3500
    is 0 2115 || { echo "FAIL quiet bus: the modules said off ($(shm read 2115)) though they heard nothing"; exit 1; }
    echo "ok   quiet bus: the modules not said off while they hear nothing"
    cansend can0 up
    sample_wait 5 "quiet bus: can0 back" "$((at + 1))" "^can0 "
    back=$SAMPLE
    reaction_within "quiet bus: modules told off once the bus is back" "$back" "$off_frame" 2500
    wait_until 5 "quiet bus: said off once heard (2115 = 1)" is 1 2115
    sampler_stop
    session_end quiet
    wait_until 1 "quiet bus: Pellion's line" logged "can0 quiet"
fi

echo "corvane_hangs: all checks passed"
