# Lays out a simulated board's file system under a folder: the device nodes,
# sysfs, /root, /mnt, /Storage and the programs the board starts.
# Usage (sourced): make_board_root DIR BUILD_DIR
#
# Every program of the build is started as `$STATION_EXEC_PREFIX PROGRAM`:
# empty for a native build, the emulator for a cross build (ctest sets it).
export STATION_EXEC_PREFIX=${STATION_EXEC_PREFIX:-}
. "$(dirname "${BASH_SOURCE[0]}")/pause.sh"

# refused_writes BUILD BUS [EVERY_MS]: the words to start a program with,
# whose frames to BUS are refused (sim/canrefuse: EAGAIN, as a bus-off
# gives) while the file "refuse" is in its board's root; the first
# refusal's time (monotonic ms) goes to "refused" there. With EVERY_MS the
# queue is full for 1 to 10 ms of every EVERY_MS ms (ENOBUFS), not for
# good. The programs take them from PELLION_WRAP and CORVANE_WRAP where
# the boards start them.
refused_writes() {
    echo "env LD_PRELOAD=$1/bin/libcanrefuse.so CANREFUSE_BUS=$2 CANREFUSE_WHEN=refuse CANREFUSE_STAMP=refused" \
         "${3:+CANREFUSE_BURSTS=$3}"
}
# refused_line BUILD DEVICE: the same for a program whose writes to the
# serial line DEVICE (relative to its board's root) fail as a line hung up
# does (EIO). Halvard takes them from HALVARD_WRAP.
refused_line() {
    echo "env LD_PRELOAD=$1/bin/libcanrefuse.so CANREFUSE_LINE=$2 CANREFUSE_WHEN=refuse CANREFUSE_STAMP=refused"
}

make_board_root() {
    local root=$1 build=$2
    mkdir -p "$root"/dev "$root"/sys/class/gpio "$root"/sys/class/net/eth0 "$root"/root \
             "$root"/mnt "$root"/etc "$root"/Storage/SystemLog "$root"/Storage/Events "$root"/proc/net
    printf '02:00:00:00:c0:01\n' > "$root"/sys/class/net/eth0/address
    printf 'up\n' > "$root"/sys/class/net/eth0/operstate
    # The plug temperature sensor: 65 degrees Celsius.
    printf '1389\n' > "$root"/dev/adc5
    : > "$root"/sys/class/gpio/export
    # The proximity input: connected.
    mkdir -p "$root"/sys/class/gpio/gpio78
    printf '0\n' > "$root"/sys/class/gpio/gpio78/value
    # The programs the supervisor starts, where this build has them.
    # MARLET_PROGRAM puts another build of Marlet in its place (MarletEcho).
    local marlet=${MARLET_PROGRAM:-Marlet}
    [ -x "$build/bin/$marlet" ] && place_board_program "$root" "$build" Marlet "$marlet"
    # Halvard itself, which the firmware installation copies and starts.
    [ -x "$build/bin/Halvard" ] && place_board_program "$root" "$build" Halvard
    # The tools of a firmware transfer: the archive tools, the copy into the
    # RAM file system, and a stand-in for the flash writer that copies the
    # image onto the board's firmware flash (a file here).
    mkdir -p "$root"/bin "$root"/usr/bin "$root"/usr/sbin
    local tool
    for tool in /bin/cp /bin/mkdir /usr/bin/zip /usr/bin/unzip; do
        [ -x "$tool" ] && ln -sf "$tool" "$root$tool"
    done
    printf '#!/bin/sh\n# flashcp IMAGE DEVICE\nexec cp "$1" "$2"\n' > "$root"/usr/sbin/flashcp
    chmod +x "$root"/usr/sbin/flashcp
    return 0
}

# Puts program NAME of the build (or program BINARY of the build in its
# place) at ROOT/root/NAME, where a board's programs start it by path. Under
# an emulator that is a script running the program (ROOT/root/NAME.bin)
# through the emulator.
# Usage: place_board_program ROOT BUILD_DIR NAME [BINARY]
place_board_program() {
    local root=$1 prog=$3 bin=$2/bin/${4:-$3}
    if [ -z "$STATION_EXEC_PREFIX" ]; then
        ln -sf "$bin" "$root/root/$prog"
    else
        ln -sf "$bin" "$root/root/$prog.bin"
        printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$STATION_EXEC_PREFIX" "$root/root/$prog.bin" > "$root/root/$prog"
        chmod +x "$root/root/$prog"
    fi
}

