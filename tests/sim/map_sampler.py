#!/usr/bin/python3
"""One sampler of a board's register map for a whole test: run once inside
the board's IPC namespace, it reads the named fields every few milliseconds
and writes a line "MS V1 V2 ..." (MS the wall clock in milliseconds) at the
first sample and at every sample where one of them changed. A test times a
reaction from these lines: no process is started per reading.

  map_sampler.py --out FILE [--every-ms N] FIELD...   FIELD: OFFSET or OFFSET:u16 (big-endian)

Waits for the map to exist; ends on SIGTERM or SIGINT."""
import argparse
import ctypes
import signal
import sys
import time

MAP_KEY = 5438
MAP_SIZE = 262144
SHM_RDONLY = 0o10000


def attach():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmget.restype = ctypes.c_int
    libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    while True:
        shmid = libc.shmget(MAP_KEY, 0, 0)
        if shmid >= 0:
            addr = libc.shmat(shmid, None, SHM_RDONLY)
            if addr not in (None, ctypes.c_void_p(-1).value):
                return addr
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--every-ms", type=float, default=3)
    ap.add_argument("fields", nargs="+")
    a = ap.parse_args()
    fields = []
    for f in a.fields:
        off, _, kind = f.partition(":")
        if kind not in ("", "u8", "u16") or not off.isdigit() or int(off) + 2 > MAP_SIZE:
            print("map_sampler: bad field " + f, file=sys.stderr)
            return 2
        fields.append((int(off), 2 if kind == "u16" else 1))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    base = attach()
    last = None
    with open(a.out, "w") as out:
        while not stop:
            values = tuple(int.from_bytes(ctypes.string_at(base + off, n), "big") for off, n in fields)
            if values != last:
                out.write("%d %s\n" % (time.time_ns() // 1000000, " ".join(map(str, values))))
                out.flush()
                last = values
            time.sleep(a.every_ms / 1000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
