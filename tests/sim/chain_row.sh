#!/usr/bin/env bash
# One row of the CCS outlet's fault table: both boards in their own
# namespaces and roots over the relay (115200 baud, writes split), the power
# modules played by their stand-in on the main board, a charge held in PHASE,
# then FAULT from outside. One sampler per board (every 5 ms, monotonic time
# stamps) times each reaction from the fault's cause.
#
# Usage: chain_row.sh BUILD_DIR FAULT PHASE [NOISE_SECONDS]
#   FAULT  stop-marlet kill-marlet restart-marlet stop-halvard kill-halvard restart-halvard
#          stop-scrivet kill-scrivet restart-scrivet
#          silent one-way-to-ccs one-way-to-main slow glitch replay replay-after-end
#          noise-1e-5 noise-1e-4 noise-1e-3
#   PHASE  cable-check pre-charge charging stopping: the CCS status block
#          written by hand, Marlet's progress played by its stand-in
#          (MarletProgress);
#          ev-pre-charge ev-charging: the real Marlet on the emulated modem
#          and a real vehicle (CcsEv, in PreCharge or CurrentDemand), which
#          stops as a vehicle does when the station says
#          EVSE_EmergencyShutdown, goes silent (its answer time-out, 1 s
#          here) or closes the connection, and says when.
# What must happen:
#   a program stopped (held 3 s, then resumed), killed or restarted, the line
#   silent, cut one way or slowed past the lease for 3 s: within 1 s of the
#   cause (BOUND_MS) the main board's set-point is withdrawn and the output
#   is dead (set-point withdrawn and the modules' current at 0 A); the
#   vehicle is told EVSE_EmergencyShutdown within 1 s wherever a program
#   lives to tell it (Halvard's word 67660 on the CCS board, or what the
#   real vehicle received), and where Marlet itself is gone the vehicle stops
#   on its own time-out; nothing is armed again in that charge, also after
#   the resume or the restart; a 50-ms glitch: the charge goes on untouched
#   (no withdrawal, no alarm, no emergency shutdown); the line cut for 1 s,
#   then two of the status frames the CCS board sent armed before the cut
#   played back to the main board in its place: the cut as the silent line,
#   and no set-point again in that charge (none in the mailbox, none the
#   modules take) up to 2 s after the replay; the same two frames played
#   back after the charge ended as it should (the session over, the output
#   off): what they still arm lasts no longer than the next real frame, and
#   nothing more comes of them (measured from the second, bound 1 s); noise:
#   charges that end are
#   counted over NOISE_SECONDS (each one restarted), at most NOISE_MAX_ENDS
#   (at 1e-3, beyond what the link is made for, the charge is started but
#   not watched, and the row runs at most 20 s); in every noise row the CCS board's
#   settings values (263, 2183, 474, 482, 21505) take no value the main board
#   never held in the bytes it sends them from.
# The last line says what was measured: "row FAULT PHASE: ok ..."
set -euo pipefail
build=$(cd "$1" && pwd)
fault=$2
phase=$3
noise_seconds=${4:-60}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../sim/two-boards.sh"
. "$here/wait-until.sh"

# The bound: the output dead within a second of the cause.
BOUND_MS=1000
# The real vehicle's answer time-out in these rows, and its gap between two
# requests: where Marlet is gone it stops within their sum and the time the
# line of its stop takes.
EV_TIMEOUT_MS=1000
EV_GAP_MS=100
EV_SILENT_BOUND_MS=$((EV_TIMEOUT_MS + EV_GAP_MS + 300))

ev=0
case $phase in ev-*) ev=1 ;; esac
# At 1e-3 bit errors, beyond what the link is made for, a charge may end at
# any time, even before it armed: the row watches the values only.
watch_charge=1
[ "$fault" != noise-1e-3 ] || watch_charge=0

