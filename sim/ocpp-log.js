// What the OCPP 1.6J part of the simulation reads in the central system's
// log (sim/central's --log: one JSON object a line, each frame it took or
// sent with "dir" in or out).
//
//   node sim/ocpp-log.js frames LOG
//       prints each frame once, with the central system's other events
//   node sim/ocpp-log.js boot LOG
//       exits 0 once a BootNotification was accepted; 1 after a refusal,
//       printing the refusing frame; 3 while none came, none was answered
//       or the answer asks to wait (Pending), saying which
//   node sim/ocpp-log.js charge LOG CARD CONNECTOR INTERVAL MEASURAND,...
//       checks the charge played on CONNECTOR with CARD: authorized,
//       started, a MeterValues of the transaction every INTERVAL seconds
//       from its start to its stop carrying every MEASURAND, stopped by the
//       same card, each answered; prints what it saw in one line, or the
//       first thing missing in one line, and exits 1
'use strict';
const fs = require('fs');

const [mode, file, ...args] = process.argv.slice(2);
const entries = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));

if (mode === 'frames') {
    // Each frame once: the central system's record of a call's result
    // repeats the answer frame above it.
    for (const l of entries) {
        if (l.event === 'result') continue;
        const text = l.frame ?? JSON.stringify(Object.fromEntries(Object.entries(l).filter(([k]) => k !== 't')));
        console.log(`${(l.t / 1000).toFixed(1).padStart(6)} s  ${(l.dir ?? '--').padEnd(3)} ${
            text.length > 160 ? text.slice(0, 157) + '...' : text}`);
    }
    process.exit(0);
}

// The station's CALLs in order, each with its answer (a CALLRESULT or a
// CALLERROR the central system sent under the same id) and the log's time.
const calls = [];
const answers = new Map();
for (const l of entries) {
    if (!l.frame) continue;
    let frame;
    try { frame = JSON.parse(l.frame); } catch (err) { continue; }
    if (l.dir === 'in' && frame[0] === 2) calls.push({ id: frame[1], action: frame[2], payload: frame[3], t: l.t });
    else if (l.dir === 'out' && (frame[0] === 3 || frame[0] === 4)) answers.set(frame[1], { frame, text: l.frame });
}
const answerOf = (call) => answers.get(call.id);
const fail = (why) => { console.log(why); process.exit(1); };

if (mode === 'boot') {
    const boots = calls.filter((c) => c.action === 'BootNotification' && answerOf(c));
    if (boots.some((c) => answerOf(c).frame[2]?.status === 'Accepted')) process.exit(0);
    const refused = boots.find((c) => answerOf(c).frame[0] === 4 || answerOf(c).frame[2]?.status === 'Rejected');
    if (refused) fail(`the central system refused the station's BootNotification: ${answerOf(refused).text}`);
    const last = boots[boots.length - 1];
    console.log(last ? `the central system's last answer to a BootNotification: ${answerOf(last).text}`
        : calls.some((c) => c.action === 'BootNotification') ? 'the BootNotification was not answered'
        : 'no BootNotification came');
    process.exit(3);
}

if (mode !== 'charge') fail(`ocpp-log: no mode ${mode}`);
const [card, connector, interval, measurandList] = [args[0], Number(args[1]), Number(args[2]), args[3]];
const measurands = measurandList.split(',');
const seconds = (stamp) => Date.parse(stamp) / 1000;
const accepted = (call) => answerOf(call)?.frame[0] === 3 && answerOf(call).frame[2]?.idTagInfo?.status === 'Accepted';

const authorize = calls.find((c) => c.action === 'Authorize' && c.payload.idTag === card);
if (!authorize) fail(`no Authorize of card ${card}`);
if (!accepted(authorize)) fail(`the Authorize of card ${card} was not accepted: ${answerOf(authorize)?.text ?? 'no answer'}`);
const start = calls.find((c) => c.action === 'StartTransaction' && c.payload.connectorId === connector);
if (!start) fail(`no StartTransaction on connector ${connector}`);
if (start.payload.idTag !== card) fail(`the StartTransaction names card ${start.payload.idTag}, not ${card}`);
if (!accepted(start)) fail(`the StartTransaction was not accepted: ${answerOf(start)?.text ?? 'no answer'}`);
const txn = answerOf(start).frame[2].transactionId;
const stop = calls.find((c) => c.action === 'StopTransaction' && c.payload.transactionId === txn);
if (!stop) fail(`no StopTransaction of transaction ${txn}`);
if (stop.payload.idTag !== card) fail(`the StopTransaction names card ${stop.payload.idTag}, not ${card}`);
if (answerOf(stop)?.frame[0] !== 3) fail(`the StopTransaction was not answered: ${answerOf(stop)?.text ?? 'no answer'}`);

// The periodic samples of the transaction, by the station's own time
// stamps (whole seconds): the first an interval after the start, each next
// an interval after the one before, until the stop. A sample is taken an
// interval or more after the one before, and a pass of the station may come
// late on a loaded machine: a gap is sound from INTERVAL to INTERVAL + 2 s;
// one of twice the interval or more is a sample missed.
// A value's context is Sample.Periodic unless it says otherwise; the
// clock-aligned values (Sample.Clock, at each boundary of the aligned
// interval) carry their own measurands and are no samples of the interval.
const periodic = (c) => (c.payload.meterValue?.[0]?.sampledValue ?? [{}])
    .some((v) => (v.context ?? 'Sample.Periodic') === 'Sample.Periodic');
const samples = calls.filter((c) => c.action === 'MeterValues' && c.payload.transactionId === txn && periodic(c));
if (samples.length === 0) fail(`no MeterValues of transaction ${txn} in its ${seconds(stop.payload.timestamp) - seconds(start.payload.timestamp)} s`);
const late = samples.find((c) => c.t > stop.t);
if (late) fail(`a MeterValues of transaction ${txn} came after its StopTransaction: ${JSON.stringify(late.payload)}`);
let before = seconds(start.payload.timestamp);
for (const c of samples) {
    const value = c.payload.meterValue?.[0];
    if (!value) fail(`a MeterValues of transaction ${txn} without a value: ${JSON.stringify(c.payload)}`);
    const has = new Set((value.sampledValue ?? []).filter((v) => v.value !== undefined && v.value !== '')
                                                  .map((v) => v.measurand ?? 'Energy.Active.Import.Register'));
    const missing = measurands.filter((m) => !has.has(m));
    if (missing.length) fail(`a MeterValues of transaction ${txn} without ${missing.join(', ')}: ${JSON.stringify(c.payload)}`);
    if (answerOf(c)?.frame[0] !== 3) fail(`a MeterValues of transaction ${txn} was not answered`);
    const at = seconds(value.timestamp);
    if (at - before < interval || at - before > interval + 2)
        fail(`MeterValues of transaction ${txn} ${at - before} s after the ${before === seconds(start.payload.timestamp)
            ? 'start' : 'one before'}, not every ${interval} s (${value.timestamp})`);
    before = at;
}
const tail = seconds(stop.payload.timestamp) - before;
if (tail >= 2 * interval) fail(`no MeterValues of transaction ${txn} in its last ${tail} s, not every ${interval} s`);
console.log(`card ${card} authorized; transaction ${txn} on connector ${connector} started, ` +
    `${samples.length} MeterValues every ${interval} s with ${measurands.join(', ')}, stopped by the same card ` +
    `after ${seconds(stop.payload.timestamp) - seconds(start.payload.timestamp)} s`);
