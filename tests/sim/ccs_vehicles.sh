#!/usr/bin/env bash
# Vehicles as they come, against the two-board simulation (Halvard, Marlet
# and the CCS-board stand-in on the CCS board, Scrivet and the power
# modules' stand-in on the main board, CcsEv on the kernel's IPv6 and TCP in
# its own namespace), each presenting its own control pilot on the pilot
# reader's line. Three rows, side by side, each on two boards of its own:
#
#   pilot     a car that keeps B through SLAC and ChargeParameterDiscovery and
#             reaches C 0, 10, 30, 100 or 500 ms after its first CableCheckReq
#             charges to SessionStop; the samples of the CCS board's map show
#             no cable check and no pre-charge begun (status word step 0x07 or
#             0x08) while the pilot is B and no target while it is not C
#   limits    a vehicle whose own maximum voltage (300 V) lies below the
#             CurrentDemand it asks after a pre-charge to 200 V (450 V), and one
#             whose maximum current (50 A) lies below its target (100 A): no
#             sample of either board's map shows a target or set-point above
#             the vehicle's maximum, the targets are held at it, and the
#             answers say the limit is achieved
#   pipeline  15 CurrentDemand and 13 ChargeParameterDiscovery requests in one
#             segment (their answers fill the transmit block once and twice
#             over), and 12 CurrentDemand requests longer than the station's
#             window: every one answered, in order, and the charge goes on to
#             SessionStop
#
# Each row is a real-time simulation of its own (namespaces and roots of its
# own), so they run at once: the test takes about as long as its longest row.
# It runs in the native build only: what it proves is the session's and the
# stack's behaviour toward real processes, which the sanitizers' build proves
# in one process (tests/v2g, tests/knet) and which an emulator only slows.
#
#   tests/sim/ccs_vehicles.sh BUILD [ROW...]   (all rows by default)
set -euo pipefail
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../sim/two-boards.sh"
. "$here/wait-until.sh"
. "$here/ccs-vehicle.sh"
. "$here/ccs-samples.sh"

# --- One row: two boards, the CCS-board stand-in as the pilot reader, the
# samplers it names. Runs in a subshell of its own.
row_stop() {
    stop_samplers
    stop_two_boards
}
# row_start CCS_FIELDS MAIN_FIELDS: fields of each board's sampler ("" for none)
row_start() {
    trap row_stop EXIT
    trap 'exit 1' TERM INT
    unset STATION_SIM_MARK
    WITH_MARLET=1 MARLET_PROGRAM=Marlet start_two_boards "$build" --baud 115200
    wait_until 40 "modem configured" configured
    wait_until 10 "the vehicle's link-local address" address_ready
    PILOT_LINE=$CCS_ROOT/pilot
    start_ccs_standins --auth-ms 200 --isolation-ms 300 --pilot-line "$PILOT_LINE"
    wait_until 10 "the pilot reader holds its line" grep -q "running on the CCS board" "$CCS_ROOT/ccsboard.out"
    CCS_SAMPLES=$CCS_ROOT/ccs.samples MAIN_SAMPLES=$MAIN_ROOT/main.samples
    # shellcheck disable=SC2086
    [ -z "$1" ] || { start_sampler "$CCS_PID" "$CCS_SAMPLES" $1; wait_until 30 "the CCS board's sampler" test -s "$CCS_SAMPLES"; }
    # shellcheck disable=SC2086
    [ -z "$2" ] || { start_sampler "$MAIN_PID" "$MAIN_SAMPLES" $2; wait_until 30 "the main board's sampler" test -s "$MAIN_SAMPLES"; }
}
show_state() {
    echo "CCS board: pilot $(ccs_shm read 2160) ready $(ccs_shm read 2189) targets $(ccs_shm read 2184 u16) V" \
         "$(ccs_shm read 2186) A, status $(ccs_shm read 2197 bytes:4)"
    echo "main board: set-point $(main_shm read 134 u16)/$(main_shm read 146 u16)"
    tail -n 8 "$CCS_ROOT"/ccsev-*.out "$CCS_ROOT/ccsboard.out" 2> /dev/null || true
}
said() { grep -q "$2" "$CCS_ROOT/ccsev-$1.out" || { echo "FAIL vehicle $1 did not print: $2"; show_state; exit 1; }; }
# One vehicle from plug-in to unplug: charged to SessionStop, or FAIL.
charge() {
    local n=$1
    shift
    start_vehicle "$n" "$@"
    vehicle_done "$n"
    said "$n" "SessionStopReq -> SessionStopRes OK"
    unplug_vehicle
    wait_until 40 "standing by after vehicle $n" configured
}

