#!/usr/bin/env bash
# The OCPP 1.6J part of the simulation: the station side (stationctl) loads
# FennickApp from sim/ocpp-profile.conf and starts Tarnet, Tarnet starts
# Fennick, and Fennick connects to the strict central system of sim/central,
# which sends a few configuration commands. Bastide turns the station's
# states into connector statuses and meter values, and stationctl plays a
# charge on the CCS connector: Authorize, StartTransaction, MeterValues
# every 3 s, StopTransaction once two MeterValues came. Prints every frame
# exchanged, once, and what else the station's OCPP log says. It fails
# (status 1, a line "FAILED: ..." saying what was missing, and its root
# kept) when the boot is refused (with the central system's answer), a step
# is not seen, a configuration change is not accepted, the meter values of
# the charge do not come every interval with the measurands set, or the
# charge does not end as played.
# Usage: sim/run-ocpp.sh BUILD_DIR [ws|wss]
#   OCPP_SECONDS: the longest wait for each step (default 90)
#   OCPP_CENTRAL_OPTIONS: options added after the central system's own
#   (sim/central/central.js), e.g. "--boot Rejected:300" for one that
#   refuses the station
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/sim/board-root.sh"
if [ -z "${OCPP_SIM_IN_NS:-}" ]; then
    sim_mark ocpp-sim
    OCPP_SIM_IN_NS=1 exec unshare --ipc "$0" "$@"
fi
build=$(cd "${1:-build}" && pwd)
mode=${2:-ws}
root=$(mktemp -d "${TMPDIR:-/tmp}/ocpp-sim-XXXXXX")
pids=()
cleanup() {
    local status=$?
    sim_ending
    # shellcheck disable=SC2086
    end_pids "${pids[@]}" ${charge:-}
    # Tarnet, started by the station side, and the Fennick it starts.
    end_ocpp_programs "$root"
    sim_check_left "$(basename "$0")" || status=1
    sim_keep_failed "$status" "$root" || rm -rf "$root"
    exit "$status"
}
trap cleanup EXIT
sim_on_signals
place_ocpp_programs "$root" "$build"
port=$(free_port)
# The central system reads three keys (one the station does not have), then
# changes two: the heartbeat to every 4 s, and the measurands of the meter
# values to a list, comma-separated as the station expects, that adds the
# voltage to the profile's energy register and state of charge.
interval=3 measurands=Energy.Active.Import.Register,SoC,Voltage
cat > "$root/script.json" <<JSON
[{"at": 1000, "call": "GetConfiguration", "params": {"key": ["HeartbeatInterval", "MeterValuesSampledData", "Foo"]}},
 {"at": 2500, "call": "ChangeConfiguration", "params": {"key": "HeartbeatInterval", "value": "4"}},
 {"at": 4000, "call": "ChangeConfiguration", "params": {"key": "MeterValuesSampledData", "value": "$measurands"}}]
JSON
tls=() url="ws://127.0.0.1:$port/ocpp/" settings=()
if [ "$mode" = wss ]; then
    (cd "$root" &&
     openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=sim-ca -keyout ca.key -out Storage/ca.pem 2>/dev/null &&
     openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout cs.key -out cs.csr 2>/dev/null &&
     printf 'subjectAltName=DNS:localhost\n' > cs.ext &&
     openssl x509 -req -in cs.csr -CA Storage/ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile cs.ext \
         -out cs.pem 2>/dev/null)
    tls=(--tls "$root/cs.pem" "$root/cs.key") url="wss://localhost:$port/ocpp/" settings=(tlsEnabled=1)
fi
# wait_log WHAT TEXT [COUNT]: until COUNT lines (default 1) of the central
# system's log hold TEXT; the part fails, saying WHAT was not seen, when
# they do not within OCPP_SECONDS.
wait_log() {
    local what=$1
    shift
    sim_expect "${OCPP_SECONDS:-90}" "$what" log_holds "$root/central.log" "$@"
}
read -r -a central_options <<< "${OCPP_CENTRAL_OPTIONS:-}"
node "$src/sim/central/central.js" --port "$port" --password 0123456789abcdef --boot Accepted:300 \
    --script "$root/script.json" --log "$root/central.log" "${tls[@]}" "${central_options[@]}" \
    > "$root/central.out" 2>&1 &
pids+=($!)
sim_watch "the central system" "$!" "$root/central.out"
wait_log "the central system listening" '"event":"listening"'
STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --ocpp "$src/sim/ocpp-profile.conf" \
    centralSystemUrl="$url" MeterValueSampleInterval="$interval" "${settings[@]}"
