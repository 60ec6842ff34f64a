# The CHAdeMO system tests' board and checks (sourced with the build
# folder): the board of sim/chademo-board.sh started, an unrelated program
# called Corvane running beside it, and the checks every session shares.
build=$(cd "$1" && pwd)
corvane_checks_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$corvane_checks_here/../../sim/chademo-board.sh"
. "$corvane_checks_here/wait-until.sh"
trap stop_power_board EXIT
start_chademo_board "$build"
root=$POWER_ROOT

shm() { chademo_shm "$@"; }
is() { [ "$(shm read "${@:2}")" = "$1" ]; }
at_least() { [ "$(shm read "${@:2}")" -ge "$1" ]; }
bit() { [ $(( $(shm read "$2") & $3 )) -eq "$1" ]; }
logged() { grep -q -- "$1" "$root"/Storage/SystemLog/*; }
show_state() {
    for f in "$root"/*.out; do echo "--- $f:"; cat "$f"; done
    echo "--- system log:"; cat "$root"/Storage/SystemLog/* 2>/dev/null || true
    echo "--- bus:"; tail -n 20 "$root/candump.log" || true
}
none_left() { [ -z "$(corvane_pids)" ]; }
running() { [ -n "$(corvane_pids)" ]; }
echo "ok   modules operational: $(shm read 89) addressed, $(shm read 515 u16) W and $(shm read 21512 s16le) A available"
[ "$(shm read 454)" = 0 ] || { echo "FAIL the vehicle-contactor wait is skipped"; exit 1; }

# An unrelated program that happens to be called Corvane.
cp "$(command -v sleep)" "$root/Corvane"
"$root/Corvane" 600 &
other=$!
POWER_PIDS="$POWER_PIDS $other"

session_end() {   # NAME
    chademo_session_end 60 || { echo "FAIL $1: the session did not end"; show_state; exit 1; }
    [ "$EV_STATUS" = 0 ] || { echo "FAIL $1: the vehicle's checks"; show_state; exit 1; }
    echo "ok   $1: $(cat "$root/ev-$1.out")"
    wait_until 5 "$1: no Corvane process of this root left" none_left
    kill -0 "$other" || { echo "FAIL $1: the unrelated Corvane was ended"; exit 1; }
    echo "ok   $1: the unrelated Corvane survives"
}
# While charging (the vehicle charges until its driver ends it, so the
# checks never race the charge's own end): the vehicle's current flows from
# the modules into its battery, following its 30 A request, at its target
# voltage.
charging() {
    local name=$1
    wait_until 20 "$name: the vehicle's battery on the outlet (above 49.9 V)" at_least 500 1 u16
    wait_until 15 "$name: 30.0 A from the modules" at_least 295 5 u16
    wait_until 5 "$name: current set-point 30.0 A follows the request" is 300 134 u16
    is 4000 146 u16 || { echo "FAIL $name: voltage set-point $(shm read 146 u16)"; exit 1; }
}
# candump_awk PROGRAM [AWK-OPTION...]: PROGRAM over the hub's capture, with
# hex(TEXT), the value of a frame's hexadecimal digits.
candump_awk() {
    local program=$1
    shift
    awk "$@" 'function hex(x,  i, v) {
            for (i = 1; i <= length(x); i++) v = v * 16 + index("0123456789ABCDEF", substr(x, i, 1)) - 1
            return v
        }
        '"$program" "$root/candump.log"
}
# The driver ends the charge (SIGUSR1) once the vehicle has been told the
# current it asked for: the charger's 0x109 on the bus reports it, which is
# what the vehicle checks its charge by, and which follows the map by up to
# a frame's period.
told_current() {   # AMPS: a 0x109 on can1 since the capture began reported AMPS A or more
    candump_awk '$2 == "can1" && $3 ~ /^109#/ && hex(substr($3, 11, 2)) >= a { found = 1; exit }
        END { exit !found }' -v a="$1"
}
driver_stop() {   # NAME AMPS
    wait_until 10 "$1: the vehicle told $2 A (0x109)" told_current "$2"
    kill -USR1 "$EV_PID"
}
# The current followed the vehicle's 30 A request within its bounds: every
# set-point frame of Pellion that carries a voltage shares at most the
# first request's 31 A of the bank's 80 A (the first set-point is the
# request + 1 A; the vehicle's next frames bring it to 30 A, and a 31 A
# mailbox that the next request replaced before Pellion took it never
# reaches the bus), and some carried 30 or 31 A. Prints the shares seen (A).
request_followed() {
    candump_awk '$2 == "can0" && $3 ~ /^09509500#/ && hex(substr($3, 10, 4)) != 32768 {
            a = int(hex(substr($3, 14, 4)) * 8000 / 1000000 + 0.5)
            if (a > 31) over = 1
            if (a >= 30) hit = 1
            seen[a] = 1
        }
        END { for (a in seen) printf "%s ", a; exit !(hit && !over) }'
}
# The session's final end: set-points 0 V / 125.0 A armed (Pellion takes the
# arming), the CHAdeMO relay open, the outlet at 0 V.
final_end() {
    local name=$1
    is 1250 134 u16 && is 0 146 u16 || { echo "FAIL $name: set-points $(shm read 146 u16) / $(shm read 134 u16)"; exit 1; }
    wait_until 1 "$name: the CHAdeMO relay opened" is 0 2783
    wait_until 2 "$name: the outlet at 0 V" is 0 1 u16
}

