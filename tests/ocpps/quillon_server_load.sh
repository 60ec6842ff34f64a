#!/usr/bin/env bash
# Quillon's SOAP server with many clients at once, as its own processes in a
# private IPC and network namespace, raw clients (tests/ocpps/raw_client.py)
# beside the central system's Node soap client. Every request that arrives
# whole is answered within its bounds:
#  burst   9, 16 and 50 clients each sending a whole GetLocalListVersion at
#          once: every one answered;
#  flood   30 new silent connections a second: calls whose body follows
#          their head by 300 ms, and TLS calls over a 300-ms round trip, all
#          answered;
#  large   a 720-kB SendLocalList of 3,000 cards sent whole while a 16-MB
#          body comes in at 80 kB a second (a pace the server keeps it for,
#          given up with 408 once it stops) and while a 3.3-MB list is sent
#          over 8 s: each finds its room beside the large body's and is
#          answered while that one still comes, and the list read whole
#          last stands; then the shared room held by its own bound: five
#          paced bodies that take all of its 20 MiB but 200,000 bytes are
#          each read, a request needing those 200,000 bytes is answered at
#          once, one needing a byte more stays in the kernel, unread, until
#          a body's room frees;
#  hung    the main process stopped for 35 s under five requests, two of
#          them still arriving in pieces: each answered and carried out once
#          it goes on; stopped for good, each
#          request gets a fault or 503 within the command's bound, never 408,
#          and nothing of them is carried out, SendLocalList least of all;
#  late    the server held 6 s on its way back from a wait for its
#          connections (strace delays the return of its poll, as a busy
#          machine holds a process off the processor), while the bodies of
#          three calls come whose heads it had read: each answered 200,
#          none refused as late (408) for bytes it sent in time;
#  memory  the server process's peak (VmHWM) below 64 MB for a 16.4-MB
#          GetConfiguration of 24,999 unknown keys, 2,000 keys of 8,000
#          characters (both answered with a fault: each key would come back,
#          past the answer's bound), and such a request beside 60 others of
#          256 kB, all answered.
#   quillon_server_load.sh BUILD SECTION...
set -euo pipefail
. "$(dirname "$0")/quillon_env.sh"
# raw_bg OUT ARGS...: a raw client in the background, what it prints in OUT,
# its own pid kept to be ended.
helpers=()
raw_bg() {
    local out=$1
    shift
    /usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 "$@" > "$out" &
    helpers+=($!)
}
sections=${*:2}
cleanup_helpers() { for p in "${helpers[@]}"; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done; }
trap 'cleanup_helpers; kill -CONT "$quillon" 2> /dev/null || true; cleanup' EXIT

start_quillon_server

# The requests, each a whole POST in a file of its own.
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$src/tests/ocpps /usr/bin/python3 - "$root" <<'PY'
import sys
from soap_requests import ENV, Requests
r = Requests(sys.argv[1])
post, send_list = r.post, r.send_list
def get_conf(name, keys, length):
    r.unknown_keys(name, keys, length)
post("glv", "GetLocalListVersion", "<cp:getLocalListVersionRequest/>")
post("change7", "ChangeConfiguration", "<cp:changeConfigurationRequest><cp:key>MaxOutputPower</cp:key>"
     "<cp:value>7</cp:value></cp:changeConfigurationRequest>")
post("change9", "ChangeConfiguration", "<cp:changeConfigurationRequest><cp:key>MaxOutputPower</cp:key>"
     "<cp:value>9</cp:value></cp:changeConfigurationRequest>")
post("unlock", "UnlockConnector", "<cp:unlockConnectorRequest><cp:connectorId>1</cp:connectorId></cp:unlockConnectorRequest>")
send_list("list3000", 30, 3000, "W")
send_list("list2m", 20, 14000, "M")
send_list("list50", 50, 2, "H")
send_list("list60", 60, 3, "S")
get_conf("keys24999", 24999, 640)
get_conf("keys2000", 2000, 8000)
get_conf("keys1400", 1400, 640)
get_conf("small256", 380, 640)
# Bodies of an exact length, padded with a comment: 200,000 bytes beyond a
# place's own 64 KiB, and one byte more.
glv = "<cp:getLocalListVersionRequest/>"
for name, length in (("room_fits", 265536), ("room_beyond", 265537)):
    pad = length - len((ENV % ("0" * 36, "GetLocalListVersion", glv)).encode())
    post(name, "GetLocalListVersion", "<!--" + " " * (pad - 7) + "-->" + glv)
