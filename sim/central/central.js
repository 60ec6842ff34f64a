#!/usr/bin/env node
// A strict OCPP 1.6J central system for the station's tests and simulation,
// on the ocpp-rpc library: every frame it validates against the OCPP 1.6
// schemas both ways. It logs every frame, answers from a script, sends
// commands, answers with chosen CALLERRORs, stays silent, closes links and
// checks HTTP basic authentication.
//
// node central.js --port N [--host 127.0.0.1] [--tls cert.pem key.pem]
//   [--password KEY]             basic auth required, with this password
//   [--boot Status:Interval,...] answers to successive BootNotifications (default Accepted:300)
//   [--silent Action[:N]]        never answer this action, nor process it (the first N times of
//                                each charge point only)
//   [--error Action:Code[:N]]    answer this action with a CALLERROR (the first N times only)
//   [--delay Action:Ms[:N[:regex]]]  answer this action only Ms after it came (the first N times
//                                of each charge point only; of those whose identity the regex matches;
//                                given more than once for an action, the first whose regex matches)
//   [--idtag Tag:Status[:Expiry[:Parent]]]  idTagInfo of a card: Expiry in seconds from now
//                                (negative: already expired) or a date; once any is given,
//                                other cards are Invalid (else every card is Accepted)
//   [--first-txn-id N]           the transaction ids it gives count from N (default 1)
//   [--script file.json]         [{"at": ms after the first accepted boot, "call": "Action", "params": {...}}
//                                  or {"at": ms, "close": true} or {"at": ms, "raw": "text frame"}
//                                  or {"after": "Action", "count": N, "cut": "close"|"refuse"|"silence", "ms": M}:
//                                  once the Nth CALL of Action came in, the link is cut for M ms: closed
//                                  with new connections refused, only refused, or left open unanswered;
//                                  "drop": closed at once, that CALL unanswered, new connections refused;
//                                  "once": true sends a step to the first connection only;
//                                  a call step with "when": "Action" is timed from the charge point's
//                                  first CALL of that action instead; with "with": {fields} from its
//                                  first CALL whose payload holds those fields, with "count": N from
//                                  the Nth such CALL]
//   [--log file]                 one JSON line per frame and event
//   [--dedup [regex]]            answer a CALL that comes again under the unique id of one
//                                already taken, with the same action and payload, from the record
//                                instead of processing it again (for the charge points whose
//                                identity the regex matches; every one without it)
//   [--station-logs dir]         the lines of each charge point go to dir/<identity>.log (the
//                                identity URI-encoded) instead, the rest to --log
//   [--control file]             the link as a test sets it: "down" in the file closes every link
//                                and refuses new connections, "up" (or no file) takes them
//   [--control-dir dir]          the same for one charge point: "down" in dir/<identity> (the
//                                identity URI-encoded) closes and refuses its link alone
//
// Every CALL is processed anew, as most central systems do: a
// StartTransaction that comes twice opens two transactions, whatever its
// unique id. With --dedup a CALL that comes again under the unique id of one
// already taken, with the same action and payload, is a retry: it is
// answered with the first answer (once that is given) and not processed
// again. Every transaction message processed is logged as a "txn" event,
// which the tests count against what was charged.
//
// It keeps the record a central system keeps of each transaction it gave an
// id: its start, its meter values and its stop. A message about a
// transaction it never gave that charge point (id 0 or unknown), a second
// stop, a meter value after the stop, or a second start of one charge (same
// connector, idTag and time stamp) is logged as a "violation" event; at the
// end (SIGTERM) one "ledger" event for each charge point lists its
// transactions with their counts. Charge points are told apart by their
// identity: many may be connected at once, each with its own record, retries
// and boot answers (transaction ids are unique across them).
'use strict';

const fs = require('fs');
const https = require('https');
const { RPCServer, createRPCError, NOREPLY } = require('ocpp-rpc');

