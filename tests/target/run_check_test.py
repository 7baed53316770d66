#!/usr/bin/env python3
"""The verdict the emulator tests and scripts/test-board share: a good run
passes, and each way a run can go wrong is named."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_check as cc  # noqa: E402
import run_check as rc  # noqa: E402

GOOD_VALUES = [16807.0, 19399.0, 0.0, 3473.0]


def slave_log(values, coil=("off", "on"), extra=()):
    lines = ["ready"]
    for v in values:
        lines.append("answered " + rc.POLL_REQUEST)
        lines.append("answered " + rc.WRITE_REQUEST_HEAD + "00 00 00 00 00 00")
        lines.append("write 0000 0000 %g" % v)
    lines += ["coil %s" % c for c in coil] + list(extra)
    return "\n".join(lines) + "\n"


def console(values):
    text = "".join(cc.bit_pattern(v) for v in values)
    dumps = cc.dump_writes(16807.0, "on") + cc.dump_writes(0.0, "off")
    return text + "".join(dumps)


LEDS = "0.18 led on\n5.18 led off\n8.18 led on\n"


class JudgeExchangeTest(unittest.TestCase):
    def test_a_good_run_passes_with_its_figures(self):
        e = rc.judge_exchange(slave_log(GOOD_VALUES), console(GOOD_VALUES), LEDS, ["off", "on"], ["on", "off", "on"])
        self.assertEqual((e.polls, e.value_writes, e.leds), (4, 4, ["on", "off", "on"]))
        self.assertEqual(e.writes, GOOD_VALUES)

    def test_each_fault_is_named(self):
        cases = [
            ("values", slave_log([16807.0, 3473.0, 19399.0]), console(GOOD_VALUES), LEDS),
            ("unexpected requests", slave_log(GOOD_VALUES, extra=["answered 01 03 00 00 00 01 84 0A"]),
             console(GOOD_VALUES), LEDS),
            ("no 0.0", slave_log([16807.0, 19399.0, 3473.0]), console([16807.0, 19399.0, 3473.0]), LEDS),
            # The first reply lost: the master wrote 0.0 before the values
            ("the first write was 0.0, not 16807", slave_log([0.0] + GOOD_VALUES), console([0.0] + GOOD_VALUES),
             LEDS),
            ("LED changes", slave_log(GOOD_VALUES), console(GOOD_VALUES), "0.18 led on\n"),
            ("slave coil changes", slave_log(GOOD_VALUES, coil=("off",)), console(GOOD_VALUES), LEDS),
            ("console", slave_log(GOOD_VALUES), console(GOOD_VALUES).replace("Data is 1", "Data is 7"), LEDS),
            ("not an LED line", slave_log(GOOD_VALUES), console(GOOD_VALUES), "led on\n"),
        ]
        for what, log, text, leds in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(rc.Failure, what):
                    rc.judge_exchange(log, text, leds, ["off", "on"], ["on", "off", "on"])


class ConsoleComparisonTest(unittest.TestCase):
    def test_first_difference(self):
        for a, b, at in [("abc", "abc", None), ("abc", "abd", 2), ("abc", "ab", 2), ("", "x", 0)]:
            with self.subTest(a=a, b=b):
                self.assertEqual(rc.first_difference(a, b), at)

    def test_unequal_consoles_fail_naming_the_byte(self):
        with self.assertRaisesRegex(rc.Failure, "part at byte 106"):
            rc.judge_same_console("x" * 106 + "0\r", "x" * 106 + "\r0", "host", "msp432")


if __name__ == "__main__":
    unittest.main()
