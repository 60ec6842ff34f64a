#!/usr/bin/python3
"""The three builds' tests as one CTest project, for one ctest run that
schedules them all (run-tests).

  tools/ci-tests.py OUT LANES JOBS BUILD=LABEL... [--budgets DIR]

Each BUILD folder's tests (as `ctest --show-only=json-v1` lists them) are
written to OUT/CTestTestfile.cmake under LABEL/NAME, each run through
tools/ci-test, which puts it where the machine serves it:

  realtime   the tests labelled "serial": programs that keep real-time pace
             with each other, reactions timed against the power path's
             bounds. Each in a session of its own at autogroup nice -10.
             They take a lane (the resource "lane", LANES of them, two
             slots each): a test also labelled "light" (one charge or one
             link, mostly waiting) takes one slot, so two share a lane;
             any other takes the whole lane and the resource "quiet",
             which a build takes whole: while a build runs, the lanes run
             light tests only (a compiler beside a CCS chain row kept both
             of two processors busy, even at idle priority).
  plain      every other test and the later builds, in a session of its
             own at the ordinary weight; the boards' tests (run under the
             emulator) without the right to raise a program's priority,
             so that their programs do not enter the power path's
             priority beside a lane. Those labelled "swarm" (a server
             timed under a swarm of clients of the test's own) take the
             resource "swarm", one slot per processor: one slot, two for
             a later build's, so that swarms do not pile up on each other.
  idle       the fuzzers and the instructions check: in the run's idle
             group, which the kernel serves only from processors nothing
             else wants.

A build LABEL other than the first is built by a test of its own,
LABEL/build (cmake --build, JOBS at once), which its tests need (a CTest
fixture); the first build is done before the run. The longest start
first: a test's COST is its TIMEOUT, which stands for its length; the
builds come before all. With --budgets the budget checks (tools/budgets.sh)
are tests too, their tables written to DIR. OUT/resources.json is the
resource file the run passes to ctest.
"""
import json
import os
import re
import subprocess
import sys

TOOLS = os.path.dirname(os.path.abspath(__file__))
WRAP = os.path.join(TOOLS, "ci-test")
DEFAULT_TIMEOUT = 300.0
# Properties passed on as they are; a property not named here fails the
# run, so that one a test gains later is not dropped unseen.
KEPT = {"ENVIRONMENT", "TIMEOUT", "WORKING_DIRECTORY", "DISABLED", "PROCESSORS", "WILL_FAIL",
        "SKIP_RETURN_CODE", "PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION"}


def arg(text):
    """TEXT as one CMake bracket argument."""
    text = str(text)
    eq = "="
    while f"]{eq}]" in text:
        eq += "="
    return f"[{eq}[{text}]{eq}]"


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", ";": "\\;"}


