#!/usr/bin/env bash
# The OCPP-J maintenance paths end to end, against the strict central system
# (npm ocpp-rpc), Bastide, a file server over HTTPS with a test CA
# (sim/transfer/https-server.js) and an FTP server (python3-pyftpdlib):
#   ocppj_maint.sh BUILD_DIR config      a ServerURL change reaches the file, the register map and both
#                                        flash copies; the station side loads the file back at boot
#   ocppj_maint.sh BUILD_DIR soft        Reset Soft: Unavailable, both programs ended and Tarnet started
#                                        again, a new BootNotification
#   ocppj_maint.sh BUILD_DIR soft-charge Reset Soft during a charge: the transaction stopped with
#                                        reason SoftReset before the programs start again
#   ocppj_maint.sh BUILD_DIR hard        Reset Hard: the link held, then "/sbin/reboot -f" after more than 34 s
#   ocppj_maint.sh BUILD_DIR firmware    UpdateFirmware over HTTPS: two failed tries, then download and install
#   ocppj_maint.sh BUILD_DIR diag-https  GetDiagnostics uploaded by PUT over HTTPS, opened with its pass phrase
#   ocppj_maint.sh BUILD_DIR diag-ftp    GetDiagnostics uploaded over FTP
. "$(dirname "$0")/ocppj_rig.sh"

url="ws://127.0.0.1:$port/ocpp/"
# The register map and Bastide as the station runs them with OCPP 1.6J on.
bastide() {
    mkdir -p "$root/dev"
    head -c 131072 /dev/zero > "$root/dev/mtdblock4"
    ocpp_map
    STATION_ROOT="$root" "$root/root/Bastide" > "$root/bastide.out" &
}
# The frames the station sent for one action, their payloads one a line.
sent() {
    node -e '
        for (const l of require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse))
            if (l.dir === "in" && l.frame.startsWith("[2,") && JSON.parse(l.frame)[2] === process.argv[2])
                console.log(JSON.stringify(JSON.parse(l.frame)[3]));' "$root/central.log" "$1"
}
strict() {
    ! grep -qE '"event":"(strictValidationFailure|badMessage)"' "$root/central.log" || fail "the strict central system found a fault"
}
# A test CA made by the openssl CLI and a server certificate for localhost.
certificates() {
    (cd "$root" &&
     openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=transfer-ca -keyout ca.key -out Storage/ca.pem 2>/dev/null &&
     openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr 2>/dev/null &&
     printf 'subjectAltName=DNS:localhost\n' > srv.ext &&
     openssl x509 -req -in srv.csr -CA Storage/ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext \
         -out srv.pem 2>/dev/null) || fail "certificates"
}
https_server() {
    mkdir -p "$root/files" "$root/uploads"
    node "$src/sim/transfer/https-server.js" --cert "$root/srv.pem" --key "$root/srv.key" --files "$root/files" \
        --uploads "$root/uploads" --log "$root/https.log" &
    extra_pids+=($!)
    wait_for 20 '"event":"listening"' "$root/https.log" || fail "HTTPS server did not start"
    https_port=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]).port)' "$root/https.log")
}

# The station with Bastide, and a Reset of TYPE sent AT ms after the boot and accepted.
reset() {  # reset TYPE AT
    printf '[{"at": %d, "once": true, "call": "Reset", "params": {"type": "%s"}}]\n' "$2" "$1" > "$root/script.json"
    central --password 0123456789abcdef --script "$root/script.json"
    station centralSystemUrl="$url"
    bastide
    wait_for 30 '"call":"Reset","result":{"status":"Accepted"}' "$root/central.log" || fail "Reset not accepted"
}

case "$mode" in
config)
    cat > "$root/script.json" <<JSON
