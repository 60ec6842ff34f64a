#!/usr/bin/python3
"""A central system's client at the byte level, for what no SOAP library
sends: a request from a file, a body far over any bound, a client that
trickles its request, many clients at once. Times are taken on the wire:
from the connection's start to the first byte of the reply and to the
server's close. Prints one JSON line.
    raw_client.py PORT send FILE          the file's bytes, write side left open
    raw_client.py PORT big LENGTH         Content-Length LENGTH, then the body
    raw_client.py PORT chunked LENGTH     LENGTH bytes in 64 KiB chunks
    raw_client.py PORT slow SECONDS [LENGTH [EVERY [PIECE]]]
                                          a head announcing LENGTH (100000), then
                                          PIECE body bytes (1) every EVERY s (2)
    raw_client.py PORT split FILE MS      the file's head, its body MS later
    raw_client.py PORT trickle FILE SECONDS WRITES [tls]
                                          a real call as a slow client sends it:
                                          the file's head cut in WRITES - 1 pieces,
                                          then its body, one write every
                                          SECONDS / (WRITES - 1), so that the head
                                          is whole only after seconds (over TLS
                                          after a handshake at once); the times
                                          of the handshake's end and of the last
                                          write, handshake_ms and whole_ms
    raw_client.py PORT paced FILE BYTES MS
                                          the file BYTES at a time, one piece every MS
    raw_client.py PORT idle N SECONDS     N connections, every other with half a
                                          head, held silent; "connected" once all
                                          are tried
    raw_client.py PORT flood RATE SECONDS RATE new silent connections a second for
                                          SECONDS, each held until the server
                                          closes it
    raw_client.py PORT many N FILE        the file's bytes N times, one connection
                                          after the other, each reply read whole
    raw_client.py PORT burst N FILE       N connections made first, then the file's
                                          bytes sent whole on all of them at once;
                                          the status of each reply, and its body's
                                          first element
    raw_client.py PORT proxy LISTEN MS    a relay from port LISTEN to PORT that holds
                                          every piece MS in each direction (a slow
                                          round trip); "listening" once it listens
    raw_client.py PORT hold KIND N RATE EVERY SECONDS [tls|tls:MS]
                                          N connections at once and RATE new ones a
                                          second, each holding its place as an
                                          attacker does, for SECONDS; KIND:
                                            silent   sends nothing
                                            head     a request line, then a header
                                                     byte every EVERY ms
                                            body:LEN a head announcing LEN bytes,
                                                     then a body byte every EVERY ms
                                            hello    a TLS ClientHello, a byte every
                                                     EVERY ms (never finished)
                                            noread:FILE the file's bytes whole, and
                                                     the answer never read (a small
                                                     receive window)
                                          with tls, the others but silent first
                                          finish a TLS handshake (with tls:MS, their
                                          ClientHello at once, the rest of it MS
                                          after the connection); "holding" once the
                                          first N are tried, "opened" at every tenth
                                          connection, at the end what the server did
                                          and the slowest reply's first byte
    raw_client.py PORT rush N FILE [tls]  N clients at once, each sending the
                                          file's bytes whole as soon as it is
                                          connected and reading its reply; the
                                          status of each ("lost": closed without
                                          one) and the slowest"""
import functools
import json
import os
import socket
# Loaded once, before any connection: a client loading its TLS library
# between a connect and its first byte, on a busy machine, kept the server
# waiting over a second for that byte.
import ssl
import sys
import threading
import time

HEAD = ("POST /ChargeBox/OCPP15 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
        "Content-Type: application/soap+xml; charset=utf-8; action=\"/DataTransfer\"\r\n")
PIECE = 64 * 1024


def idle(port, n, seconds):
    held = []
    for i in range(n):
        try:  # a server that no longer accepts leaves the rest out
            s = socket.create_connection(("127.0.0.1", port), timeout=0.25)
            if i % 2:
                s.sendall(b"POST /ChargeBox/OCPP15 HTTP/1.1\r\n")
            held.append(s)
        except OSError:
            pass
    print(json.dumps({"connected": len(held)}), flush=True)
    time.sleep(seconds)
    for s in held:
        s.close()


