#!/usr/bin/env bash
# A charge's transaction messages against a strict central system that cuts,
# delays or refuses them, and across restarts of Tarnet and Fennick: the
# central system's own records (its "txn" events) must hold one start, one
# stop and every meter value once, as stationctl charged them.
#   ocppj_txn.sh BUILD_DIR delay     the first StartTransaction answered after 35 s on a link that
#                                    holds, at a central system that processes every call anew: it
#                                    goes once, the late answer is taken, meter values go on being
#                                    taken meanwhile
#   ocppj_txn.sh BUILD_DIR silent    the first StartTransaction never answered (nor processed) by a
#                                    central system that keeps the link and answers its tests: the
#                                    charge goes on, the wait is alarmed and logged, a second
#                                    driver's card is decided by the offline rules at once, and at
#                                    the bound (60 s here) the link is remade and the start goes
#                                    again under its id and is answered
#   ocppj_txn.sh BUILD_DIR cutmeter  the link cut on receipt of the first MeterValues, unanswered
#   ocppj_txn.sh BUILD_DIR errmeter  the first MeterValues answered twice with a CALLERROR
#   ocppj_txn.sh BUILD_DIR cutstop   the link cut on receipt of the StopTransaction, unanswered
#   ocppj_txn.sh BUILD_DIR restart   Tarnet and Fennick killed mid-charge and started again
#   ocppj_txn.sh BUILD_DIR flap      an alarm (312 bit 0x10) toggled every 30 ms for 50 s of the
#                                    charge: Bastide's records outrun a reader of one a second,
#                                    none is lost and none overtakes another
#   ocppj_txn.sh BUILD_DIR kills     nine charges, Tarnet killed at one write of each start and
#                                    stop in turn (TARNET_KILL_AT_STEP) and started again: nine
#                                    starts and nine stops, each stop of its own start
#   ocppj_txn.sh BUILD_DIR fullstore the storage folder a full 256-KiB tmpfs, and
#   ocppj_txn.sh BUILD_DIR rostore   a read-only one: the charge's messages still go, once each;
#                                    the failure is an alarm and one log line, not one a message
#   ocppj_txn.sh BUILD_DIR fullcopy  the store read-only and the link down from before the first
#                                    card: 14 offline charges of 20-character cards, until the
#                                    records' copy in the segment has no room for another (then
#                                    the card is refused, said and alarmed); Tarnet killed and
#                                    started again, one more card refused; the link and the store
#                                    back: every charge taken is one start and one stop, and a
#                                    card is taken again
#   ocppj_txn.sh BUILD_DIR fullcopy_storefirst  the same, the store back before the link: the
#                                    refusals' alarm still reaches the central system
. "$(dirname "$0")/ocppj_rig.sh"

seconds=14 faults=() settings=() script='[]'
case "$mode" in
# The start whose answer is held waits for it: sent again, a central system
# that processes every call anew would open a second transaction.
delay) seconds=45 faults=(--delay StartTransaction:35000:1) ;;
# The bound shortened to 60 s; a card the station does not know is taken
# offline, so a card decided by the offline rules is told from one refused.
silent) seconds=25 faults=(--silent StartTransaction:1) settings=(txnAnswerBoundS=60 AllowOfflineTxForUnknownId=1) ;;
cutmeter) script='[{"after": "MeterValues", "count": 1, "cut": "drop", "ms": 3000}]' ;;
errmeter) faults=(--error MeterValues:InternalError:2) ;;
cutstop) script='[{"after": "StopTransaction", "count": 1, "cut": "drop", "ms": 3000}]' ;;
# Long enough for meter values after a restart that a loaded machine under
# the emulator takes 15 s to make.
restart) seconds=36 ;;
flap) seconds=60 ;;
kills | fullstore | rostore) ;;
# Offline charges of cards the station does not know.
fullcopy | fullcopy_storefirst) faults=(--control "$root/link") settings=(AllowOfflineTxForUnknownId=1) ;;
*) echo "usage: $0 BUILD_DIR delay|silent|cutmeter|errmeter|cutstop|restart|flap|kills|fullstore|rostore|fullcopy|fullcopy_storefirst"; exit 2 ;;
esac
echo "$script" > "$root/script.json"
central --script "$root/script.json" "${faults[@]}"
if [ "$mode" = fullstore ] || [ "$mode" = rostore ] || [[ $mode == fullcopy* ]]; then
    # The test runs in a mount namespace of its own (ocppj_rig.sh).
    mkdir -p "$root/Storage/OCPP16"
    mount -t tmpfs -o size=256k tmpfs "$root/Storage/OCPP16" || fail "tmpfs"
    store_mount="$root/Storage/OCPP16"
