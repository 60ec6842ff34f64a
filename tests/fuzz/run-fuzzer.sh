#!/usr/bin/env bash
# Runs one libFuzzer target for STATION_FUZZ_SECONDS (default 10) on a copy
# of its seed corpus (the seeds stay as committed), and prints the count of
# runs. An input that fails is kept beside the build as fuzz-NAME-crash-...
#
#   tests/fuzz/run-fuzzer.sh TARGET SEED-FOLDER
set -euo pipefail
target=$1 seeds=$2
name=$(basename "$target")
corpus=$(mktemp -d)
log=$corpus.log
trap 'rm -rf "$corpus" "$log"' EXIT
[ ! -d "$seeds" ] || cp -r "$seeds/." "$corpus/"
rc=0
"$target" -max_total_time="${STATION_FUZZ_SECONDS:-10}" -print_final_stats=0 \
    -artifact_prefix="$(dirname "$target")/../fuzz-$name-" "$corpus" > "$log" 2>&1 || rc=$?
if [ "$rc" = 0 ]; then
    grep -a 'Done [0-9]* runs' "$log" | tail -n 1
else
    tail -n 40 "$log"
fi
exit "$rc"
