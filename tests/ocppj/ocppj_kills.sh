# Sourced by ocppj_txn.sh kills: one charge for each of the first nine steps
# of a charge's record (the authorization's three writes, the station told,
# the start queued, StartTime, the start's send, answer and removal).
# Before each charge Tarnet is replaced (by its board path, which carries the
# emulator itself) by one that kills itself right after
# that step; once it is gone a plain Tarnet takes over at once. The central
# system, which processes every call anew, must hold one start and one stop
# per charge, each stop of its own start, none with id 0: nothing lost,
# invented or doubled.
steps=9
tarnet_pid=""
for ((step = 1; step <= steps; ++step)); do
    for p in $(station_pids Tarnet); do kill -9 "$p"; done
    [ -z "$tarnet_pid" ] || wait "$tarnet_pid" 2>/dev/null || true
    # The hooked Tarnet must find the instance lock free, or it ends as
    # "already running" before any write (the first Tarnet is the rig's).
    for ((i = 0; i < 300; ++i)); do
        [ -n "$(station_pids Tarnet)" ] || break
        pause_s 0.1
    done
    [ -z "$(station_pids Tarnet)" ] || fail "step $step: the Tarnet before it did not end"
    echo "{\"event\":\"test\",\"step\":$step}" >> "$root/central.log"
    TARNET_KILL_AT_STEP=$step STATION_ROOT="$root" "$root/root/Tarnet" > "$root/tarnet-$step.out" 2>&1 &
    tarnet_pid=$!
    STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --charge connector=2 card=ABC123 \
        seconds=6 energy=1000 > "$root/charge.log" &
    charge_pid=$!
    # The hooked Tarnet ends itself at its write; a plain one takes over.
    for ((i = 0; i < 600; ++i)); do
        kill -0 "$tarnet_pid" 2>/dev/null || break
        pause_s 0.1
    done
    ! kill -0 "$tarnet_pid" 2>/dev/null || fail "step $step: Tarnet did not stop itself at its write"
    status=0
    wait "$tarnet_pid" 2>/dev/null || status=$?
    [ "$status" -eq 137 ] || fail "step $step: Tarnet ended with status $status before its write: $(tail -n 5 "$root/tarnet-$step.out")"
    echo "{\"event\":\"test\",\"killed\":$step}" >> "$root/central.log"
    STATION_ROOT="$root" "$root/root/Tarnet" > /dev/null 2>&1 &
    tarnet_pid=$!
    wait "$charge_pid" || fail "step $step: the charge did not run: $(cat "$root/charge.log")"
    wait_more 90 $((step - 1)) '"kind":"stop"' "$root/central.log" || fail "step $step: no StopTransaction processed"
    for ((i = 0; i < 300; ++i)); do
        [ -s "$root/Storage/OCPP16/TxnMsgQueue" ] || break
        pause_s 0.1
    done
    [ ! -s "$root/Storage/OCPP16/TxnMsgQueue" ] || fail "step $step: queue not empty: $(cat "$root/Storage/OCPP16/TxnMsgQueue")"
done
kill -9 "$tarnet_pid" 2>/dev/null || true
wait "$tarnet_pid" 2>/dev/null || true
[ ! -s "$root/Storage/OCPP16/BadTxnMsgQueue" ] || fail "lines set aside: $(cat "$root/Storage/OCPP16/BadTxnMsgQueue")"
node -e '
    const [file, steps] = [process.argv[1], Number(process.argv[2])];
    const lines = require("fs").readFileSync(file, "utf8").trim().split("\n").map(JSON.parse);
    if (lines.some(l => l.event === "strictValidationFailure" || l.event === "badMessage"))
        throw Error("the strict central system found a fault");
    const txn = lines.filter(l => l.event === "txn");
    const starts = txn.filter(t => t.kind === "start"), stops = txn.filter(t => t.kind === "stop");
    if (starts.length !== steps || stops.length !== steps)
        throw Error(starts.length + " starts and " + stops.length + " stops for " + steps + " charges: " +
                    JSON.stringify(stops.map(s => s.transactionId)));
    const ids = starts.map(s => s.transactionId);
    stops.forEach((s, i) => {
        if (s.transactionId !== ids[i]) throw Error("charge " + (i + 1) + ": stop of " + s.transactionId + ", started " + ids[i]);
    });
    for (const m of txn.filter(t => t.kind === "meter"))
        if (!ids.includes(m.transactionId)) throw Error("meter values of no transaction: " + JSON.stringify(m));
' "$root/central.log" "$steps" || fail "central log checks"
echo "PASS: ocppj txn kills"