# The main board's OCPP 1.6J programs (Tarnet, which starts Fennick, and
# Bastide) placed under ROOT/root, with ROOT/Storage beside them.
# Usage: place_ocpp_programs ROOT BUILD_DIR
place_ocpp_programs() {
    mkdir -p "$1/root" "$1/Storage"
    local prog
    for prog in Tarnet Fennick Bastide; do place_board_program "$1" "$2" "$prog"; done
}

# The pids of the OCPP programs placed under ROOT (of PROGRAM alone if
# given), matched by their exact path, after the emulator's words in a cross
# build. Usage: ocpp_program_pids ROOT [PROGRAM]
ocpp_program_pids() {
    pgrep -f "^(.* )?$1/root/(${2:-Tarnet|Fennick|Bastide})(\.bin)?( |\$)" || true
}

# Ends the OCPP programs placed under ROOT, and those one of them starts
# again while the others end (Tarnet's watchdog starts a Fennick that is
# gone): until none is left, after 3 s with SIGKILL; waits at most 5 s by
# the clock. Usage: end_ocpp_programs ROOT
end_ocpp_programs() {
    local p pids signal=TERM kill_at end_at
    sim_deadline kill_at 3; sim_deadline end_at 5
    while sim_before "$end_at"; do
        pids=$(ocpp_program_pids "$1")
        [ -n "$pids" ] || return 0
        if [ "$signal" = TERM ] && ! sim_before "$kill_at"; then
            signal=KILL
            # shellcheck disable=SC2086
            sim_note_kills $pids
        fi
        for p in $pids; do kill -s "$signal" "$p" 2>/dev/null || true; done
        pause_s 0.1
    done
}

# Ending what a simulation starts. Every process a part or a test starts
# carries a mark in its environment (STATION_SIM_MARK), and so does every
# process those start in turn, so that what is left behind at the end is
# found by its mark even when nobody knows its pid.
# Usage: sim_mark NAME   exports a mark of its own unless the caller gave one
sim_mark() {
    export STATION_SIM_MARK=${STATION_SIM_MARK:-$1-$$-$(date +%s%N)}
}

