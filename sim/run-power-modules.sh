#!/usr/bin/env bash
# The main board's power side in its own IPC namespace and root: the
# station-controller stand-in (AC contactors closed), the CAN hub with can0,
# a bank of two modules on a 20-ohm load, and Pellion. It shows the modules
# addressed, a set-point driving them, a module fault and its alarm, and
# where the bus capture is. It fails (status 1, a line "FAILED: ...") when
# one of those steps does not happen.
# Usage: run-power-modules.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
. "$here/power-board.sh"
KEEP_ROOTS=${KEEP_ROOTS:-1}   # kept for a look at the captures; 0 removes them
end_part() {
    local status=$?
    sim_ending
    sim_keep_failed "$status" ${POWER_ROOT:-} || true
    stop_power_board
}
trap end_part EXIT
sim_on_signals
start_power_board "$build" --modules 2 --load 20
echo "power board root: $POWER_ROOT"
field_at_least() { [ "$(power_shm read "$1" "$2")" -ge "$3" ]; }
# A read that fails (no number) is no bit: arithmetic on it would end the
# part at once, saying nothing.
alarm_bit() {
    local byte
    byte=$(power_shm read "$1") && [[ $byte =~ ^[0-9]+$ ]] && [ $((byte & $2)) -ne 0 ]
}
echo "--- waiting for the modules to be addressed and to report their power"
sim_expect 15 "the two modules were not addressed" field_at_least 89 u8 2
sim_expect 15 "the modules did not report their power" field_at_least 21514 u16le 1
echo "modules addressed: $(power_shm read 89)"
echo "--- set-point 400.0 V / 30.0 A armed"
power_shm write 134 300 u16
power_shm write 146 4000 u16
power_shm write 145 255
sim_expect 20 "the output did not reach the set-point's voltage" field_at_least 21 u16 3900
sim_expect 20 "module 1 carries no current at the set-point" field_at_least 20988 u16le 1
sim_expect 20 "module 2 carries no current at the set-point" field_at_least 20990 u16le 1
printf "output %s x0.1 V, %s x0.1 A (module 1: %s, module 2: %s), available %s A / %s W\n" \
    "$(power_shm read 21 u16)" "$(power_shm read 5 u16)" "$(power_shm read 20988 u16le)" \
    "$(power_shm read 20990 u16le)" "$(power_shm read 21512 u16le)" "$(power_shm read 21514 u16le)"
echo "--- module 1 reports an input fault (two lines outside range)"
power_ctl status 1 0x00000203
sim_expect 20 "the module's input fault raised no alarm" alarm_bit 316 4
echo "alarm byte 316: $(power_shm read 316) (0x04 = module input over-voltage)"
echo "--- system log"
cat "$POWER_ROOT"/Storage/SystemLog/* 2>/dev/null || true
echo "--- can0: $(wc -l < "$POWER_ROOT/candump.log") frames in $POWER_ROOT/candump.log and $POWER_ROOT/can0.pcap"
sim_watch_check "the part's programs did not run to its end"
