#!/usr/bin/env node
// Holds each station's record at the strict central system (its log of
// sim/central/central.js --station-logs) against the charge the row played:
//
//   node fault_record.js EXPECT.json...
//
// Each EXPECT file (written by a row of ocppj_faults.sh) names the station's
// central log, a copy of its OCPP log and what must hold:
//   charged     stationctl's "charged from A Wh to B Wh" (meterStart within
//               20 Wh above A, meterStop exactly B), or "" (not checked)
//   gap         the most seconds the meter values' time stamps may be apart
//               from the start to the stop, less the time Tarnet was held
//               stopped or dead by the row (from its "paused at step" line to
//               its "resumed at step" line or its next start, and the spans
//               of heldSpans, [from, to] in seconds since the epoch: where
//               the row killed and started it again over and over); 0: checked by
//               the central system's own receipt times instead, at most
//               receiptGapMs apart
//   meters      "=N" exactly N meter values of the transaction, "N" at least N
//   starts      the StartTransactions processed (default 1); more than one
//               only where the station never got the answer to the first:
//               then all of them under one message id ("sameId"), the
//               last the transaction the station kept; 0 where the charge
//               never started (no transaction message at all)
//   stops       the StopTransactions processed (default 1); 2 only where
//               the board lost its power between the stop's send and its
//               answer's record: both under one message id
//   startsAtMost, stopsAtMost   where the number may be from starts (stops)
//               up to this many: a power cut right after a send, which
//               may come before the message left or after its answer came
//   stopReason, stopIdTag   the stop's reason and idTag, when given
//   late        the action whose first CALL the central system answered late
//               ("delayed"): that CALL came once, its late answer went out
//   charges     several charges of one row, each stationctl's "charged from A
//               Wh to B Wh" (each B its own), in their order: as many starts
//               as charges, received in the order of their time stamps, the
//               charge's own the one of its rank; one stop each (meterStop B)
//               under its own start's transaction; every meter value under
//               one of them; the other keys but the log are not read then
// The central system's ledger at its end must hold no transaction left
// open but those of the starts allowed beyond the first.
// Every row (but one of "starts" 0) must give one start and one stop under the id the
// central system gave, every meter value under that id, nothing about a
// transaction it never gave (id 0 or unknown, no "violation"), no second
// stop, and every frame valid by the schemas. One line a row: "PASS name"
// or "FAIL name: why". Exits 1 when any row fails.
'use strict';

const fs = require('fs');

// Local time of an OCPP log line's stamp "YYYY.MM.DD hh:mm:ss-": the
// station writes it in the zone this process runs in.
function stampSeconds(line) {
    const m = /^(\d{4})\.(\d{2})\.(\d{2}) (\d{2}):(\d{2}):(\d{2})-/.exec(line);
    return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() / 1000 : null;
}

// The spans Tarnet was held: paused until resumed, or until it started again.
function heldSpans(ocppLog) {
    const spans = [];
    let from = null;
    for (const line of ocppLog.split('\n')) {
        const t = stampSeconds(line);
        if (t === null) continue;
        if (line.includes('[Tarnet] paused at step')) {
            if (from === null) from = t;
        } else if (from !== null && (line.includes('[Tarnet] resumed at step') || line.includes('Fennick FW version'))) {
            // One second either way: the stamps are whole seconds.
            spans.push([from - 1, t + 1]);
            from = null;
        }
    }
    return spans;
}

function overlap(spans, a, b) {
    let sum = 0;
    for (const [from, to] of spans) sum += Math.max(0, Math.min(b, to) - Math.max(a, from));
    return sum;
}

