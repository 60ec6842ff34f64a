#!/usr/bin/python3
"""The OCPP 1.6J status ring of FennickApp (key 1111) seen from outside
Bastide, through the segment itself:
    ring_peers.py reader    a stand-in for Tarnet's intake: every 5 ms it
                            takes what was written and publishes its read
                            index (byte 4189) as Tarnet does
    ring_peers.py sampler   counts every record written (the write index,
                            byte 4188, every 2 ms: a lap of 256 takes
                            seconds); on SIGUSR1 prints the count and the
                            records then unread ({"mark":N,"unread":U}), on
                            SIGTERM the count ({"written":N}) and ends"""
import ctypes
import json
import signal
import sys
import time

WRITE, READ, SIZE = 4188, 4189, 108948


def attach():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    shmid = libc.shmget(1111, SIZE, 0)
    if shmid < 0:
        sys.exit("no FennickApp segment")
    addr = libc.shmat(shmid, None, 0)
    if addr in (None, ctypes.c_void_p(-1).value):
        sys.exit("FennickApp not attached")
    return (ctypes.c_uint8 * SIZE).from_address(addr)


def reader(app):
    while True:
        app[READ] = app[WRITE]
        time.sleep(0.005)


def sampler(app):
    state = {"written": 0, "last": app[WRITE]}

    def take():
        now = app[WRITE]
        state["written"] += (now - state["last"]) % 256
        state["last"] = now

    def mark(*_):
        take()
        print(json.dumps({"mark": state["written"], "unread": (state["last"] - app[READ]) % 256}), flush=True)

    def end(*_):
        take()
        print(json.dumps({"written": state["written"]}), flush=True)
        sys.exit(0)

    signal.signal(signal.SIGUSR1, mark)
    signal.signal(signal.SIGTERM, end)
    print(json.dumps({"sampling": True}), flush=True)
    while True:
        take()
        time.sleep(0.002)


if __name__ == "__main__":
    {"reader": reader, "sampler": sampler}[sys.argv[1]](attach())
