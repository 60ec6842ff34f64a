#!/usr/bin/env bash
# Runs the commands the README and the manuals in docs/ show, as a new user
# would on a fresh clone with the build done, and fails when one does not
# work. Every shell block (```sh) of those files is looked up below by its
# file and its first line: it is run as written, run through an instance of
# it (a synopsis with options in brackets), or left out with the reason; a
# block not listed fails, so that a new command is listed when it is
# documented. Each block runs in a copy of the tracked tree (its `build` the
# build given), in an IPC and network namespace of its own, with `set -e`,
# within a time limit, and must leave no process behind. Every path the
# files name in backticks under sim/, tests/, tools/, cmake/ or a program
# folder must exist.
# Usage: tools/doc-commands.sh BUILD_DIR [--long]
#   --long also runs the README's ./run-simulation (a few minutes, as root),
#   in the source tree itself: it configures and builds its own build/.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: doc-commands.sh BUILD_DIR [--long]}" && pwd)
long=0
[ "${2:-}" != --long ] || long=1
. "$src/sim/board-root.sh"

# What each block is: "run" (as written), "instance COMMANDS" (run those
# instead: one line of a block, or an instance of a synopsis), "long
# COMMANDS" (the same, with --long only) or "skip REASON".
block_action() {   # block_action FILE FIRST-LINE
    case "$1: $2" in
        # Its second line, ./run-tests, is the whole test suite, which runs this script.
        "README.md: ./run-simulation"*) echo "long ./run-simulation" ;;
        "docs/boards-build.md: cmake -S . -B build-armel"*)
            echo "skip the boards' build and every test under qemu-arm: run-tests makes and runs it" ;;
        "docs/ci.md: git clone . /tmp/station-clone"*)
            echo "skip the whole test suite beside two busy loops: the measurement the manual reports" ;;
        "docs/ccs.md: python3 secc/exi/gen/din_grammar.py"*) echo run ;;
        "docs/ccs.md: sim/ccs-instructions.sh build 200") echo run-bench ;;
        "docs/chademo.md: export STATION_ROOT="*) echo run ;;
        "docs/modem.md: r=\$(mktemp -d)"*) echo run ;;
        "docs/programs.md: build/bin/stationctl"*) echo run ;;
        "docs/ocpp-15.md: node sim/central15/central15.js --port 9000 [--tls cert key]"*)
            # The synopsis with the options that need no files of their own.
            echo 'instance node sim/central15/central15.js --port 9000 --identity CB-0001 --heartbeat 60 --log central.log &
                  until grep -q "\"event\":\"listening\"" central.log 2> /dev/null; do sleep 0.2; done
                  kill %1' ;;
        *) echo unknown ;;
    esac
}
# After a block, what must hold as well (run in the copy).
block_check() {   # block_check FILE FIRST-LINE
    case "$1: $2" in
        "docs/ccs.md: python3 secc/exi/gen/din_grammar.py"*)
            # The generator makes the committed tables again.
            echo 'cmp secc/exi/dinEXIGrammar.h "$SRC/secc/exi/dinEXIGrammar.h" && cmp secc/exi/dinEXIGrammar.cpp "$SRC/secc/exi/dinEXIGrammar.cpp"' ;;
    esac
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/doc-commands-XXXXXX")
finish() {
    local status=$?
    sim_check_left "doc-commands" || status=1
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
sim_mark doc-commands

# The copy: the files git tracks (as they are in the working tree), the
# build, and the central systems' npm packages that the install puts in the
# tree.
tree=$scratch/tree
mkdir -p "$tree" "$scratch/tmp"
if git -C "$src" rev-parse --git-dir > /dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r cp -a --parents -t "$tree" 2> /dev/null)
else
    tar -C "$src" --exclude='./build*' --exclude=node_modules -cf - . | tar -C "$tree" -xf -
fi
ln -s "$build" "$tree/build"
for central in central central15; do
    [ -d "$src/sim/$central/node_modules" ] && ln -s "$src/sim/$central/node_modules" "$tree/sim/$central/node_modules"