const opts = { host: '127.0.0.1', boot: ['Accepted:300'], silent: [], errors: {}, delays: {}, script: [], idTags: {},
               dedup: null };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--port') opts.port = Number(argv[++i]);
    else if (a === '--host') opts.host = argv[++i];
    else if (a === '--tls') { opts.cert = argv[++i]; opts.key = argv[++i]; }
    else if (a === '--password') opts.password = argv[++i];
    else if (a === '--boot') opts.boot = argv[++i].split(',');
    else if (a === '--silent') {
        const [act, n] = argv[++i].split(':');
        opts.silent.push({ act, n: n === undefined || n === '' ? Infinity : Number(n), used: new Map() });
    }
    else if (a === '--error') {
        const [act, code, n] = argv[++i].split(':');
        opts.errors[act] = { code, left: n === undefined ? Infinity : Number(n) };
    } else if (a === '--delay') {
        const [act, ms, n, who] = argv[++i].split(':');
        (opts.delays[act] ??= []).push({ ms: Number(ms), n: n === undefined || n === '' ? Infinity : Number(n),
                                         who: new RegExp(who ?? ''), used: new Map() });
    } else if (a === '--idtag') {
        const [tag, status, expiry, parent] = argv[++i].split(':');
        opts.idTags[tag.toUpperCase()] = { status, expiry, parent };
    }
    else if (a === '--first-txn-id') opts.firstTxnId = Number(argv[++i]);
    else if (a === '--script') opts.script = JSON.parse(fs.readFileSync(argv[++i], 'utf8'));
    else if (a === '--log') opts.log = argv[++i];
    else if (a === '--dedup') {
        const who = argv[i + 1] !== undefined && !argv[i + 1].startsWith('--') ? argv[++i] : '';
        opts.dedup = new RegExp(who);
    }
    else if (a === '--station-logs') opts.stationLogs = argv[++i];
    else if (a === '--control') opts.control = argv[++i];
    else if (a === '--control-dir') opts.controlDir = argv[++i];
    else { console.error(`central: unknown option ${a}`); process.exit(2); }
}

const t0 = Date.now();
// A line about a charge point (its identity given) goes to its own log when
// there are such logs.
function log(entry, identity) {
    const line = JSON.stringify({ t: Date.now() - t0, ...entry });
    const file = opts.stationLogs && identity !== undefined
        ? `${opts.stationLogs}/${encodeURIComponent(identity)}.log` : opts.log;
    if (file) fs.appendFileSync(file, line + '\n');
    else console.log(line);
}

const server = new RPCServer({
    protocols: ['ocpp1.6'],
    strictMode: true,
    callTimeoutMs: 30000,
});

// The links as the test sets them: every charge point's, or each one's.
let allDown = false;
let downIds = new Set();
const clients = new Map();  // identity: its connected client
const linkDown = (identity) => allDown || downIds.has(identity);
const isDown = (file) => {
    try { return fs.readFileSync(file, 'utf8').trim() === 'down'; } catch (err) { return false; /* no file: up */ }
};
if (opts.control || opts.controlDir) {
    setInterval(() => {
        const all = opts.control ? isDown(opts.control) : false;
        let names = [];
        try { names = opts.controlDir ? fs.readdirSync(opts.controlDir) : []; } catch (err) { /* none: up */ }
        const ids = new Set(names.filter((n) => isDown(`${opts.controlDir}/${n}`)).map(decodeURIComponent));
        const changed = [...ids].filter((id) => !downIds.has(id)).concat([...downIds].filter((id) => !ids.has(id)));
        const allChanged = all !== allDown;
        allDown = all;
        downIds = ids;
        if (allChanged) log({ event: 'link', state: all ? 'down' : 'up' });
        for (const id of changed) log({ event: 'link', state: ids.has(id) ? 'down' : 'up' }, id);
        for (const [id, client] of clients)
            if (linkDown(id) && (allChanged || changed.includes(id))) client.close({ code: 1001, force: true });
    }, 100);
}

server.auth((accept, reject, handshake) => {
    const password = handshake.password ? handshake.password.toString('utf8') : undefined;
    const identity = handshake.identity;
    log({ event: 'handshake', identity, path: handshake.endpoint,
          host: handshake.headers.host, origin: handshake.headers.origin, password: password ?? null }, identity);
    if (Date.now() < refuseUntil || linkDown(identity)) {
        log({ event: 'refused', reason: 'link cut' }, identity);
        reject(503);
        return;
    }
    if (opts.password !== undefined && password !== opts.password) {
        log({ event: 'refused', reason: 'basic auth' }, identity);
        reject(401);
        return;
    }
    accept();
});

// idTagInfo of a card, as the central system's list has it.
function idTagInfo(idTag) {
    if (Object.keys(opts.idTags).length === 0) return { status: 'Accepted' };
    const card = opts.idTags[String(idTag).toUpperCase()];
    if (!card) return { status: 'Invalid' };
    const info = { status: card.status };
    if (card.expiry) {
        info.expiryDate = /^-?\d+$/.test(card.expiry)
            ? new Date(Date.now() + Number(card.expiry) * 1000).toISOString().replace(/\.\d+Z$/, 'Z')
            : card.expiry;
    }
    if (card.parent) info.parentIdTag = card.parent;
    return info;
}

