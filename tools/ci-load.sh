#!/usr/bin/env bash
# CI as a shared machine runs it: whole runs of .ci/run, each from a fresh
# clone of HEAD, several at once.
#
#   tools/ci-load.sh pinned N   N runs at once, each pinned to two processors
#                               of its own (taskset -c 0,1, then 2,3, ...)
#   tools/ci-load.sh doubled    two runs at once on every processor
#   tools/ci-load.sh row N      N runs one after another, each pinned to
#                               processors 0 and 1
#   tools/ci-load.sh beside N   the same, with a heavy job on every other
#                               processor (stress-ng --cpu, one worker each)
#
# Each run's output goes to DIR/run-K.log (DIR is CI_LOAD_DIR, default a new
# folder under /tmp, kept); at the end the script prints each run's wall
# time, its summary and its failures, and fails when any run failed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in
    pinned) runs=${2:-3} ;;
    doubled) runs=2 ;;
    row|beside) runs=${2:-3} ;;
    *) echo "usage: tools/ci-load.sh pinned N | doubled | row N | beside N" >&2; exit 2 ;;
esac
cpus=$(nproc)
if [ "$mode" = pinned ] && [ $((2 * runs)) -gt "$cpus" ]; then
    echo "ci-load: $runs runs of two processors need $((2 * runs)), this machine has $cpus" >&2
    exit 2
fi
dir=${CI_LOAD_DIR:-$(mktemp -d /tmp/ci-load-XXXXXX)}
mkdir -p "$dir"
pids=() run_pid=()
finish() {
    local p
    for p in "${pids[@]}"; do kill -- -"$p" 2> /dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
}
trap finish EXIT
echo "ci-load: $runs runs ($mode) of $(git -C "$src" rev-parse --short HEAD) in $dir"
# Every clone first: a run that starts later tests the same commit.
for ((k = 1; k <= runs; ++k)); do
    rm -rf "$dir/clone-$k"
    git clone -q "$src" "$dir/clone-$k"
done
start_run() {
    local k=$1 pin=()
    case "$mode" in
        pinned) pin=(taskset -c "$((2 * k - 2)),$((2 * k - 1))") ;;
        row|beside) pin=(taskset -c 0,1) ;;
    esac
    # Each run in a session of its own, as CI starts it.
    (cd "$dir/clone-$k" && exec setsid "${pin[@]}" env CI=true bash .ci/run) > "$dir/run-$k.log" 2>&1 &
    pids+=($!)
    run_pid[k]=$!
    echo "ci-load: run $k: ${pin[*]:-every processor}, pid $!"
}
end_run() {
    local k=$1 rc=0
    wait "${run_pid[k]}" || rc=$?
    echo "=== run $k: exit $rc, done $((SECONDS - began)) s after the start"
    sed -n '/^=== \(Failures\|Summary\)/,$p' "$dir/run-$k.log"
    [ "$rc" -eq 0 ] || status=1
}
if [ "$mode" = beside ]; then
    [ "$cpus" -gt 2 ] || { echo "ci-load: no processor beside 0 and 1" >&2; exit 2; }
    setsid taskset -c "2-$((cpus - 1))" stress-ng --cpu "$((cpus - 2))" --quiet > /dev/null 2>&1 &
    stress_pid=$!
    pids+=($!)
    echo "ci-load: stress-ng on processors 2-$((cpus - 1)), pid $!"
fi
began=$SECONDS
status=0
if [ "$mode" = row ] || [ "$mode" = beside ]; then
    for ((k = 1; k <= runs; ++k)); do start_run "$k"; end_run "$k"; done
else
    for ((k = 1; k <= runs; ++k)); do start_run "$k"; done
    for ((k = 1; k <= runs; ++k)); do end_run "$k"; done
fi
if [ -n "${stress_pid:-}" ]; then
    kill -- -"$stress_pid" 2> /dev/null || true
    wait "$stress_pid" 2> /dev/null || true
fi
pids=()
exit "$status"