def many(port, n, path):
    with open(path, "rb") as f:
        data = f.read()
    statuses = {}
    start = time.monotonic()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(data)
        status = status_of(read_reply(s))
        s.close()
        statuses[status] = statuses.get(status, 0) + 1
    print(json.dumps({"statuses": statuses, "took_ms": round((time.monotonic() - start) * 1000)}, separators=(",", ":")))

def read_reply(s):
    """The reply of one request: to the end of its length, or of the connection."""
    reply = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError as e:
            return reply + ("<%s>" % e.__class__.__name__).encode()
        if not chunk:
            return reply
        reply += chunk
        head, sep, body = reply.partition(b"\r\n\r\n")
        length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        if sep and length and len(body) >= int(length[0].split(b":")[1]):
            return reply


def status_of(reply):
    text = reply.decode("utf-8", "replace")
    return text.split(" ", 2)[1] if text.startswith("HTTP/1.1 ") else ""


def burst(port, n, path):
    with open(path, "rb") as f:
        data = f.read()
    conns = [socket.create_connection(("127.0.0.1", port), timeout=300) for _ in range(n)]
    start = time.monotonic()
    for s in conns:
        s.sendall(data)
    results = [None] * n

    def take(i):
        reply = read_reply(conns[i])
        body = reply.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")
        element = body.split("<ns1:", 1)[1].split(">", 1)[0] if "<ns1:" in body else ""
        results[i] = (status_of(reply), element, round((time.monotonic() - start) * 1000))
        conns[i].close()

    threads = [threading.Thread(target=take, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = {}
    for status, element, _ in results:
        key = "%s %s" % (status, element) if element else status
        statuses[key] = statuses.get(key, 0) + 1
    print(json.dumps({"statuses": statuses, "slowest_ms": max(r[2] for r in results)}, separators=(",", ":")))


def flood(port, rate, seconds):
    held = []
    opened = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        for i in range(rate):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=0.25)
                s.setblocking(False)
                held.append(s)
                opened += 1
            except OSError:
                pass
            time.sleep(max(0.0, tick + (i + 1) / rate - time.monotonic()))
        # Connections the server has closed are let go.
        kept = []
        for s in held:
            try:
                if s.recv(65536) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            kept.append(s)
        held = kept
    print(json.dumps({"opened": opened, "still_open": len(held)}), flush=True)
    for s in held:
        s.close()


def proxy(port, listen, ms):
    import selectors
    delay = ms / 1000.0
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen))
    server.listen(64)
    print(json.dumps({"listening": listen}), flush=True)

    def pipe(src, dst, pending, done):
        # Every piece is passed on MS after it arrived, in order.
        def out():
            while True:
                item = pending.get()
                if item is None:
                    break
                at, data = item
                time.sleep(max(0.0, at + delay - time.monotonic()))
                try:
                    if data:
                        dst.sendall(data)
                    else:
                        dst.shutdown(socket.SHUT_WR)
                except OSError:
                    break
            done.set()
        threading.Thread(target=out, daemon=True).start()
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            pending.put((time.monotonic(), data))
            if not data:
                pending.put(None)
                return

    def relay(client):
        import queue
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            client.close()
            return
        ends = [threading.Event(), threading.Event()]
        a = threading.Thread(target=pipe, args=(client, upstream, queue.Queue(), ends[0]), daemon=True)
        b = threading.Thread(target=pipe, args=(upstream, client, queue.Queue(), ends[1]), daemon=True)
        a.start()
        b.start()
        for e in ends:
            e.wait()
        client.close()
        upstream.close()

    while True:
        client, _ = server.accept()
        threading.Thread(target=relay, args=(client,), daemon=True).start()


