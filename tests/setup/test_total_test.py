#!/usr/bin/env python3
"""scripts/test-total against JUnit files as CTest writes them: every test
counted once, the reruns beside the total and not in it, failures and a
stage that wrote nothing make the status 1.

usage: test_total_test.py SCRIPT SCRATCH_DIR
"""
import os
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 30


def junit(cases):
    """cases: (name, 'passed'|'failed'|'skipped')."""
    body = []
    for name, result in cases:
        inner = {"passed": "", "failed": "<failure message=\"Failed\"/>", "skipped": "<skipped message=\"Disabled\"/>"}
        status = {"passed": "run", "failed": "fail", "skipped": "notrun"}[result]
        body.append(f'  <testcase name="{name}" classname="{name}" time="0.1" status="{status}">{inner[result]}</testcase>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Linux" tests="%d">\n%s\n</testsuite>\n'
            % (len(cases), "\n".join(body)))


HOST = [("board.KernelTest.A", "passed"), ("target.BothPorts/Msp432DriverTest.B/0", "passed"),
        ("devices.errors", "passed")]
IMAGE = [("emulator.boot", "passed"), ("debug.gdb_tasks_emulator", "passed")]
DRIVERS = [("target.BothPorts/Msp432DriverTest.B/0", "passed")]

# (name, files {relative path: cases or None for absent}, arguments, lines expected, status)
CASES = [
    ("all passed", {"host/junit.xml": HOST, "mps2-an386/junit.xml": IMAGE,
                    "host-sanitize/junit-rest.xml": HOST[:2], "host-sanitize/junit-devices.xml": HOST[2:],
                    "host/junit-targets.xml": DRIVERS},
     ["host/junit.xml", "mps2-an386/junit.xml", "--again", "the suite under ASan", "host-sanitize/junit-rest.xml",
      "host-sanitize/junit-devices.xml", "--again", "the drivers", "host/junit-targets.xml"],
     ["total: 5 tests, 5 passed, 0 failed (host 3, mps2-an386 2)",
      "run again, not in the total: the suite under ASan: 3 tests, 3 passed, 0 failed",
      "run again, not in the total: the drivers: 1 tests, 1 passed, 0 failed"], 0),
    ("a failure and a skip", {"host/junit.xml": HOST[:1] + [("sketch.end_to_end", "failed"), ("x.y", "skipped")]},
     ["host/junit.xml"], ["total: 3 tests, 1 passed, 1 failed, 1 skipped (host 3)"], 1),
    ("a failed rerun", {"host/junit.xml": HOST, "host/junit-targets.xml": [("target.x", "failed")]},
     ["host/junit.xml", "--again", "the drivers", "host/junit-targets.xml"],
     ["total: 3 tests, 3 passed, 0 failed (host 3)",
      "run again, not in the total: the drivers: 1 tests, 0 passed, 1 failed"], 1),
    ("a stage that wrote nothing", {"host/junit.xml": HOST},
     ["host/junit.xml", "msp432/junit.xml"],
     ["total: 3 tests, 3 passed, 0 failed (host 3)", "missing: msp432/junit.xml (its stage wrote no results)"], 1),
]


def main():
    script, scratch = testlib.take_arguments("TEST_TOTAL WORK_DIR", 2)
    script = os.path.abspath(script)
    failures = 0
    for name, files, args, expected, status in CASES:
        shutil.rmtree(scratch, ignore_errors=True)
        for rel, cases in files.items():
            os.makedirs(os.path.join(scratch, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(scratch, rel), "w") as f:
                f.write(junit(cases))
        p = subprocess.run([script] + args, cwd=scratch, capture_output=True, text=True, timeout=DEADLINE_S)
        got = p.stdout.splitlines()
        if got != expected or p.returncode != status:
            failures += 1
            print(f"FAIL {name}: status {p.returncode} (want {status})\n  got:  {got}\n  want: {expected}\n{p.stderr}")
        else:
            print(f"ok   {name}")
    p = subprocess.run([script], capture_output=True, text=True, timeout=DEADLINE_S)
    if p.returncode == 0 or "usage:" not in p.stderr:
        failures += 1
        print(f"FAIL no arguments: status {p.returncode}, stderr {p.stderr!r}")
    shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


def test_test_total():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
