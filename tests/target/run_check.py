"""Judges a run of the firmware from what can be seen outside it: the
slave's log, the console text and the LED's changes.

One verdict for every place the firmware runs: the emulated boards
(emulator_test.py, mps2-an386 and the MSP432 machine) and a real LaunchPad
(scripts/test-board). The runners collect the three texts; this module
decides.

  slave log   what tests/peers' slaves print: "ready", "answered <hex>",
              "write <reg0> <reg1> <float>", "coil on|off"
  console     the console port's bytes, as received
  LED lines   "<seconds> led on|off", one per change of the green LED
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import console_check  # noqa: E402
from testlib import Failure, check  # noqa: E402,F401  (Failure: what the judges raise)

RANDOM_BOUND = 0xFFFF
POLL_REQUEST = "01 01 00 00 00 01 FD CA"
WRITE_REQUEST_HEAD = "01 10 00 00 00 02 04 "

# The slave's coil over a 12 s run, and what the LED must do in answer: the
# same schedule on the emulated boards and on a LaunchPad.
COIL_SCHEDULE = "on:5,off:3,on"
COIL_CHANGES = ["off", "on"]
LED_CHANGES = ["on", "off", "on"]


def park_miller(count):
    """The firmware's random(65535) from reset."""
    x, out = 1, []
    for _ in range(count):
        x = (16807 * x) % 2147483647
        out.append(float(x % RANDOM_BOUND))
    return out


def as_float32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def led_changes(led_text):
    """The LED's states in order, from its "<seconds> led on|off" lines."""
    changes = []
    for line in led_text.splitlines():
        parts = line.split()
        check(len(parts) == 3 and parts[1] == "led" and parts[2] in ("on", "off"),
               "not an LED line: %r" % line)
        changes.append(parts[2])
    return changes


class Exchange:
    """What the slave saw, and what the console and the LED showed."""

    def __init__(self, polls, value_writes, writes, patterns, dumps, leds):
        self.polls = polls
        self.value_writes = value_writes
        self.writes = writes
        self.patterns = patterns
        self.dumps = dumps
        self.leds = leds

    def summary(self):
        return ("%d polls and %d value writes answered; values %s; %d bit patterns and %d dumps "
                "on the console; LED %s" % (self.polls, self.value_writes, [int(w) for w in self.writes],
                                            self.patterns, self.dumps, " ".join(self.leds)))


def judge_exchange(slave_log, console, led_text, coil_changes, leds_expected, first_exchange=True):
    """A run against a slave whose coil went through coil_changes (after
    starting on): the slave received only the master's two requests, the
    generator's values from reset while its coil was on, the first of them
    first, and 0.0 once it went off; the console holds the matching bit patterns and dumps of both coil
    states; the LED followed the coil. Returns an Exchange; raises Failure."""
    lines = slave_log.splitlines()
    writes = [float(l.split()[3]) for l in lines if l.startswith("write ")]
    answered = [l for l in lines if l.startswith("answered ")]
    coil = [l.split()[1] for l in lines if l.startswith("coil ")]
    leds = led_changes(led_text)

    polls = sum(1 for l in answered if l == "answered " + POLL_REQUEST)
    value_writes = sum(1 for l in answered if l.startswith("answered " + WRITE_REQUEST_HEAD))
    check(polls + value_writes == len(answered), "unexpected requests: %s" % answered)

    nonzero = [w for w in writes if w != 0.0]
    expected = park_miller(len(nonzero))
    # The coil starts on: the first poll's reply reads it on, so the first
    # value written is the generator's first. A 0.0 first means the master
    # never heard that reply (its request or the answer was lost).
    if first_exchange:
        check(writes and writes[0] == 16807.0, "the first write was %s, not 16807 (the coil starts on)"
               % (writes[0] if writes else "missing"))
    check(len(nonzero) >= 3, "only %d values reached the slave: %s" % (len(nonzero), writes))
    check(nonzero == expected, "values %s, expected %s" % (nonzero, expected))
    check(nonzero[:3] == [16807.0, 19399.0, 3473.0], "first values %s" % nonzero[:3])
    if "off" in coil_changes:
        check(0.0 in writes, "no 0.0 reached the slave while its coil was off: %s" % writes)
    check(coil == coil_changes, "slave coil changes %s, expected %s" % (coil, coil_changes))
    check(leds == leds_expected, "LED changes %s, expected %s" % (leds, leds_expected))

    required = console_check.FACT_COIL_ON | console_check.FACT_FIRST_VALUE
    if "off" in coil_changes:
        required |= console_check.FACT_COIL_OFF
    # The console may end one pattern past the slave's last write: the
    # pattern is printed before its value goes out.
    result = None
    for extra in ([], [0.0], [park_miller(len(nonzero) + 1)[-1]]):
        result = console_check.check(console, writes + extra, required, 16807.0)
        if result.ok:
            break
    if not result.ok:
        result = console_check.check(console, writes, required, 16807.0)
        where = result.where if result.where is not None else len(console)
        raise Failure("console does not read as patterns %s interleaved with dumps (%r); near: %r"
                      % (writes[:12], result, console[max(0, where - 120):where + 40]))
    check(result.patterns_seen >= len(writes),
           "console shows %d patterns for %d writes" % (result.patterns_seen, len(writes)))
    return Exchange(polls, value_writes, writes, result.patterns_seen, result.dumps, leds)


def judge_silent_bus(console, led_text, seconds):
    """A run with nothing on the field bus: one zero pattern, two dumps a
    second, the LED never on. Returns the number of dumps; raises Failure."""
    result = console_check.check(console, [0.0], 0)
    if not result.ok:
        where = result.where if result.where is not None else len(console)
        raise Failure("console does not read as a zero pattern interleaved with dumps (%r); near: %r"
                      % (result, console[max(0, where - 120):where + 40]))
    check(result.patterns_seen == 1, "expected exactly one zero pattern, saw %d" % result.patterns_seen)
    # One dump every 500 ms on the quarter-second grid, the first at 0.
    wanted = int(seconds * 2)
    check(abs(result.dumps - wanted) <= 1, "%d dumps in %s s, expected %d" % (result.dumps, seconds, wanted))
    check(led_changes(led_text) == [], "the LED changed with no slave: %r" % led_text)
    return result.dumps


def first_difference(a, b):
    """Offset of the first byte where a and b differ, or None if equal."""
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def judge_same_console(reference, console, reference_name, name):
    """Byte for byte equal; the failure shows both sides where they part."""
    at = first_difference(reference, console)
    if at is None:
        return
    lo = max(0, at - 40)
    raise Failure("%s console (%d bytes) and %s console (%d bytes) part at byte %d:\n  %s: %r\n  %s: %r"
                  % (reference_name, len(reference), name, len(console), at,
                     reference_name, reference[lo:at + 40], name, console[lo:at + 40]))
