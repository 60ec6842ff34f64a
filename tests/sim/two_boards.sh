#!/usr/bin/env bash
# Both boards, each in its own IPC namespace, joined by the relay (115200
# baud, writes split into random chunks, plus any further relay options given):
# the link hand-shakes and cycles, the CCS board's status block and set-point
# reach the main board's map, and the main board's present voltage and
# current come back to the CCS board.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../sim/two-boards.sh"
trap stop_two_boards EXIT
start_two_boards "$build" --baud 115200 --split --seed 5 "$@"
# The module manager runs (its progress, which the CCS outlet's permit
# asks); the test plays the mailbox and the output's values by hand.
start_module_progress

. "$here/wait-until.sh"
show_state() {
    echo "--- Halvard:"; cat "$CCS_ROOT/halvard.out" || true
    echo "--- Scrivet:"; cat "$MAIN_ROOT/scrivet.out" "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null || true
    echo "--- relay:"; cat "$CCS_ROOT/relay.out" || true
    # The vehicle's block on each board (2160-2200): a value that did not
    # cross is told from one the CCS board no longer holds.
    echo "--- the vehicle's block, CCS board: $(ccs_shm read 2160 bytes:41 2>&1 || true)"
    echo "--- the vehicle's block, main board: $(main_shm read 2160 bytes:41 2>&1 || true)"
}
is() { [ "$("$1" read "${@:3}")" = "$2" ]; }   # is ccs_shm|main_shm WANT FIELD [TYPE]

# A value crosses within a few cycles; on a lossy line, where about half the
# frames arrive damaged, slowed by a loaded machine, it may take many more.
cross=60
# The settings frame of a cycling link marks the CCS outlet selected on the CCS board.
wait_until 30 "link hand-shakes and cycles" is ccs_shm 1 475

# A lapse of the lossy line on a loaded machine ends the charge; a new one
# arms again (across_breaks).
session_by_hand
set_point_crossed() {
    is main_shm 781 134 u16 && is main_shm 4000 146 u16 && is main_shm 255 145 &&
        is main_shm 13 2186 && is main_shm 400 2184 u16
}

# Steps 5 and 6: the CCS board's status block and set-point appear on the main board.
# The values hold the bytes a cooked line would eat or change (0x03, 0x0A,
# 0x0D, 0x11, 0x13): the line is raw both ways.
# The modules the main board has (no stand-in for them here): 60 kW and 125 A
# available, so the charge phase's current limit leaves the set-point whole.
main_shm write 515 60000 u16
main_shm write 21512 125 s16le
ccs_shm write 2174 1   # isolation tested: no GFD self-test on this set-point
ccs_shm write 2160 4
ccs_shm write 2165 0x13
ccs_shm write 2166 0x11
ccs_shm write 2170 0x03
# The vehicle's targets, which a break of the chain drops: a new session
# asks them again.
session_targets() {
    ccs_shm write 2186 0x0D
    ccs_shm write 2184 400 u16
}
session_targets
ccs_shm write 2197 0x060A0000 u32
ccs_shm write 134 0x030D u16
ccs_shm write 146 4000 u16
ccs_shm write 145 255
wait_until "$cross" "pilot state on the main board" is main_shm 4 2160
wait_until "$cross" "state of charge on the main board" is main_shm 19 2165
wait_until "$cross" "EV maximum current on the main board" is main_shm 17 2166
wait_until "$cross" "energy capacity on the main board" is main_shm 3 2170
wait_until "$cross" "status word on the main board" is main_shm "06 0a 00 00" 2197 bytes:4
wait_until $((3 * cross)) "EV targets (13 A, 400 V) and set-point (78.1 A, 400.0 V) armed on the main board" \
    across_breaks set_point_crossed
echo "ok   after $LAPSES lapse(s) of the link"

# Step 7: the main board's present voltage and current reach the CCS board.
main_shm write 2187 0x0113 u16   # 275 V: within the station's 500 V, bytes a cooked line eats
main_shm write 2196 0x11
main_shm write 2183 0x13
main_shm write 21570 0x0D
wait_until "$cross" "present voltage on the CCS board" is ccs_shm 275 2187 u16
wait_until "$cross" "present current on the CCS board" is ccs_shm 17 2196
wait_until "$cross" "energy to deliver on the CCS board" is ccs_shm 19 2183
wait_until "$cross" "reset notice on the CCS board" is ccs_shm 13 474

# Stray raw-image commands (55 FF 64 00 00 00 00 AA, a 100-byte image) put on
# the line from outside while a vehicle is connected: the CCS board drops
# them, neither reboots nor holds the link, and the values go on crossing.
for i in 1 2 3 4 5; do
    printf '\x55\xff\x64\x00\x00\x00\x00\xaa' |
        dd of="$MAIN_ROOT/dev/ttyAMA4" oflag=noctty conv=notrunc status=none
    pause_s 0.3
done
ccs_shm write 2165 0x21
wait_until 30 "the link carries on after stray raw-image commands" is main_shm 33 2165
if grep -q reboot "$CCS_ROOT/commands.log" 2>/dev/null; then
    echo "FAIL the CCS board rebooted"; show_state; exit 1
fi
echo "ok   no reboot"

# A lossy line may lose the link for a moment (a second without a good
# status frame raises the alarm): it must be clear once the link cycles.
no_link_alarm() { [ "$(( $(main_shm read 312) & 0x20 ))" -eq 0 ]; }
wait_until 30 "no link alarm" no_link_alarm
