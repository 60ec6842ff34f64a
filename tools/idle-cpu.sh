#!/usr/bin/env bash
# The processor each program takes while the station stands idle: its boards
# up and ready, no vehicle, no charge. The simulation's parts run side by
# side, each held at its idle point (sim_idle_point in sim/board-root.sh):
# the two boards with Marlet, the CHAdeMO board with Pellion and a Corvane
# waiting for its plug, OCPP 1.6J (Tarnet, Fennick, Bastide), OCPP 1.5
# (Quillon, Bastide) and the modem (Wendle). Once every part is idle and has
# settled, one process reads /proc at the start and at the end of a window
# and starts none: for each process of a program of this build, the time
# its threads spent on a processor (schedstat) and the times it was woken.
# A program's processes of one part count together, its child processes
# (Marlet's modem driver, Corvane's CAN process, Quillon's SOAP server)
# apart from its first.
#
# Prints a table (per part, program and process: share of a core, wake-ups
# a second, processor time per wake-up, its budget) and exits 1 when a
# share reaches its budget, naming it on standard error; 2 when it could
# not measure. A program's first process is bounded by cpu.idle.NAME of
# budgets.conf, its children by cpu.idle.NAME.child, and either, without a
# line of its own, by cpu.idle: the loops whose pace the station's design
# fixes (the board link's cycle, the modem driver's and the CAN reads'
# polls) have their own, at what they measured with a margin, so that a
# poll made several times faster fails as a new loop does.
#
# It measures processor time used, not wall-clock reactions: a loaded
# machine wakes the same loops as often, each wake-up a little dearer.
# Usage: tools/idle-cpu.sh [BUILD_DIR]   (native build, as root: the parts
# use namespaces)
#   IDLE_SETTLE: seconds between the last part's idle point and the window
#   (default 5); IDLE_WINDOW: the window's seconds (default 20)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
programs=" Halvard Marlet Scrivet Pellion Corvane Bastide Tarnet Fennick Quillon Wendle "
budget=$("$src/tools/budgets.sh" get cpu.idle)
# "NAME BUDGET" of the processes that have their own, as NAME or NAME.child.
own=$("$src/tools/budgets.sh" list cpu.idle. | sed 's/^cpu[.]idle[.]//')
work=$(mktemp -d)
hold=$work/hold
mkdir "$hold"
parts=(two-boards chademo ocpp ocpp15 modem)
run_part() {   # run_part NAME: becomes the part's script (in the background, $! is its pid)
    case "$1" in
    two-boards) exec "$src/sim/run-two-boards.sh" "$build" ;;
    chademo) exec "$src/sim/run-chademo.sh" "$build" ;;
    ocpp) exec "$src/sim/run-ocpp.sh" "$build" wss ;;
    ocpp15) exec "$src/sim/run-ocpp15.sh" "$build" ;;
    modem) exec "$src/sim/run-modem.sh" "$build" ;;
    esac
}
declare -A part_pid=()
marks=() sampler=

