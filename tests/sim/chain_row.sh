#!/usr/bin/env bash
# One row of the CCS outlet's fault table: both boards in their own
# namespaces and roots over the relay (115200 baud, writes split), the main
# board with its power side (the station controller's stand-in, the CAN
# hub, the module bank feeding the CCS outlet through its relay, and the
# real Pellion applying the set-point mailbox), a charge held in PHASE, then
# FAULT from outside. One sampler per board (every 5 ms, monotonic time
# stamps) times each reaction from the fault's cause; the cause is stamped
# on the same clock by the injector (corvane-inject.py) that sends it.
#
# Usage: chain_row.sh BUILD_DIR FAULT PHASE [NOISE_SECONDS]
#   FAULT  stop-P kill-P spin-P for P in marlet halvard scrivet pellion;
#          restart-marlet restart-halvard restart-scrivet;
#          refuse-pellion (Pellion alive, every frame it writes to can0
#          refused for 3 s: EAGAIN, as a bus-off gives; sim/canrefuse,
#          the cause its first write refused, as the shim stamps it);
#          refuse-halvard (Halvard alive, every write of it to the board
#          link failing for 3 s: EIO, as a line hung up gives; the same
#          shim, the cause its first write refused);
#          stop-scrivet+pellion kill-scrivet+pellion spin-scrivet+pellion
#          (both main-board programs of the path at once, one step of the
#          injector: only Pellion's CCS guard is left to cut);
#          stop-pellion+guard stop-scrivet+guard (the guard stopped with
#          one of them: the other one cuts);
#          guard-killed+pair (Pellion's CCS guard killed alone: Pellion
#          reaps it, says so in a line and raises 312.0x04 within 1 s,
#          and a new guard runs within 1 s; then Scrivet and Pellion
#          stopped together, the new guard cuts);
#          refuse-bursts-pellion (Pellion's frames to can0 refused with
#          ENOBUFS 1 to 10 ms of every 50, for 3 s: a queue full for a
#          moment; the charge untouched, no alarm, no "can0 lost" line);
#          stop-bus (can0 down for 3 s, then up, as "ip link" takes it)
#          and stop-hub (the CAN hub stopped 3 s, then resumed): each of
#          Pellion's lines on the bus at most once, 312.0x40 raised once
#          and cleared once; unconfirmed (both modules answer no read that
#          confirms an on/off command, then the vehicle's normal stop: the
#          off is one fault, told once and never cleared while it lasts;
#          once they confirm, one "can0 back" and the alarm cleared once);
#          stop-halvard+scrivet stop-halvard+pellion stop-marlet+scrivet
#          stop-marlet+pellion stop-marlet+halvard (a pair across the
#          boards, or both of the CCS board's: the other board cuts);
#          stop-marlet+held stop-scrivet+held (the hung link's watcher,
#          Halvard or Pellion, held 350 ms from 450 ms after the cause;
#          let go later by a held-off injector, the bound moves with it);
#          silent one-way-to-ccs one-way-to-main slow glitch replay replay-after-end;
#          noise-1e-5 noise-1e-4 noise-1e-3;
#          load (no fault: a CPU load at normal priority beside the charge,
#          cpu-load.sh);
#          storage (both boards' /Storage, the system log's, holds every
#          write 2 s: storage-hold.sh); storage-stop (the same, and 0.3 s
#          into it the vehicle's normal stop: PowerDelivery stop, 0 V)
#   PHASE  cable-check pre-charge charging stopping: the CCS status block
#          written by hand, Marlet's progress played by its stand-in
#          (MarletProgress);
#          ev-pre-charge ev-charging: the real Marlet on the emulated modem
#          and a real vehicle (CcsEv, in PreCharge or CurrentDemand), which
#          stops as a vehicle does when the station says
#          EVSE_EmergencyShutdown, goes silent (its answer time-out, 1 s
#          here) or closes the connection, and says when.
# A spinning program runs on the processor without a step (the programs
# start with STATION_TEST_SPIN=1, the hook platform::EnterPowerPath arms);
# once the reactions' time is sampled it is stopped, so that it no longer
# takes a processor from the rows beside it.
# What must happen:
#   a program (or two together) stopped (held 3 s, then resumed), killed,
#   spinning or restarted, Pellion's or Halvard's frames refused, the line silent, cut one way or slowed past the lease for
#   3 s: within 1 s of the cause (BOUND_MS) the main board's set-point is
#   withdrawn and the outlet dead (the module bank's plant: no module on
#   behind a closed relay); the vehicle is told EVSE_EmergencyShutdown
#   within 1 s wherever a program lives to tell it (Halvard's word 67660 on
#   the CCS board, or what the real vehicle received), and where Marlet
#   itself is gone the vehicle stops on its own time-out; Halvard, whose
#   frames to the main board do not leave, has the vehicle told at once
#   (TOLD_AT_ONCE_MS) and says in a line that the main board is not
#   reached, blaming no settings frame of the main board; nothing is armed
#   and the outlet is never live again in that charge, also after the
#   resume or the restart; a Scrivet stopped, killed or restarted raises
#   alarm 312 bit 0x20 within 1 s and Bastide writes its event line; a
#   50-ms glitch, the load or the storage held: the charge goes on untouched
#   (no withdrawal, no alarm, no emergency shutdown, the outlet live
#   throughout); a normal stop while the storage holds its writes stays a
#   normal stop (the set-point withdrawn as the CCS board asks, no break of
#   the permit, no alarm, the charge's energy never lost); the line cut for
#   1 s, then two of the status frames the CCS board sent armed before the
#   cut played back to the main board in its place: the cut as the silent
#   line, and no set-point again in that charge (none in the mailbox, the
#   outlet never live) up to 2 s after the replay; the same two frames
#   played back after the charge ended as it should (the session over, the
#   output off): what they still arm lasts no longer than the next real
#   frame, and nothing more comes of them (measured from the second, bound
#   1 s); noise: charges that end are counted over NOISE_SECONDS (each one
#   restarted), at most NOISE_MAX_ENDS (at 1e-3, beyond what the link is
#   made for, the charge is started but not watched, and the row runs at
#   most 20 s); in every noise row the CCS board's settings values (263,
#   2183, 474, 482, 21505) take no value the main board never held in the
#   bytes it sends them from.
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
# How long the load row's charge runs beside the load.
LOAD_SECONDS=${LOAD_SECONDS:-20}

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
# The boards' programs arm their spin hook.
export STATION_TEST_SPIN=1
# Pellion starts behind the shim that refuses its frames once told.
[ "$fault" != refuse-pellion ] || PELLION_WRAP=$(refused_writes "$build" can0)
[ "$fault" != refuse-bursts-pellion ] || PELLION_WRAP=$(refused_writes "$build" can0 50)
# Halvard starts behind the shim that fails its writes to the board link.
[ "$fault" != refuse-halvard ] || HALVARD_WRAP=$(refused_line "$build" dev/ttyS2)
# A program that knows its own frames do not leave acts in its step, not at
# a peer's lease: the vehicle told within this of the cause.
TOLD_AT_ONCE_MS=200

