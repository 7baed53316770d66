"""Every output under one rule: a reader that stalls never holds up the
field bus nor a stop request, what it never took is counted, and any loss
or failed write shows in the exit status.

Usage: output_discipline_test.py KORVANE [unittest arguments]
"""

import errno
import fcntl
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

KORVANE = None


def sanitized(path):
    """A build under AddressSanitizer, whose runtime needs what some cases take away."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()
DEADLINE_S = 20
STOP_LIMIT_S = 1.0  # a stop request ends any run within this
PIPE_BYTES = 4096


def set_pipe_size(fd):
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_BYTES)


def fill(fd):
    """Writes to fd until the pipe takes no more."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    for size in (1024, 1):
        try:
            while True:
                os.write(fd, b"x" * size)
        except BlockingIOError:
            pass
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)


class StalledFifo:
    """A FIFO whose reader opened it and stopped reading, already full."""

    def __init__(self, tmp):
        self.path = os.path.join(tmp, "fifo")
        os.mkfifo(self.path)
        self.reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        filler = os.open(self.path, os.O_WRONLY)
        set_pipe_size(filler)
        fill(filler)
        os.close(filler)

    def close(self):
        os.close(self.reader)


def full_pipe():
    r, w = os.pipe()
    set_pipe_size(w)
    fill(w)
    return r, w


def wait_stalled(p):
    """Until the process sleeps (waits on a descriptor) for a while: a fast
    run that is not stalled never does. Polls /proc, with a deadline."""
    deadline = time.monotonic() + DEADLINE_S
    asleep = 0
    while time.monotonic() < deadline and p.poll() is None:
        with open("/proc/%d/stat" % p.pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        asleep = asleep + 1 if state == "S" else 0
        if asleep >= 20:
            return True
        time.sleep(0.01)
    return False


def stop_and_time(p):
    """SIGTERM once; how long until the process ended (None: not within
    the deadline, then killed), and its status."""
    t0 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    try:
        rc = p.wait(DEADLINE_S)
        return time.monotonic() - t0, rc
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None, None


def events_lines(path):
    with open(path) as f:
        return [l.split() for l in f]


class StalledReaderKeepsTheBus(unittest.TestCase):
    """A reader of --vcd or --events that opened its FIFO and stopped: the
    run keeps the bus's pace and ends when --seconds says, the loss is said
    once on standard error, logged and makes the status 1."""

    RUN_S = 3

    CASES = [
        # name, option on the FIFO, the event log's dropped line
        ("--vcd on a stalled FIFO", "--vcd", "vcd-dropped"),
        ("--events on a stalled FIFO", "--events", None),
    ]

    def test_cases(self):
        for name, option, dropped in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                fifo = StalledFifo(tmp)
                events = os.path.join(tmp, "events")
                argv = [KORVANE, "--seconds", str(self.RUN_S), option, fifo.path]
                if option != "--events":
                    argv += ["--events", events]
                t0 = time.monotonic()
                p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
                try:
                    rc = p.wait(self.RUN_S + 5)
                    took = time.monotonic() - t0
                    err = p.stderr.read().decode(errors="replace")
                except subprocess.TimeoutExpired:
                    rc, took, err = None, None, ""
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stderr.close()
                    fifo.close()
                self.assertIsNotNone(rc, "still running %d s after a %d s run: the reader froze it"
                                     % (self.RUN_S + 5, self.RUN_S))
                self.assertEqual(rc, 1, err)
                said = [l for l in err.splitlines() if l.startswith("korvane:")]
                self.assertEqual(len(said), 1, err)
                self.assertIn("%s '%s': not being read" % (option, fifo.path), said[0])
                if dropped:
                    lines = events_lines(events)
                    tx = [float(l[0]) for l in lines if l[1] == "tx"]
                    self.assertGreater(max(tx), self.RUN_S - 1, "the bus stopped at %.3f s" % max(tx))
                    # Requests keep their pace: every pass within its period.
                    gaps = [b - a for a, b in zip(tx, tx[1:])]
                    self.assertLess(max(gaps), 1.5, "no request for %.3f s" % max(gaps))
                    self.assertTrue(any(l[1] == dropped for l in lines), "no %s line" % dropped)


class OneStopEndsAStalledRun(unittest.TestCase):
    """One SIGTERM ends a run within a second while an output is stalled,
    in virtual time (where the run waits for its readers) and in real
    time; the text never taken makes the status 1, and no write is
    reported as interrupted."""

    def run_case(self, argv, stdout, stderr):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        return p

    def test_cases(self):
        cases = [
            ("--fast, stdout on a full pipe", ["--fast"], "stdout"),
            ("--fast, --events - on a full pipe", ["--fast", "--events", "-"], "stderr"),
            ("--fast, --vcd on a stalled FIFO", ["--fast"], "vcd"),
            ("real time, --vcd on a stalled FIFO", [], "vcd"),
            ("real time, --events on a stalled FIFO", [], "events"),
        ]
        for name, extra, stalled in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                errpath = os.path.join(tmp, "stderr")
                keep = []
                fifo = None
                argv = [KORVANE, *extra]
                stdout, stderr = subprocess.DEVNULL, open(errpath, "wb")
                if stalled == "stdout":
                    r, w = full_pipe()
                    keep += [r]
                    stdout = w
                elif stalled == "stderr":
                    r, w = full_pipe()
                    keep += [r]
                    stderr.close()
                    stderr = w
                else:
                    fifo = StalledFifo(tmp)
                    argv += ["--" + stalled, fifo.path]
                p = self.run_case(argv, stdout, stderr)
                for fd in (stdout, stderr):
                    if isinstance(fd, int) and fd >= 0:
                        os.close(fd)
                    elif hasattr(fd, "close"):
                        fd.close()
                try:
                    if "--fast" in extra:
                        self.assertTrue(wait_stalled(p), "the run never waited for its reader")
                    else:
                        # Real time sleeps anyway: give the FIFO time to be the bound.
                        time.sleep(1.5)
                    took, rc = stop_and_time(p)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    for fd in keep:
                        os.close(fd)
                    if fifo:
                        fifo.close()
                self.assertIsNotNone(took, "one SIGTERM did not end it")
                self.assertLess(took, STOP_LIMIT_S, "took %.3f s to stop" % took)
                self.assertEqual(rc, 1)
                if stalled != "stderr":
                    with open(errpath, "rb") as f:
                        err = f.read().decode(errors="replace")
                    self.assertNotIn("Interrupted system call", err)


def tmpfs(tmp, size):
    """A small tmpfs at tmp/fs, or the reason there cannot be one."""
    mnt = os.path.join(tmp, "fs")
    os.mkdir(mnt)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", mnt], capture_output=True,
                       timeout=DEADLINE_S)
    if p.returncode != 0:
        return None, "cannot mount a tmpfs here: %s" % p.stderr.decode().strip()
    return mnt, None


