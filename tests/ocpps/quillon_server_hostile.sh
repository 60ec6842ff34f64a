#!/usr/bin/env bash
# Quillon's SOAP server against hostile clients, as its own processes in a
# private IPC and network namespace, with raw clients
# (tests/ocpps/raw_client.py) beside the central system's Node soap client:
#  - XML that would cost the runtime far more than its size (160k attributes
#    on an element, 70 nested namespace declarations, a list of 700k keys,
#    600k attributes of different names over a list, a 16 MB SendLocalList):
#    each refused or answered within seconds of the
#    server process's processor time and within 64 MB of its memory (both
#    read from /proc);
#  - silent and idle clients (3 silent, 200 idle) beside a normal call;
#  - malformed XML (a document type inside the envelope, the body or a text,
#    an undeclared entity, text after the envelope): a Sender fault with 400
#    and nothing carried out;
#  - 2000 refused requests in a burst write one line to the system log;
#  - byte 514 switched to TLS while the server runs: a plain request fails
#    its handshake and none of it is carried out; HTTPS is served, also to
#    a client whose ClientHello the server, held off the processor, read
#    only past the handshake's 5 s.
#   quillon_server_hostile.sh BUILD [SECTION...]
# SECTIONs (all by default): xml idle malformed burst tls.
set -euo pipefail
. "$(dirname "$0")/quillon_env.sh"
sections=${*:2}
want() { [ -z "$sections" ] || [[ " $sections " == *" $1 "* ]]; }
idle= held=
cleanup_idle() { local p; for p in $idle $held; do kill "$p" 2>/dev/null || true; done; }
trap 'cleanup_idle; cleanup' EXIT

start_quillon_server

# The server process's processor time (user and system, ms) and peak memory (kB).
tick=$(getconf CLK_TCK)
cpu_ms() { awk -v t="$tick" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$server/stat"; }
peak() { awk '/^VmHWM/ {print $2}' "/proc/$server/status"; }
# Bounds with room for the sanitizer build and qemu-arm on a busy machine:
# before, the 160k attributes alone took 110 s, the 700k keys 161 MB. The
# peak is counted from the server's own after its first answers (under
# qemu-arm the emulator's memory is the process's too).
cpu_bound=20000
peak_bound=65536
base=$(peak)
if grep -q '^STATION_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    peak_bound=$((3 * 65536))  # the sanitizer's shadow and quarantine
fi
post() {  # post FILE ACTION: the body in FILE.xml made a POST
    local size
    size=$(stat -c %s "$1.xml")
    { printf 'POST /ChargeBox/OCPP15 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml; charset=utf-8; action="/%s"\r\nContent-Length: %d\r\n\r\n' "$2" "$size"
      cat "$1.xml"; } > "$1"
}

if want xml; then
# --- Costly XML within the body bound.
/usr/bin/python3 - "$root" <<'PY'
import sys
root = sys.argv[1]
env = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:cp="urn://Ocpp/Cp/2012/06/">'
       '<s:Body>%s</s:Body></s:Envelope>')
def write(name, body):
    with open("%s/%s.xml" % (root, name), "w") as f:
        f.write(env % body)
write("attributes", '<cp:changeConfigurationRequest %s><cp:key>MaxOutputPower</cp:key><cp:value>7</cp:value>'
      '</cp:changeConfigurationRequest>' % " ".join('a%d="1"' % i for i in range(160000)))
write("namespaces", "".join('<n%d:e xmlns:n%d="urn:n%d">' % (i, i, i) for i in range(70)) +
      '<cp:changeConfigurationRequest><cp:key>MaxOutputPower</cp:key><cp:value>7</cp:value></cp:changeConfigurationRequest>')
write("keys", "<cp:getConfigurationRequest>" + "<cp:key>a</cp:key>" * 700000 +
      "</cp:getConfigurationRequest>")
entry = ("<cp:localAuthorisationList><cp:idTag>TAG%05d</cp:idTag><cp:idTagInfo><cp:status>Accepted</cp:status>"
         "<cp:expiryDate>2030-01-01T00:00:00Z</cp:expiryDate><cp:parentIdTag>PARENT%05d</cp:parentIdTag>"
         "</cp:idTagInfo></cp:localAuthorisationList>")
