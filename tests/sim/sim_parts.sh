#!/usr/bin/env bash
# The simulation's parts for the main board's other programs, as a new user
# runs them: each must show what its line in run-simulation promises, end
# with success, and leave no process behind. Each part runs with a mark of
# its own in its environment, which every process it starts inherits
# (STATION_SIM_MARK); a process still carrying the mark after the part has
# ended was left running.
#   sim_parts.sh BUILD
set -uo pipefail
build=$1
sim=$(cd "$(dirname "$0")/../../sim" && pwd)
. "$sim/board-root.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sim-parts-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL $*"; fail=1; }
# run_part NAME SCRIPT ARGS...: runs the part, its output in `out`.
run_part() {
    local part=$1 mark=sim_parts-$$-$1 status=0 left p
    shift
    out=$(STATION_SIM_MARK=$mark "$@" 2>&1) || status=$?
    part_status=$status
    left=$(sim_marked_pids "$mark")
    if [ -n "$left" ]; then
        failed "$part: processes left running after the part ended:"
        for p in $left; do echo "    $p $({ tr '\0' ' ' < "/proc/$p/cmdline"; } 2> /dev/null | cut -c1-160)"; done
        # shellcheck disable=SC2086
        end_pids $left
    else
        echo "ok   $part: no process left running"
    fi
    [ "$status" = 0 ] || failed "$part: ended with status $status"
}
expect() {  # expect PART TEXT...: every TEXT is a line of the part's output (fixed strings)
    local part=$1 text
    shift
    for text in "$@"; do
        if grep -qF -- "$text" <<< "$out"; then echo "ok   $part: $text"
        else failed "$part: no line with [$text]"; fi
    done
    ! grep -qF '(not seen' <<< "$out" || failed "$part: a step was not seen"
}
show() { [ $fail -eq 0 ] || printf '%s\n' "--- $1 printed:" "$out"; }
# The CHAdeMO board's Corvane finder, given a process that ended between
# the listing and the read of its environment, says nothing of it.
said=$( (. "$sim/chademo-board.sh"
         pgrep() { echo 2147483646; }   # a pid no process has
         corvane_pids) 2>&1)
[ -z "$said" ] && echo "ok   corvane_pids: an ended process is passed over in silence" ||
    failed "corvane_pids: an ended process made it say: $said"
run_part alarms "$sim/run-alarms.sh" "$build"
expect alarms "community stationtrap: .1.3.6.1.4.1.4291.1.8.5.3.80 = INTEGER: 128" \
    "community stationtrap: .1.3.6.1.4.1.4291.1.8.5.3.80 = INTEGER: 0" " - 009001" " - 109001"
show alarms
run_part modem "$sim/run-modem.sh" "$build"
expect modem "SHRMEM_3G_IP           10.64.0.2" "ppp0: 10.64.0.2  default routes left: 0"
show modem
run_part ocpp15 "$sim/run-ocpp15.sh" "$build"
expect ocpp15 "BootNotification  -> Accepted" "StartTransaction connectorId=1 idTag=04A2B3C4 meterStart=1500 -> Accepted" \
    "MeterValues connectorId=1 transactionId=1 -> answered" \
    "StopTransaction idTag=04A2B3C4 transactionId=1 meterStop=2750 -> Accepted" \
    '{"op":"GetLocalListVersion","ms":' '"body":{"listVersion":"0"},"problems":[]}' \
    "a charge on the CHAdeMO connector (connectorId 1)"
! grep -qF 'REFUSED' <<< "$out" || failed "ocpp15: the central system refused a request"
! grep -qiF 'CCS connector' <<< "$out" || failed "ocpp15: connectorId 1 called the CCS connector"
show ocpp15
# Its root kept (KEEP_ROOTS=1), for the rows below.
KEEP_ROOTS=1 TMPDIR=$scratch run_part ocpp "$sim/run-ocpp.sh" "$build" wss
expect ocpp '"StartTransaction",{"connectorId":2,"idTag":"ABC123"' '"StopTransaction",{"idTag":"ABC123"'
# The part stops the charge once two MeterValues came; a slow stop may let
# one more in.
meters="MeterValues every 3 s with Energy.Active.Import.Register, SoC, Voltage"
n=$(grep -oE "[0-9]+ $meters" <<< "$out" | head -n 1 | cut -d' ' -f1)
[ "${n:-0}" -ge 2 ] && echo "ok   ocpp: $n $meters" || failed "ocpp: no line with [N $meters], N 2 or more"
# Each frame once: a message id opens one CALL and one answer.
twice=$(grep -oE '\[[234],"[^"]+"' <<< "$out" | sort | uniq -d)
[ -z "$twice" ] || failed "ocpp: frames printed more than once: $(echo $twice)"
show ocpp

