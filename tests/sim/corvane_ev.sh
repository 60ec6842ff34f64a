#!/usr/bin/env bash
# Corvane, a CHAdeMO vehicle (chademo-ev), the CAN hub with can0 and can1,
# the module bank feeding the CHAdeMO outlet, Pellion and the
# station-controller stand-in as separate processes in their own IPC
# namespace and simulated root: a protocol-1.x and a protocol-0.9 vehicle
# charge through the modules to a normal end (the vehicle-contactor wait
# sees the battery on the outlet, the modules report the available power,
# the set-points follow the request), a charger rated below what its modules
# can give never announces more than its rating,
# a vehicle that never talks ends its session with code 12, and after each
# session no Corvane process of this root is left while an unrelated
# program called Corvane survives. The hub's capture decodes in tshark
# without a malformed frame and 0x109 keeps its period.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/corvane-checks.sh" "$1"

: > "$root/candump.log"
chademo_session_start v1x --protocol 2 --charge-ms 60000
charging v1x
driver_stop v1x 30
session_end v1x
shares=$(request_followed) || { echo "FAIL 1.x: set-point shares (A) $shares"; show_state; exit 1; }
echo "ok   1.x: the set-points followed the 30 A request (shares $shares A)"
final_end 1.x
bit 0 312 128 || { echo "FAIL 1.x: CAN alarm raised"; show_state; exit 1; }
echo "ok   1.x: no CAN alarm"

: > "$root/candump.log"
chademo_session_start v09 --protocol 1 --charge-ms 60000
charging v09
driver_stop v09 30
session_end v09
shares=$(request_followed) || { echo "FAIL 0.9: set-point shares (A) $shares"; show_state; exit 1; }
echo "ok   0.9: the set-points followed the 30 A request (shares $shares A)"
final_end 0.9
bit 0 312 128 || { echo "FAIL 0.9: CAN alarm raised"; show_state; exit 1; }
echo "ok   0.9: normal end"

# The station's rated output current (2204) below what the modules can give
# (80 A at the battery's voltage from 25 kW): no 0x108 announces more than
# it, and no more flows, while a vehicle asking less than it charges.
shm write 2204 40
: > "$root/candump.log"
chademo_session_start rated --protocol 2 --request 35 --charge-ms 60000
wait_until 20 "rated 40 A: 35.0 A from the modules" at_least 345 5 u16
driver_stop rated 35
session_end rated
shm write 2204 125
announced=$(candump_awk '$2 == "can1" && $3 ~ /^108#/ { a = hex(substr($3, 11, 2)); if (a > m) m = a; n++ }
    END { if (n) print m }')
[ -n "$announced" ] && [ "$announced" -le 40 ] && [ "$announced" -ge 35 ] ||
    { echo "FAIL rated 40 A: 0x108 announced up to ${announced:-nothing} A"; show_state; exit 1; }
echo "ok   rated 40 A: 0x108 announced at most $announced A"

# No vehicle frame within 6.2 s: code 12, its alarm bits, the final end.
chademo_session_start silent --silent
wait_until 10 "silent vehicle: Corvane running" running
session_end silent
wait_until 1 "silent vehicle: code 12" logged "\[02805\]"
wait_until 1 "silent vehicle: alarm 312 bit 0x80" bit 128 312 128
wait_until 1 "silent vehicle: CHAdeMO alarm 21518 bit 0x01" bit 1 21518 1
final_end silent

# The hub's capture: every frame decodes; 0x109 stays on its period while d1
# is on (the vehicle measured that; tshark must agree there are no gaps
# longer than the vehicle's own 500 ms between 0x109 frames of one session's
# charge).
if command -v tshark > /dev/null; then
    malformed=$(tshark -r "$root/can1.pcap" -Y _ws.malformed 2>/dev/null | wc -l)
    [ "$malformed" = 0 ] || { echo "FAIL $malformed malformed frames"; exit 1; }
    tshark -r "$root/can1.pcap" -Y 'can.id == 0x109' -T fields -e frame.time_epoch > "$root/109.times" 2>/dev/null
    frames=$(wc -l < "$root/109.times")
    [ "$frames" -gt 50 ] || { echo "FAIL only $frames 0x109 frames"; exit 1; }
    # Gaps are measured between frames of one session only (each session's
    # start and end times are in $root/sessions); within one the period is
    # about 100 ms. The bound is the vehicle's: the sanitizers on two loaded
    # cores stretched one to 496 ms (Corvane's own line said 358 ms), which
    # a vehicle still takes.
    gap=$(awk 'NR == FNR { from[NR] = $1; to[NR] = $2; n = NR; next }
               { s = 0; for (i = 1; i <= n; i++) if ($1 >= from[i] && $1 <= to[i]) s = i
                 if (s && s == ps) { d = $1 - p; if (d > m) m = d }
                 p = $1; ps = s }
               END { printf "%d", m * 1000 }' "$root/sessions" "$root/109.times")
    # Corvane logs each of its own late sends: without such a line the
    # stall was the hub's or the machine's, not the program's.
    own=$(grep -ho "Charger frames late: [0-9]* ms" "$root"/Storage/SystemLog/* 2>/dev/null | tail -n 3 | tr '\n' ' ' || true)
    [ "$gap" -le 500 ] || { echo "FAIL a 0x109 gap of $gap ms (Corvane's own: ${own:-sent on time})"; exit 1; }
    echo "ok   can1 capture: $frames 0x109 frames, none malformed, longest gap $gap ms"
fi
echo "corvane_ev: all checks passed"
