"""Bad values on the command line: each gives one line on standard error
naming what was wrong, exit status 2, nothing on standard output, and no
crash, hang or busy loop (every run has a deadline).

Usage: bad_options_test.py KORVANE [unittest arguments]
"""

import subprocess
import sys
import unittest

KORVANE = None
DEADLINE_S = 10
# A good run to start from, so that a bad value let through ends at once
# (exit 0) instead of running until the deadline.
BASE = ["--fast", "--seconds", "1"]

CASES = [
    # (name, arguments, what the line must name)
    ("coil_empty", ["--coil", ""], "--coil"),
    ("coil_word", ["--coil", "maybe"], "--coil"),
    ("coil_no_length", ["--coil", "on:"], "--coil"),
    ("coil_negative", ["--coil", "on:-1,off:3"], "--coil"),
    ("coil_zero", ["--coil", "on:0"], "--coil"),
    ("coil_not_a_number", ["--coil", "on:abc"], "--coil"),
    ("coil_too_short_to_count", ["--coil", "on:1e-12"], "--coil"),
    ("coil_trailing_comma", ["--coil", "on:5,"], "--coil"),
    ("coil_open_step_not_last", ["--coil", "on,off:3"], "--coil"),
    ("coil_missing_value", ["--coil"], "--coil"),
    ("seconds_negative", ["--seconds", "-1"], "--seconds"),
    ("seconds_word", ["--seconds", "abc"], "--seconds"),
    ("seconds_empty", ["--seconds", ""], "--seconds"),
    ("seconds_infinite", ["--seconds", "inf"], "--seconds"),
    ("turnaround_negative", ["--turnaround", "-3"], "--turnaround"),
    ("faults_unknown_kind", ["--faults", "gremlins=0.1"], "gremlins"),
    ("faults_probability_above_one", ["--faults", "drop=1.5"], "1.5"),
    ("faults_probability_negative", ["--faults", "corrupt=-0.2"], "-0.2"),
    ("faults_not_a_number", ["--faults", "late=often"], "often"),
    ("faults_no_value", ["--faults", "drop"], "drop"),
    ("faults_sum_above_one", ["--faults", "drop=0.6,truncate=0.6"], "more than 1"),
    ("faults_bad_silence", ["--faults", "silence=5:10"], "silence"),
    ("faults_without_the_slave", ["--no-slave", "--faults", "drop=0.1"], "--faults"),
    ("seed_negative", ["--seed", "-3"], "--seed"),
    ("seed_word", ["--seed", "abc"], "--seed"),
    ("unknown_option", ["--frobnicate"], "--frobnicate"),
    ("stray_argument", ["stray"], "stray"),
    ("fast_with_a_device", ["--fast", "--bus", "x"], "--bus"),
]


class BadOptions(unittest.TestCase):
    pass


def make_test(args, named):
    def test(self):
        try:
            p = subprocess.run([KORVANE, *BASE, *args], capture_output=True, timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.fail(f"{args}: still running after {DEADLINE_S} s")
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 2, f"{args}: exit {p.returncode}, stderr {err!r}")
        self.assertEqual(err.count("\n"), 1, f"{args}: not one line: {err!r}")
        self.assertTrue(err.startswith("korvane: "), err)
        self.assertIn(named, err)
        self.assertEqual(p.stdout, b"", f"{args}: printed on standard output")

    return test


for name, args, named in CASES:
    setattr(BadOptions, "test_" + name, make_test(args, named))


if __name__ == "__main__":
    KORVANE = sys.argv.pop(1)
    unittest.main()
