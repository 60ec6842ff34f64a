#!/usr/bin/python3
"""A central system's client at the byte level, for what no SOAP library
sends: a request from a file, a body far over any bound, a client that
trickles its request. Times are taken on the wire: from the connection to
the first byte of the reply and to the server's close. Prints one JSON line.
    raw_client.py PORT send FILE          the file's bytes, write side left open
    raw_client.py PORT big LENGTH         Content-Length LENGTH, then the body
    raw_client.py PORT chunked LENGTH     LENGTH bytes in 64 KiB chunks
    raw_client.py PORT slow SECONDS       a head, then a body byte every 2 s
    raw_client.py PORT idle N SECONDS     N connections, every other with half a
                                          head, held silent; "connected" once all
                                          are tried
    raw_client.py PORT many N FILE        the file's bytes N times, one connection
                                          after the other, each reply read whole"""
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
        reply = b""
        while True:  # to the end of the reply's length, or of the connection
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
            head, sep, body = reply.partition(b"\r\n\r\n")
            length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if sep and length and len(body) >= int(length[0].split(b":")[1]):
                break
        s.close()
        text = reply.decode("utf-8", "replace")
        status = text.split(" ", 2)[1] if text.startswith("HTTP/1.1 ") else ""
        statuses[status] = statuses.get(status, 0) + 1
    print(json.dumps({"statuses": statuses, "took_ms": round((time.monotonic() - start) * 1000)}, separators=(",", ":")))


def main():
    port, mode, arg = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if mode == "idle":
        return idle(port, int(arg), float(sys.argv[4]))
    if mode == "many":
        return many(port, int(arg), sys.argv[4])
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
                send((HEAD + "Content-Length: 100000\r\n\r\n<").encode())
                end = start + float(arg)
                while time.monotonic() < end:
                    time.sleep(2)
                    send(b" ")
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