map() { $STATION_EXEC_PREFIX "$build/bin/shmtool" -k 5438 write "$@" >/dev/null; }
map 481 1 u8
map 1536 "$url" text:256
map 514 2 u8
map 21505 1 u8
mkdir -p "$root/Storage/Events" "$root/Storage/SystemLog"
STATION_ROOT="$root" "$root/root/Bastide" > "$root/bastide.out" 2>&1 &
pids+=($!)
sim_watch Bastide "$!" "$root/bastide.out"
# The station's boot: accepted, or refused, which fails the part at once
# with the central system's answer. The log is read again only when a new
# answer to a BootNotification (the one answer with an interval) came.
boot_answers=0 boot_said=""
boot_accepted() {
    local n status=0
    sim_watch_check "the station's boot was not accepted"
    n=$(grep -cF '\"interval\":' "$root/central.log") || true
    [ "$n" != "$boot_answers" ] || return 1
    boot_answers=$n
    boot_said=$(node "$src/sim/ocpp-log.js" boot "$root/central.log") || status=$?
    [ "$status" != 1 ] || sim_fail "$boot_said"
    [ "$status" = 0 ]
}
sim_wait "${OCPP_SECONDS:-90}" boot_accepted ||
    sim_fail "the station's boot was not accepted: ${boot_said:-no BootNotification answered}"
# Tarnet, which the station side started, and the Fennick it started run
# to the part's end: from here on an end of either fails the part.
for program in Tarnet Fennick; do
    sim_watch_started "$program" "^(.* )?$root/root/$program(\.bin)?( |\$)" /dev/null
done
# The charge once the central system has the connectors' statuses and
# its configuration commands are done; the frames are printed once the
# StopTransaction is answered.
wait_log "a StatusNotification of the station" '"StatusNotification'
wait_log "the answers to the central system's three commands" '"event":"result"' 3
sim_idle_point ocpp
# stationctl's lines of the charge go to charge.out, shown once it ended.
# The charge runs until the central system has two of its MeterValues (the
# card then stops it), however slowly a busy machine lets the station send
# them; 120 s at most.
STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --charge connector=2 card=ABC123 seconds=120 \
    > "$root/charge.out" 2>&1 &
charge=$! charge_status=""
charge_over() {   # the charge's process ended; its status in charge_status
    [ -z "$charge_status" ] || return 0
    ! process_alive "$charge" || return 1
    charge_status=0
    wait "$charge" || charge_status=$?
}
# A charge that failed fails the part at once (a card refused: no meter
# value and no stop will come).
charge_failed() {
    if charge_over && [ "$charge_status" != 0 ]; then
        cat "$root/charge.out"
        sim_fail "the station's charge failed before its StopTransaction: $(tail -n 1 "$root/charge.out")"
    fi
}
two_meters() { log_holds "$root/central.log" '"kind":"meter"' 2 || { charge_failed; return 1; }; }
stop_seen() { log_holds "$root/central.log" '"kind":"stop"' || { charge_failed; return 1; }; }
sim_expect "${OCPP_SECONDS:-90}" "two MeterValues of the charge" two_meters
kill -USR1 "$charge" 2> /dev/null || true
sim_expect "${OCPP_SECONDS:-90}" "the charge's StopTransaction" stop_seen
stop_id=$(grep -oE '"kind":"stop","id":"[^"]+"' "$root/central.log" | head -n 1 | cut -d'"' -f8)
wait_log "the answer to the StopTransaction" "[3,\\\"$stop_id\\\""
sim_expect 30 "the station's charge did not end" charge_over
charge=
cat "$root/charge.out"
[ "$charge_status" = 0 ] || sim_fail "the station's charge failed: $(tail -n 1 "$root/charge.out")"
echo "--- OCPP 1.6J frames seen by the central system (in = from the station)"
node "$src/sim/ocpp-log.js" frames "$root/central.log"
echo "--- The station's OCPP log, but for its copies of the frames above"
# Fennick logs each frame it sends ("pu8SendBuf=") or parses, and that it
# went: the frames are all above.
cat "$root"/Storage/OCPPLog/* | { grep -vE 'pu8SendBuf=|ResultParsing:|CommandParsing:|(Req|Conf) (OK|Sent)$' || true; } | cut -c1-200
grep -F '"event":"result","call":"GetConfiguration"' "$root/central.log" | grep -qF '"unknownKey":["Foo"]' ||
    sim_fail "the GetConfiguration's answer did not give Foo as unknown"
accepted=$(grep -cF '"event":"result","call":"ChangeConfiguration","result":{"status":"Accepted"}' "$root/central.log") || true
[ "$accepted" = 2 ] || sim_fail "the station accepted $accepted of the two ChangeConfigurations"
# The charge as played, its meter values every interval carrying the
# measurands the central system set.
charge_seen=$(node "$src/sim/ocpp-log.js" charge "$root/central.log" ABC123 2 "$interval" "$measurands") ||
    sim_fail "$charge_seen"
echo "--- the charge: $charge_seen"
sim_watch_check "the part's programs did not run to its end"