SAMPLER_PIDS=
EXTRA_PIDS=
VEHICLE_RUN=
LOAD_PID=
STORAGES=
HOLD_PIDS=
finish() {
    local pid dir
    # A program made to spin never ends by itself, and let go it spins again
    # at the power path's priority beside the end that must end it (one that
    # starves the rest of its processor): it is killed where it is held.
    # shellcheck disable=SC2086
    case $fault in spin-*) [ -z "${target:-}" ] || kill -KILL ${target//,/ } 2>/dev/null || true ;; esac
    for pid in $SAMPLER_PIDS $LOAD_PID; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    # shellcheck disable=SC2086
    for pid in $EXTRA_PIDS; do kill -CONT "$pid" 2>/dev/null || true; done
    for pid in ${MAIN_PID:-} ${CCS_PID:-} ${PELLION_PID:-} ${GUARD_PID:-} $(marlet_pids); do
        kill -CONT "$pid" 2>/dev/null || true
    done
    for pid in $HOLD_PIDS; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    for dir in $STORAGES; do "$here/storage-hold.sh" unmount "$dir" || true; done
    CCSBOARD_PIDS="$VEHICLE_RUN ${CCS_STANDIN_PID:-} $EXTRA_PIDS" stop_two_boards
}
marlet_pids() { [ -n "${CCS_ROOT:-}" ] && pgrep -f "^$CCS_ROOT/root/Marlet( |\$)" || true; }
marlet_pid() { marlet_pids | head -n 1; }
trap finish EXIT
WITH_PELLION=1 WITH_MARLET=$ev start_two_boards "$build" "${relay_opts[@]}"

row="row $fault $phase"
# A failure before the cause (the charge never started, or ended before
# the fault: the machine held the boards' programs off past their leases)
# exits 75, which chain_faults.sh runs again; any other is the row's verdict.
caused=0
fail() {
    echo "FAIL $row: $*"
    echo "--- Halvard:"; grep -hv '^\[IF_MAIN\]\|SLAC' "$CCS_ROOT"/halvard*.out | tail -n 20 || true
    echo "--- main board's system log:"; tail -n 25 "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null || true
    [ "$ev" = 0 ] || { echo "--- vehicle:"; tail -n 20 "$CCS_ROOT/ccsev-1.out" || true; }
    echo "--- main board sampler (last):"; tail -n 12 "$MAIN_SAMPLES" || true
    echo "--- relay:"; cat "$CCS_ROOT/relay.out" || true
    echo "--- the boards' processes:"
    ps -eo pid,ppid,ni,stat,wchan:24,args | grep -E "$CCS_ROOT|$MAIN_ROOT" | grep -v grep || true
    echo "--- what broke the chain:"
    grep -hE 'progress|permit broken|Held off|No good|started over|link lost|can0' "$CCS_ROOT"/halvard*.out \
        "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null | tail -n 8 || true
    [ "$caused" = 1 ] || exit 75
    exit 1
}
show_state() { fail "see above"; }
# The samplers' clock (monotonic, ms).
now_ms() { $STATION_EXEC_PREFIX "$build/bin/mapsample" --now; }

