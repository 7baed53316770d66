"""Bad values on the command line: each gives one line on standard error
naming what was wrong, exit status 2, nothing on standard output, and no
crash, hang or busy loop (every run has a deadline).

Usage: bad_options_test.py KORVANE [unittest arguments]
"""

import os
import re
import subprocess
import sys
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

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
    ("seconds_missing_value", ["--seconds"], "--seconds"),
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
    ("unknown_short_option", ["-x"], "-x: unknown option"),
    ("unknown_option_behind_an_argument", ["stray", "--frobnicate"], "--frobnicate: unknown option"),
    ("ambiguous_abbreviation", ["--fa"], "--fa: ambiguous: --fast, --faults"),
    ("flag_given_a_value", ["--fast=1"], "--fast: takes no value"),
    ("help_given_a_value", ["--help=1"], "--help: takes no value"),
    ("bus_missing_value", ["--bus"], "--bus: needs a value"),
    ("events_empty", ["--events", ""], "--events: empty value"),
    ("events_empty_after_equals", ["--events="], "--events: empty value"),
    ("vcd_empty", ["--vcd", ""], "--vcd: empty value"),
    ("bus_empty", ["--bus", ""], "--bus: empty value"),
    ("console_empty", ["--console", ""], "--console: empty value"),
    ("faults_empty", ["--faults", ""], "--faults: empty value"),
    ("vcd_to_standard_output", ["--vcd", "-"], "--vcd '-': standard output is the console"),
    ("seed_fractional", ["--seed", "1.5"], "--seed '1.5': not a whole number"),
    ("coil_cycle_past_2_64_ns", ["--coil", ",".join(["on:1000000000", "off:1000000000"] * 10)], "more than 2^64 ns"),
    ("faults_silence_period_too_long", ["--faults", "silence=10000000:1"], "PERIOD is at most 1000000 seconds"),
    ("echo_without_a_device", ["--bus-echo"], "--bus-echo"),
    ("events_and_vcd_one_file", ["--events", "korvane-one.out", "--vcd", "korvane-one.out"], "--vcd"),
    ("events_and_vcd_one_file_by_two_names", ["--events", "korvane-one.out", "--vcd", "./korvane-one.out"], "--vcd"),
    # Numbers are plain decimals: what strtod would also take is refused.
    ("seconds_hex_float", ["--seconds", "0x1p3"], "--seconds '0x1p3': not a plain decimal number"),
    ("seconds_leading_space", ["--seconds", " 5"], "--seconds ' 5': not a plain decimal number"),
    ("seconds_trailing_junk", ["--seconds", "5s"], "--seconds '5s': not a plain decimal number"),
    ("seconds_exponent", ["--seconds", "5e0"], "--seconds '5e0': not a plain decimal number"),
    ("seconds_nan", ["--seconds", "nan"], "--seconds 'nan': not a plain decimal number"),
    ("seed_exponent", ["--seed", "1e3"], "--seed '1e3': not a plain decimal number"),
    ("turnaround_exponent", ["--turnaround", "3e0"], "--turnaround '3e0'"),
    ("coil_exponent", ["--coil", "on:1e1"], "--coil 'on:1e1'"),
    ("faults_exponent", ["--faults", "drop=1e-2"], "'1e-2' is not a number"),
    # A range error states the range.
    ("seconds_out_of_range", ["--seconds", "2000000000"], "out of range: from 0 to 1000000000"),
    ("turnaround_out_of_range", ["--turnaround", "20000"], "out of range: from 0 to 10000"),
    ("seed_out_of_range", ["--seed", "9007199254740992"], "out of range: from 0 to 9007199254740991"),
    # An unknown fault kind is followed by the kinds there are.
    ("faults_unknown_kind_lists_the_kinds", ["--faults", "gremlins=0.1"],
     "the kinds are drop, corrupt, exception, late, wrong-address, truncate, framing, overflow, garbage, silence, "
     "wrong-function, gap"),
    # Silence windows are judged in the nanoseconds the injector uses.
    ("faults_silence_rounds_to_its_period", ["--faults", "silence=0.000000001:0.0000000005"], "QUIET < PERIOD"),
    ("faults_silence_rounds_to_nothing", ["--faults", "silence=0.0000000004:0.0000000003"], "QUIET < PERIOD"),
]

# Options that answer and exit 0 without running the firmware: what they
# print must start with the given text.
INFO_CASES = [
    ("help_short", ["-h"], "usage: korvane"),
    ("help_long", ["--help"], "usage: korvane"),
    ("help_abbreviated", ["--he"], "usage: korvane"),
    ("version", ["--version"], "korvane "),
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


def make_info_test(args, starts):
    def test(self):
        try:
            p = subprocess.run([KORVANE, *BASE, *args], capture_output=True, timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.fail(f"{args}: still running after {DEADLINE_S} s")
        self.assertEqual(p.returncode, 0, f"{args}: exit {p.returncode}, stderr {p.stderr!r}")
        self.assertEqual(p.stderr, b"", f"{args}: wrote on standard error")
        self.assertTrue(p.stdout.decode().startswith(starts), f"{args}: {p.stdout[:80]!r}")

    return test


for name, args, named in CASES:
    setattr(BadOptions, "test_" + name, make_test(args, named))
for name, args, starts in INFO_CASES:
    setattr(BadOptions, "test_" + name, make_info_test(args, starts))


class ValuesAtTheirBounds(unittest.TestCase):
    """The ends of each range the errors state are values a run takes."""

    def test_lower_bounds(self):
        p = subprocess.run([KORVANE, "--fast", "--seconds", "0", "--turnaround", "0", "--seed", "0"],
                           capture_output=True, timeout=DEADLINE_S)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_upper_bounds(self):
        # A billion firmware seconds is hours even in --fast: the run is
        # taken once it prints, then stopped.
        p = subprocess.Popen([KORVANE, "--fast", "--seconds", "1000000000", "--turnaround", "10000",
                              "--seed", "9007199254740991"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = p.stdout.read(64)
            p.terminate()
            _, err = p.communicate(timeout=DEADLINE_S)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertTrue(first.startswith(b"z is "), "no console text; stderr %r" % err)
        self.assertEqual(p.returncode, 0, err)


class HelpText(unittest.TestCase):
    def test_help_lists_every_exit_status(self):
        out = subprocess.run([KORVANE, "--help"], capture_output=True, timeout=DEADLINE_S).stdout.decode()
        status = out[out.index("Exit status:"):]
        self.assertEqual(re.findall(r"^  (\d)  ", status, re.M), ["0", "1", "2", "3"])

    def test_version_names_the_project_version(self):
        out = subprocess.run([KORVANE, "--version"], capture_output=True, timeout=DEADLINE_S).stdout.decode()
        self.assertRegex(out, r"^korvane \d+\.\d+\.\d+( \(git [^)]+\))?\n$")


def setUpModule():
    """Under pytest, KORVANE comes from --korvane (on its own, from the command line below)."""
    global KORVANE
    if KORVANE is None:
        KORVANE = testlib.take_arguments("KORVANE", 1)


if __name__ == "__main__":
    KORVANE = testlib.take_arguments("KORVANE [unittest arguments]", 1)
    unittest.main()
