# Sourced by Bastide's system tests inside their namespaces, with
# STATION_ROOT and BUILD set: the shmtool helper, the register map and
# FennickApp with the settings they share (serial SN1, trap target
# 127.0.0.1:162 with the community "public"), Bastide started as $bastide and
# ended with every stand-in sender by end_all (end_all.sh), and the checks
# they share.
t() { $STATION_EXEC_PREFIX "$BUILD/bin/shmtool" "$@"; }
$STATION_EXEC_PREFIX "$BUILD/tests/make_segment" 5438 262144
$STATION_EXEC_PREFIX "$BUILD/tests/make_segment" 1111 108948
t write SHRMEM_SERIAL_NUMBER SN1 > /dev/null
t write SHRMEM_SNMP_TRAP_IP 127.0.0.1 > /dev/null
t write SHRMEM_SNMP_TRAP_PORT 162 > /dev/null
t write SHRMEM_SNMP_COMMUNITY public > /dev/null
t write SHRMEM_OCPP_ENABLE 1 > /dev/null
# start_bastide: Bastide as $bastide, its output in bastide.out.
bastide=
start_bastide() {
    $STATION_EXEC_PREFIX "$BUILD/bin/Bastide" >> "$STATION_ROOT/bastide.out" 2>&1 &
    bastide=$!
}
. "$(dirname "${BASH_SOURCE[0]}")/end_all.sh"
trap 'end_all $bastide' EXIT
fail=0
check() { if [ "$2" != "$3" ]; then echo "FAIL $1: got [$2] want [$3]"; fail=1; else echo "ok   $1"; fi; }
syslog() { cat "$STATION_ROOT"/Storage/SystemLog/* 2> /dev/null || true; }
