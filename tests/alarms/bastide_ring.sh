#!/usr/bin/env bash
# Bastide as its own process counts every OCPP 1.6J status record it
# overwrites in FennickApp's ring before the reader took it. A stand-in for
# Tarnet's intake publishes its read index as Tarnet does, and a sampler
# counts the records written, both through the segment from outside
# (tests/alarms/ring_peers.py). Through a storm of alarm changes the reader
# keeps pace and nothing is told lost; then the reader hangs (SIGSTOP) and
# is later gone (SIGKILL) through more of the storm: the system log tells,
# within a minute of the last loss, exactly the records written while all
# 256 slots were unread.
#   bastide_ring.sh BUILD
set -euo pipefail
export STATION_EXEC_PREFIX=${STATION_EXEC_PREFIX:-}
build=$1
root=$(mktemp -d /tmp/bastide-ring-XXXXXX)
trap 'rm -rf "$root"' EXIT
. "$(dirname "$0")/bastide_root.sh"
bastide_root "$root"

STATION_ROOT=$root BUILD=$build ENV=$(cd "$(dirname "$0")" && pwd)/bastide_env.sh \
    PEERS=$(cd "$(dirname "$0")" && pwd)/ring_peers.py unshare --ipc bash -c '
    set -euo pipefail
    . "$ENV"
    # OCPP 1.6J reporting, traps muted: each change of an event bit is an
    # event line and a record in the ring.
    t write SHRMEM_OCPP_URL ws://cs.example/ocpp > /dev/null
    t write SHRMEM_OCPP_MODE 2 > /dev/null
    t write 312 2 > /dev/null
    start_bastide
    /usr/bin/python3 "$PEERS" reader & reader=$!
    /usr/bin/python3 "$PEERS" sampler > "$STATION_ROOT/sampler.json" & sampler=$!
    trap "kill -KILL $reader 2> /dev/null || true; end_all $bastide $sampler" EXIT
    for i in $(seq 1 300); do grep -qs sampling "$STATION_ROOT/sampler.json" && break; pause_s 0.1; done

    told() {
        syslog | awk "/OCPP 1.6J status record overwritten/ {
            n += 1 + (match(\$0, /\(and [0-9]+ more/) ? substr(\$0, RSTART + 5, RLENGTH - 10) : 0) } END { print n + 0 }"
    }
    # The records written so far, as the sampler counted them.
    written() {
        local lines=$(wc -l < "$STATION_ROOT/sampler.json") i
        kill -USR1 "$sampler"
        for i in $(seq 1 500); do [ "$(wc -l < "$STATION_ROOT/sampler.json")" -gt "$lines" ] && break; pause_s 0.02; done
        tail -1 "$STATION_ROOT/sampler.json" | grep -o "\"mark\": [0-9]*" | grep -o "[0-9]*$"
    }
    # storm N: the 32 system event bits (21529-21532) flip together, each
    # flip a record for every bit with a code, until N more records are
    # written, then until Bastide has written all it took.
    storm() {
        local until=$(($(written) + $1)) flip last now
        for flip in $(seq 1 2000); do
            if [ $((flip % 2)) -eq 1 ]; then t write 21529 "FF FF FF FF" bytes:4 > /dev/null
            else t write 21529 "00 00 00 00" bytes:4 > /dev/null; fi
            pause_s 0.1
            [ "$(written)" -lt "$until" ] || break
        done
        last=-1 now=$(written)
        while [ "$now" != "$last" ]; do pause_s 0.5; last=$now now=$(written); done
    }

    # 1. The reader keeps pace: more than a ring of records, none lost.
    storm 400
    check "a reader that keeps pace: nothing told lost ($(written) records)" "$(told)" 0

    # 2. The reader hangs, then is gone: the records past 256 unread are lost.
    kill -STOP "$reader"
    from=$(written)
    mark=$(tail -1 "$STATION_ROOT/sampler.json")
    unread=$(grep -o "\"unread\": [0-9]*" <<< "$mark" | grep -o "[0-9]*$")
    storm 400
    kill -KILL "$reader"
    wait "$reader" 2> /dev/null || true
    storm 100
    storm_end=$(date +%s)
    total=$(written)
    lost=$((unread + total - from - 256))
    echo "ok   the reader stopped with $unread unread; $((total - from)) records written since, $lost past the ring"
    for i in $(seq 1 900); do
        [ "$(told)" = "$lost" ] && break
        [ $(($(date +%s) - storm_end)) -lt 75 ] || break
        pause_s 0.1
    done
    took=$(($(date +%s) - storm_end))
    check "every record overwritten unread told" "$(told)" "$lost"
    check "told within a minute of the last (${took} s)" "$([ "$took" -le 70 ] && echo yes || echo no)" yes
    if [ $fail -ne 0 ]; then
        echo "--- Bastide"; cat "$STATION_ROOT/bastide.out"
        echo "--- system log"; syslog | tail -n 30
    fi
    exit $fail
'
