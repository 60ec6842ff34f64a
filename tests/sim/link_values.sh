#!/usr/bin/env bash
# Values keep crossing a noisy line: both boards over the relay (115200
# baud, writes split into random pieces) with the noise given, for SECONDS.
# Every 3 s each board's writer changes its values: the CCS board its pilot
# state (2160) and SOC (2165), the main board its present current (2196)
# and stop inputs (412), each a value other than the one before. One
# sampler per board (mapsample, every 5 ms, both on the monotonic clock)
# reads all four fields, so each value is timed from the sample that shows
# it written on its own board to the one that shows it in the other map.
# Every value must cross within BOUND_MS (default 3000), and no sample of
# the other map may hold a value never written, nor go back to one older
# than what it held (a value a changed byte made). The figures ("link
# values: ...") go to docs/board-link.md.
# Usage: link_values.sh BUILD_DIR SECONDS RELAY_OPTION...
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../sim/two-boards.sh"
. "$here/samples.sh"
SAMPLER_PIDS=
finish() {
    end_samplers
    stop_two_boards
}
trap finish EXIT
start_two_boards "$build" --baud 115200 --split --seed 31 "$@"

. "$here/wait-until.sh"
bound=${BOUND_MS:-3000}
show_state() {
    echo "--- Halvard:"; tail -n 20 "$CCS_ROOT/halvard.out" || true
    echo "--- Scrivet:"; tail -n 20 "$MAIN_ROOT"/Storage/SystemLog/* 2>/dev/null || true
    echo "--- relay:"; cat "$CCS_ROOT/relay.out" || true
}
is() { [ "$("$1" read "${@:3}")" = "$2" ]; }
fail() { echo "FAIL $*"; show_state; exit 1; }

wait_until 60 "link cycles" is ccs_shm 1 475

for board in "$MAIN_ROOT:$MAIN_PID" "$CCS_ROOT:$CCS_PID"; do
    nsenter --target "${board#*:}" --ipc $STATION_EXEC_PREFIX "$build/bin/mapsample" --every-ms 5 \
        2160 2165 2196 412 > "${board%:*}/sample.out" 2>&1 &
    SAMPLER_PIDS="$SAMPLER_PIDS $!"
done
wait_until 30 "main board sampler running" file_has "$MAIN_ROOT/sample.out" "mapsample: running"
wait_until 30 "CCS board sampler running" file_has "$CCS_ROOT/sample.out" "mapsample: running"

# Step K's values (pilot SOC current stops), each other than step K-1's.
pilots=(1 2 3 4 5 4 3 2)
stops=(0 2 8 10 0 8 2 10)
values() { echo "${pilots[$(($1 % 8))]} $(($1 * 37 % 101)) $(($1 * 53 % 126)) ${stops[$(($1 % 8))]}"; }
now_ms() { $STATION_EXEC_PREFIX "$build/bin/mapsample" --now; }

# The steps as "T pilot SOC current stops" (T taken before the writes), the
# first the values each map holds before them.
steps=$MAIN_ROOT/steps
echo "$(now_ms) $(main_shm read 2160) $(main_shm read 2165) $(ccs_shm read 2196) $(ccs_shm read 412)" > "$steps"
start=$SECONDS
k=1
while [ $((SECONDS - start)) -lt "$seconds" ]; do
    read -r pilot soc current stop <<< "$(values "$k")"
    t=$(now_ms)
    ccs_shm write 2160 "$pilot"
    ccs_shm write 2165 "$soc"
    main_shm write 2196 "$current"
    main_shm write 412 "$stop"
    echo "$t $pilot $soc $current $stop" >> "$steps"
    pause_s 3
    k=$((k + 1))
done
# The last step's values have the bound to cross.
pause_s $((bound / 1000 + 1))
end_samplers

# One field: each step's delay from its writing to its arrival ("never"
# when it did not arrive), each bad sample of the other map, and a line
# "SUM field values late slowest bad".
# check COLUMN NAME WRITER_SAMPLES READER_SAMPLES (the steps and the samples
# hold the field in the same column)
check() {
    awk -v c="$1" -v name="$2" -v bound="$bound" '
        FILENAME == ARGV[1] { t[n] = $1; v[n] = $c; n++; next }
        /^mapsample/ { next }
        FILENAME == ARGV[2] {
            while (w + 1 < n && t[w + 1] <= $1) w++
            if (!(w in written) && $c == v[w]) written[w] = $1
            next
        }
        {
            while (cur + 1 < n && t[cur + 1] <= $1) cur++
            # A value written at a step from the one last held up to the latest.
            for (j = seen; j <= cur && v[j] != $c; j++) ;
            if (j > cur) { printf "BAD %s %s at %d ms (step %d)\n", name, $c, $1, cur; bad++; next }
            seen = j
            if (!(seen in at) && (seen in written)) at[seen] = $1 - written[seen]
        }
        END {
            for (i = 1; i < n; i++) {
                d = (i in at) ? at[i] : "never"
                if (d == "never" || d > bound) { late++; printf "LATE %s step %d: %s\n", name, i, d }
                else if (d > max) max = d
            }
            printf "SUM %s %d %d %d %d\n", name, n - 1, late + 0, max + 0, bad + 0
        }' "$steps" "$3" "$4"
}
{
    check 2 pilot "$CCS_ROOT/sample.out" "$MAIN_ROOT/sample.out"
    check 3 SOC "$CCS_ROOT/sample.out" "$MAIN_ROOT/sample.out"
    check 4 current "$MAIN_ROOT/sample.out" "$CCS_ROOT/sample.out"
    check 5 stops "$MAIN_ROOT/sample.out" "$CCS_ROOT/sample.out"
} > "$MAIN_ROOT/delays"
grep -v '^SUM' "$MAIN_ROOT/delays" || true

kill -USR1 "$RELAY_PID"
wait_until 10 "the relay's counts" grep -q '^relay: to B' "$CCS_ROOT/relay.out"
read -r bytes corrupted dropped < <(grep '^relay: to B' "$CCS_ROOT/relay.out" | tail -n 1 |
    sed 's/^relay: to B \([0-9]*\) bytes, \([0-9]*\) dropped, \([0-9]*\) corrupted, [0-9]* bits flipped; to A \([0-9]*\) bytes, \([0-9]*\) dropped, \([0-9]*\) corrupted, .*$/\1 \4 \3 \6 \2 \5/' |
    awk '{ print $1 + $2, $3 + $4, $5 + $6 }')
# The link's restarts: a lapsed lease at either end, a master that started over.
restarts=$(cat "$MAIN_ROOT"/Storage/SystemLog/* "$CCS_ROOT/halvard.out" 2>/dev/null |
    grep -cE 'CCS link lost|No good settings frame|Link master started over' || true)
read -r values late slowest bad < <(awk '/^SUM/ { n += $3; late += $4; if ($5 > max) max = $5; bad += $6 }
    END { print n, late, max, bad }' "$MAIN_ROOT/delays")
echo "link values: $((values - late)) of $values values crossed within $bound ms (slowest $slowest ms), $bad bad;" \
     "$bytes bytes, $corrupted corrupted, $dropped dropped; $restarts link restarts"
[ "$bad" = 0 ] || fail "$bad samples held a value never written or older than the one before"
[ "$late" = 0 ] || fail "$late values did not cross within $bound ms"
[ "$corrupted" -ge 20 ] || fail "only $corrupted bytes corrupted: too little noise to show anything"
echo "ok   every value crossed within $bound ms, none bad"
