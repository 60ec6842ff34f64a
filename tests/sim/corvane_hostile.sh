#!/usr/bin/env bash
# Lying peers and requests that must not reach the power path (board of
# corvane-checks.sh): an address request on can0 from no module while the
# emergency stop is pressed during a 30 A charge, a 0.9 vehicle asking 200 A
# of a charger that announces about 55 A, and the fan command while a
# session holds the mailbox and while the modules are held off. Reactions
# are timed from the hub's candump log and printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/corvane-checks.sh" "$1"
. "$here/corvane-sampler.sh"

now() { date +%s.%N; }
first_frame() {   # AFTER REGEX: time stamp of the first candump line after AFTER whose frame matches
    awk -v t="$1" -v re="$2" '{ s = substr($1, 2, length($1) - 2) + 0 }
        s > t && $3 ~ re { printf "%.6f", s; exit }' "$root/candump.log"
}
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
below() { awk -v d="$1" -v l="$2" 'BEGIN { exit !(d < l) }'; }
cansend() { nsenter --target "$POWER_NS" --ipc env STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/cansend" "$@"; }

# --- An address request from no module, then the emergency stop while the
# assignment it started runs: the stop reaches the modules at once, and the
# modules keep their addresses.
chademo_session_start estop --protocol 2 --charge-ms 60000 --expect-fault 0x02
charging estop
sleep 2
t_request=$(now)
cansend can0 1B401000#
wait_until 5 "address request: on the bus" eval '[ -n "$(first_frame "$t_request" "^1B401000#$")" ]'
sleep 1
# Timed by the sampler from the sample that shows the button pressed.
sampler_start estop
shm write 412 8
sample_wait 10 "address request: the button seen" 0 "^field 412 8$"
reaction_within "address request: the emergency stop's forced off on can0" "$SAMPLE" "^can0 09508100#03$" 100
sampler_stop
session_end estop
shm write 412 0
wait_until 10 "address request: no module answered, the table stands" logged "Address request without a module answering"
is 2 89 || { echo "FAIL address request: $(shm read 89) modules addressed"; exit 1; }
[ -z "$(first_frame "$t_request" '^00102000#$')" ] || { echo "FAIL address request: the bank was asked to start again"; exit 1; }
echo "ok   address request: both modules keep their addresses, no announce"
final_end estop
shm write 410 0

# --- 200 A asked of a charger held to 20 kW by its charging profile (about
# 55 A at the battery's 353 V, while the modules could give 80 A), on the
# 0.9 path, whose charging loop gives an over-request 10 s of grace: every
# set-point frame of Pellion shares no more of the modules' 80 A than the
# 0x108 before it announced, and no more than that flows.
shm write 21508 20000 s32le
: > "$root/candump.log"
chademo_session_start greedy --protocol 1 --request 200 --over-ask --charge-ms 60000 --expect-fault 0x10
wait_until 30 "200 A asked: current flows" at_least 300 5 u16
# Through the grace, the current is sampled until the over-request ends it.
most_amps=0
end=$((SECONDS + 40))
until logged "Target current(200A) > Available current"; do
    [ $SECONDS -lt $end ] || { echo "FAIL 200 A asked: the over-request did not end the charge"; show_state; exit 1; }
    a=$(shm read 5 u16)
    [ "$a" -le "$most_amps" ] || most_amps=$a
    pause_s 0.2
done
echo "ok   200 A asked: the charge ended on the over-request"
session_end greedy
shm write 21508 -1 s32le
# Each set-point frame with a voltage against the announcements before it:
# the share is of the modules' 80.00 A (8000 in 0.01 A), in millionths. A
# request capped by one announcement reaches the mailbox with the vehicle's
# next frame (100 ms) and Pellion repeats the mailbox once a second, so a
# frame is held to the largest announcement of the 1.2 s before it (and the
# last one, however old): an announcement that just fell is not yet the cap,
# and one that rose is the cap only once its 0x108 is on the bus.
over=$(candump_awk '{ t = substr($1, 2, length($1) - 2) + 0 }
    $3 ~ /^108#/ { n++; at[n] = t; amps[n] = hex(substr($3, 11, 2)) }
    $3 ~ /^09509500#/ {
        if (hex(substr($3, 10, 4)) == 32768) next          # no voltage: no share
        shared = int(hex(substr($3, 14, 4)) * 8000 / 1000000)
        cap = n ? amps[n] : 255
        for (i = n; i > 0 && at[i] >= t - 1.2; i--) if (amps[i] > cap) cap = amps[i]
        if (shared > cap) { print shared " A shared with at most " cap " A announced in the 1.2 s before, at " sprintf("%.6f", t); exit }
    }')
if [ -n "$over" ]; then
    echo "FAIL 200 A asked: $over"
    # The vehicle's requests, the announcements and the set-points of the
    # 3 s before that frame.
    awk -v t="${over##* }" '{ s = substr($1, 2, length($1) - 2) + 0 }
        s >= t - 3 && s <= t && $3 ~ /^(10[28]|09509500)#/' "$root/candump.log"
    show_state
    exit 1
fi
announced=$(awk '$3 ~ /^108#/ { print substr($3, 11, 2) }' "$root/candump.log" | tail -n 1)
echo "ok   200 A asked: no set-point frame above the announcement (last $((16#$announced)) A), at most $most_amps (0.1 A) seen flowing"
final_end greedy
shm write 410 0

# --- The fan command while a session holds the mailbox (a vehicle that
# never talks: the modules are down, the session runs for 6 s): the modules
# get no 50 V then; once the session is gone they get it once and the fan
# command goes out. With the emergency stop held the modules never come up:
# one post, then the command is given up with a line.
never_50v() { ! is 500 146 u16; }
chademo_session_start fan --silent
wait_until 10 "fan: Corvane running" running
t=$(now)
shm write 523 64
shm write 524 133
# Read between two looks at the session: a session that ended meanwhile
# may have left the mailbox to the fan's post.
for i in $(seq 1 20); do
    running || break
    never_50v || ! running || { echo "FAIL fan: 50 V posted while the session runs"; show_state; exit 1; }
    pause_s 0.1
done
echo "ok   fan: no 50 V while the session holds the mailbox"
session_end fan
# From the command on: a session that ended during the look above may have
# let the frame go out already.
wait_until 60 "fan: the fan speed frame once the session is gone" eval '[ -n "$(first_frame "$t" "^09509800#8540$")" ]'
wait_until 1 "fan: the command done" is 5 524

# The modules off and down first, as after a session.
shm write 146 0 u16
shm write 145 255
wait_until 20 "fan: the modules' output down" eval '[ "$(shm read 21 u16)" -lt 400 ]'
shm write 412 8
t=$(now)
shm write 524 133
wait_until 30 "fan, modules held off: given up with a line" logged "did not reach 40 V; given up"
is 5 524 && is 0 146 u16 || { echo "FAIL fan, modules held off: 524 = $(shm read 524), 146 = $(shm read 146 u16)"; exit 1; }
posts=$(awk -v t="$t" '{ s = substr($1, 2, length($1) - 2) + 0 } s > t && $3 == "09508100#03"' "$root/candump.log" | wc -l)
# Two forced offs each: the button itself, the one 50 V post served under it,
# and the give-up's 0 V mailbox served under it (seen or not yet in the log
# when the line is): a second post makes eight.
[ "$posts" -le 6 ] || { echo "FAIL fan, modules held off: the 50 V was posted again and again ($posts forced offs)"; exit 1; }
echo "ok   fan, modules held off: one post ($posts forced-off frames), then given up"
shm write 412 0
echo "corvane_hostile: all checks passed"