class LostOutputFailsTheRun(unittest.TestCase):
    """Output that never arrived is a failed run, with one line saying so."""

    def check_one_line(self, p, rc=1):
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, rc, err)
        said = [l for l in err.splitlines() if l.startswith("korvane:")]
        self.assertEqual(len(said), 1, err)
        return said[0]

    def test_stdout_on_a_full_device(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([KORVANE, "--fast", "--seconds", "5"], stdout=full, stderr=subprocess.PIPE,
                               timeout=DEADLINE_S)
        self.assertIn("standard output", self.check_one_line(p))

    def test_stdout_reader_gone(self):
        # `korvane --fast ... | (exec 0<&-)`: the reader closed before a byte came.
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([KORVANE, "--fast", "--seconds", "5"], stdout=w, stderr=subprocess.PIPE,
                           timeout=DEADLINE_S)
        os.close(w)
        self.assertIn("standard output", self.check_one_line(p))

    def test_console_file_on_a_full_filesystem(self):
        # Room for all but the console text's last page: the write that
        # fails is the very last one.
        argv = [KORVANE, "--fast", "--seconds", "30"]
        with tempfile.TemporaryDirectory() as tmp:
            whole = os.path.join(tmp, "whole")
            with open(whole, "wb") as out:
                subprocess.run(argv, stdout=out, stderr=subprocess.DEVNULL, timeout=DEADLINE_S, check=True)
            size = os.path.getsize(whole)
            mnt, why = tmpfs(tmp, 1 << 20)
            if mnt is None:
                self.skipTest(why)
            try:
                st = os.statvfs(mnt)
                page = st.f_bsize
                pages = (size + page - 1) // page
                with open(os.path.join(mnt, "filler"), "wb") as f:
                    f.write(b"\0" * (st.f_bavail * page - (pages - 1) * page))
                with open(os.path.join(mnt, "console"), "wb") as out:
                    p = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, timeout=DEADLINE_S)
                self.assertLess(os.path.getsize(os.path.join(mnt, "console")), size, "the file system was not full")
                self.assertIn("No space left on device", self.check_one_line(p))
            finally:
                subprocess.run(["umount", mnt], timeout=DEADLINE_S)

    def test_out_of_memory_is_one_line(self):
        if sanitized(KORVANE):
            self.skipTest("the sanitizers reserve terabytes of address space: no ulimit -v fits them")
        # Around the least the program needs with a trace: it runs, or says
        # it ran out of memory, never aborts.
        ran, refused = 0, 0
        with tempfile.TemporaryDirectory() as tmp:
            vcd = os.path.join(tmp, "run.vcd")
            for kib in range(8000, 10001, 250):
                def limit(kib=kib):
                    resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
                p = subprocess.run([KORVANE, "--fast", "--seconds", "5", "--vcd", vcd], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, preexec_fn=limit, timeout=DEADLINE_S)
                err = p.stderr.decode(errors="replace")
                if p.returncode == 127 and "loading shared libraries" in err:
                    continue  # too little to start at all: the loader's business
                self.assertIn(p.returncode, (0, 1), "%d KiB: status %d: %s" % (kib, p.returncode, err))
                if p.returncode == 1:
                    self.assertIn("out of memory", self.check_one_line(p), "%d KiB" % kib)
                    refused += 1
                else:
                    ran += 1
        self.assertGreater(ran, 0, "no limit let it run")


