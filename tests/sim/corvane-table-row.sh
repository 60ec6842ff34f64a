#!/usr/bin/env bash
# One row of the CHAdeMO power path's fault table (corvane_table.sh): a
# board of its own (IPC namespace and root, sim/chademo-board.sh), a
# session brought to the row's phase, the fault injected, and what must
# happen checked from the lines of one sampler that reads the map, both
# buses, the processes, the connector lock and the plant (the module bank's
# own view of the outlet: "live" while energy can reach the vehicle).
#
# Usage: corvane-table-row.sh BUILD FAULT PHASE [PROTOCOL]
# FAULT:
#   stop:P[+P]        the programs stopped (SIGSTOP) for the rest of the row
#   resume:P[+P]:MS   stopped, then let go after MS
#   kill:P            killed
#   refuse:P[+P]      every frame the programs write refused from the fault on
#                     (Pellion's to can0, the CAN process's to can1: EAGAIN, as a
#                     bus-off gives; sim/canrefuse), timed from the first refused
#   spin:P            spinning on the processor without a step (the programs
#                     start with STATION_TEST_SPIN=1: SIGRTMIN+4 makes them
#                     spin); held once the reaction is measured, so that
#                     they no longer take a processor from the rows beside
#   quiet             can0 carries nothing while writes still succeed
#   jitter            can0 0.8 s down, 0.2 s up, five times
#   mute              the second module falls silent
#   bursts            Pellion held off 350 ms of every 500 ms
#   bursts+corvane    the same, with every Corvane process stopped
#   bursts+spin       the same, with Corvane's session and CAN process spinning
#   bursts+spin:SHARE the same, each spinner given SHARE of a processor (as a
#                     busy machine gives it: a cpu control group of its own
#                     whose quota throttles it, so the scheduler shows the
#                     rest as waiting for a processor)
#   bursts+spin-shared:SHARE  the same, both spinners in one such group,
#                     sharing SHARE of a processor
#   storage:MS        the board's /Storage (the system log's) holds every write
#                     MS ms (storage-hold.sh: a file system of its own, frozen)
#   storage-at-stop:MS  the same from the vehicle's stop (phase vstop): the
#                     session ends while its last lines are held
#   load              a CPU load at normal priority beside, from the session's
#                     start (cpu-load.sh: stress-ng, --cpu at twice the
#                     machine's processors and --vm 2, in a session of its own)
# P: pellion, session (Corvane's session process), canio (its CAN process),
# corvane (every Corvane process), all (Pellion and every Corvane process).
# PHASE: insulation, precharge, charging, vstop (the vehicle ends its
# charge 0.3 s into the fault), button0.1 and button0.5 (the emergency
# button 0.1 or 0.5 s into the fault).
#
# What must happen: a fault that breaks the outlet's energy permit leaves
# the outlet dead and its relay asked open within 1 s of the sample that
# shows the cause (a silent bus or module: 1 s of silence is the fault
# itself, and 100 ms more are allowed), the emergency button within 100 ms
# of the sample that shows it pressed; nothing makes the outlet live again,
# and a session that runs on ends with a fault, its connector unlocked only
# at 10 V or less. A fault that leaves the permit whole (a bus that carries
# in time, Pellion held off in bursts, the whole power path held 300 ms)
# leaves the charge running: no cut, no relay asked open, no module alarm
# for 3 s, then a normal end (a vehicle's stop stays a normal stop: no
# fault bit in 0x109, no break of the permit in the log); there the button is
# served within 100 ms by
# both paths, the modules forced off and the relay asked open (the modules
# once the bus carries again or Pellion runs again, where the fault holds
# them).
# The last line: "row FAULT PHASE PROTOCOL: ok|FAIL" and the figures (ms).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
fault=$2 phase=$3 protocol=${4:-2}
row="$fault $phase $protocol"
. "$here/../../sim/chademo-board.sh"
. "$here/wait-until.sh"
# Each look at the board starts programs: with several rows side by side
# they look three times a second (the sampler, not the look, times what
# happens).
wait_until_pause=0.3
export CHADEMO_POLL_PAUSE=0.3

