#!/usr/bin/env bash
# The OCPP 1.5 part of the simulation: Quillon and Bastide on the main
# board's register map, in an IPC and network namespace of their own,
# against the SOAP central system of sim/central15 (npm soap, checking every
# request against the official WSDL). Quillon boots, Bastide reports the
# connectors, the station plays a charge (Authorize, StartTransaction,
# MeterValues every second, StopTransaction), and the central system calls
# two of the charge point's operations, which Quillon answers on port 8080.
# Prints each request the central system got with its answer. It fails
# (status 1, a line "FAILED: ...") when a step is not seen, a request is not
# served, or the central system finds a request or a reply against the WSDL.
# Usage: sim/run-ocpp15.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/sim/board-root.sh"
begin_sim_part ocpp15-sim "$@"
log=$root/central.log
mkdir -p "$root/Storage/SystemLog" "$root/Storage/Events" "$root/var/lock" "$root/root"
printf '\001\000\000\000' > "$root/Storage/[OCPP15S]MeterValSmplIntvl"   # meter values every second

run() { $STATION_EXEC_PREFIX "$@"; }
t() { run "$build/bin/shmtool" "$@" > /dev/null; }
# The station controller's request bits (the stand-in of the tests).
# ask BIT WHAT: sets request bit BIT and waits until Quillon has served it.
ask() {
    # shellcheck disable=SC2086
    SIM_RUN_WHAT="Quillon did not serve the $2 request (bit $1)" \
        sim_run $STATION_EXEC_PREFIX "$build/tests/cp_request" "$1" 40 ||
        sim_fail "Quillon did not serve the $2 request (bit $1)"
}
# wait_for SECONDS WHAT TEXT: until the central system's log holds TEXT; the
# part fails, saying WHAT was not seen, when it does not.
wait_for() { sim_expect "$1" "$2" log_holds "$log" "$3" "${4:-1}"; }

node "$src/sim/central15/central15.js" --port 0 --log "$log" --identity CB-0001 --heartbeat 300 \
    > "$root/central15.out" 2>&1 &
pids+=($!)
sim_watch "the central system" "$!" "$root/central15.out"
wait_for 60 "the central system listening" '"event":"listening"'
port=$(grep -o '"port":[0-9]*' "$log" | head -1 | cut -d: -f2)

main_board_segments
t write SHRMEM_OCPP_ENABLE 1
t write SHRMEM_OCPP_MODE 0
t write SHRMEM_OCPP_URL "http://127.0.0.1:$port/ocpp15"
t write SHRMEM_MODEL_NAME DC50-CC
t write SHRMEM_ETH0_IP 127.0.0.1
t write 2624 CB-0001 text:129
part_start bastide "$build/bin/Bastide"
part_start quillon "$build/bin/Quillon"
echo "--- Quillon boots; once accepted it waits 30 s before it reports and serves"
wait_for 40 "Quillon's BootNotification answered" '"event":"answer","action":"BootNotification"'
wait_for 60 "a StatusNotification of the connectors" '"action":"StatusNotification"'
sim_idle_point ocpp15

echo "--- a charge on the CHAdeMO connector (connectorId 1): card 04A2B3C4, 1.25 kWh"
t write SHRMEM_ID_TAG 04A2B3C4
ask 1 Authorize
t write 3117 1 s32le      # StartTransaction: connector 1, meter 1500 Wh
t write 3145 1500 s32le
ask 2 StartTransaction
t write SHRMEM_OUTPUT_ENERGY_TEXT 1.25
t write SHRMEM_CHARGER_STATE 1
# Charging until two meter values went out, one interval apart by the
# station's own time stamps (whole seconds: a second or two between them,
# three on a loaded machine).
wait_for 60 "the charge's MeterValues, twice" '"event":"request","action":"MeterValues"' 2
gap=$(node -e '
    const [a, b] = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse)
        .filter((l) => l.event === "request" && l.action === "MeterValues" && l.body.transactionId)
        .map((l) => Date.parse([].concat(l.body.values)[0].timestamp) / 1000);
    console.log(b - a);' "$log")
[[ $gap =~ ^[0-9]+$ ]] && [ "$gap" -ge 1 ] && [ "$gap" -le 3 ] ||
    sim_fail "the charge's MeterValues came $gap s apart, not every second"
echo "--- MeterValues every second: two of the charge $gap s apart"
t write SHRMEM_CHARGER_STATE 0
t write 3182 1 s32le      # StopTransaction: transaction 1, meter 2750 Wh
t write 3210 2750 s32le
ask 4 StopTransaction
wait_for 30 "the StopTransaction answered" '"event":"answer","action":"StopTransaction"'

echo "--- the central system calls the charge point (port 8080)"
calls_status=0
SIM_RUN_WHAT="the charge point did not answer the central system's calls" sim_run_to "$root/calls.out" node "$src/sim/central15/calls.js" --url http://127.0.0.1:8080/ChargeBox/OCPP15 \
    '{"op":"GetConfiguration","args":{"key":["HeartBeatInterval"]}}' \
    '{"op":"GetLocalListVersion"}' || calls_status=$?
cut -c1-200 "$root/calls.out" | sed 's/^/    /'
[ "$calls_status" = 0 ] || sim_fail "the charge point's replies to the central system's calls (above) were not all sound"

echo "--- what the central system received (request -> its answer)"
node -e '
const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map(JSON.parse);
for (const l of lines) {
    if (l.event === "request") {
        const b = l.body || {};
        const brief = ["connectorId", "status", "idTag", "transactionId", "meterStart", "meterStop"]
            .filter((k) => b[k] !== undefined).map((k) => `${k}=${b[k]}`).join(" ");
        process.stdout.write(`    ${(l.t / 1000).toFixed(1).padStart(5)} s  ${l.action} ${brief}`);
    } else if (l.event === "answer") {
        const a = l.answer || {};
        const s = a.status || (a.idTagInfo && a.idTagInfo.status) || "";
        console.log(s ? ` -> ${s}` : " -> answered");
    } else if (l.event === "invalid") {
        console.log(` -> REFUSED: ${JSON.stringify(l.problems)}`);
    }
}' "$log"
echo "--- Quillon's system log"
{ grep -hF '[Quillon]' "$root"/Storage/SystemLog/* 2> /dev/null || true; } | tail -n 12 | sed 's/^/    /'
! log_holds "$log" '"event":"invalid"' || sim_fail "the central system refused a request (REFUSED above)"
sim_watch_check "the part's programs did not run to its end"
