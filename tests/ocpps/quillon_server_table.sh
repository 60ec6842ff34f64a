#!/usr/bin/env bash
# Quillon's SOAP server under hostile clients, one row of a table: each row
# one kind of client, sending as attackers send, crossed with the real calls
# of a central system: plain calls whose body follows their head by 300 ms,
# calls trickled in five writes over 2 s (their head whole only after
# 1.5 s, longer than a silent connection's grace; in the silent row nine
# writes over 4 s, the head whole after 3.5 s, longer than a place lasts
# when the row's clients take every place and come fast, 2-3 s at 30 a
# second; one that the machine held off until its request was whole only
# past the admission's limit is refused by it, and the row says so), a
# Node soap
# call and a whole 720-kB SendLocalList of 3,000 cards over plain HTTP;
# then, with byte 514 switched to TLS and the same clients speaking TLS,
# Node soap calls over a relay with a 300-ms round trip and the trickled
# calls over TLS. Each
# row checks that every real call is answered 200 within its bound, that
# the whole requests of a burst are each answered (200, or 503 with
# Retry-After), never closed in silence, and that the server process's
# peak (VmHWM) stays below 64 MB.
#
#   heads2, heads10, heads30
#                    64 connections whose heads stay partial, one more byte
#                    every 500, 100 or 33 ms (2, 10 or 30 a second), and 5
#                    new such connections a second;
#   silent           30 new silent connections a second (no byte at all:
#                    over TLS not even a ClientHello);
#   burst64 ... burst500
#                    64, 100, 150 or 500 clients sending a whole
#                    GetLocalListVersion at once;
#   bodies           3 heads announcing 16 MB and 62 announcing 262,000
#                    bytes, their bodies trickling a byte every 8 s;
#   noread           28 clients sending a 145-kB GetConfiguration naming a
#                    known key 4,400 times (an answer of 1.04 MB) that never
#                    read it, beside a 16.4-MB GetConfiguration (plain
#                    HTTP only), over a loopback with Ethernet's MTU;
#   hello            (TLS only) 7 new connections a second trickling a TLS
#                    ClientHello, a byte every 100 ms;
#   room             12 new connections a second whose heads announce a
#                    1-MB body that finds no room (over TLS each after its
#                    handshake), beside two plain bodies of 10.45 MB paced at
#                    80 kB a second that keep the shared room full; the
#                    real calls once 200 such heads came, the 720-kB list
#                    not among them (it finds no room either);
#   partials         12 new connections a second whose heads stay partial,
#                    no byte after the first piece (over TLS each after its
#                    handshake);
#   tlsstall         (TLS only) 12 new connections a second whose handshake
#                    ends 4.5 s after the connection (its second flight
#                    held back, just under the handshake's own deadline),
#                    then a partial head that stalls;
#                    each of these connections answered 408 and closed
#                    within the admission deadline (with room for a busy
#                    machine), none closed unanswered.
#
#   quillon_server_table.sh BUILD ROW [nopeak]
# nopeak: the peak is not checked (a sanitizer's shadow memory is not the
# program's).
set -euo pipefail
. "$(dirname "$0")/quillon_env.sh"
row=$2
check_peak=yes
[ "${3:-}" != nopeak ] || check_peak=no
helpers=()
keep=()  # clients that last the whole row, ended at its end
raw_bg() {  # raw_bg OUT ARGS...: a raw client in the background, its pid kept
    local out=$1
    shift
    /usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 "$@" > "$out" &
    helpers+=($!)
}
end_helpers() { local p; for p in "${helpers[@]}"; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done; helpers=(); }
trap 'end_helpers; helpers=("${keep[@]}"); end_helpers; cleanup' EXIT
# What the server did to the hostile clients, once they are ended.
tell_hostile() {
    end_helpers
    local f
    for f in "$root"/hostile*.json; do [ ! -e "$f" ] || echo "     $row $1: the hostile clients: $(tail -1 "$f")"; done
    # A connection that has begun its request keeps its place until its
    # deadline: each partial head is refused with 408, none is closed
    # unanswered as a silent connection giving way is.
    if [[ $row == heads* && $1 == plain ]]; then
        statuses "$root/hostile.json" | grep -q '"408":' || fail "$row: no partial head refused with 408: $(tail -1 "$root/hostile.json")"
        ! statuses "$root/hostile.json" | grep -q '"closed":' ||
            fail "$row: partial heads closed unanswered: $(tail -1 "$root/hostile.json")"
    fi
    # A stalling client never begins a real request: each hears its 408
    # within the admission deadline of its connection, and is closed at
    # most the 2 s a refusal is read off later (the bounds leave a second
    # and a half for a busy machine); none is closed unanswered. The
    # deadline counts from the server's accept: while every place is
    # taken a new connection waits in the kernel's back-log, for as long
    # as the places take to free, and that wait is the client's, not the
    # server's; the client times each connection from when it saw the
    # server take it, less the time the server waited for a processor
    # meanwhile (a machine that holds the server off delays its answer,
    # not its deadline). A client the machine held off past the server's
    # limit for its handshake, or until the server had closed it as silent,
    # says so.
    if [[ $row == partials || $row == tlsstall ]]; then
        local last reply_ms closed_ms
        last=$(tail -1 "$root/hostile.json")
        reply_ms=$(field slowest_reply_after_accept_ms "$last") closed_ms=$(field longest_after_accept_ms "$last")
        statuses "$root/hostile.json" | grep -q '"408":' || fail "$row: no stalling client refused with 408: $last"
        ! statuses "$root/hostile.json" | grep -o '"[^"]*":[0-9]' | grep -vqE '^"(408|handshake past its limit|closed before its first byte)":' ||
            fail "$row: stalling clients not refused with 408: $last"
        [ "${reply_ms//[^0-9]/}" -le 6500 ] || fail "$row: a 408 later than 6.5 s after its accept: $last"
        [ "${closed_ms//[^0-9]/}" -le 8500 ] || fail "$row: a stalling client closed later than 8.5 s after its accept: $last"
    fi
    rm -f "$root"/hostile*.json
}