PY
for f in "$root"/*.req; do echo "     $(basename "$f" .req): $(stat -c %s "$f") bytes"; done

# The server's own connections on port 8080 whose bytes are all read.
read_off() { [ "$(ss -Htn state established '( sport = :8080 )' | awk '$1 == 0' | wc -l)" -ge 1 ]; }
peak() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
statuses() { grep -o '"statuses":{[^}]*}' <<< "$1"; }

for section in $sections; do
case $section in
burst)
    for n in 9 9 9 16 16 16 50 50; do
        out=$(raw burst $n "$root/glv.req")
        check "$n clients at once, the last answered after $(grep -o '"slowest_ms":[0-9]*' <<< "$out" | cut -d: -f2) ms" \
            "$(statuses "$out")" "\"statuses\":{\"200 getLocalListVersionResponse\":$n}"
    done
    ;;
flood)
    raw_bg "$root/flood.json" flood 30 600
    # The body 300 ms after the head, five times.
    for i in 1 2 3 4 5; do
        out=$(raw split "$root/glv.req" 300)
        check "a call with its body 300 ms after its head, beside 30 new silent connections a second ($i)" \
            "$(field status "$out")" 200
    done
    # TLS over a round trip of 300 ms, five times.
    (cd "$root" && openssl req -x509 -newkey rsa:2048 -nodes -keyout cp.key -out cp.pem -days 2 -subj /CN=127.0.0.1 \
        -addext 'subjectAltName=IP:127.0.0.1' 2> /dev/null) || fail "openssl"
    cat "$root/cp.key" "$root/cp.pem" > "$root/Storage/[OCPP15S]ServerKeyCert.pem"
    chmod 0600 "$root/Storage/[OCPP15S]ServerKeyCert.pem"
    t write SHRMEM_OCPP_MODE 1
    raw_bg "$root/proxy.json" proxy 18080 150
    until_true 60 grep -q listening "$root/proxy.json" || fail "the relay did not start"
    for i in 1 2 3 4 5; do
        # calls.js ends with 0 only for an answer that passed every check.
        out=$(node "$src/sim/central15/calls.js" --url "https://127.0.0.1:18080/ChargeBox/OCPP15" --ca "$root/cp.pem" \
            '{"op":"GetLocalListVersion"}') && answered=yes || answered="no: ${out:0:300}"
        check "a TLS call over a 300-ms round trip, beside 30 new silent connections a second ($i)" "$answered" yes
    done
    t write SHRMEM_OCPP_MODE 0
    ;;
large)
    # A 16-MB body coming in at 80 kB a second for 8 s holds its room while
    # it keeps that pace, and is given up once it stops; the list sent whole
    # meanwhile finds room beside it and is answered while it still comes.
    raw_bg "$root/trickle.json" slow 8 16000000 1 80000
    trickle=${helpers[-1]}
    # Once a piece after its head has been read, the body holds its room.
    trickle_read() {
        ss -Htin state established '( sport = :8080 )' | awk 'NR % 2 == 1 { q = $1 }
            NR % 2 == 0 && q == 0 && match($0, /data_segs_in:[0-9]+/) && substr($0, RSTART + 13, RLENGTH - 13) + 0 >= 2 { n++ }
            END { exit !(n > 0) }'
    }
    until_true 60 trickle_read || fail "the trickling client's first byte after its head was not read"
    out=$(raw send "$root/list3000.req")
    check "a 720-kB SendLocalList of 3,000 cards beside a 16-MB body coming in ($(field closed_ms "$out") ms)" \
        "$(field status "$out")" 200
    [ ! -s "$root/trickle.json" ] || fail "the 16-MB body was answered before the list: $(cut -c1-300 "$root/trickle.json")"
    grep -q '<ns1:status>Accepted</ns1:status>' <<< "$out" || fail "the list was not accepted: ${out:0:600}"
    wait "$trickle" || true
    check "the 16-MB body given up once it stopped coming ($(field closed_ms "$(cat "$root/trickle.json")") ms)" \
        "$(field status "$(cat "$root/trickle.json")")" 408
    check "the list stored" "$(r 7301 s32le)/$(grep -c '^W' "$root/Storage/OCPPLocalList")" 30/3000
    # A 3.3-MB list over 8 s, the 720-kB one sent whole meanwhile.
    raw_bg "$root/paced.json" paced "$root/list2m.req" 200000 500
    paced=${helpers[-1]}
    until_true 60 read_off || fail "the paced client's head was not read"
    out=$(raw send "$root/list3000.req")
    check "a 720-kB SendLocalList of 3,000 cards while a 3.3-MB one arrives ($(field closed_ms "$out") ms)" \
        "$(field status "$out")" 200
    [ ! -s "$root/paced.json" ] || fail "the 3.3-MB list was answered before the 720-kB one"
    wait "$paced" || true
    check "the 3.3-MB list beside it ($(field closed_ms "$(cat "$root/paced.json")") ms)" "$(field status "$(cat "$root/paced.json")")" 200
    # Each list is carried out once it is read whole: the 720-kB list found
    # its room at once, so the 3.3-MB one, read whole later, stands.
    check "the list read whole last stands" "$(r 7301 s32le)/$(grep -c '^M' "$root/Storage/OCPPLocalList")" 20/14000
    # The shared room by its own bound. Five bodies paced at 80 kB a second
    # (a pace the server keeps them for) announce 4 MiB each beyond their
    # places' own 64 KiB, the fifth 200,000 bytes less: all of the 20 MiB
    # but 200,000 bytes.
    holders=()
    for length in 4259840 4259840 4259840 4259840 4059840; do
        raw_bg "$root/room$length-${#holders[@]}.json" slow 14 $length 0.1 8000
        holders+=("${helpers[-1]}")
    done
    # Each read as it comes: none of the five waits for room (a body
    # without room piles up in the kernel).
    bodies_read() {
        ss -Htin state established '( sport = :8080 )' | awk 'NR % 2 == 1 { q = $1 }
            NR % 2 == 0 && q < 30000 && match($0, /data_segs_in:[0-9]+/) && substr($0, RSTART + 13, RLENGTH - 13) + 0 >= 8 { n++ }
            END { exit !(n >= 5) }'
    }
    until_true 30 bodies_read || fail "the five paced bodies were not all read: $(ss -Htin '( sport = :8080 )')"
    # A request needing a byte more than is left waits, its bytes beyond
    # the server's first read left in the kernel ...
    raw_bg "$root/beyond.json" send "$root/room_beyond.req"
    beyond_unread() { [ "$(ss -Htn state established '( sport = :8080 )' | awk '$1 >= 30000' | wc -l)" = 1 ]; }
    until_true 10 beyond_unread || fail "a body needing a byte more than the shared room has left was read: $(ss -Htn '( sport = :8080 )')"
    # ... while one needing what is left is answered at once.
    out=$(raw send "$root/room_fits.req")
    check "a request needing the 200,000 bytes the room has left ($(field closed_ms "$out") ms)" "$(field status "$out")" 200
    [ ! -s "$root/beyond.json" ] || fail "the request needing a byte more was answered: $(cut -c1-300 "$root/beyond.json")"
    beyond_unread || fail "the request needing a byte more was read once the other was answered"
    # A body's room freed, it is read and answered.
    kill "${holders[0]}"
    until_true 30 grep -q closed_ms "$root/beyond.json" || fail "the waiting request not answered once room freed"
    check "the request needing a byte more, once a body's room freed" "$(field status "$(cat "$root/beyond.json")")" 200
    ;;
hung)
    # Stopped for 35 s: every request is held and carried out once it goes
    # on, also those still arriving in pieces when the stall began.
    kill -STOP "$quillon"
    raw_bg "$root/list3000.json" paced "$root/list3000.req" 20000 100
    raw_bg "$root/list50.json" split "$root/list50.req" 300
    two_read() { [ "$(ss -Htn state established '( sport = :8080 )' | awk '$1 == 0' | wc -l)" -ge 2 ]; }
    until_true 60 two_read || fail "the heads of the requests in pieces were not read"
    whole="glv change7 unlock"
    for r in $whole; do raw_bg "$root/$r.json" send "$root/$r.req"; done
    sleep 35  # the stall itself
    kill -CONT "$quillon"
    for r in $whole list3000 list50; do
        until_true 120 grep -q closed_ms "$root/$r.json" || fail "$r: no answer"
        check "$r after a stall of 35 s" "$(field status "$(cat "$root/$r.json")")" 200
    done
    grep -q '<ns1:status>Accepted</ns1:status>' "$root/list3000.json" "$root/list50.json" || fail "a list not accepted"
    # The two lists in the order they were read whole: the last one stands.
    version=$(r 7301 s32le)
    case $version in
        30) stands=$(grep -c '^W' "$root/Storage/OCPPLocalList") want=3000 ;;
        *) stands=$(grep -c '^H' "$root/Storage/OCPPLocalList") want=2 ;;
    esac
    check "the stalled commands carried out" "$(r 443)/$stands" "7/$want"
    # Stopped for good: every request answered within the command's bound,
    # with a fault or 503, and none of them carried out.
    list_before=$(md5sum < "$root/Storage/OCPPLocalList")
    kill -STOP "$quillon"
    begin=$(date +%s)
    for r in list60 change9 glv; do raw_bg "$root/$r.json" send "$root/$r.req"; done
    for r in list60 change9 glv; do
        until_true 120 grep -q closed_ms "$root/$r.json" || fail "$r: no answer"
        status=$(field status "$(cat "$root/$r.json")")
        check "$r with the main process stopped: a fault or 503" "$([[ $status == 500 || $status == 503 ]] && echo yes || echo "$status")" yes
    done
    took=$(($(date +%s) - begin))
    [ "$took" -le 70 ] || fail "the answers took $took s"
    echo "ok   answered within $took s"
    grep -q 'Retry-After' "$root/list60.json" "$root/change9.json" "$root/glv.json" ||
        grep -q 'did not execute the command in time' "$root/list60.json" || fail "no reason given"
    check "nothing carried out: the list, its version, the setting" \
        "$(md5sum < "$root/Storage/OCPPLocalList")/$(r 7301 s32le)/$(r 443)" "$list_before/$version/7"
    kill -CONT "$quillon"
    out=$(call '{"op":"GetLocalListVersion"}') || fail "after the stop: $out"
    check "after the stop the list version is still" "$(field listVersion "$out")" "$version"
    check "and nothing of the withdrawn commands came later" \
        "$(md5sum < "$root/Storage/OCPPLocalList")/$(r 7301 s32le)/$(r 443)" "$list_before/$version/7"
    ;;
late)
    command -v strace > /dev/null || fail "strace is not installed (.ci/install-deps)"
    # The heads now, the bodies 3 s later. Once the heads are read, the
    # server's next return from poll is held 6 s, and a new connection
    # wakes that poll before the bodies come: they come after what it saw,
    # and the server comes back past the bodies' deadline (5 s from the
    # connection) with them unread in the kernel.
    for i in 1 2 3; do raw_bg "$root/split$i.json" split "$root/glv.req" 3000; done
    heads_read() { [ "$(ss -Htn state established '( sport = :8080 )' | awk '$1 == 0' | wc -l)" -ge 3 ]; }
    until_true 30 heads_read || fail "the heads were not read"
    strace -f -qq -o /dev/null -p "$server" -e trace=poll,ppoll -e inject=poll,ppoll:delay_exit=6000000:when=1 &
    tracer=$!
    helpers+=("$tracer")
    traced() { ! grep -q '^TracerPid:[[:space:]]*0$' "/proc/$server/status"; }
    until_true 10 traced || fail "strace did not attach"
    raw_bg "$root/waker.json" send "$root/glv.req"
    for i in 1 2 3; do
        until_true 60 grep -q closed_ms "$root/split$i.json" || fail "call $i: no answer"
        check "a call whose body came while the server was held ($i)" "$(field status "$(cat "$root/split$i.json")")" 200
    done
    kill "$tracer" 2> /dev/null || true
    wait "$tracer" 2> /dev/null || true
    ;;
memory)
    # The whole process's peak, not its growth: under 64 MB for any input.
    # An answer that would pass its bound of 1 MB (every unknown key is
    # given back) is a Receiver fault; one just within it is answered.
    out=$(raw send "$root/keys1400.req")
    check "keys1400 answered" "$(field status "$out")/$(grep -o '<ns1:unknownKey>' <<< "$out" | head -1)" "200/<ns1:unknownKey>"
    for r in keys24999 keys2000; do
        out=$(raw send "$root/$r.req")
        check "$r: a fault for an answer past its bound" "$(field status "$out")/$(grep -c 'answer would be longer than 1048576 bytes' <<< "$out")" 500/1
        check "$r: the server's peak below 64 MB ($(peak "$server") kB)" "$(($(peak "$server") < 65536))" 1
    done
    for i in $(seq 1 60); do raw_bg "$root/small$i.json" send "$root/small256.req"; done
    out=$(raw send "$root/keys24999.req")
    check "keys24999 beside 60 requests of 256 kB" "$(field status "$out")" 500
    for i in $(seq 1 60); do
        until_true 120 grep -q closed_ms "$root/small$i.json" || fail "small $i: no answer"
        [ "$(field status "$(cat "$root/small$i.json")")" = 200 ] || fail "small $i: $(cut -c1-300 "$root/small$i.json")"
    done
    check "beside them: the server's peak below 64 MB ($(peak "$server") kB)" "$(($(peak "$server") < 65536))" 1
    check "the main process's peak below 64 MB ($(peak "$quillon") kB)" "$(($(peak "$quillon") < 65536))" 1
    ;;
*)
    fail "no section $section"
    ;;
esac
done
echo "PASS"
