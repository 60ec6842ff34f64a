# The sampler of the CHAdeMO system tests (sourced after corvane-checks.sh):
# one process in the board that reads the map and both buses every few ms
# and writes each change with its time (ms) to a file; a reaction is timed
# from the line that shows its cause to the line that shows the reaction.
#
#   sampler_start NAME [--pid NAME=PID]...   starts it (SAMPLER_PID, SAMPLES file), waits until it samples
#   sampler_stop                             ends it by its pid
#   sample_at AFTER REGEX                    ms of the first line at or after AFTER matching REGEX, or nothing
#   sample_wait LIMIT WHAT AFTER REGEX       waits up to LIMIT s for such a line; its ms in SAMPLE
#   reaction_within WHAT CAUSE REGEX LIMIT_MS   waits for the reaction, prints its delay, fails at LIMIT_MS or more
sampler_fields=(--field 1:u16 --field 5:u16 --field 145 --field 312 --field 410 --field 412 --field 2115
                --field 2783 --field 21518)

sampler_start() {
    local name=$1
    shift
    SAMPLES=$root/sampler-$name.out
    # At the priority of the bus it reads: a sampler held off reads the
    # frames of its backlog late and stamps them late (under the sanitizers
    # on two loaded cores it fell 170 to 900 ms behind the hub).
    power_device "sampler-$name" "$build/bin/sampler" --bus can0 --bus can1 "${sampler_fields[@]}" "$@"
    SAMPLER_PID=$LAST_PID
    wait_until 20 "$name: the sampler runs" grep -q " sampling$" "$SAMPLES"
}

sampler_stop() {
    kill "$SAMPLER_PID" 2>/dev/null || true
    wait "$SAMPLER_PID" 2>/dev/null || true
}

sample_at() {
    awk -v t="$1" -v re="$2" '$1 + 0 >= t && substr($0, index($0, " ") + 1) ~ re { print $1; exit }' "$SAMPLES"
}

sample_wait() {
    local limit=$1 what=$2 after=$3 re=$4
    SAMPLE=""
    wait_until "$limit" "$what" eval 'SAMPLE=$(sample_at "$after" "$re"); [ -n "$SAMPLE" ]' > /dev/null ||
        return 1
}

reaction_within() {
    local what=$1 cause=$2 re=$3 limit=$4
    SAMPLE=""
    local end=$((SECONDS + 20))
    while [ $SECONDS -lt $end ]; do
        SAMPLE=$(sample_at "$cause" "$re")
        [ -z "$SAMPLE" ] || break
        pause_s 0.1
    done
    [ -n "$SAMPLE" ] || { echo "FAIL $what: no sample /$re/ after the cause"; show_state; exit 1; }
    local delay=$((SAMPLE - cause))
    [ "$delay" -lt "$limit" ] || { echo "FAIL $what: $delay ms (limit $limit ms)"; show_state; exit 1; }
    echo "ok   $what: $delay ms after the cause (sampler)"
}
