"""The real-time loop as the machine around it sees it: a run sleeps between
the instants it has something to do, and the firmware never gets further
ahead of the wall clock than the loop allows. Every check compares clocks
or counts: the processor time a run took against the run's length, the
wall clock at which console text of a known firmware instant came out.
A loaded machine only makes a run later and its share of the processor
smaller, never the other way, so the bounds hold under load.

Usage: realtime_loop_test.py KORVANE [unittest arguments]
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

KORVANE = None
DEADLINE_S = 30
RUN_S = 3
# A run that sleeps between its events takes a few milliseconds of
# processor time for seconds of firmware time; one that never sleeps takes
# all it is given, which with a busy process on every core is still half a
# processor. A tenth of the run lies far from both.
MOST_CPU_SHARE = 0.1
# How far ahead of the wall clock the firmware may run where nobody
# outside sees it (the console on a pipe): the loop allows a second, and
# console text of a firmware instant never comes out earlier than the
# wall clock minus this.
MOST_LEAD_S = 2.0


def cpu_of_run(args):
    """The processor time (user and system) of a real-time run to its end,
    its standard output read as it comes."""
    p = subprocess.Popen([KORVANE, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        while os.read(p.stdout.fileno(), 65536):
            pass
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    finally:
        p.stdout.close()
        testlib.stop(p)
    return p.returncode, usage.ru_utime + usage.ru_stime


class Sleeps(unittest.TestCase):
    # (what, arguments): the built-in slave, nothing on the bus, every output.
    CASES = [
        ("built-in slave", []),
        ("no slave", ["--no-slave"]),
        ("event log and trace", ["--events", "EVENTS", "--vcd", "VCD"]),
    ]

    def test_cases(self):
        for what, args in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                args = [os.path.join(tmp, a.lower()) if a.isupper() else a for a in args]
                rc, cpu = cpu_of_run(["--seconds", str(RUN_S), *args])
                self.assertEqual(rc, 0, what)
                self.assertLess(cpu, MOST_CPU_SHARE * RUN_S,
                                f"{what}: {cpu:.3f} s of processor time in a {RUN_S} s real-time run: "
                                "the loop does not sleep between events")


class Lead(unittest.TestCase):
    def test_console_text_not_far_ahead(self):
        at_s = 4
        # The console up to a firmware instant: real time gives --fast's text.
        upto = subprocess.run([KORVANE, "--fast", "--seconds", str(at_s)], capture_output=True,
                              timeout=DEADLINE_S).stdout
        started = time.monotonic()
        p = subprocess.Popen([KORVANE, "--seconds", str(at_s + 8)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            got = 0
            while got <= len(upto):
                b = os.read(p.stdout.fileno(), 65536)
                if not b:
                    break
                got += len(b)
            seen_s = time.monotonic() - started
        finally:
            p.stdout.close()
            testlib.stop(p)
        self.assertGreater(got, len(upto), "the run ended before its console passed the firmware instant")
        self.assertGreaterEqual(seen_s, at_s - MOST_LEAD_S,
                                f"console text of firmware time {at_s} s came out {seen_s:.2f} s after the start: "
                                f"the firmware ran more than {MOST_LEAD_S} s ahead of the wall clock")


def setUpModule():
    """Under pytest, KORVANE comes from --korvane (on its own, from the command line below)."""
    global KORVANE
    if KORVANE is None:
        KORVANE = testlib.take_arguments("KORVANE", 1)


if __name__ == "__main__":
    KORVANE = testlib.take_arguments("KORVANE [unittest arguments]", 1)
    unittest.main()
