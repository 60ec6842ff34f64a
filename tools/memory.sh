#!/usr/bin/env bash
# Resident and private memory of every program, idle and during a charge,
# measured while the simulation's parts run. Every 0.05 s each
# process of a program of this build is read from /proc/PID/smaps_rollup:
# RSS (resident), PSS (resident, shared pages split among the processes
# sharing them), USS (pages no other process maps) and dirty (the private
# pages the program has written: heap, stack, its data). "idle" is
# the last sample before the part starts its charge (the vehicle, the charge
# command or the first transaction request appears), "charge" the largest
# value from then to the part's end (Wendle takes no part in a charge;
# Corvane runs only for a charge). A program that forks (Corvane's session
# helpers) is counted by its first process.
# Exits 1 when a program's dirty private memory reaches its budget
# (memory.private of budgets.conf, 4 MB), named on standard error. The
# budget is on the dirty pages, not on USS: USS also counts a library's
# clean pages whenever no other process happens to map that library, so it
# changes with what else runs on the machine; what a program dirties is its
# own wherever it runs.
# Usage: tools/memory.sh [BUILD_DIR]   (native build, as root: the parts
# use namespaces)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
programs=" Halvard Marlet Scrivet Pellion Corvane Bastide Tarnet Fennick Quillon Wendle "
budget=$("$src/tools/budgets.sh" get memory.private)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# sample PART_PID MARKER TAG: samples the programs of this build (their
# executable is BUILD_DIR/bin/NAME: the supervisors start some of them away
# from the part's process tree) until the part ends; lines "program
# charging rss pss uss dirty" (kB) on standard output. The charge begins
# when a process of this build whose command line matches MARKER appears.
# Only the part's own processes count: the part runs with
# STATION_MEMORY_PART=TAG in its environment, which every process it starts
# inherits (the tests of the same build may run beside it). One process
# reads /proc and starts none, so the sampling itself takes little of the
# processor the part's real-time programs need. It runs at the normal
# priority, not below it: held off behind other work it could sleep through
# a part's short charge request and never see its charge begin.
sample() {
    PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$src/tools /usr/bin/python3 - "$1" "$2" "$build" "$programs" "$3" << 'PY'
import re, sys, time
from procs import alive, carries, executables, listing, program, read
part, marker, build, programs = sys.argv[1], sys.argv[2], sys.argv[3] + "/", set(sys.argv[4].split())
tag = "STATION_MEMORY_PART=" + sys.argv[5]
marker_re = re.compile(marker) if marker else None
charging = 0
ids = executables(build, programs)

out = sys.stdout
while alive(part):
    procs = listing()
    if marker_re and not charging:
        for pid in procs:
            line = read("/proc/" + pid + "/cmdline", "rb")
            if line:
                text = line.replace(b"\0", b" ").decode(errors="replace")
                if build in text and marker_re.search(text) and carries(pid, tag):
                    charging = 1
                    break
    for pid, (name, ppid) in procs.items():
        if procs.get(ppid, ("",))[0] == name or program(pid, name, ids) is None or not carries(pid, tag):
            continue
        rollup = read("/proc/" + pid + "/smaps_rollup")
        if not rollup:
            continue
        rss = pss = uss = dirty = 0
        for row in rollup.splitlines():
            field = row.split()
            if not field:
                continue
            if field[0] == "Rss:":
                rss = int(field[1])
            elif field[0] == "Pss:":
                pss = int(field[1])
            elif field[0] in ("Private_Clean:", "Private_Dirty:"):
                uss += int(field[1])
                if field[0] == "Private_Dirty:":
                    dirty = int(field[1])
        if rss:
            out.write(f"{name} {charging} {rss} {pss} {uss} {dirty}\n")
    out.flush()
    time.sleep(0.05)
PY
}

# part LOG MARKER COMMAND...: runs one part with the sampler beside it.
# A program of the part still running when the part has ended was left
# behind by it: it is ended by its pid and named on standard error.
part() {
    local log=$1 marker=$2 tag=$$-$1 rc=0
    shift 2
    STATION_MEMORY_PART=$tag "$@" > "$work/$log.out" 2>&1 &
    local pid=$!
    sample "$pid" "$marker" "$tag" >> "$work/samples"
    wait "$pid" || rc=$?
    local proc left=()
    for proc in /proc/[0-9]*; do
        grep -qxzF "STATION_MEMORY_PART=$tag" "$proc/environ" 2> /dev/null || continue
        left+=("${proc#/proc/}")
        echo "memory: the $log part left $(cat "$proc/comm" 2> /dev/null) (pid ${proc#/proc/}) running; ended" >&2
    done
    [ ${#left[@]} -eq 0 ] || kill "${left[@]}" 2> /dev/null || true
    [ "$rc" -eq 0 ] || { echo "memory: $* failed (its output: $work/$log.out)" >&2; tail -n 20 "$work/$log.out" >&2; exit 1; }
}

echo "memory: running the simulation's parts (a few minutes)" >&2
# The parts keep their boards' roots for a look at the captures; not here.
export KEEP_ROOTS=0
WITH_MARLET=1 part two-boards 'CcsEv' "$src/sim/run-two-boards.sh" "$build"
part chademo 'chademo-ev' "$src/sim/run-chademo.sh" "$build"
part ocpp 'stationctl --charge' "$src/sim/run-ocpp.sh" "$build" wss
part quillon 'cp_request' "$src/sim/run-ocpp15.sh" "$build"
part wendle '' "$src/sim/run-modem.sh" "$build"

awk -v programs="$programs" -v budget="$budget" '
    { n = $1; seen[n] = 1
      if ($2 == 0) { idle[n] = $3 " " $4 " " $5 " " $6; next }
      for (f = 3; f <= 6; ++f) if ($f > most[n, f]) most[n, f] = $f
      charged[n] = 1 }
    function mb(kb) { return sprintf("%.1f", kb / 1024) }
    END {
        print "| program | idle RSS | idle PSS | idle USS | idle dirty | charge RSS | charge PSS | charge USS | charge dirty |"
        print "|---|---|---|---|---|---|---|---|---|"
        split(programs, list, " ")
        for (i = 1; i in list; ++i) {
            n = list[i]
            if (!seen[n]) { print "| `" n "` | not seen | | | | | | | |"; print "memory: " n " not seen" > "/dev/stderr"; bad = 1; continue }
            row = "| `" n "`"
            split(idle[n], v, " ")
            for (f = 1; f <= 4; ++f) row = row " | " (idle[n] != "" ? mb(v[f]) : "-")
            for (f = 3; f <= 6; ++f) row = row " | " (charged[n] ? mb(most[n, f]) : "-")
            print row " |"
            top = v[4] > most[n, 6] ? v[4] : most[n, 6]
            if (top >= budget) {
                print "over budget: " n " dirty private memory " top " kB, budget " budget " kB" > "/dev/stderr"
                bad = 1
            }
        }
        print ""
        print "MB (1024 kB); USS: pages no other process maps; dirty: private pages the program wrote (the budget)"
        exit bad
    }' "$work/samples"