# Part 4's checks of the boot and the charge, against faults planted in the
# central system's log of the charge just run: each row changes the log as
# a faulty station or central system would have made it, and the check must
# fail with its line.
log=$(ls "$scratch"/ocpp-sim-*/central.log 2> /dev/null | head -n 1)
# plant FAULT < LOG > LOG: the log with FAULT planted in its frames.
plant() {
    node -e '
        const fault = process.argv[1];
        let metersDropped = 0, stopId = null;
        for (const line of require("fs").readFileSync(0, "utf8").split("\n").filter(Boolean)) {
            const l = JSON.parse(line);
            const f = l.frame ? JSON.parse(l.frame) : null;
            if (f && f[0] === 2 && f[2] === "MeterValues") {
                // The first sample of the transaction: a value of the idle
                // connector or a clock-aligned one may come before it.
                const sample = f[3].transactionId !== undefined &&
                    (f[3].meterValue?.[0]?.sampledValue ?? [{}]).some((v) => (v.context ?? "Sample.Periodic") === "Sample.Periodic");
                if (fault === "no-meter-values" || (fault === "first-missed" && sample && metersDropped++ === 0)) continue;
                if (fault === "clock-aligned-too" && metersDropped++ === 0) {
                    // A clock-aligned value of the energy register before it, as
                    // at an hour that falls within the charge.
                    const clock = [2, "clock-" + f[1], "MeterValues", { ...f[3], meterValue: [{ timestamp: f[3].meterValue[0].timestamp,
                        sampledValue: [{ value: "1000", context: "Sample.Clock", measurand: "Energy.Active.Import.Register" }] }] }];
                    console.log(JSON.stringify({ ...l, frame: JSON.stringify(clock) }));
                    console.log(JSON.stringify({ t: l.t, dir: "out", frame: JSON.stringify([3, clock[1], {}]) }));
                }
                if (fault === "no-voltage")
                    for (const v of f[3].meterValue) v.sampledValue = v.sampledValue.filter((s) => s.measurand !== "Voltage");
            }
            if (f && f[0] === 2 && f[2] === "StopTransaction") {
                stopId = f[1];
                if (fault === "stranger-stops") f[3].idTag = "XYZ789";
            }
            if (f && f[0] === 3 && f[1] === stopId && fault === "stop-unanswered") continue;
            if (f && f[0] === 3 && f[2].interval !== undefined && fault === "boot-rejected") f[2].status = "Rejected";
            if (f) l.frame = JSON.stringify(f);
            console.log(JSON.stringify(l));
        }' "$1"
}
check_row() {   # check_row FAULT MODE PATTERN: the check in MODE on the log with FAULT fails with a line PATTERN
    local said status=0
    plant "$1" < "$log" > "$scratch/planted.log"
    if [ "$2" = boot ]; then
        said=$(node "$sim/ocpp-log.js" boot "$scratch/planted.log") || status=$?
    else
        said=$(node "$sim/ocpp-log.js" charge "$scratch/planted.log" ABC123 2 3 Energy.Active.Import.Register,SoC,Voltage) ||
            status=$?
    fi
    # shellcheck disable=SC2053 # PATTERN is a pattern
    if [ "$status" = 1 ] && [[ $said == $3 ]]; then echo "ok   ocpp check, $1: ${said:0:160}"
    else failed "ocpp check, $1: status $status, said [$said], not [$3]"; fi
}
if [ "$part_status" != 0 ]; then
    echo "---- the rows of part 4's check: not run, part 4 failed (above)"
elif [ -z "$log" ]; then
    failed "ocpp: part 4 kept no central system's log"
else
    for mode in boot charge; do
        said=$(plant none < "$log" | node "$sim/ocpp-log.js" "$mode" /dev/stdin ABC123 2 3 Energy.Active.Import.Register,SoC,Voltage) &&
            echo "ok   ocpp check, the log as it came: $mode passes" ||
            failed "ocpp check: the log as it came fails the $mode check: $said"
    done
    said=$(plant clock-aligned-too < "$log" | node "$sim/ocpp-log.js" charge /dev/stdin ABC123 2 3 Energy.Active.Import.Register,SoC,Voltage) &&
        echo "ok   ocpp check, a clock-aligned value within the charge as well: passes" ||
        failed "ocpp check: a clock-aligned value within the charge fails the check: $said"
    check_row no-meter-values charge "no MeterValues of transaction 1 in its [0-9]* s"
    check_row no-voltage charge "a MeterValues of transaction 1 without Voltage: *"
    check_row first-missed charge "MeterValues of transaction 1 [0-9]* s after the start, not every 3 s *"
    check_row stranger-stops charge "the StopTransaction names card XYZ789, not ABC123"
    check_row stop-unanswered charge "the StopTransaction was not answered: no answer"
    check_row boot-rejected boot "the central system refused the station's BootNotification: \[3,*\"Rejected\"*"
fi
exit $fail
