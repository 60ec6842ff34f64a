#!/usr/bin/env bash
# Bastide as its own process counts every drop: a storm of alarm changes
# past the bounds of its trap queue (behind a slow sender) and of its OCPP
# 1.5 record queue (the agent offline) has every dropped trap and record
# counted in the system log, each kind apart, within a minute of the storm's
# end with no drop after it to carry the count; every change is then either
# a trap the sender got or a drop told. An events folder on a disk that
# stays full keeps every event line whole or leaves it out, whatever room
# is left in the file's last page, and the lines left out are told within a
# minute of the first of them while the disk is still full. The register map
# is written from outside, the system log and the files are read; the small
# tmpfs lives in the test's own mount namespace.
#   bastide_drops.sh BUILD
set -euo pipefail
export STATION_EXEC_PREFIX=${STATION_EXEC_PREFIX:-}
build=$1
root=$(mktemp -d /tmp/bastide-drops-XXXXXX)
trap 'umount "$root/Storage/Events" 2> /dev/null || true; rm -rf "$root"' EXIT
. "$(dirname "$0")/bastide_root.sh"
bastide_root "$root"
# The stand-in sender: one line per trap it was given, written as it ends;
# while "slow" exists it takes a second (inside its 5-s limit).
cat > "$root/root/snmptrap" <<'SENDER'
#!/bin/sh
read -r stat < /proc/$$/stat
set -- "$@" ${stat##*) }
echo "$$ ${35}" >> "$STATION_ROOT/sender.ids"
[ -e "$STATION_ROOT/slow" ] && sleep 1
echo "${12}=${15}" >> "$STATION_ROOT/traps"
SENDER
chmod 755 "$root/root/snmptrap"

STATION_ROOT=$root BUILD=$build ENV=$(cd "$(dirname "$0")" && pwd)/bastide_env.sh unshare --ipc --mount bash -c '
    set -euo pipefail
    . "$ENV"
    # OCPP 1.5 reporting with the agent offline (448.0x80 clear): every
    # alarm change is a record that waits in the queue.
    t write SHRMEM_OCPP_URL http://cs.example/ocpp15 > /dev/null
    t write SHRMEM_OCPP_MODE 0 > /dev/null
    t -k 1111 write 3201 ws://cs.example/ocpp text:256 > /dev/null

    start_bastide

    # The drops the system log tells of, in one look: "TRAPS RECORDS LINES
    # ENDED", the traps dropped at the queue'"'"'s bound or given up, the OCPP
    # 1.5 records dropped (each line one, and "(and N more like it" N more),
    # the event lines lost ("N line(s) of ...SN1_Events.csv lost") and the
    # senders ended at their limit.
    told() {
        syslog | awk "
            function count(line) { return 1 + (match(line, /\(and [0-9]+ more/) ? substr(line, RSTART + 5, RLENGTH - 10) : 0) }
            /SNMP traps waiting too long|SNMP trap dropped after/ { traps += count(\$0) }
            /OCPP 1.5 status records waiting too long/ { records += count(\$0) }
            /ended after its limit/ { ended += count(\$0) }
            /line\(s\) of .*SN1_Events.csv lost/ { match(\$0, /\] [0-9]+ line/); lines += substr(\$0, RSTART + 2, RLENGTH - 7) }
            END { print traps + 0, records + 0, lines + 0, ended + 0 }"
    }
    now_s() { date +%s; }
    month=$(date +%Y.%m)
    events="$STATION_ROOT/Storage/Events/[$month]SN1_Events.csv"
    lines() { cat "$events" 2> /dev/null | wc -l; }
    traps() { cat "$STATION_ROOT/traps" 2> /dev/null | wc -l; }

    # 1. The storm: the 32 trapped bits of bytes 317, 318, 322 and 323 flip
    # together, each flip one write, until both queues have dropped. Each
    # change is an event line, a trap and an OCPP 1.5 record.
    : > "$STATION_ROOT/slow"
    for flip in $(seq 1 100000); do
        if [ $((flip % 2)) -eq 1 ]; then v="FF FF 00 00 00 FF FF"; else v="00 00 00 00 00 00 00"; fi
        t write 317 "$v" bytes:7 > /dev/null
        pause_s 0.02
        if [ $((flip % 10)) -eq 0 ]; then
            read -r dropped_traps dropped_records _ _ <<< "$(told)"
            [ "$dropped_traps" -gt 0 ] && [ "$dropped_records" -gt 0 ] && break
        fi
        [ $flip -lt 6000 ] || { echo "FAIL the queues did not overflow"; syslog | tail; exit 1; }
    done
    # The storm is over once the event lines stop growing: the last change
    # has been taken, and with it the last drop.
    stable=0 count=$(lines)
    while [ $stable -lt 10 ]; do
        pause_s 0.1
        if [ "$(lines)" = "$count" ]; then stable=$((stable + 1)); else stable=0 count=$(lines); fi
    done
    storm_end=$(now_s)
    changes=$(lines)
    rm -f "$STATION_ROOT/slow"
    echo "ok   the storm: $changes changes, the trap sender slow"

    # 2. The events folder on a full disk. Each row leaves ROOM bytes in the
    # last page of the month file, which ends with a whole line or with a
    # fragment; a DIN event (no trap) then comes, and its line must be in the
    # file whole or not at all. Bastide reports to OCPP 1.6J meanwhile, so a
    # change it took shows in the status ring even when its line is lost.
    t write SHRMEM_OCPP_MODE 2 > /dev/null
    mount -t tmpfs -o size=64k tmpfs "$STATION_ROOT/Storage/Events"
    line="2026.12.11 10:00:00 - 00C100"
    # make_file SIZE ENDING: the month file of SIZE bytes, whole lines after
    # a first line that pads it, ending with a line feed (line) or not (frag).
    make_file() {
        local size=$1 body=$1 n pad
        [ "$2" = line ] || body=$((size - 14))
        n=$((body / 29)) pad=$((body % 29))
        { if [ $pad -gt 0 ]; then printf "%*s\n" $((pad - 1)) ""; fi
          for ((i = 0; i < n; ++i)); do echo "$line"; done
          [ "$2" = line ] || printf "2026.12.11 10:"; } > "$events"
    }
    make_file 8000 line
    dd if=/dev/zero of="$STATION_ROOT/Storage/Events/filler" bs=4096 2> /dev/null || true
    ring() { t -k 1111 read 4188; }
    toggle_din() {
        local before=$(ring)
        t write 21533 $(( $(t read 21533) ^ 1 )) > /dev/null
        for i in $(seq 1 600); do [ "$(ring)" != "$before" ] && return 0; pause_s 0.02; done
        return 1
    }
    whole="^[0-9]{4}\.[0-9]{2}\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - [01]0C100$"
    lost=0 first_loss=
    # Rows end with losses: the last lines of the file are lost while the
    # disk stays full, and no line written after them tells their count.
    for row in 29:line 0:line 30:frag 40:line 29:frag 5:line 1:line 13:line 28:line 27:frag; do
        room=${row%%:*} ending=${row#*:}
        make_file $((8192 - room)) "$ending"
        cp "$events" "$STATION_ROOT/before"
        size=$(stat -c %s "$events")
        toggle_din || { echo "FAIL Bastide did not take the DIN change of row $row"; fail=1; continue; }
        need=29
        [ "$ending" = line ] || need=30
        if [ "$room" -ge $need ]; then
            first_loss=  # a line written tells the count before it
            want="whole"
            got=$(cmp -s <(head -c "$size" "$events") "$STATION_ROOT/before" && tail -c +$((size + 1)) "$events" | grep -v "^$" | grep -cE "$whole" || true)
            [ "$got" = 1 ] && got=whole
        else
            want="left out"
            [ -z "$first_loss" ] && first_loss=$(now_s)
            lost=$((lost + 1))
            got=$(cmp -s "$events" "$STATION_ROOT/before" && echo "left out" || echo "torn: $(tail -c 40 "$events" | tr "\n" "|")")
        fi
        check "room $room after a $ending: the line $want" "$got" "$want"
    done

    # 3. The counts, with no drop after them: the traps the sender got and
    # the drops told add up to the changes; the records dropped are all but
    # the 64 that wait; the lost event lines are told with the disk still full.
    # Each count is timed from the moment it is first seen at its final
    # value; the sender meanwhile works off the queue, which is no drop.
    queues_at= records_at= lines_at= last_traps=-1
    for i in $(seq 1 4000); do
        read -r dropped_traps dropped_records lost_told ended <<< "$(told)"
        sent=$(traps)
        # A sender ended at its limit after it had sent sends its trap again.
        sent_once=$((sent - ended))
        [ "$dropped_traps" = "$last_traps" ] || queues_at=$(now_s) last_traps=$dropped_traps
        [ -n "$records_at" ] || [ "$dropped_records" != $((changes - 64)) ] || records_at=$(now_s)
        [ -n "$lines_at" ] || [ "$lost_told" != "$lost" ] || lines_at=$(now_s)
        [ $((sent + dropped_traps)) -ge "$changes" ] && [ $((sent_once + dropped_traps)) -le "$changes" ] &&
            [ -n "$records_at" ] && [ -n "$lines_at" ] && break
        # Only a run that fails waits this long: the sender works off up to
        # 64 queued traps, each a process that a loaded machine (the
        # sanitizer build beside a compiler) may take seconds to run.
        [ $(( $(now_s) - storm_end )) -lt 360 ] || { queues_at=; break; }
        pause_s 0.1
    done
    check "every change a trap sent or a drop told ($sent sent, $dropped_traps dropped, $ended senders ended)" \
        "$([ $((sent + dropped_traps)) -ge "$changes" ] && [ $((sent_once + dropped_traps)) -le "$changes" ] && echo yes)" yes
    check "dropped traps counted" "$((dropped_traps > 0))" 1
    check "every record dropped told" "$dropped_records" $((changes - 64))
    check "every lost event line told, the disk still full" "$lost_told" "$lost"
    # Within a minute of the last drop, with a little room for the look on
    # a loaded machine.
    within() {  # within NAME AT SINCE
        local took=never
        [ -z "$2" ] || took=$(($2 - $3))
        check "$1 told within a minute (${took} s)" "$([ "$took" != never ] && [ "$took" -le 70 ] && echo yes || echo no)" yes
    }
    within "the traps dropped" "$queues_at" "$storm_end"
    within "the records dropped" "$records_at" "$storm_end"
    within "the lost event lines" "$lines_at" "${first_loss:-0}"
    if [ $fail -ne 0 ]; then
        echo "--- Bastide"; cat "$STATION_ROOT/bastide.out"
        echo "--- system log"; syslog | tail -n 30
    fi
    exit $fail
'
