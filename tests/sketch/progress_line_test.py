"""The progress line: drawn on standard error when that is a terminal and
the run outlasts two seconds of wall time (a real-time run of 3.5 firmware
seconds, which cannot end sooner), redrawn in place and cleared before each
LED line; never written when standard error is a pipe.

Usage: progress_line_test.py KORVANE
"""

import os
import pty
import re
import select
import subprocess
import sys
import time

DEADLINE_S = 30
RUN = ["--seconds", "3.5", "--coil", "on"]
PROGRESS = re.compile(rb"\r\d+ s of firmware time, \d+x real time, \d+% done, \d+ s to go\x1b\[K")

failures = []


def fail(what):
    failures.append(what)
    print("FAIL", what)


def stderr_on_a_terminal(korvane):
    controller, terminal = pty.openpty()
    p = subprocess.Popen([korvane, *RUN], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    out = b""
    deadline = time.monotonic() + DEADLINE_S
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            out += chunk
        rc = p.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(controller)
    return rc, out


def main():
    korvane = sys.argv[1]
    rc, out = stderr_on_a_terminal(korvane)
    if rc != 0:
        fail(f"korvane exited {rc} on a terminal: {out!r}")
    lines = PROGRESS.findall(out)
    if not lines:
        fail(f"no progress line on a terminal: {out!r}")
    # The LED line comes first, on a line of its own: the progress line only
    # after two seconds, and cleared ("\r\x1b[K") before any later text.
    if not re.match(rb"0\.\d{6} LED on\r\n", out):
        fail(f"the LED line is not first and whole: {out[:60]!r}")
    if out.count(b"\r\x1b[K") < 1:
        fail(f"the progress line was never cleared: {out!r}")
    if not out.endswith(b"\r\x1b[K"):
        fail(f"the progress line is left on the terminal at the end: {out[-80:]!r}")

    p = subprocess.run([korvane, *RUN], capture_output=True, timeout=DEADLINE_S)
    if not re.fullmatch(rb"0\.\d{6} LED on\n", p.stderr):
        fail(f"standard error as a pipe holds more than the LED line: {p.stderr!r}")
    if failures:
        return 1
    print(f"{len(lines)} progress lines on a terminal, none in a pipe")
    return 0


if __name__ == "__main__":
    sys.exit(main())
