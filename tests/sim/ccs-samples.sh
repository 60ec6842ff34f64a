# The map samplers of the two-board CCS tests (sourced after
# sim/two-boards.sh, with $here set): one sampler per board for a whole test
# (map_sampler.py in the board's IPC namespace, every 3 ms, wall-clock time
# stamps), never a tool started per reading.
#   start_sampler PID FILE FIELD...      a sampler in the IPC namespace of board PID (CCS_PID or MAIN_PID);
#                                        lines "MS V1 V2 ..." to FILE; its pid joins SAMPLER_PIDS
#   stop_samplers                        ends them, each by its pid
#   now_ms                               the wall clock in ms, as the samples have it
#   sample_when FILE FROM_MS CONDITION   the first time at or after FROM_MS at which the awk CONDITION
#                                        over the columns holds (FROM_MS itself when it already held
#                                        then); fails while it has not
#   sample_most FILE FROM_MS TO_MS COL   the largest value of column COL in force between the two times
#   samples_in FILE FROM_MS TO_MS        the lines in force between the two times
SAMPLER_PIDS=
start_sampler() {
    local pid=$1 file=$2
    shift 2
    # nsenter enters the IPC namespace and runs the sampler in its own place: $! is the sampler.
    nsenter --target "$pid" --ipc /usr/bin/python3 "$here/map_sampler.py" --out "$file" "$@" &
    SAMPLER_PIDS="$SAMPLER_PIDS $!"
}
stop_samplers() {
    local pid
    for pid in $SAMPLER_PIDS; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    SAMPLER_PIDS=
}
now_ms() { date +%s%3N; }
sample_when() {
    awk -v from="$2" '
        { ok = ('"$3"') }
        $1 < from { held = ok; next }
        held { print from; found = 1; exit }
        ok { print $1; found = 1; exit }
        # A sampler writes only on a change: with no line since FROM, the
        # state at FROM is its last line before it (a cause stamped late by
        # one board'"'"'s sampler may follow the other board'"'"'s reaction).
        END { if (!found && held) { print from; found = 1 } exit !found }' "$1"
}
sample_most() {
    samples_in "$1" "$2" "$3" | awk -v col="$4" '{ if ($col > most) most = $col } END { print most + 0 }'
}
samples_in() {
    awk -v from="$2" -v to="$3" '
        $1 < from { last = $0; next }
        $1 > to { exit }
        { if (last != "") { print last; last = "" } print }
        END { if (last != "") print last }' "$1"
}
