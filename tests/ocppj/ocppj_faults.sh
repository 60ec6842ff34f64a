#!/usr/bin/env bash
# Faults crossed with the steps of a charge, as real processes against the
# strict central system, whose own record of each transaction is checked:
# exactly one start and one stop per charge, the energy as charged, every
# meter value of the transaction under the id it gave, nothing about a
# transaction it never gave (id 0 or unknown), no second stop.
#
#   ocppj_faults.sh BUILD_DIR kills   Tarnet stopped at each step of a charge's record (the card's
#                                     authorization, each write of the start and the close, each
#                                     send, answer and removal of the start and the stop) and
#                                     killed there, then started again; with the link up, and with
#                                     the link down from before the card until the charge ended
#   ocppj_faults.sh BUILD_DIR store   the store made read-only at each of those steps, back once
#                                     a write failed (or the charge ended), then Tarnet killed and
#                                     started again: nothing lost, nothing doubled
#   ocppj_faults.sh BUILD_DIR clock   Tarnet's wall clock stepped 120 s back and 120 s forward
#                                     mid-charge: the meter values keep their interval
#   ocppj_faults.sh BUILD_DIR torn    the queue of a charge made offline cut at every offset of its
#                                     last two lines (a power cut on a file system that tears),
#                                     Tarnet started on it with the link up
#
# Each row runs in namespaces and a root of its own (ocppj_rig.sh), beside
# the others, a few at a time (OCPPJ_FAULT_JOBS, default 6): the table costs
# a few minutes, not one charge after another. A row is the script itself
# with a second argument "row:KIND:ARG...".
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [[ "${2:-}" != row:* ]]; then
    build=$(cd "$1" && pwd)
    table=${2:-}
    jobs=${OCPPJ_FAULT_JOBS:-6}
    out=$(mktemp -d /tmp/ocppj-faults-XXXXXX)
    trap 'rm -rf "$out"' EXIT
    # The steps of one charge's record, in Tarnet's order: with the link up
    # 1-4 the authorization (IdTag, PIdTag, AuthTime, the station told),
    # 5-6 the start (queued, StartTime), 7-9 its send, answer and removal,
    # 10-16 the close (queued, LastStop, TxnID, StartTime, AuthTime, PIdTag,
    # IdTag), 17-19 the stop's send, answer and removal. With the link down
    # the sends follow the close.
    steps=19
    rows=()
    case "$table" in
    kills) for link in up down; do for ((s = 1; s <= steps; ++s)); do rows+=("row:kill:$s:$link"); done; done ;;
    store) for ((s = 1; s <= steps; ++s)); do rows+=("row:store:$s"); done ;;
    clock) rows=(row:clock:-120 row:clock:120) ;;
    torn)
        # The snapshot of a queue that a charge made offline, then one row
        # for each length it could be cut to within its last two lines.
        export OCPPJ_FAULT_SNAPSHOT=$out/snapshot
        mkdir -p "$OCPPJ_FAULT_SNAPSHOT"
        "$self" "$build" row:tornsnap > "$out/snapshot.log" 2>&1 ||
            { cat "$out/snapshot.log"; echo "FAIL: ocppj faults torn: no snapshot"; exit 1; }
        q=$OCPPJ_FAULT_SNAPSHOT/store/TxnMsgQueue
        size=$(stat -c %s "$q")
        from=$(awk -v s="$size" '{ len[NR] = length($0) + 1 } END { print s - len[NR] - len[NR - 1] }' "$q")
        for ((o = from; o <= size; ++o)); do rows+=("row:torn:$o"); done
        ;;
    *) echo "usage: $0 BUILD_DIR kills|store|clock|torn"; exit 2 ;;
    esac
    export OCPPJ_FAULT_OUT=$out
    pids=() names=()
    failed=0
    finish_one() {
        local i=$1
        if wait "${pids[$i]}"; then echo "row ${names[$i]}: PASS"
        else
            echo "row ${names[$i]}: FAIL"; failed=$((failed + 1))
            sed 's/^/    /' "$out/${names[$i]}.log" | tail -n 60
        fi
    }
    next=0
    for row in "${rows[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
        name=${row#row:}; name=${name//:/_}
        "$self" "$build" "$row" > "$out/$name.log" 2>&1 &
        pids+=($!) names+=("$name")
    done
    for i in "${!pids[@]}"; do finish_one "$i"; done
    [ "$failed" -eq 0 ] || { echo "FAIL: ocppj faults $table: $failed of ${#rows[@]} rows"; exit 1; }
    echo "PASS: ocppj faults $table, ${#rows[@]} rows"
    exit 0
fi

. "$(dirname "$self")/ocppj_rig.sh"
IFS=: read -r _ kind arg1 arg2 <<< "$mode"

# Tarnet in place of the rig's, with its step hook; its pid in hooked_pid.
hooked_tarnet() {  # hooked_tarnet STEP
    for p in $(station_pids Tarnet); do kill -9 "$p"; done
    for ((i = 0; i < 300; ++i)); do [ -n "$(station_pids Tarnet)" ] || break; sleep 0.1; done
    [ -z "$(station_pids Tarnet)" ] || fail "the rig's Tarnet did not end"
    TARNET_PAUSE_AT_STEP=$1 STATION_ROOT="$root" "$root/root/Tarnet" > "$root/tarnet-hooked.out" 2>&1 &
    hooked_pid=$!
    extra_pids+=($hooked_pid)
}
stopped() { [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = T ]; }
plain_tarnet() {
    STATION_ROOT="$root" "$root/root/Tarnet" > /dev/null 2>&1 &
    extra_pids+=($!)
}
kill_hooked() {
    kill -9 "$hooked_pid"
    wait "$hooked_pid" 2>/dev/null || true
    echo "{\"event\":\"test\",\"killed\":\"$kind $arg1\"}" >> "$root/central.log"
}
queue_drained() {  # queue_drained SECONDS: the queue empty and a stop processed
    wait_for "$1" '"kind":"stop"' "$root/central.log" || fail "no StopTransaction processed"
    for ((i = 0; i < $1 * 10; ++i)); do
        [ -s "$root/Storage/OCPP16/TxnMsgQueue" ] || return 0
        sleep 0.1
    done
    fail "queue not empty: $(cat "$root/Storage/OCPP16/TxnMsgQueue")"
}
# The central system's record against the charge: CHARGED is stationctl's
# "charged from A Wh to B Wh" or empty (the energy not checked); GAP the
# longest the meter values of the transaction may be apart, in seconds of
# their time stamps (0: by the central system's own receipt times instead).
check() {  # check CHARGED GAP METERS (N at least, =N exactly)
    node -e '
        const [file, charged, gap, least] = process.argv.slice(1);
        const lines = require("fs").readFileSync(file, "utf8").trim().split("\n").map(JSON.parse);
        const bad = lines.filter(l => l.event === "strictValidationFailure" || l.event === "badMessage" ||
                                      l.event === "violation");
        if (bad.length) throw Error("the strict central system found faults: " + JSON.stringify(bad));
        const txn = lines.filter(l => l.event === "txn");
        const starts = txn.filter(t => t.kind === "start"), stops = txn.filter(t => t.kind === "stop");
        const meters = txn.filter(t => t.kind === "meter");
        if (starts.length !== 1 || stops.length !== 1)
            throw Error(starts.length + " starts and " + stops.length + " stops: " + JSON.stringify(starts.concat(stops)));
        const id = starts[0].transactionId;
        if (stops[0].transactionId !== id) throw Error("stop of " + stops[0].transactionId + ", started " + id);
        if (meters.some(m => m.transactionId !== id)) throw Error("meter values of another id: " + JSON.stringify(meters));
        // "=N": exactly N meter values, else at least N.
        if (least.startsWith("=") ? meters.length !== Number(least.slice(1)) : meters.length < Number(least))
            throw Error("meter values " + meters.length + ", wanted " + least);
        // MeterValues without a transaction never carry transactionId 0.
        const zero = lines.filter(l => l.dir === "in" && /"transactionId":0[,}]/.test(l.frame));
        if (zero.length) throw Error("a message with transactionId 0: " + zero[0].frame);
        if (charged) {
            const [, from, to] = /charged from (\d+) Wh to (\d+) Wh/.exec(charged).map(Number);
            if (starts[0].meterStart < from || starts[0].meterStart > from + 20 || stops[0].meterStop !== to)
                throw Error("energy " + starts[0].meterStart + ".." + stops[0].meterStop + ", charged " + from + ".." + to);
        }
        if (Number(gap) > 0) {
            let last = Date.parse(starts[0].timestamp);
            for (const t of meters.map(m => Date.parse(m.timestamp)).concat([Date.parse(stops[0].timestamp)])) {
                if (t < last) throw Error("meter values out of order");
                if (t - last > Number(gap) * 1000) throw Error("meter values missing for " + (t - last) + " ms");
                last = t;
            }
        } else {
            const got = lines.filter(l => l.dir === "in" && l.frame.includes("\"MeterValues\"") &&
                                          l.frame.includes("transactionId")).map(l => l.t);
            for (let i = 1; i < got.length; ++i)
                if (got[i] - got[i - 1] > 5000) throw Error("no meter values for " + (got[i] - got[i - 1]) + " ms");
        }
    ' "$root/central.log" "$1" "$2" "$3" || fail "central log checks"
}
start_station() {  # start_station [SETTING...]
    station centralSystemUrl="ws://127.0.0.1:$port/ocpp/" MeterValueSampleInterval=2 \
        MeterValuesSampledData=Energy.Active.Import.Register ClockAlignedDataInterval=0 \
        TransactionMessageAttempts=3 TransactionMessageRetryInterval=2 LocalAuthorizeOffline=1 \
        AllowOfflineTxForUnknownId=1 "$@"
}
start_bastide() {
    ocpp_map
    STATION_ROOT="$root" "$root/root/Bastide" &
    extra_pids+=($!)
    wait_more 30 1 '"StatusNotification' "$root/central.log" || fail "no statuses at Bastide's start"
}
link() {  # link up|down: as the central system takes it
    local n
    n=$(count "\"state\":\"$1\"" "$root/central.log")
    echo "$1" > "$root/link"
    wait_more 20 "$n" "\"state\":\"$1\"" "$root/central.log" || fail "the link did not go $1"
}
charge() {  # charge SECONDS
    STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --charge connector=2 card=ABC123 \
        seconds="$1" energy=1000 > "$root/charge.log" &
    charge_pid=$!
    extra_pids+=($charge_pid)
}
charged() { grep -o 'charged from [0-9]* Wh to [0-9]* Wh' "$root/charge.log"; }

