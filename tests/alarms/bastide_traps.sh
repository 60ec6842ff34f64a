#!/usr/bin/env bash
# Bastide as its own process beside the station controller's writes, in a
# private IPC and network namespace: alarm changes reach Debian's snmptrapd
# as SNMP v2c traps through the real snmptrap, with the OID, value and
# community the map names; a killed and restarted Bastide reports what is
# still set, clears the force bytes and keeps the status ring going; without
# FennickApp it says so and raises "Initialization fail". A stand-in sender
# in front of the real one hangs or dawdles when the test asks: a hung sender
# is ended and every change is still trapped, in order, with its own value;
# a held one delays traps, never an event line; one the machine holds off
# the processor is let end; never do two senders run at once. With the OCPP 1.5 agent offline, the records dropped are logged once
# a minute with their count, not once each.
set -euo pipefail
export STATION_EXEC_PREFIX=${STATION_EXEC_PREFIX:-}
build=$1
for tool in snmptrap snmptrapd; do
    command -v "$tool" > /dev/null || [ -x "/usr/sbin/$tool" ] || { echo "SKIP: $tool is not installed"; exit 0; }
done
root=$(mktemp -d /tmp/bastide-traps-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/root "$root"/Storage/Events "$root"/Storage/SystemLog "$root"/var/lock "$root"/snmp
cp "$(command -v snmptrap)" "$root/root/snmptrap.real"
# The stand-in sender: notes each start and any sender still running at it,
# hangs once when "hang-once" exists, is held off the processor once when
# "starve-once" exists, waits for the event line that "hold" names, and
# then hands over to the real sender.
cp "$(dirname "$0")/live_senders.sh" "$root/root/live_senders"
cat > "$root/root/snmptrap" <<'SENDER'
#!/bin/sh
"$STATION_ROOT/root/live_senders" "$STATION_ROOT/sender.ids" >> "$STATION_ROOT/overlaps"
echo $$ >> "$STATION_ROOT/sender.pids"
echo "$$ $(cut -d' ' -f22 /proc/$$/stat)" >> "$STATION_ROOT/sender.ids"
if [ -e "$STATION_ROOT/hang-once" ]; then rm -f "$STATION_ROOT/hang-once"; exec sleep 100000; fi
if [ -e "$STATION_ROOT/starve-once" ]; then
    # Held off as a busy machine holds it: at the idle priority, beside a
    # hog on its one processor for 8 s.
    rm -f "$STATION_ROOT/starve-once"
    cpu=$(cat "$STATION_ROOT/starve-cpu")
    timeout 8 taskset -c "$cpu" sh -c "while :; do :; done" &
    echo $! > "$STATION_ROOT/hog.pid"
    exec taskset -c "$cpu" chrt --idle 0 "$STATION_ROOT/root/snmptrap.real" "$@"
fi
if [ -e "$STATION_ROOT/hold" ]; then
    # Held until the event line named in "hold" is written, 4 s at most
    # (inside Bastide's limit, however slowly the test goes on): what it
    # saw goes to "held", with its pid.
    held=late end=$(($(date +%s%3N) + 4000))
    while [ "$(date +%s%3N)" -lt "$end" ]; do
        if grep -qF -- "$(cat "$STATION_ROOT/hold")" "$STATION_ROOT"/Storage/Events/*.csv 2> /dev/null; then held=prompt; break; fi
        sleep 0.05
    done
    echo "$$ $held" >> "$STATION_ROOT/held"
fi
exec "$STATION_ROOT/root/snmptrap.real" "$@"
SENDER
chmod 755 "$root/root/snmptrap"
printf 'authCommunity log stationtrap\n' > "$root/snmp/snmptrapd.conf"

STATION_ROOT=$root BUILD=$build END_ALL=$(cd "$(dirname "$0")" && pwd)/end_all.sh SNMP_PERSISTENT_DIR=$root/snmp SNMPCONFPATH=$root/snmp MIBS= \
unshare --ipc --net bash -c '
    set -euo pipefail
    ip link set lo up
    port=$((20000 + $$ % 20000))
    t() { $STATION_EXEC_PREFIX "$BUILD/bin/shmtool" "$@"; }
    $STATION_EXEC_PREFIX "$BUILD/tests/make_segment" 5438 262144
    $STATION_EXEC_PREFIX "$BUILD/tests/make_segment" 1111 108948
    t write SHRMEM_SERIAL_NUMBER SN1 > /dev/null
    t write SHRMEM_SNMP_TRAP_IP 127.0.0.1 > /dev/null
    t write SHRMEM_SNMP_TRAP_PORT "$port" > /dev/null
    t write SHRMEM_SNMP_COMMUNITY stationtrap > /dev/null
    # OCPP 1.6J reporting, so each change also lands in the status ring.
    t write SHRMEM_OCPP_ENABLE 1 > /dev/null
    t write SHRMEM_OCPP_URL ws://cs.example/ocpp > /dev/null
    t write SHRMEM_OCPP_MODE 2 > /dev/null

    /usr/sbin/snmptrapd -f -n -On -C -c "$STATION_ROOT/snmp/snmptrapd.conf" -m "" \
        -Lf "$STATION_ROOT/traps.log" -F "TRAP %P|%v\n" -p "$STATION_ROOT/snmptrapd.pid" "udp:127.0.0.1:$port" &
    trapd=$!
    bastide=
    . "$END_ALL"
    trap "end_all \$bastide \$trapd" EXIT
    # within S COMMAND...: COMMAND until it succeeds (status 0) or S seconds
    # have passed (1): bounded by the clock, however slowly a try runs on a
    # busy machine or under the emulator.
    within() { local end=$((SECONDS + $1)); shift; until "$@"; do [ $SECONDS -lt $end ] || return 1; pause_s 0.05; done; }
    within 30 test -s "$STATION_ROOT/snmptrapd.pid" || true

    start_bastide() { $STATION_EXEC_PREFIX "$BUILD/bin/Bastide" >> "$STATION_ROOT/bastide.out" 2>&1 & bastide=$!; }
    traps() { grep -c "^TRAP" "$STATION_ROOT/traps.log" 2>/dev/null || true; }
    # The waits below end as soon as what they wait for is there; their
    # bounds only say when to give up: under the emulator on a busy machine
    # a program start and a sender take seconds.
    # Waits for N traps, at most S seconds (60 by default).
    traps_at_least() { [ "$(traps)" -ge "$1" ]; }
    wait_traps() { within "${2:-60}" traps_at_least "$1"; }
    ring_index() { t -k 1111 read 4188; }
    ring_is() { [ "$(ring_index)" = "$1" ]; }
    wait_ring() { within 60 ring_is "$1"; }
    # Senders started so far, and whether the last one has ended and been
    # reaped (what it sent is then on its way to the receiver).
    starts() { wc -l < "$STATION_ROOT/sender.pids" 2>/dev/null || echo 0; }
    sender_gone() { [ "$(starts)" -gt "$1" ] && ! kill -0 "$(tail -n 1 "$STATION_ROOT/sender.pids")" 2>/dev/null; }
    fail=0
    check() { if [ "$2" != "$3" ]; then echo "FAIL $1: got [$2] want [$3]"; fail=1; else echo "ok   $1"; fi; }

    start_bastide
    t write 315 128 > /dev/null        # GFD alarm raised
    wait_traps 1 || true
    t write 315 0 > /dev/null          # and cleared
    wait_traps 2 || true
    oid=.1.3.6.1.4.1.4291.1.8.5.3.80
    # Line N of the receiver: community, notification OID and the one binding.
    trap_is() {
        grep "^TRAP" "$STATION_ROOT/traps.log" | sed -n "$1p" | grep -F "community $2|" | grep -F "OID: $3" | grep -cF "$3 = INTEGER: $4" || true
    }
    check "raise trap" "$(trap_is 1 stationtrap $oid 128)" 1
    check "clear trap" "$(trap_is 2 stationtrap $oid 0)" 1
    wait_ring 2 || true
    check "two ring records" "$(ring_index)" 2

    # A trap with another community is not taken by the receiver: its
    # sender is let end before the kill below, so that the report after the
    # restart comes behind it (the receiver takes them in order).
    t write SHRMEM_SNMP_COMMUNITY otherone > /dev/null
    before=$(starts)
    t write 312 16 > /dev/null         # RFID reader error
    wait_ring 3 || true
    gone=no
    within 60 sender_gone "$before" && gone=yes
    check "the sender of the foreign trap ended" "$gone" yes
    t write SHRMEM_SNMP_COMMUNITY stationtrap > /dev/null

    # Killed with the alarm still set and force bits pending: the new
    # process reports it again and starts with the force bytes cleared.
    kill -9 $bastide; wait $bastide 2>/dev/null || true
    t write 21523 0x40 > /dev/null
    t write 21526 0x80 > /dev/null     # ChademoShiftPosition forced
    start_bastide
    wait_traps 3 || true
    check "alarm reported again after restart" "$(trap_is 3 stationtrap .1.3.6.1.4.1.4291.1.8.5.0.10 16)" 1
    check "foreign community refused" "$(traps)" 3
    check "force bytes cleared at start" "$(t read 21523 bytes:6)" "00 00 00 00 00 00"
    events=$(cat "$STATION_ROOT"/Storage/Events/*SN1_Events.csv | sed "s/.* - //" | tr "\n" " ")
    check "event lines" "$events" "009001 109001 00500D 00500D "

    # A sender that hangs: it is ended at its limit, its trap is sent again
    # and the changes made meanwhile follow, in order, each with its value.
    n=$(traps)
    : > "$STATION_ROOT/hang-once"
    before=$(starts)
    t write 313 1 > /dev/null          # SMR hardware error raised: its sender hangs
    hung_sender_started() { [ "$(starts)" -gt "$before" ] && [ ! -e "$STATION_ROOT/hang-once" ]; }
    within 60 hung_sender_started || true
    t write 313 0 > /dev/null          # and cleared
    t write 314 1 > /dev/null          # System Output OVP raised
    wait_traps $((n + 3)) 60 || true
    got=$(grep "^TRAP" "$STATION_ROOT/traps.log" | tail -n +$((n + 1)) | sed "s/.*1\.8\.5\.\([0-9.]*\) = INTEGER: \([0-9]*\).*/\1=\2/" | tr "\n" " ")
    check "after a hung sender every change is trapped, in order" "$got" "1.1=1 1.1=0 2.1=1 "

    # A held sender and ten changes at once: the event line of a change
    # made after them is written while the first sender is still held (it
    # waits for that line, 4 s at most), so the loop waits for no sender;
    # once it goes on, the traps all come, in order.
    n=$(traps)
    before=$(starts)
    events_file=$(ls "$STATION_ROOT"/Storage/Events/*SN1_Events.csv)
    echo " - 00C100" > "$STATION_ROOT/hold"
    t write 317 0xff03 u16 > /dev/null  # 317 = 255 and 318 = 3 in one write
    t write 21533 1 > /dev/null        # DIN event 00C100: a line, no trap
    first_let_go() { [ "$(starts)" -gt "$before" ] && grep -q "^$(sed -n "$((before + 1))p" "$STATION_ROOT/sender.pids") " "$STATION_ROOT/held" 2>/dev/null; }
    within 60 first_let_go || true
    check "event line while the trap sender is held" \
        "$(grep "^$(sed -n "$((before + 1))p" "$STATION_ROOT/sender.pids") " "$STATION_ROOT/held" 2>/dev/null | cut -d" " -f2)" prompt
    rm -f "$STATION_ROOT/hold"
    # A sender that a busy machine holds past its limit is ended and its
    # trap sent once more: the trap it may already have sent then comes
    # twice, one right after the other. A third, any other repeat, a gap
    # or a change of order fails.
    held_traps() { grep "^TRAP" "$STATION_ROOT/traps.log" | tail -n +$((n + 1)) | sed "s/.*1\.8\.5\.\([0-9.]*\) = INTEGER: \([0-9]*\).*/\1=\2/"; }
    ten_traps() { [ "$(held_traps | uniq | wc -l)" -ge 10 ]; }
    within 90 ten_traps || true
    seen=$(held_traps)
    check "ten traps behind the held sender, in order" "$(uniq <<< "$seen" | tr "\n" " ")" "5.1=1 5.2=2 5.4=4 5.8=8 5.10=16 5.20=32 5.40=64 5.80=128 6.1=1 6.2=2 "
    check "no trap sent more than twice" "$(uniq -c <<< "$seen" | awk "\$1 > 2" | tr -s " \n" " ")" ""
    check "never two senders at once" "$(cat "$STATION_ROOT/overlaps" 2>/dev/null | wc -l)" 0

    # A sender the machine holds off past the limit: it had no time of its
    # own to run, so it is let end, not ended and started again; its trap
    # comes once.
    n=$(traps)
    before=$(starts)
    taskset -pc $$ | sed "s/.*: //; s/[,-].*//" > "$STATION_ROOT/starve-cpu"
    : > "$STATION_ROOT/starve-once"
    t write 313 1 > /dev/null          # SMR hardware error raised again
    wait_traps $((n + 1)) 60 || true
    within 30 sender_gone "$before" || true
    kill "$(cat "$STATION_ROOT/hog.pid" 2>/dev/null)" 2>/dev/null || true
    check "a sender held off by the machine is let end: its trap once, one sender" \
        "$(held_traps | tr "\n" " ")$(( $(starts) - before ))" "1.1=1 1"

    # OCPP 1.5 with its agent offline: the record queue overflows on every
    # change beyond it; the log says so once, not once a record.
    t write SHRMEM_OCPP_MODE 0 > /dev/null
    t write 448 0 > /dev/null
    t write 312 2 > /dev/null          # traps muted: this part is about the records
    last_event_is() { tail -n 1 "$events_file" | grep -q " - $1$"; }
    for v in 255 0 255; do
        for byte in 322 323 317 318; do t write $byte $v > /dev/null; done
        # Each byte is taken before the next value is written.
        t write 21533 $(( $(t read 21533) ^ 1 )) > /dev/null
        want=$([ $(( $(t read 21533) & 1 )) -eq 1 ] && echo 00C100 || echo 10C100)
        within 60 last_event_is "$want" || true
    done
    check "dropped records logged once" "$(cat "$STATION_ROOT"/Storage/SystemLog/* | grep -c "OCPP 1.5 status records waiting too long")" 1
    t write SHRMEM_OCPP_MODE 2 > /dev/null
    t write 312 0 > /dev/null

    # No FennickApp: the missing segment is logged and flagged.
    kill -9 $bastide; wait $bastide 2>/dev/null || true
    ipcrm -M 1111
    start_bastide
    fennick_missing_logged() { grep -q "Shm(Fennick)" "$STATION_ROOT"/Storage/SystemLog/* 2>/dev/null; }
    within 60 fennick_missing_logged || true
    check "init failure logged" "$(grep -c "\[Bastide\]\[330\] System init failed:Shm(Fennick)" "$STATION_ROOT"/Storage/SystemLog/*)" 1
    init_fail_raised() { [ $(( $(t read 343) & 0x40 )) = 64 ]; }
    within 60 init_fail_raised || true
    check "Initialization fail raised" "$(( $(t read 343) & 0x40 ))" 64
    # The new process reports every alarm the parts above left set, a trap
    # and a sender each, one at a time, before this one: under the emulator
    # on a busy machine that takes minutes.
    within 300 grep -q "1.8.5.31.40 = INTEGER: 64" "$STATION_ROOT/traps.log" || true
    check "its trap" "$(grep -c "1.8.5.31.40 = INTEGER: 64" "$STATION_ROOT/traps.log")" 1
    exit $fail
'
