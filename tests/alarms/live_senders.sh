#!/bin/sh
# live_senders.sh FILE: the pids of FILE's "PID START" lines (START: field 22
# of /proc/PID/stat when the stand-in sender started) whose process still
# runs. A pid is soon taken again on a busy machine (pid_max may be 32768):
# a pid whose start time differs names another process, never a sender.
# Every sender runs this over every sender before it, so it starts no
# process: a `cut` per line made the sanitizers' run of the trap test
# outlast its time-out on a loaded machine.
[ -r "$1" ] || exit 0
while read -r pid start; do
    read -r stat 2> /dev/null < "/proc/$pid/stat" || continue
    # The name (field 2) may hold spaces: the fields after its ")" are 3 on.
    # shellcheck disable=SC2086
    set -- ${stat##*) }
    shift 19
    [ "${1:-}" = "$start" ] && echo "$pid"
done < "$1"
exit 0