fi
station centralSystemUrl="ws://127.0.0.1:$port/ocpp/" MeterValueSampleInterval=2 \
    MeterValuesSampledData=Energy.Active.Import.Register ClockAlignedDataInterval=0 \
    TransactionMessageAttempts=3 TransactionMessageRetryInterval=2 "${settings[@]}"
ocpp_map
STATION_ROOT="$root" "$root/root/Bastide" &
extra_pids+=($!)
wait_more 30 1 '"StatusNotification' "$root/central.log" || fail "no statuses at Bastide's start"
if [ "$mode" = fullstore ]; then
    head -c 300000 /dev/zero > "$root/Storage/OCPP16/filler" 2>/dev/null || true
    [ "$(df --output=avail -B1 "$root/Storage/OCPP16" | tail -1)" -lt 4096 ] || fail "the store is not full"
fi
if [ "$mode" = rostore ] || [[ $mode == fullcopy* ]]; then
    mount -o remount,ro "$root/Storage/OCPP16" || fail "read-only remount"
fi
if [ "$mode" = kills ]; then
    . "$(dirname "$0")/ocppj_kills.sh"
    exit 0
fi
if [[ $mode == fullcopy* ]]; then
    . "$(dirname "$0")/ocppj_fullcopy.sh"
    exit 0
fi
STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --charge connector=2 card=ABC123 \
    seconds=$seconds energy=1000 > "$root/charge.log" &
charge_pid=$!
extra_pids+=($charge_pid)

if [ "$mode" = restart ]; then
    wait_more 30 1 '"kind":"meter"' "$root/central.log" || fail "no meter values before the restart"
    for p in $(station_pids Tarnet) $(station_pids Fennick); do kill -9 "$p"; done
    n=$(count '"event":"connected"' "$root/central.log")
    echo "{\"event\":\"test\",\"killed\":\"Tarnet Fennick\"}" >> "$root/central.log"
    sleep 1
    STATION_ROOT="$root" "$root/root/Tarnet" > /dev/null 2>&1 &
    wait_more 60 "$n" '"event":"connected"' "$root/central.log" || fail "Tarnet did not bring Fennick back"
fi
if [ "$mode" = flap ]; then
    wait_more 30 0 '"kind":"start"' "$root/central.log" || fail "no transaction before the alarm"
    # 50 s, and at least 15 rounds: under the emulator on a loaded machine a
    # write of the map may take a second, and the records must still
    # outrun the reader.
    end=$((SECONDS + 50)) rounds=0
    while [ "$SECONDS" -lt "$end" ] || [ "$rounds" -lt 15 ]; do
        map 312 16 u8; pause_s 0.03
        map 312 0 u8; pause_s 0.03
        rounds=$((rounds + 1))
    done
