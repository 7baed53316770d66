#!/usr/bin/env python3
"""The console reader must accept every way the two tasks' writes can
interleave and reject a console that differs from them in one character."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_check as cc  # noqa: E402


def pattern_writes(values):
    return [ch for v in values for ch in cc.bit_pattern(v)]


def interleave(a, b, rng):
    """Merges two write sequences at write boundaries, in a random order."""
    out, i, j = [], 0, 0
    while i < len(a) or j < len(b):
        if j >= len(b) or (i < len(a) and rng.random() < 0.5):
            out.append(a[i])
            i += 1
        else:
            out.append(b[j])
            j += 1
    return "".join(out)


VALUES = [0.0, 16807.0, 19399.0, 3473.0]
DUMPS = cc.dump_writes(0.0, "none") + cc.dump_writes(16807.0, "on") + cc.dump_writes(3473.0, "off")
ALL_FACTS = cc.FACT_COIL_ON | cc.FACT_COIL_OFF | cc.FACT_FIRST_VALUE


class ConsoleCheckTest(unittest.TestCase):
    def test_accepts_every_interleaving(self):
        rng = random.Random(7)
        for _ in range(40):
            text = interleave(pattern_writes(VALUES), DUMPS, rng)
            r = cc.check(text, VALUES, ALL_FACTS, 16807.0)
            self.assertTrue(r.ok, r)
            self.assertEqual(r.patterns_seen, len(VALUES))
            self.assertEqual(r.dumps, 3)

    def test_accepts_a_run_cut_short(self):
        rng = random.Random(8)
        text = interleave(pattern_writes(VALUES), DUMPS, rng)
        self.assertTrue(cc.check(text[:-20], VALUES, 0).ok)

    def test_rejects_any_changed_character(self):
        # A reply slot's digit changed to another reply's is a mixed dump,
        # which the firmware prints; "#" it never prints.
        rng = random.Random(9)
        text = interleave(pattern_writes(VALUES), DUMPS, rng)
        for pos in rng.sample(range(len(text)), 60):
            swapped = {"0": "1", "1": "0"}.get(text[pos], "#")
            bad = text[:pos] + swapped + text[pos + 1:]
            if cc.check(bad, VALUES, 0).ok:
                bad = text[:pos] + "#" + text[pos + 1:]
            self.assertFalse(cc.check(bad, VALUES, 0).ok, "accepted a change at %d" % pos)

    def test_accepts_a_dump_mixing_two_captures(self):
        # The coil-on reply's first four slots, then the coil-off reply's CRC:
        # the copy of a new reply overtook the dump between two slots.
        on, off = cc.dump_writes(16807.0, "on"), cc.dump_writes(16807.0, "off")
        crc_low = on.index("Low CRC is ")
        torn = on[:crc_low] + off[crc_low:]
        self.assertIn("Data is ", "".join(torn))
        self.assertTrue(cc.check("".join(torn), [16807.0], 0).ok)
        first_slot_from_before = cc.dump_writes(0.0, "none")[:12] + on[12:]
        self.assertTrue(cc.check("".join(first_slot_from_before), [16807.0], 0).ok)

    def test_rejects_a_dump_mixing_three_captures(self):
        none, on, off = (cc.dump_writes(0.0, r) for r in ("none", "on", "off"))
        slot = lambda w, label: w.index(label) + 1  # noqa: E731
        mixed = list(none)  # slave ID 0 from before any reply
        mixed[slot(mixed, "Data is ")] = on[slot(on, "Data is ")]
        mixed[slot(mixed, "Low CRC is ")] = off[slot(off, "Low CRC is ")]
        self.assertFalse(cc.check("".join(mixed), [], 0).ok)

    def test_a_mixed_dump_shows_no_coil_state(self):
        on, off = cc.dump_writes(16807.0, "on"), cc.dump_writes(16807.0, "off")
        crc_low = on.index("Low CRC is ")
        torn = "".join(on[:crc_low] + off[crc_low:])
        self.assertFalse(cc.check(torn, [16807.0], cc.FACT_COIL_ON).ok)
        self.assertFalse(cc.check(torn, [16807.0], cc.FACT_COIL_OFF).ok)

    def test_rejects_a_missing_pattern(self):
        rng = random.Random(10)
        text = interleave(pattern_writes(VALUES[:2]), DUMPS, rng)
        self.assertFalse(cc.check(text, VALUES, 0).ok)

    def test_rejects_a_write_split_by_the_other_task(self):
        text = "z i" + "0" + "s 0.000\r\n" + "".join(DUMPS[8:])
        self.assertFalse(cc.check(text, [0.0], 0).ok)

    def test_requires_the_facts_asked_for(self):
        text = "".join(cc.dump_writes(0.0, "none"))
        self.assertTrue(cc.check(text, [], 0).ok)
        self.assertFalse(cc.check(text, [], cc.FACT_COIL_ON).ok)


if __name__ == "__main__":
    unittest.main()
