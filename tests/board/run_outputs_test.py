"""What a run leaves behind when it is stopped by a signal or loses an
output: files complete, one line saying what happened, the right status,
and never a run that carries on writing into the void.

Usage: run_outputs_test.py KORVANE [unittest arguments]
"""

import fcntl
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

KORVANE = None
DEADLINE_S = 15
RUN_BEFORE_SIGNAL_S = 1.2


def complete_vcd(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    last = lines[-2] if len(lines) > 1 else b""
    whole = last.startswith(b"#") or (len(last) == 2 and last[:1] in b"01")
    return data.endswith(b"\n") and b"$enddefinitions" in data and whole


def complete_events(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.endswith(b"\n") and b" tx 01 01 00 00 00 01 FD CA\n" in data


class Signals(unittest.TestCase):
    """SIGHUP ends a run as SIGTERM does: files complete, exit 0."""

    def check_hangup(self, mode):
        with tempfile.TemporaryDirectory() as tmp:
            vcd, events = os.path.join(tmp, "run.vcd"), os.path.join(tmp, "events")
            # Standard error to a file: a pipe nobody reads until the end
            # would fill with LED lines in --fast, and text a reader never
            # took is a failed run (exit 1), not what this case is about.
            with open(os.path.join(tmp, "stderr"), "w+b") as err:
                p = subprocess.Popen([KORVANE, *mode, "--vcd", vcd, "--events", events], stdout=subprocess.DEVNULL,
                                     stderr=err)
                time.sleep(RUN_BEFORE_SIGNAL_S)
                p.send_signal(signal.SIGHUP)
                try:
                    rc = p.wait(DEADLINE_S)
                finally:
                    p.kill()
                    p.wait()
                err.seek(0)
                self.assertEqual(rc, 0, err.read()[-2000:])
            self.assertTrue(complete_vcd(vcd), "trace cut short")
            self.assertTrue(complete_events(events), "event log cut short")

    def test_hangup_real_time(self):
        self.check_hangup([])

    def test_hangup_fast(self):
        self.check_hangup(["--fast", "--seconds", "1000000"])

    def test_ignored_stays_ignored(self):
        # nohup, or a shell's background job: the signal comes in ignored.
        for sig in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig.name):
                p = subprocess.Popen([KORVANE, "--seconds", "30"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=lambda: signal.signal(sig, signal.SIG_IGN))
                try:
                    time.sleep(RUN_BEFORE_SIGNAL_S)
                    p.send_signal(sig)
                    time.sleep(RUN_BEFORE_SIGNAL_S)
                    still = p.poll() is None
                    p.send_signal(signal.SIGTERM)
                    rc = p.wait(DEADLINE_S)
                finally:
                    p.kill()
                    p.wait()
                    p.stderr.close()
                self.assertTrue(still, "ended by a %s that came in ignored" % sig.name)
                self.assertEqual(rc, 0)


    def test_terminate_that_came_in_ignored_still_stops(self):
        # A parent that ignores SIGTERM hands that on: korvane must still
        # be stoppable by kill, the one way a service manager stops it.
        p = subprocess.Popen([KORVANE, "--seconds", "1000"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        try:
            # Its first console text: the run, and its handlers, are set up.
            r, _, _ = select.select([p.stdout], [], [], DEADLINE_S)
            self.assertTrue(r, f"no console text within {DEADLINE_S} s")
            p.send_signal(signal.SIGTERM)
            try:
                rc = p.wait(DEADLINE_S)
            except subprocess.TimeoutExpired:
                rc = None
        finally:
            testlib.stop(p, grace_s=0)
            p.stdout.close()
        self.assertEqual(rc, 0, f"still running {DEADLINE_S} s after a SIGTERM (it came in ignored)" if rc is None
                         else f"exit status {rc} after SIGTERM")


class ClosedStream(unittest.TestCase):
    """A reader that goes away (EPIPE): one line on what still works, the
    files complete, a non-zero status; also when SIGPIPE comes in ignored."""

    def check_closed(self, mode, stream, ignore_sigpipe=False):
        with tempfile.TemporaryDirectory() as tmp:
            vcd, events = os.path.join(tmp, "run.vcd"), os.path.join(tmp, "events")
            p = subprocess.Popen([KORVANE, *mode, "--vcd", vcd, "--events", events], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE,
                                 restore_signals=not ignore_sigpipe)
            closed = p.stdout if stream == "stdout" else p.stderr
            closed.close()
            try:
                rc = p.wait(DEADLINE_S)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                self.fail("still running %d s after its %s was closed" % (DEADLINE_S, stream))
            said = (p.stderr if stream == "stdout" else p.stdout).read().decode(errors="replace")
            self.assertNotEqual(rc, 0)
            self.assertGreater(rc, 0, "killed by signal %d" % -rc)
            lines = [l for l in said.splitlines() if l.startswith("korvane:")]
            self.assertEqual(len(lines), 1, said)
            self.assertIn("standard " + ("output" if stream == "stdout" else "error"), lines[0])
            self.assertTrue(complete_vcd(vcd), "trace cut short")
            with open(events, "rb") as f:
                data = f.read()
            self.assertTrue(data == b"" or data.endswith(b"\n"), "event log cut short")

    def test_stdout_fast(self):
        self.check_closed(["--fast", "--seconds", "100000"], "stdout")

    def test_stdout_real_time(self):
        self.check_closed(["--seconds", "30"], "stdout")

    def test_stdout_sigpipe_ignored(self):
        self.check_closed(["--fast", "--seconds", "100000"], "stdout", ignore_sigpipe=True)

    def test_stderr_real_time(self):
        self.check_closed(["--seconds", "30"], "stderr")


def vcd_last_time_s(path):
    with open(path, "rb") as f:
        stamps = [l for l in f.read().split(b"\n") if l.startswith(b"#")]
    return int(stamps[-1][1:]) / 1e6 if stamps else 0.0  # $timescale 1 us


def fill(fd):
    """Writes to fd until it takes no more: a reader that never reads. A
    terminal moves what it was given on to its reader's side a moment
    later, and then takes more: fill until it stays full."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    took = True
    while took:
        took = False
        for size in (1024, 1):
            try:
                while True:
                    took = os.write(fd, b"x" * size) > 0 or took
            except BlockingIOError:
                pass
        time.sleep(0.05)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)


def full_pipe():
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    fill(w)
    return r, w


def full_terminal():
    """A terminal paused by its user: its output queue full, never drained."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    fill(slave)
    return master, slave


class StalledStderr(unittest.TestCase):
    """Standard error that takes nothing (a pipe nobody drains, a terminal
    paused with Ctrl-S): the run goes on at its pace, a stop request ends it
    with the files complete, what was lost is counted in the event log, and
    the status is 1: text was lost."""

    RUN_S = 2.5

    # name, the stalled descriptor, stdout on it too, event log on stderr
    CASES = [
        ("stderr on a full pipe", full_pipe, False, False),
        ("stdout and stderr on one full pipe", full_pipe, True, False),
        ("stdout and stderr on a paused terminal", full_terminal, True, False),
        ("--events - on a full pipe", full_pipe, False, True),
    ]

    def test_cases(self):
        for name, make, both, events_on_stderr in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                vcd, events = os.path.join(tmp, "run.vcd"), os.path.join(tmp, "events")
                keep, stalled = make()
                out = stalled if both else subprocess.DEVNULL
                argv = [KORVANE, "--seconds", "30", "--vcd", vcd, "--events", "-" if events_on_stderr else events]
                p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=stalled)
                os.close(stalled)
                try:
                    time.sleep(self.RUN_S)
                    running = p.poll() is None
                    p.send_signal(signal.SIGTERM)
                    rc = p.wait(DEADLINE_S)
                except subprocess.TimeoutExpired:
                    rc = None
                finally:
                    p.kill()
                    p.wait()
                    os.close(keep)
                self.assertTrue(running, "the run ended by itself")
                self.assertEqual(rc, 1, "status after SIGTERM, text lost")
                self.assertTrue(complete_vcd(vcd), "trace cut short")
                # The firmware went on while standard error took nothing.
                reached = vcd_last_time_s(vcd)
                self.assertGreater(reached, self.RUN_S - 1, "the trace stops at %.3f s" % reached)
                if not events_on_stderr:
                    self.assertTrue(complete_events(events), "event log cut short")
                    with open(events) as f:
                        self.assertIn(" stderr-dropped ", f.read(), "what standard error never took")


class CloseOnExec(unittest.TestCase):
    """Every descriptor korvane opens is closed on exec: a program started
    from it (a shell escape, a debugger's helper) must not inherit the bus
    device, the lock on it, or the output files."""

    def test_every_descriptor(self):
        with tempfile.TemporaryDirectory() as tmp:
            vcd, events = os.path.join(tmp, "run.vcd"), os.path.join(tmp, "events")
            p = subprocess.Popen([KORVANE, "--seconds", "30", "--bus", "pty", "--vcd", vcd, "--events", events],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                fds = "/proc/%d/fd" % p.pid
                deadline = time.monotonic() + DEADLINE_S
                # The trace is the last output opened.
                while not any(os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(vcd)
                              for fd in os.listdir(fds)):
                    self.assertLess(time.monotonic(), deadline, "the trace was never opened")
                    self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
                    time.sleep(0.02)
                # Give the run a moment to open what it opens once running.
                time.sleep(0.3)
                leaks = []
                for fd in os.listdir(fds):
                    if int(fd) <= 2:
                        continue
                    try:
                        with open("/proc/%d/fdinfo/%s" % (p.pid, fd)) as f:
                            flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
                        target = os.readlink(os.path.join(fds, fd))
                    except FileNotFoundError:
                        continue
                    if not flags & os.O_CLOEXEC:
                        leaks.append("%s -> %s" % (fd, target))
                self.assertEqual(leaks, [], "descriptors an exec would inherit")
            finally:
                p.kill()
                p.wait()
                p.stdout.close()
                p.stderr.close()


def shared_pipe():
    r, w = os.pipe()
    return r, w


def shared_socket():
    a, b = socket.socketpair()
    return b.detach(), a.detach()


def shared_terminal():
    return pty.openpty()


class SharedStdoutFlags(unittest.TestCase):
    """Standard output and error are shared with the shell and whatever else
    writes there: a run leaves their file status flags as it found them
    (O_NONBLOCK left set makes the next program's writes fail with EAGAIN),
    and never even changes them while it runs. Standard output and error
    share one description here, as a service's journal socket or 2>&1 has
    them."""

    # (what, () -> (reader end, end korvane writes to))
    KINDS = [
        ("pipe", shared_pipe),
        ("terminal", shared_terminal),
        ("socket", shared_socket),
    ]

    def test_cases(self):
        for what, make in self.KINDS:
            for mode in (["--fast"], []):
                with self.subTest(what=what, mode=mode):
                    reader, shared = make()
                    try:
                        before = fcntl.fcntl(shared, fcntl.F_GETFL)
                        p = subprocess.Popen([KORVANE, *mode, "--seconds", "2"], stdin=subprocess.DEVNULL,
                                             stdout=shared, stderr=shared)
                        try:
                            # Its first text out: the outputs are set up.
                            r, _, _ = select.select([reader], [], [], DEADLINE_S)
                            self.assertTrue(r, f"{what}: no output within {DEADLINE_S} s")
                            during = fcntl.fcntl(shared, fcntl.F_GETFL)
                            # Read as it comes, so that the run never stalls on us.
                            deadline = time.monotonic() + DEADLINE_S
                            while p.poll() is None and time.monotonic() < deadline:
                                if select.select([reader], [], [], 0.1)[0]:
                                    os.read(reader, 65536)
                            rc = p.wait(DEADLINE_S)
                        finally:
                            testlib.stop(p)
                        after = fcntl.fcntl(shared, fcntl.F_GETFL)
                    finally:
                        os.close(reader)
                        os.close(shared)
                    self.assertEqual(rc, 0, f"{what} {mode}")
                    self.assertEqual(during, before, f"{what} {mode}: file status flags {during:#o} during the run, "
                                                     f"{before:#o} before")
                    self.assertEqual(after, before, f"{what} {mode}: file status flags {after:#o} after the run, "
                                                    f"{before:#o} before")


class OutputErrors(unittest.TestCase):
    def test_write_error_stops_at_once(self):
        # Ten firmware days would take tens of seconds to run out.
        p = subprocess.run([KORVANE, "--fast", "--seconds", "864000", "--vcd", "/dev/full"], capture_output=True,
                           timeout=DEADLINE_S)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1, err)
        lines = [l for l in err.splitlines() if l.startswith("korvane:")]
        self.assertEqual(len(lines), 1, err)
        self.assertIn("--vcd '/dev/full'", lines[0])

    def test_write_error_real_time(self):
        p = subprocess.run([KORVANE, "--seconds", "30", "--events", "/dev/full"], capture_output=True,
                           timeout=DEADLINE_S)
        self.assertEqual(p.returncode, 1, p.stderr)

    def test_bad_output_truncates_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            keep = os.path.join(tmp, "keep.log")
            with open(keep, "w") as f:
                f.write("precious\n")
            for args in (["--events", keep, "--vcd", tmp], ["--vcd", keep, "--events", os.path.join(tmp, "no", "x")]):
                p = subprocess.run([KORVANE, "--fast", "--seconds", "1", *args], capture_output=True, timeout=DEADLINE_S)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stderr.decode().count("\n"), 1, p.stderr)
                with open(keep) as f:
                    self.assertEqual(f.read(), "precious\n", args)


def setUpModule():
    """Under pytest, KORVANE comes from --korvane (on its own, from the command line below)."""
    global KORVANE
    if KORVANE is None:
        KORVANE = testlib.take_arguments("KORVANE", 1)


if __name__ == "__main__":
    KORVANE = testlib.take_arguments("KORVANE [unittest arguments]", 1)
    unittest.main()