@functools.cache
def tls_context():
    """One context for every connection, as a client has."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def client_hello():
    """A ClientHello as a TLS client sends it, for a client that never ends it."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = tls_context().wrap_bio(incoming, outgoing)
    try:
        conn.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Peer:
    """One connection of an event-driven client: connected without blocking,
    TLS when asked, then what it sends and when."""

    def __init__(self, port, tls, rcvbuf=0, late=0.0):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setblocking(False)
        self.asked = time.monotonic()
        self.sock.connect_ex(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]  # its own, to find it in a capture
        self.want_tls = tls
        # The handshake's second flight held back until `late` s after the
        # connection: a handshake that ends as late as its client likes.
        self.late = late
        self.hello_sent = False
        self.replied_at = None
        self.tls = None
        self.io = self.sock
        self.state = "connecting"
        self.out = b""
        self.reply = b""
        self.start = time.monotonic()
        self.closed_at = None
        self.error = ""  # how it ended, when not by the server's close
        # When its first byte was to go, and whether the server had closed
        # it by then; when the call that wrote it returned (a client held
        # off within that call sent its byte only then): a client held off
        # that long sent nothing for as long to a server that counts
        # silence from its accept.
        self.first_send = None
        self.closed_unsent = False
        self.sent_by = None
        # At the server's close: bytes written that its TCP had not
        # acknowledged, and whether it had acknowledged any.
        self.unacked = 0
        self.any_acked = True
        self.hand_write = False
        self.hand_done_at = None
        self.closed_in_handshake = False
        self.accepted_at = None  # when the server was seen to take it

    def fileno(self):
        return self.io.fileno()  # a TLS connection's socket takes the descriptor over

    def step(self, now, read=True):
        """Advances the connection; False once the server has closed it.
        Without `read` its answer is left unread."""
        try:
            if self.state == "connecting":
                err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, "connect")
                try:
                    self.sock.getpeername()
                except OSError:
                    return True
                self.first_send = time.monotonic()
                self.closed_unsent = self.closed_by_server()
                if self.want_tls:
                    self.tls = self.io = tls_context().wrap_socket(self.sock, do_handshake_on_connect=False)
                self.state = "handshake" if self.want_tls else "open"
            if self.state == "handshake":
                if self.late and self.hello_sent and now < self.start + self.late:
                    return True
                self.hello_sent = True
                try:
                    self.tls.do_handshake()
                    self.state = "open"
                    # A TLS 1.3 client is done once its last flight is
                    # written: whether the server had closed it by then.
                    self.hand_done_at = time.monotonic()
                    self.closed_in_handshake = self.server_gone()
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError) as e:
                    self.hand_write = isinstance(e, ssl.SSLWantWriteError)
                    return True
                finally:
                    self.sent_by = self.sent_by or time.monotonic()
            if self.out:
                try:
                    n = self.io.send(self.out)
                finally:
                    self.sent_by = self.sent_by or time.monotonic()
                self.out = self.out[n:]
            while read:
                data = self.io.recv(65536)
                if not data:
                    self.closed_at = now
                    self.note_acks()
                    return False
                if self.replied_at is None:
                    self.replied_at = now
                self.reply += data
            return True
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return True
        except OSError as e:
            if not read:
                return True
            self.closed_at = now
            self.error = "%s: %s" % (type(e).__name__, e)
            self.note_acks()
            return False

    def note_acks(self):
        """What the server's TCP had acknowledged of what this client wrote:
        the bytes still waiting for it (SIOCOUTQ) and whether any was
        acknowledged (tcp_info's tcpi_bytes_acked, offset 120)."""
        import fcntl
        import struct
        import termios
        try:
            self.unacked = struct.unpack("i", fcntl.ioctl(self.io.fileno(), termios.TIOCOUTQ, struct.pack("i", 0)))[0]
            info = self.io.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 128)
            self.any_acked = struct.unpack_from("Q", info, 120)[0] > 1  # its SYN counts one
        except (OSError, struct.error):
            pass

    def closed_by_server(self):
        """The server's close already waits, before anything was sent."""
        try:
            return self.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            return True

    def server_gone(self):
        """The server has closed or reset the connection (its TCP state
        CLOSE_WAIT or CLOSE, tcp_info's first byte). Asked of the socket
        in use: a TLS connection's takes the descriptor over."""
        try:
            return self.io.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] in (7, 8)
        except OSError:
            return True

    def given_way_unsent(self, grace):
        """Closed by the server with no byte of it taken by the server's TCP
        (none acknowledged), its first bytes written `grace` s or more
        after it asked to connect: the server, which takes a connection as
        soon as it is open, had nothing from it for its grace, and a
        silent connection gave way. Not a request lost."""
        return (not self.reply and not self.any_acked and self.sent_by is not None
                and self.sent_by - self.asked >= grace)

    def closed_unreached(self, limit):
        """Closed by the server with its first bytes never taken by the
        server's TCP, `limit` s or more after the connection was open: the
        kernel dropped them while the server's back-log overflowed and the
        client's TCP retried ever later, so the server, which had taken the
        connection from its back-log, saw nothing from it for its deadline.
        Not a request the server had."""
        return (self.unacked > 0 and not self.any_acked and not self.reply and self.first_send is not None
                and self.closed_at - self.first_send >= limit)

    def events(self):
        """What the connection waits for, as selectors' events."""
        import selectors
        if self.state == "connecting":
            return selectors.EVENT_WRITE
        if self.state == "handshake":
            return selectors.EVENT_WRITE if self.hand_write else selectors.EVENT_READ
        return selectors.EVENT_READ | (selectors.EVENT_WRITE if self.out else 0)

    def close(self):
        try:
            self.io.close()
        except OSError:
            pass