// Several charges, each its own transaction: one start, one stop of it.
function checkCharges(expect, lines) {
    const bad = lines.filter((l) => l.event === 'strictValidationFailure' || l.event === 'badMessage' ||
                                    l.event === 'violation');
    if (bad.length) throw Error('the strict central system found faults: ' + JSON.stringify(bad));
    const txn = lines.filter((l) => l.event === 'txn');
    const starts = txn.filter((t) => t.kind === 'start'), stops = txn.filter((t) => t.kind === 'stop');
    if (starts.length !== expect.charges.length || stops.length !== expect.charges.length)
        throw Error(`${starts.length} starts and ${stops.length} stops of ${expect.charges.length} charges: ` +
                    JSON.stringify(starts.concat(stops)));
    const byTime = starts.slice().sort((a, b) => Date.parse(a.timestamp) - Date.parse(b.timestamp));
    if (byTime.some((t, i) => t !== starts[i])) throw Error('a start went before an earlier one: ' + JSON.stringify(starts));
    expect.charges.forEach((charged, i) => {
        const [, from, to] = /charged from (\d+) Wh to (\d+) Wh/.exec(charged).map(Number);
        const stop = stops.filter((t) => t.meterStop === to);
        if (stop.length !== 1) throw Error(`${stop.length} stops of the charge ${from}..${to} Wh`);
        if (stop[0].transactionId !== starts[i].transactionId)
            throw Error(`the charge ${from}..${to} Wh started ${starts[i].transactionId}, its stop closed ` +
                        stop[0].transactionId);
    });
    const ids = new Set(starts.map((t) => t.transactionId));
    const stray = txn.filter((t) => t.kind === 'meter' && !ids.has(t.transactionId));
    if (stray.length) throw Error('meter values of no charge: ' + JSON.stringify(stray));
    const ledger = lines.find((l) => l.event === 'ledger');
    if (!ledger) throw Error('no ledger at the central system\'s end');
    const open = ledger.transactions.filter((t) => t.stops === 0);
    if (open.length) throw Error('transactions left open: ' + JSON.stringify(open));
}