# The loopback's 64-kB segments let the kernel take a whole answer of a
# client that never reads; with Ethernet's segments it takes what it would
# on the station's network (a few tens of kB) and the server holds the rest.
[ "$row" != noread ] || ip link set lo mtu 1500
start_quillon_server
# The stalling clients time the server less the time it waited for a processor.
export QUILLON_SERVER_PID=$server

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$src/tests/ocpps /usr/bin/python3 - "$root" <<'PY'
import sys
from soap_requests import Requests
r = Requests(sys.argv[1], "7d2e0c1b-0002-4b7f-8c3d-")
r.post("glv", "GetLocalListVersion", "<cp:getLocalListVersionRequest/>")
r.send_list("list3000", 30, 3000, "W")
# A known key 4,400 times in 145 kB (its elements in the default
# namespace), answered in 1.04 MB.
r.post("known4400", "GetConfiguration", '<getConfigurationRequest xmlns="urn://Ocpp/Cp/2012/06/">%s'
       '</getConfigurationRequest>' % ("<key>MeterValuesSampledData</key>" * 4400))
r.unknown_keys("keys24999", 24999, 640)
PY

(cd "$root" && openssl req -x509 -newkey rsa:2048 -nodes -keyout cp.key -out cp.pem -days 2 -subj /CN=127.0.0.1 \
    -addext 'subjectAltName=IP:127.0.0.1' 2> /dev/null) || fail "openssl"
cat "$root/cp.key" "$root/cp.pem" > "$root/Storage/[OCPP15S]ServerKeyCert.pem"
chmod 0600 "$root/Storage/[OCPP15S]ServerKeyCert.pem"

peak() { awk '/^VmHWM/ {print $2}' "/proc/$server/status"; }
# The server's own established connections on port 8080.
server_holds() { [ "$(ss -Htn state established '( sport = :8080 )' | wc -l)" -ge "$1" ]; }
statuses() { grep -o '"statuses":{[^}]*}' "$1"; }

