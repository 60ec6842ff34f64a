#!/usr/bin/env bash
# The simulation fails when a part fails, and stops at Ctrl-C and SIGTERM.
# Each row is a run of sim/run-parts.sh (what run-simulation runs once it has
# built) of a part and the one after it, in a session of its own, with a
# folder of its own (its TMPDIR) and a mark of its own in its environment
# (STATION_TEST_ROW), which every process of the run inherits. The rows run
# side by side (each part keeps to namespaces and roots of its own).
#
# - A planted fault in each part: a program of the build replaced by a
#   stand-in that exits at once (in a copy of the build's bin/ folder), a
#   peer that does not start (snmptrapd, replaced so in a mount namespace of
#   the row's own), a central system that refuses the boot. The run must
#   end with status 1, the part's own line saying what did not happen
#   ("FAILED: ..."), the part's roots kept and named, a line "=== FAILED:
#   part N/7 ..." as its last, no later part begun, and no process of the
#   run left.
# - A program of a part killed (SIGKILL) from outside while the part runs:
#   Pellion in part 2 as it starts, Corvane in part 3 in the first session's
#   end steps (the vehicle asking for 0 A, the CHAdeMO relay still closed),
#   the emulated modem in part 7 as Wendle starts, and Marlet, which Halvard
#   started, in part 1 as the vehicle's SLAC begins. The part must say so
#   within 10 s of the kill, its line naming the program and how it ended
#   ("(Corvane ended: killed by SIGKILL"; for Marlet, whose status is
#   Halvard's, "(Marlet ended: gone"), whatever the vehicle saw, and the
#   checks of the planted faults hold.
# - In every row, the run's output has no line of the shell's own: an error
#   ("script: line N: ...") or a job's end ("Killed").
# - Ctrl-C (SIGINT to the run's process group, as a terminal sends it) in
#   every part, and SIGTERM (to the run's pid, as `timeout` and CI limits
#   send it) in parts 1, 3, 4 and 5, once a program of the part's own step
#   is running: the run must end with status 130 or 143 and a last line
#   saying so, no later part begun, no process of the run left and its
#   folder empty (the roots removed, those a part keeps as well). It must
#   end at once, waiting for no time-out: each process of the run ends on
#   its SIGTERM, none is killed past its 3 s (the ends name those in the
#   row's SIM_KILLS_FILE), and the run ends within 10 s. An idle machine
#   takes well under a second; a loaded one took over 3 s, so no bound of
#   the wall clock tells a time-out waited for from a slow machine.
# - SIGTERM as a part fails (a program of it killed, the signal sent as soon
#   as the part says so, while it ends what it started), in parts 1 and 3:
#   the run must end within 10 s, stopped (status 143, its folder empty) or
#   failed (status 1), no process of the run left and none killed past its
#   SIGTERM.
#
# Native build only: what is tested is the scripts' own behaviour, which
# the sanitizers and the emulator leave as it is and only slow down.
# Usage: sim_stops.sh BUILD
set -uo pipefail
build=$(cd "$1" && pwd)
sim=$(cd "$(dirname "$0")/../../sim" && pwd)
. "$sim/board-root.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sim-stops-XXXXXX")
row_pids=()
sim_quiet_job_ends 2> /dev/null || true   # the rows' runs ended by their pids: no job lines
finish() {
    local status=$? row
    # shellcheck disable=SC2086
    end_pids ${row_pids[@]+"${row_pids[@]}"}
    for row in "$scratch"/*/pid; do
        [ -f "$row" ] && sim_end_marked "$(basename "$(dirname "$row")")-$$" STATION_TEST_ROW
    done
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT

# A copy of the build whose program PROGRAM exits at once, in
# builds/PROGRAM. Usage: fake_build PROGRAM
fake_build() {
    local dir=$scratch/builds/$1 f
    mkdir -p "$dir/bin"
    for f in "$build"/bin/*; do ln -s "$f" "$dir/bin/"; done
    ln -s "$build/tests" "$dir/tests"
    rm -f "$dir/bin/$1"
    printf '#!/bin/sh\necho "$0: a planted fault: it exits at once" >&2\nexit 1\n' > "$dir/bin/$1"
    chmod +x "$dir/bin/$1"
}

# A program NAME (its process name) among ROW's processes: its few
# candidates are found by name first, which costs far less than reading
# every process's environment at each look.
running() {   # running ROW NAME
    local p
    for p in $(pgrep -x "$2"); do
        { grep -qzxF "STATION_TEST_ROW=$1" "/proc/$p/environ"; } 2> /dev/null && return 0
    done
    return 1
}

# row ID BUILD PARTS [ENV...]: starts a run in the background, in a session
# of its own; its output in ID/out, its pid in ID/pid. An ENV word
# GONE=PROGRAM (a path) replaces that program of the system by one that
# exits at once, in a mount namespace of the row's own.
start_row() {
    local id=$1 build_dir=$2 parts=$3 gone=() word
    shift 3
    mkdir -p "$scratch/$id/tmp"
    local env=()
    for word; do
        case "$word" in
            GONE=*) gone=(unshare --mount bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' gone
                          "$scratch/builds/gone" "${word#GONE=}") ;;
            *) env+=("$word") ;;
        esac
    done
    # With SIGINT as a terminal's shell leaves it: this script's background
    # rows have it ignored, which a shell they start could not undo.
    env --default-signal=INT "${env[@]}" STATION_TEST_ROW="$id-$$" TMPDIR="$scratch/$id/tmp" \
        SIM_KILLS_FILE="$scratch/$id/kills" \
        "${gone[@]}" setsid "$sim/run-parts.sh" "$build_dir" $parts > "$scratch/$id/out" 2>&1 < /dev/null &
    echo $! > "$scratch/$id/pid"
}

# Each row's verdict goes to ID/verdict: "ok ..." lines, "FAIL ..." lines.
verdict() { echo "$2" >> "$scratch/$1/verdict"; }

# Now in ms (the shell's own clock: no process started); whether now is
# before a moment in ms.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
before_ms() { local t=${EPOCHREALTIME/./}; [ $((t / 1000)) -lt "$1" ]; }
# ends_within ID PID SECONDS: until the run has ended; its status in
# `status`, the ms it took in `took`.
ends_within() {
    local began
    began=$(now_ms)
    while process_alive "$2" && [ $(($(now_ms) - began)) -lt $(($3 * 1000)) ]; do pause_s 0.1; done
    took=$(($(now_ms) - began))
    if process_alive "$2"; then
        verdict "$1" "FAIL the run had not ended $3 s later"
        end_pids "$2"
    fi
    status=0
    wait "$2" || status=$?
}

# Whether the run's end killed a process that did not end on its SIGTERM.
killed_checks() {   # killed_checks ID
    [ ! -s "$scratch/$1/kills" ] ||
        verdict "$1" "FAIL ended by SIGKILL, past its SIGTERM: $(tr '\n' ';' < "$scratch/$1/kills")"
}

# The checks every row shares: no later part begun, no line of the shell's
# own, nothing left running.
common_checks() {   # common_checks ID LATER-PART
    local id=$1 out=$scratch/$1/out left shell
    if [ -n "$2" ] && grep -q "^=== $2/7 " "$out"; then
        verdict "$id" "FAIL part $2 began"
    fi
    shell=$(grep -m 1 -E ': line [0-9]+: |(^|[[:space:]])(Killed|Segmentation fault|Aborted)([[:space:]]|$)' "$out")
    [ -z "$shell" ] || verdict "$id" "FAIL a line of the shell's own: [$shell]"
    left=$(sim_marked_pids "$id-$$" STATION_TEST_ROW)
    if [ -n "$left" ]; then
        verdict "$id" "FAIL processes of the run left: $(for p in $left; do { tr '\0' ' ' < "/proc/$p/cmdline"; } 2> /dev/null | cut -c1-100; echo; done)"
        sim_end_marked "$id-$$" STATION_TEST_ROW
    fi
}

# fault_row ID PART LATER PROGRAM TEXT [ENV...]: PROGRAM of the build exits
# at once (none: the build as it is, the fault in ENV); the part must fail
# saying TEXT (re:TEXT: a line "FAILED: ..." matching that extended regular
# expression, for a program whose end the part may see at one of several
# steps), and keep and name its roots.
fault_row() {
    local id=$1 part=$2 later=$3 program=$4 text=$5 out=$scratch/$1/out pid last kept dir build_dir=$build
    shift 5
    local began=$SECONDS
    [ "$program" = none ] || build_dir=$scratch/builds/$program
    start_row "$id" "$build_dir" "$part $later" "$@"
    pid=$(cat "$scratch/$id/pid")
    ends_within "$id" "$pid" 240
    [ "$status" = 1 ] || verdict "$id" "FAIL status $status, not 1"
    if [[ $text == re:* ]]; then
        grep -qE -- "^FAILED: ${text#re:}" "$out"
    else
        grep -qF -- "FAILED: $text" "$out"
    fi || verdict "$id" "FAIL no line [FAILED: $text]"
    kept=$(sed -n 's/^--- kept for a look at what failed: //p' "$out")
    [ -n "$kept" ] || verdict "$id" "FAIL no line naming the roots kept"
    for dir in $kept; do
        [[ $dir == "$scratch/$id/tmp/"* ]] && [ -d "$dir" ] || verdict "$id" "FAIL the root named as kept is not there: $dir"
    done
    last=$(tail -n 1 "$out")
    [[ $last == "=== FAILED: part $part/7 "* ]] || verdict "$id" "FAIL the last line is [$last]"
    common_checks "$id" "$later"
    local planted="$program failing"
    [ "$program" != none ] || planted=$*
    [ -s "$scratch/$id/verdict" ] ||
        verdict "$id" "ok   part $part with $planted: status 1 after $((SECONDS - began)) s, [$(grep -m 1 '^FAILED: ' "$out" | cut -c1-120)], roots kept, [$last]"
}

# file_holds PATTERN TEXT: a file of PATTERN (a glob) is there and, TEXT
# given, has a line holding it; read by the shell itself, no process
# started at each look.
file_holds() {
    local f line
    for f in $1; do
        [ -f "$f" ] || continue
        [ -n "$2" ] || return 0
        while IFS= read -r line; do [[ $line == *"$2"* ]] && return 0; done < "$f"
    done
    return 1
}
# row_pid ROW NAME [OUTPUT]: the pid of program NAME (its process name)
# among ROW's, writing to OUTPUT (a glob) where given: a session's own.
row_pid() {
    local p f
    for p in $(pgrep -x "$2"); do
        { grep -qzxF "STATION_TEST_ROW=$1" "/proc/$p/environ"; } 2> /dev/null || continue
        [ -n "${3:-}" ] || { echo "$p"; return 0; }
        for f in $3; do [ "/proc/$p/fd/1" -ef "$f" ] && echo "$p" && return 0; done
    done
    return 1
}

# kill_row ID PART LATER FILE TEXT PROGRAM [OUTPUT [HOW]]: once FILE (a glob
# in a root of the run) holds TEXT (empty: is there) and PROGRAM runs
# (writing to OUTPUT, a glob there, where given), PROGRAM is killed
# with SIGKILL; the part must say so on its line "FAILED: ..." within 10 s,
# naming PROGRAM as ended as HOW says (default "killed by SIGKILL"; "gone"
# for a program a board's program started, whose status is its parent's),
# and the run must have ended within 20 s (the
# part ends what it started, each process waited for), its roots kept.
# The bounds hold on a machine loaded past 40 on 8 processors, where a
# part's turn (a program started to read the map) took seconds; the code
# before this rule needed 15 s to say anything of a killed Pellion.
kill_row() {
    local id=$1 part=$2 later=$3 file=$4 text=$5 program=$6 output=${7:+$scratch/$1/tmp/run-simulation-*/$7}
    local how=${8:-killed by SIGKILL}
    local out=$scratch/$1/out pid victim="" last
    start_row "$id" "$build" "$part $later"
    pid=$(cat "$scratch/$id/pid")
    local end_at=$(($(now_ms) + 200000))
    while process_alive "$pid" && before_ms "$end_at"; do
        if file_holds "$scratch/$id/tmp/run-simulation-*/$file" "$text" && victim=$(row_pid "$id-$$" "$program" "$output"); then
            break
        fi
        pause_s 0.05
    done
    if [ -z "$victim" ]; then
        verdict "$id" "FAIL $program was not seen running with $file holding [$text] in part $part (the run $(process_alive "$pid" && echo running || echo ended))"
        end_pids "$pid"
        common_checks "$id" ""
        return
    fi
    kill -KILL "$victim"
    local killed_at said_ms said
    killed_at=$(now_ms)
    while process_alive "$pid" && ! file_holds "$out" FAILED: && before_ms $((killed_at + 20000)); do pause_s 0.05; done
    said_ms=$(($(now_ms) - killed_at))
    [ "$said_ms" -lt 10000 ] || verdict "$id" "FAIL no line FAILED: within 10 s of the kill ($said_ms ms)"
    ends_within "$id" "$pid" 20
    took=$((took + said_ms))
    [ "$status" = 1 ] || verdict "$id" "FAIL status $status, not 1"
    said=$(grep -m 1 '^FAILED: ' "$out")
    [[ $said == *"($program ended: $how"* ]] ||
        verdict "$id" "FAIL its line does not say $program ended ($how): [$said]"
    grep -q '^--- kept for a look at what failed: ' "$out" || verdict "$id" "FAIL no line naming the roots kept"
    last=$(tail -n 1 "$out")
    [[ $last == "=== FAILED: part $part/7 "* ]] || verdict "$id" "FAIL the last line is [$last]"
    common_checks "$id" "$later"
    [ -s "$scratch/$id/verdict" ] ||
        verdict "$id" "ok   part $part with $program killed: its line $said_ms ms after the kill, status 1 after $took ms, [$(cut -c1-140 <<< "$said")]"
}

