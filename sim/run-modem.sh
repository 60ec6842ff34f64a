#!/usr/bin/env bash
# The modem part of the simulation: Wendle on the main board's register map,
# in an IPC and network namespace of its own, against the emulated cellular
# module (modem_sim: a USB module whose AT ports are ptys under the board's
# root). Wendle detects and identifies the module, runs the dial script
# (sim/modem/Dunmore, which stands in for pppd with a TUN device "ppp0"),
# reads the link's address into the register map and removes the eth0
# default route. Prints the module's answers Wendle stored and its log. It
# fails (status 1, a line "FAILED: ...") when the link's address is not
# taken, the eth0 default route is not removed, or what Wendle stored of
# the module (model, IMEI, ICCID, signal) is not what the module answered.
# Usage: sim/run-modem.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/sim/board-root.sh"
begin_sim_part modem-sim "$@"
end_part_hook() {   # the dial script's stand-in of pppd
    local ppp=""
    { read -r ppp < "$root/var/run/ppp0.pid"; } 2> /dev/null || true
    [ -z "$ppp" ] || end_pids "$ppp"
    return 0
}
mkdir -p "$root/root/ppp" "$root/Storage/SystemLog" "$root/var/run" "$root/sbin" "$root/bin"
cp "$src/sim/modem/Dunmore" "$root/root/ppp/Dunmore"
ln -s "$(command -v route)" "$root/sbin/route"
ln -s "$(command -v ping)" "$root/bin/ping"
echo 10.64.0.2 > "$root/root/ppp/ping_host"
board_eth0 192.168.7.5/24
ip route add default via 192.168.7.1 dev eth0

run() { $STATION_EXEC_PREFIX "$@"; }
t() { run "$build/bin/shmtool" "$@"; }
main_board_segments
t write SHRMEM_ETH0_GATEWAY 192.168.7.1 > /dev/null
part_start sim "$build/bin/modem_sim" --root "$root" --model MU709s-2 --restart-ms 500
part_start wendle "$build/bin/Wendle"
echo "--- Wendle finds the module and dials"
link_address() { [ "$(t read SHRMEM_3G_IP)" = 10.64.0.2 ]; }
no_default_route() { [ -z "$(ip route show default)" ]; }
# A bound for a loaded machine: Wendle dials in about 7 s, or 16 s when it
# tries again; a run beside heavy work once took past 30 s.
sim_expect 60 "Wendle did not take the link's address 10.64.0.2" link_address
sim_expect 10 "Wendle did not remove the eth0 default route" no_default_route
# The dial script's stand-in of pppd, which Wendle's dial started, holds
# the link to the part's end: from here on its end fails the part.
{ read -r ppp_pid < "$root/var/run/ppp0.pid"; } 2> /dev/null || sim_fail "the dial script's pppd wrote no pid"
sim_watch "pppd (the dial script's)" "$ppp_pid" "$root/root/ppp/Dunmore.log"
pids+=("$ppp_pid")   # ended at the part's end with the others, at once
sim_idle_point modem
echo "--- what Wendle stored in the register map"
# What the emulated module answers (its model as started, its IMEI, ICCID
# and AT+CSQ 20,99), which Wendle must have stored as the module said.
field_is() { sim_watch_check "Wendle did not store $1"; [ "$(t read "$1")" = "$2" ]; }
for field in SHRMEM_3G_MODEL=MU709s-2 SHRMEM_3G_IMEI=356938035643809 SHRMEM_3G_ICCID=89490200001234567890 \
             SHRMEM_3G_MODEM_RSSI=20 SHRMEM_3G_IP=10.64.0.2; do
    sim_wait 10 field_is "${field%%=*}" "${field#*=}" ||
        sim_fail "Wendle stored ${field%%=*} as [$(t read "${field%%=*}")], not the module's ${field#*=}"
    printf '    %-22s %s\n' "${field%%=*}" "$(t read "${field%%=*}")"
done
ppp0=$(ip -4 -o addr show ppp0 2>/dev/null | awk '{print $4}')
routes=$(ip route show default | wc -l)
echo "    ppp0: $ppp0  default routes left: $routes"
echo "--- Wendle's system log"
{ grep -hF '[Wendle]' "$root"/Storage/SystemLog/* || true; } | sed -n '1,12s/^/    /p'
[ "$ppp0" = 10.64.0.2 ] || sim_fail "the dial script's ppp0 has not the address 10.64.0.2"
sim_watch_check "the part's programs did not run to its end"
