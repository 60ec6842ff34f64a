#!/usr/bin/env bash
# What each test of a build costs: its wall time and its processor time as
# the kernel counts it (every process it started, those nobody waited for
# too), each test in a control group of its own (cpuacct, or cgroup2's
# cpu.stat; root only), JOBS tests at a time. The costliest first.
#
#   tools/test-costs.sh BUILD_DIR JOBS [CTEST-ARG...]
#   tools/test-costs.sh build 4 -LE serial      # the native build's other tests
#   tools/test-costs.sh build 1 -L serial       # the real-time ones, one at a time
#
# Prints "processor-s wall-s status name", one line a test, then the sums.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR JOBS [CTEST-ARG...]"; exit 2; }
build=$(cd "$1" && pwd)
jobs=$2
shift 2
. "$(dirname "$0")/cpu-groups.sh"
acct_setup station-costs
[ -n "$acct" ] || { echo "$0: no control group can be made here (root, cpuacct or cgroup2)"; exit 1; }
out=$(mktemp -d)
trap 'acct_remove; rm -rf "$out"' EXIT
export acct acct_v out build

one() {   # one NAME: runs the test NAME in a group of its own
    local name=$1 began rc=0
    acct_enter "$name"
    began=$(date +%s)
    ctest --test-dir "$build" --timeout 2500 -R "^${name//./\\.}\$" > "$out/$name.log" 2>&1 || rc=$?
    grep -q ' tests failed out of 1' "$out/$name.log" && ! grep -q '100% tests passed' "$out/$name.log" && rc=1
    echo "$(acct_seconds "$name") $(($(date +%s) - began)) $rc $name" > "$out/$name.cost"
}
export -f one
ctest --test-dir "$build" -N "$@" | awk '/Test +#/ { print $3 }' |
    xargs -r -P "$jobs" -I{} bash -c 'one "$1"' one {}
sort -rn "$out"/*.cost
awk '{ cpu += $1; wall += $2; if ($3 != 0) bad++ } END { printf "%d tests: %d s processor, %d s of their lengths, %d failed\n", NR, cpu, wall, bad }' "$out"/*.cost
