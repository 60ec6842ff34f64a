#!/usr/bin/env bash
# Runs the commands the README and the manuals in docs/ give, as a new user
# would on a fresh clone with the build done, and fails when one does not
# work. A command is each shell block (```sh) of those files, and each text
# in backticks in their prose that starts (after NAME=VALUE words, `time`
# or `taskset -c CPUS`) with a script of the tree and has arguments, or
# with `node`, `python3` or `bash` and a script of the tree, or with a
# program of the build folder. Each is looked up below by its file and its
# first line (a block) or its text (prose), and is run as written, run
# through an instance of it (a synopsis with options in brackets), run only
# with --long, or left out with the reason; a command not listed fails, so
# that a new command is listed when it is documented. A test script named
# in prose need not be listed: a test of the build must run that script
# with the words the text gives (BUILD and the like stand for the build
# folder; a|b for each of them). Each command runs in a copy of the tracked
# tree (its `build` the build given), in an IPC and network namespace of
# its own, with `set -e`, within a time limit, and must leave no process
# behind. Every path the files name in backticks under sim/, tests/,
# tools/, cmake/ or a program folder must exist.
# Usage: tools/doc-commands.sh BUILD_DIR [--long]
#   --long also runs the commands of several minutes: the README's
#   ./run-simulation (as root, in the source tree itself: it configures and
#   builds its own build/), the simulation's parts, the memory and idle processor checks.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: doc-commands.sh BUILD_DIR [--long]}" && pwd)
long=0
[ "${2:-}" != --long ] || long=1
. "$src/sim/board-root.sh"