fi
if [ "$mode" = silent ]; then
    # The charge goes on and ends while its start waits; then, the wait
    # still standing, a second driver's card at the connector: decided
    # within seconds by the offline rules (an unknown card taken), the
    # Authorize that cannot go never asked.
    wait_for 60 'central system holds the answer to a transaction message' "$root"/Storage/OCPPLog/* ||
        fail "the wait was not said"
    wait_for 60 "unplugged" "$root/charge.log" || fail "the charge did not go on: $(cat "$root/charge.log")"
    ! ocpplog_has -F ": link taken as lost" || fail "the bound came before the second card: no test of it"
    app() { $STATION_EXEC_PREFIX "$build/bin/shmtool" -k 1111 write "$@" >/dev/null; }
    app 108545 0 u8
    app 108548 2 s32le
    app 108602 0 u8
    card_at=$EPOCHREALTIME
    app 108524 DRIVER2 text:21
    decided() { [ "$(shm 1111 108524 u8)" = 0 ] && [ "$(shm 1111 108602 u8)" -ge 2 ]; }
    wait_until 60 decided || fail "the second card was never decided"
    took=$(awk -v a="$card_at" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
    [ "$(shm 1111 108602 u8)" = 2 ] || fail "the second card was refused"
    [ "$took" -lt 5000 ] || fail "the second card waited $took ms"
    echo "second card decided offline in $took ms"
fi
wait "$charge_pid" || fail "the charge did not run: $(cat "$root/charge.log")"
grep -q "charged from" "$root/charge.log" || fail "stationctl said nothing of the energy: $(cat "$root/charge.log")"
wait_for 90 '"kind":"stop"' "$root/central.log" || fail "no StopTransaction processed"
# Whatever the queue still holds goes out within its retries.
for ((i = 0; i < 300; ++i)); do
    [ -s "$root/Storage/OCPP16/TxnMsgQueue" ] || break
    pause_s 0.1
done
[ ! -s "$root/Storage/OCPP16/TxnMsgQueue" ] || fail "queue not empty: $(cat "$root/Storage/OCPP16/TxnMsgQueue")"
[ ! -s "$root/Storage/OCPP16/BadTxnMsgQueue" ] || fail "lines set aside: $(cat "$root/Storage/OCPP16/BadTxnMsgQueue")"

node -e '
    const [file, mode, charged, events] = process.argv.slice(1);
    const [, from, to] = /charged from (\d+) Wh to (\d+) Wh/.exec(charged).map(Number);
    const lines = require("fs").readFileSync(file, "utf8").trim().split("\n").map(JSON.parse);
    if (lines.some(l => l.event === "strictValidationFailure" || l.event === "badMessage"))
        throw Error("the strict central system found a fault");
    const txn = lines.filter(l => l.event === "txn");
    const starts = txn.filter(t => t.kind === "start"), stops = txn.filter(t => t.kind === "stop");
    // A message whose answer died with the programs killed mid-charge
    // (restart) goes again on the next link under its own id, and a
    // central system that processes every call anew takes it twice: the
    // known limit, allowed there alone, and only as that same message.
    const resent = new Set(lines.filter(l => l.event === "again").map(l => l.id));
    const meters = txn.filter((t, i) => t.kind === "meter" &&
        !(mode === "restart" && resent.has(t.id) && txn.findIndex(u => u.id === t.id) < i));
    // One transaction opened and closed, as charged.
    if (starts.length !== 1) throw Error("transactions opened: " + starts.length);
    if (stops.length !== 1) throw Error("StopTransactions: " + JSON.stringify(stops));
    const id = starts[0].transactionId;
    if (stops[0].transactionId !== id || stops[0].reason !== "Local") throw Error("stop " + JSON.stringify(stops[0]));
    // The start reads the meter once Charging is seen, a moment into the charge.
    if (starts[0].connectorId !== 2 || starts[0].meterStart < from || starts[0].meterStart > from + 20 ||
        stops[0].meterStop !== to)
        throw Error("energy " + starts[0].meterStart + ".." + stops[0].meterStop + ", charged " + from + ".." + to);
    // Every meter value of the transaction once, in order, none missing.
    const times = meters.map(m => Date.parse(m.timestamp));
    if (meters.some(m => m.transactionId !== id || m.connectorId !== 2)) throw Error("meter values " + JSON.stringify(meters));
    if (new Set(times).size !== times.length) throw Error("a meter value twice");
    const begin = Date.parse(starts[0].timestamp), end = Date.parse(stops[0].timestamp);
    let last = begin;
    for (const t of times) {
        if (t < last) throw Error("meter values out of order");
        if (t - last > 8000 && mode !== "restart") throw Error("meter values missing between " + last + " and " + t);
        last = t;
    }
    if (end - last > 8000 && mode !== "restart") throw Error("meter values missing before the stop");
    if (meters.length < 4) throw Error("meter values " + meters.length);
    // Every transaction message the charge point sent was processed once:
    // each of its unique ids is one record, a retry kept the id it had.
    const sent = lines.filter(l => l.dir === "in" && l.frame.startsWith("[2,")).map(l => JSON.parse(l.frame))
        .filter(m => m[2] === "StartTransaction" || m[2] === "StopTransaction" ||
                     (m[2] === "MeterValues" && m[3].transactionId !== undefined));
    const ids = new Set(sent.map(m => m[1]));
    const processed = new Set(txn.map(t => t.id));
    for (const i of ids) if (!processed.has(i)) throw Error("sent, never processed: " + i);
    const twice = txn.length - processed.size;
    if (twice > 0 && !(mode === "restart" && twice === txn.filter((t, i) => resent.has(t.id) &&
                                                                       txn.findIndex(u => u.id === t.id) < i).length))
        throw Error("one id processed twice");
    const again = (action) => sent.filter(m => m[2] === action).length - new Set(sent.filter(m => m[2] === action).map(m => m[1])).size;
    if (mode === "delay") {
        const delayed = lines.find(l => l.event === "delayed");
        const late = lines.find(l => l.dir === "out" && l.frame.startsWith("[3," + JSON.stringify(delayed.id)));
        if (again("StartTransaction") !== 0) throw Error("the start was sent again on the link that held");
        if (!late || late.t - delayed.t < 34000) throw Error("the late answer");
        // The charge point went on while the start waited for its answer.
        const during = times.filter(t => t < begin + 33000).length;
        if (during < 8) throw Error("meter values taken while the start waited: " + during);
        // One CALL at a time on the link: the Charging status taken meanwhile
        // follows the late answer at once.
        const statuses = lines.filter(l => l.dir === "in" && l.frame.includes("\"StatusNotification\"") &&
                                          l.t > late.t && l.t < late.t + 10000);
        if (!statuses.some(l => l.frame.includes("\"Charging\""))) throw Error("no Charging status after the late answer");
    }
    if (mode === "silent") {
        // The start the central system kept silent on went again under its
        // id, on a new link made at the bound, and was answered there.
        const silent = lines.find(l => l.event === "silent");
        if (!silent || silent.method !== "StartTransaction") throw Error("no start kept silent");
        const sends = lines.filter(l => l.dir === "in" && l.frame.startsWith("[2," + JSON.stringify(silent.id)));
        if (sends.length !== 2) throw Error("the silent start sent " + sends.length + " times");
        const relinked = lines.some(l => l.event === "connected" && l.t > sends[0].t && l.t < sends[1].t);
        if (!relinked) throw Error("the start went again on the same link");
        const waited = sends[1].t - sends[0].t;
        if (waited < 59000 || waited > 75000) throw Error("the start went again after " + waited + " ms, the bound 60 s");
        if (!lines.some(l => l.dir === "out" && l.frame.startsWith("[3," + JSON.stringify(silent.id))))
            throw Error("the start was never answered");
        if (txn.filter(t => t.id === silent.id).length !== 1) throw Error("the start not processed once");
        // The wait reached the central system as an alarm of the charge point, and its end.
        const cp = lines.filter(l => l.dir === "in" && l.frame.includes("\"StatusNotification\""))
            .map(l => JSON.parse(l.frame)[3]).filter(p => p.connectorId === 0);
        const alarm = cp.findIndex(p => p.errorCode === "OtherError" && p.info === "central system holds an answer");
        if (alarm < 0) throw Error("no alarm of the wait: " + JSON.stringify(cp));
        if (!cp.slice(alarm + 1).some(p => p.errorCode === "NoError")) throw Error("the alarm of the wait never ended");
        console.log("the start sent again " + waited + " ms after its first send, on a new link");
    }
    if (mode === "cutmeter" || mode === "cutstop") {
        const cut = lines.find(l => l.event === "cut");
        const action = mode === "cutmeter" ? "MeterValues" : "StopTransaction";
        const cutFrame = lines.filter(l => l.dir === "in" && l.frame.includes("\"" + action + "\"") && l.t <= cut.t).pop();
        const cutId = JSON.parse(cutFrame.frame)[1];
        if (sent.filter(m => m[1] === cutId).length < 2) throw Error("the cut message was not sent again under its id");
        if (txn.filter(t => t.id === cutId).length !== 1) throw Error("the cut message processed " + txn.filter(t => t.id === cutId).length);
    }
    if (mode === "errmeter") {
        const errors = lines.filter(l => l.dir === "out" && l.frame.startsWith("[4,"));
        if (errors.length !== 2 || again("MeterValues") < 2) throw Error("the refused meter value was not retried");
    }
    if (mode === "flap") {
        // The alarm records the central system got are those Bastide wrote,
        // in their order, from the first on: none skipped, none overtaken.
        const written = events.split("\n").map(l => l.slice(l.lastIndexOf(" ") + 1)).filter(c => /^[01]0500D$/.test(c));
        const got = lines.filter(l => l.dir === "in" && l.frame.includes("\"StatusNotification\""))
            .map(l => JSON.parse(l.frame)[3].vendorErrorCode).filter(c => /^[01]0500D$/.test(c));
        if (written.length < 20 || got.length < 10) throw Error("alarm records written " + written.length + ", sent " + got.length);
        console.log("alarm records written " + written.length + ", sent " + got.length);
        if (JSON.stringify(got) !== JSON.stringify(written.slice(0, got.length)))
            throw Error("alarm records out of Bastide order: " + got.join(" "));
    }
    if (mode === "fullstore" || mode === "rostore") {
        // The store failing is said once, as an alarm of the charge point.
        const alarms = lines.filter(l => l.dir === "in" && l.frame.includes("\"StatusNotification\"") &&
                                         l.frame.includes("transaction store failed"));
        if (!alarms.length) throw Error("no alarm for the failed store");
        const p = JSON.parse(alarms[0].frame)[3];
        if (p.connectorId !== 0 || p.errorCode !== "OtherError") throw Error("alarm " + JSON.stringify(p));
    }
    if (mode === "restart") {
        // No false stop, and no stale status of the restarted run.
        const killed = lines.findIndex(l => l.event === "test");
        const after = lines.slice(killed).filter(l => l.dir === "in" && l.frame.includes("\"StatusNotification\""))
            .map(l => JSON.parse(l.frame)[3]).filter(p => p.connectorId === 2);
        const stopAt = lines.findIndex(l => l.event === "txn" && l.kind === "stop");
        const before = lines.slice(killed, stopAt).filter(l => l.dir === "in" && l.frame.includes("\"StatusNotification\""))
            .map(l => JSON.parse(l.frame)[3]).filter(p => p.connectorId === 2 && /Available|Preparing/.test(p.status));
        if (before.length) throw Error("stale statuses after the restart: " + JSON.stringify(before));
        if (!lines.slice(killed).some(l => l.event === "txn" && l.kind === "meter"))
            throw Error("no meter values after the restart");
    }
' "$root/central.log" "$mode" "$(cat "$root/charge.log")" "$(cat "$root"/Storage/Events/*_Events.csv 2>/dev/null)" ||
    fail "central log checks"
! ocpplog_has "status ring overrun" || fail "the status ring was overrun"
if [ "$mode" = silent ]; then
    ocpplog_has -F "[Error][IsTxCmdOK] no answer to StartTransaction" || fail "the wait was not logged by the transport"
    ocpplog_has -F "the bound of 60 s: link taken as lost" || fail "the bound was not logged"
fi
if [ -n "${store_mount:-}" ]; then
    [ "$(awk '/PushTxnMsg2QueueBuf\] write failed/ { n++ } END { print n + 0 }' "$root"/Storage/OCPPLog/*)" = 1 ] ||
        fail "the failed store is not said once"
fi
echo "PASS: ocppj txn $mode"