// Link cuts: new connections refused, or every CALL left unanswered, until then.
let refuseUntil = 0;
let silentUntil = 0;
let current = null;  // the connected client
const received = {};
function cutAfter(method, client) {
    received[method] = (received[method] ?? 0) + 1;
    let dropped = false;
    for (const step of opts.script) {
        if (step.after !== method || received[method] !== (step.count ?? 1)) continue;
        log({ event: 'cut', kind: step.cut, after: method, count: received[method], ms: step.ms });
        const until = Date.now() + (step.ms ?? 10000);
        if (step.cut === 'silence') silentUntil = until;
        else refuseUntil = until;
        // Closed just after this CALL is answered, or at once without an answer.
        if (step.cut === 'close' && current) { const c = current; setTimeout(() => c.close({ code: 1001, force: true }), 100); }
        if (step.cut === 'drop') { dropped = true; client.close({ code: 1001, force: true }); }
    }
    return dropped;
}

// CALLs taken, by charge point and unique id: action, payload and, once
// given, the answer frame; a retry is answered from here.
const taken = new Map();
function sendAnswer(entry) {
    for (const c of entry.waiting) {
        try { c.sendRaw(entry.answer); } catch (err) { log({ event: 'answerLost', id: entry.id, error: String(err) }, c.identity); }
    }
    entry.waiting = [];
}

const bootCounts = new Map();  // identity: BootNotifications answered
let transactionIds = (opts.firstTxnId ?? 1) - 1;
let scriptStarted = false;
// Whether a CALL's payload holds each field a step names, with its value.
const holds = (params, fields) =>
    Object.entries(fields ?? {}).every(([k, v]) => JSON.stringify(params?.[k]) === JSON.stringify(v));
server.on('client', (client) => {
    const identity = client.identity;
    current = client;
    clients.set(identity, client);
    const say = (entry) => log(entry, identity);
    say({ event: 'connected', identity });
    client.on('message', ({ message, outbound }) => say({ dir: outbound ? 'out' : 'in', frame: String(message) }));
    client.on('strictValidationFailure', ({ error }) => say({ event: 'strictValidationFailure', error: String(error) }));
    client.on('badMessage', ({ error }) => say({ event: 'badMessage', error: String(error) }));
    client.on('close', ({ code }) => {
        say({ event: 'closed', code });
        if (clients.get(identity) === client) clients.delete(identity);
    });

    // The timed steps run once, from the first accepted boot, on whichever
    // link is up when they fall due.
    const runSteps = (steps) => {
        for (const step of steps) {
            if (step.once && step.sent) continue;
            step.sent = true;
            setTimeout(async () => {
                const client = current;
                try {
                    if (step.close) await client.close({ code: 1000, force: true });
                    else if (step.raw) client.sendRaw(step.raw);
                    else {
                        const result = await client.call(step.call, step.params ?? {});
                        log({ event: 'result', call: step.call, result }, client.identity);
                    }
                } catch (err) {
                    log({ event: 'callError', call: step.call, error: err.rpcErrorCode ?? String(err) }, client.identity);
                }
            }, step.at ?? 0);
        }
    };
    const runScript = () => {
        if (scriptStarted) return;
        scriptStarted = true;
        runSteps(opts.script.filter((step) => !step.after && !step.when));
    };
    // The steps timed from a CALL: each counts the CALLs it waits for and
    // falls due on the one it names, so a central system reacts to what the
    // charge point said, not to a time that assumes its pace.
    const calledBy = (method, params) => {
        runSteps(opts.script.filter((step) => step.when === method && holds(params, step.with) &&
                                              (step.seen = (step.seen ?? 0) + 1) === (step.count ?? 1)));
    };

    client.handle(({ method, params, messageId, reply }) => {
        const body = JSON.stringify(params);
        const key = `${identity}\n${messageId}`;
        const known = taken.get(key);
        const same = known && known.method === method && known.body === body;
        // A repeat processed anew is said, so that a test can tell it from a new message.
        if (same && !(opts.dedup && opts.dedup.test(identity))) say({ event: 'again', id: messageId, method });
        else if (same) {
            say({ event: 'retry', id: messageId, method, answered: known.answer !== null });
            if (!known.waiting.includes(client)) known.waiting.push(client);
            if (known.answer !== null) sendAnswer(known);
            reply(NOREPLY);
            return;
        }
        if (cutAfter(method, client)) { reply(NOREPLY); return; }
        setImmediate(() => calledBy(method, params));
        const entry = { id: messageId, method, body, answer: null, waiting: [client] };
        taken.set(key, entry);
        const silent = opts.silent.find((q) => q.act === method && (q.used.get(identity) ?? 0) < q.n);
        if (silent) {
            silent.used.set(identity, (silent.used.get(identity) ?? 0) + 1);
            say({ event: 'silent', id: messageId, method });
            reply(NOREPLY);
            return;
        }
        if (Date.now() < silentUntil) { reply(NOREPLY); return; }
        const error = opts.errors[method];
        if (error && error.left > 0) {
            error.left -= 1;
            taken.delete(key);  // not processed: a retry is taken anew
            throw createRPCError(error.code, 'scripted error');
        }
        const result = answer(identity, method, params, messageId, runScript);
        const delay = (opts.delays[method] ?? []).find((d) => d.who.test(identity));
        if (delay && (delay.used.get(identity) ?? 0) < delay.n) {
            delay.used.set(identity, (delay.used.get(identity) ?? 0) + 1);
            say({ event: 'delayed', id: messageId, method, ms: delay.ms });
            setTimeout(() => {
                entry.answer = JSON.stringify([3, messageId, result]);
                sendAnswer(entry);
            }, delay.ms);
            reply(NOREPLY);
            return;
        }
        entry.answer = JSON.stringify([3, messageId, result]);
        entry.waiting = [];
        return result;
    });
});

