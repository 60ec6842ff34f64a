#!/usr/bin/env bash
# Stripped sizes of the boards' programs, in bytes: builds them for the
# boards (armel, size-optimized, shared C++ runtime) and strips a copy of
# each with the cross toolchain's strip, as a board's image would hold it.
# Prints one Markdown table (the table of docs/boards-build.md) with each
# program's budget and the ten programs' total against theirs
# (budgets.conf). Exits 1 when a size reaches its budget (named on standard
# error), 2 when the build fails.
# Usage: tools/armel-sizes.sh [BUILD_DIR]   (default build-armel; configured
# when it is not yet)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-armel}
boards=(Halvard:CCS Marlet:CCS Scrivet:main Bastide:main Pellion:main Corvane:main Wendle:main
        Tarnet:main Fennick:main Quillon:main shmtool:both)
simulation=(stationctl relay GreenPhyModem EvSlac canhub modbank modem_sim MarletEcho)
targets=("${boards[@]%%:*}" "${simulation[@]}")
log=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$log"' EXIT
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/armel.cmake" \
        -DSTATION_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$log" 2>&1 \
        || { tail -n 20 "$log" >&2; exit 2; }
fi
cmake --build "$build" -j"${JOBS:-4}" --target "${targets[@]}" > "$log" 2>&1 \
    || { tail -n 30 "$log" >&2; exit 2; }
grouped() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\| \)/\1 \2\3/' -e 'ta' <<< "$1"; }
bytes() {   # bytes PROGRAM: its size once stripped
    arm-linux-gnueabi-strip -o "$tmp/$1" "$build/bin/$1"
    stat -c %s "$tmp/$1"
}
over=0
check() {   # check WHAT SIZE BUDGET
    if [ "$2" -ge "$3" ]; then
        echo "over budget: $1 $2 bytes stripped, budget $3" >&2
        over=1
    fi
}
echo "| program | board | size | budget |"
echo "|---|---|---|---|"
total=0
for entry in "${boards[@]}"; do
    name=${entry%%:*} size=$(bytes "${entry%%:*}")
    limit=""
    if [ "$name" != shmtool ]; then
        limit=$("$src/tools/budgets.sh" get "size.$name")
        total=$((total + size))
        check "$name" "$size" "$limit"
    fi
    echo "| \`$name\` | ${entry#*:} | $(grouped "$size") | $(grouped "$limit") |"
done
limit=$("$src/tools/budgets.sh" get size.total)
check "the ten programs" "$total" "$limit"
echo "| the ten programs | both | $(grouped "$total") | $(grouped "$limit") |"
names=() sizes=()
for p in "${simulation[@]}"; do
    names+=("\`$p\`")
    sizes+=("$(grouped "$(bytes "$p")")")
done
(IFS=,; echo "| ${names[*]} | simulation only | ${sizes[*]} | |" | sed 's/,/, /g')
exit "$over"
