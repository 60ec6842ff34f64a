#!/usr/bin/env bash
# Faults crossed with the steps of a charge, as real processes against the
# strict central system, whose own record of each transaction is checked
# (fault_record.js): exactly one start and one stop per charge, the energy as
# charged, every meter value of the transaction under the id it gave,
# nothing about a transaction it never gave (id 0 or unknown), no second
# stop. The central system processes every call anew, as most do: a message
# the station sends twice counts twice there.
#
#   ocppj_faults.sh BUILD_DIR kills   Tarnet stopped at each step of a charge's record (the card's
#                                     authorization, each write of the start and the close, each
#                                     send, answer and removal of the start and the stop) and
#                                     killed there, then started again; with the link up, and with
#                                     the link down from before the card until the charge ended;
#                                     clock-aligned meter values of the idle connector go out
#                                     meanwhile, online and replayed, with no transactionId. And
#                                     Fennick killed while the central system holds its answer to
#                                     the start: the one double the station cannot avoid, under
#                                     one message id (one start where the central system takes a
#                                     repeated id as the same message); and Tarnet killed right
#                                     after answering the card and started again before the station
#                                     read the answer; and the board's power cut at each step (every
#                                     program and the charge killed, the shared segments gone), the
#                                     station started again as at its boot on the store the cut left
#   ocppj_faults.sh BUILD_DIR rokills the store read-only from before the card until the charge's
#                                     stop reached the central system, Tarnet killed at each step
#                                     and started again on it: the charge's record lives on in the
#                                     exchange segment, the card still stops the charge
#   ocppj_faults.sh BUILD_DIR cuts    each record file of a running charge (and LastStop of one
#                                     closed offline) cut at every offset while Tarnet is down,
#                                     one restart after another: each set aside and said, its
#                                     value taken back, the card still stops the charge
#   ocppj_faults.sh BUILD_DIR store   the store made read-only at each of those steps and writable
#                                     again at a later point (before the start's answer is taken,
#                                     mid-charge, before the stop's answer is taken, after the
#                                     stop), then Tarnet killed and started again once the alarm
#                                     cleared, then the connector used again: nothing lost, nothing
#                                     doubled
#   ocppj_faults.sh BUILD_DIR gone    the store failing outright (a file where its folder was)
#                                     and coming back: with the link down, one charge closed into
#                                     the store and a second kept in memory while it fails; it
#                                     comes back before the link, while the first line sent waits
#                                     for its answer, between an answer and its line's removal, or
#                                     after a restart of Tarnet there; and the reverse, the store
#                                     gone while a line read from its file waits for its answer:
#                                     each charge one start and one stop, each stop of its own start
#   ocppj_faults.sh BUILD_DIR clock   Tarnet's wall clock stepped 120 s back and 120 s forward
#                                     mid-charge: the meter values keep their interval
#   ocppj_faults.sh BUILD_DIR late    the charge's first StartTransaction, or its first
#                                     StopTransaction, answered 35 s and 70 s late on a link that
#                                     holds: sent once, the late answer taken, one start and one stop
#   ocppj_faults.sh BUILD_DIR torn    the queue of a charge made offline cut at every offset of its
#                                     last two lines (a power cut on a file system that tears),
#                                     Tarnet started on it with the link up; and a charge's start,
#                                     the only line of its queue, cut within each of its fields
#                                     while the charge runs, Tarnet killed and started again
#
# One central system serves every row of a table, each row a station of its
# own (its identity the row's name) in namespaces and a root of its own
# (ocppj_rig.sh), a few rows side by side (OCPPJ_FAULT_JOBS, default 10;
# OCPPJ_FAULT_ROWS, a pattern, runs only the rows it matches; OCPPJ_FAULT_KEEP,
# a folder, keeps the logs of the run there). The rows
# mostly wait on their charges, and they wait without starting a process
# per look (a file's new lines are read by the shell itself), so the table
# costs little processor time. The central system keeps each station's
# record apart; once every row has played its charge, one check holds all
# the records. A row is the script itself with a second argument
# "row:KIND:ARG...".
set -euo pipefail
self=$0
here=${self%/*}
[ "$here" != "$self" ] || here=.

# The steps of one charge's record, in Tarnet's order: with the link up
# 1-4 the authorization (IdTag, PIdTag, AuthTime, the station told), 5-6 the
# start (queued, StartTime), 7-9 its send, answer and removal, 10-16 the
# close (queued, LastStop, TxnID, StartTime, AuthTime, PIdTag, IdTag), 17-19
# the stop's send, answer and removal. With the link down the sends follow
# the close.
steps=19 start_sent=7 start_removed=9 close_last=16 stop_sent=17

if [[ "${2:-}" != row:* ]]; then
    build=$(cd "$1" && pwd)
    table=${2:-}
    . "$here/../../sim/board-root.sh"
    jobs=${OCPPJ_FAULT_JOBS:-10}
    out=$(mktemp -d /tmp/ocppj-faults-XXXXXX)
    mkdir -p "$out/cs" "$out/links" "$out/expect" "$out/ocpp" "$out/rows"
    central_pid=""
    trap '[ -z "$central_pid" ] || end_pids "$central_pid"; [ -z "${OCPPJ_FAULT_KEEP:-}" ] || cp -a "$out" "$OCPPJ_FAULT_KEEP"; rm -rf "$out"' EXIT
    rows=()
    case "$table" in
    kills)
        # The held rows first: each waits a minute for Tarnet to start Fennick again.
        rows=(row:held:anew row:held:dedup row:unread)
        for link in up down; do for ((s = 1; s <= steps; ++s)); do rows+=("row:kill:$s:$link"); done; done
        for ((s = 1; s <= steps; ++s)); do rows+=("row:powercut:$s"); done
        ;;
    rokills) for ((s = 1; s <= steps; ++s)); do rows+=("row:rokill:$s"); done ;;
    cuts)
        for file in TxnID StartTime IdTag PIdTag AuthTime OffTxnID StoreOffTxnID TxnAnswer LastStop; do
            rows+=("row:cut:$file")
        done
        ;;
    store)
        # Read-only from step F, writable again at B: before the start's
        # answer is taken (Tarnet held at the start's send), mid-charge (once
        # a meter value went out while the store failed), before the stop's
        # answer is taken (held at the stop's send), after the stop.
        for ((f = 1; f <= steps; ++f)); do
            [ "$f" -ge "$start_sent" ] || rows+=("row:store:$f:answer")
            [ "$f" -gt "$start_removed" ] || rows+=("row:store:$f:mid")
            [ "$f" -le "$start_removed" ] || [ "$f" -gt "$close_last" ] || rows+=("row:store:$f:stopsent")
            rows+=("row:store:$f:after")
        done
        ;;
    gone) rows=(row:gone:link row:gone:sent row:gone:answered row:gone:restart row:gone:reverse) ;;
    clock) rows=(row:clock:-120 row:clock:120) ;;
    late) for action in StartTransaction StopTransaction; do for s in 35 70; do rows+=("row:late:$action:$s"); done; done ;;
    torn) ;;
    *) echo "usage: $0 BUILD_DIR kills|rokills|cuts|store|gone|clock|late|torn"; exit 2 ;;
    esac

    # The central system of every row. Cards other than the charges' own
    # are refused: a row uses one to plug the connector in and out again.
    # It holds its answer to the held rows' start, and to the late rows'
    # first start or stop as long as each row's name says; the one row named
    # so takes a repeated message id as the same message, every other
    # processes each call anew. Its ids have three digits, so an id cut
    # short is another id.
    port=$(free_port)
    node "$here/../../sim/central/central.js" --port "$port" --log "$out/central.log" --station-logs "$out/cs" \
        --control-dir "$out/links" --boot Accepted:2 --idtag ABC123:Accepted --first-txn-id 100 \
        --delay StartTransaction:20000:1:^held_ --dedup '^held_dedup$' \
        --delay StartTransaction:35000:1:^late_StartTransaction_35$ \
        --delay StartTransaction:70000:1:^late_StartTransaction_70$ \
        --delay StopTransaction:35000:1:^late_StopTransaction_35$ \
        --delay StopTransaction:70000:1:^late_StopTransaction_70$ &
    central_pid=$!
    for ((i = 0; i < 300; ++i)); do
        grep -q '"event":"listening"' "$out/central.log" 2>/dev/null && break
        pause_s 0.1
    done
    grep -q '"event":"listening"' "$out/central.log" || { echo "FAIL: the central system did not start"; exit 1; }
    export OCPPJ_CENTRAL_PORT=$port OCPPJ_FAULT_OUT=$out

    if [ "$table" = torn ]; then
        # The queue that a charge made offline, then one row for each length
        # it could be cut to within its last two lines.
        export OCPPJ_FAULT_SNAPSHOT=$out/snapshot
        mkdir -p "$OCPPJ_FAULT_SNAPSHOT"
        "$self" "$build" row:tornsnap > "$out/snapshot.log" 2>&1 ||
            { cat "$out/snapshot.log"; echo "FAIL: ocppj faults torn: no snapshot"; exit 1; }
        q=$OCPPJ_FAULT_SNAPSHOT/store/TxnMsgQueue
        size=$(stat -c %s "$q")
        from=$(awk -v s="$size" '{ len[NR] = length($0) + 1 } END { print s - len[NR] - len[NR - 1] }' "$q")
        # Eight offsets a row, one station after another.
        for ((o = from; o <= size; o += 8)); do
            group=$o
            for ((k = o + 1; k < o + 8 && k <= size; ++k)); do group+=,$k; done
            rows+=("row:torn:$group")
        done
        # A start alone in its queue, cut within each of its fields (kind,
        # connector, idTag, meterStart, reservationId, time stamp, before its
        # line feed): the start line as the snapshot has it, fields apart.
        start=$(head -n 1 "$q")
        IFS=: read -ra fields <<< "$start"
        at=0
        for field in "${fields[@]}"; do
            rows+=("row:tornstart:$((at + (${#field} + 1) / 2))")
            at=$((at + ${#field} + 1))
        done
        rows+=("row:tornstart:$((${#start} - 1))" "row:tornstart:${#start}")
    fi
    [ -z "${OCPPJ_FAULT_ROWS:-}" ] || mapfile -t rows < <(printf '%s\n' "${rows[@]}" | grep -E -- "$OCPPJ_FAULT_ROWS")

    pids=() logs=() names=()
    declare -A log_of=() row_failed=()
    for row in "${rows[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
        log=${row#row:}; log=${log//[:,]/_}
        # Each row's status in a file of its own: `wait -n` above reaps rows
        # as they end, after which bash may no longer know a row's status
        # (its id taken by a later process).
        { "$self" "$build" "$row" > "$out/rows/$log.log" 2>&1; echo $? > "$out/rows/$log.rc"; } &
        pids+=($!) logs+=("$log")
        # A row of torn offsets gives a result for each.
        if [[ $row == row:torn:* ]]; then
            IFS=, read -ra offsets <<< "${row#row:torn:}"
            for o in "${offsets[@]}"; do names+=("torn_$o"); log_of[torn_$o]=$log; done
        else
            names+=("$log")
            log_of[$log]=$log
        fi
    done
    for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
    for log in "${logs[@]}"; do [ "$(cat "$out/rows/$log.rc" 2> /dev/null)" = 0 ] || row_failed[$log]=1; done
    # The record of every row that played its charge, as the central system has it.
    end_pids "$central_pid"
    central_pid=""
    declare -A record_failed=() record_passed=()
    checked=$(node "$here/fault_record.js" "$out"/expect/*.json 2>&1 || true)
    while IFS= read -r line; do
        if [[ $line =~ ^FAIL\ ([^:]+): ]]; then record_failed[${BASH_REMATCH[1]}]=$line
        elif [[ $line =~ ^PASS\ (.+)$ ]]; then record_passed[${BASH_REMATCH[1]}]=1
        fi
    done <<< "$checked"
    failed=0
    for name in "${names[@]}"; do
        log=${log_of[$name]}
        if [ -z "${row_failed[$log]:-}" ] && [ -n "${record_passed[$name]:-}" ]; then
            echo "row $name: PASS"
            continue
        fi
        failed=$((failed + 1))
        echo "row $name: FAIL ${record_failed[$name]:-}"
        [ -n "${row_failed[$log]:-}${record_failed[$name]:-}" ] || echo "    not checked: $checked"
        grep -m 1 '^FAIL' "$out/rows/$log.log" | sed 's/^/    /' || true
        sed 's/^/    /' "$out/rows/$log.log" | tail -n 40
        if [ -n "${record_failed[$name]:-}" ]; then
            echo "    --- central log"; cut -c1-300 "$out/cs/$name.log" | sed 's/^/    /' | tail -n 60
            echo "    --- OCPP log"; cut -c1-300 "$out/ocpp/$name.log" 2>/dev/null | sed 's/^/    /' | tail -n 60
        fi
    done
    [ "$failed" -eq 0 ] || { echo "FAIL: ocppj faults $table: $failed of ${#names[@]} rows"; exit 1; }
    echo "PASS: ocppj faults $table, ${#names[@]} rows"
    exit 0
fi

. "$here/ocppj_rig.sh"
IFS=: read -r _ kind arg1 arg2 <<< "$mode"
out=$OCPPJ_FAULT_OUT
ident=${mode#row:}
ident=${ident//[:,]/_}
ocpp_dir=$root/Storage/OCPPLog
# This station's lines of the central system's log, where the rig looks.
ln -s "$out/cs/$ident.log" "$root/central.log"
clog=$root/central.log
q=$root/Storage/OCPP16/TxnMsgQueue

# Waiting without a process per look: a sleep is a read that times out, and
# the logs' new lines are taken by the shell and counted by pattern.
exec {nap_fd}<> <(:)
nap() { read -r -t 0.1 -u "$nap_fd" _ || true; }
# What is counted of each log: the text matched is the key of its count.
match_central='"kind":"(start|stop|meter)"|\\"(StatusNotification|Heartbeat|BootNotification)\\"|"event":"link","state":"(down|up)"'
match_ocpp='paused at step|resumed at step|write failed|store written again|queue line cut short, set aside|damaged, set aside|Fennick FW version|link tested|link lost'
declare -A seen=() follow_fd=() follow_rest=()
take_lines() {  # take_lines SOURCE FILE: counts FILE's new whole lines by what they match of SOURCE
    local key="$1:$2" line fd
    local -n match=match_$1
    if [ -z "${follow_fd[$key]:-}" ]; then
        [ -e "$2" ] || return 0
        exec {fd}< "$2"
        follow_fd[$key]=$fd
    fi
    while :; do
        line=
        if ! IFS= read -r -u "${follow_fd[$key]}" line; then
            follow_rest[$key]+=$line
            return 0
        fi
        line=${follow_rest[$key]:-}$line
        follow_rest[$key]=
        [[ $line =~ $match ]] && seen[$1:${BASH_REMATCH[0]}]=$((${seen[$1:${BASH_REMATCH[0]}]:-0} + 1))
        [[ $line != *"paused at step"* ]] || last_pause=${line#*paused at step }
        [[ $line != *"paused at step"*": stop removed"* ]] || stops_removed=$((stops_removed + 1))
    done
}
pump() {
    local f
    take_lines central "$clog"
    for f in "$ocpp_dir"/*.csv; do take_lines ocpp "$f"; done
}
seen_n() { pump; n=${seen[$1:$2]:-0}; }  # seen_n SOURCE PATTERN: sets n
# until_holds SECONDS COMMAND...: until COMMAND holds, a look every 0.1 s;
# false once SECONDS have passed. A wait only bounds a row that fails: it
# is long, so that a loaded machine fails none.
patience=240
until_holds() {
    local until=$((EPOCHSECONDS + $1))
    until "${@:2}"; do
        [ "$EPOCHSECONDS" -lt "$until" ] || return 1
        nap
    done
}
more_than() { seen_n "$1" "$2"; [ "$n" -gt "$3" ]; }  # more_than SOURCE PATTERN COUNT
stopped() {  # stopped PID: held by SIGSTOP
    local stat
    IFS= read -r stat < "/proc/$1/stat" 2>/dev/null || return 1
    stat=${stat##*) }
    [[ ${stat%% *} == [Tt] ]]
}
ended() {  # ended PID: gone, or a zombie
    local stat
    IFS= read -r stat < "/proc/$1/stat" 2>/dev/null || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}
file_text() { text=; [ ! -e "$1" ] || IFS= read -r -d '' text < "$1" || true; }  # file_text FILE: sets text

start_station() {  # start_station PAUSE-STEPS [SETTING...]: the station, Bastide, and Tarnet's pid
    local pause=$1
    shift
    TARNET_PAUSE_AT_STEP=$pause station chargeBoxIdentity="$ident" centralSystemUrl="ws://127.0.0.1:$port/ocpp/" \
        MeterValueSampleInterval=2 MeterValuesSampledData=Energy.Active.Import.Register ClockAlignedDataInterval=0 \
        TransactionMessageAttempts=3 TransactionMessageRetryInterval=2 LocalAuthorizeOffline=1 \
        AllowOfflineTxForUnknownId=1 "$@"
    until_holds "$patience" holder Tarnet || fail "Tarnet did not start"
    tarnet=$pid
    [ "$pause" = 0 ] || pausing=1
}
# holder PROGRAM: PROGRAM runs; its pid (from its instance lock) in pid.
holder() {
    pid=
    [ ! -e "$root/var/lock/$1.lock" ] || IFS= read -r pid < "$root/var/lock/$1.lock" || true
    [ -n "$pid" ] && [ -e "/proc/$pid" ]
}
start_bastide() {
    ocpp_map
    STATION_ROOT="$root" "$root/root/Bastide" &
    extra_pids+=($!)
    until_holds "$patience" more_than central '\"StatusNotification\"' 0 || fail "no statuses at Bastide's start"
}
kill_tarnet() {  # kills Tarnet where it stands
    kill -9 "$tarnet"
    until_holds "$patience" ended "$tarnet" || fail "Tarnet did not end"
}
start_tarnet() {
    STATION_ROOT="$root" "$root/root/Tarnet" > /dev/null 2>&1 &
    tarnet=$!
    pausing=  # started without pauses
    extra_pids+=($tarnet)
}
restart_tarnet() { kill_tarnet; start_tarnet; }
# The board's power gone: the charge and every program of the station
# killed where they stand, and the shared segments with them (this row's
# own IPC namespace). What the store holds stays.
power_cut() {
    local p cut=$EPOCHSECONDS
    kill -9 "$charge_pid" 2>/dev/null || true
    for p in $(station_pids); do kill -9 "$p" 2>/dev/null || true; done
    none_left() { [ -z "$(station_pids)" ] && ended "$charge_pid"; }
    until_holds "$patience" none_left || fail "the station's programs did not end"
    ipcrm --all || fail "the segments were not removed"
    # A board boots for seconds: the station starts again in a later second
    # than the cut. The statuses it writes at its start are stamped to the
    # second, and one stamped in the second the transaction began is taken
    # for the status before it (an Available from before the charge); a
    # start within the cut's second left a transaction open for good.
    later() { [ "$EPOCHSECONDS" -gt "$cut" ]; }
    until_holds 5 later || fail "the clock did not move past the cut's second"
}
link() {  # link up|down: as the central system takes it
    seen_n central "\"event\":\"link\",\"state\":\"$1\""
    local before=$n
    echo "$1" > "$out/links/$ident"
    until_holds "$patience" more_than central "\"event\":\"link\",\"state\":\"$1\"" "$before" || fail "the link did not go $1"
    link_state=$1
}
charge() {  # charge SECONDS [CARD [ENERGY]]: ENERGY the register's Wh at the start (1000)
    STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --charge connector=2 card="${2:-ABC123}" \
        seconds="$1" energy="${3:-1000}" > "$root/charge${2:+-$2}.log" &
    charge_pid=$!
    extra_pids+=($charge_pid)
}
charge_done() {  # the charge's stationctl has ended well
    wait "$charge_pid" || fail "the charge did not run: $(< "$root/charge.log")"
    file_text "$root/charge.log"
    [[ $text =~ charged\ from\ [0-9]+\ Wh\ to\ [0-9]+\ Wh ]] || fail "no charge: $text"
    charged=${BASH_REMATCH[0]}
}
queue_empty() { [ ! -s "$q" ]; }
drained() {  # a stop processed and the queue empty
    until_holds "$patience" more_than central '"kind":"stop"' 0 || fail "no StopTransaction processed"
    until_holds "$patience" queue_empty || fail "queue not empty: $(< "$q")"
}
# pausing: the Tarnet running was started with steps to pause at, each of
# which it says ("paused at step N: what") before it stops itself, and says
# again once let on. stops_removed: its pauses at a stop's removal.
pauses=0 last_pause= pausing= stops_removed=0
held() { more_than ocpp 'paused at step' "$pauses" && stopped "$tarnet"; }
# to_step WHAT: Tarnet, held at each step, let on from step to step until it
# is held at the next step named WHAT.
to_step() {
    seen_n ocpp 'paused at step'
    ! { [ "$n" = "$pauses" ] && stopped "$tarnet"; } || kill -CONT "$tarnet"  # held at a step seen before
    while :; do
        until_holds "$patience" held || fail "Tarnet never reached a step \"$1\" (last: $last_pause)"
        seen_n ocpp 'paused at step'
        pauses=$n
        [[ $last_pause != *": $1"* ]] || return 0
        kill -CONT "$tarnet"
    done
}
# free_until COMMAND...: Tarnet let on through every step until COMMAND holds.
free_until() {
    let_on() { ! stopped "$tarnet" || kill -CONT "$tarnet"; "$@"; }
    until_holds "$patience" let_on "$@"
}
# let_go: Tarnet held no more: each pause it said has been let on. The
# pause said and not yet taken is waited for, as it stops itself after.
let_go() {
    all_resumed() {
        ! stopped "$tarnet" || kill -CONT "$tarnet"
        seen_n ocpp 'resumed at step'
        local resumed=$n
        seen_n ocpp 'paused at step'
        [ "$resumed" -ge "$n" ]
    }
    [ -z "$pausing" ] || until_holds "$patience" all_resumed || fail "Tarnet still held (last: $last_pause)"
}
# The store fails outright: a file where its folder was (nothing in it can
# be read or written), or it is back as it was.
store_gone() {
    mv "$root/Storage/OCPP16" "$root/Storage/OCPP16.away" || fail "the store did not go"
    echo "not a folder" > "$root/Storage/OCPP16"
}
store_back() {
    rm "$root/Storage/OCPP16"
    mv "$root/Storage/OCPP16.away" "$root/Storage/OCPP16" || fail "the store did not come back"
}
paused() {  # paused STEP: Tarnet held at STEP, its next pause
    until_holds "$patience" held || fail "Tarnet never reached step $1"
    pauses=$((pauses + 1))
}
# The connector used again after the restart: a card the central system
# refuses, plugged in and out. A transaction the restart wrongly believes
# open would end there with a second stop; two heartbeats after it give
# Tarnet its passes.
used_again() {
    charge 1 NOPE42
    wait "$charge_pid" || true
    file_text "$root/charge-NOPE42.log"
    [[ $text == *"card refused"* ]] || fail "the second card was not refused: $text"
    seen_n central '\"Heartbeat\"'
    until_holds "$patience" more_than central '\"Heartbeat\"' $((n + 1)) || fail "no heartbeats after the connector was used again"
    [ ! -s "$q" ] || fail "queue not empty after the connector was used again: $(< "$q")"
}
# What the record must hold (fault_record.js), and the OCPP log it reads.
expect() {  # expect GAP METERS [RECEIPT-GAP-MS [MORE-JSON]]
    cat "$ocpp_dir"/*.csv > "$out/ocpp/$ident.log" 2>/dev/null || true
    printf '{"name":"%s","log":"%s","ocppLog":"%s","charged":"%s","gap":%s,"meters":"%s","receiptGapMs":%s%s}\n' \
        "$ident" "$out/cs/$ident.log" "$out/ocpp/$ident.log" "${charged:-}" "$1" "$2" "${3:-0}" "${4:+,$4}" \
        > "$out/expect/$ident.json"
}
# The card's stop: reason Local, under the card.
card_stop='"stopReason":"Local","stopIdTag":"ABC123"'

case "$kind" in
kill)
    step=$arg1
    # The idle connector's clock-aligned values: never under a transactionId.
    start_station "$step" ClockAlignedDataInterval=5 MeterValuesAlignedData=Energy.Active.Import.Register
    start_bastide
    link_state=up
    [ "$arg2" = up ] || link down
    charge 6
    # With the link down the sends come once it is up again, after the charge.
    held_or_link_back() { held || { [ "$link_state" = down ] && ended "$charge_pid" && link up && false; }; }
    until_holds "$patience" held_or_link_back || fail "Tarnet never reached step $step"
    restart_tarnet
    charge_done
    [ "$link_state" = up ] || link up
    drained
    used_again
    expect 8 1 0 "$card_stop"
    ;;
powercut)
    # The board's power cut at the step, and the station started again as
    # at its boot. A cut before the start was queued leaves no transaction;
    # a charge the cut ended is closed with PowerLoss once the connector is
    # seen free; one closed before keeps its card's stop. What was answered
    # before the cut is on the store and goes no more; a start or a stop
    # sent, its answer come but not yet taken, goes again under its message
    # id (the answer was only in the segments): the one double a power cut
    # leaves, as a killed Fennick's does. Whether the message had left
    # before the cut, or its answer come, is the cut's timing: once or
    # twice at the central system, never more.
    step=$arg1
    start_station "$step"
    start_bastide
    charge 6
    paused "$step"
    seen_n central '\"BootNotification\"'
    boots=$n
    power_cut
    start_station 0
    start_bastide
    # The station online again before the connector is used again: a card
    # it takes while still offline is let charge (AllowOfflineTxForUnknownId)
    # and refused only by the central system, once the link is up. Online
    # is its boot answered and a status sent after it.
    until_holds "$patience" more_than central '\"BootNotification\"' "$boots" || fail "the station did not boot again"
    seen_n central '\"StatusNotification\"'
    until_holds "$patience" more_than central '\"StatusNotification\"' "$n" || fail "no status after the boot"
    if [ "$step" -le 4 ]; then
        used_again
        expect 0 0 0 '"starts":0'
    else
        drained
        used_again
        # A charge the cut ended may not have had a meter value out yet.
        case "$step" in
        "$start_sent") expect 8 0 0 '"stopReason":"PowerLoss","startsAtMost":2,"sameId":true' ;;
        "$stop_sent") expect 8 1 0 "$card_stop"',"stopsAtMost":2' ;;
        *) if [ "$step" -le "$start_removed" ]; then expect 8 0 0 '"stopReason":"PowerLoss"'
           else expect 8 1 0 "$card_stop"; fi ;;
        esac
    fi
    ;;
held)
    # The central system holds its answer to the start 20 s; Fennick is
    # killed meanwhile, and Tarnet starts it again at its next look. The
    # start goes again under its id: a central system that processes it
    # anew opens a second transaction, the first stays open for good.
    start_station 0
    start_bastide
    charge 6
    until_holds "$patience" more_than central '"kind":"start"' 0 || fail "no StartTransaction processed"
    holder Fennick || fail "no Fennick"
    kill -9 "$pid"
    charge_done
    until_holds "$patience" more_than central '"kind":"stop"' 0 || fail "no StopTransaction processed"
    drained
    if [ "$arg1" = anew ]; then expect 8 1 0 '"starts":2,"sameId":true'; else expect 8 1; fi
    ;;
unread)
    # The station reads the answer to its card only once Tarnet, killed
    # right after giving it, has started again: the answer is still there.
    start_station 3,4
    start_bastide
    charge 6
    paused 3
    kill -STOP "$charge_pid"
    kill -CONT "$tarnet"
    paused 4
    seen_n ocpp 'Fennick FW version'
    before=$n
    restart_tarnet
    until_holds "$patience" more_than ocpp 'Fennick FW version' "$before" || fail "Tarnet did not start again"
    kill -CONT "$charge_pid"
    charge_done
    drained
    used_again
    expect 8 1 0 "$card_stop"
    ;;
rokill)
    # Read-only from before the card until the stop reached the central
    # system; Tarnet killed at the step and started again on it.
    step=$arg1
    mkdir -p "$root/Storage/OCPP16"
    mount -t tmpfs -o size=1m tmpfs "$root/Storage/OCPP16" || fail "tmpfs"
    store_mount="$root/Storage/OCPP16"
    start_station "$step"
    start_bastide
    mount -o remount,ro "$store_mount" || fail "read-only remount"
    charge 6
    paused "$step"
    restart_tarnet
    charge_done
    until_holds "$patience" more_than central '"kind":"stop"' 0 || fail "no StopTransaction processed"
    mount -o remount,rw "$store_mount" || fail "writable remount"
    until_holds "$patience" more_than ocpp 'store written again' 0 || fail "the alarm never cleared"
    drained
    used_again
    expect 8 1 0 "$card_stop"
    ;;
cut)
    # The file cut at each offset in turn while Tarnet is down, and Tarnet
    # started on it: the file is set aside and said, and written whole
    # again. A running charge's records, or LastStop of a charge closed
    # with the link down.
    file=$arg1
    case "$file" in
    StoreOffTxnID) path=$root/Storage/OCPP16/OffTxnID ;;
    TxnAnswer) path=$root/Storage/OCPP16/TxnAnswer ;;
    *) path=$root/Storage/OCPP16/Cnntr2/$file ;;
    esac
    if [ "$file" = LastStop ]; then
        start_station 0
        start_bastide
        link down
        charge 6
        charge_done
        last_queued_is_stop() { file_text "$q"; text=${text%$'\n'}; [[ ${text##*$'\n'} == 2:* ]]; }
        until_holds "$patience" last_queued_is_stop || fail "no stop queued"
    else
        start_station "$start_removed"
        start_bastide
        charge 600
        paused "$start_removed"
    fi
    # Set aside (said), then written over: the cut stays in place until its
    # value replaces it, and a cut may end in a line feed.
    whole_again() {
        more_than ocpp 'damaged, set aside' "$before" && file_text "$path" && [ "${text: -1}" = $'\n' ] &&
            [ "$text" != "$cut" ]
    }
    # Killed and started again at each offset: from the first kill to the
    # start on the whole records Tarnet is the row's, not the charge's (a
    # span of its own to the record, as a pause is).
    killed_from=$EPOCHSECONDS
    for ((o = 0; ; ++o)); do
        kill_tarnet
        file_text "$path"
        [ -n "$text" ] || fail "no $file to cut"
        if [ "$o" -ge "${#text}" ]; then
            seen_n central '"kind":"meter"'
            meters_then=$n
            start_tarnet
            killed_to=$EPOCHSECONDS
            break
        fi
        cut=${text:0:o}
        printf '%s' "$cut" > "$path"
        seen_n ocpp 'damaged, set aside'
        before=$n
        start_tarnet
        until_holds "$patience" whole_again || fail "$file cut to $o bytes was not set aside and written again"
    done
    if [ "$file" = LastStop ]; then
        link up
    else
        # The charge ends once the Tarnet started last has made its pass (a
        # meter value of its own): on a loaded machine a charge ended at
        # once could end before it read the records back.
        until_holds "$patience" more_than central '"kind":"meter"' "$meters_then" ||
            fail "no meter value from the Tarnet started on the whole records"
        kill -USR1 "$charge_pid"
        charge_done
    fi
    drained
    used_again
    expect 30 1 0 "$card_stop,\"heldSpans\":[[$killed_from,$killed_to]]"
    ;;
store)
    step=$arg1 back=$arg2
    mkdir -p "$root/Storage/OCPP16"
    mount -t tmpfs -o size=1m tmpfs "$root/Storage/OCPP16" || fail "tmpfs"
    store_mount="$root/Storage/OCPP16"
    case "$back" in
    answer) start_station "$step,$start_sent" ;;
    stopsent) start_station "$step,$stop_sent" ;;
    *) start_station "$step" ;;
    esac
    start_bastide
    # Long enough for a meter value to go out while the store fails.
    charge 12
    paused "$step"
    mount -o remount,ro "$store_mount" || fail "read-only remount"
    seen_n central '"kind":"meter"'
    meters_then=$n
    kill -CONT "$tarnet"
    case "$back" in
    answer | stopsent) paused "$back" ;;
    mid)
        until_holds "$patience" more_than central '"kind":"meter"' "$meters_then" || fail "no meter value while the store failed"
        ended "$charge_pid" && fail "the charge ended before the store came back"
        ;;
    after)
        until_holds "$patience" eval 'ended "$charge_pid" && more_than central "\"kind\":\"stop\"" 0' ||
            fail "the charge did not end while the store failed"
        ;;
    esac
    mount -o remount,rw "$store_mount" || fail "writable remount"
    ! stopped "$tarnet" || kill -CONT "$tarnet"
    # Once the store took everything again the alarm clears; a restart then
    # finds the charge's record whole.
    if more_than ocpp 'write failed' 0; then
        until_holds "$patience" more_than ocpp 'store written again' 0 || fail "the alarm never cleared"
    fi
    restart_tarnet
    charge_done
    drained
    used_again
    expect 10 1
    ;;
gone)
    # Tarnet held at each of its first steps and let on by the row; meter
    # values each minute, so that the starts and stops are the lines that
    # move. With the link down: charge A closed into the store (its close
    # ends with the removal of its IdTag), then, but in the reverse, the
    # store gone and charge B closed into memory.
    start_station "$(seq -s, 1 60)" MeterValueSampleInterval=60
    start_bastide
    link down
    charges=()
    charge 6
    to_step "IdTag removed"
    kill -CONT "$tarnet"
    charge_done
    charges+=("\"$charged\"")
    if [ "$arg1" = reverse ]; then
        # The store goes while the start read from its file waits for its
        # answer, and comes back once the answer was taken.
        link up
        to_step "start sent"
        store_gone
        to_step "start removed"
        store_back
    else
        store_gone
        charge 6 "" 3000  # a register of its own: each stop tells its charge
        to_step "IdTag removed"
        kill -CONT "$tarnet"
        charge_done
        charges+=("\"$charged\"")
        more_than ocpp 'write failed' 0 || fail "no write failed with the store gone"
        case "$arg1" in
        link)
            store_back
            free_until more_than ocpp 'store written again' 0 || fail "the store's alarm never cleared"
            link up
            ;;
        sent | answered)
            link up
            to_step "start $arg1"
            store_back
            ;;
        restart)
            # Killed with the first answer taken and its line not yet
            # removed; the new run starts with the store still gone.
            link up
            to_step "start answered"
            seen_n ocpp 'Fennick FW version'
            restart_tarnet
            until_holds "$patience" more_than ocpp 'Fennick FW version' "$n" || fail "Tarnet did not start again"
            store_back
            ;;
        esac
    fi
    [ "$link_state" = up ] || link up
    # Every stop processed and the queue empty; a Tarnet that pauses removes
    # a stop's line before its pause there, so its last pause is awaited too
    # (let on before it, it would stop itself for good after the row).
    stops_done() {
        seen_n central '"kind":"stop"'
        [ "$n" -ge "${#charges[@]}" ] && queue_empty && { [ -z "$pausing" ] || [ "$stops_removed" -ge "${#charges[@]}" ]; }
    }
    free_until stops_done || fail "not every stop went out, or the queue is not empty: $(cat "$q" 2>&1)"
    let_go
    used_again
    expect 0 0 0 "\"charges\":[$(IFS=,; echo "${charges[*]}")]"
    ;;
clock)
    start_station 0 MeterValueSampleInterval=3
    start_bastide
    charge 24
    until_holds "$patience" more_than central '"kind":"meter"' 0 || fail "no meter values before the step"
    echo "$arg1" > "$root/clock-offset"
    charge_done
    drained
    # By the central system's receipt: every 3 s, never 10 s without.
    expect 0 6 10000
    ;;
late)
    # The central system answers the charge's first start (or stop) arg2
    # seconds late, the link up all the while: the message waits for its
    # answer, never goes twice, and the late answer is the one taken. No
    # pings of the websocket's own: the link is tested by the wait alone.
    start_station 0 WebSocketPingInterval=0
    start_bastide
    charge 6
    charge_done
    drained
    seen_n central '"kind":"start"'
    [ "$n" = 1 ] || fail "$n StartTransactions processed"
    # The link was tested while the answer was awaited, and it held.
    seen_n ocpp 'link tested'
    [ "$n" -ge $((arg2 / 30)) ] || fail "the link was tested $n times in $arg2 s"
    ! more_than ocpp 'link lost' 0 || fail "the link was taken for lost"
    used_again
    expect 8 1 0 "$card_stop,\"late\":\"$arg1\""
    ;;
tornsnap)
    start_station 0
    start_bastide
    link down
    charge 5
    charge_done
    last_queued_is_stop() { file_text "$q"; text=${text%$'\n'}; [[ ${text##*$'\n'} == 2:* ]]; }
    until_holds "$patience" last_queued_is_stop || fail "no stop queued"
    for p in $(station_pids Tarnet) $(station_pids Fennick); do kill -9 "$p"; done
    grep -q '^3:' "$q" || fail "no meter values queued"
    cp -a "$root/Storage/OCPP16" "$OCPPJ_FAULT_SNAPSHOT/store"
    echo "$charged" > "$OCPPJ_FAULT_SNAPSHOT/charged"
    cat "$q"
    ;;
torn)
    # Offsets one after another in this root, each a station of its own
    # (its identity, an IPC namespace of its own, its own OCPP log) started
    # on the snapshot's store with the queue cut to that length.
    IFS=, read -ra offsets <<< "$arg1"
    file_text "$OCPPJ_FAULT_SNAPSHOT/store/TxnMsgQueue"
    whole=$text
    file_text "$OCPPJ_FAULT_SNAPSHOT/charged"
    charged=${text%$'\n'}
    fail() {
        echo "FAIL: $ident: $*"
        echo "--- central log"; cut -c1-400 "$clog" 2>/dev/null || true
        echo "--- OCPP log"; cat "$ocpp_dir"/* 2>/dev/null | cut -c1-400 || true
        exit 1
    }
    for o in "${offsets[@]}"; do
        ident=torn_$o
        clog=$out/cs/$ident.log
        ocpp_dir=$root/Storage/OCPPLog-$o
        for fd in "${follow_fd[@]}"; do exec {fd}<&-; done
        follow_fd=() follow_rest=() seen=()
        rm -rf "$root/Storage/OCPP16"
        cp -a "$OCPPJ_FAULT_SNAPSHOT/store" "$root/Storage/OCPP16"
        # The tear. The meter lines left whole go out, each once; a line cut
        # short goes aside with a log line, and a stop lost so is queued
        # again from the connector's record.
        text=${whole:0:o}
        printf '%s' "$text" > "$q"
        torn=0
        [ -z "$text" ] || [ "${text: -1}" = $'\n' ] || torn=1
        meters=0
        while IFS= read -r line; do [[ $line != 3:* ]] || meters=$((meters + 1)); done <<< "$text"
        [ "$torn" = 0 ] || [[ ${text##*$'\n'} != 3:* ]] || meters=$((meters - 1))
        STATION_ROOT="$root" unshare --ipc $STATION_EXEC_PREFIX "$build/bin/stationctl" --ocpp "$src/sim/ocpp-profile.conf" \
            storagePath=/Storage/OCPP16/ ocppLogDir="/Storage/OCPPLog-$o/" caCertPath=/Storage/ca.pem \
            chargeBoxIdentity="$ident" centralSystemUrl="ws://127.0.0.1:$port/ocpp/" MeterValueSampleInterval=2 \
            MeterValuesSampledData=Energy.Active.Import.Register ClockAlignedDataInterval=0 \
            TransactionMessageAttempts=3 TransactionMessageRetryInterval=2 > /dev/null
        drained
        if [ "$torn" = 1 ]; then
            more_than ocpp 'queue line cut short, set aside' 0 || fail "the torn line was not set aside with a log line"
        fi
        # The gap: a meter value cut away leaves twice the interval.
        expect 8 "=$meters"
        for program in Tarnet Fennick; do
            holder "$program" || continue
            kill -9 "$pid"
            until_holds "$patience" ended "$pid" || fail "$program did not end"
            : > "$root/var/lock/$program.lock"
        done
    done
    ;;
tornstart)
    # The charge's start queued and StartTime written, nothing else in the
    # queue; the power goes with the queue's last line torn.
    start_station 6
    start_bastide
    charge 6
    paused 6
    file_text "$q"
    [[ $text == 1:*$'\n' && ${text%$'\n'} != *$'\n'* ]] || fail "the queue holds more than the start: $text"
    truncate -s "$arg1" "$q"
    restart_tarnet
    charge_done
    drained
    if [ "$arg1" -gt 0 ] && [ "$arg1" -lt "${#text}" ]; then
        more_than ocpp 'queue line cut short, set aside' 0 || fail "the torn start was not set aside with a log line"
    fi
    expect 8 2
    ;;
*) fail "unknown row $mode" ;;
esac
echo "PASS: ocppj fault row $mode"
