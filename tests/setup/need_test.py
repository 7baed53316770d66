"""tools/need, which the run, debug and flash targets call before their
tool: silent when the tool is there, one line saying how to get it when not,
for a Debian package and for a tool this project builds.

Usage: need_test.py TOOLS_NEED
"""

import subprocess
import sys
import os
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 10
MISSING = "/nonexistent/korvane-need-test/qemu-system-arm"
# (arguments, exit status, what it prints on stderr)
CASES = [
    (["sh", "dash"], 0, ""),
    (["korvane-need-test-missing", "some-package"], 1,
     "korvane-need-test-missing not found: apt-get install some-package\n"),
    ([MISSING, "--built-by", "scripts/build-qemu"], 1, f"{MISSING} not found: run scripts/build-qemu\n"),
]


def main():
    need = testlib.take_arguments("TOOLS_NEED", 1)
    failures = 0
    for args, status, stderr in CASES:
        p = subprocess.run([need, *args], capture_output=True, text=True, timeout=DEADLINE_S)
        if (p.returncode, p.stderr, p.stdout) != (status, stderr, ""):
            print(f"FAIL need {' '.join(args)}: exit {p.returncode}, stderr {p.stderr!r}, stdout {p.stdout!r}; "
                  f"expected exit {status}, stderr {stderr!r}")
            failures += 1
    print(f"tools/need: {len(CASES) - failures} of {len(CASES)} cases right")
    return 1 if failures else 0


def test_need():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
