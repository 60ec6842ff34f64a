#!/usr/bin/env bash
# The alarm part of the simulation: Bastide on the main board's register
# map, in an IPC and network namespace of its own, with Debian's snmptrapd
# as the operator's trap receiver. The station raises the ground-fault
# alarm and clears it; Bastide writes an event line for each change and
# sends each as an SNMP v2c trap through the real snmptrap, which snmptrapd
# receives. Prints the traps received and the event file. It fails (status
# 1, a line "FAILED: ...") when a trap or an event line is missing.
# Usage: sim/run-alarms.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/sim/board-root.sh"
begin_sim_part alarms-sim "$@"
mkdir -p "$root"/root "$root"/Storage/Events "$root"/Storage/SystemLog "$root"/var/lock "$root"/snmp
cp "$(command -v snmptrap)" "$root/root/snmptrap"
printf 'authCommunity log stationtrap\n' > "$root/snmp/snmptrapd.conf"
export SNMP_PERSISTENT_DIR=$root/snmp SNMPCONFPATH=$root/snmp MIBS=
port=16162

run() { $STATION_EXEC_PREFIX "$@"; }
t() { run "$build/bin/shmtool" "$@" > /dev/null; }
# The traps snmptrapd logged: 0 before it logged any.
traps() {
    local n
    n=$(grep -c "^TRAP" "$root/traps.log" 2> /dev/null) || true
    echo "${n:-0}"
}
traps_at_least() { [ "$(traps)" -ge "$1" ]; }
# snmptrapd receives once its port is bound.
snmptrapd_up() { [ -n "$(ss -Hlun "sport = :$port")" ]; }

main_board_segments
t write SHRMEM_SERIAL_NUMBER SN1
t write SHRMEM_SNMP_TRAP_IP 127.0.0.1
t write SHRMEM_SNMP_TRAP_PORT $port
t write SHRMEM_SNMP_COMMUNITY stationtrap
[ -x /usr/sbin/snmptrapd ] || sim_fail "snmptrapd cannot run: /usr/sbin/snmptrapd is not an executable (apt-get install snmptrapd)"
/usr/sbin/snmptrapd -f -n -On -C -c "$root/snmp/snmptrapd.conf" -m "" \
    -Lf "$root/traps.log" -F "TRAP %P|%v\n" "udp:127.0.0.1:$port" \
    > "$root/snmptrapd.out" 2>&1 &
pids+=($!)
sim_watch snmptrapd "$!" "$root/snmptrapd.out"
sim_expect 10 "snmptrapd did not start" snmptrapd_up
part_start bastide "$build/bin/Bastide"
echo "--- the ground-fault detector trips (byte 315 = 128), then recovers"
t write 315 128
sim_expect 10 "snmptrapd received no trap for the raise" traps_at_least 1
t write 315 0
sim_expect 10 "snmptrapd received no trap for the clear" traps_at_least 2
echo "--- snmptrapd received"
# One line a trap: its community and its one binding (OID and value).
grep "^TRAP" "$root/traps.log" | awk -F'\t' '{ split($1, h, "|"); sub(/^TRAP /, "", h[1]); print "    " h[1] ": " $NF }'
echo "--- Bastide's event file"
cat "$root"/Storage/Events/*_Events.csv | sed 's/^/    /'
events() { cat "$root"/Storage/Events/*_Events.csv 2> /dev/null; }
events | grep -q -- ' - 009001$' || sim_fail "no event line for the raise"
events | grep -q -- ' - 109001$' || sim_fail "no event line for the clear"
sim_watch_check "the part's programs did not run to its end"