# Attributes of names never seen before on every entry of a long list.
names = iter(range(10 ** 7))
write("spread", "<cp:sendLocalListRequest><cp:updateType>Full</cp:updateType><cp:listVersion>8</cp:listVersion>" +
      "".join('<cp:localAuthorisationList %s><cp:idTag>T%d</cp:idTag></cp:localAuthorisationList>' %
              (" ".join('b%d="1"' % next(names) for _ in range(30)), i) for i in range(20000)) +
      "</cp:sendLocalListRequest>")
write("list", "<cp:sendLocalListRequest><cp:updateType>Full</cp:updateType><cp:listVersion>7</cp:listVersion>" +
      "".join(entry % (i, i) for i in range(20000)) + "<!--" + "x" * (16 * 1024 * 1024 - 5200000) + "-->" +
      "</cp:sendLocalListRequest>")
PY
post "$root/attributes" ChangeConfiguration
post "$root/namespaces" ChangeConfiguration
post "$root/keys" GetConfiguration
post "$root/spread" SendLocalList
post "$root/list" SendLocalList
for c in attributes:400 namespaces:400 keys:400 spread:400 list:200; do
    name=${c%%:*}
    before=$(cpu_ms)
    out=$(raw send "$root/$name")
    spent=$(($(cpu_ms) - before))
    check "$name ($(stat -c %s "$root/$name.xml") bytes): status" "$(field status "$out")" "${c#*:}"
    [ "${c#*:}" = 200 ] || grep -q 'env:Sender' <<< "$out" || fail "$name: no Sender fault: $out"
    [ "$spent" -le "$cpu_bound" ] || fail "$name took $spent ms of the server's processor"
    echo "ok   $name took $spent ms of the server's processor, peak now $(peak) kB"
done
check "nothing of the refused requests carried out" "$(r 447)/$(r 443)" 0/0
check "the 20000-entry list stored" "$(grep -c '^TAG' "$root/Storage/OCPPLocalList")" 20000
grown=$(($(peak) - base))
[ "$grown" -le "$peak_bound" ] || fail "the server process's peak grew by $grown kB to $(peak) kB"
echo "ok   the server process's peak grew by $grown kB to $(peak) kB"
fi

if want idle; then
# --- Silent and idle clients beside a normal call.
/usr/bin/python3 "$src/tests/ocpps/raw_client.py" 8080 idle 203 600 > "$root/idle.json" &
idle=$!
until_true 120 grep -q connected "$root/idle.json" || fail "the idle clients did not connect"
begin=$(date +%s%N)
out=$(timeout 60 node "$src/sim/central15/calls.js" --url "http://127.0.0.1:8080/ChargeBox/OCPP15" \
    '{"op":"GetLocalListVersion"}') || fail "the normal call failed beside the idle clients: $out"
took=$((($(date +%s%N) - begin) / 1000000))
[ "$took" -le 15000 ] || fail "the normal call took $took ms beside the idle clients"
echo "ok   a normal call beside 203 silent and idle clients answered in $took ms"
kill "$idle"
wait "$idle" 2>/dev/null || true
idle=
fi

if want malformed; then
# --- Malformed XML: a Sender fault with 400, nothing carried out.
/usr/bin/python3 - "$root" <<'PY'
import sys
root = sys.argv[1]
env = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:cp="urn://Ocpp/Cp/2012/06/">'
       '%s<s:Body>%s</s:Body></s:Envelope>%s')
change = ('<cp:changeConfigurationRequest>%s<cp:key>MaxOutputPower</cp:key><cp:value>%s</cp:value>'
          '</cp:changeConfigurationRequest>')
cases = {
    "dt_envelope": env % ('<!DOCTYPE x [<!ENTITY v "7">]>', change % ("", "&v;"), ""),
    "dt_body": env % ("", '<!DOCTYPE x [<!ENTITY v "7">]>' + change % ("", "7"), ""),
    "dt_text": env % ("", change % ("", "7<!DOCTYPE x>"), ""),
    "entity": env % ("", change % ("", "&seven;"), ""),
    "after": env % ("", change % ("", "7"), "trailing text"),
}
for name, body in cases.items():
    with open("%s/%s.xml" % (root, name), "w") as f:
        f.write(body)
PY
for name in dt_envelope dt_body dt_text entity after; do
    post "$root/$name" ChangeConfiguration
    out=$(raw send "$root/$name")
    check "$name: status" "$(field status "$out")" 400
    grep -q 'application/soap+xml' <<< "$out" && grep -q 'env:Sender' <<< "$out" || fail "$name: no SOAP 1.2 Sender fault: $out"
    check "$name: nothing carried out" "$(r 447)/$(r 443)/$(r 3617 text:50)" "0/0/"