# signal_row ID PART LATER PROGRAM INT|TERM: the signal once PROGRAM runs;
# the run must have ended within 10 s of it, no process of it killed.
signal_row() {
    local id=$1 part=$2 later=$3 program=$4 signal=$5 out=$scratch/$1/out pid i last want
    start_row "$id" "$build" "$part $later"
    pid=$(cat "$scratch/$id/pid")
    local seen=0
    for ((i = 0; i < 900; ++i)); do
        if running "$id-$$" "$program"; then seen=1; break; fi
        process_alive "$pid" || break
        pause_s 0.2
    done
    if [ "$seen" = 0 ]; then
        verdict "$id" "FAIL $program was not seen running in part $part ($i looks; the run $(process_alive "$pid" && echo running || echo ended))"
        end_pids "$pid"
        common_checks "$id" ""
        return
    fi
    if [ "$signal" = INT ]; then kill -INT -- "-$pid"; want=130; else kill -TERM "$pid"; want=143; fi
    ends_within "$id" "$pid" 10
    killed_checks "$id"
    [ "$status" = "$want" ] || verdict "$id" "FAIL status $status, not $want"
    last=$(tail -n 1 "$out")
    [[ $last == "=== FAILED: stopped by SIG$signal in part $part/7 "* ]] ||
        verdict "$id" "FAIL the last line is [$last]"
    common_checks "$id" "$later"
    [ -z "$(ls -A "$scratch/$id/tmp")" ] ||
        verdict "$id" "FAIL left in its folder: $(ls -A "$scratch/$id/tmp" | tr '\n' ' ')"
    [ -s "$scratch/$id/verdict" ] ||
        verdict "$id" "ok   SIG$signal in part $part while $program ran: ended $took ms after it, status $status, nothing left"
}

