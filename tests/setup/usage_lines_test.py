#!/usr/bin/env python3
"""Every Python test of the suite, run by hand without its arguments, says
how to run it (a `usage:` line) and exits non-zero, or needs none and
passes; never a traceback.

usage: usage_lines_test.py TESTS_DIR
"""
import os
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 30
# CTest runs these too, under names of their own.
ENTRY_POINTS = {"decode_trace.py", "far_end.py", "broken_images.py"}


def scripts(tests_dir):
    for area in sorted(os.listdir(tests_dir)):
        folder = os.path.join(tests_dir, area)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith("_test.py") or name in ENTRY_POINTS:
                yield os.path.join(area, name)


def main():
    tests_dir = os.path.abspath(testlib.take_arguments("TESTS_DIR", 1))
    failures = 0
    with tempfile.TemporaryDirectory(prefix="korvane-usage-") as scratch:
        runs = [(rel, subprocess.Popen([sys.executable, os.path.join(tests_dir, rel)], cwd=scratch,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
                for rel in scripts(tests_dir)]
        for rel, p in runs:
            try:
                out = p.communicate(timeout=DEADLINE_S)[0].decode("utf-8", "replace")
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                print(f"FAIL {rel}: still running after {DEADLINE_S} s without arguments")
                failures += 1
                continue
            usage = any(line.lower().startswith("usage:") for line in out.splitlines())
            if "Traceback" in out or (p.returncode != 0 and not usage):
                print(f"FAIL {rel}: status {p.returncode} without arguments:\n  " + "\n  ".join(out.splitlines()[-4:]))
                failures += 1
            else:
                print(f"ok   {rel}: {'usage line' if p.returncode else 'needs no arguments'}")
    return 1 if failures else 0


def test_usage_lines():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
