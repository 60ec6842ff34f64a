# The processes of a build's programs as /proc shows them: what the budgets'
# samplers (tools/memory.sh, tools/idle-cpu.sh) read, one process reading
# /proc and starting none. A program's process is known by its name and its
# executable, the build's bin/NAME (a board root's link to it included).
import os


def read(path, mode="r"):
    """The whole of a file (bytes with mode "rb"); None when it cannot be read."""
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def executables(build, programs):
    """{NAME: (device, inode)} of the build's programs (build/bin/NAME)."""
    ids = {}
    for name in programs:
        try:
            st = os.stat(os.path.join(build, "bin", name))
        except OSError:
            continue
        ids[name] = (st.st_dev, st.st_ino)
    return ids


def listing():
    """{pid: (name, ppid)} of the processes there now, ids as text. The name
    may hold spaces and parentheses: the fields are counted from the last
    ')'."""
    procs = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read("/proc/" + entry + "/stat")
        if stat is None:
            continue
        procs[entry] = (stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()[1])
    return procs


def program(pid, name, ids):
    """NAME when process pid, so named, runs the program NAME of ids; else None."""
    if name not in ids:
        return None
    try:
        st = os.stat("/proc/" + pid + "/exe")
    except OSError:
        return None
    return name if (st.st_dev, st.st_ino) == ids[name] else None


def carries(pid, variable):
    """Whether process pid's environment holds variable ("NAME=VALUE")."""
    env = read("/proc/" + pid + "/environ", "rb")
    return env is not None and ("\0" + variable + "\0").encode() in b"\0" + env


def alive(pid):
    """Whether process pid is there and not a zombie."""
    stat = read("/proc/%s/stat" % pid)
    return stat is not None and stat[stat.rindex(")") + 2] != "Z"