# The hostile clients of the row, started in the background: what the row
# sends, over TLS when the first argument is tls. Returns once they hold
# what they hold (or at once for a burst, which runs beside the calls).
burst_out=
hostile() {
    local tls=${1:-} seconds=90
    case $row in
    heads2) raw_bg "$root/hostile.json" hold head 64 5 500 $seconds $tls ;;
    heads10) raw_bg "$root/hostile.json" hold head 64 5 100 $seconds $tls ;;
    heads30) raw_bg "$root/hostile.json" hold head 64 5 33 $seconds $tls ;;
    silent) raw_bg "$root/hostile.json" hold silent 0 30 0 $seconds $tls ;;
    burst*)
        burst_out=$root/burst-${tls:-plain}.json
        raw_bg "$burst_out" rush "${row#burst}" "$root/glv.req" $tls
        return ;;
    bodies)
        raw_bg "$root/hostile.json" hold body:16000000 3 0 8000 $seconds $tls
        raw_bg "$root/hostile2.json" hold body:262000 62 0 8000 $seconds $tls ;;
    noread) raw_bg "$root/hostile.json" hold "noread:$root/known4400.req" 28 0 0 $seconds $tls ;;
    hello) raw_bg "$root/hostile.json" hold hello 0 7 100 $seconds ;;
    partials) raw_bg "$root/hostile.json" hold head 0 12 1000000 $seconds $tls ;;
    tlsstall) raw_bg "$root/hostile.json" hold head 0 12 1000000 $seconds tls:4500 ;;
    room)
        if [ -z "$tls" ]; then
            # Plain bodies keeping pace, over both halves of the row: they
            # hold all of the shared room but 200 kB until the row ends.
            local i
            for i in 1 2; do raw_bg "$root/paced$i.json" slow 300 10450000 0.1 8000; keep+=("${helpers[-1]}"); unset 'helpers[-1]'; done
            paced_read() {
                ss -Htin state established '( sport = :8080 )' | awk 'NR % 2 == 1 { q = $1 }
                    NR % 2 == 0 && q < 30000 && match($0, /data_segs_in:[0-9]+/) && substr($0, RSTART + 13, RLENGTH - 13) + 0 >= 8 { n++ }
                    END { exit !(n >= 2) }'
            }
            until_true 60 paced_read || fail "the paced bodies were not read"
        fi
        raw_bg "$root/hostile.json" hold body:1000000 0 12 8000 $seconds $tls ;;
    *) fail "no row $row" ;;
    esac
    until_true 60 grep -q holding "$root/hostile.json" || fail "the hostile clients did not start"
    # The real calls come once the clients hold what they can: the first
    # connections past their deadlines and new ones in their places.
    opened() { grep -q "\"opened\":$1}" "$root/hostile.json"; }
    case $row in
        heads*) until_true 60 opened 100 || fail "the hostile clients did not go on" ;;
        silent) until_true 60 opened 130 || fail "the silent connections did not go on" ;;
        bodies) until_true 60 grep -q holding "$root/hostile2.json" || fail "the hostile bodies did not start" ;;
        hello) until_true 60 opened 90 || fail "the trickled handshakes did not go on" ;;
        room | partials | tlsstall) until_true 60 opened 200 || fail "the stalling clients did not go on" ;;
        noread)
            # The large request goes once the server holds 16 answers
            # unread at once: connections of the server with bytes unsent.
            unread_answers() { [ "$(ss -Htn '( sport = :8080 )' | awk '$3 > 0' | wc -l)" -ge 16 ]; }
            until_true 60 unread_answers || fail "the server does not hold 16 unread answers at once"
            # Beside them, over plain HTTP, the 16.4-MB request.
            [ -n "$tls" ] || raw_bg "$root/big.json" send "$root/keys24999.req" ;;
    esac
}

