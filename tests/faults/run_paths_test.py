"""The files and devices of a run are checked as files before anything is
opened or truncated: two names for one file, an output that is the
console's standard output (or standard error as a file), one device for
two ports or an output, a FIFO nobody reads, the pseudo-terminal
multiplexer, the machine's system console. Each is one line on standard
error and exit 2 (a collision) or 1 (a path that cannot be used), and no
file loses its contents.

Usage: run_paths_test.py KORVANE [unittest arguments]
"""

import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

KORVANE = None


def sanitized(path):
    """A build under AddressSanitizer, whose runtime needs what some cases take away."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()
DEADLINE_S = 10
KEEP = b"contents from before\n"


class Paths(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="korvane-paths-")
        self.addCleanup(self.dir.cleanup)
        self.d = self.dir.name

    def path(self, name, contents=KEEP):
        p = os.path.join(self.d, name)
        if contents is not None:
            with open(p, "wb") as f:
                f.write(contents)
        return p

    def refused(self, args, status, named, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        try:
            p = subprocess.run([KORVANE, *args], stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                               timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.fail(f"{args}: still running after {DEADLINE_S} s")
        err = p.stderr.decode(errors="replace") if p.stderr is not None else ""
        self.assertEqual(p.returncode, status, f"{args}: exit {p.returncode}, stderr {err!r}")
        if stderr is subprocess.PIPE:
            self.assertEqual(err.count("\n"), 1, f"{args}: not one line: {err!r}")
            self.assertIn(named, err)
        return p

    def unchanged(self, *paths):
        for p in paths:
            with open(p, "rb") as f:
                self.assertEqual(f.read(), KEEP, f"{p} lost its contents")

    def test_collisions(self):
        # (name, arguments given the folder, what the line names)
        cases = [
            ("events and vcd through ..", lambda d: ["--events", f"{d}/sub/../x.log", "--vcd", f"{d}/x.log"],
             "the same file as --events"),
            ("vcd twice over a symlink", lambda d: ["--events", f"{d}/x.log", "--vcd", f"{d}/link"],
             "the same file as --events"),
            # Not there yet: one file all the same, by its folder's real path.
            ("a file to be created, through ..", lambda d: ["--events", f"{d}/sub/../new.log", "--vcd", f"{d}/new.log"],
             "the same file as --events"),
        ]
        os.mkdir(os.path.join(self.d, "sub"))
        x = self.path("x.log")
        os.symlink(x, os.path.join(self.d, "link"))
        for name, args, named in cases:
            with self.subTest(name):
                self.refused(["--fast", "--seconds", "1", *args(self.d)], 2, named)
                self.unchanged(x)
                self.assertFalse(os.path.exists(os.path.join(self.d, "new.log")), f"{name}: a refused run created a file")

    def test_output_is_the_console(self):
        for option in ("--vcd", "--events"):
            with self.subTest(option):
                out = self.path("out")
                with open(out, "ab") as f:
                    self.refused(["--fast", "--seconds", "1", option, out], 2, "the same file as standard output",
                                 stdout=f)
                self.unchanged(out)

    def test_output_is_standard_error_as_a_file(self):
        err = self.path("err", contents=b"")
        with open(err, "ab") as f:
            self.refused(["--fast", "--seconds", "1", "--events", err], 2, "", stderr=f)
        with open(err, "rb") as f:
            text = f.read().decode()
        self.assertEqual(text.count("\n"), 1, text)
        self.assertIn("the same file as standard error", text)

    def test_devices(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        name = os.ttyname(slave)
        cases = [
            ("one device for both ports", ["--bus", name, "--console", name], 2, "the same device as --bus"),
            ("event log on the bus", ["--bus", name, "--events", name], 2, "the same device as --events"),
            ("the multiplexer", ["--bus", "/dev/ptmx"], 1, "pseudo-terminal multiplexer"),
        ]
        if os.path.exists("/dev/console") and stat.S_ISCHR(os.stat("/dev/console").st_mode):
            cases.append(("the system console", ["--bus", "/dev/console"], 1, "system console"))
        for name_, args, status, named in cases:
            with self.subTest(name_):
                self.refused(["--seconds", "1", *args], status, named)

    def test_fifo_without_a_reader(self):
        fifo = os.path.join(self.d, "fifo")
        os.mkfifo(fifo)
        for option in ("--events", "--vcd"):
            with self.subTest(option):
                self.refused(["--fast", "--seconds", "1", option, fifo], 1, "a FIFO with no reader")

    def test_nothing_truncated_or_left_behind_when_the_run_cannot_start(self):
        events = self.path("events.log")
        new = os.path.join(self.d, "new.vcd")
        with self.subTest("a device refused after the outputs opened"):
            self.refused(["--seconds", "1", "--events", events, "--vcd", new, "--bus", "/dev/ptmx"], 1, "multiplexer")
            self.unchanged(events)
            self.assertFalse(os.path.exists(new), "a file the run created is left behind")
        # Short of descriptors at every step of the start, in real time (which
        # needs the most): until the run starts, nothing is lost. The
        # sanitizers' runtime needs descriptors of its own to report at all.
        if sanitized(KORVANE):
            return
        for limit in range(4, 32):
            with open(events, "wb") as f:
                f.write(KEEP)
            p = subprocess.run([KORVANE, "--seconds", "0.1", "--events", events, "--vcd", new],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE_S,
                               preexec_fn=lambda n=limit: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)))
            if p.returncode == 0:
                break
            with self.subTest(f"{limit} descriptors"):
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stderr.count(b"\n"), 1, p.stderr)
                self.unchanged(events)
                self.assertFalse(os.path.exists(new), "a file the run created is left behind")
        else:
            self.fail("the run never started, however many descriptors it had")

    def test_a_directory_it_cannot_write_in(self):
        # Root may write anywhere, so the run is made as an ordinary user
        # (nobody) when the suite runs as root, from a copy it can reach.
        os.chmod(self.d, 0o777)
        ro = os.path.join(self.d, "read-only")
        os.mkdir(ro, 0o555)
        events = self.path("events.log")
        os.chmod(events, 0o666)
        program, as_user = KORVANE, None
        if os.geteuid() == 0:
            program = os.path.join(self.d, "korvane")
            shutil.copy(KORVANE, program)
            os.chmod(program, 0o755)

            def as_user():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
        vcd = os.path.join(ro, "trace.vcd")
        p = subprocess.run([program, "--fast", "--seconds", "1", "--events", events, "--vcd", vcd],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE_S, preexec_fn=as_user)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 1, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("--vcd '%s': cannot be created" % vcd, err)
        self.unchanged(events)
        self.assertFalse(os.path.exists(vcd))

    def test_outputs_written_when_nothing_collides(self):
        events = self.path("events.log")
        vcd = self.path("trace.vcd")
        p = subprocess.run([KORVANE, "--fast", "--seconds", "2", "--events", events, "--vcd", vcd],
                           capture_output=True, timeout=DEADLINE_S)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(events, "rb") as f:
            self.assertTrue(f.read().startswith(b"0.000000 tx "), "the log was not rewritten from the start")
        # /dev/null as an output beside a console on /dev/null is no collision.
        p = subprocess.run([KORVANE, "--fast", "--seconds", "1", "--events", "/dev/null", "--vcd", "/dev/null"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=DEADLINE_S)
        self.assertEqual(p.returncode, 0, p.stderr)


def setUpModule():
    """Under pytest, KORVANE comes from --korvane (on its own, from the command line below)."""
    global KORVANE
    if KORVANE is None:
        KORVANE = testlib.take_arguments("KORVANE", 1)


if __name__ == "__main__":
    KORVANE = testlib.take_arguments("KORVANE [unittest arguments]", 1)
    unittest.main()
