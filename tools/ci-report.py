#!/usr/bin/python3
"""What one ctest run of run-tests gave, from its JUnit file: the failing
tests' own failure lines again (a long run's output is often read from its
end only), then a line per build or group of tests.

  tools/ci-report.py RESULTS.xml

Prints "=== Failures" (when a test failed), then "=== Summary" and its
lines; the last line is "tests: N passed, N failed".
"""
import collections
import re
import sys
import xml.etree.ElementTree as ET

# The lines of a failing test's output that say what failed.
FAILURE_LINE = re.compile(r"\*\*\*(Failed|Timeout|Exception)|^FAIL |: Failure$|^Expected|^  Actual|Which is:|^not ok")


def main():
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
    counts = collections.defaultdict(collections.Counter)
    seconds = collections.Counter()
    failures = []
    for case in cases:
        name = case.get("name")
        group = name.split("/", 1)[0]
        status = case.get("status")
        kind = {"run": "passed", "fail": "failed", "disabled": "disabled"}.get(status, "not run")
        counts[group][kind] += 1
        seconds[group] += float(case.get("time") or 0)
        if kind in ("failed", "not run"):
            out = case.findtext("system-out") or ""
            lines = [line for line in out.splitlines() if FAILURE_LINE.search(line)][:20]
            failures.append((name, kind, lines))
    if failures:
        print("=== Failures")
        for name, kind, lines in failures:
            print(f"--- {name} ({kind})")
            for line in lines:
                print(f"    {line}")
    print("=== Summary")
    passed = failed = 0
    for group, count in counts.items():
        bad = count["failed"] + count["not run"]
        passed += count["passed"]
        failed += bad
        extra = f", {count['disabled']} left to the native build" if count["disabled"] else ""
        print(f"{group}: {count['passed']} passed, {bad} failed{extra}; their lengths {seconds[group]:.0f} s")
    print(f"tests: {passed} passed, {failed} failed")


if __name__ == "__main__":
    main()