def accepted_ports(port):
    """The client ports of the connections the server on `port` has taken
    from its back-log: a connection still waiting there has no socket of
    the server's yet (no inode in the kernel's table)."""
    ports = set()
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, inode = fields[1], fields[2], fields[9]
                if int(local.split(":")[1], 16) == port and inode != "0":
                    ports.add(int(remote.split(":")[1], 16))
    except OSError:
        pass
    return ports


def waited(pids):
    """Seconds the processes' threads have waited for a processor, runnable
    (their schedstat's second field), summed; a process gone counts none."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%s/task" % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%s/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[1])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e9


def hold(port, kind, n, rate, every, seconds, tls):
    import selectors
    late = float(tls.split(":", 1)[1]) / 1000 if tls and ":" in tls else 0.0
    hello = client_hello() if kind == "hello" else b""
    data = b""
    if kind.startswith("noread:"):
        with open(kind.split(":", 1)[1], "rb") as f:
            data = f.read()
    live, gone = [], []
    opened = [0]
    # The server under test (QUILLON_SERVER_PID): the time it waited for a
    # processor so far, read each pass.
    watched = [pid for pid in [os.environ.get("QUILLON_SERVER_PID")] if pid]

    def lag_now():
        return waited(watched)
    first_lag = lag_now()

    def open_one():
        rcvbuf = 2048 if data else 0
        # Silent means no byte at all: over TLS not even a ClientHello.
        p = Peer(port, bool(tls) and kind not in ("hello", "silent"), rcvbuf, late)
        p.sent = 0
        p.next = time.monotonic()
        # The waits when it was opened, seen taken, answered and closed.
        p.start_lag, p.accepted_lag, p.replied_lag, p.closed_lag = lag_now(), None, None, None
        live.append(p)
        opened[0] += 1
        if opened[0] % 10 == 0:
            print(json.dumps({"opened": opened[0]}, separators=(",", ":")), flush=True)

    def feed(p, now):
        """The next piece of what this kind sends, when it is due."""
        if p.state != "open" or now < p.next:
            return
        if kind == "head":
            p.out += b"POST /ChargeBox/OCPP15 HTTP/1.1\r\nX-Pad: " if p.sent == 0 else b"a"
        elif kind.startswith("body:"):
            p.out += (HEAD + "Content-Length: %s\r\n\r\n" % kind[5:]).encode() if p.sent == 0 else b" "
        elif kind == "hello":
            if p.sent >= len(hello):
                return
            p.out += hello[p.sent:p.sent + 1]
        elif data:
            if p.sent:
                return
            p.out += data
        else:
            return
        p.sent += 1
        p.next = now + every / 1000.0

    import signal
    # Ended from outside, it still tells what the server did.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    start = time.monotonic()
    for _ in range(n):
        open_one()
    print(json.dumps({"holding": n}), flush=True)
    try:
        hold_on(live, gone, open_one, feed, start, rate, seconds, data, port, lag_now)
    finally:
        statuses = {}
        unanswered = []  # how the first few closed unanswered went
        for p in gone:
            key = status_of(p.reply)
            late = HANDSHAKE_LIMIT - HANDSHAKE_SLACK
            if not key and (p.state == "handshake" and p.accepted_at and p.closed_at and
                            p.closed_at - p.accepted_at >= late or
                            p.closed_in_handshake and p.hand_done_at - p.start >= late):
                # A busy machine held its handshake past the server's limit
                # for it (counted from the accept as this client saw it,
                # no earlier than the server's; or the server had closed it
                # when this client, no sooner than the limit after its
                # connect, wrote its last flight): closed by that rule,
                # with nothing to answer.
                key = "handshake past its limit"
            late = FIRST_BYTE_LIMIT - HANDSHAKE_SLACK
            if not key and (p.closed_unsent and p.first_send - p.start >= SILENT_GRACE or
                            p.closed_unreached(FIRST_BYTE_LIMIT) or
                            p.accepted_at and p.closed_at and p.closed_at - p.accepted_at >= late and
                            (p.sent_by is None or p.sent_by - p.accepted_at >= late)):
                # This client, held off by the machine, had written nothing
                # the server took when the server closed it: closed before
                # it could write (no sooner than a silent connection's grace
                # after its connect), or its bytes never taken by the
                # server's TCP, or none written by the server's limit for a
                # first byte (from the accept as this client saw it, no
                # earlier than the server's). The server saw a silent
                # connection.
                key = "closed before its first byte"
            if not key and len(unanswered) < 5:
                since = p.accepted_at or p.start
                unanswered.append({"state": p.state, "accept_seen": p.accepted_at is not None,
                                   "sent_ms": None if p.sent_by is None else round((p.sent_by - since) * 1000),
                                   "closed_ms": None if p.closed_at is None else round((p.closed_at - since) * 1000),
                                   "handshake_ms": None if p.hand_done_at is None else round((p.hand_done_at - since) * 1000),
                                   "acked": p.any_acked, "error": p.error})
            key = key or "closed"
            statuses[key] = statuses.get(key, 0) + 1
        held = [p.closed_at - p.start for p in gone if p.closed_at]
        replied = [p.replied_at - p.start for p in gone if p.replied_at]
        # The same from the server's accept (from the connection when the
        # accept was not seen): what the server's own deadlines count from,
        # less the time the server waited for a processor meanwhile (the
        # late answer of a server held off by the machine is not its delay;
        # this client's own lag makes it see the accept late as well as
        # the answer).
        def taken(p, at, lag):
            since = p.accepted_lag if p.accepted_at else p.start_lag
            # Ended between a step and its stamp, it counts no wait.
            held_off = lag - since if lag is not None and since is not None else 0.0
            return at - (p.accepted_at or p.start) - max(0.0, held_off)
        held_taken = [taken(p, p.closed_at, p.closed_lag) for p in gone if p.closed_at]
        replied_taken = [taken(p, p.replied_at, p.replied_lag) for p in gone if p.replied_at]
        print(json.dumps({"opened": opened[0], "cut": len(gone), "statuses": statuses,
                          "server_waited_ms": round((lag_now() - first_lag) * 1000),
                          "longest_ms": round(max(held) * 1000) if held else 0,
                          "slowest_reply_ms": round(max(replied) * 1000) if replied else 0,
                          "accepts_seen": sum(1 for p in gone if p.accepted_at),
                          "longest_after_accept_ms": round(max(held_taken) * 1000) if held_taken else 0,
                          "slowest_reply_after_accept_ms": round(max(replied_taken) * 1000) if replied_taken else 0,
                          "unanswered": unanswered},
                         separators=(",", ":")), flush=True)
        for p in live:
            p.close()


def hold_on(live, gone, open_one, feed, start, rate, seconds, data, port, lag_now):
    next_new = start
    while time.monotonic() < start + seconds:
        now = time.monotonic()
        lag = lag_now()
        # When the server took each connection from its back-log, seen
        # every pass (a few ms).
        waiting = [p for p in live if p.accepted_at is None]
        if waiting:
            taken = accepted_ports(port)
            for p in waiting:
                if p.port in taken:
                    p.accepted_at, p.accepted_lag = now, lag
        while rate and now >= next_new:
            open_one()
            next_new += 1.0 / rate
        kept = []
        for p in live:
            feed(p, now)
            # A client that never reads leaves its answer in the server.
            (kept if p.step(now, read=not data) else gone).append(p)
            if p.replied_at and p.replied_lag is None:
                p.replied_lag = lag
            if p.closed_at and p.closed_lag is None:
                p.closed_lag = lag
        live[:] = kept
        time.sleep(0.005)


RUSH_CLIENT = 25  # connections of one client process in a rush
# A connection that has sent nothing for this long since its accept gives
# way to a new one when every place of the server is taken.
SILENT_GRACE = 1.0
# A connection from which nothing came this long after its accept (no byte
# of a TLS handshake, or of a request) is closed.
FIRST_BYTE_LIMIT = 5.0
# A TLS handshake not done this long after its accept is closed; a client
# sees the close up to this much sooner than the accept it saw late.
HANDSHAKE_LIMIT = 5.0
HANDSHAKE_SLACK = 0.5


def rush(port, n, path, tls):
    """N clients at once, as many central-system clients would come: a
    process for each RUSH_CLIENT connections, so that a client taking its
    turn on a busy machine holds back only its own few."""
    import ctypes
    import os
    import signal
    with open(path, "rb") as f:
        data = f.read()
    start = time.monotonic()
    clients = []
    for first in range(0, n, RUSH_CLIENT):
        count = min(RUSH_CLIENT, n - first)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            # Ended with the process that started it.
            try:
                ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
                os.write(w, json.dumps(rush_client(port, count, data, tls, start)).encode())
            finally:
                os._exit(0)
        os.close(w)
        clients.append((pid, r, count))
    # Ended from outside, it ends its clients.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    statuses, slowest, lost = {}, 0, []
    try:
        for pid, r, count in clients:
            with os.fdopen(r, "rb") as f:
                text = f.read()
            os.waitpid(pid, 0)
            part = json.loads(text) if text else {"statuses": {"unanswered": count}, "slowest_ms": 0}
            for key, k in part["statuses"].items():
                statuses[key] = statuses.get(key, 0) + k
            slowest = max(slowest, part["slowest_ms"])
            lost += part.get("lost", [])
    finally:
        for pid, _, _ in clients:
            try:
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
    out = {"statuses": statuses, "slowest_ms": slowest}
    if lost:
        out["lost"] = lost[:20]
    print(json.dumps(out, separators=(",", ":")), flush=True)


def rush_client(port, n, data, tls, start):
    import select
    import selectors
    # Each connection sends as soon as it is open, before the next is made,
    # as a client does: connected, then its request (or its ClientHello).
    # One that the server's back-log keeps waiting goes on in the loop below.
    peers = []
    # Each connection woken by what it waits for, as a central system's
    # client is: no look at the others meanwhile.
    sel = selectors.DefaultSelector()
    for _ in range(n):
        p = Peer(port, tls)
        p.out = data
        peers.append(p)
        select.select([], [p], [], 0.02)
        if p.step(time.monotonic()):
            sel.register(p, p.events(), p)
    live = len(sel.get_map())
    # Each reply is read to its end; a client waits as long as the longest
    # deadline of the server and then gives up, as a central system would.
    while live and time.monotonic() < start + 150:
        for key, _ in sel.select(timeout=1.0):
            p = key.data
            if p.step(time.monotonic()):
                sel.modify(p, p.events(), p)
            else:
                sel.unregister(p)
                live -= 1
    sel.close()
    statuses, lost = {}, []
    for p in peers:
        key = status_of(p.reply) if p.closed_at else "unanswered"
        if not key and p.given_way_unsent(SILENT_GRACE):
            # This client, held off by the machine, sent nothing for the
            # server's grace: its connection gave way as a silent one does.
            key = "given way unsent"
        if not key and p.closed_unreached(FIRST_BYTE_LIMIT):
            # Its first bytes never reached the server, which saw a silent
            # connection for its whole deadline.
            key = "closed unreached"
        statuses[key or "lost"] = statuses.get(key or "lost", 0) + 1
        if not key:
            # What the server did to it: when, in which state, what came.
            ms = lambda t: round((t - start) * 1000)  # noqa: E731
            lost.append("port %d %s at %d ms (asked at %d, first byte %s), %d bytes, %d unacknowledged%s: %s" % (
                p.port, p.state, ms(p.closed_at or time.monotonic()), ms(p.asked),
                "at %d ms%s%s" % (ms(p.first_send), " written by %d ms" % ms(p.sent_by) if p.sent_by else "",
                                  ", the server's close before it" if p.closed_unsent else "")
                if p.first_send is not None else "never",
                len(p.reply), p.unacked, "" if p.any_acked else " (none acknowledged)",
                p.error or ("closed" if p.closed_at else "open")))
        p.close()
    done = [p.closed_at - start for p in peers if p.closed_at]
    return {"statuses": statuses, "slowest_ms": round(max(done) * 1000) if done else 0, "lost": lost}


def main():
    port, mode, arg = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if mode == "hold":
        tls = sys.argv[8] if len(sys.argv) > 8 and sys.argv[8].startswith("tls") else ""
        return hold(port, arg, int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]), tls)
    if mode == "rush":
        return rush(port, int(arg), sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "tls")
    if mode == "idle":
        return idle(port, int(arg), float(sys.argv[4]))
    if mode == "many":
        return many(port, int(arg), sys.argv[4])
    if mode == "burst":
        return burst(port, int(arg), sys.argv[4])
    if mode == "flood":
        return flood(port, int(arg), float(sys.argv[4]))
    if mode == "proxy":
        return proxy(port, int(arg), float(sys.argv[4]))
    # The connection and its handshake are part of what the client waits for.
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    opened = None  # the handshake's end, as the client saw it
    if mode == "trickle" and sys.argv[-1] == "tls":
        s = tls_context().wrap_socket(s)
        opened = time.monotonic()
    sent = [0]
    whole = [None]  # a trickle's last piece written

    def send(data):
        s.sendall(data)
        sent[0] += len(data)

    def body():
        try:
            if mode == "send":
                with open(arg, "rb") as f:
                    send(f.read())
            elif mode == "big":
                send((HEAD + "Content-Length: %d\r\n\r\n" % int(arg)).encode())
                left = int(arg)
                while left > 0:
                    send(b"a" * min(PIECE, left))
                    left -= PIECE
            elif mode == "chunked":
                send((HEAD + "Transfer-Encoding: chunked\r\n\r\n").encode())
                left = int(arg)
                while left > 0:
                    n = min(PIECE, left)
                    send(b"%x\r\n" % n + b"a" * n + b"\r\n")
                    left -= n
                send(b"0\r\n\r\n")
            elif mode == "slow":
                length = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
                every = float(sys.argv[5]) if len(sys.argv) > 5 else 2.0
                piece = int(sys.argv[6]) if len(sys.argv) > 6 else 1
                send((HEAD + "Content-Length: %d\r\n\r\n<" % length).encode())
                end = start + float(arg)
                while time.monotonic() < end:
                    time.sleep(every)
                    send(b" " * piece)
            elif mode == "split":
                with open(arg, "rb") as f:
                    data = f.read()
                head, sep, rest = data.partition(b"\r\n\r\n")
                send(head + sep)
                time.sleep(float(sys.argv[4]) / 1000)
                send(rest)
            elif mode == "trickle":
                with open(arg, "rb") as f:
                    data = f.read()
                head, sep, rest = data.partition(b"\r\n\r\n")
                head += sep
                writes = int(sys.argv[5])
                every = float(sys.argv[4]) / (writes - 1)
                cuts = [len(head) * i // (writes - 1) for i in range(writes)]
                pieces = [head[a:b] for a, b in zip(cuts, cuts[1:])] + [rest]
                for i, piece in enumerate(pieces):
                    if i:
                        time.sleep(every)
                    send(piece)
                whole[0] = time.monotonic()
            elif mode == "paced":
                with open(arg, "rb") as f:
                    data = f.read()
                piece, every = int(sys.argv[4]), float(sys.argv[5]) / 1000
                for at in range(0, len(data), piece):
                    if at:
                        time.sleep(every)
                    send(data[at:at + piece])
        except OSError:
            pass  # the server has closed: its reply is what counts

    if mode == "trickle":
        # The server answers once the request is whole (or refuses it, and a
        # write after that fails): sent before the reply is read, from one
        # thread, as a TLS connection must be used.
        body()
    else:
        threading.Thread(target=body, daemon=True).start()
    reply, first = b"", None
    try:
        while True:
            data = s.recv(65536)
            if not data:
                break
            if first is None:
                first = time.monotonic()
            reply += data
    except OSError as e:
        reply += ("<%s>" % e.__class__.__name__).encode()
    closed = time.monotonic()
    text = reply.decode("utf-8", "replace")
    status = text.split(" ", 2)[1] if text.startswith("HTTP/1.1 ") else ""
    record = {"status": status, "reply_ms": round(((first or closed) - start) * 1000),
              "closed_ms": round((closed - start) * 1000), "sent": sent[0]}
    if opened is not None:
        record["handshake_ms"] = round((opened - start) * 1000)
    if whole[0] is not None:
        record["whole_ms"] = round((whole[0] - start) * 1000)
    record["reply"] = text[:3000]
    print(json.dumps(record, separators=(",", ":")))


main()