relay_opts=(--baud 115200 --split --seed $((RANDOM + 1)))
case $fault in
    silent) relay_opts+=(--fault cut) ;;
    one-way-to-ccs) relay_opts+=(--fault to-a) ;;
    one-way-to-main) relay_opts+=(--fault to-b) ;;
    slow) relay_opts+=(--fault slow --slow-ms 1500) ;;
    glitch) relay_opts+=(--fault cut --fault-ms 50) ;;
    replay | replay-after-end) relay_opts+=(--fault cut --replay 2) ;;
    noise-1e-5) relay_opts+=(--bit-errors 1e-5) ;;
    noise-1e-4) relay_opts+=(--bit-errors 1e-4) ;;
    noise-1e-3) relay_opts+=(--bit-errors 1e-3) ;;
esac

SAMPLER_PIDS=
MODULES_PID=
EXTRA_PIDS=
VEHICLE_RUN=
finish() {
    local pid
    for pid in $SAMPLER_PIDS; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    # shellcheck disable=SC2086
    for pid in $EXTRA_PIDS; do kill -CONT "$pid" 2>/dev/null || true; done
    [ -n "${MAIN_PID:-}" ] && kill -CONT "$MAIN_PID" 2>/dev/null || true
    [ -n "${CCS_PID:-}" ] && kill -CONT "$CCS_PID" 2>/dev/null || true
    for pid in $(marlet_pids); do kill -CONT "$pid" 2>/dev/null || true; done
    CCSBOARD_PIDS="$VEHICLE_RUN $MODULES_PID ${CCS_STANDIN_PID:-} $EXTRA_PIDS" stop_two_boards
}
marlet_pids() { [ -n "${CCS_ROOT:-}" ] && pgrep -f "^$CCS_ROOT/root/Marlet( |\$)" || true; }
marlet_pid() { marlet_pids | head -n 1; }
trap finish EXIT
if [ "$ev" = 1 ]; then
    WITH_MARLET=1 start_two_boards "$build" "${relay_opts[@]}"
else
    start_two_boards "$build" "${relay_opts[@]}"
fi

row="row $fault $phase"
# A failure before the cause (the charge never started, or ended before
# the fault: the machine held the boards' programs off past their leases)
# exits 75, which chain_faults.sh runs again; any other is the row's verdict.
caused=0
fail() {
    echo "FAIL $row: $*"
    echo "--- Halvard:"; grep -hv '^\[IF_MAIN\]\|SLAC' "$CCS_ROOT"/halvard*.out | tail -n 20 || true
    echo "--- Scrivet:"; tail -n 20 "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null || true
    [ "$ev" = 0 ] || { echo "--- vehicle:"; tail -n 20 "$CCS_ROOT/ccsev-1.out" || true; }
    echo "--- main board sampler (last):"; tail -n 12 "$MAIN_SAMPLES" || true
    echo "--- relay:"; cat "$CCS_ROOT/relay.out" || true
    echo "--- the CCS board's processes:"
    ps -eo pid,ppid,stat,wchan:24,args | grep -E "$CCS_ROOT" | grep -v grep || true
    [ "$caused" = 1 ] || exit 75
    exit 1
}
show_state() { fail "see above"; }
# The samplers' clock (monotonic, ms).
now_ms() { $STATION_EXEC_PREFIX "$build/bin/mapsample" --now; }