# --- pilot: C some time after the first CableCheckReq.
row_pilot() {
    # Columns after the time stamp: pilot, V2G step, target voltage, target current.
    row_start "2160 2198 2184:u16 2186" ""
    local ms from to n=0
    for ms in 0 10 30 100 500; do
        n=$((n + 1))
        from=$(now_ms)
        charge "$n" --demands 5 --target-voltage 400 --target-current 50 --c-after-cable-check "$ms"
        to=$(now_ms)
        said "$n" "plugged in, pilot B"
        samples_in "$CCS_SAMPLES" "$from" "$to" > "$CCS_ROOT/pilot-$n.rows"
        # The car kept B: the samples show the pilot in B before C.
        awk '$2 == 3 { b = 1 } $2 == 4 && b { c = 1 } END { exit !c }' "$CCS_ROOT/pilot-$n.rows" ||
            { echo "FAIL vehicle $n: the samples do not show its pilot go from B to C"; exit 1; }
        local bad
        bad=$(awk '($2 != 4 && $2 != 5 && ($3 == 7 || $3 == 8)) || ($2 != 4 && ($4 > 0 || $5 > 0))' \
              "$CCS_ROOT/pilot-$n.rows" | head -n 3)
        [ -z "$bad" ] || { echo "FAIL vehicle $n: cable check, pre-charge or a target without pilot C:"; echo "$bad"; exit 1; }
        echo "ok   vehicle $n: pilot C ${ms} ms after its first CableCheckReq, charged; no cable check," \
             "pre-charge or target seen before C"
    done
}

# --- limits: the vehicle's own maximum below what it asks.
row_limits() {
    # CCS board: target voltage, target current; main board: set-point voltage, current (0.1 V, 0.1 A).
    row_start "2184:u16 2186" "146:u16 134:u16"
    # Each vehicle: N, what is held, its column in both files, the vehicle's maximum, its options.
    local n what col held args from to
    while IFS='|' read -r n what col held args; do
        from=$(now_ms)
        # shellcheck disable=SC2086
        charge "$n" --demands 40 --gap-ms 50 $args
        to=$(now_ms)
        said "$n" "CurrentDemandRes OK, .*limit achieved: $what"
        [ "$(sample_most "$CCS_SAMPLES" "$from" "$to" "$col")" = "$held" ] &&
            [ "$(sample_most "$MAIN_SAMPLES" "$from" "$to" "$col")" = $((held * 10)) ] ||
            { echo "FAIL vehicle $n: target $(sample_most "$CCS_SAMPLES" "$from" "$to" "$col"), set-point" \
                   "$(sample_most "$MAIN_SAMPLES" "$from" "$to" "$col") (x 0.1) for a $what of at most $held"; exit 1; }
        echo "ok   vehicle $n: $args: the $what held at the vehicle's $held in the target and the set-point"
    done <<< "1|voltage|2|300|--max-voltage 300 --target-voltage 200 --demand-voltage 450 --target-current 50
2|current|3|50|--max-current 50 --target-voltage 400 --target-current 100"
}

# --- pipeline: many requests in one segment.
row_pipeline() {
    row_start "" ""
    local n=0 case msg count asked bytes
    # Lean requests (mandatory elements only): 15 CurrentDemand (33 bytes
    # each) and 13 ChargeParameterDiscovery fit one segment of the station's
    # window (500 bytes); their answers take 1.4 and over 2 transmit blocks.
    # 12 full CurrentDemand (55 bytes each) take two segments, the window
    # cutting one request: its first bytes wait for the rest.
    for case in CurrentDemand:15:lean ChargeParameterDiscovery:13:lean CurrentDemand:12:full; do
        n=$((n + 1))
        IFS=: read -r msg count lean <<< "$case"
        charge "$n" --demands 3 --in-one-segment "$msg:$count" $([ "$lean" = lean ] && echo --lean)
        asked=$(sed -n "s/.*${msg}Req $count times at once (\([0-9]*\) bytes).*/\1/p" "$CCS_ROOT/ccsev-$n.out")
        bytes=$(sed -n "s/.*all $count answered in order (\([0-9]*\) bytes).*/\1/p" "$CCS_ROOT/ccsev-$n.out")
        [ -n "$asked" ] && [ -n "$bytes" ] || { echo "FAIL vehicle $n: not every ${msg}Req answered"; exit 1; }
        if [ "$lean" = lean ] && [ "$asked" -gt 500 ]; then
            echo "FAIL vehicle $n: $asked bytes of requests do not fit one segment"; exit 1
        fi
        echo "ok   vehicle $n: $count ${msg}Req ($asked bytes) at once, all answered in order ($bytes bytes)"
    done
    # The second case's answers fill the transmit block (500 bytes) twice over.
    bytes=$(sed -n "s/.*all 13 answered in order (\([0-9]*\) bytes).*/\1/p" "$CCS_ROOT/ccsev-2.out")
    [ "$bytes" -ge 1000 ] || { echo "FAIL 13 answers took only $bytes bytes, not two transmit blocks"; exit 1; }
}

# --- The rows side by side, each in a subshell with its own output.
logs=$(mktemp -d "${TMPDIR:-/tmp}/ccs-vehicles-XXXXXX")
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(pilot limits pipeline)
pids=()
# A run ended from outside ends the rows not yet waited for, each of which
# ends what it started.
end_rows() {
    local p
    for p in "${pids[@]}"; do [ -z "$p" ] || kill "$p" 2> /dev/null || true; done
    for p in "${pids[@]}"; do [ -z "$p" ] || wait "$p" 2> /dev/null || true; done
    rm -rf "$logs"
}
trap end_rows EXIT
trap 'exit 1' TERM INT
for r in "${rows[@]}"; do
    (row_"$r") > "$logs/$r.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!rows[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    pids[$i]=
    echo "=== row ${rows[$i]}"
    cat "$logs/${rows[$i]}.log"
    [ "$rc" = 0 ] || { echo "FAIL row ${rows[$i]}"; failed=1; }
done
exit "$failed"