# failing_signal_row ID PART LATER PROGRAM: once PROGRAM runs it is killed,
# and as soon as the part says so ("FAILED: ...") the run gets SIGTERM,
# while the part is still ending what it started: as when Ctrl-C reaches
# the part's programs with the run, and the part fails on their end just as
# the run's SIGTERM comes. The part must end what it started all the same
# (the run names no process the part left behind), and the run within 10 s
# with nothing of it left: stopped by the signal (status 143, its folder
# empty), or, where the part had ended first, failed (status 1).
failing_signal_row() {
    local id=$1 part=$2 later=$3 program=$4 out=$scratch/$1/out pid victim="" last
    start_row "$id" "$build" "$part $later"
    pid=$(cat "$scratch/$id/pid")
    local end_at=$(($(now_ms) + 200000))
    while process_alive "$pid" && before_ms "$end_at"; do
        victim=$(row_pid "$id-$$" "$program") && break
        pause_s 0.05
    done
    if [ -z "$victim" ]; then
        verdict "$id" "FAIL $program was not seen running in part $part"
        end_pids "$pid"
        common_checks "$id" ""
        return
    fi
    kill -KILL "$victim"
    end_at=$(($(now_ms) + 20000))
    while process_alive "$pid" && ! file_holds "$out" FAILED: && before_ms "$end_at"; do pause_s 0.02; done
    kill -TERM "$pid" 2> /dev/null || true
    ends_within "$id" "$pid" 10
    killed_checks "$id"
    last=$(tail -n 1 "$out")
    case $status in
        143) [[ $last == "=== FAILED: stopped by SIGTERM in part $part/7 "* ]] ||
                 verdict "$id" "FAIL the last line is [$last]"
             [ -z "$(ls -A "$scratch/$id/tmp")" ] ||
                 verdict "$id" "FAIL left in its folder: $(ls -A "$scratch/$id/tmp" | tr '\n' ' ')" ;;
        1) [[ $last == "=== FAILED: part $part/7 "* ]] || verdict "$id" "FAIL the last line is [$last]" ;;
        *) verdict "$id" "FAIL status $status, not 143 (or 1)" ;;
    esac
    # The part ends what it started itself, the signal notwithstanding.
    ! grep -q "left processes behind" "$out" ||
        verdict "$id" "FAIL the part's end was cut short: $(grep -A3 "left processes behind" "$out" | tr -s ' \n' ' ')"
    common_checks "$id" "$later"
    [ -s "$scratch/$id/verdict" ] ||
        verdict "$id" "ok   SIGTERM as part $part failed on $program killed: ended $took ms after it, status $status, nothing left"
}