[{"at": 500, "once": true, "call": "ChangeConfiguration", "params": {"key": "ServerURL", "value": "${url}cs2"}}]
JSON
    central --password 0123456789abcdef --script "$root/script.json"
    station centralSystemUrl="$url"
    bastide
    wait_for 30 '"call":"ChangeConfiguration","result"' "$root/central.log" || fail "ServerURL change not answered"
    for ((i = 0; i < 100; ++i)); do
        [ "$($STATION_EXEC_PREFIX "$build/bin/shmtool" -k 5438 read 1536 text:256)" = "${url}cs2" ] && break
        pause_s 0.1
    done
    [ "$($STATION_EXEC_PREFIX "$build/bin/shmtool" -k 5438 read 1536 text:256)" = "${url}cs2" ] || fail "register map 1536"
    # The file and both flash copies are written after the map: the check
    # is tried until they hold the new address.
    saved_url() {
        node -e '
            const fs = require("fs"), want = process.argv[3];
            const file = fs.readFileSync(process.argv[1] + "/Storage/FennickConfig3");
            const text = (b, at, n) => b.subarray(at, at + n).toString("latin1").split("\0")[0];
            if (file.length !== 4096) throw Error("file length " + file.length);
            if (text(file, 3201 - 388, 256) !== want) throw Error("file ServerURL " + text(file, 2813, 256));
            let sum = 0;
            for (let i = 0; i < 4092; ++i) sum += file[i];
            if (file.readInt32LE(4092) !== sum) throw Error("file sum");
            if ((fs.statSync(process.argv[1] + "/Storage/FennickConfig3").mode & 0o777) !== 0o600) throw Error("file mode");
            const flash = fs.readFileSync(process.argv[1] + "/dev/mtdblock4");
            for (const base of [0, 65536]) {
                if (text(flash, base + 1536, 256) !== want) throw Error("flash copy at " + base);
                let s = 0;
                for (let i = 0; i < 65532; ++i) s += flash[base + i];
                if (flash.readUInt32BE(base + 65532) !== s >>> 0) throw Error("flash sum at " + base);
            }
        ' "$root" "$url" "${url}cs2" 2> "$root/saved.err"
    }
    for ((i = 0; i < 300; ++i)); do saved_url && break; pause_s 0.1; done
    saved_url || fail "file or flash: $(cat "$root/saved.err")"
    # The station boots again: the saved configuration comes back.
    end_ocpp_programs "$root"
    STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --ocpp "$src/sim/ocpp-profile.conf" \
        storagePath=/Storage/OCPP16/ ocppLogDir=/Storage/OCPPLog/ centralSystemUrl="$url" > "$root/stationctl.out"
    has "configuration restored from /Storage/FennickConfig3" "$root/stationctl.out" || fail "not restored"
    [ "$(shm 1111 3201 text:256)" = "${url}cs2" ] || fail "ServerURL after boot: $(shm 1111 3201 text:256)"
    ;;
soft)
    reset Soft 1500
    first_fennick=$(station_pids Fennick)
    wait_more 60 1 '"BootNotification' "$root/central.log" || fail "no BootNotification after the soft reset"
    [ "$(station_pids Fennick)" != "$first_fennick" ] || fail "Fennick was not started again"
    node -e '
        const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
        const t = (pred) => (lines.find(pred) || {t: -1}).t;
        const reset = t(l => l.event === "result" && l.call === "Reset");
        const unavailable = t(l => l.dir === "in" && l.t > reset && l.frame.includes("\"Unavailable\""));
        const boots = lines.filter(l => l.dir === "in" && l.frame.includes("\"BootNotification\""));
        if (unavailable < 0) throw Error("no Unavailable after the reset");
        if (boots.length !== 2 || boots[1].t < unavailable + 19000)
            throw Error("second boot " + (boots[1] || {}).t + " ms, Unavailable at " + unavailable);
    ' "$root/central.log" || fail "order of the soft reset"
    [ "$(shm 1111 108606 u8)" = 0 ] || fail "softResetReq not cleared"
    strict
    ;;
