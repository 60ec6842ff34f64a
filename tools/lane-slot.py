#!/usr/bin/python3
# Runs a command holding one of the machine's lane slots: at most N tests
# that run alone (real-time tests, run-tests' lanes) run at once on the
# processors this process may use, whichever runs of the tests they belong
# to. Two runs side by side on one machine then share its lanes instead of
# holding each other's real-time programs off with twice as many.
#
#   tools/lane-slot.py N COMMAND...
#
# A slot is a name in the abstract socket namespace ("station-lane-SET-K",
# SET the processors this process may use, K from 1 to N), taken by binding
# it: the kernel lets one socket hold a name and frees it when its holder
# ends, however it ends, so a killed run holds no slot and leaves no file.
# Runs pinned to other processors do not share slots. The socket is not
# handed to COMMAND. While no slot is free, the holder tries again every
# second. Exits with COMMAND's status (128 + the signal when a signal ended
# it).
import errno
import os
import socket
import subprocess
import sys
import time


def processor_set():
    """The processors this process may use, as a hexadecimal mask."""
    mask = 0
    for cpu in os.sched_getaffinity(0):
        mask |= 1 << cpu
    return format(mask, "x")


def take(slots):
    """A bound socket holding a free slot, once one is free."""
    names = [f"\0station-lane-{processor_set()}-{k}" for k in range(1, slots + 1)]
    while True:
        for name in names:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.bind(name)
                return sock
            except OSError as e:
                sock.close()
                if e.errno != errno.EADDRINUSE:
                    raise
        time.sleep(1)


def main():
    if len(sys.argv) < 3 or not sys.argv[1].isdigit() or int(sys.argv[1]) < 1:
        sys.exit("usage: tools/lane-slot.py N COMMAND...")
    held = take(int(sys.argv[1]))
    rc = subprocess.call(sys.argv[2:])
    held.close()
    sys.exit(128 - rc if rc < 0 else rc)


if __name__ == "__main__":
    main()