# One sampler per board from the start (each waits for its board's map):
# main board, voltage set-point, arming byte, alarm byte 312, the modules'
# output voltage and current, the bytes settings-frame bytes 11, 9, 10, 12
# and 14 are sent from, the status phase; CCS board, Halvard's word to the
# session, the CCS outlet's selection, the status word and where settings
# bytes 11, 9, 10, 12 and 14 land. Every wait of the row reads them, so no
# look starts a process in a board's namespace.
MAIN_SAMPLES=$MAIN_ROOT/sample.out
CCS_SAMPLES=$CCS_ROOT/sample.out
# A board's namespace is its own once its first program has unshared it.
own_ipc() { [ "$(readlink "/proc/$1/ns/ipc")" != "$(readlink /proc/$$/ns/ipc)" ]; }
wait_until 10 "the boards' namespaces" eval 'own_ipc "$MAIN_PID" && own_ipc "$CCS_PID"'
nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    --last "$MAIN_SAMPLES.now" 146:u16 145 312 2187:u16 2196 263 2183 21570 525 21547 2197 > "$MAIN_SAMPLES" 2>&1 &
SAMPLER_PIDS=$!
nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    --last "$CCS_SAMPLES.now" 67660 475 2197 2198 2199 2200 263 2183 474 482 21505 > "$CCS_SAMPLES" 2>&1 &
SAMPLER_PIDS="$SAMPLER_PIDS $!"
# now SAMPLES EXPR [HELD_MS]: the latest sample (f[0] its time, f[1] ... its
# values in the sampler's order) meets the arithmetic EXPR, and has for
# HELD_MS. Read in the shell itself: a wait starts no process per look.
now() {
    local line f
    read -r line < "$1.now" 2>/dev/null || return 1
    read -ra f <<< "$line"
    [ "${#f[@]}" -ge 2 ] && (( $2 )) || return 1
    [ "${3:-0}" = 0 ] || [ $(($(now_ms) - f[0])) -ge "$3" ]
}
# The pauses of every wait taken in the shell itself (wait-until.sh).
mkfifo "$MAIN_ROOT/pause"
exec {WAIT_PAUSE_FD}<>"$MAIN_ROOT/pause"
wait_until 30 "main board sampler running" grep -q '^mapsample: running' "$MAIN_SAMPLES"
wait_until 30 "CCS board sampler running" grep -q '^mapsample: running' "$CCS_SAMPLES"
wait_until 30 "link cycles" now "$CCS_SAMPLES" 'f[2] == 1'
# Halvard starts Marlet detached, in a session of its own, so at the
# ordinary scheduling weight: it gets this row's weight (the weight of the
# tests that run alone in run-tests), as the board's other programs have.
wait_until 10 "Marlet running" eval '[ -n "$(marlet_pids)" ]'
weight=$(sed -n 's/.*nice \(-\{0,1\}[0-9]*\)$/\1/p' /proc/self/autogroup 2>/dev/null || true)
if [ -n "$weight" ]; then
    for pid in $(marlet_pids); do echo "$weight" > "/proc/$pid/autogroup" 2>/dev/null || true; done
fi
if [ "$ev" = 1 ]; then
    # Marlet's modem configured and standing by (0b 00 00 00), not just
    # passing through it at its start.
    wait_until 60 "modem configured" now "$CCS_SAMPLES" 'f[3] == 11 && f[4] == 0 && f[5] == 0 && f[6] == 0' 300
    wait_until 20 "the vehicle's link-local address" address_ready
    nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/ccsboard" --present-from-link \
        --auth-ms 200 --isolation-ms 300 --tick-ms 20 > "$CCS_ROOT/ccsboard.out" 2>&1 &
    CCS_STANDIN_PID=$!
fi
nsenter --target "$MAIN_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/ccsboard" --main-board --tick-ms 20 \
    > "$MAIN_ROOT/ccsboard.out" 2>&1 &
MODULES_PID=$!

# The phase, as the CCS board's software and the session hold it, or as the
# vehicle drives it.
case $phase in
    cable-check) status=0x06070000 ready=0 amps=20 volts=5000 ;;   # the isolation test's voltage
    pre-charge) status=0x06080000 ready=0 amps=20 volts=3800 ;;
    charging) status=0x060A0000 ready=1 amps=1000 volts=4000 ;;
    stopping) status=0x06090000 ready=0 amps=50 volts=4000 ;;      # PowerDelivery stop, current falling
    ev-pre-charge) volts=4000 ev_args=(--precharges 1000000) ;;
    ev-charging) volts=4000 ev_args=(--demands 1000000 --target-current 50) ;;
    *) echo "unknown phase $phase"; exit 2 ;;