# One real call, in the background: its JSON line in OUT, how it ended in
# OUT.rc.
real_bg() {
    local out=$1
    shift
    ( "$@" > "$out" 2>&1 && echo ok > "$out.rc" || echo "failed $?" > "$out.rc" ) &
    helpers+=($!)
}
# The trickled calls: seconds and writes. In the silent row a place lasts
# 2-3 s: there the head stays partial 3.5 s, longer than that; elsewhere
# 1.5 s, so that in the rows whose clients keep every place taken at the
# rate the admission bears (tlsstall) the longer calls do not tip it.
trickle="2 5"
[ "$row" != silent ] || trickle="4 9"
# How long after its accept a connection that has not begun a real request
# keeps its place while others wait for one (the server's own limit).
admit_limit_ms=5000
# Waits for the real calls OUT...; each answered 200 within BOUND ms of its
# start as the client took it, before its connection: the time a central
# system waits, not the client program's own start on a busy machine.
expect_answered() {
    local bound=$1 what=$2 out rec ms slowest=0 hs handshake= whole answered=0
    shift 2
    for out in "$@"; do
        until_true 180 test -s "$out.rc" || fail "$what: $(basename "$out") not ended"
        rec=$(cat "$out")
        case $what in
            node*) grep -q '^ok' "$out.rc" || fail "$what: $(basename "$out"): $(head -c 600 "$out")"
                   ms=$(field ms "$(tail -n 1 "$out")") ;;
            *) if [ "$(field status "$rec")" != 200 ]; then
                   # A trickle that the machine held off until its request
                   # was whole only past the admission's limit, counted
                   # from its connect (the server's accept is no earlier),
                   # is refused by the rule this row checks: a 408 then is
                   # no fault of the server.
                   # Not whole when the server closed it counts as whole
                   # no sooner than that close.
                   whole=$(field whole_ms "$rec" || true)
                   [ -n "$whole" ] || whole=$(field closed_ms "$rec" || true)
                   if [[ $what == *trickled* && $(field status "$rec") == 408 && ${whole:-0} -ge $admit_limit_ms ]]; then
                       echo "     $row: $what: $(basename "$out") held off by the machine, its request not whole until $whole ms after its connect: refused with 408 by the admission's limit"
                       continue
                   fi
                   fail "$what: $(basename "$out"): $(head -c 600 "$out")"
               fi
               ms=$(field reply_ms "$rec") ;;
        esac
        answered=$((answered + 1))
        [ -n "$ms" ] || fail "$what: $(basename "$out") gave no time: $(head -c 600 "$out")"
        [ "$ms" -le "$bound" ] || fail "$what: $(basename "$out") answered after $ms ms, past its bound of $bound ms"
        [ "$ms" -le "$slowest" ] || slowest=$ms
        hs=$(field handshake_ms "$rec" || true)
        [ -z "$hs" ] || [ "${handshake:-0}" -ge "$hs" ] || handshake=$hs
    done
    echo "ok   $row: $what, $answered answered 200, the slowest after $slowest ms${handshake:+ (the slowest handshake $handshake ms)}"
}
# What the kernel did to the connections of the row's namespace so far:
# its back-log full, connections reset or timed out.
kernel_counts() {
    echo "the kernel's counts: $(nstat -asz 2> /dev/null |
        awk '/Listen|ReqQ|Abort|Reset|Timeouts|SynRetrans/ && $2 > 0 { printf "%s%s %s", n++ ? ", " : "", $1, $2 }')"
}
# What the server said of the connections it refused or closed, each kind
# once with its count.
server_said() {
    echo "the server's words: $(grep -h 'ReceiveThread:\(request refused\|connection closed\)' "$root"/Storage/SystemLog/* 2> /dev/null |
        sed 's/^.*ReceiveThread://; s/[0-9][0-9.]* s/N s/g' | sort | uniq -c | awk '{ $1 = $1 "x"; print }' | paste -sd ';')"
}
# The burst's own requests: each answered, none closed without a reply.
expect_burst() {
    local out=$1
    until_true 180 grep -q statuses "$out" || fail "the burst did not end"
    # Every key a status of an answer: 200, or 503 for one that found no turn;
    # or a client that the machine held off past the server's grace before
    # its first byte, whose connection the server closed as silent; or one
    # whose first bytes the server's TCP never took (dropped while the
    # back-log overflowed, then retried by the client's TCP ever later),
    # closed by the server past its 5-s deadline for a first byte: the
    # server never had its request.
    if statuses "$out" | grep -o '"[^"]*":[0-9]' | grep -vqE '^"(200|503|given way unsent|closed unreached)":'; then
        fail "$row: burst requests not answered: $(statuses "$out"); $(grep -o '"lost":\[.*\]' "$out"); $(kernel_counts); $(server_said)"
    fi
    echo "ok   $row: every request of the burst answered: $(statuses "$out"); $(kernel_counts)"
}

