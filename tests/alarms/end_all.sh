# Sourced by the alarm tests inside their namespaces.
# end_all PID...: ends these processes and every stand-in trap sender still
# running (live_senders), each by its pid, and waits until each is gone:
# nothing may write into the root once it is being removed (snmptrapd writes
# its persistent file as it ends).
. "$(dirname "${BASH_SOURCE[0]}")/../../sim/pause.sh"
end_all() {
    local senders p i
    senders=$("$STATION_ROOT/root/live_senders" "$STATION_ROOT/sender.ids")
    # shellcheck disable=SC2086
    kill "$@" $senders 2> /dev/null || true
    wait "$@" 2> /dev/null || true
    for p in "$@" $senders; do
        for i in $(seq 1 200); do kill -0 "$p" 2> /dev/null || break; pause_s 0.05; done
    done
}