// Each charge point's transactions given, by id: its start, meter values
// and stop.
const ledgers = new Map();  // identity: { transactions: Map by id, starts: Set of charges }
function ledgerOf(identity) {
    if (!ledgers.has(identity)) ledgers.set(identity, { transactions: new Map(), starts: new Set() });
    return ledgers.get(identity);
}
function record(identity, kind, params, transactionId) {
    const ledger = ledgerOf(identity);
    const violation = (what) => log({ event: 'violation', what, params }, identity);
    if (kind === 'start') {
        const key = [params.connectorId, params.idTag, params.timestamp].join('|');
        if (ledger.starts.has(key)) violation('a second start of one charge');
        ledger.starts.add(key);
        ledger.transactions.set(transactionId, { id: transactionId, connectorId: params.connectorId, starts: 1, meters: 0,
                                                 stops: 0, meterStart: params.meterStart, start: params.timestamp });
        return;
    }
    const t = ledger.transactions.get(params.transactionId);
    if (!t) { violation(kind + ' of a transaction never given'); return; }
    if (t.stops > 0) violation(kind + ' after the stop');
    if (kind === 'stop') { t.stops += 1; t.meterStop = params.meterStop; t.stop = params.timestamp; }
    else t.meters += 1;
}
process.on('SIGTERM', () => {
    for (const [identity, ledger] of ledgers)
        log({ event: 'ledger', identity, transactions: [...ledger.transactions.values()] }, identity);
    process.exit(0);
});

// The answer to a CALL processed for the first time.
function answer(identity, method, params, id, onAccepted) {
    const txn = (entry) => log({ event: 'txn', ...entry }, identity);
    switch (method) {
    case 'BootNotification': {
        const bootCount = bootCounts.get(identity) ?? 0;
        bootCounts.set(identity, bootCount + 1);
        const [status, interval] = opts.boot[Math.min(bootCount, opts.boot.length - 1)].split(':');
        if (status === 'Accepted') setImmediate(onAccepted);
        return { status, currentTime: new Date().toISOString(), interval: Number(interval) };
    }
    case 'Heartbeat':
        return { currentTime: new Date().toISOString() };
    case 'Authorize':
        return { idTagInfo: idTagInfo(params.idTag) };
    case 'StartTransaction': {
        const transactionId = ++transactionIds;
        txn({ kind: 'start', id, transactionId, connectorId: params.connectorId,
              meterStart: params.meterStart, timestamp: params.timestamp });
        record(identity, 'start', params, transactionId);
        return { transactionId, idTagInfo: idTagInfo(params.idTag) };
    }
    case 'StopTransaction':
        txn({ kind: 'stop', id, transactionId: params.transactionId, meterStop: params.meterStop,
              reason: params.reason, idTag: params.idTag, timestamp: params.timestamp });
        record(identity, 'stop', params);
        return params.idTag ? { idTagInfo: idTagInfo(params.idTag) } : {};
    case 'MeterValues':
        if (params.transactionId !== undefined) {
            txn({ kind: 'meter', id, transactionId: params.transactionId,
                  connectorId: params.connectorId, timestamp: params.meterValue[0].timestamp });
            record(identity, 'meter', params);
        }
        return {};
    case 'DataTransfer':
        return { status: 'UnknownVendorId' };
    default:
        return {};
    }
}

(async () => {
    if (opts.cert) {
        const tlsServer = https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) });
        tlsServer.on('upgrade', server.handleUpgrade);
        await new Promise((resolve) => tlsServer.listen(opts.port, opts.host, resolve));
    } else {
        await server.listen(opts.port, opts.host);
    }
    log({ event: 'listening', port: opts.port, tls: !!opts.cert });
})();