# What each command is: "run" (as written), "instance COMMANDS" (run those
# instead: one line of a block, or an instance of a synopsis), "long
# COMMANDS" (the same, with --long only), "run-bench" (as written, in a
# plain build with valgrind), "test NAME" (the test NAME of the build runs
# it from a script of its own) or "skip REASON". A test script of the tree
# that a test runs as its command needs no line ("tested NAME").
command_action() {   # command_action FILE FIRST-LINE-OR-TEXT
    case "$1: $2" in
        # Its second line, ./run-tests, is the whole test suite, which runs this script.
        "README.md: ./run-simulation"*) echo 'long cd "$SRC" && ./run-simulation' ;;
        "docs/boards-build.md: cmake -S . -B build-armel"*)
            echo "skip the boards' build and every test under qemu-arm: run-tests makes and runs it" ;;
        "docs/boards-build.md: cat build/budgets/sizes.md"*)
            # Its first line reads the tables a ./run-tests left, which a
            # build of its own has not; its second measures all four
            # budgets, which run-tests does step by step in its section of
            # budgets (minutes, both builds, as root).
            echo 'instance tools/budgets.sh docs && tools/budgets.sh get size.total' ;;
        "docs/boards-build.md: tools/budgets.sh docs") echo run ;;
        "docs/boards-build.md: tools/armel-sizes.sh build-armel")
            echo "skip it builds the boards' programs: run-tests runs it in its section of budgets (sizes)" ;;
        "docs/boards-build.md: tools/memory.sh build") echo "long tools/memory.sh build" ;;
        "docs/boards-build.md: tools/idle-cpu.sh build") echo "long tools/idle-cpu.sh build" ;;
        "docs/ci.md: CI=true .ci/run"*) echo "skip the whole test suite, which runs this script" ;;
        "docs/ci.md: tools/ci-load.sh "*) echo "skip whole runs of the test suite side by side" ;;
        "docs/ci.md: tools/test-costs.sh BUILD_DIR JOBS [CTEST-ARG...]")
            echo "instance tools/test-costs.sh build 2 -R '^(common_log|link_wire)_tests\$'" ;;
        "docs/ccs.md: python3 secc/exi/gen/din_grammar.py"*) echo run ;;
        "docs/ccs.md: sim/ccs-instructions.sh build 200") echo run-bench ;;
        "docs/ccs.md: sim/ccs-bench.sh [BUILD_DIR] [EXCHANGES]")
            echo "long sim/ccs-bench.sh build 20" ;;
        "docs/ccs.md: sim/v2gecho/vehicle_v2g.py --if plc0 --station-mac MAC"*) echo "test sim.knet" ;;
        "docs/chademo.md: export STATION_ROOT="*) echo run ;;
        "docs/modem.md: r=\$(mktemp -d)"*) echo run ;;
        "docs/programs.md: build/bin/stationctl"*) echo run ;;
        "docs/simulation.md: sim/run-parts.sh build 3 4"*) echo "long sim/run-parts.sh build 3 4" ;;
        "docs/simulation.md: WITH_MARLET=0 sim/run-two-boards.sh build"*) echo run ;;
        "docs/simulation.md: sim/run-chademo.sh build")
            echo 'long for part in "run-chademo.sh build" "run-ocpp.sh build wss" "run-ocpp15.sh build" "run-alarms.sh build" "run-modem.sh build"; do sim/$part; done' ;;
        "docs/simulation.md: node sim/central/central.js --port 9000 [--tls cert key]"*)
            # The synopsis with the options that need no files of their own.
            echo 'instance node sim/central/central.js --port 9000 --password 0123456789abcdef --boot Accepted:300 --log central.log &
                  until grep -q "\"event\":\"listening\"" central.log 2> /dev/null; do sleep 0.2; done
                  kill %1' ;;
        "docs/ocpp-15.md: node sim/central15/central15.js --port 9000 [--tls cert key]"*)
            # The synopsis with the options that need no files of their own.
            echo 'instance node sim/central15/central15.js --port 9000 --identity CB-0001 --heartbeat 60 --log central.log &
                  until grep -q "\"event\":\"listening\"" central.log 2> /dev/null; do sleep 0.2; done
                  kill %1' ;;
        *) echo unknown ;;
    esac
}
# After a command, what must hold as well (run in the copy).
command_check() {   # command_check FILE FIRST-LINE
    case "$1: $2" in
        "docs/ccs.md: python3 secc/exi/gen/din_grammar.py"*)
            # The generator makes the committed tables again.
            echo 'cmp secc/exi/dinEXIGrammar.h "$SRC/secc/exi/dinEXIGrammar.h" && cmp secc/exi/dinEXIGrammar.cpp "$SRC/secc/exi/dinEXIGrammar.cpp"' ;;
    esac
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/doc-commands-XXXXXX")
finish() {
    local status=$?
    local left p
    left=$(sim_marked_pids "$DOC_COMMANDS_MARK" DOC_COMMANDS_MARK)
    if [ -n "$left" ]; then
        echo "doc-commands left processes behind:"
        for p in $left; do echo "    $p $(tr '\0' ' ' < "/proc/$p/cmdline" 2> /dev/null | cut -c1-160)"; done
        # shellcheck disable=SC2086
        end_pids $left
        status=1
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
# Every process a command starts carries this mark, which is not the
# simulation's own (STATION_SIM_MARK): a part a command runs takes a mark
# of its own, and finds its own leftovers without taking this script's
# other processes for them.
export DOC_COMMANDS_MARK=doc-commands-$$
unset STATION_SIM_MARK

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
    local where=$1 first=$2 script=$3 limit=$4 out=$scratch/out status=0 left i tmp f
    # A folder of its own for what the block makes (a board's root).
    tmp=$(mktemp -d "$scratch/tmp/block-XXXXXX")
    (cd "$tree" && SRC=$src TMPDIR=$tmp timeout -s KILL "$limit" \
        unshare --ipc --net bash -c 'ip link set lo up && exec bash -e "$1"' _ "$script") > "$out" 2>&1 ||
        status=$?
    # Killed at the limit, the block had no chance to end what it started.
    local why=""
    [ "$status" != 137 ] || why=" (still running after its $limit s, killed)"
    # What the block ended itself may take a moment to go.
    for ((i = 0; i < 50; ++i)); do
        left=$(sim_marked_pids "$DOC_COMMANDS_MARK" DOC_COMMANDS_MARK)
        [ -n "$left" ] || break
        sleep 0.1
    done
    if [ -n "$left" ]; then
        # shellcheck disable=SC2086
        end_pids $left
        failed "$where: left processes running$why: $first"
        status=1
    fi
    if [ "$status" = 0 ]; then
        echo "ok   $where: $first"
    else
        [ -n "$left" ] || failed "$where (status $status)$why: $first"
        sed 's/^/    /' "$out" | tail -n 30
        # Killed at its limit, it had no chance to show what its programs
        # wrote: the last lines of their outputs and logs.
        if [ -n "$why" ]; then
            while IFS= read -r f; do
                echo "    --- ${f#"$tmp"/}:"
                tail -n 8 "$f" | sed 's/^/        /'
            done < <(find "$tmp" -type f \( -name '*.out' -o -path '*/SystemLog/*' \) 2> /dev/null | sort)
        fi
    fi
}