esac
charge() {   # charge AMPS_TENTHS VOLTS_TENTHS
    ccs_shm write 145 0
    ccs_shm write 134 "$1" u16
    ccs_shm write 146 "$2" u16
    ccs_shm write 145 255
}
start_charge() {
    if [ "$ev" = 1 ]; then
        . "$here/ccs-vehicle.sh"
        start_vehicle 1 "${ev_args[@]}" --gap-ms "$EV_GAP_MS" --target-voltage 400 --timeout-ms "$EV_TIMEOUT_MS" \
            --stop-when-told
        wait_until 90 "set-point armed on the main board" now "$MAIN_SAMPLES" "f[1] == $volts"
    else
        # The station stands by until the main board has taken it in
        # agreeing frames: a session it never saw begin is one it takes as
        # broken (it started under it), and arms nothing in it.
        ccs_shm write 2197 0x0B000000 u32
        wait_until 20 "the main board took the standby" now "$MAIN_SAMPLES" 'f[11] == 11'
        ccs_shm write 2174 1
        ccs_shm write 2160 4
        ccs_shm write 2189 "$ready"
        ccs_shm write 2197 "$status" u32
        charge "$amps" "$volts"
        [ "$watch_charge" = 1 ] || return 0
        wait_until 25 "set-point armed on the main board" now "$MAIN_SAMPLES" "f[1] == $volts"
    fi
    wait_until 10 "the output at its voltage" now "$MAIN_SAMPLES" "f[4] == $((volts / 10))"
}
case $fault in
    noise-*)
        # The station's state (charging), the energy to deliver and the bytes
        # 10, 12 and 14 the main board sends, each distinct, so a value the
        # line made of one of them shows on the CCS board.
        main_shm write 263 1
        main_shm write 2183 77
        main_shm write 21570 5
        main_shm write 525 9
        main_shm write 21547 3 ;;
esac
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
# wait_past T WHAT: waits until the samplers have passed T; pauses for the
# time it knows is left before it looks.
wait_past() {
    local left=$(($1 + 60 - $(now_ms)))
    [ "$left" -le 0 ] || read -rt "$((left / 1000)).$(printf '%03d' $((left % 1000)))" -u "$WAIT_PAUSE_FD" _ || true
    wait_until 10 "$2" past "$1"
}

