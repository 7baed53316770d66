"""The real program in virtual time: the field bus as the event log shows it,
the LED, and the console text, which two tasks write at the same time.

Usage: end_to_end_test.py KORVANE [unittest arguments]
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

KORVANE = None
CHAR_NS = (10 * 10**9 + 9600 // 2) // 9600  # one 10-bit character at 9600 baud, to the ns
TOL_NS = 1000  # event times are printed to the microsecond
RESPONSE_TIMEOUT_NS = 100_000_000
# delay(1000) counts four 250 ms ticks, the first of them partial.
PASS_DELAY_MIN_NS = 750_000_000
# Each request follows at least this much line silence, counted from the last
# byte on the line (the first after reset follows nothing): 3.5 characters
# of 11 bits at 9600 baud, in whole milliseconds.
SILENCE_NS = 5_000_000

POLL = "01 01 00 00 00 01 FD CA"
COIL_ON = "01 01 01 01 90 48"
COIL_OFF = "01 01 01 00 51 88"
ZERO_WRITE = "01 10 00 00 00 02 04 00 00 00 00 F3 AF"


def run(*args, timeout=30):
    return subprocess.run([KORVANE, *args], capture_output=True, timeout=timeout)


class Event:
    def __init__(self, line):
        t, rest = line.split(" ", 1)
        whole, frac = t.split(".")
        self.t = (int(whole) * 1_000_000 + int(frac)) * 1000  # ns, floor to the microsecond
        self.text = t
        self.kind, _, self.data = rest.partition(" ")
        if self.kind == "slave":
            self.kind, self.data = "write", rest.split()[-1]
        elif self.kind == "led":
            self.data = rest.split()[-1]
        self.nbytes = len(self.data.split()) if self.kind in ("tx", "rx") else 0

    @property
    def end(self):
        return self.t + self.nbytes * CHAR_NS

    def value(self):
        """The float a value-write frame carries: b a d c on the wire."""
        bb = bytes(int(x, 16) for x in self.data.split())
        b, a, d, c = bb[7:11]
        return struct.unpack("<f", bytes([a, b, c, d]))[0]

    def __repr__(self):
        return f"{self.text} {self.kind} {self.data}"


def run_with_events(*args):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events")
        p = run("--fast", "--events", path, *args)
        with open(path) as f:
            events = [Event(line.rstrip("\n")) for line in f if line.strip()]
    return p, events


def bit_line(v):
    (bits,) = struct.unpack("<I", struct.pack("<f", v))
    s = format(bits, "032b")
    return s[:9] + " " + s[9:] + "\r\n"


LABELS = ["Slave ID is ", "Function Code is ", "No. of points is ", "Data is ", "Low CRC is ", "High CRC is "]


def dump_text(z, slots):
    s = "z is %.3f\r\n" % z
    for label, v in zip(LABELS, slots):
        s += "%s%X\r\n" % (label, v)
    return s + "0" * 13 + "\r\n"


def dump_lines(zs, captures):
    """The dump as lines, each with the texts it may show: a dump reads the
    state while the control task changes it, so any mix is fine."""
    lines = [sorted({"z is %.3f\r\n" % z for z in zs})]
    for i, label in enumerate(LABELS):
        lines.append(sorted({"%s%X\r\n" % (label, c[i]) for c in captures}))
    lines.append(["0" * 13 + "\r\n"])
    return lines


def interleaves(console, control, lines):
    """Whether console is the control task's text, whole and in order, with
    whole dumps woven into it at any character: each write call reaches the
    line whole, and a bit-pattern line is 35 single-character calls."""
    states = {(0, 0, None, 0)}  # (pos in control, dump line, alternative, pos in it)
    for ch in console:
        nxt = set()
        for j, line, alt, k in states:
            if j < len(control) and control[j] == ch:
                nxt.add((j + 1, line, alt, k))
            texts = lines[line] if alt is None else [alt]
            for text in texts:
                if text[k] == ch:
                    if k + 1 == len(text):
                        nxt.add((j, (line + 1) % len(lines), None, 0))
                    else:
                        nxt.add((j, line, text, k + 1))
        states = nxt
        if not states:
            return False
    return (len(control), 0, None, 0) in states


def frames(events, kind=None, data=None):
    return [e for e in events if e.kind in ("tx", "rx") and (kind is None or e.kind == kind)
            and (data is None or e.data == data)]


class Checks(unittest.TestCase):
    def assert_half_duplex(self, events):
        fs = sorted(frames(events), key=lambda e: e.t)
        for prev, cur in zip(fs, fs[1:]):
            self.assertGreaterEqual(cur.t + TOL_NS, prev.end, f"{cur} begins while {prev} is on the line")

    def assert_console(self, console, values, captures):
        control = "".join(bit_line(v) for v in values)
        zs = {0.0, *values}
        self.assertTrue(interleaves(console, control, dump_lines(zs, captures)),
                        "console is not the bit-pattern lines of %r woven with whole dumps:\n%r" % (values, console))

    def written(self, events):
        return [e.value() for e in events if e.kind == "tx" and e.data.startswith("01 10")]


class SilentBus(Checks):
    @classmethod
    def setUpClass(cls):
        cls.p, cls.events = run_with_events("--no-slave", "--seconds", "3")
        cls.console = cls.p.stdout.decode("latin-1")

    def test_exits_0(self):
        self.assertEqual(self.p.returncode, 0, self.p.stderr)

    def test_one_poll_one_zero_write_then_only_polls(self):
        ev = self.events
        self.assertTrue(all(e.kind == "tx" for e in ev), ev)  # no reply, no LED change, nothing written
        self.assertEqual((ev[0].text, ev[0].data), ("0.000000", POLL))
        self.assertEqual(ev[1].data, ZERO_WRITE)
        self.assertGreaterEqual(ev[1].t, ev[0].t + RESPONSE_TIMEOUT_NS)  # the poll waited for its reply
        rest = ev[2:]
        self.assertGreater(len(rest), 10)
        self.assertTrue(all(e.data == POLL for e in rest), rest)
        # The off pass: its delay, then polls back to back, one per timeout.
        self.assertGreaterEqual(rest[0].t, ev[1].t + PASS_DELAY_MIN_NS)
        gaps = {b.t - a.t for a, b in zip(rest, rest[1:])}
        self.assertEqual(len(gaps), 1, gaps)
        gap = gaps.pop()
        self.assertGreater(gap, RESPONSE_TIMEOUT_NS)
        self.assertLessEqual(gap, RESPONSE_TIMEOUT_NS + SILENCE_NS + 8 * CHAR_NS + TOL_NS)

    def test_led_stays_off(self):
        self.assertNotIn("LED", self.p.stderr.decode())

    def test_console_is_the_zero_line_and_zero_dumps(self):
        self.assertTrue(self.console.startswith("z is 0.000\r\n"))
        self.assertIn(dump_text(0.0, [0] * 6), self.console)
        self.assertEqual(self.console.count("z is "), 6)  # one dump every 500 ms
        self.assert_console(self.console, [0.0], [[0] * 6])

    def test_the_console_check_has_teeth(self):
        broken = self.console.replace("1", "0", 1) if "1" in self.console else self.console[:-1]
        self.assertFalse(interleaves(broken, bit_line(0.0), dump_lines({0.0}, [[0] * 6])))
        self.assertFalse(interleaves(self.console, bit_line(1.0), dump_lines({0.0}, [[0] * 6])))


class CoilOn(Checks):
    @classmethod
    def setUpClass(cls):
        cls.p, cls.events = run_with_events("--coil", "on", "--seconds", "3.4")
        cls.console = cls.p.stdout.decode("latin-1")

    def test_values_in_order_one_write_per_second(self):
        writes = [float(e.data) for e in self.events if e.kind == "write"]
        self.assertEqual(writes[:3], [16807.0, 19399.0, 3473.0])
        self.assertEqual(len(writes), 4)
        self.assertEqual(self.written(self.events), writes)  # the slave got what was sent

    def test_passes_start_exactly_one_second_apart(self):
        polls = frames(self.events, "tx", POLL)
        self.assertEqual([e.text for e in polls], ["0.000000", "1.000000", "2.000000", "3.000000"])
        tx = frames(self.events, "tx")
        self.assertEqual([e.data == POLL for e in tx], [True, False] * 4)  # poll, write, poll, write...
        self.assertEqual(len(frames(self.events, "rx")), 8)  # every request answered

    def test_led_on_once_after_the_first_write_is_answered(self):
        leds = [e for e in self.events if e.kind == "led"]
        self.assertEqual([e.data for e in leds], ["on"])
        first_write_reply = frames(self.events, "rx")[1]
        self.assertGreaterEqual(leds[0].t + TOL_NS, first_write_reply.end)
        self.assertLess(leds[0].t, frames(self.events, "tx")[2].t)

    def test_half_duplex(self):
        self.assert_half_duplex(self.events)

    def test_console(self):
        self.assertIn(dump_text(16807.0, [0x01, 0x01, 0x01, 0x01, 0x90, 0x48]), self.console)
        self.assert_console(self.console, self.written(self.events), [[0] * 6, [1, 1, 1, 1, 0x90, 0x48]])


class Schedule(Checks):
    ARGS = ("--coil", "on:3,off:2", "--seconds", "10")

    @classmethod
    def setUpClass(cls):
        cls.p, cls.events = run_with_events(*cls.ARGS)
        cls.console = cls.p.stdout.decode("latin-1")

    def test_led_matches_the_last_pass(self):
        ev = self.events
        writes = [i for i, e in enumerate(ev) if e.kind == "tx" and e.data.startswith("01 10")]
        leds = [i for i, e in enumerate(ev) if e.kind == "led"]
        self.assertTrue(all(i > writes[0] for i in leds), "LED changed before the first pass decided")
        level = False
        for n, w in enumerate(writes):
            until = writes[n + 1] if n + 1 < len(writes) else len(ev)
            on = ev[w].value() != 0.0
            reply = next(e for e in ev[w + 1:] if e.kind == "rx")
            changes = [ev[i] for i in leds if w < i < until]
            self.assertLessEqual(len(changes), 1)
            for c in changes:
                self.assertGreaterEqual(c.t + TOL_NS, reply.end, "LED set before the write's reply was read")
                level = c.data == "on"
            self.assertEqual(level, on, f"after the write at {ev[w].text}")

    def test_zero_once_per_off_spell(self):
        values = self.written(self.events)
        self.assertEqual(values[:3], [16807.0, 19399.0, 3473.0])
        kinds = ["off" if v == 0.0 else "on" for v in values]
        self.assertEqual(kinds, ["on"] * 3 + ["off"] + ["on"] * 3 + ["off"])

    def test_waiting_polls_are_paced_by_replies(self):
        ev = self.events
        zero_writes = [i for i, e in enumerate(ev) if e.kind == "tx" and e.data == ZERO_WRITE]
        self.assertEqual(len(zero_writes), 2)
        for zi in zero_writes:
            after = ev[zi + 1:]
            end = next((i for i, e in enumerate(after) if e.kind == "tx" and e.data.startswith("01 10")), len(after))
            polls = [e for e in after[:end] if e.kind == "tx"]
            self.assertGreaterEqual(polls[0].t, ev[zi].t + PASS_DELAY_MIN_NS)  # the off pass's delay
            self.assertGreater(len(polls), 20)
            for prev, nxt in zip(polls, polls[1:]):
                reply = next(e for e in after if e.kind == "rx" and e.t > prev.t)
                self.assertEqual(reply.nbytes, 6)
                # Paced by the reply and the silence after it: never closer
                # than 3.5 characters, which a slave needs to end the frame.
                self.assertGreaterEqual(nxt.t + TOL_NS, reply.end + SILENCE_NS, f"poll at {nxt.text} follows {reply} without silence")
                self.assertLessEqual(nxt.t, reply.end + SILENCE_NS + 1_000_000, f"poll at {nxt.text} lags {reply}")

    def test_on_pass_delays_end_one_second_apart(self):
        ev = self.events
        # The poll that follows each write begins the next pass.
        starts = []
        for i, e in enumerate(ev):
            if e.kind == "tx" and e.data.startswith("01 10"):
                nxt = next((f for f in ev[i + 1:] if f.kind == "tx"), None)
                if nxt is not None:
                    starts.append((e.value() != 0.0, nxt.t))
        runs = 0
        for (on_a, t_a), (on_b, t_b) in zip(starts, starts[1:]):
            if on_a and on_b:
                self.assertEqual(t_b - t_a, 1_000_000_000)
                runs += 1
        self.assertGreaterEqual(runs, 3)

    def test_half_duplex(self):
        self.assert_half_duplex(self.events)

    def test_console(self):
        captures = [[0] * 6, [1, 1, 1, 1, 0x90, 0x48], [1, 1, 1, 0, 0x51, 0x88]]
        self.assert_console(self.console, self.written(self.events), captures)


class Determinism(unittest.TestCase):
    def test_same_run_twice(self):
        args = ("--coil", "on:2,off:1.5", "--seconds", "8")
        p1, e1 = run_with_events(*args)
        p2, e2 = run_with_events(*args)
        self.assertEqual(p1.returncode, 0)
        self.assertGreater(len(p1.stdout), 1000)
        self.assertEqual(p1.stdout, p2.stdout)
        self.assertEqual([repr(e) for e in e1], [repr(e) for e in e2])
        self.assertGreater(len(e1), 50)


class CommandLine(unittest.TestCase):
    def test_help(self):
        p = run("--help")
        self.assertEqual(p.returncode, 0)
        out = p.stdout.decode()
        for opt in ("--fast", "--seconds", "--coil", "--no-slave", "--events", "--help"):
            self.assertIn(opt, out)


def setUpModule():
    """Under pytest, KORVANE comes from --korvane (on its own, from the command line below)."""
    global KORVANE
    if KORVANE is None:
        KORVANE = testlib.take_arguments("KORVANE", 1)


if __name__ == "__main__":
    KORVANE = testlib.take_arguments("KORVANE [unittest arguments]", 1)
    unittest.main()