class IdleOutputWhoseReaderLeaves(unittest.TestCase):
    """Standard error on a socket (a service's journal stream) is idle
    between LED changes; when its reader goes, poll says only POLLHUP. The
    run ends then, as for any reader gone, instead of spinning on the
    hang-up until the next LED line (or, before one, running on and
    reporting success)."""

    def test_stderr_socket_closed_after_the_first_line(self):
        ours, theirs = socket.socketpair()
        p = subprocess.Popen([KORVANE, "--seconds", "4"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=theirs)
        theirs.close()
        try:
            ours.settimeout(DEADLINE_S)
            seen = b""
            while b"LED on" not in seen:
                chunk = ours.recv(1024)
                self.assertTrue(chunk, "standard error closed before the LED line: %r" % seen)
                seen += chunk
            ours.close()
            rc = p.wait(DEADLINE_S)
        finally:
            ours.close()
            if p.poll() is None:
                p.kill()
                p.wait()
        # The next LED line is due after the run's 4 s: only the hang-up
        # can end it early, and a lost output is status 1.
        self.assertEqual(rc, 1, "a run whose standard error reader left ended with status %d" % rc)


class EventLinesOnTime(unittest.TestCase):
    """`--events -`: each line appears when the wall clock reaches the
    instant it became final (a frame's end, an LED change), not up to a
    second early (the firmware runs ahead) nor a poll period late."""

    SPREAD_LIMIT_S = 0.1

    def test_on_stderr(self):
        p = subprocess.Popen([KORVANE, "--seconds", "6", "--events", "-"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t0 = time.monotonic()
        offsets = {}
        buf = b""
        deadline = t0 + DEADLINE_S
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([p.stderr], [], [], deadline - time.monotonic())
                if not ready:
                    break
                chunk = os.read(p.stderr.fileno(), 4096)
                if not chunk:
                    break
                seen = time.monotonic() - t0
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    parts = line.split()
                    if len(parts) >= 2 and parts[1] in (b"led", b"tx", b"rx"):
                        offsets.setdefault(parts[1].decode(), []).append(seen - float(parts[0]))
            rc = p.wait(DEADLINE_S)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
        self.assertEqual(rc, 0)
        self.assertIn("led", offsets, "no LED line")
        every = [o for v in offsets.values() for o in v]
        # The run's clock starts a moment after ours: compare lines with
        # each other, each against the one that came soonest.
        spread = max(every) - min(every)
        self.assertLess(spread, self.SPREAD_LIMIT_S,
                        "lines from %.0f to %.0f ms after their instant: %s"
                        % (1000 * min(every), 1000 * max(every),
                           {k: ["%.0f" % (1000 * x) for x in v] for k, v in offsets.items()}))


def setUpModule():
    """Under pytest, KORVANE comes from --korvane (on its own, from the command line below)."""
    global KORVANE
    if KORVANE is None:
        KORVANE = testlib.take_arguments("KORVANE", 1)


if __name__ == "__main__":
    KORVANE = testlib.take_arguments("KORVANE [unittest arguments]", 1)
    unittest.main()