case $fault in
noise-*)
    max=${NOISE_MAX_ENDS:-0}
    caused=1   # the noise runs from the start: its verdict is final
    t0=$(now_ms)
    ends=0 held=0
    [ "$watch_charge" = 1 ] || [ "$noise_seconds" -le 20 ] || noise_seconds=20
    # Breaks the line made: the main board's lapsed lease, the CCS board's
    # lapsed lease or a master that started over (a charge a program's stall
    # ended, on a loaded machine, is no noise figure: said, not counted).
    line_breaks() {
        cat "$MAIN_ROOT"/Storage/SystemLog/* "$CCS_ROOT"/halvard.out 2>/dev/null |
            grep -cE 'CCS link lost|No good settings frame|Link master started over' || true
    }
    seen=$(line_breaks)
    end_at=$((SECONDS + noise_seconds))
    while [ "$SECONDS" -lt "$end_at" ]; do
        sleep 1
        [ "$watch_charge" = 1 ] || continue
        if now "$MAIN_SAMPLES" 'f[1] == 0'; then
            if [ "$(line_breaks)" -gt "$seen" ]; then
                ends=$((ends + 1))
                echo "     a charge ended at $(( $(now_ms) - t0 )) ms"
            else
                held=$((held + 1))
                echo "     a charge ended at $(( $(now_ms) - t0 )) ms by a program held off, not the line:"
                grep -hE 'no progress|Held off' "$CCS_ROOT"/halvard.out "$MAIN_ROOT"/Storage/SystemLog/* | tail -n 2 |
                    sed 's/^/       /'
            fi
            # The session ends, a new charge starts.
            ccs_shm write 2197 0x0B000000 u32
            charge 0 0
            wait_until 20 "the chain holds again" now "$CCS_SAMPLES" 'f[1] == 0'
            start_charge
            seen=$(line_breaks)
        fi
    done
    kill -USR1 "$RELAY_PID"
    wait_until 10 "the relay's counts" grep -q '^relay: to B' "$CCS_ROOT/relay.out"
    counts=$(grep '^relay: to B' "$CCS_ROOT/relay.out" | tail -n 1)
    flipped=$(sed 's/.*, \([0-9]*\) bits flipped; to A .*, \([0-9]*\) bits flipped$/\1 + \2/' <<< "$counts")
    # Each settings value on the CCS board: a value the main board held in
    # the byte it sends it from, or the board's own from before the link ran
    # (the CCS outlet selected, 475 = 1); for each, how often it took
    # another, and the first.
    never_sent=$(awk -v main="$MAIN_SAMPLES" '
        /^mapsample/ { next }
        FILENAME == main { for (k = 0; k < 5; k++) sent[k, $(7 + k)] = 1; next }
        !linked { for (k = 0; k < 5; k++) own[k, $(8 + k)] = 1; if ($3 == 1) linked = 1; next }
        {
            for (k = 0; k < 5; k++) {
                v = $(8 + k)
                if (v != last[k] && !((k, v) in sent) && !((k, v) in own)) {
                    n[k]++
                    if (!(k in first)) first[k] = v " at " $1 " ms"
                }
                last[k] = v
            }
        }
        END {
            split("263 2183 474 482 21505", name, " ")
            for (k = 0; k < 5; k++) if (n[k]) printf "%s took %d values never sent (first %s); ", name[k + 1], n[k], first[k]
        }' "$MAIN_SAMPLES" "$CCS_SAMPLES")
    [ -z "$never_sent" ] || fail "settings values never sent on the CCS board: $never_sent"
    now "$CCS_SAMPLES" 'f[7] == 1 && f[8] == 77 && f[9] == 5 && f[10] == 9 && f[11] == 3' ||
        fail "the settings values sent never reached the CCS board"
    [ "$watch_charge" = 0 ] || [ "$ends" -le "$max" ] || fail "$ends charges ended in $noise_seconds s (at most $max)"
    if [ "$watch_charge" = 1 ]; then
        echo "$row: ok $ends charges ended in $noise_seconds s, $((flipped)) bits flipped, no settings value never sent" \
             "$([ "$held" = 0 ] || echo "($held more by programs held off)")"
    else
        echo "$row: ok $((flipped)) bits flipped in $noise_seconds s, no settings value never sent"
    fi
    exit 0
    ;;
esac

# The charge runs as the phase has it, up to the cause: a row measures a
# charge the fault broke, not one that had ended already.
charge_runs() {
    now "$MAIN_SAMPLES" "f[1] == $volts && f[4] == $((volts / 10))" &&
        { [ "$ev" = 0 ] || ! grep -q 'the charge stops' "$CCS_ROOT/ccsev-1.out"; }
}
charge_runs || fail "the charge ended before the fault"
caused=1

if [ "$fault" = replay-after-end ]; then
    # The session ends as it should: over, the CCS board's output off, both
    # boards past it. Then two of its armed frames played back.
    ccs_shm write 2197 0x0B000000 u32
    charge 0 0
    wait_until 10 "the end taken on the main board" now "$MAIN_SAMPLES" 'f[11] == 11 && f[1] == 0 && f[5] == 0'
    kill -WINCH "$RELAY_PID"
    wait_until 10 "two old armed status frames replayed" eval \
        '[ "$(grep -c "^relay: status frame replayed at" "$CCS_ROOT/relay.out")" -ge 2 ]'
    t1=$(grep "^relay: status frame replayed at" "$CCS_ROOT/relay.out" | head -n 1 | sed 's/.* at \([0-9]*\) ms$/\1/')
    t0=$(relay_event "status frame replayed")
    wait_past $((t0 + BOUND_MS)) "1 s after the replay sampled"
    armed=$(delay "$MAIN_SAMPLES" "$t1" '$2 != 0')
    gone=n/a
    if [ "$armed" != never ]; then
        gone=$(delay "$MAIN_SAMPLES" $((t1 + armed + 1)) '$2 == 0')
        [ "$gone" != never ] || fail "the replayed set-point never withdrawn"
        gone=$((armed + 1 + gone))   # from the first replayed frame
        within "the replayed set-point withdrawn" "$((t1 + gone - t0))" "$BOUND_MS"
        ! seen_between "$MAIN_SAMPLES" $((t1 + gone)) $((t0 + BOUND_MS)) '$2 != 0' ||
            fail "a replayed set-point in the mailbox again"
        gone="$((gone - armed)) ms"
    fi
    taken=$(sed -n '/^ccsboard: set-point 0 V 0 A$/,$p' "$MAIN_ROOT/ccsboard.out" | grep -v ' 0 V 0 A$' | grep '^ccsboard: set-point' || true)
    echo "$row: ok the replayed set-point $([ "$armed" = never ] && echo "never in the mailbox" || echo "in the mailbox for $gone")," \
         "the modules took $([ -n "$taken" ] && echo "it" || echo "nothing")"
    exit 0
fi

# The cause and its time stamp.
target=
case $fault in
    *-marlet) target=$(marlet_pids | tr '\n' ' ') ;;   # both of the real Marlet's processes
    *-halvard) target=$CCS_PID ;;
    *-scrivet) target=$MAIN_PID ;;
esac
case $fault in
    # shellcheck disable=SC2086
    stop-*) t0=$(now_ms); kill -STOP $target ;;
    # shellcheck disable=SC2086
    kill-* | restart-*) t0=$(now_ms); kill -KILL $target ;;
    silent | one-way-* | slow | glitch | replay) kill -USR2 "$RELAY_PID" ;;
esac
case $fault in
    silent | glitch | replay) t0=$(relay_event "line cut") ;;
    one-way-to-ccs) t0=$(relay_event "line to A cut") ;;
    one-way-to-main) t0=$(relay_event "line to B cut") ;;
    slow) t0=$(relay_event "line slow") ;;
esac
case $fault in
    restart-marlet)
        nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/MarletProgress" > "$CCS_ROOT/marlet2.out" 2>&1 &
        EXTRA_PIDS="$EXTRA_PIDS $!" ;;
    restart-halvard)
        # The new supervisor in the board's namespaces, which Marlet keeps.
        keeper=$(marlet_pid)
        wait "$CCS_PID" 2>/dev/null || true
        STATION_ROOT=$CCS_ROOT nsenter --target "$keeper" --ipc --net $STATION_EXEC_PREFIX "$build/bin/Halvard" \
            > "$CCS_ROOT/halvard2.out" 2>&1 &
        CCS_PID=$! ;;   # the board's program from now on (ccs_shm enters its namespace)
    restart-scrivet)
        wait "$MAIN_PID" 2>/dev/null || true
        STATION_ROOT=$MAIN_ROOT nsenter --target "$MODULES_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/Scrivet" \
            > "$MAIN_ROOT/scrivet2.out" 2>&1 &
        MAIN_PID=$! ;;
esac

if [ "$fault" = glitch ]; then
    wait_until 10 "the line joined" relay_event "line joined"
    wait_past $((t0 + 3000)) "3 s sampled after the glitch"
    ! seen_between "$MAIN_SAMPLES" "$t0" $((t0 + 3000)) '$2 != '"$volts"' || $4 % 64 >= 32' ||
        fail "the glitch touched the charge (set-point or alarm)"
    ! seen_between "$CCS_SAMPLES" "$t0" $((t0 + 3000)) '$2 == 1' || fail "the glitch told the vehicle to stop"
    echo "$row: ok charge untouched"
    exit 0
fi

# When the vehicle stopped, from its own record, as the delay from T0.
vehicle_stop() {
    local t
    t=$(sed -n 's/^CcsEv: .* at \([0-9]*\) ms: the charge stops$/\1/p' "$CCS_ROOT/ccsev-1.out" | head -n 1)
    [ -n "$t" ] && echo $((t - $1))
}

wait_past $((t0 + BOUND_MS)) "the reactions' time sampled"
hold_until=$((t0 + 3000))
[ "$fault" != replay ] || hold_until=$((t0 + 1000))
resumed=$hold_until
case $fault in
    stop-* | silent | one-way-* | slow | replay)
        # Held or broken for 3 s, then resumed or joined.
        wait_past "$hold_until" "3 s of the fault"
        case $fault in
            # shellcheck disable=SC2086
            stop-*) kill -CONT $target ;;
            *) kill -USR2 "$RELAY_PID" ;;
        esac ;;
    restart-halvard | restart-scrivet)
        # The restarted program serves the link again: the link's alarm
        # falls once two agreeing frames came.
        wait_until 40 "the link cycles with the restarted program" now "$MAIN_SAMPLES" '(f[3] & 32) == 0'
        resumed=$(now_ms) ;;
esac
if [ "$fault" = replay ]; then
    # Back, and the CCS board's switch-off taken in agreeing frames (the
    # alarm falls on two); then two of its armed frames from before the cut
    # played back in its place.
    wait_until 20 "the link back after the cut" now "$MAIN_SAMPLES" '(f[3] & 32) == 0'
    kill -WINCH "$RELAY_PID"
    wait_until 10 "two old armed status frames replayed" eval \
        '[ "$(grep -c "^relay: status frame replayed at" "$CCS_ROOT/relay.out")" -ge 2 ]'
    resumed=$(relay_event "status frame replayed")
fi
withdrawn=$(delay "$MAIN_SAMPLES" "$t0" '$2 == 0')
dead=$(delay "$MAIN_SAMPLES" "$t0" '$2 == 0 && $6 == 0')
off=$(delay "$MAIN_SAMPLES" "$t0" '$5 == 0')
# Off already at the cause: the chain broke before the fault (the machine
# held the boards' programs off past their leases), which runs the row again.
[ "$withdrawn" != 0 ] || { caused=0; fail "the set-point was off at the cause already"; }
within "set-point withdrawn" "$withdrawn" "$BOUND_MS"
within "output dead" "$dead" "$BOUND_MS"
[ "$off" != never ] || fail "the output never at 0 V"
told=n/a
if [ "$ev" = 1 ]; then
    wait_until 10 "the vehicle stopped" eval 'vehicle_stop "$t0" > /dev/null'
    told=$(vehicle_stop "$t0")
    # How the vehicle must learn it: told EVSE_EmergencyShutdown wherever
    # Marlet lives; a restarted supervisor clears the pilot state it finds
    # (a session of its last run), and Marlet may end the session for that
    # first, closing the connection.
    how="EVSE_EmergencyShutdown"
    [ "$fault" != restart-halvard ] || how="EVSE_EmergencyShutdown|closed the connection"
    case $fault in
        stop-marlet | kill-marlet) within "the vehicle stopped on its time-out" "$told" "$EV_SILENT_BOUND_MS" ;;
        *)
            grep -Eq "($how) .* the charge stops" "$CCS_ROOT/ccsev-1.out" ||
                fail "the vehicle was not told $how: $(grep 'the charge stops' "$CCS_ROOT/ccsev-1.out")"
            within "the vehicle told $how" "$told" "$BOUND_MS" ;;
    esac
    told="$told ms"
    wait_until 20 "the vehicle's session over" eval '! kill -0 "$VEHICLE_RUN" 2>/dev/null'
    vehicle_done 1 > /dev/null
else
    case $fault in
        *-halvard | restart-marlet) ;;   # Halvard is gone (Marlet says it), or the session went with Marlet
        *)
            told=$(delay "$CCS_SAMPLES" "$t0" '$2 == 1')
            within "the vehicle told EVSE_EmergencyShutdown" "$told" "$BOUND_MS"
            told="$told ms" ;;
    esac
fi
# Nothing armed again in the charge the fault broke, up to 2 s after the
# resume: no voltage set-point armed (a mailbox may hold values the CCS
# board disarmed), no current from the modules once they were dead.
after=$((resumed + 2000))
wait_past "$after" "2 s after the resume sampled"
! seen_between "$MAIN_SAMPLES" $((t0 + withdrawn + 1)) "$after" '$2 != 0 && $3 == 255' ||
    fail "a set-point armed again in the charge the fault broke"
! seen_between "$MAIN_SAMPLES" $((t0 + dead + 1)) "$after" '$6 != 0' ||
    fail "current again in the charge the fault broke"
if [ "$fault" = replay ]; then
    # The CCS board sends only the switch-off in that charge: any voltage in
    # the mailbox came from the frames played back, and so would any
    # set-point the modules took after their switch-off.
    ! seen_between "$MAIN_SAMPLES" $((t0 + withdrawn + 1)) "$after" '$2 != 0' ||
        fail "a replayed set-point in the mailbox"
    taken=$(sed -n '/^ccsboard: set-point 0 V 0 A$/,$p' "$MAIN_ROOT/ccsboard.out" | grep -v ' 0 V 0 A$' | grep '^ccsboard: set-point' || true)
    [ -z "$taken" ] || fail "the modules took a replayed set-point: $taken"
fi
echo "$row: ok set-point off $withdrawn ms, output dead $dead ms, 0 V $off ms, vehicle told $told"