# The faults planted, one in each part, side by side; then the signals,
# each in a part's longest step (the vehicle's charge, a CHAdeMO session,
# the OCPP 1.6J link, the OCPP 1.5 charge point), one for each processor
# the test may use (STATION_TEST_CPUS where the test runner shares the
# machine, else the machine's) at a time: each is timed from its signal,
# and a whole simulation part per row, eight of them at once on a small
# share, and six on a lane's three processors beside another lane, held
# the ends past their bound (a part's end took 8 to 10 s there).
for program in CcsEv modbank chademo-ev Bastide Quillon Wendle; do fake_build "$program"; done
cp "$scratch/builds/Wendle/bin/Wendle" "$scratch/builds/gone"
rows() {   # rows AT-ONCE COMMAND...: each a row in the background, at most AT-ONCE at a time (0: all at once); waits for them all
    local most=$1 row pid ended left
    shift
    for row; do
        while [ "$most" -gt 0 ] && [ ${#row_pids[@]} -ge "$most" ]; do
            ended=""
            wait -n -p ended "${row_pids[@]}" || true
            left=()
            for pid in "${row_pids[@]}"; do [ "$pid" = "$ended" ] || left+=("$pid"); done
            row_pids=(${left[@]+"${left[@]}"})
        done
        eval "$row" &
        row_pids+=($!)
    done
    for pid in ${row_pids[@]+"${row_pids[@]}"}; do wait "$pid"; done
    row_pids=()
}
rows 0 "fault_row fault1 1 2 CcsEv \"the vehicle's charge failed\"" \
     "fault_row fault2 2 3 modbank \"the two modules were not addressed\"" \
     "fault_row fault3 3 4 chademo-ev \"protocol 1.x: the session did not start\"" \
     "fault_row fault4 4 5 Bastide \"re:(the station's boot was not accepted|a StatusNotification of the station) [(]Bastide ended: \" OCPP_SECONDS=20" \
     "fault_row fault5 5 6 Quillon \"Quillon's BootNotification answered (Quillon ended: \"" \
     "fault_row fault6 6 7 Bastide \"snmptrapd received no trap for the raise (Bastide ended: \"" \
     "fault_row boot-refused 4 5 none \"the central system refused the station's BootNotification: [3,\" OCPP_CENTRAL_OPTIONS='--boot Rejected:300'" \
     "fault_row snmptrapd-gone 6 7 none \"snmptrapd did not start (snmptrapd ended: \" GONE=/usr/sbin/snmptrapd" \
     "fault_row fault7 7 '' Wendle \"Wendle did not take the link's address 10.64.0.2 (Wendle ended: \"" \
     "kill_row pellion-killed 2 3 'station-power-*/pellion.out' '' Pellion" \
     "kill_row corvane-killed 3 4 'station-power-*/ev-v2.out' 'charge done: asking for 0 A' Corvane 'station-power-*/corvane-v2.out'" \
     "kill_row modem-killed 7 '' 'modem-sim-*/wendle.out' '' modem_sim" \
     "kill_row marlet-killed 1 2 'station-ccs-*/ccsev.out' '' Marlet '' gone"
signal_rows=("signal_row power-INT 2 3 Pellion INT" "signal_row alarms-INT 6 7 snmptrapd INT"
             "signal_row modem-INT 7 '' Wendle INT")
for signal in INT TERM; do
    signal_rows+=("signal_row ccs-$signal 1 2 CcsEv $signal" "signal_row chademo-$signal 3 4 Corvane $signal"
                  "signal_row ocpp-$signal 4 5 Fennick $signal" "signal_row ocpp15-$signal 5 6 Quillon $signal")
done
signal_rows+=("failing_signal_row ccs-failing 1 2 CcsEv" "failing_signal_row chademo-failing 3 4 chademo-ev")
cpus=${STATION_TEST_CPUS:-$(nproc)}
rows "$cpus" "${signal_rows[@]}"

fail=0
for dir in "$scratch"/*/; do
    [ -f "$dir/verdict" ] || continue
    id=$(basename "$dir")
    sed "s/^\(ok  \|FAIL\)/\1 $id:/" "$dir/verdict"
    if grep -q '^FAIL' "$dir/verdict"; then
        fail=1
        echo "--- $id printed:"
        sed 's/^/    /' "$dir/out"
    fi
done
exit "$fail"