done

fail=0
failed() { echo "FAIL $*"; fail=1; }

# The shell blocks: FILE LINE, then the block's lines, then an empty record.
blocks=$scratch/blocks
(cd "$tree" && awk '
    FNR == 1 { inside = 0 }
    /^```/ { if (inside) { inside = 0; print "\036" } else if ($0 == "```sh") { inside = 1; print FILENAME " " FNR }; next }
    inside { print }' README.md docs/*.md) > "$blocks"

run_block() {   # run_block WHERE FIRST SCRIPT-FILE LIMIT
    local where=$1 first=$2 script=$3 limit=$4 out=$scratch/out status=0 left i
    (cd "$tree" && SRC=$src TMPDIR=$scratch/tmp timeout -s KILL "$limit" \
        unshare --ipc --net bash -c 'ip link set lo up && exec bash -e "$1"' _ "$script") > "$out" 2>&1 ||
        status=$?
    # What the block ended itself may take a moment to go.
    for ((i = 0; i < 50; ++i)); do
        left=$(sim_marked_pids)
        [ -n "$left" ] || break
        sleep 0.1
    done
    if [ -n "$left" ]; then
        # shellcheck disable=SC2086
        end_pids $left
        failed "$where: left processes running: $first"
        status=1
    fi
    if [ "$status" = 0 ]; then
        echo "ok   $where: $first"
    else
        [ -n "$left" ] || failed "$where (status $status): $first"
        sed 's/^/    /' "$out" | tail -n 30
    fi
}

n=0
while IFS= read -r header; do
    where=${header% *}:${header##* }
    file=${header% *}
    script=$scratch/block-$((++n)).sh
    : > "$script"
    first=
    while IFS= read -r line && [ "$line" != $'\036' ]; do
        [ -n "$first" ] || first=$line
        printf '%s\n' "$line" >> "$script"
    done
    action=$(block_action "$file" "$first")
    check=$(block_check "$file" "$first")
    case "$action" in
        unknown) failed "$where: a documented command this script does not know; list it in block_action: $first" ;;
        skip*) echo "skip $where: $first (${action#skip })" ;;
        long*)
            if [ "$long" = 1 ]; then
                printf 'cd "$SRC"\n%s\n' "${action#long }" > "$script"
                run_block "$where" "${action#long }" "$script" 900
            else echo "skip $where: ${action#long } (a few minutes: --long runs it)"; fi ;;
        run-bench)
            # Callgrind counts a plain build's instructions (a sanitizer's
            # build is not one valgrind runs).
            if [ -x "$build/bench/ccs_exchange" ] && command -v valgrind > /dev/null &&
               ! grep -qx 'STATION_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2> /dev/null; then
                run_block "$where" "$first" "$script" 300
            else echo "skip $where: $first (no benchmark in this build, a sanitizer's build, or no valgrind)"; fi ;;
        run|instance*)
            if [ "$action" != run ]; then printf '%s\n' "${action#instance }" > "$script"; fi
            [ -z "$check" ] || printf '%s\n' "$check" >> "$script"
            run_block "$where" "$first" "$script" 120 ;;
    esac
done < "$blocks"

# The paths the files name in backticks: the first word of each such text
# that starts with a folder of the tree.
while IFS=: read -r file line path; do
    # tests/NAME may be a program of the build's tests folder.
    [ -e "$src/$path" ] || [ -e "$build/$path" ] || failed "$file:$line: names $path, which does not exist"
done < <(cd "$src" && grep -on '`\(sim\|tests\|tools\|cmake\|secc\|common\|platform\|chademo\|powermodules\|supervisor\|boardlink\|alarms\|ocppj\|ocpps\|modem\)/[^` ]*' README.md docs/*.md |
         sed 's/`//; s/[.,:;)]*$//' | grep -v '[<>*|]')
[ "$fail" = 0 ] && echo "doc-commands: every documented command worked"
exit "$fail"