# The pids of the processes carrying mark MARK (default: this run's) in
# their environment variable VARIABLE (default STATION_SIM_MARK), other
# than this shell and those it runs under: a script that inherited its
# caller's mark (a part run by a test or a documented command) finds its
# own ancestors carrying it too, and they are not left behind by it.
# Usage: sim_marked_pids [MARK [VARIABLE]]
sim_marked_pids() {
    local mark=${1:-${STATION_SIM_MARK:-}} env p stat fields ancestors=" " q=$BASHPID
    [ -n "$mark" ] || return 0
    while [ "${q:-0}" -gt 1 ]; do
        ancestors+="$q "
        { read -r stat < "/proc/$q/stat"; } 2> /dev/null || break
        read -r -a fields <<< "${stat##*) }"
        q=${fields[1]}
    done
    # One grep reads them all; a process may end between the listing and
    # the read.
    for env in $(grep -lzxF -- "${2:-STATION_SIM_MARK}=$mark" /proc/[0-9]*/environ 2> /dev/null); do
        p=${env#/proc/}
        p=${p%/environ}
        [[ $ancestors != *" $p "* ]] && [ "$p" != "$$" ] && process_alive "$p" && echo "$p"
    done
    return 0
}

# Whether FILE holds TEXT (a fixed string), read by the shell itself: a
# wait that looks ten times a second starts no process per look. TEXT
# "...\n" ends a line, the file's last one too; a file not there yet holds
# nothing (read, not $(< FILE), whose failed redirection ends a shell under
# `set -e` even in a condition). Usage: file_has FILE TEXT
file_has() {
    local text=""
    { IFS= read -r -d '' text < "$1"; } 2> /dev/null || [ -n "$text" ] || return 1
    [[ $text$'\n' == *"$2"* ]]
}

# Whether the board's Pellion has addressed both modules: it prints its
# assignment's end; the map is read only after it. Usage: pellion_addressed ROOT
pellion_addressed() { file_has "$1/pellion.out" "Current SMR Quatity:2"; }

# Whether process PID is there and not a zombie. Usage: process_alive PID
process_alive() {
    local stat
    { read -r stat < "/proc/$1/stat"; } 2> /dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Whether process PID has begun to end: the kernel flags it exiting (the
# flags, field 9 of its stat) before it frees its memory and becomes a
# zombie. Usage: process_ending PID
process_ending() {
    local stat fields
    { read -r stat < "/proc/$1/stat"; } 2> /dev/null || return 1
    read -r -a fields <<< "${stat##*) }"
    (( ${fields[6]:-0} & 0x4 ))
}
# Whether processes this run marked are left, and each of them is ending.
sim_ending_only() {
    local p any=1
    for p in $(sim_marked_pids); do
        process_ending "$p" || return 1
        any=0
    done
    return $any
}

# A process that had to be ended by SIGKILL did not end on its SIGTERM: an
# end that waited for a time-out. With SIM_KILLS_FILE set (a test's), each
# is added to that file as a line "PID COMMAND-LINE" before it is killed.
# Usage: sim_note_kills PID...
sim_note_kills() {
    [ -n "${SIM_KILLS_FILE:-}" ] || return 0
    local p
    for p; do
        echo "$p $({ tr '\0' ' ' < "/proc/$p/cmdline"; } 2> /dev/null | cut -c1-160)" >> "$SIM_KILLS_FILE"
    done
}

# Ends each process by its own pid: SIGTERM, then SIGKILL to those still
# there after 3 s; waits until they are gone (at most 5 s by the clock) and
# reaps those that are this shell's children (sim_reap keeps their status).
# Usage: end_pids PID...
end_pids() {
    local p left killed=0 kill_at end_at
    [ $# -gt 0 ] || return 0
    sim_deadline kill_at 3; sim_deadline end_at 5
    kill "$@" 2> /dev/null || true
    while :; do
        left=()
        for p; do process_alive "$p" && left+=("$p"); done
        [ ${#left[@]} -gt 0 ] && sim_before "$end_at" || break
        if [ "$killed" = 0 ] && ! sim_before "$kill_at"; then
            sim_note_kills "${left[@]}"
            kill -KILL "${left[@]}" 2> /dev/null || true
            killed=1
        fi
        pause_s 0.1
    done
    for p; do process_alive "$p" || sim_reap "$p" || true; done
    return 0
}

# Waits bounded by the clock, not by turns of a loop (a turn may take long
# on a loaded machine), read from the shell's own clock: no process started.
# sim_deadline NAME SECONDS: sets variable NAME to the moment SECONDS from
# now, in us (for sim_before); a variable, not an output: no subshell.
# sim_before DEADLINE: whether now is before DEADLINE.
sim_deadline() { local now=${EPOCHREALTIME//[!0-9]/}; printf -v "$1" %s $((now + $2 * 1000000)); }
sim_before() { local now=${EPOCHREALTIME//[!0-9]/}; [ "$now" -lt "$1" ]; }

# Ends every process carrying mark MARK (in VARIABLE, as sim_marked_pids),
# each by its pid, also those a process starts while the others end (a
# build's make, a watchdog), until none is left.
# Usage: sim_end_marked MARK [VARIABLE]
sim_end_marked() {
    local round left
    for ((round = 0; round < 10; ++round)); do
        left=$(sim_marked_pids "$1" "${2:-}")
        [ -n "$left" ] || return 0
        # shellcheck disable=SC2086
        end_pids $left
    done
}

# A part that fails says what did not happen, on a line of its own that
# begins with "FAILED:", and ends with status 1; its EXIT trap then ends what
# it started. Usage: sim_fail WHAT
sim_fail() {
    echo "FAILED: $*"
    exit 1
}

# A part ended by a signal (Ctrl-C, SIGTERM, a closed terminal) fails with
# the signal's status; its EXIT trap ends what it started and removes its
# roots, even those it keeps at a normal end (KEEP_ROOTS). A shell started
# in the background by a script has SIGINT ignored and cannot trap it: it
# is ended by SIGTERM. A trap runs once the shell's command in the
# foreground has ended, so a part runs nothing long in the foreground.
# Usage: sim_on_signals   (after the EXIT trap is set)
sim_on_signals() {
    trap 'KEEP_ROOTS=0 SIM_STOPPED=1; exit 129' HUP
    trap 'KEEP_ROOTS=0 SIM_STOPPED=1; exit 130' INT
    trap 'KEEP_ROOTS=0 SIM_STOPPED=1; exit 143' TERM
    sim_quiet_job_ends
}
# The part's end under way (its EXIT trap): a signal that comes now (Ctrl-C
# reaching the part's programs and the part together, so the part fails
# just as the run's SIGTERM comes) is ignored and the end goes on; an exit
# from the signal's trap would leave the end half done and the part's
# programs running, and so may a trap's own code run in the middle of a
# command the shell is reading (bash then loses the rest of it: "unexpected
# EOF"). The run that sent it removes the roots the part keeps. Called first
# thing in the EXIT trap, after the status is taken. Usage: sim_ending
sim_ending() {
    trap '' HUP INT TERM
}
# A script's shell prints a line of its own ("line 250: 4711 Killed ...")
# when a program it started in the background ends by a signal that the
# shell itself does not trap, at whatever command it runs next: a part says
# in its own words how its programs ended (sim_watch_check). A trap in the
# shell silences that line; the programs it starts keep the signals'
# default actions (a trap is not inherited), and SIGKILL, which no process
# can catch, is taken by bash as trapped all the same. SIGALRM, which an
# older bash's read time-out uses, is left alone; SIGINT, SIGTERM and
# SIGPIPE print nothing anyway. Usage: sim_quiet_job_ends
sim_quiet_job_ends() {
    trap : QUIT ILL TRAP ABRT BUS FPE KILL USR1 SEGV USR2 STKFLT XCPU XFSZ SYS
}

# The roots of a part that failed are kept for a look at what its programs
# wrote, whatever KEEP_ROOTS says, and named; a part stopped by a signal
# removes them (sim_on_signals), and one that succeeded keeps them only with
# KEEP_ROOTS=1. Called first thing in the part's EXIT trap with the part's
# status; sets KEEP_ROOTS and says whether the roots stay.
# Usage: sim_keep_failed STATUS ROOT...
sim_keep_failed() {
    local status=$1
    shift
    if [ "$status" != 0 ] && [ -z "${SIM_STOPPED:-}" ]; then
        KEEP_ROOTS=1
        echo "--- kept for a look at what failed: $*"
    fi
    [ "${KEEP_ROOTS:-0}" = 1 ]
}

# sim_run COMMAND...: runs COMMAND in the background and waits for it,
# returning its status, so that a signal is taken at once rather than when
# COMMAND ends; while it runs its pid is in SIM_RUN_PID, which the part's end
# ends. COMMAND is a program: a shell function would run in a subshell,
# whose pid is not the program's. With SIM_RUN_WHAT set, the part's
# programs are watched meanwhile (sim_watch_check "$SIM_RUN_WHAT").
sim_run() {
    local status=0
    "$@" &
    SIM_RUN_PID=$!
    sim_run_watch
    sim_reap "$SIM_RUN_PID" || status=$?
    SIM_RUN_PID=
    return "$status"
}
sim_run_watch() {
    [ -n "${SIM_RUN_WHAT:-}" ] || return 0
    while process_alive "$SIM_RUN_PID"; do
        sim_watch_check "$SIM_RUN_WHAT"
        pause_s 0.1
    done
}
# sim_run_to FILE COMMAND...: sim_run with COMMAND's output (both streams)
# in FILE. Only COMMAND's: a redirection of the call itself would hold while
# a signal's trap runs, and the part's last lines would go to FILE.
sim_run_to() {
    local out=$1 status=0
    shift
    "$@" > "$out" 2>&1 &
    SIM_RUN_PID=$!
    sim_run_watch
    sim_reap "$SIM_RUN_PID" || status=$?
    SIM_RUN_PID=
    return "$status"
}

# The station idle: at its idle point (its boards up and ready, nothing
# asked of them: no vehicle, no charge) a part run with SIM_IDLE_HOLD (a
# folder) holds, writing the pid of its hold into SIM_IDLE_HOLD/NAME, and
# ends as after its last step once that process is ended by its pid
# (tools/idle-cpu.sh measures the station meanwhile). Without it the part
# goes on. Usage: sim_idle_point NAME
sim_idle_point() {
    [ -n "${SIM_IDLE_HOLD:-}" ] || return 0
    sleep infinity &
    SIM_RUN_PID=$!
    echo "$SIM_RUN_PID" > "$SIM_IDLE_HOLD/.$1" && mv "$SIM_IDLE_HOLD/.$1" "$SIM_IDLE_HOLD/$1"
    wait "$SIM_RUN_PID" || true
    SIM_RUN_PID=
    exit 0
}

# The end's check: every process carrying this run's mark must be gone by
# now. Those still there are named, ended, and the check fails (1).
# Usage: sim_check_left WHAT
sim_check_left() {
    local left p end_at
    # One still ending (a child killed with its parent, whose memory a
    # sanitizer's build takes long to give back) is given the time to end.
    sim_deadline end_at 10
    while sim_ending_only && sim_before "$end_at"; do pause_s 0.1; done
    left=$(sim_marked_pids)
    [ -n "$left" ] || return 0
    echo "$1 left processes behind:" >&2
    for p in $left; do
        # The process may end before its command line is read: the read's
        # error is its own redirection's, silenced with it.
        echo "    $p $({ tr '\0' ' ' < "/proc/$p/cmdline"; } 2> /dev/null | cut -c1-160)" >&2
    done
    # shellcheck disable=SC2086
    end_pids $left
    return 1
}

# A TCP port of the loopback that is free now, for a central system. It is
# drawn below the kernel's range of ephemeral ports: a test restarts its
# central system on the same port, and a port of that range, free while the
# central system is down, can meanwhile become the local end of any
# process's connection (a sanitizers' run lost a restart to EADDRINUSE).
free_port() {
    node -e '
const net = require("net");
const range = require("fs").readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8");
const low = 10000, high = Math.max(Number(range.trim().split(/\s+/)[0]), low + 1000);
const draw = () => {
    const port = low + Math.floor(Math.random() * (high - low));
    const s = net.createServer();
    s.once("error", draw);
    s.listen(port, "127.0.0.1", () => { console.log(port); s.close(); });
};
draw();'
}

# Gives the board's own network namespace an eth0 with an address (run
# inside `unshare --net`). Usage: board_eth0 192.168.1.10/24
board_eth0() {
    ip link add eth0 type veth peer name eth0-peer
    ip addr add "$1" dev eth0
    ip link set eth0 up
    ip link set eth0-peer up
}

# The start of a simulation part of the main board's programs: it runs again
# inside an IPC and network namespace of its own, with loopback up and a
# fresh station root (STATION_ROOT, also `root`). At the end every process
# whose pid is in `pids` is ended (`part_start` puts them there), then
# `end_part_hook` runs when the part defines one, and the part fails when a
# process of its mark is still there; then the root is removed. Sets `build`
# to the build folder (first argument).
# Usage (sourced, first thing): begin_sim_part NAME "$@"
begin_sim_part() {
    local name=$1
    shift
    if [ -z "${SIM_PART_IN_NS:-}" ]; then
        sim_mark "$name"
        SIM_PART_IN_NS=1 exec unshare --ipc --net "$0" "$@"
    fi
    build=$(cd "${1:-build}" && pwd)
    root=$(mktemp -d "${TMPDIR:-/tmp}/$name-XXXXXX")
    export STATION_ROOT=$root
    pids=()
    trap end_sim_part EXIT
    sim_on_signals
    ip link set lo up
}
# sim_wait SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# after SECONDS by the clock it says "(not seen within SECONDS s: COMMAND)"
# and fails.
sim_wait() {
    local limit=$1 end_at
    sim_deadline end_at "$1"
    shift
    while :; do
        "$@" 2> /dev/null && return 0
        sim_before "$end_at" || break
        pause_s 0.1
    done
    echo "    (not seen within $limit s: $*)"
    return 1
}
# The programs a part started, watched while it waits. A program that ends
# otherwise than as the part expects fails the part at once, naming it, how
# it ended (its status, or the signal that ended it) and the last line it
# printed: one that should run to the part's end (a board's program, a
# stand-in, a peer) whenever it ends; one registered with "ends" (a
# session's Corvane, a vehicle) when it is killed, crashes or exits with a
# status other than 0. part_start, power_run and the boards' starts watch
# what they start; sim_expect, and the waits of the parts, look at each
# turn (sim_watch_check).
# Usage: sim_watch NAME PID OUTPUT-FILE [ends]
sim_watched=()
declare -gA sim_status=()
sim_watch() {
    unset 'sim_status[$2]'
    sim_watched+=("$2 ${4:-stays} $3 $1")
}
# program_name WORD...: the name of the program a command line starts, past
# the words of a wrapper before it (env and its settings).
program_name() {
    local word
    for word in "$@"; do
        [ "$word" = env ] || [[ $word == *=* ]] || { echo "${word##*/}"; return; }
    done
}
# sim_reap PID: the status of child PID once it has ended (as `wait`), kept
# for a second ask: a watch may have taken it first.
sim_reap() {
    local status=0
    if [ -z "${sim_status[$1]:-}" ]; then
        wait "$1" 2> /dev/null || status=$?
        sim_status[$1]=$status
    fi
    return "${sim_status[$1]}"
}
# sim_how STATUS: how a program whose status is STATUS ended, in words.
sim_how() {
    # Not this shell's child (a program a board's program started): its
    # status is its parent's.
    if [ "$1" = 127 ]; then echo "gone (its status is its parent's)"
    elif [ "$1" -gt 128 ]; then echo "killed by SIG$(kill -l "$1" 2> /dev/null || echo $(($1 - 128)))"
    else echo "exit status $1"; fi
}
# sim_watch_check WHAT: the part fails, saying WHAT did not happen, when a
# watched program ended otherwise than as expected; one that ended as
# expected is no longer watched. No process is started.
sim_watch_check() {
    local w pid ends out name status last kept=()
    for w in ${sim_watched[@]+"${sim_watched[@]}"}; do
        read -r pid ends out name <<< "$w"
        if process_alive "$pid"; then kept+=("$w"); continue; fi
        status=0
        sim_reap "$pid" || status=$?
        [ "$ends" != ends ] || [ "$status" != 0 ] || continue
        last=""
        [ ! -s "$out" ] || last=$(tail -n 1 "$out" 2> /dev/null | cut -c1-160)
        sim_watched=(${kept[@]+"${kept[@]}"})
        sim_fail "$1 ($name ended: $(sim_how "$status")${last:+; its last line: $last})"
    done
    sim_watched=(${kept[@]+"${kept[@]}"})
}
# sim_expect SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; else the part fails, saying WHAT did not happen and why in the
# same line: a watched program ended (at once), or SECONDS went by on the
# clock.
sim_expect() {
    local limit=$1 what=$2 end_at
    sim_deadline end_at "$1"
    shift 2
    while :; do
        "$@" 2> /dev/null && return 0
        sim_watch_check "$what"
        sim_before "$end_at" || break
        pause_s 0.1
    done
    sim_fail "$what (not seen within $limit s)"
}
# log_holds FILE TEXT [COUNT]: COUNT lines (default 1) of FILE hold TEXT.
log_holds() {
    local n
    n=$(grep -cF -- "$2" "$1" 2> /dev/null) || true
    [ "${n:-0}" -ge "${3:-1}" ]
}
# Starts a program of the part in the background, its output in
# ROOT/NAME.out, its own pid in `pids` (the program itself, not a subshell),
# and watches it (sim_watch).
# Usage: part_start NAME PROGRAM [ARGS...]
part_start() {
    local name=$1
    shift
    $STATION_EXEC_PREFIX "$@" > "$root/$name.out" 2>&1 &
    pids+=($!)
    sim_watch "$(program_name "$@")" "$!" "$root/$name.out"
}
# The programs a board's program starts itself (Marlet, which Halvard starts
# and which forks its driver; Tarnet and the Fennick it starts; the dial
# script's stand-in of pppd): each process of theirs running now, found once
# by PATTERN (pgrep -f, an extended regular expression), is watched as
# sim_watch does from then on, as one that stays. One that ends fails the
# part naming it, also when its supervisor starts it again: the process that
# ended is the one the part saw run. Called at the step that shows them
# running; a program not running then fails the part.
# Usage: sim_watch_started NAME PATTERN OUTPUT-FILE
sim_watch_started() {
    local p found=""
    for p in $(pgrep -f "$2" 2> /dev/null); do
        sim_watch "$1" "$p" "$3"
        found=1
    done
    [ -n "$found" ] || sim_fail "$1 was not running"
}
# The main board's two segments for a part: the register map with the
# station's defaults (stationctl) and an empty OCPP application segment
# (FennickApp), which Bastide, Quillon and Wendle attach.
main_board_segments() {
    $STATION_EXEC_PREFIX "$build/bin/stationctl" > /dev/null
    $STATION_EXEC_PREFIX "$build/tests/make_segment" 1111 108948
}
end_sim_part() {
    local status=$?
    sim_ending
    # shellcheck disable=SC2086
    end_pids "${pids[@]}" ${SIM_RUN_PID:-}
    ! declare -F end_part_hook > /dev/null || end_part_hook
    sim_check_left "$(basename "$0")" || status=1
    sim_keep_failed "$status" "$root" || rm -rf "$root"
    exit "$status"
}