# Ends the holds, so that each part held ends as after its last step, and
# every part by its pid that is not held (the measurement failed or was
# stopped) or has not ended 30 s after; what carries a part's mark after
# that was left behind by it: named and ended.
finish() {
    local p name left
    [ -z "${sampler:-}" ] || { kill "$sampler" 2> /dev/null; wait "$sampler" 2> /dev/null; } || true
    for name in "${!part_pid[@]}"; do
        p=${part_pid[$name]}
        if [ -s "$hold/$name" ]; then kill "$(cat "$hold/$name")" 2> /dev/null || true; else kill "$p" 2> /dev/null || true; fi
    done
    for name in "${!part_pid[@]}"; do
        p=${part_pid[$name]}
        for ((left = 0; left < 300; ++left)); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
        kill "$p" 2> /dev/null || true
        wait "$p" 2> /dev/null || true
    done
    for name in "${parts[@]}"; do
        for p in $(grep -lzxF "STATION_SIM_MARK=idle-$$-$name" /proc/[0-9]*/environ 2> /dev/null | cut -d/ -f3); do
            echo "idle-cpu: the $name part left $(cat "/proc/$p/comm" 2> /dev/null) (pid $p) running; ended" >&2
            kill "$p" 2> /dev/null || true
        done
    done
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "idle-cpu: the simulation's parts side by side, each held idle (about a minute)" >&2
export KEEP_ROOTS=0 SIM_IDLE_HOLD=$hold
for name in "${parts[@]}"; do
    STATION_SIM_MARK=idle-$$-$name run_part "$name" > "$work/$name.out" 2>&1 &
    part_pid[$name]=$!
    marks+=("$name=idle-$$-$name=$!")
done

# One process: it waits for every part's idle point (a part that ends
# before it fails the measurement), lets them settle, and reads each
# process of a program of this build, of a part, at both ends of the
# window. Lines "part program role pid ran_ns wakeups" for the window, then
# "window SECONDS".
# It runs in the background, so that a signal is taken at once.
rc=0
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$src/tools /usr/bin/python3 - "$build" "$programs" "$hold" "${IDLE_SETTLE:-5}" \
    "${IDLE_WINDOW:-20}" "${marks[@]}" > "$work/samples" << 'PY' &
import os, sys, time
from procs import alive, carries, executables, listing, program, read
build, programs, hold = sys.argv[1] + "/", set(sys.argv[2].split()), sys.argv[3]
settle, window = float(sys.argv[4]), float(sys.argv[5])
parts = {}
for arg in sys.argv[6:]:
    name, mark, pid = arg.split("=")
    parts[name] = ("STATION_SIM_MARK=" + mark, pid)
ids = executables(build, programs)

deadline = time.monotonic() + 240
while not all(os.path.exists(os.path.join(hold, p)) for p in parts):
    for p, (_, pid) in parts.items():
        if not os.path.exists(os.path.join(hold, p)) and not alive(pid):
            sys.stderr.write("idle-cpu: the %s part ended before its idle point\n" % p)
            sys.exit(2)
    if time.monotonic() > deadline:
        sys.stderr.write("idle-cpu: not every part idle within 240 s\n")
        sys.exit(2)
    time.sleep(0.2)
time.sleep(settle)

# {pid: (part, program, role, ns on a processor, wake-ups)} of the parts'
# processes of the build's programs.
def snapshot():
    found = {}
    procs = listing()
    for pid, (name, ppid) in procs.items():
        if program(pid, name, ids) is None:
            continue
        part = next((p for p, (mark, _) in parts.items() if carries(pid, mark)), None)
        if part is None:
            continue
        ran = wakes = 0
        try:
            tasks = os.listdir("/proc/" + pid + "/task")
        except OSError:
            continue
        for task in tasks:
            sched = read("/proc/%s/task/%s/schedstat" % (pid, task))
            if sched:
                fields = sched.split()
                ran += int(fields[0])
                wakes += int(fields[2])
        role = "child" if procs.get(ppid, ("",))[0] == name else "main"
        found[pid] = (part, name, role, ran, wakes)
    return found

t0 = time.monotonic()
first = snapshot()
time.sleep(window)
last = snapshot()
seconds = time.monotonic() - t0
for pid, (part, name, role, ran, wakes) in last.items():
    ran0, wakes0 = (first[pid][3], first[pid][4]) if pid in first else (0, 0)
    print(part, name, role, pid, ran - ran0, wakes - wakes0)
print("window %.3f" % seconds)
PY
sampler=$!
wait "$sampler" || rc=$?
sampler=
if [ "$rc" != 0 ]; then
    for name in "${parts[@]}"; do
        [ -e "$hold/$name" ] || kill -0 "${part_pid[$name]}" 2> /dev/null || {
            echo "idle-cpu: the $name part's last lines:" >&2
            tail -n 15 "$work/$name.out" >&2
        }
    done
    exit 2
fi

awk -v budget="$budget" -v own="$own" -v parts="${parts[*]}" -v programs="$programs" '
    BEGIN {
        n = split(own, rows, "\n")
        for (i = 1; i <= n; ++i) if (split(rows[i], f, " ") == 2) bound[f[1]] = f[2]
        title["two-boards"] = "two boards"; title["chademo"] = "CHAdeMO"; title["ocpp"] = "OCPP 1.6J"
        title["ocpp15"] = "OCPP 1.5"; title["modem"] = "modem"
    }
    $1 == "window" { seconds = $2; next }
    { key = $1 " " $2 " " $3; ran[key] += $5; wakes[key] += $6 }
    END {
        # The parts in the simulation'"'"'s order, each program'"'"'s first
        # process before its children.
        split(parts, part, " ")
        split(programs, all, " ")
        for (p = 1; p in part; ++p)
            for (i = 1; i in all; ++i)
                for (r = 1; r <= 2; ++r) {
                    key = part[p] " " all[i] " " (r == 1 ? "main" : "child")
                    if (key in ran) order[++keys] = key
                }
        print "| program | process | part | share of a core | wake-ups a second | processor a wake-up | budget |"
        print "|---|---|---|---|---|---|---|"
        for (i = 1; i <= keys; ++i) {
            split(order[i], k, " ")
            share = ran[order[i]] / 1e9 / seconds * 100
            per = wakes[order[i]] > 0 ? sprintf("%.0f us", ran[order[i]] / 1e3 / wakes[order[i]]) : "-"
            name = k[2] (k[3] == "child" ? ".child" : "")
            limit = name in bound ? bound[name] : budget
            used[name] = 1
            printf "| `%s` | %s | %s | %.2f %% | %.0f | %s | %s %%%s |\n", k[2], k[3] == "child" ? "its child" : "first",
                   title[k[1]], share, wakes[order[i]] / seconds, per, limit, name in bound ? " (its own)" : ""
            if (share >= limit) {
                printf "over budget: %s (%s, %s part) takes %.2f %% of a core idle, budget %s %%\n",
                       k[2], k[3] == "child" ? "its child" : "first process", title[k[1]], share, limit > "/dev/stderr"
                bad = 1
            }
            seen[k[2]] = 1
        }
        # A budget of its own that bounds no process measured has gone stale.
        for (name in bound)
            if (!(name in used)) { print "idle-cpu: cpu.idle." name " bounds no process measured" > "/dev/stderr"; bad = 1 }
        for (i = 1; i in all; ++i)
            if (!(all[i] in seen)) { print "idle-cpu: " all[i] " not seen" > "/dev/stderr"; bad = 1 }
        printf "\nwindow %.1f s; share of a core: its threads on a processor over the window\n", seconds
        exit bad
    }' "$work/samples"
