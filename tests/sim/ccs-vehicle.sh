# One simulated CCS vehicle at a time for the two-board tests (sourced after
# sim/two-boards.sh, with $build set).
#   start_vehicle N ARGS...   plugs in (pilot state C) and starts CcsEv with ARGS; its output to ccsev-N.out
#                             with PILOT_LINE set (the pilot reader's line, ccsboard --pilot-line) the
#                             vehicle presents its pilot there itself (C from the plug-in unless ARGS
#                             say otherwise)
#   vehicle_done N            waits for it: its output, or FAIL and exit when it failed
#   unplug_vehicle            the pilot to A on the line, or to 0 in the map without one
start_vehicle() {
    local n=$1
    shift
    local pilot=()
    if [ -n "${PILOT_LINE:-}" ]; then
        pilot=(--pilot-line "$PILOT_LINE")
    else
        ccs_shm write 2160 4
    fi
    # nsenter becomes the vehicle, so its pid takes the vehicle's signals;
    # a vehicle's controller runs at the highest priority, as the other
    # stand-ins of hardware do.
    nsenter --target "$VEHICLE_PID" --net nice -n -20 $STATION_EXEC_PREFIX "$build/bin/CcsEv" --if plc0 "${pilot[@]}" \
        "$@" > "$CCS_ROOT/ccsev-$n.out" 2>&1 &
    VEHICLE_RUN=$!
}
vehicle_done() {
    local n=$1
    if ! wait "$VEHICLE_RUN"; then
        echo "FAIL vehicle $n"; cat "$CCS_ROOT/ccsev-$n.out"; exit 1
    fi
    sed 's/^/     /' "$CCS_ROOT/ccsev-$n.out"
}
unplug_vehicle() {
    if [ -n "${PILOT_LINE:-}" ]; then
        printf A > "$PILOT_LINE"
    else
        ccs_shm write 2160 0
    fi
}
