#!/usr/bin/env bash
# The shell's own pause (sim/pause.sh) pauses as long as asked wherever it
# runs: with a descriptor number in the environment that names another file
# or none (a shell that started this one had its pipe there), in a subshell
# and in a pipeline. A pause that does not pause turns every polling loop
# into a busy one that gives up at once.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
# case_ NAME SETUP: in a new shell as strict as the tests', after SETUP,
# three pauses of 0.2 s (one alone, one in a subshell, one in a pipeline)
# take at least 0.6 s.
case_() {
    local name=$1 setup=$2 took
    took=$(bash -c "$setup"'
        set -euo pipefail
        . "$1/sim/pause.sh"
        began=$(date +%s%N)
        pause_s 0.2
        ( pause_s 0.2 )
        pause_s 0.2 | cat
        echo $(( ($(date +%s%N) - began) / 1000000 ))' case "$src" 2>&1) || true
    if [[ $took =~ ^[0-9]+$ ]] && [ "$took" -ge 600 ]; then
        echo "ok $name ($took ms)"
    else
        echo "FAIL $name: [$took], want at least 600 ms without a word"
        fail=1
    fi
}
case_ "no descriptor named" ":"
case_ "the named one write-only" "exec 10> /dev/null; export PAUSE_FD=10"
case_ "the named one closed" "exec 10>&-; export PAUSE_FD=10"
case_ "the named one a readable file" "exec 10< /dev/null; export PAUSE_FD=10"
exit $fail