soft-charge)
    # The reset 5 s into the charge, timed from its StartTransaction.
    echo '[{"when": "StartTransaction", "at": 5000, "once": true, "call": "Reset", "params": {"type": "Soft"}}]' \
        > "$root/script.json"
    central --password 0123456789abcdef --idtag ABC123:Accepted:3600 --script "$root/script.json"
    station centralSystemUrl="$url" MeterValueSampleInterval=5 ClockAlignedDataInterval=0
    bastide
    wait_more 30 2 '"StatusNotification' "$root/central.log" || fail "no statuses at Bastide's start"
    STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --charge connector=2 card=ABC123 \
        seconds=60 energy=1000 > "$root/charge.log" &
    extra_pids+=($!)
    wait_for 90 '"StopTransaction' "$root/central.log" || fail "no StopTransaction"
    wait_more 60 1 '"BootNotification' "$root/central.log" || fail "no BootNotification after the soft reset"
    node -e '
        const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
        const calls = lines.filter(l => l.dir === "in" && l.frame.startsWith("[2,")).map(l => ({t: l.t, m: JSON.parse(l.frame)}));
        const at = (name) => (calls.find(c => c.m[2] === name) || {t: -1}).t;
        const reset = (lines.find(l => l.dir === "out" && l.frame.includes("\"Reset\"")) || {t: -1}).t;
        const stop = calls.find(c => c.m[2] === "StopTransaction");
        const boots = calls.filter(c => c.m[2] === "BootNotification");
        if (at("StartTransaction") < 0 || at("StartTransaction") > reset) throw Error("no charge before the reset");
        if (stop.m[3].reason !== "SoftReset" || stop.t < reset) throw Error("stop " + JSON.stringify(stop));
        if (boots.length !== 2 || boots[1].t < stop.t) throw Error("second boot before the stop");
    ' "$root/central.log" || fail "order of the soft reset during a charge"
    strict
    ;;
hard)
    reset Hard 500
    asked=$SECONDS
    wait_for 60 "/sbin/reboot -f" "$root/commands.log" || fail "no reboot"
    took=$((SECONDS - asked))
    # 29 s and the link's 5-s hold from when Bastide saw the request; the
    # answer is seen here up to a poll later, and SECONDS counts whole seconds.
    [ "$took" -ge 32 ] || fail "reboot $took s after the request"
    [ "$(shm 1111 108560 s32le)" = 1 ] || fail "ocppLinkHold"
    [ "$(shm 1111 108605 u8)" = 0 ] || fail "hardResetReq not cleared once the reboot returned"
    strict
    ;;
firmware)
    certificates
    https_server
    head -c 20000 /dev/urandom > "$root/files/station-2.1.bin"
    # The second request once the first has failed for good: after the
    # DownloadFailed of its retry, as a central system that follows the
    # station's notifications sends it.
    cat > "$root/script.json" <<JSON
[{"at": 500, "once": true, "call": "UpdateFirmware", "params": {"location": "https://localhost:$https_port/fail/station-2.1.bin",
  "retries": 1, "retryInterval": 2, "retrieveDate": "2020-01-01T00:00:00Z"}},
 {"when": "FirmwareStatusNotification", "with": {"status": "DownloadFailed"}, "count": 2, "at": 0, "once": true,
  "call": "UpdateFirmware", "params": {"location": "https://localhost:$https_port/slow/station-2.1.bin",
  "retrieveDate": "2020-01-01T00:00:00Z"}}]
