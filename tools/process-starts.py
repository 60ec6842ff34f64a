#!/usr/bin/python3
"""Which scripts start the processes of a run, from the kernel's scheduler
events: on a machine whose process starts do not run side by side, they
are what a suite's wall time on many processors is made of (docs/ci.md).

  tools/process-starts.py record OUT     the kernel's fork and exec events to OUT until
                                         SIGINT or SIGTERM, with the command line of each
                                         shell or Python interpreter as it starts
  tools/process-starts.py report OUT [N] the N scripts (default 30) that started the most
                                         processes, each start counted for the nearest
                                         script above it, then the programs started most

Root only, with the kernel's trace file system (mounted at
/sys/kernel/tracing when it is not). The events are global: run it beside
the one run to be counted, nothing else. At the end the two events are
off again, and the recording and its buffer as they were found.
"""
import collections
import os
import re
import signal
import subprocess
import sys

TRACING = "/sys/kernel/tracing"
EVENTS = ("sched/sched_process_fork", "sched/sched_process_exec")
INTERPRETERS = ("/bash", "/sh", "/dash", "/python3")
FORK = re.compile(r"sched_process_fork: comm=(\S*) pid=(\d+) child_comm=\S* child_pid=(\d+)")
EXEC = re.compile(r"sched_process_exec: filename=(\S+) pid=(\d+)")
COMMAND = re.compile(r"^cmdline (\d+) (.*)")
SCRIPT = (".sh", ".py", "run-tests")


def read(path):
    with open(os.path.join(TRACING, path)) as f:
        return f.read().split()[0]


def write(path, text):
    with open(os.path.join(TRACING, path), "w") as f:
        f.write(text)


def record(out_path):
    if not os.path.isdir(os.path.join(TRACING, "events")):
        subprocess.run(["mount", "-t", "tracefs", "nodev", TRACING], check=True)
    def on_term(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)
    found = {f: read(f) for f in ("tracing_on", "buffer_size_kb")}
    write("tracing_on", "0")
    write("trace", "")
    write("buffer_size_kb", "16384")
    for event in EVENTS:
        write("events/%s/enable" % event, "1")
    write("tracing_on", "1")
    try:
        with open(out_path, "w") as out, open(os.path.join(TRACING, "trace_pipe"), errors="replace") as pipe:
            for line in pipe:
                out.write(line)
                m = EXEC.search(line)
                if m and m.group(1).endswith(INTERPRETERS):
                    # Read at once: a script lives long enough to be named.
                    try:
                        with open("/proc/%s/cmdline" % m.group(2), "rb") as f:
                            args = f.read().split(b"\0")[:4]
                        out.write("cmdline %s %s\n" % (m.group(2), b" ".join(args).decode(errors="replace")[:300]))
                    except OSError:
                        pass
    except KeyboardInterrupt:
        pass
    finally:
        write("tracing_on", "0")
        for event in EVENTS:
            write("events/%s/enable" % event, "0")
        write("buffer_size_kb", found["buffer_size_kb"])
        write("tracing_on", found["tracing_on"])


def report(path, top):
    parent, name = {}, {}
    starts, programs = collections.Counter(), collections.Counter()

    def is_script(n):
        return n is not None and (n.endswith(SCRIPT) or n.startswith("comm:"))

    def owner(pid):
        for _ in range(300):
            if is_script(name.get(pid)):
                return name[pid]
            if pid not in parent:
                return name.get(pid) or "?"
            pid = parent[pid]
        return "?"

    short = lambda p: re.sub(r"^.*?/(tests|tools|sim)/", r"\1/", p)
    for line in open(path, errors="replace"):
        m = COMMAND.match(line)
        if m:
            for arg in m.group(2).split(" ")[1:]:
                if arg.endswith(SCRIPT):
                    name[int(m.group(1))] = short(arg)
                    break
            continue
        m = FORK.search(line)
        if m:
            pp, cp = int(m.group(2)), int(m.group(3))
            # A process that started before the recording: its name only.
            if pp not in name and pp not in parent:
                name[pp] = "comm:" + m.group(1)
            parent[cp] = pp
            starts[owner(pp)] += 1
            continue
        m = EXEC.search(line)
        if m:
            name[int(m.group(2))] = short(m.group(1))
            programs[short(m.group(1))] += 1
    total = sum(starts.values())
    print("%d processes started" % total)
    for script, n in starts.most_common(top):
        print("%8d %5.1f%%  %s" % (n, 100.0 * n / max(total, 1), script))
    print("programs started:")
    for program, n in programs.most_common(top):
        print("%8d  %s" % (n, program))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "record":
        record(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "report":
        report(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 30)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