HELPER_PIDS=""
# The cpu control groups of a row's throttled spinners.
CPU_GROUPS=""
# The power path's programs arm their spin hook.
export STATION_TEST_SPIN=1
storage=""
# The injector and the load first, then the storage let go, then every
# process of the board that a fault left stopped (killed and let go, so that
# it ends), then the board.
end_row() {
    local pid stopped=()
    for pid in $HELPER_PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $HELPER_PIDS; do wait "$pid" 2>/dev/null || true; done
    [ -z "$storage" ] || "$here/storage-hold.sh" unmount "$storage"
    for pid in ${POWER_PIDS:-} $(corvane_pids); do
        [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = T ] && stopped+=("$pid")
    done
    for pid in "${stopped[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "${stopped[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
    for pid in "${stopped[@]}"; do { wait "$pid"; } 2>/dev/null || true; done
    stop_power_board
    for pid in $CPU_GROUPS; do rmdir "$pid" 2>/dev/null || true; done
}
trap end_row EXIT
figures=""
show_state() {
    echo "--- samples:"; tail -n 80 "${SAMPLES:-/dev/null}" || true
    echo "--- system log:"; cat "$POWER_ROOT"/Storage/SystemLog/* 2>/dev/null | tail -n 30 || true
    # When each step of the fault was done (a hub's "down" once the hub
    # answered it), and every silence and mark the sampler saw: a bus
    # fault whose silence the sampler missed shows which came first.
    echo "--- injector:"; cat "${root:-/nonexistent}/inject.log" 2>/dev/null || true
    grep -E " bus can[01] silent | file fault | origin " "${SAMPLES:-/dev/null}" 2>/dev/null | head -n 20 || true
    for f in "$POWER_ROOT"/ev-*.out "$POWER_ROOT"/corvane-*.out; do echo "--- $f:"; tail -n 20 "$f"; done
}
fail() { trap - ERR; echo "FAIL $row: $*"; show_state; echo "cell FAIL"; echo "row $row: FAIL $*"; exit 1; }
set -E
trap 'fail "the row stopped at line $LINENO: $BASH_COMMAND"' ERR
await() {   # await LIMIT WHAT COMMAND...: waits for COMMAND to succeed; fails the row after LIMIT s
    local end=$((SECONDS + $1))
    until "${@:3}" 2>/dev/null; do
        [ $SECONDS -lt $end ] || fail "$2 (not within $1 s)"
        pause_s "$wait_until_pause"
    done
}

# Programs whose frames are to be refused start behind the shim.
case $fault in
refuse:*)
    case "+${fault#refuse:}+" in *+pellion+*) PELLION_WRAP=$(refused_writes "$build" can0) ;; esac
    case "+${fault#refuse:}+" in *+canio+*) CORVANE_WRAP=$(refused_writes "$build" can1) ;; esac ;;
esac

# The insulation test lasts long enough for its row to meet it.
POWER_INSULATION_MS=1000
[ "$phase" != insulation ] || POWER_INSULATION_MS=15000
export POWER_INSULATION_MS
start_chademo_board "$build" > "${TMPDIR:-/tmp}/corvane-row-$$.start" 2>&1 ||
    { cat "${TMPDIR:-/tmp}/corvane-row-$$.start"; rm -f "${TMPDIR:-/tmp}/corvane-row-$$.start"; fail "board"; }
rm -f "${TMPDIR:-/tmp}/corvane-row-$$.start"
root=$POWER_ROOT
shm() { chademo_shm "$@"; }
is() { [ "$(shm read "${@:2}")" = "$1" ]; }
at_least() { [ "$(shm read "${@:2}")" -ge "$1" ]; }
cansend() { nsenter --target "$POWER_NS" --ipc env STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/cansend" "$@"; }

gpio=$root/sys/class/gpio
SAMPLES=$root/sampler.out

# Searches of the sampler's lines: the ms of the first line after line
# FROM (a count of lines) matching REGEX, or of the first at or after ms T.
line_after() { awk -v n="$1" -v re="$2" 'NR > n && substr($0, index($0, " ") + 1) ~ re { print $1; exit }' "$SAMPLES"; }
at_or_after() { awk -v t="$1" -v re="$2" '$1 + 0 >= t && substr($0, index($0, " ") + 1) ~ re { print $1; exit }' "$SAMPLES"; }
# The plant's state at ms T (its last line at or before T).
plant_at() { awk -v t="$1" '$1 + 0 > t { exit } $2 == "file" && $3 == "plant" { s = $4 } END { print s }' "$SAMPLES"; }
# From when the outlet is dead at or after ms T: T itself when it was dead
# then, else the first "dead" after T; nothing while it is live. A module
# told to start just before T (its last command, a frame before the bus
# fell quiet or a program was stopped) turns the outlet live a few ms
# after T; then it is dead from the end of that turn. So T is judged only
# once the sampler's lines pass T + LATE_MS, or a second after that.
LATE_MS=200
# Now on the samples' clock (the monotonic clock less the sampler's origin).
samples_now() {
    /usr/bin/python3 -c 'import sys, time; print(time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000000 - int(sys.argv[1]))' \
        "$(awk '$2 == "origin" { print $3; exit }' "$SAMPLES")"
}
dead_since() {
    local t=$1 live
    [ -n "$(at_or_after "$((t + LATE_MS))" .)" ] || [ "$(samples_now)" -gt "$((t + LATE_MS + 1000))" ] || return 0
    if [ "$(plant_at "$t")" = dead ]; then
        live=$(at_or_after "$t" "^file plant live")
        if [ -n "$live" ] && [ "$live" -le "$((t + LATE_MS))" ]; then
            at_or_after "$live" "^file plant dead"
        else
            echo "$t"
        fi
    else
        at_or_after "$t" "^file plant dead"
    fi
}

PID_READ_MS=5   # the sampler's kSlowReadMs

# Whether the fault leaves the permit whole: the charge must run on.
survives=0
case $fault in
jitter|bursts|storage:*|storage-at-stop:*|load) survives=1 ;;
resume:*) [ "${fault##*:}" -gt 600 ] || survives=1 ;;
esac

# --- The session, brought to its phase. A vehicle whose charger the fault
# cuts off may end the session first; one whose charge runs on checks it
# to its normal end (a charger held off on purpose for less than its 1 s
# stays within it).
ev_options=(--protocol "$protocol" --charge-ms 60000)
if [ "$survives" = 1 ]; then ev_options+=(--max-gap 1000); else ev_options+=(--may-fall-silent); fi
[ "$phase" != precharge ] || ev_options+=(--precharge-ms 3500)

# --- The fault, and the phase's move into it: one injector at the highest
# priority, started before the session, waits for the sampler to watch and
# for its phase in the map, and runs the steps on its own clock, so that a
# short phase is met and the button "0.1 s into the fault" stays there
# however loaded the machine is. The fault comes 0.2 s into the insulation
# test, 0.1 s into the pre-charge, 1 s into the charge. A fault before the
# sampler's first look would show its cause before the injector's mark.
# The programs of P+P..., as the sampler names them (names) or as the
# injector finds their processes (ids).
programs_of() {
    local p out=""
    for p in ${1//+/ }; do
        case $2:$p in
        names:pellion) out="$out pellion" ;;
        names:session) out="$out session" ;;
        names:canio) out="$out canio" ;;
        names:corvane) out="$out session canio" ;;
        names:all) out="$out pellion session canio" ;;
        ids:pellion) out="$out,$PELLION_PID" ;;
        ids:session) out="$out,@file:$session_pid" ;;
        ids:canio) out="$out,@child:@file:$session_pid" ;;
        ids:corvane) out="$out,@tree:@file:$session_pid" ;;
        spin:corvane) out="$out,@file:$session_pid,@child:@file:$session_pid" ;;   # not its computations
        spin:*) out="$out,$(programs_of "$p" ids)" ;;
        ids:all) out="$out,$PELLION_PID,@tree:@file:$session_pid" ;;
        esac
    done
    out=${out#,}
    echo ${out# }
}
names_of() { programs_of "$1" names; }
ids_of() { programs_of "$1" ids; }
cause_names=""
# The programs a fault holds or kills, and whether Corvane's session process
# runs on after it (to end its session).
who="" session_runs=1
case $fault in stop:*|resume:*|kill:*|spin:*|refuse:*) who=${fault#*:}; who=${who%%:*} ;; esac
case $fault in
stop:*|kill:*|spin:*)
    case "+$who+" in *+session+*|*+corvane+*|*+all+*) session_runs=0 ;; esac ;;
bursts+corvane|bursts+spin|bursts+spin:*|bursts+spin-shared:*) session_runs=0 ;;
esac
case $phase in
insulation) when=(--when 21546:u8:=:1 --when 2783:u8:=:3) at=200 ;;
precharge) when=(--when 134:u16:=:10 --when 146:u16:=:4000) at=100 ;;
*) when=(--when 5:u16:'>=':295) at=1000 ;;
esac
hub=$root/run/can/can0
# The session's process id, for the injector once the session runs.
session_pid=$root/session.pid
steps=()
case $fault in
stop:*) cause_names=$(names_of "$who"); steps+=("$at:stop:$(ids_of "$who")") ;;
resume:*)
    cause_names=$(names_of "$who")
    steps+=("$at:stop:$(ids_of "$who")" "$((at + ${fault##*:})):cont:$(ids_of "$who")") ;;
kill:*) cause_names=$(names_of "$who"); steps+=("$at:kill:$(ids_of "$who")") ;;
spin:*) cause_names=$(names_of "$who"); steps+=("$at:spin:$(programs_of "$who" spin)") ;;
refuse:*) cause_names=$(names_of "$who"); steps+=("$at:line:$root/refuse:refuse") ;;
quiet) steps+=("$at:hub:$hub:down") ;;
storage:*)
    storage=$root/Storage
    "$here/storage-hold.sh" mount "$storage"
    steps+=("$at:storage:$storage:freeze" "$((at + ${fault#storage:})):storage:$storage:thaw") ;;
storage-at-stop:*)
    # Frozen first, then the vehicle stops in the same step of the injector.
    [ "$phase" = vstop ] || fail "storage-at-stop is a fault of the vehicle's stop"
    storage=$root/Storage
    "$here/storage-hold.sh" mount "$storage"
    steps+=("$((at + 300)):storage:$storage:freeze" "$((at + 300 + ${fault#*:})):storage:$storage:thaw") ;;
load) ;;
jitter)
    for i in 0 1 2 3 4; do steps+=("$((at + i * 1000)):hub:$hub:down" "$((at + i * 1000 + 800)):hub:$hub:up"); done ;;
mute) steps+=("$at:line:$root/modbank.ctl:mute 2") ;;
bursts|bursts+corvane|bursts+spin|bursts+spin:*|bursts+spin-shared:*)
    cause_names=pellion
    if [ "$fault" = bursts+corvane ]; then
        cause_names="session canio"
        steps+=("$at:stop:@tree:@file:$session_pid")
    fi
    spinners=""
    case $fault in
    bursts+spin:*) spinners="session canio" ;;
    bursts+spin-shared:*) spinners=session+canio ;;
    esac
    case $fault in
    bursts+spin:*|bursts+spin-shared:*)
        # Each group (a spinner's, or the two's): SHARE of every 10 ms on a processor.
        for spinner in $spinners; do
            group=/sys/fs/cgroup/cpu/corvane-row-$$-${spinner/+/-}
            mkdir "$group"
            CPU_GROUPS="$CPU_GROUPS $group"
            echo 10000 > "$group/cpu.cfs_period_us"
            awk -v s="${fault##*:}" 'BEGIN { printf "%d\n", s * 10000 }' > "$group/cpu.cfs_quota_us"
            steps+=("$at:cpu:$group:$(programs_of "$spinner" ids)")
        done ;;
    esac
    case $fault in bursts+spin|bursts+spin:*|bursts+spin-shared:*) steps+=("$at:spin:$(programs_of corvane spin)") ;; esac
    for i in $(seq 0 11); do steps+=("$((at + i * 500)):stop:$PELLION_PID" "$((at + i * 500 + 350)):cont:$PELLION_PID"); done ;;
*)
    fail "no such fault" ;;
esac
case $phase in
button0.1) steps+=("$((at + 100)):write:412:8") ;;
button0.5) steps+=("$((at + 500)):write:412:8") ;;
vstop) steps+=("$((at + 300)):usr1:@file:$root/ev.pid") ;;
esac
nsenter --target "$POWER_NS" --ipc nice -n -20 /usr/bin/python3 "$here/corvane-inject.py" --after "$SAMPLES: sampling" "${when[@]}" \
    --mark "$root/fault" --stamp "$root/stamp" --log "$root/inject.log" "${steps[@]}" &
HELPER_PIDS="$HELPER_PIDS $!"
chademo_session_start row "${ev_options[@]}" > /dev/null || fail "the session did not start"
echo "$CORVANE_PID" > "$session_pid"
echo "$EV_PID" > "$root/ev.pid"
if [ "$fault" = load ]; then
    "$here/cpu-load.sh" 300 > "$root/load.out" 2>&1 &
    HELPER_PIDS="$HELPER_PIDS $!"
fi

# The sampler, from the session's start: the module bus without its
# hundreds of measurement requests and answers a second, read only where a
# row needs it (a bus fault, the forced off of a button served by both
# paths), the vehicle's bus, the map, the three programs of the power path
# (the CAN process is the session's oldest child of its own name), the
# connector lock, d1, d2, the plant and the injector's mark.
buses=(--bus can1)
case $fault:$phase in
quiet:*|jitter:*|mute:*|bursts:button*) buses+=(--bus can0) ;;
esac
power_device sampler "$build/bin/sampler" "${buses[@]}" --drop-id 1FEFFC00:09430000 \
    --drop-id 1FEFFF00:09431A00 --field 1:u16 --field 5:u16 --field 134:u16 --field 145 --field 146:u16 \
    --field 312 --field 410 --field 412 --field 2115 --field 2783 --field 21546 --field 67628 \
    --pid pellion="$PELLION_PID" --pid session="$CORVANE_PID" --pid-child canio="$CORVANE_PID:Corvane" \
    --file plant="$root/plant" --file lock="$gpio/gpio80/value" --file d1="$gpio/gpio82/value" \
    --file d2="$gpio/gpio68/value" --file fault="$root/fault"
await 20 "$row: the sampler runs" file_has "$SAMPLES" $' sampling\n'
await 60 "$row: the $phase phase" file_has "$SAMPLES" $' file fault injected\n'
mark=$(grep -n " file fault injected$" "$SAMPLES" | head -n 1 | cut -d: -f1)

# --- The cause, as the sampler saw it.
cause=""
find_cause() {
    local name t=""
    cause=""
    case $fault in
    quiet|jitter) t=$(awk -v n="$mark" 'NR > n && $2 == "bus" && $3 == "can0" && $4 == "silent" { print $5; exit }' "$SAMPLES") ;;
    spin:*|bursts+spin|bursts+spin:*|bursts+spin-shared:*|refuse:*)
        # Spinning shows in no state: the injector's stamp, on the
        # monotonic clock, just before it sent the spin (its first step);
        # nor does a refused frame: the shim's stamp of the first.
        local stamp=$root/stamp
        [[ $fault != refuse:* ]] || stamp=$root/refused
        [ -s "$stamp" ] || return 1
        t=$(awk -v s="$(cat "$stamp")" '$2 == "origin" { print s - $3; exit }' "$SAMPLES") ;;
    storage:*|storage-at-stop:*) t=$(line_after "$mark" "^file fault storage frozen$") ;;
    load) t=$(line_after "$((mark - 1))" "^file fault injected$") ;;
    mute)
        # The bank says when the module fell silent, on the monotonic clock.
        t=$(awk -v n="$mark" '$2 == "origin" { o = $3 } NR > n && $2 == "file" && $3 == "plant" && $0 ~ / mute 2@/ {
                 sub(/.* mute 2@/, ""); print $1 - o; exit }' "$SAMPLES") ;;
    *)
        for name in $cause_names; do
            local at
            at=$(line_after "$mark" "^pid $name (stopped|gone)$")
            [ -n "$at" ] || return 1
            [ -n "$t" ] && [ "$at" -ge "$t" ] || t=$at
        done
        # The sampler reads the processes' states every PID_READ_MS, the map
        # every pass: a program that outlives a killed child by a
        # millisecond acts before the sampler sees the child gone. The cause
        # is taken as early as it can have been.
        t=$((t - PID_READ_MS)) ;;
    esac
    [ -n "$t" ] && cause=$t
}
await 10 "$row: the fault seen by the sampler" find_cause
find_cause
# The fault came in its phase.
value_at() { awk -v t="$1" -v k="$2" '$1 + 0 > t { exit } $2 == "field" && $3 == k { v = $4 } END { print v }' "$SAMPLES"; }
case $phase in
insulation) [ "$(value_at "$cause" 21546)" = 1 ] || fail "the insulation test was over before the fault" ;;
precharge) [ "$(value_at "$cause" 134:u16)" = 10 ] || fail "the pre-charge was over before the fault" ;;
esac
button=""
case $phase in
button*)
    await 10 "$row: the button seen" eval 'button=$(line_after "$mark" "^field 412 8$"); [ -n "$button" ]'
    button=$(line_after "$mark" "^field 412 8$") ;;
esac

# Every line of a session whose end the storage held reaches the log or is
# counted in a notice. What the session had to write is what the next
# session writes for the same charge and stop (a vehicle stopped 1.3 s into
# its charge, as the injector does); that session's start also tells what
# the first left unwritten.
corvane_lines() { cat "$root"/Storage/SystemLog/* 2>/dev/null | grep -c "$CORVANE_LINE" || true; }
CORVANE_LINE='\[Corvane\]'
LEFT_NOTICE='\[Corvane\] \([0-9]*\) log line(s) lost: storage did not take them before the program ended$'
check_lines_told() {
    await 20 "$row: the storage let go" grep -qx "storage thawed" "$root/fault"
    local written told made notice=0
    written=$(corvane_lines)
    # The next charge from a dead outlet, its stop as the first one's.
    await 20 "$row: the outlet dead before the next session" eval '[ "$(shm read 5 u16)" -lt 295 ]'
    nsenter --target "$POWER_NS" --ipc nice -n -20 /usr/bin/python3 "$here/corvane-inject.py" --when 5:u16:'>=':295 \
        "$((at + 300)):usr1:@file:$root/ev.pid" &
    HELPER_PIDS="$HELPER_PIDS $!"
    chademo_session_start next "${ev_options[@]}" > /dev/null || fail "the next session did not start"
    echo "$EV_PID" > "$root/ev.pid"
    chademo_session_end 60 || fail "the next session did not end"
    told=$(cat "$root"/Storage/SystemLog/* | sed -n "s/.*$LEFT_NOTICE/\1/p" | tail -n 1)
    [ -z "$told" ] || notice=1
    made=$(($(corvane_lines) - written - notice))
    figures="$figures; the session wrote $written of $made lines, told ${told:-none} lost"
    [ $((written + ${told:-0})) -ge "$made" ] ||
        fail "$((made - written)) line(s) of the held session neither written nor told: $figures"
}

# --- What must happen.
# ms from AT to the first sample matching REGEX at or after it, waited for
# up to 20 s; nothing when none came.
delay() {
    local at=$1 re=$2 t="" end=$((SECONDS + 20))
    while [ -z "$t" ] && [ $SECONDS -lt $end ]; do
        t=$(at_or_after "$at" "$re")
        [ -n "$t" ] || pause_s 0.1
    done
    [ -z "$t" ] || echo $((t - at))
}
dead_delay() {   # ms from AT until the outlet is dead, waited for
    local at=$1 t="" end=$((SECONDS + 20))
    while [ -z "$t" ] && [ $SECONDS -lt $end ]; do
        t=$(dead_since "$at")
        [ -n "$t" ] || pause_s 0.1
    done
    [ -z "$t" ] || echo $((t - at))
}
relay_open='^field 2783 (128|0)$'
if [ "$survives" = 0 ]; then
    limit=1000
    case $fault in quiet|mute) limit=1100 ;; esac
    dead=$(dead_delay "$cause")
    [ -n "$dead" ] || fail "the outlet never dead"
    # Spinning programs, judged, no longer take a processor from the rows
    # beside this one: they are held from here on.
    case $fault in
    spin:*) /usr/bin/python3 "$here/corvane-inject.py" "0:stop:$(programs_of "$who" spin)" ;;
    bursts+spin|bursts+spin:*|bursts+spin-shared:*) /usr/bin/python3 "$here/corvane-inject.py" "0:stop:$(programs_of corvane spin)" ;;
    esac
    # Modules that are off owe no answer: a bus that went quiet while they
    # were off is found when the session asks them for its pre-charge (and
    # they stay off meanwhile, hearing nothing).
    asked=$cause
    if [ "$fault:$phase" = quiet:insulation ]; then
        await 30 "$row: the pre-charge asked" eval '[ -n "$(at_or_after "$cause" "^field 146:u16 [1-9]")" ]'
        asked=$(at_or_after "$cause" "^field 146:u16 [1-9]")
    fi
    relay=$(delay "$asked" "$relay_open")
    [ -n "$relay" ] || fail "the relay never asked open"
    figures="dead $dead ms, relay asked open $relay ms after the cause"
    [ "$asked" = "$cause" ] || figures="dead $dead ms after the cause, relay asked open $relay ms after the pre-charge asked"
    late=$(at_or_after "$cause" "^file plant live")
    [ -z "$late" ] || [ "$(plant_at "$cause")" != dead ] || [ "$late" -gt "$((cause + dead))" ] ||
        figures="$figures (live $((late - cause)) ms after the cause, told before it)"
    cell=$dead
    if [ -n "$button" ]; then
        pressed=$(dead_delay "$button")
        figures="$figures; button $((button - cause)) ms into the fault: dead $pressed ms after it"
        cell="b $pressed"
        [ "$pressed" -lt 100 ] || fail "button: the outlet dead only $pressed ms after it"
    else
        [ "$dead" -lt "$limit" ] || fail "the outlet dead only $dead ms after the cause"
    fi
    [ "$relay" -lt "$limit" ] || fail "the relay asked open only $relay ms after the cause"
    # Nothing makes it live again; a session that runs on ends with a fault
    # and unlocks the connector only on a dead output.
    pause_s 2
    if [ "$session_runs" = 1 ]; then
        await 20 "$row: the connector unlocked" eval '[ -n "$(line_after "$mark" "^file lock 0$")" ]'
        unlocked=$(line_after "$mark" "^file lock 0$")
        volts=$(awk -v t="$unlocked" '$1 + 0 > t { exit } $2 == "field" && $3 == "1:u16" { v = $4 } END { print v }' "$SAMPLES")
        [ "${volts:-0}" -le 100 ] || fail "the connector unlocked at ${volts} (0.1 V)"
        # Its CAN process, where it runs, tells the vehicle of the fault.
        case " $cause_names " in
        *" canio "*) ;;
        *)  [ -n "$(at_or_after "$cause" '^can1 109#...........[2367ABEF]')" ] ||
                fail "the vehicle was not told of a charger malfunction" ;;
        esac
        figures="$figures, unlocked at $volts (0.1 V)"
    fi
    again=$(at_or_after "$((cause + dead + 1))" "^file plant live")
    [ -z "$again" ] || fail "the outlet live again $((again - cause)) ms after the cause"
else
    # The charge runs on: 3 s from the cause without a cut (the emergency
    # button's and the vehicle's stops aside), then a normal end.
    # On the samples' clock, which need not write a line then: after a
    # vehicle's stop nothing may change on the bus or in the map.
    left=$((cause + 3000 - $(samples_now)))
    [ "$left" -le 0 ] || sleep "$(awk -v ms="$left" 'BEGIN { printf "%.3f", ms / 1000 }')"
    if [ -n "$button" ]; then
        pressed=$(dead_delay "$button")
        off=$(delay "$button" '^can0 09508100#03$')
        relay=$(delay "$button" "$relay_open")
        figures="button $((button - cause)) ms into the fault: dead $pressed ms, forced off $off ms, relay asked open $relay ms after it"
        cell="on, b $pressed"
        # Over a bus that comes and goes the modules hear the forced off
        # once it carries again; a Pellion held off sends it once it runs.
        off_limit=100
        case $fault in jitter|bursts) off_limit=1000 ;; esac
        [ "$pressed" -lt 100 ] && [ "${off:-9999}" -lt "$off_limit" ] && [ "${relay:-999}" -lt 100 ] || fail "$figures"
    else
        if [ "$phase" != vstop ]; then
            cut=$(awk -v a="$cause" -v b="$((cause + 3000))" '$1 + 0 >= a && $1 + 0 <= b &&
                ($0 ~ / file plant dead/ || $0 ~ / field 2783 (128|0)$/) { print; exit }' "$SAMPLES")
            [ -z "$cut" ] || fail "the charge was cut: $cut"
            figures="no cut for 3 s"
            kill -USR1 "$EV_PID"
        fi
        chademo_session_end 60 || fail "the session did not end"
        [ "$EV_STATUS" = 0 ] || fail "the vehicle's checks: $(tail -n 1 "$root/ev-row.out")"
        alarm=$(awk -v a="$cause" '$1 + 0 >= a && $2 == "field" && $3 == "312" && int($4 / 64) % 2 == 1 { print; exit }' "$SAMPLES")
        [ -z "$alarm" ] || fail "a module bus fault: $alarm"
        ! grep -q "Energy permit broken\|permit broken\|makes no progress" "$root"/Storage/SystemLog/* ||
            fail "a break of the permit: $(grep -h "permit broken\|makes no progress" "$root"/Storage/SystemLog/* | head -n 1)"
        figures="${figures:+$figures, }normal end"
        cell=on
        [ "${fault%%:*}" != storage-at-stop ] || check_lines_told
    fi
fi
echo "cell $cell"
echo "row $row: ok $figures"