JSON
    central --password 0123456789abcdef --script "$root/script.json"
    STATION_ROOT="$root" $STATION_EXEC_PREFIX "$build/bin/stationctl" --ocpp "$src/sim/ocpp-profile.conf" \
        --fw-install 2 storagePath=/Storage/OCPP16/ ocppLogDir=/Storage/OCPPLog/ caCertPath=/Storage/ca.pem \
        fwDownloadDir=/mnt/fw/ centralSystemUrl="$url" > "$root/stationctl.out" &
    extra_pids+=($!)
    wait_for 120 '{\"status\":\"Installed\"}' "$root/central.log" || fail "not installed"
    got=$(sent FirmwareStatusNotification | tr '\n' ' ')
    want='{"status":"Downloading"} {"status":"DownloadFailed"} {"status":"Downloading"} {"status":"DownloadFailed"} '
    want+='{"status":"Downloading"} {"status":"Downloaded"} {"status":"Installing"} {"status":"Installed"} '
    [ "$got" = "$want" ] || fail "statuses: $got"
    cmp -s "$root/files/station-2.1.bin" "$root/mnt/fw/station-2.1.bin" || fail "image differs"
    [ "$(grep -c '"/fail/station-2.1.bin","status":500' "$root/https.log")" = 2 ] || fail "tries: $(cat "$root/https.log")"
    # The update ends in Tarnet's pass after the last notification went out.
    for ((i = 0; i < 50; ++i)); do [ "$(shm 1111 108556 s32le)" = 0 ] && break; pause_s 0.1; done
    [ "$(shm 1111 108556 s32le)" = 0 ] || fail "fwInstallState left at $(shm 1111 108556 s32le)"
    strict
    ;;
diag-https | diag-ftp)
    mkdir -p "$root/Storage/SystemLog" "$root/uploads"
    echo "2024.03.01 10:20:30 - [Halvard] system log line" > "$root/Storage/SystemLog/[2024.03]SystemLog"
    if [ "$mode" = diag-https ]; then
        certificates
        https_server
        location="https://localhost:$https_port/up"
    else
        /usr/bin/python3 "$src/sim/transfer/ftp-server.py" --home "$root/uploads" --user diag --password ftp-s3cret \
            > "$root/ftp.port" 2> "$root/ftp.log" &
        extra_pids+=($!)
        for ((i = 0; i < 100; ++i)); do [ -s "$root/ftp.port" ] && break; pause_s 0.1; done
        location="ftp://diag:ftp-s3cret@127.0.0.1:$(cat "$root/ftp.port")"
    fi
    cat > "$root/script.json" <<JSON
[{"at": 500, "once": true, "call": "GetDiagnostics", "params": {"location": "$location", "retries": 0}}]
JSON
    central --password 0123456789abcdef --script "$root/script.json"
    station centralSystemUrl="$url" diagLogDir1=/Storage/SystemLog/
    wait_for 100 '{\"status\":\"Uploaded\"}' "$root/central.log" || fail "not uploaded"
    [ "$(sent DiagnosticsStatusNotification | tr '\n' ' ')" = '{"status":"Uploading"} {"status":"Uploaded"} ' ] ||
        fail "statuses: $(sent DiagnosticsStatusNotification)"
    name=$(node -e '
        for (const l of require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse))
            if (l.event === "result" && l.call === "GetDiagnostics") console.log(l.result.fileName);' "$root/central.log")
    [[ $name =~ ^[0-9]{14}_VE50CC000123_02\.09\.00\.09_FennickDiag\.zip$ ]] || fail "fileName $name"
    [ -f "$root/uploads/$name" ] || fail "nothing uploaded as $name: $(ls "$root/uploads")"
    pass="VE50CC000123$(head -c 6 "$root/Storage/FennickDiagKey")"
    unzip -P "$pass" -p "$root/uploads/$name" 'Storage/SystemLog/*' | grep '\[Halvard\] system log line' > /dev/null ||
        fail "archive does not open with the pass phrase"
    unzip -Z1 "$root/uploads/$name" | grep '^Storage/OCPPLog/' > /dev/null || fail "OCPP log not packed"
    for ((i = 0; i < 30; ++i)); do [ -z "$(ls "$root/mnt")" ] && break; pause_s 0.1; done
    [ -z "$(ls "$root/mnt")" ] || fail "archive left in /mnt"
    ! grep -rqF -- "$pass" "$root/Storage/OCPPLog" "$root/commands.log" 2>/dev/null || fail "pass phrase logged"
    ! grep -qF -- "ftp-s3cret" "$root"/Storage/OCPPLog/* || fail "FTP password logged"
    strict
    ;;
*)
    echo "usage: $0 BUILD_DIR config|soft|soft-charge|hard|firmware|diag-https|diag-ftp"; exit 2 ;;
esac
echo "PASS: ocppj $mode"