case "$kind" in
kill)
    step=$arg1 linkstate=$arg2
    echo up > "$root/link"
    central --control "$root/link"
    start_station
    start_bastide
    hooked_tarnet "$step"
    [ "$linkstate" = up ] || link down
    charge 6
    paused=0
    for ((i = 0; i < 1200; ++i)); do
        if stopped "$hooked_pid"; then paused=1; break; fi
        if ! kill -0 "$charge_pid" 2>/dev/null && [ "$linkstate" = down ] && [ "$(cat "$root/link")" = down ]; then
            wait "$charge_pid" || fail "the charge did not run: $(cat "$root/charge.log")"
            link up
        fi
        sleep 0.1
    done
    [ "$paused" = 1 ] || fail "Tarnet never reached step $step: $(cat "$root/tarnet-hooked.out")"
    grep -h "paused at step" "$root"/Storage/OCPPLog/* | tail -n 1
    kill_hooked
    plain_tarnet
    wait "$charge_pid" || fail "the charge did not run: $(cat "$root/charge.log")"
    [ "$(cat "$root/link")" = up ] || link up
    queue_drained 90
    check "$(charged)" 8 2
    ;;
store)
    step=$arg1
    mkdir -p "$root/Storage/OCPP16"
    mount -t tmpfs -o size=1m tmpfs "$root/Storage/OCPP16" || fail "tmpfs"
    store_mount="$root/Storage/OCPP16"
    central --boot Accepted:2
    start_station
    start_bastide
    hooked_tarnet "$step"
    charge 8
    for ((i = 0; i < 600; ++i)); do stopped "$hooked_pid" && break; sleep 0.1; done
    stopped "$hooked_pid" || fail "Tarnet never reached step $step"
    grep -h "paused at step" "$root"/Storage/OCPPLog/* | tail -n 1
    mount -o remount,ro "$store_mount" || fail "read-only remount"
    kill -CONT "$hooked_pid"
    # Back once a write failed, or once the charge is over.
    for ((i = 0; i < 600; ++i)); do
        ocpplog_has "write failed" && break
        kill -0 "$charge_pid" 2>/dev/null || break
        sleep 0.1
    done
    mount -o remount,rw "$store_mount" || fail "writable remount"
    if ocpplog_has "write failed"; then
        wait_for 30 "store written again" "$(ls "$root"/Storage/OCPPLog/*)" || fail "the alarm never cleared"
    fi
    # A restart now, mid-charge or idle, finds what the store was given.
    beats=$(count '\"Heartbeat\"' "$root/central.log")
    kill_hooked
    plain_tarnet
    wait "$charge_pid" || fail "the charge did not run: $(cat "$root/charge.log")"
    queue_drained 90
    # The restarted Tarnet has had its passes: two heartbeats, 2 s apart.
    wait_more 30 $((beats + 2)) '\"Heartbeat\"' "$root/central.log" || fail "no heartbeats after the restart"
    check "$(charged)" 10 1
    ;;
clock)
    central
    start_station MeterValueSampleInterval=3
    start_bastide
    charge 24
    wait_more 60 1 '"kind":"meter"' "$root/central.log" || fail "no meter values before the step"
    echo "$arg1" > "$root/clock-offset"
    echo "{\"event\":\"test\",\"clock\":$arg1}" >> "$root/central.log"
    wait "$charge_pid" || fail "the charge did not run: $(cat "$root/charge.log")"
    queue_drained 60
    check "$(charged)" 0 6
    ;;
tornsnap)
    echo up > "$root/link"
    central --control "$root/link"
    start_station
    start_bastide
    link down
    charge 5
    wait "$charge_pid" || fail "the charge did not run: $(cat "$root/charge.log")"
    for ((i = 0; i < 300; ++i)); do
        tail -n 1 "$root/Storage/OCPP16/TxnMsgQueue" 2>/dev/null | grep -q '^2:' && break
        sleep 0.1
    done
    for p in $(station_pids Tarnet) $(station_pids Fennick); do kill -9 "$p"; done
    grep -q '^3:' "$root/Storage/OCPP16/TxnMsgQueue" || fail "no meter values queued"
    cp -a "$root/Storage/OCPP16" "$OCPPJ_FAULT_SNAPSHOT/store"
    charged > "$OCPPJ_FAULT_SNAPSHOT/charged"
    cat "$root/Storage/OCPP16/TxnMsgQueue"
    ;;
torn)
    mkdir -p "$root/Storage"
    cp -a "$OCPPJ_FAULT_SNAPSHOT/store" "$root/Storage/OCPP16"
    q=$root/Storage/OCPP16/TxnMsgQueue
    truncate -s "$arg1" "$q"
    # The meter lines left whole go out, each once; a line cut short goes
    # aside with a log line, and a stop lost so is queued again from the
    # connector's record.
    torn=0
    [ "$arg1" -eq 0 ] || [ "$(tail -c 1 "$q" | od -An -tx1 | tr -d ' ')" = 0a ] || torn=1
    meters=$(grep -c '^3:' "$q" || true)
    if [ "$torn" = 1 ] && tail -n 1 "$q" | grep -q '^3:'; then meters=$((meters - 1)); fi
    central
    start_station
    queue_drained 60
    # The gap: a meter value cut away leaves twice the interval.
    check "$(cat "$OCPPJ_FAULT_SNAPSHOT/charged")" 8 "=$meters"
    if [ "$torn" = 1 ]; then
        ocpplog_has "queue line cut short, set aside" || fail "the torn line was not set aside with a log line"
    fi
    ;;
*) fail "unknown row $mode" ;;
esac
echo "PASS: ocppj fault row $mode"
