# Sourced by Quillon's system tests first thing: the script again in a
# private IPC and network namespace, then there the build and source
# folders, a fresh station root removed at the end with every process the
# test started, loopback up, the station's folders, and the helpers the
# tests share (a script may define its own call, fail and check).
export STATION_EXEC_PREFIX=${STATION_EXEC_PREFIX:-}
if [ -z "${QUILLON_IN_NS:-}" ]; then
    QUILLON_IN_NS=1 exec unshare --ipc --net "$0" "$@"
fi
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/sim/pause.sh"
[ -d "$src/sim/central15/node_modules/soap" ] || { echo "FAIL: sim/central15 has no node_modules (run .ci/install-deps)"; exit 1; }
root=$(mktemp -d "/tmp/$(basename "$0" .sh)-XXXXXX")
export STATION_ROOT=$root
central= bastide= quillon= server= ftp=
cleanup() {
    local p i
    for p in $quillon $server $bastide $central $ftp; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # The server process is Quillon's child, not the script's: it is waited
    # for by its pid.
    for p in $server; do
        for ((i = 0; i < 200; ++i)); do kill -0 "$p" 2>/dev/null || break; pause_s 0.05; done
    done
    rm -rf "$root"
}
trap cleanup EXIT
ip link set lo up
mkdir -p "$root/Storage/SystemLog" "$root/Storage/Events" "$root/var/lock" "$root/root"
log=$root/central.log
# The register map through shmtool, and a failure with what the processes said.
t() { $STATION_EXEC_PREFIX "$build/bin/shmtool" "$@" > /dev/null; }
r() { $STATION_EXEC_PREFIX "$build/bin/shmtool" read "$@"; }
fail() {
    echo "FAIL: $*"
    echo "--- central"; cut -c1-400 "$log" 2>/dev/null || true
    echo "--- quillon"; cat "$root/quillon.out" 2>/dev/null || true
    echo "--- system log"; cat "$root"/Storage/SystemLog/* 2>/dev/null || true
    exit 1
}
check() { [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"; echo "ok   $1"; }
# A raw client (tests/ocpps/raw_client.py), a call of the central system's
# Node soap client, and a field of the JSON line either prints.
raw() { /usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 "$@"; }
call() { node "$src/sim/central15/calls.js" --url "http://127.0.0.1:8080/ChargeBox/OCPP15" "$@"; }
field() { grep -o "\"$1\":\"\\?[^,\"]*" <<< "$2" | head -1 | sed 's/.*[:"]//'; }
# until_true SECONDS COMMAND...: COMMAND tried every 0.2 s until it succeeds.
until_true() {
    local i
    for ((i = 0; i < $1 * 5; ++i)); do "${@:2}" && return 0; pause_s 0.2; done
    return 1
}
# The central system on a port of its own, a register map pointing Quillon
# at it, and Quillon, until its charge-point server answers the script's
# `call`: sets central, port, quillon and server (the server's process).
start_quillon_server() {
    node "$src/sim/central15/central15.js" --port 0 --log "$log" --identity CB-0001 --heartbeat 300 &
    central=$!
    until_true 120 grep -qs '"event":"listening"' "$log" || fail "the central system did not start"
    port=$(grep -o '"port":[0-9]*' "$log" | head -1 | cut -d: -f2)

    $STATION_EXEC_PREFIX "$build/tests/make_segment" 5438 262144
    t write SHRMEM_OCPP_ENABLE 1
    t write SHRMEM_OCPP_URL "http://127.0.0.1:$port/ocpp15"
    t write SHRMEM_ETH0_IP 127.0.0.1
    t write 2624 CB-0001 text:129
    $STATION_EXEC_PREFIX "$build/bin/Quillon" >> "$root/quillon.out" 2>&1 & quillon=$!
    # Quillon forks its server 30 s after its boot is accepted: the port is
    # looked at until then (a Node client every 0.2 s would cost 15 s of
    # processor time a test), the first call once it listens.
    listening() { ss -Hltn '( sport = :8080 )' | grep -q .; }
    until_true 240 listening || fail "the server did not listen"
    answered() { call '{"op":"GetLocalListVersion"}' > "$root/first.json" 2>/dev/null; }
    until_true 60 answered || fail "the server did not answer: $(cat "$root/first.json")"
    server=$(pgrep -P "$quillon" | head -1)
    [ -n "$server" ] || fail "no server process"
    echo "ok   the server answers (process $server)"
}
