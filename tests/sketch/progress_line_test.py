"""The progress line: drawn on standard error when that is a terminal and
the run outlasts two seconds of wall time (a real-time run of 3.5 firmware
seconds, which cannot end sooner), redrawn in place and cleared before each
LED line; never written when standard error is a pipe, nor when standard
output (the console) is the same terminal: it would land inside console
text.

Usage: progress_line_test.py KORVANE
"""

import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 30
RUN = ["--seconds", "3.5", "--coil", "on"]
PROGRESS = re.compile(rb"\r\d+ s of firmware time, \d+x real time, \d+% done, \d+ s to go\x1b\[K")

failures = testlib.Failures()
fail = failures.fail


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


def read_terminals(controllers, p):
    """Everything written to each terminal until the run has ended."""
    out = {c: b"" for c in controllers}
    open_ = set(controllers)
    deadline = time.monotonic() + DEADLINE_S
    try:
        while open_ and time.monotonic() < deadline:
            ready, _, _ = select.select(list(open_), [], [], deadline - time.monotonic())
            if not ready:
                break
            for c in ready:
                try:
                    chunk = os.read(c, 4096)
                except OSError:  # the terminal's last writer has gone
                    chunk = b""
                if not chunk:
                    open_.discard(c)
                out[c] += chunk
        rc = p.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for c in controllers:
            os.close(c)
    return rc, out


def both_streams_on_one_terminal(korvane):
    controller, terminal = pty.openpty()
    p = subprocess.Popen([korvane, *RUN], stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal)
    os.close(terminal)
    rc, out = read_terminals([controller], p)
    return rc, out[controller]


def streams_on_two_terminals(korvane):
    out_c, out_t = pty.openpty()
    err_c, err_t = pty.openpty()
    p = subprocess.Popen([korvane, *RUN], stdin=subprocess.DEVNULL, stdout=out_t, stderr=err_t)
    os.close(out_t)
    os.close(err_t)
    rc, out = read_terminals([out_c, err_c], p)
    return rc, out[out_c], out[err_c]


def check_shared_and_separate(korvane):
    rc, out = both_streams_on_one_terminal(korvane)
    if rc != 0:
        fail(f"korvane exited {rc} with both streams on one terminal: {out!r}")
    if b"s of firmware time" in out:
        fail(f"a progress line among console text on one terminal: {out!r}")
    if b"Slave ID is" not in out:
        fail(f"no console text on the shared terminal: {out!r}")
    rc, console, err = streams_on_two_terminals(korvane)
    if rc != 0:
        fail(f"korvane exited {rc} with the streams on two terminals: {err!r}")
    if not PROGRESS.findall(err):
        fail(f"no progress line on standard error's own terminal: {err!r}")
    if b"s of firmware time" in console or b"\x1b[K" in console:
        fail(f"progress text on the console's terminal: {console!r}")


def check_under_a_tracer(korvane):
    """A debugger's own output shares the terminal: no progress line under
    one (strace stands in for it: both trace the process)."""
    strace = shutil.which("strace")
    if not strace:
        print("SKIP under a tracer: no strace here")
        return
    controller, terminal = pty.openpty()
    # LeakSanitizer cannot run under ptrace: a sanitizer build is traced
    # without it (the leak check has its own runs).
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
    p = subprocess.Popen([strace, "-o", os.devnull, korvane, *RUN], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=terminal, env=env)
    os.close(terminal)
    rc, out = read_terminals([controller], p)
    out = out[controller]
    if rc != 0:
        fail(f"korvane under strace exited {rc}: {out!r}")
    if b"s of firmware time" in out:
        fail(f"a progress line under a tracer: {out!r}")


PROGRESS_FIGURES = re.compile(rb"\r(\d+) s of firmware time, (\d+)x real time, \d+% done, (\d+) s to go")
LONG_FAST_S = 10000000  # far more than a --fast run gets through before it is stopped


def first_progress_of_fast_run(korvane):
    """The figures of the first progress line a long --fast run draws (the
    run stopped once it has): firmware seconds, speed, seconds to go."""
    controller, terminal = pty.openpty()
    p = subprocess.Popen([korvane, "--fast", "--seconds", str(LONG_FAST_S)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    out = b""
    deadline = time.monotonic() + DEADLINE_S
    try:
        while not PROGRESS_FIGURES.search(out) and time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                out += os.read(controller, 4096)
            except OSError:
                break
    finally:
        testlib.stop(p)
        os.close(controller)
    m = PROGRESS_FIGURES.search(out)
    return tuple(int(x) for x in m.groups()) if m else None


def check_time_to_go(korvane):
    """The time to go is the firmware time left at the speed shown: what is
    left divided by the speed, to the line's rounding of both."""
    figures = first_progress_of_fast_run(korvane)
    if figures is None:
        fail(f"no progress line within {DEADLINE_S} s of a --fast run of {LONG_FAST_S} s on a terminal")
        return
    done_s, speed, to_go_s = figures
    left_s = LONG_FAST_S - done_s
    # speed and to_go_s are each rounded to the nearest whole number.
    low, high = left_s / (speed + 0.5) - 0.5, left_s / max(speed - 0.5, 0.5) + 0.5
    if not low <= to_go_s <= high:
        fail(f"{to_go_s} s to go with {left_s} s of firmware time left at {speed}x: expected {low:.0f} to {high:.0f}")


def check_not_in_the_event_log(korvane):
    """With --events -, standard error carries the log: no progress line
    is drawn into it, even on a terminal."""
    controller, terminal = pty.openpty()
    p = subprocess.Popen([korvane, *RUN, "--events", "-"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=terminal)
    os.close(terminal)
    rc, out = read_terminals([controller], p)
    out = out[controller]
    if rc != 0:
        fail(f"--events - on a terminal: exit status {rc}")
    if b"s of firmware time" in out or b"\x1b[K" in out:
        fail(f"a progress line drawn into --events - on a terminal: {out[-200:]!r}")


def main():
    korvane = testlib.take_arguments("KORVANE", 1)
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
    check_shared_and_separate(korvane)
    check_under_a_tracer(korvane)
    check_time_to_go(korvane)
    check_not_in_the_event_log(korvane)
    failures.end()
    print(f"{len(lines)} progress lines on a terminal, none in a pipe nor on the console's terminal")


def test_progress_line():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