# The tests of the build, one a line: NAME, then the words of its command
# (the script's path relative to the tree, its build folder as BUILD).
tests=$scratch/tests
# ctest -N -V gives a test's command ("N: Test command: ...") before its name
# ("Test #N: NAME").
ctest --test-dir "$build" -N -V 2> /dev/null | awk -v src="$src/" -v build="$build" '
    /^[0-9]+: Test command: / {
        n = $1; sub(/^[0-9]+: Test command: /, ""); gsub(/"/, ""); gsub(src, ""); gsub(build, "BUILD")
        command[n] = $0 }
    /^ *Test +#[0-9]+: / { n = substr($2, 2); if (n in command) print $3 " " command[n] }' > "$tests"

# the_test TEXT: the name of a test of the build that runs TEXT's script with
# each of TEXT's words (placeholders aside), or nothing.
the_test() {
    local words=() word script name command ok
    read -r -a words <<< "$1"
    script=${words[0]}
    while read -r name command; do
        [ "${command%% *}" = "$script" ] || continue
        ok=1
        for word in "${words[@]:1}"; do
            # Placeholders: the build folder, NAME, [optional], a|b.
            [[ $word == build || $word =~ ^[A-Z_.]+$ || $word == *[][\|]* ]] && continue
            [[ " $command " == *" $word "* ]] || ok=0
        done
        [ "$ok" = 0 ] || { echo "$name"; return; }
    done < "$tests"
}

# script_tested_elsewhere SCRIPT: SCRIPT is under tests/ and a CMakeLists.txt
# of the tree adds it as a test (of some build).
script_tested_elsewhere() {
    [[ $1 == tests/* ]] && [ -x "$src/$1" ] || return 1
    find "$src" -path "$src/build*" -prune -o -name CMakeLists.txt -print0 |
        xargs -0 grep -qF -- "\${CMAKE_SOURCE_DIR}/$1"
}

# do_command WHERE TEXT SCRIPT ACTION CHECK: runs, instances or skips one
# documented command as its action says.
do_command() {
    local where=$1 first=$2 script=$3 action=$4 check=$5 name
    case "$action" in
        unknown) failed "$where: a documented command this script does not know; list it in command_action: $first" ;;
        skip*) echo "skip $where: $first (${action#skip })" ;;
        long*)
            if [ "$long" = 1 ]; then
                printf '%s\n' "${action#long }" > "$script"
                run_block "$where" "${action#long }" "$script" 900
            else echo "skip $where: ${action#long } (minutes: --long runs it)"; fi ;;
        tested*) echo "ok   $where: $first (the test ${action#tested } runs it)" ;;
        test*)
            name=${action#test }
            # The test is of the build, and its script runs this one.
            if grep -q "^$name " "$tests" && grep -qF -- "${first%% *}" "$src/$(grep "^$name " "$tests" | head -n 1 | cut -d' ' -f2)" 2> /dev/null; then
                echo "ok   $where: $first (run by the test $name)"
            else
                failed "$where: no test $name of this build runs $first"
            fi ;;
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
    do_command "$where" "$first" "$script" "$(command_action "$file" "$first")" "$(command_check "$file" "$first")"
done < "$blocks"

# The commands in prose: FILE, LINE and the text, a tab between them.
while IFS=$'\t' read -r file line text; do
    script=$scratch/block-$((++n)).sh
    printf '%s\n' "$text" > "$script"
    action=$(command_action "$file" "$text")
    if [ "$action" = unknown ]; then
        name=$(the_test "$text")
        [ -z "$name" ] || action="tested $name"
        # A test script that only some builds run (a table the native
        # build alone runs): known, though this build has no test of it.
        if [ -z "$name" ] && script_tested_elsewhere "${text%% *}"; then
            action="skip a test of another build runs it"
        fi
    fi
    do_command "$file:$line" "$text" "$script" "$action" "$(command_check "$file" "$text")"
done < <(cd "$tree" && /usr/bin/python3 - README.md docs/*.md << 'PY'
import os, re, sys
# A text in backticks is a command when, after NAME=VALUE words and time or
# taskset -c CPUS, it starts with a script of the tree, with node, python3 or
# bash and a script of the tree, or with a program of a build folder, and is
# more than that one word.
def script(word):
    path = word[2:] if word.startswith("./") else word
    return not path.startswith("/") and os.path.isfile(path) and os.access(path, os.X_OK)
for name in sys.argv[1:]:
    text = open(name).read()
    text = re.sub(r"^```.*?^```[^\n]*$", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S | re.M)
    for m in re.finditer(r"`([^`]+)`", text):
        words = m.group(1).split()
        i = 0
        while i < len(words):
            if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[i]) or words[i] == "time": i += 1
            elif words[i] == "taskset" and i + 2 < len(words): i += 3
            else: break
        if i == len(words):
            continue
        first = words[i]
        if first in ("node", "python3", "bash"): command = i + 1 < len(words) and os.path.isfile(words[i + 1])
        else: command = script(first) or re.match(r"^build[^/ ]*/(bin|tests|bench)/", first) is not None
        # A name alone is a reference: a command has words after it, or before.
        if command and len(words) > 1:
            print(f"{name}\t{text[:m.start()].count(chr(10)) + 1}\t{' '.join(words)}")
PY
)

# The paths the files name in backticks: the first word of each such text
# that starts with a folder of the tree.
while IFS=: read -r file line path; do
    # tests/NAME may be a program of the build's tests folder.
    [ -e "$src/$path" ] || [ -e "$build/$path" ] || failed "$file:$line: names $path, which does not exist"
done < <(cd "$src" && grep -on '`\(sim\|tests\|tools\|cmake\|secc\|common\|platform\|chademo\|powermodules\|supervisor\|boardlink\|alarms\|ocppj\|ocpps\|modem\)/[^` ]*' README.md docs/*.md |
         sed 's/`//; s/[.,:;)]*$//' | grep -v '[<>*|]')
[ "$fail" = 0 ] && echo "doc-commands: every documented command worked"
exit "$fail"
