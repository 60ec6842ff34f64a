#!/usr/bin/python3
"""A central system's client at the byte level, for what no SOAP library
sends: a request from a file, a body far over any bound, a client that
trickles its request, many clients at once. Times are taken on the wire:
from the connection to the first byte of the reply and to the server's
close. Prints one JSON line.
    raw_client.py PORT send FILE          the file's bytes, write side left open
    raw_client.py PORT big LENGTH         Content-Length LENGTH, then the body
    raw_client.py PORT chunked LENGTH     LENGTH bytes in 64 KiB chunks
    raw_client.py PORT slow SECONDS [LENGTH [EVERY]]
                                          a head announcing LENGTH (100000), then
                                          a body byte every EVERY s (2)
    raw_client.py PORT split FILE MS      the file's head, its body MS later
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
                                          round trip); "listening" once it listens"""
import json
import socket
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


def main():
    port, mode, arg = int(sys.argv[1]), sys.argv[2], sys.argv[3]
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
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    start = time.monotonic()
    sent = [0]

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
                send((HEAD + "Content-Length: %d\r\n\r\n<" % length).encode())
                end = start + float(arg)
                while time.monotonic() < end:
                    time.sleep(every)
                    send(b" ")
            elif mode == "split":
                with open(arg, "rb") as f:
                    data = f.read()
                head, sep, rest = data.partition(b"\r\n\r\n")
                send(head + sep)
                time.sleep(float(sys.argv[4]) / 1000)
                send(rest)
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

    sender = threading.Thread(target=body, daemon=True)
    sender.start()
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
    print(json.dumps({"status": status, "reply_ms": round(((first or closed) - start) * 1000),
                      "closed_ms": round((closed - start) * 1000), "sent": sent[0], "reply": text[:3000]}, separators=(",", ":")))


main()