# One sampler per board from the start (each waits for its board's map), at
# the priority of the stand-ins of hardware, so it stamps what it sees when
# it happens: main board, voltage set-point, arming byte, alarm byte 312,
# the CCS present voltage and current, the CCS relay (2782), the CCS
# charge's energy (67704), the bytes settings-frame bytes 11, 9, 10, 12 and
# 14 are sent from, the status phase and the plant (1 live); CCS board,
# Halvard's word to the session, the CCS outlet's selection, the status word,
# where settings bytes 11, 9, 10, 12 and 14 land, the age of the last good
# settings frame (the CCS board's lease: 0 under 100 ms) and of Halvard's own
# stamp. In the noise rows a third sampler reads the ages of Scrivet's stamp
# and of its last good status frame on the main board, so a charge that ends
# tells whether a program was held off or the line failed. Every wait of the
# row reads them, so no look starts a process in a board's namespace.
MAIN_SAMPLES=$MAIN_ROOT/sample.out
CCS_SAMPLES=$CCS_ROOT/sample.out
# A board's namespace is its own once its first program has unshared it.
own_ipc() { [ "$(readlink "/proc/$1/ns/ipc")" != "$(readlink /proc/$$/ns/ipc)" ]; }
wait_until 10 "the boards' namespaces" eval 'own_ipc "$MAIN_NS" && own_ipc "$CCS_PID"'
nsenter --target "$MAIN_NS" --ipc nice -n -20 $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    --last "$MAIN_SAMPLES.now" --live "$MAIN_ROOT/plant" 146:u16 145 312 2187:u16 2196 2782 67704 \
    263 2183 21570 525 21547 2197 > "$MAIN_SAMPLES" 2>&1 &
SAMPLER_PIDS=$!
nsenter --target "$CCS_PID" --ipc nice -n -20 $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
    --last "$CCS_SAMPLES.now" 67660 475 2197 2198 2199 2200 263 2183 474 482 21505 67668:age 67656:age \
    > "$CCS_SAMPLES" 2>&1 &
SAMPLER_PIDS="$SAMPLER_PIDS $!"
MAIN_AGES=$MAIN_ROOT/ages.out
if [[ $fault == noise-* ]]; then
    nsenter --target "$MAIN_NS" --ipc nice -n -20 $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
        67664:age 67668:age > "$MAIN_AGES" 2>&1 &
    SAMPLER_PIDS="$SAMPLER_PIDS $!"
fi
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
wait_until 30 "main board sampler running" file_has "$MAIN_SAMPLES" "mapsample: running"
wait_until 30 "CCS board sampler running" file_has "$CCS_SAMPLES" "mapsample: running"
wait_until 30 "link cycles" now "$CCS_SAMPLES" 'f[2] == 1'
wait_until 120 "the modules operational" main_power_ready
# Halvard starts Marlet detached, in Halvard's own session, whose weight
# Marlet shares.
wait_until 10 "Marlet running" eval '[ -n "$(marlet_pids)" ]'
if [ "$ev" = 1 ]; then
    # Marlet's modem configured and standing by (0b 00 00 00), not just
    # passing through it at its start.
    wait_until 60 "modem configured" now "$CCS_SAMPLES" 'f[3] == 11 && f[4] == 0 && f[5] == 0 && f[6] == 0' 300
    wait_until 20 "the vehicle's link-local address" address_ready
    nsenter --target "$CCS_PID" --ipc $STATION_EXEC_PREFIX "$build/bin/ccsboard" --present-from-link \
        --auth-ms 200 --isolation-ms 300 --tick-ms 20 > "$CCS_ROOT/ccsboard.out" 2>&1 &
    CCS_STANDIN_PID=$!
fi
# The alarm manager, where a Scrivet's break must reach the event file.
bastide=0
case $fault in *-scrivet | *-scrivet+held) bastide=1 ;; esac
if [ "$bastide" = 1 ]; then
    main_run segment "$build/tests/make_segment" 1111 108948
    wait "$LAST_PID"
    main_run bastide "$build/bin/Bastide"
    EXTRA_PIDS="$EXTRA_PIDS $LAST_PID"
