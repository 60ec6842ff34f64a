#!/usr/bin/env bash
# Wendle as its own process when the module's nodes are still in /dev but
# cannot be opened (a static /dev keeps ttyUSB0 and ttyUSB2 after the module
# has gone; a stray FIFO or file in their place): each is a module that is
# not there. The absent path runs (its disconnected alarm) and the process
# retries at its pace: the processor time it takes, read from /proc, stays
# near nothing. The station is charging, so no power reset (a 40-s wait of
# its own) hides the pace; the resets' windows are the unit tests'.
set -euo pipefail
build=$1
root=$(mktemp -d /tmp/wendle-dead-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/root/ppp" "$root/Storage/SystemLog" "$root/var/run" "$root/dev"

STATION_ROOT=$root BUILD=$build unshare --ipc --net bash -c '
    set -euo pipefail
    run=${STATION_EXEC_PREFIX:-}
    t() { $run "$BUILD/bin/shmtool" "$@"; }
    $run "$BUILD/tests/make_segment" 5438 262144
    $run "$BUILD/tests/make_segment" 1111 108948
    t write SHRMEM_CHARGER_STATE 1 > /dev/null
    hz=$(getconf CLK_TCK)
    fail=0
    check() { if [ "$2" != "$3" ]; then echo "FAIL $1: got [$2] want [$3]"; fail=1; else echo "ok   $1"; fi; }
    # Processor time of a process so far, in ticks (user + system).
    ticks() { awk "{ print \$14 + \$15 }" "/proc/$1/stat"; }
    wendle=
    trap "[ -n \"\$wendle\" ] && { kill \$wendle; wait \$wendle; } 2>/dev/null || true" EXIT

    for kind in "device without a driver" "FIFO" "regular file"; do
        rm -f "$STATION_ROOT"/dev/ttyUSB* "$STATION_ROOT"/Storage/SystemLog/*
        for n in 0 2; do
            case $kind in
                device*) mknod "$STATION_ROOT/dev/ttyUSB$n" c 188 $n ;;
                FIFO) mkfifo "$STATION_ROOT/dev/ttyUSB$n" ;;
                regular*) : > "$STATION_ROOT/dev/ttyUSB$n" ;;
            esac
        done
        t write 339 0 > /dev/null
        $run "$BUILD/bin/Wendle" > "$STATION_ROOT/wendle.out" 2>&1 &
        wendle=$!
        # The absent path sets the disconnected alarm at once.
        for i in $(seq 1 400); do [ $(( $(t read 339) & 4 )) -ne 0 ] && break; sleep 0.05; done
        check "$kind: disconnected alarm (339.0x04)" "$(( $(t read 339) & 4 ))" 4
        # A 3-s window: a loop that retries the open without a pause takes
        # most of it; one at the absent pace takes nothing worth counting.
        before=$(ticks $wendle) start=$(date +%s%N)
        sleep 3
        used=$(( $(ticks $wendle) - before )) window=$(( ($(date +%s%N) - start) / 10000000 ))
        pct=$(( used * 100 * 100 / hz / window ))
        check "$kind: processor time in 3 s (${pct} % of a core)" "$([ $pct -lt 10 ] && echo idle || echo spinning)" idle
        # A file is no port: no AT command is ever written into it.
        [ "$kind" = "regular file" ] && check "$kind: nothing written to the AT node" "$(stat -c %s "$STATION_ROOT/dev/ttyUSB2")" 0
        kill $wendle
        wait $wendle 2>/dev/null || true
        wendle=
    done
    [ $fail -eq 0 ] || { echo "--- Wendle"; cat "$STATION_ROOT/wendle.out"; cat "$STATION_ROOT"/Storage/SystemLog/* 2>/dev/null | tail -n 20; }
    exit $fail
'