done
fi

if want burst; then
# --- A burst of refused requests: one line in the system log.
printf 'POST /ChargeBox/OCPP15 HTTP/1.1\r\nContent-Length: x\r\n\r\n' > "$root/bad"
refusals() { cat "$root"/Storage/SystemLog/* | grep -c 'ReceiveThread:request refused' || true; }
logged=$(refusals)
out=$(raw many 2000 "$root/bad")
check "2000 refused requests" "$(grep -o '"400":[0-9]*' <<< "$out")" '"400":2000'
lines=$(($(refusals) - logged))
[ "$lines" -le 1 ] || fail "2000 refused requests wrote $lines lines"
echo "ok   2000 refused requests wrote $lines line(s) to the system log"
fi

if want tls; then
# --- TLS selected while the server runs: read for each connection.
(cd "$root" && openssl req -x509 -newkey rsa:2048 -nodes -keyout cp.key -out cp.pem -days 2 -subj /CN=127.0.0.1 \
    -addext 'subjectAltName=IP:127.0.0.1' 2>/dev/null) || fail "openssl"
cat "$root/cp.key" "$root/cp.pem" > "$root/Storage/[OCPP15S]ServerKeyCert.pem"
chmod 0600 "$root/Storage/[OCPP15S]ServerKeyCert.pem"
t write SHRMEM_OCPP_MODE 1
/usr/bin/python3 - "$root" <<'PY'
import sys
root = sys.argv[1]
with open(root + "/plain.xml", "w") as f:
    f.write('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:cp="urn://Ocpp/Cp/2012/06/"><s:Body>'
            '<cp:changeConfigurationRequest><cp:key>MaxOutputPower</cp:key><cp:value>7</cp:value>'
            '</cp:changeConfigurationRequest></s:Body></s:Envelope>')
PY
post "$root/plain" ChangeConfiguration
out=$(raw send "$root/plain")
grep -q 'HTTP/1.1' <<< "$out" && fail "a plain request to the TLS server was answered: $out"
check "the plain request carried out nothing" "$(r 447)/$(r 443)/$(r 3617 text:50)" "0/0/"
out=$(node "$src/sim/central15/calls.js" --url "https://127.0.0.1:8080/ChargeBox/OCPP15" --ca "$root/cp.pem" \
    '{"op":"ChangeConfiguration","args":{"key":"MaxOutputPower","value":"7"}}') || fail "HTTPS call: $out"
check "over TLS: ChangeConfiguration" "$(field status "$out")/$(r 443)" Accepted/7

# --- The server held off the processor (stopped) once it had taken a TLS
# connection and before it read the ClientHello, past the handshake's 5 s:
# the client's part counts from the server's flight, which it answers, so
# the handshake ends and the call is answered 200.
rm -f "$root/held.go" "$root/held.out"
/usr/bin/python3 - "$root" > "$root/held.out" 2>&1 <<'PY' &
import os, socket, ssl, sys, time
root = sys.argv[1]
s = socket.create_connection(("127.0.0.1", 8080), timeout=60)
open(root + "/held.port.tmp", "w").write(str(s.getsockname()[1]))
os.rename(root + "/held.port.tmp", root + "/held.port")
while not os.path.exists(root + "/held.go"):
    time.sleep(0.02)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
reply = b""
try:
    t = ctx.wrap_socket(s)
    t.sendall(open(root + "/plain", "rb").read())
    while chunk := t.recv(65536):
        reply += chunk
except OSError as e:
    reply += ("<%s>" % e).encode()
print(reply.decode("utf-8", "replace").split("\r\n")[0])
PY
held=$!
until_true 30 test -s "$root/held.port" || fail "the held-off client did not connect"
# Taken by the server: none left in the listener's queue.
taken() { [ "$(ss -Hltn '( sport = :8080 )' | awk '{ print $2 }')" = 0 ]; }
until_true 30 taken || fail "the server did not take the connection"
kill -STOP "$server"
touch "$root/held.go"
pause_s 6
kill -CONT "$server"
until_true 60 eval '! kill -0 "$held" 2> /dev/null' || fail "the held-off client did not end"
wait "$held" || true
check "over TLS, the server held off 6 s before the ClientHello" "$(head -1 "$root/held.out")" "HTTP/1.1 200 OK"
fi

echo "PASS"