fi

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
        wait_until 20 "the main board took the standby" now "$MAIN_SAMPLES" 'f[13] == 11'
        # A starting Halvard takes a session it finds as one the chain broke
        # under, until it first sees the chain hold with no session running
        # (seconds, for a board held off at its start): a session begun
        # before that is told to stop and arms nothing.
        wait_until 30 "the chain holds on the CCS board" now "$CCS_SAMPLES" 'f[1] == 0'
        ccs_shm write 2174 1
        ccs_shm write 2160 4
        ccs_shm write 2189 "$ready"
        ccs_shm write 2197 "$status" u32
        charge "$amps" "$volts"
        [ "$watch_charge" = 1 ] || return 0
        if [ "$noisy" = 1 ]; then
            # The noise (or a program held off) may break the chain before
            # the set-point is armed: that session arms nothing more, and
            # the noise loop counts it and starts the next.
            wait_until 25 "set-point armed on the main board, or the chain broken before it" \
                eval 'now "$MAIN_SAMPLES" "f[1] == $volts" || chain_broken'
            chain_broken && return 0
        else
            wait_until 25 "set-point armed on the main board" now "$MAIN_SAMPLES" "f[1] == $volts"
        fi
    fi
    if [ "$noisy" = 1 ]; then
        wait_until 10 "the outlet live, or the chain broken before it" \
            eval 'now "$MAIN_SAMPLES" "f[14] == 1" || chain_broken'
    else
        wait_until 10 "the outlet live" now "$MAIN_SAMPLES" 'f[14] == 1'
    fi
}
# The chain broke under the charge: the CCS board tells the session so
# (67660) or the main board holds its energy lost (67704 = 2), each until
# the session has ended.
chain_broken() { now "$CCS_SAMPLES" 'f[1] == 1' || now "$MAIN_SAMPLES" 'f[7] == 2'; }
noisy=0
[[ $fault != noise-* ]] || noisy=1
# Breaks the line made: the main board's lapsed lease, the CCS board's
# lapsed lease or a master that started over (a charge a program's stall
# ended, on a loaded machine, is no noise figure: said, not counted).
line_breaks() {
    cat "$MAIN_ROOT"/Storage/SystemLog/* "$CCS_ROOT"/halvard.out 2>/dev/null |
        grep -cE 'CCS link lost|No good settings frame|Link master started over' || true
}
seen=$(line_breaks)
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
        pause_s 0.05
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
    [ "$left" -le 0 ] || pause_s "$((left / 1000)).$(printf '%03d' $((left % 1000)))"
    wait_until 10 "$2" past "$1"
}
# A charge untouched from T1 to T2: set-point armed, no link alarm, the
# outlet live, the vehicle not told to stop.
untouched() {
    ! seen_between "$MAIN_SAMPLES" "$1" "$2" '$2 != '"$volts"' || $4 % 64 >= 32 || $15 != 1' ||
        fail "the charge was touched (set-point, alarm or outlet): $(awk -v a="$1" -v b="$2" \
            '$1 >= a && $1 <= b && ($2 != '"$volts"' || $4 % 64 >= 32 || $15 != 1) { print; exit }' "$MAIN_SAMPLES")"
    ! seen_between "$CCS_SAMPLES" "$1" "$2" '$2 == 1' || fail "the vehicle was told to stop"
    [ "$ev" = 0 ] || ! grep -q 'the charge stops' "$CCS_ROOT/ccsev-1.out" || fail "the vehicle stopped"
}

case $fault in
noise-*)
    max=${NOISE_MAX_ENDS:-0}
    caused=1   # the noise runs from the start: its verdict is final
    t0=$(now_ms)
    ends=0 held=0
    [ "$watch_charge" = 1 ] || [ "$noise_seconds" -le 20 ] || noise_seconds=20
    # The oldest each stamp grew in the 3 s before T (the ages' sample
    # lines from T - 3000 ms; 0: under 100 ms).
    ages_before() {
        awk -v from=$(($1 - 3000)) -v ages="$MAIN_AGES" '
            /^mapsample/ || $1 < from { next }
            FILENAME == ages { if ($2 > s) s = $2; if ($3 > st) st = $3; next }
            { if ($13 > se) se = $13; if ($14 > h) h = $14 }
            END { printf "settings frame %d ms old, status frame %d, Halvard'"'"'s stamp %d, Scrivet'"'"'s %d", se, st, h, s }' \
            "$CCS_SAMPLES" "$MAIN_AGES"
    }
    end_at=$((SECONDS + noise_seconds))
    while [ "$SECONDS" -lt "$end_at" ]; do
        pause_s 1
        [ "$watch_charge" = 1 ] || continue
        if now "$MAIN_SAMPLES" 'f[1] == 0'; then
            if [ "$(line_breaks)" -gt "$seen" ]; then
                ends=$((ends + 1))
                echo "     a charge ended at $(( $(now_ms) - t0 )) ms; in the 3 s before, at most: $(ages_before "$(now_ms)")"
            else
                held=$((held + 1))
                echo "     a charge ended at $(( $(now_ms) - t0 )) ms by a program held off, not the line:"
                grep -hE 'no progress|Held off|permit broken' "$CCS_ROOT"/halvard.out "$MAIN_ROOT"/Storage/SystemLog/* |
                    tail -n 2 | sed 's/^/       /'
            fi
            # The session ends, a new charge starts.
            ccs_shm write 2197 0x0B000000 u32
            charge 0 0
            wait_until 20 "the chain holds again" now "$CCS_SAMPLES" 'f[1] == 0'
            wait_until 20 "the main board took the session's end" now "$MAIN_SAMPLES" 'f[7] == 0'
            seen=$(line_breaks)
            start_charge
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
        FILENAME == main { for (k = 0; k < 5; k++) sent[k, $(9 + k)] = 1; next }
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
    # The CCS board's lease against the noise: the oldest its last good
    # settings frame grew while the noise ran (of the 600 ms it may).
    oldest=$(awk -v t0="$t0" '!/^mapsample/ && $1 >= t0 && $13 > m { m = $13 } END { print m + 0 }' "$CCS_SAMPLES")
    [ "$watch_charge" = 0 ] || [ "$ends" -le "$max" ] ||
        fail "$ends charges ended in $noise_seconds s (at most $max); settings frames at most $oldest ms old"
    if [ "$watch_charge" = 1 ]; then
        echo "$row: ok $ends charges ended in $noise_seconds s, $((flipped)) bits flipped, no settings value never sent," \
             "settings frames at most $oldest ms old" \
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
    now "$MAIN_SAMPLES" "f[1] == $volts && f[14] == 1" &&
        { [ "$ev" = 0 ] || ! grep -q 'the charge stops' "$CCS_ROOT/ccsev-1.out"; }
}
# A link's lapse while the boards started (a board slow to answer under
# load) keeps its alarm up for its hold: the fault comes once it is down.
wait_until 10 "the link's alarm from the start down" now "$MAIN_SAMPLES" 'f[3] % 64 < 32'
charge_runs || fail "the charge ended before the fault"

if [ "$fault" = load ]; then
    # A CPU load at normal priority beside the charge (cpu-load.sh; the
    # table runs one for its load rows together, CHAIN_LOAD_BESIDE=1).
    caused=1
    t0=$(now_ms)
    if [ "${CHAIN_LOAD_BESIDE:-0}" != 1 ]; then
        "$here/cpu-load.sh" "$((LOAD_SECONDS + 5))" > "$MAIN_ROOT/stress.out" 2>&1 &
        LOAD_PID=$!
    fi
    wait_past $((t0 + LOAD_SECONDS * 1000)) "$LOAD_SECONDS s of the charge beside the load"
    load=$(cut -d' ' -f1 /proc/loadavg)
    untouched "$t0" $((t0 + LOAD_SECONDS * 1000))
    echo "$row: ok charge untouched for $LOAD_SECONDS s beside the load (load average $load)"
    exit 0
fi
case $fault in
storage | storage-stop)
    # Both boards' /Storage on a file system of their own, held 2 s from
    # the cause: a healthy charge runs on, and a normal stop 0.3 s into the
    # hold stays a normal stop.
    caused=1
    for dir in "$CCS_ROOT/Storage" "$MAIN_ROOT/Storage"; do
        "$here/storage-hold.sh" mount "$dir"
        STORAGES="$STORAGES $dir"
    done
    t0=$(now_ms)
    for dir in $STORAGES; do
        "$here/storage-hold.sh" hold "$dir" 2000 &
        HOLD_PIDS="$HOLD_PIDS $!"
    done
    if [ "$fault" = storage ]; then
        wait_past $((t0 + 3000)) "3 s from the storage's hold"
        untouched "$t0" $((t0 + 3000))
        echo "$row: ok charge untouched, the storage held 2 s"
        exit 0
    fi
    wait_past $((t0 + 300)) "0.3 s into the hold"
    ccs_shm write 2189 0
    ccs_shm write 2197 0x06090000 u32
    charge 0 0
    stop=$(now_ms)
    wait_past $((t0 + 3000)) "3 s from the storage's hold"
    withdrawn=$(delay "$MAIN_SAMPLES" "$stop" '$2 == 0')
    within "set-point withdrawn at the vehicle's stop" "$withdrawn" "$BOUND_MS"
    ! seen_between "$MAIN_SAMPLES" "$t0" $((t0 + 3000)) '$4 % 64 >= 32 || $8 == 2' ||
        fail "the normal stop was taken for a break (alarm or the charge's energy lost)"
    ! seen_between "$CCS_SAMPLES" "$t0" $((t0 + 3000)) '$2 == 1' || fail "the vehicle was told to stop"
    for pid in $HOLD_PIDS; do wait "$pid" 2>/dev/null || true; done
    HOLD_PIDS=
    ! grep -hE 'no progress|permit broken|Held off|No good|started over|link lost' "$CCS_ROOT"/halvard*.out \
        "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null ||
        fail "a break of the chain was logged at a normal stop"
    echo "$row: ok the normal stop stayed one (set-point off $withdrawn ms after it), the storage held 2 s"
    exit 0 ;;
esac
caused=1

if [ "$fault" = replay-after-end ]; then
    # The session ends as it should: over, the CCS board's output off, both
    # boards past it. Then two of its armed frames played back.
    ccs_shm write 2197 0x0B000000 u32
    charge 0 0
    wait_until 10 "the end taken on the main board" now "$MAIN_SAMPLES" 'f[13] == 11 && f[1] == 0 && f[14] == 0'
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
    taken=
    ! seen_between "$MAIN_SAMPLES" "$t1" $((t0 + BOUND_MS)) '$15 != 0' || taken=1
    echo "$row: ok the replayed set-point $([ "$armed" = never ] && echo "never in the mailbox" || echo "in the mailbox for $gone")," \
         "the outlet $([ -n "$taken" ] && echo "live a moment" || echo "never live")"
    exit 0
fi

# The main board's system log: how many lines hold TEXT.
main_lines() { cat "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null | grep -c -- "$1" || true; }
# "RAISED CLEARED": how often bit MASK of alarm byte 312 rose and fell in
# the main board's samples from T on.
bit_changes() {   # bit_changes T MASK
    awk -v t0="$1" -v m="$2" '/^mapsample/ { next }
        { b = int($4 / m) % 2 } $1 < t0 { last = b; next }
        b != last { if (b) r++; else c++; last = b }
        END { print r + 0, c + 0 }' "$MAIN_SAMPLES"
}
# told_once WHAT RAISED CLEARED: since the cause, each of Pellion's lines
# on the bus's state ("can0 lost", "can0 quiet", either "can0 back") at
# most once, and 312.0x40 raised and cleared as often as given.
bus_lines=("can0 lost" "can0 quiet" "can0 back: frames" "can0 back: the modules")
declare -A bus_lines0=()
for l in "${bus_lines[@]}"; do bus_lines0[$l]=$(main_lines "$l"); done
told_once() {
    local l n said= changes
    for l in "${bus_lines[@]}"; do
        n=$(($(main_lines "$l") - bus_lines0[$l]))
        said="$said, $n \"$l\""
        [ "$n" -le 1 ] || fail "$1: $n lines \"$l\"$said"
    done
    changes=$(bit_changes "$t0" 64)
    [ "$changes" = "$2 $3" ] || fail "$1: 312.0x40 raised and cleared $changes times (must be $2 $3)$said"
    told_lines=${said#, }
}
case $fault in
refuse-bursts-pellion)
    # A queue full for a moment is waited on: 3 s of it, the charge as it was.
    : > "$MAIN_ROOT/refuse"
    wait_until 10 "a frame of Pellion refused" test -s "$MAIN_ROOT/refused"
    t0=$(cat "$MAIN_ROOT/refused")
    wait_past $((t0 + 3000)) "3 s of the full queue"
    rm -f "$MAIN_ROOT/refuse"
    untouched "$t0" $((t0 + 3000))
    ! seen_between "$MAIN_SAMPLES" "$t0" $((t0 + 3000)) '$4 % 128 >= 64' || fail "312.0x40 raised by a full queue"
    [ "$(main_lines "can0 lost")" = 0 ] || fail "a full queue taken for a lost bus: $(main_lines "can0 lost") lines"
    echo "$row: ok charge untouched, no alarm and no line through 3 s of a queue full 1 to 10 ms in every 50"
    exit 0 ;;
stop-bus | stop-hub)
    # The bus down as "ip link" takes it (writes go, nothing is carried),
    # or the hub process stopped (nothing is taken: the writes fail).
    hub=$MAIN_ROOT/run/can/can0
    hub_pid=$(pgrep -f "^$build/bin/canhub --dir $MAIN_ROOT can0\$" | head -n 1)
    steps=("0:hub:$hub:down" "3000:hub:$hub:up")
    [ "$fault" = stop-bus ] || steps=("0:stop:$hub_pid" "3000:cont:$hub_pid")
    nice -n -20 /usr/bin/python3 "$here/corvane-inject.py" --stamp "$MAIN_ROOT/cause" --log "$MAIN_ROOT/steps" \
        "${steps[@]}" &
    wait_until 30 "the bus stopped" test -s "$MAIN_ROOT/cause"
    t0=$(cat "$MAIN_ROOT/cause")
    wait_until 10 "the bus resumed" eval '[ "$(wc -l < "$MAIN_ROOT/steps")" -ge 2 ]'
    up=$(tail -n 1 "$MAIN_ROOT/steps" | cut -d' ' -f2)
    wait_until 10 "312.0x40 cleared" now "$MAIN_SAMPLES" 'f[3] % 128 < 64'
    cleared=$(($(now_ms) - up))
    # Long enough for a fault raised again (a second) to be told.
    wait_past $((up + cleared + 2000)) "2 s after the alarm fell"
    told_once "the bus stopped and resumed" 1 1
    dead=$(delay "$MAIN_SAMPLES" "$t0" '$15 == 0')
    echo "$row: ok told once each way ($told_lines; 312.0x40 cleared $cleared ms after the bus came back)," \
         "output dead $dead ms"
    exit 0 ;;
unconfirmed)
    ctl=$MAIN_ROOT/modbank.ctl
    echo "noconfirm 1" > "$ctl"
    echo "noconfirm 2" > "$ctl"
    t0=$(now_ms)
    # The vehicle's normal stop: the off command that nobody confirms.
    ccs_shm write 2189 0
    ccs_shm write 2197 0x06090000 u32
    charge 0 0
    wait_until 10 "312.0x40 raised" now "$MAIN_SAMPLES" 'f[3] % 128 >= 64'
    raised=$(delay "$MAIN_SAMPLES" "$t0" '$4 % 128 >= 64')
    wait_past $((t0 + raised + 3000)) "3 s of the fault"
    told_once "a module that never confirms" 1 0
    [ "$(main_lines "can0 back: the modules") " = "${bus_lines0[can0 back: the modules]} " ] ||
        fail "the fault ended with no command confirmed"
    confirm=$(now_ms)
    echo "confirm 1" > "$ctl"
    echo "confirm 2" > "$ctl"
    wait_until 10 "312.0x40 cleared" now "$MAIN_SAMPLES" 'f[3] % 128 < 64'
    wait_past $((confirm + 2000)) "2 s after the modules confirm"
    told_once "the modules confirming again" 1 1
    echo "$row: ok one fault $raised ms after the stop, told once through 3 s of reports, over once confirmed"
    exit 0 ;;
esac

# Pellion's CCS guard killed alone: seen, reaped, told and replaced
# within a second; the pair stopped after it is then the new guard's.
if [ "$fault" = guard-killed+pair ]; then
    read -r GUARD_PID _ < "/proc/$PELLION_PID/task/$PELLION_PID/children" || true
    [ -n "$GUARD_PID" ] || fail "no CCS guard beside Pellion"
    nice -n -20 /usr/bin/python3 "$here/corvane-inject.py" --stamp "$MAIN_ROOT/guard-cause" "0:kill:$GUARD_PID" &
    wait_until 30 "the guard killed" test -s "$MAIN_ROOT/guard-cause"
    tg=$(cat "$MAIN_ROOT/guard-cause")
    new_guard() {
        local pid
        for pid in $(cat "/proc/$PELLION_PID/task/$PELLION_PID/children" 2>/dev/null); do
            [ "$pid" != "$GUARD_PID" ] && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ] &&
                { echo "$pid"; return 0; }
        done
        return 1
    }
    wait_until 10 "a new CCS guard beside Pellion" new_guard > /dev/null
    new=$(new_guard)
    # Its start as the kernel stamps it (clock ticks since boot, the
    # monotonic clock's origin), not when a look of this shell found it.
    replaced=$(($(awk '{ print $22 }' "/proc/$new/stat") * 1000 / $(getconf CLK_TCK) - tg))
    within "a new guard running" "$replaced" "$BOUND_MS"
    wait_until 10 "the guard's end told" eval '[ "$(main_lines "CCS guard (pid $GUARD_PID) ended")" -ge 1 ]'
    [ ! -e "/proc/$GUARD_PID" ] || fail "the killed guard left unreaped ($(awk '{ print $3 }' "/proc/$GUARD_PID/stat"))"
    wait_past $((tg + BOUND_MS)) "1 s after the guard's end"
    guard_alarm=$(delay "$MAIN_SAMPLES" "$tg" '$4 % 8 >= 4')
    within "alarm 312 bit 0x04" "$guard_alarm" "$BOUND_MS"
    charge_runs || fail "the charge ended with the guard's end"
    GUARD_PID=$new
    guard_said=", the guard replaced within $replaced ms (alarm $guard_alarm ms)"
fi

# The cause, sent by the injector at the highest priority and stamped on
# the samplers' clock just before it.
target= watcher=
case $fault in
    *+guard)
        # Pellion's CCS guard: the child it starts first.
        read -r GUARD_PID _ < "/proc/$PELLION_PID/task/$PELLION_PID/children" || true
        [ -n "$GUARD_PID" ] || fail "no CCS guard beside Pellion" ;;
esac
case $fault in
    *-scrivet+pellion | guard-killed+pair) target=$MAIN_PID,$PELLION_PID ;;
    *-halvard+scrivet) target=$CCS_PID,$MAIN_PID ;;
    *-halvard+pellion) target=$CCS_PID,$PELLION_PID ;;
    *-marlet+scrivet) target=$(marlet_pids | paste -sd,),$MAIN_PID ;;
    *-marlet+pellion) target=$(marlet_pids | paste -sd,),$PELLION_PID ;;
    *-marlet+halvard) target=$(marlet_pids | paste -sd,),$CCS_PID ;;
    *-pellion+guard) target=$PELLION_PID,$GUARD_PID ;;
    *-scrivet+guard) target=$MAIN_PID,$GUARD_PID ;;
    *-marlet | *-marlet+held) target=$(marlet_pids | paste -sd,) watcher=$CCS_PID ;;   # both of Marlet's processes
    *-halvard) target=$CCS_PID ;;
    *-scrivet | *-scrivet+held) target=$MAIN_PID watcher=$PELLION_PID ;;
    *-pellion) target=$PELLION_PID ;;
esac
steps=()
case $fault in
    stop-*+held) steps=("0:stop:$target" "450:stop:$watcher" "800:cont:$watcher") ;;
    stop-* | guard-killed+pair) steps=("0:stop:$target") ;;
    kill-* | restart-*) steps=("0:kill:$target") ;;
    # Held once its reactions' time is up, by the injector that already
    # waits for that moment, not by this shell once it has read the samples
    # (a spinner at the power path's priority can hold the shell off; the
    # spinner also holds itself after 10 s).
    spin-*) steps=("0:spin:$target" "$BOUND_MS:stop:$target") ;;
esac
if [ ${#steps[@]} -gt 0 ]; then
    nice -n -20 /usr/bin/python3 "$here/corvane-inject.py" --stamp "$MAIN_ROOT/cause" --log "$MAIN_ROOT/steps" "${steps[@]}" &
    inject=$!
    # The injector is a Python start: on a loaded machine of dear process
    # starts it takes seconds before it sends.
    wait_until 30 "the fault sent" test -s "$MAIN_ROOT/cause"
    t0=$(cat "$MAIN_ROOT/cause")
elif [[ $fault == refuse-* ]]; then
    # The program's frames refused from its next write on: the cause is that
    # write, as the shim stamps it on the samplers' clock.
    refused_root=$MAIN_ROOT
    [ "$fault" != refuse-halvard ] || refused_root=$CCS_ROOT
    : > "$refused_root/refuse"
    wait_until 10 "a frame of ${fault#refuse-} refused" test -s "$refused_root/refused"
    t0=$(cat "$refused_root/refused")
else
    kill -USR2 "$RELAY_PID"
fi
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
        main_run scrivet2 "$build/bin/Scrivet"
        MAIN_PID=$LAST_PID ;;
esac

if [ "$fault" = glitch ]; then
    wait_until 10 "the line joined" relay_event "line joined"
    wait_past $((t0 + 3000)) "3 s sampled after the glitch"
    untouched "$t0" $((t0 + 3000))
    echo "$row: ok charge untouched"
    exit 0
fi

# When the vehicle stopped, from its own record, as the delay from T0.
vehicle_stop() {
    local t
    t=$(sed -n 's/^CcsEv: .* at \([0-9]*\) ms: the charge stops$/\1/p' "$CCS_ROOT/ccsev-1.out" | head -n 1)
    [ -n "$t" ] && echo $((t - $1))
}

# A watcher held off is let go at 800 ms, 200 ms before the bound: what
# the injector, itself held off, lets go later holds the chain's act that
# much later, and the bound moves with it (the row says so).
bound=$BOUND_MS held=
case $fault in
    stop-*+held)
        wait_until 10 "the watcher let go" grep -q '^cont ' "$MAIN_ROOT/steps"
        let_go=$(($(sed -n 's/^cont //p' "$MAIN_ROOT/steps") - t0))
        [ "$let_go" -le 800 ] || bound=$((BOUND_MS + let_go - 800))
        held=", the watcher let go at $let_go ms" ;;
esac
wait_past $((t0 + bound)) "the reactions' time sampled"
hold_until=$((t0 + 3000))
[ "$fault" != replay ] || hold_until=$((t0 + 1000))
resumed=$hold_until
case $fault in
    stop-* | guard-killed+pair | refuse-* | silent | one-way-* | slow | replay)
        # Held or broken for 3 s, then resumed or joined.
        wait_past "$hold_until" "3 s of the fault"
        case $fault in
            # shellcheck disable=SC2086
            stop-* | guard-killed+pair) kill -CONT ${target//,/ } ;;
            refuse-*) rm -f "$refused_root/refuse" ;;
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
dead=$(delay "$MAIN_SAMPLES" "$t0" '$15 == 0')
relay=$(delay "$MAIN_SAMPLES" "$t0" '$7 == 0 || $7 == 128')
# Off already at the cause: the chain broke before the fault (the machine
# held the boards' programs off past their leases), which runs the row again.
[ "$withdrawn" != 0 ] || { caused=0; fail "the set-point was off at the cause already"; }
within "set-point withdrawn" "$withdrawn" "$bound"
within "output dead" "$dead" "$bound"
[ "$relay" = never ] && relay=- || relay="$relay ms"
told=n/a
if [ "$ev" = 1 ]; then
    # Marlet held off past its own lease ends the session itself and
    # refuses what comes after: the vehicle is not told. Where the fault
    # leaves Marlet alone, the machine held it off, and the row measured the
    # machine instead of the fault: it runs again, as a row the machine
    # broke before the cause does. A fault of the vehicle's telling fails
    # each run.
    case $fault in
        stop-marlet | kill-marlet | spin-marlet) ;;
        *)
            ! grep -hq '^\[Marlet\] Held off longer than the lease' "$CCS_ROOT"/halvard*.out \
                "$CCS_ROOT"/Storage/SystemLog/* 2> /dev/null || caused=0 ;;
    esac
    wait_until 10 "the vehicle stopped" eval 'vehicle_stop "$t0" > /dev/null'
    told=$(vehicle_stop "$t0")
    # How the vehicle must learn it: told EVSE_EmergencyShutdown wherever
    # Marlet lives; a restarted supervisor clears the pilot state it finds
    # (a session of its last run), and Marlet may end the session for that
    # first, closing the connection.
    how="EVSE_EmergencyShutdown"
    [ "$fault" != restart-halvard ] || how="EVSE_EmergencyShutdown|closed the connection"
    case $fault in
        stop-marlet | kill-marlet | spin-marlet) within "the vehicle stopped on its time-out" "$told" "$EV_SILENT_BOUND_MS" ;;
        *)
            grep -Eq "($how) .* the charge stops" "$CCS_ROOT/ccsev-1.out" ||
                fail "the vehicle was not told $how: $(grep 'the charge stops' "$CCS_ROOT/ccsev-1.out")"
            within "the vehicle told $how" "$told" "$bound" ;;
    esac
    # The vehicle hears it in the answer to its next request (one gap on).
    [ "$fault" != refuse-halvard ] ||
        within "the vehicle told, Halvard's frames refused" "$told" "$((TOLD_AT_ONCE_MS + 2 * EV_GAP_MS))"
    told="$told ms"
    wait_until 20 "the vehicle's session over" eval '! kill -0 "$VEHICLE_RUN" 2>/dev/null'
    vehicle_done 1 > /dev/null
    caused=1
else
    case $fault in
        refuse-halvard) told_check=1 ;;   # Halvard lives, its frames refused
        *-halvard | *-halvard+* | *+halvard | restart-marlet) told_check=0 ;;   # Halvard is gone (Marlet says it), or the session went with Marlet
        *) told_check=1 ;;
    esac
    case $told_check in
        0) ;;
        *)
            told=$(delay "$CCS_SAMPLES" "$t0" '$2 == 1')
            within "the vehicle told EVSE_EmergencyShutdown" "$told" "$bound"
            [ "$fault" != refuse-halvard ] || within "the vehicle told, Halvard's frames refused" "$told" "$TOLD_AT_ONCE_MS"
            told="$told ms" ;;
    esac
fi
if [ "$fault" = refuse-halvard ]; then
    # Halvard says which board it could not reach, and blames no settings
    # frame of the main board for it.
    grep -q '^\[Halvard\] Main board not reached: frames over the board link do not leave' "$CCS_ROOT/halvard.out" ||
        fail "Halvard did not say the main board is not reached"
    ! grep -q 'No good settings frame' "$CCS_ROOT/halvard.out" || fail "Halvard blamed the main board's settings frames"
fi
alarm=
if [ "$bastide" = 1 ]; then
    # The break of Scrivet raises 312 bit 0x20, and the alarm manager
    # writes its event line.
    raised=$(delay "$MAIN_SAMPLES" "$t0" '$4 % 64 >= 32')
    within "alarm 312 bit 0x20" "$raised" "$bound"
    events() { cat "$MAIN_ROOT"/Storage/Events/*_Events.csv 2>/dev/null; }
    wait_until 10 "the event line of 312 bit 0x20" eval 'events | grep -q -- " - 005007$"'
    alarm=", alarm $raised ms"
fi
# Nothing armed again in the charge the fault broke, up to 2 s after the
# resume: no voltage set-point armed (a mailbox may hold values the CCS
# board disarmed), the outlet never live again once it was dead.
after=$((resumed + 2000))
wait_past "$after" "2 s after the resume sampled"
! seen_between "$MAIN_SAMPLES" $((t0 + withdrawn + 1)) "$after" '$2 != 0 && $3 == 255' ||
    fail "a set-point armed again in the charge the fault broke"
if [ "$fault" = replay ]; then
    # The CCS board sends only the switch-off in that charge: any voltage in
    # the mailbox came from the frames played back.
    ! seen_between "$MAIN_SAMPLES" $((t0 + withdrawn + 1)) "$after" '$2 != 0' ||
        fail "a replayed set-point in the mailbox"
fi
! seen_between "$MAIN_SAMPLES" $((t0 + dead + 1)) "$after" '$15 != 0' ||
    fail "the outlet live again in the charge the fault broke"
echo "$row: ok set-point off $withdrawn ms, output dead $dead ms, relay asked open $relay, vehicle told $told$alarm$held${guard_said:-}"
