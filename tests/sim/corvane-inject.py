#!/usr/bin/python3
"""Injects the faults of a fault-table row (the CHAdeMO table's, and the
programs' faults of the CCS chain's) on their own clock: one process
that waits for the row's phase in the register map and then runs its steps
at their times (ms from then), so that the phase is met however briefly it
lasts, and a fault and the emergency button or the vehicle's stop "0.1 s
into it" keep their order and their distance however loaded the machine is
(a shell starting a program per step does neither). Run it at the highest
priority inside the board's IPC namespace.

Usage: corvane-inject.py [--after PATH:TEXT] [--when COND]... [--mark PATH] [--stamp PATH] [--log PATH] STEP...
--after PATH:TEXT: nothing is looked at before a line of PATH ends with
TEXT (the sampler's "sampling": a fault before the sampler watches would
show its cause before the mark, or not at all).
COND is OFFSET:TYPE:OP:VALUE on the register map (TYPE u8 or u16, the
map's high byte first; OP = or >=); all must hold at once. --mark PATH: the
line "injected" is written to PATH (whole) when the steps begin, for the
sampler to show that moment. --stamp PATH: the monotonic clock's ms (the
samplers' clock) just before the first step runs (at its time, however late
the injector woke) is written to PATH (whole). --log PATH: a line
"ACTION MS" is added to PATH as each step is done, MS on the same clock.
STEP is MS:ACTION:ARGS, ACTION one of
  stop:PIDS  cont:PIDS  kill:PIDS  usr1:PIDS             signals
  spin:PIDS                                              SIGRTMIN+4: a program started with
                                                         STATION_TEST_SPIN=1 spins on the
                                                         processor for ever, without a step
  write:OFFSET:VALUE                                     a byte of the map
  line:PATH:TEXT                                         a line to a FIFO
  cpu:DIR:PIDS                                           the processes (every thread) into the cpu
                                                         control group DIR: its quota throttles them
  hub:SOCKET:down|up                                     a bus of the CAN hub down or up, as
                                                         "ip link set" tells it (answered once done)
  storage:DIR:freeze|thaw                                writes to the storage at DIR held or let go
                                                         (storage-hold.sh); the mark then says
                                                         "storage frozen" or "storage thawed"
PIDS is a comma list of process ids, of @tree:PID (the process PID and
its children as they are when the step runs) and of @child:PID (the oldest
child of PID with PID's own name: Corvane's CAN process); PID may be
@file:PATH, the id written in PATH by the time the step runs (a process
started after the injector).
"""
import ctypes
import os
import select
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

MAP_KEY, MAP_SIZE = 5438, 262144


def attach():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmget.restype = ctypes.c_int
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    shmid = libc.shmget(MAP_KEY, MAP_SIZE, 0)
    if shmid < 0:
        sys.exit("corvane-inject: no register map")
    base = libc.shmat(shmid, None, 0)
    if base in (None, ctypes.c_void_p(-1).value):
        sys.exit("corvane-inject: the register map does not attach")
    return base


def byte(base, offset):
    return ctypes.c_uint8.from_address(base + offset).value


def value(base, offset, kind):
    if kind == "u16":
        return byte(base, offset) << 8 | byte(base, offset + 1)
    return byte(base, offset)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def pid_of(text):
    if text.startswith("@file:"):
        try:
            with open(text[6:]) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0
    return int(text)


def pids(spec):
    out = []
    for name in spec.split(","):
        if name.startswith("@tree:"):
            root = pid_of(name[6:])
            out += [root] + children(root)
        elif name.startswith("@child:"):
            parent = pid_of(name[7:])
            same = [c for c in children(parent) if comm(c) == comm(parent)]
            out += sorted(same)[:1]
        else:
            out.append(pid_of(name))
    return [p for p in out if p > 0]


def tell_hub(path, word):
    """The hub's control word on a connection of the bus; the hub answers it
    once it has acted (the bus's frames may come first). False when no
    answer came within 1 s."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.connect(path)
        s.send(word.encode())
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            if s.recv(64) == word.encode():
                return True
        return False


def written(path, text):
    """Whether a line of the file at `path` ends with `text`."""
    try:
        with open(path) as f:
            return any(line.rstrip("\n").endswith(text) for line in f)
    except OSError:
        return False


def main():
    args = sys.argv[1:]
    conditions, steps, mark, stamp, log, after = [], [], None, None, None, None
    while args:
        arg = args.pop(0)
        if arg == "--after":
            after = args.pop(0).rsplit(":", 1)
        elif arg == "--when":
            offset, kind, op, want = args.pop(0).split(":")
            conditions.append((int(offset), kind, op, int(want)))
        elif arg == "--mark":
            mark = args.pop(0)
        elif arg == "--stamp":
            stamp = args.pop(0)
        elif arg == "--log":
            log = args.pop(0)
        else:
            at, action, rest = arg.split(":", 2)
            steps.append((int(at), action, rest))
    steps.sort(key=lambda s: s[0])
    # The map only where it is read or written: signals need none.
    base = attach() if conditions or any(s[1] == "write" for s in steps) else None

    def holds():
        for offset, kind, op, want in conditions:
            v = value(base, offset, kind)
            if (op == "=" and v != want) or (op == ">=" and v < want):
                return False
        return True

    while after and not written(*after):
        time.sleep(0.005)
    while not holds():
        time.sleep(0.002)
    def tell(word):
        if mark:
            with open(mark + ".new", "w") as f:
                f.write(word + "\n")
            os.rename(mark + ".new", mark)

    tell("injected")
    signals = {"stop": signal.SIGSTOP, "cont": signal.SIGCONT, "kill": signal.SIGKILL, "usr1": signal.SIGUSR1,
               "spin": signal.SIGRTMIN + 4}
    start = time.monotonic()
    for at, action, rest in steps:
        delay = start + at / 1000.0 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        # The first step's own time, however late the injector woke for it.
        if stamp:
            with open(stamp + ".new", "w") as f:
                f.write("%d\n" % int(time.monotonic() * 1000))
            os.rename(stamp + ".new", stamp)
            stamp = None
        if action in signals:
            for pid in pids(rest):
                try:
                    os.kill(pid, signals[action])
                except ProcessLookupError:
                    pass
        elif action == "write":
            offset, v = rest.split(":")
            ctypes.c_uint8.from_address(base + int(offset)).value = int(v)
        elif action == "hub":
            path, word = rest.rsplit(":", 1)
            if not tell_hub(path, word):
                action = "hub-unanswered"
        elif action == "storage":
            path, word = rest.rsplit(":", 1)
            subprocess.run([os.path.join(HERE, "storage-hold.sh"), word, path], check=True)
            tell("storage " + ("frozen" if word == "freeze" else "thawed"))
        elif action == "cpu":
            path, spec = rest.split(":", 1)
            for pid in pids(spec):
                with open(os.path.join(path, "cgroup.procs"), "w") as f:
                    f.write("%d\n" % pid)
        elif action == "line":
            path, text = rest.split(":", 1)
            with open(path, "w") as fifo:
                fifo.write(text + "\n")
        else:
            sys.exit("corvane-inject: no such action " + action)
        if log:
            with open(log, "a") as f:
                f.write("%s %d\n" % (action, int(time.monotonic() * 1000)))


if __name__ == "__main__":
    main()