def words(text):
    """The arguments of one CMake command call, as CMake reads them."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif c == "[" and re.match(r"\[=*\[", text[i:]):
            eq = re.match(r"\[(=*)\[", text[i:]).group(1)
            end = text.index(f"]{eq}]", i)
            out.append(text[i + len(eq) + 2:end])
            i = end + len(eq) + 2
        elif c == '"':
            word, i = "", i + 1
            while text[i] != '"':
                if text[i] == "\\":
                    word += ESCAPES.get(text[i + 1], text[i + 1])
                    i += 2
                else:
                    word += text[i]
                    i += 1
            out.append(word)
            i += 1
        else:
            m = re.match(r"[^\s()]+", text[i:])
            out.append(m.group(0))
            i += len(m.group(0))
    return out


def commands(folder):
    """{NAME: COMMAND} of every test of a build folder, from the files CTest
    reads: `ctest --show-only` leaves out the command of a test whose program
    is not built yet."""
    found = {}
    with open(os.path.join(folder, "CTestTestfile.cmake")) as f:
        for line in f:
            call = re.match(r"(add_test|subdirs)\((.*)\)\s*$", line)
            if not call:
                continue
            args = words(call.group(2))
            if call.group(1) == "subdirs":
                for sub in args:
                    found.update(commands(os.path.join(folder, sub)))
            else:
                found[args[0]] = args[1:]
    return found


class Project:
    def __init__(self, lanes):
        self.lanes = lanes
        self.lines = []
        self.fuzzers = []

    def add(self, name, command, props):
        self.lines.append(f"add_test({arg(name)} {' '.join(arg(c) for c in command)})")
        if props:
            pairs = " ".join(f"{key} {arg(value)}" for key, value in props.items())
            self.lines.append(f"set_tests_properties({arg(name)} PROPERTIES {pairs})")

    def build_step(self, label, folder, jobs, before):
        props = {"FIXTURES_SETUP": f"{label}.built", "TIMEOUT": 5400, "COST": 100000 - len(self.lines),
                 "RESOURCE_GROUPS": f"quiet:{self.lanes}", "LABELS": f"{label};build"}
        if before:
            props["DEPENDS"] = before
        self.add(f"{label}/build", [WRAP, f"{label}-build", "plain", "cmake", "--build", folder, f"-j{jobs}"],
                 props)

    def test(self, label, test, command, later, armel):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        unknown = set(props) - KEPT - {"LABELS", "RUN_SERIAL", "COST"}
        if unknown:
            sys.exit(f"ci-tests: {label}/{test['name']}: no rule for the properties {sorted(unknown)}")
        labels = props.get("LABELS", [])
        group = label
        out = {k: (";".join(v) if isinstance(v, list) else v) for k, v in props.items() if k in KEPT}
        timeout = float(props.get("TIMEOUT", DEFAULT_TIMEOUT))
        out["COST"] = props.get("COST", timeout)
        out["LABELS"] = ";".join([label] + labels)
        if "serial" in labels:
            kind = "realtime"
            out["RESOURCE_GROUPS"] = "lane:1" if "light" in labels else "lane:2,quiet:1"
        elif "fuzz" in labels:
            # The fuzzers fill, for a fixed time, the processors the tests
            # leave: once every build is done (beside a build they would
            # share the idle group with it), the last to start.
            kind, group = "idle", "fuzz"
            out["COST"] = 0
            self.fuzzers.append(f"{label}/{test['name']}")
        else:
            kind = "plain-noraise" if armel else "plain"
            if props.get("RUN_SERIAL"):
                sys.exit(f"ci-tests: {label}/{test['name']}: RUN_SERIAL without the label serial")
            if "swarm" in labels:
                # A server's answers timed under a swarm of clients of the
                # test's own: its bounds hold beside other work, not beside
                # other swarms. A later build's server costs two.
                out["RESOURCE_GROUPS"] = f"swarm:{2 if later else 1}"
        if later:
            out["FIXTURES_REQUIRED"] = f"{label}.built"
            # Under the sanitizers or the emulator a program costs several
            # times its processor time: two of the run's slots, and twice
            # the time before the test counts as hung.
            if kind.startswith("plain"):
                out["PROCESSORS"] = max(int(out.get("PROCESSORS", 1)), 2)
            out["TIMEOUT"] = 2 * timeout
        self.add(f"{label}/{test['name']}", [WRAP, group, kind] + command, out)

    def budget(self, name, step, folder, kind, budgets, props):
        props = dict(props, LABELS="budget", TIMEOUT=props.get("TIMEOUT", 900))
        props.setdefault("COST", props["TIMEOUT"])
        self.add(f"budget/{name}", [WRAP, "budgets", kind, os.path.join(TOOLS, "budgets.sh"), step, folder,
                                    budgets], props)


def main():
    args = sys.argv[1:]
    budgets = None
    if "--budgets" in args:
        i = args.index("--budgets")
        budgets = args[i + 1]
        del args[i:i + 2]
    if len(args) < 4:
        sys.exit(__doc__)
    out, lanes, jobs, builds = args[0], int(args[1]), int(args[2]), [b.split("=", 1) for b in args[3:]]
    builds = [(os.path.abspath(folder), label) for folder, label in builds]
    project = Project(lanes)
    before = ""
    folders = {}
    for n, (folder, label) in enumerate(builds):
        folders[label] = folder
        listing = json.loads(subprocess.run(["ctest", "--test-dir", folder, "--show-only=json-v1"],
                                            check=True, capture_output=True, text=True).stdout)
        armel = "armel" in label
        if n > 0:
            project.build_step(label, folder, jobs, before)
            before = f"{label}/build"
        known = commands(folder)
        for test in listing["tests"]:
            project.test(label, test, known[test["name"]], n > 0, armel)
    for fuzzer in project.fuzzers:
        project.lines.append(f"set_tests_properties({arg(fuzzer)} PROPERTIES DEPENDS {arg(before)})")
    if budgets:
        native = folders[builds[0][1]]
        project.budget("instructions", "instructions", native, "idle", budgets, {"TIMEOUT": 1800})
        whole = {"RESOURCE_GROUPS": "lane:2,quiet:1", "TIMEOUT": 600}
        project.budget("memory", "memory", native, "realtime", budgets, whole)
        project.budget("cpu", "cpu", native, "realtime", budgets, whole)
        armel = next((label for _, label in builds if "armel" in label), None)
        if armel:
            project.budget("sizes", "sizes", folders[armel], "plain", budgets,
                           {"FIXTURES_REQUIRED": f"{armel}.built", "TIMEOUT": 300})
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "CTestTestfile.cmake"), "w") as f:
        f.write("# Written by tools/ci-tests.py for one run of run-tests.\n")
        f.write("\n".join(project.lines) + "\n")
    spec = {"version": {"major": 1, "minor": 0},
            "local": [{"lane": [{"id": str(k), "slots": 2} for k in range(lanes)],
                       "quiet": [{"id": "0", "slots": lanes}],
                       "swarm": [{"id": "0", "slots": max(2, jobs)}]}]}
    with open(os.path.join(out, "resources.json"), "w") as f:
        json.dump(spec, f)


if __name__ == "__main__":
    main()