function check(expect) {
    const lines = fs.readFileSync(expect.log, 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse);
    if (expect.charges) return checkCharges(expect, lines);
    const txn = lines.filter((l) => l.event === 'txn');
    const starts = txn.filter((t) => t.kind === 'start'), stops = txn.filter((t) => t.kind === 'stop');
    // A start the station sent again, its answer lost, is the central
    // system's second start of that charge: allowed where the row says so.
    const leastStarts = expect.starts ?? 1, leastStops = expect.stops ?? 1;
    const mostStarts = expect.startsAtMost ?? leastStarts, mostStops = expect.stopsAtMost ?? leastStops;
    const doubles = Math.min(Math.max(starts.length, leastStarts), mostStarts) - 1;
    const stopsAgain = Math.min(Math.max(stops.length, leastStops), mostStops) - 1;
    let again = 0, stoppedAgain = 0;
    const bad = lines.filter((l) => l.event === 'strictValidationFailure' || l.event === 'badMessage' ||
                                    (l.event === 'violation' &&
                                     !(l.what === 'a second start of one charge' && ++again <= doubles) &&
                                     !(l.what === 'stop after the stop' && ++stoppedAgain <= stopsAgain)));
    if (bad.length) throw Error('the strict central system found faults: ' + JSON.stringify(bad));
    if (expect.starts === 0) {
        if (txn.length) throw Error('a transaction of a charge that never started: ' + JSON.stringify(txn));
        return;
    }
    const meters = txn.filter((t) => t.kind === 'meter');
    if (starts.length < leastStarts || starts.length > mostStarts || stops.length < leastStops || stops.length > mostStops)
        throw Error(`${starts.length} starts and ${stops.length} stops: ${JSON.stringify(starts.concat(stops))}`);
    if (expect.sameId && new Set(starts.map((t) => t.id)).size !== 1)
        throw Error('the starts went under more than one message id: ' + JSON.stringify(starts));
    if (new Set(stops.map((t) => t.id)).size !== 1)
        throw Error('the stops went under more than one message id: ' + JSON.stringify(stops));
    const id = starts[starts.length - 1].transactionId;
    if (stops[0].transactionId !== id) throw Error(`stop of ${stops[0].transactionId}, started ${id}`);
    if (expect.stopReason !== undefined && stops[0].reason !== expect.stopReason)
        throw Error(`stop with reason ${stops[0].reason}, wanted ${expect.stopReason}`);
    if (expect.stopIdTag !== undefined && stops[0].idTag !== expect.stopIdTag)
        throw Error(`stop with idTag "${stops[0].idTag}", wanted "${expect.stopIdTag}"`);
    const ledger = lines.find((l) => l.event === 'ledger');
    if (!ledger) throw Error('no ledger at the central system\'s end');
    const open = ledger.transactions.filter((t) => t.stops === 0);
    if (open.length !== doubles) throw Error('transactions left open: ' + JSON.stringify(open));
    if (expect.late) {
        const delayed = lines.find((l) => l.event === 'delayed' && l.method === expect.late);
        if (!delayed) throw Error(`no ${expect.late} answered late`);
        const calls = lines.filter((l) => l.dir === 'in' && l.frame.startsWith('[2,' + JSON.stringify(delayed.id)));
        if (calls.length !== 1) throw Error(`the late ${expect.late} came ${calls.length} times`);
        const answer = lines.find((l) => l.dir === 'out' && l.frame.startsWith('[3,' + JSON.stringify(delayed.id)));
        if (!answer || answer.t - delayed.t < delayed.ms - 1000) throw Error(`no late answer to ${expect.late}`);
    }
    if (meters.some((m) => m.transactionId !== id)) throw Error('meter values of another id: ' + JSON.stringify(meters));
    const least = String(expect.meters);
    if (least.startsWith('=') ? meters.length !== Number(least.slice(1)) : meters.length < Number(least))
        throw Error(`meter values ${meters.length}, wanted ${least}`);
    // MeterValues without a transaction carry no transactionId at all.
    const zero = lines.filter((l) => l.dir === 'in' && /"transactionId":0[,}]/.test(l.frame));
    if (zero.length) throw Error('a message with transactionId 0: ' + zero[0].frame);
    if (expect.charged) {
        const [, from, to] = /charged from (\d+) Wh to (\d+) Wh/.exec(expect.charged).map(Number);
        const last = starts[starts.length - 1];
        if (last.meterStart < from || last.meterStart > from + 20 || stops[0].meterStop !== to)
            throw Error(`energy ${last.meterStart}..${stops[0].meterStop}, charged ${from}..${to}`);
    }
    if (expect.gap > 0) {
        const spans = heldSpans(expect.ocppLog ? fs.readFileSync(expect.ocppLog, 'utf8') : '')
            .concat((expect.heldSpans || []).map(([from, to]) => [from - 1, to + 1]));
        let last = Date.parse(starts[starts.length - 1].timestamp) / 1000;
        for (const t of meters.map((m) => Date.parse(m.timestamp) / 1000).concat([Date.parse(stops[0].timestamp) / 1000])) {
            if (t < last) throw Error('meter values out of order');
            if (t - last - overlap(spans, last, t) > expect.gap)
                throw Error(`meter values missing for ${t - last} s (${overlap(spans, last, t)} s of it held)`);
            last = t;
        }
    } else {
        const got = lines.filter((l) => l.dir === 'in' && l.frame.includes('"MeterValues"') &&
                                        l.frame.includes('transactionId')).map((l) => l.t);
        for (let i = 1; i < got.length; ++i)
            if (got[i] - got[i - 1] > expect.receiptGapMs) throw Error(`no meter values for ${got[i] - got[i - 1]} ms`);
    }
}

let failed = 0;
for (const file of process.argv.slice(2)) {
    let name = file;
    try {
        const expect = JSON.parse(fs.readFileSync(file, 'utf8'));
        name = expect.name;
        check(expect);
        console.log(`PASS ${name}`);
    } catch (err) {
        failed += 1;
        console.log(`FAIL ${name}: ${err.message}`);
    }
}
process.exit(failed ? 1 : 0);