# --- Plain HTTP: three calls with their body 300 ms after their head, a
# Node soap call and the 720-kB list, side by side, among the clients.
if [ "$row" != hello ] && [ "$row" != tlsstall ]; then
    hostile
    for i in 1 2 3; do
        real_bg "$root/split$i" /usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 split "$root/glv.req" 300
        real_bg "$root/trickle$i" /usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 trickle "$root/glv.req" $trickle
    done
    real_bg "$root/node" timeout 120 node "$src/sim/central15/calls.js" --url "http://127.0.0.1:8080/ChargeBox/OCPP15" \
        '{"op":"GetLocalListVersion"}'
    [ "$row" = room ] || real_bg "$root/list" /usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 send "$root/list3000.req"
    expect_answered 20000 "plain calls" "$root/split1" "$root/split2" "$root/split3"
    expect_answered 20000 "plain calls trickled over ${trickle%% *} s" "$root/trickle1" "$root/trickle2" "$root/trickle3"
    expect_answered 20000 "node call" "$root/node"
    if [ "$row" != room ]; then
        expect_answered 30000 "the 720-kB SendLocalList" "$root/list"
        grep -q '<ns1:status>Accepted</ns1:status>' "$root/list" || fail "the list was not accepted: $(head -c 600 "$root/list")"
        check "$row: the list stored" "$(r 7301 s32le)/$(grep -c '^W' "$root/Storage/OCPPLocalList")" 30/3000
    fi
    [ -z "$burst_out" ] || expect_burst "$burst_out"
    if [ "$row" = noread ]; then
        # A fault (its answer would pass 1 MB), or 503 if it found no room.
        until_true 120 grep -q closed_ms "$root/big.json" || fail "the 16.4-MB request not answered"
        case $(field status "$(cat "$root/big.json")") in
            500) grep -q 'answer would be longer than' "$root/big.json" || fail "the 16.4-MB request: $(head -c 600 "$root/big.json")" ;;
            503) grep -q 'Retry-After' "$root/big.json" || fail "the 16.4-MB request: 503 without Retry-After" ;;
            *) fail "the 16.4-MB request: $(head -c 600 "$root/big.json")" ;;
        esac
        echo "ok   $row: the 16.4-MB request answered $(field status "$(cat "$root/big.json")") after $(field closed_ms "$(cat "$root/big.json")") ms"
    fi
    tell_hostile plain
    rm -f "$root"/*.rc
fi

# --- TLS over a 300-ms round trip: the same clients speaking TLS (a
# handshake that trickles for the row of its own), three Node soap calls
# through a relay that holds every piece 150 ms each way.
t write SHRMEM_OCPP_MODE 1
burst_out=
hostile tls
raw_bg "$root/proxy.json" proxy 18080 150
until_true 60 grep -q listening "$root/proxy.json" || fail "the relay did not start"
for i in 1 2 3; do
    real_bg "$root/tls$i" timeout 120 node "$src/sim/central15/calls.js" --url "https://127.0.0.1:18080/ChargeBox/OCPP15" \
        --ca "$root/cp.pem" '{"op":"GetLocalListVersion"}'
    real_bg "$root/tlstrickle$i" /usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 trickle "$root/glv.req" $trickle tls
done
expect_answered 30000 "node calls over TLS with a 300-ms round trip" "$root/tls1" "$root/tls2" "$root/tls3"
expect_answered 30000 "calls trickled over ${trickle%% *} s over TLS" "$root/tlstrickle1" "$root/tlstrickle2" "$root/tlstrickle3"
[ -z "$burst_out" ] || expect_burst "$burst_out"
tell_hostile tls
t write SHRMEM_OCPP_MODE 0

if [ "$check_peak" = yes ]; then
    check "$row: the server's peak below 64 MB ($(peak) kB)" "$(($(peak) < 65536))" 1
else
    echo "     $row: the server's peak $(peak) kB (not checked here)"
fi
echo "PASS"
