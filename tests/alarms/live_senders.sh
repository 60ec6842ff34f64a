#!/bin/sh
# live_senders.sh FILE: the pids of FILE's "PID START" lines (START: field 22
# of /proc/PID/stat when the stand-in sender started) whose process still
# runs. A pid is soon taken again on a busy machine (pid_max may be 32768):
# a pid whose start time differs names another process, never a sender.
[ -r "$1" ] || exit 0
while read -r pid start; do
    [ "$(cut -d' ' -f22 "/proc/$pid/stat" 2> /dev/null)" = "$start" ] && echo "$pid"
done < "$1"
exit 0
