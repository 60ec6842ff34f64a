# Sourced by ocppj_txn.sh fullcopy: the store is read-only already; the link
# goes down before the first card. Offline charges of 20-character cards fill
# the room of the records' copy in the exchange segment, the only durable
# place of their records: a card is refused, with a log line and an alarm,
# once another charge's record would not fit. Tarnet is killed and started
# again with the store still read-only: every charge taken is back from the
# copy. Then the link and the store come back, in either order (fullcopy:
# the link first; fullcopy_storefirst: the store, which takes the alarm off
# before the link is back): the central system hears of the refusals all
# the same, and, as it processes every call anew, holds one start and one
# stop per charge taken, each stop of its own start, and a card is taken
# again. The first two charges meet in one pass of Tarnet
# (two_drivers_one_pass).
link_is() {  # link_is up|down: until the central system has set it so
    local n
    n=$(count "\"event\":\"link\",\"state\":\"$1\"" "$root/central.log")
    echo "$1" > "$root/link"
    wait_more 30 "$n" "\"event\":\"link\",\"state\":\"$1\"" "$root/central.log" || fail "the link did not go $1"
}
charge_begin() {  # charge_begin N: one charge of 8 s with the N-th card; its output in charge-N.log
    STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --charge connector=2 \
        card="$(printf 'ROOM%016d' "$1")" seconds=8 energy=1000 > "$root/charge-$1.log" &
    charge_pid=$!
    extra_pids+=($charge_pid)
}
charge_end() { wait "$charge_pid" || true; }
card_charge() { charge_begin "$1"; charge_end; }
tarnet_signal() { local p; for p in $(station_pids Tarnet); do kill -s "$1" "$p"; done; }
# The first driver leaves as the second plugs in and shows a card, and
# Tarnet takes both in one pass: it is held from the first charge's stop by
# the card until the second card waits in the mailbox, the first charge's
# Available (ring write index, byte 4188) unread before it. That record is
# history to the card: the second charge keeps its authorization and gets
# its transaction.
two_drivers_one_pass() {
    charge_begin 1
    wait_for 60 "stopped by the card" "$root/charge-1.log" || fail "charge 1: $(cat "$root/charge-1.log")"
    tarnet_signal STOP
    local written
    written=$(shm 1111 4188 u8)
    charge_end
    wait_until 30 eval '[ "$(shm 1111 4188 u8)" != "$written" ]' || fail "no status record of the first driver leaving"
    charge_begin 2
    wait_until 30 eval '[ "$(shm 1111 108524 u8)" != 0 ]' || fail "the second card not in the mailbox"
    tarnet_signal CONT
    charge_end
}
link_is down
taken=0 refused=0
two_drivers_one_pass
for ((i = 1; i <= 14; ++i)); do
    [ "$i" -le 2 ] || card_charge "$i"
    if grep -q "charged from" "$root/charge-$i.log"; then
        [ "$refused" = 0 ] || fail "charge $i taken after a refusal while nothing changed"
        taken=$((taken + 1))
    elif grep -q "card refused" "$root/charge-$i.log"; then
        refused=$((refused + 1))
    else
        fail "charge $i: $(cat "$root/charge-$i.log")"
    fi
done
echo "charges taken $taken, refused $refused"
[ "$refused" -gt 0 ] || fail "all 14 charges taken with the store read-only: their records outgrow the segment's copy"
[ "$taken" -ge 5 ] || fail "only $taken charges taken"
ocpplog_has "no room for another charge's record" || fail "the refusal is not said in the log"
! ocpplog_has "do not fit their copy in the segment" || fail "the records outgrew their copy"

# Tarnet killed and started again, the store still read-only: the copy is
# what it reads, and it has no more room than before.
n=$(count "Fennick FW version" <(ocpplog))
for p in $(station_pids Tarnet); do kill -9 "$p"; done
wait_until 30 eval '[ -z "$(station_pids Tarnet)" ]' || fail "Tarnet did not end"
STATION_ROOT="$root" "$root/root/Tarnet" > /dev/null 2>&1 &
extra_pids+=($!)
wait_until 60 eval '[ "$(count "Fennick FW version" <(ocpplog))" -gt "$n" ]' || fail "Tarnet did not start again"
card_charge 15
grep -q "card refused" "$root/charge-15.log" || fail "a card taken after the restart: $(cat "$root/charge-15.log")"

# The link back and the store: the alarm goes out, whichever comes first.
if [ "$mode" = fullcopy_storefirst ]; then
    n=$(count "store written again" <(ocpplog))
    mount -o remount,rw "$root/Storage/OCPP16" || fail "writable remount"
    wait_until 60 eval '[ "$(count "store written again" <(ocpplog))" -gt "$n" ]' || fail "the store's alarm never cleared"
    link_is up
    wait_for 60 "no room for a charge" "$root/central.log" || fail "no alarm for the refused cards"
else
    link_is up
    wait_for 60 "no room for a charge" "$root/central.log" || fail "no alarm for the refused cards"
    mount -o remount,rw "$root/Storage/OCPP16" || fail "writable remount"
fi
wait_until 120 eval '[ "$(count "\"kind\":\"stop\"" "$root/central.log")" -ge "$taken" ]' ||
    fail "$(count '"kind":"stop"' "$root/central.log") stops of $taken charges"
card_charge 16
grep -q "charged from" "$root/charge-16.log" || fail "no card taken once the store was back: $(cat "$root/charge-16.log")"
taken=$((taken + 1))
wait_until 60 eval '[ "$(count "\"kind\":\"stop\"" "$root/central.log")" -ge "$taken" ]' || fail "the last charge's stop"
wait_until 60 eval '[ ! -s "$root/Storage/OCPP16/TxnMsgQueue" ]' ||
    fail "queue not empty: $(cat "$root/Storage/OCPP16/TxnMsgQueue")"
node -e '
    const [file, taken] = [process.argv[1], Number(process.argv[2])];
    const lines = require("fs").readFileSync(file, "utf8").trim().split("\n").map(JSON.parse);
    if (lines.some(l => l.event === "strictValidationFailure" || l.event === "badMessage" || l.event === "violation"))
        throw Error("the strict central system found a fault");
    const txn = lines.filter(l => l.event === "txn");
    const starts = txn.filter(t => t.kind === "start"), stops = txn.filter(t => t.kind === "stop");
    if (starts.length !== taken || stops.length !== taken)
        throw Error(starts.length + " starts and " + stops.length + " stops for " + taken + " charges taken");
    const ids = new Set(starts.map(s => s.transactionId));
    for (const s of stops) if (!ids.has(s.transactionId)) throw Error("a stop of no start: " + JSON.stringify(s));
    if (new Set(stops.map(s => s.transactionId)).size !== taken) throw Error("a transaction stopped twice");
' "$root/central.log" "$taken" || fail "central log checks"
echo "PASS: ocppj txn $mode, $taken charges taken, $((refused + 1)) cards refused"
