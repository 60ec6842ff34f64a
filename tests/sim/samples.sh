# Reading a mapsample record (one line per change, the monotonic time in
# ms first): sourced by the link tests.
#   delay SAMPLE T COND          the first line at or after T where the awk
#                                condition COND holds on the fields ($2...),
#                                as the delay from T; a state that already
#                                held at T counts as 0; "never" when it never held
#   seen_between SAMPLE T1 T2 COND   COND held on a line from T1 to T2
delay() {
    awk -v t0="$2" '
        /^mapsample/ { next }
        { hit = ('"$3"') }
        $1 < t0 { held = hit; next }
        !done { if (held) { print 0 } else if (hit) { print $1 - t0 } else { next }; done = 1 }
        END { if (!done) print (held ? 0 : "never") }' "$1"
}
seen_between() {
    awk -v t1="$2" -v t2="$3" '/^mapsample/ { next } $1 >= t1 && $1 <= t2 && ('"$4"') { found = 1 } END { exit !found }' "$1"
}
# Ends the samplers a test started (their pids in SAMPLER_PIDS), each by its pid.
end_samplers() {
    local pid
    for pid in ${SAMPLER_PIDS:-}; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    SAMPLER_PIDS=
}
