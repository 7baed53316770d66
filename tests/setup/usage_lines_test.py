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
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print(f"usage: {os.path.basename(sys.argv[0])} TESTS_DIR", file=sys.stderr)
        sys.exit(2)
    tests_dir = os.path.abspath(sys.argv[1])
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
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
