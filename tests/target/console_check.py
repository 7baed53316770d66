"""Reads the sketch's console back out of a run on real timing.

Two tasks print on the console: the control task a bit-pattern line for
every value it sends, one character per write, and the dump task eight
lines every half second. Each write reaches the line whole, but writes of
the two tasks interleave, so a pattern's characters can land between any
two writes of a dump. check() decides whether a console text is such an
interleaving of the expected pattern lines with well-formed dumps.
"""

import struct


def bit_pattern(value):
    """The control task's line for a float: sign and exponent, a space,
    the fraction, as the sketch prints it."""
    bits = struct.unpack("<I", struct.pack("<f", value))[0]
    s = format(bits, "032b")
    return s[:9] + " " + s[9:] + "\r\n"


def _hex(v):
    return format(v, "X")


# storage1 as the dump shows it: never filled, or the last good Read Coils
# reply of slave 1 with the coil on or off.
_COIL_REPLIES = {
    "none": [0, 0, 0, 0, 0, 0],
    "on": [0x01, 0x01, 0x01, 0x01, 0x90, 0x48],
    "off": [0x01, 0x01, 0x01, 0x00, 0x51, 0x88],
}
_LABELS = ["Slave ID is ", "Function Code is ", "No. of points is ", "Data is ",
           "Low CRC is ", "High CRC is "]


def dump_writes(z, reply):
    """The dump task's writes for one pass, each an unbroken string."""
    whole = int(z)
    w = ["z is ", str(whole), ".", "0", "0", "0", "\r", "\n"]
    for label, byte in zip(_LABELS, _COIL_REPLIES[reply]):
        w += [label, _hex(byte), "\r", "\n"]
    w += ["0"] * 13 + ["\r", "\n"]  # storage[] is never written
    return w


# Facts a passing console must show in at least one complete dump.
FACT_COIL_ON = 1
FACT_COIL_OFF = 2
FACT_FIRST_VALUE = 4


class Result:
    def __init__(self, ok, patterns_seen, dumps, facts, where):
        self.ok = ok
        self.patterns_seen = patterns_seen  # complete pattern lines matched
        self.dumps = dumps                  # dumps begun
        self.facts = facts
        self.where = where                  # offset where no parse survived

    def __repr__(self):
        return ("Result(ok=%s, patterns_seen=%d, dumps=%d, facts=%d, where=%s)"
                % (self.ok, self.patterns_seen, self.dumps, self.facts, self.where))


def check(text, values, required_facts=0, first_value=None):
    """values: the floats the control task printed, in order (the last may
    be cut off by the end of the run). Returns a Result; ok when the whole
    text parses, every line of all but the last value was seen, and complete
    dumps show the required facts (FACT_FIRST_VALUE: z = first_value)."""
    pattern = "".join(bit_pattern(v) for v in values)
    line_len = len(bit_pattern(0.0))
    zs = sorted({0.0} | set(values))
    alternatives = []
    for z in zs:
        for reply in _COIL_REPLIES:
            facts = 0
            if reply == "on":
                facts |= FACT_COIL_ON
            if reply == "off":
                facts |= FACT_COIL_OFF
            if first_value is not None and z == first_value:
                facts |= FACT_FIRST_VALUE
            alternatives.append((dump_writes(z, reply), facts))

    # State: (pattern index, dump alternative or -1 between dumps, write
    # index, offset in that write, facts from complete dumps).
    states = {(0, -1, 0, 0, 0)}
    # "z is " is one write and the only place a 'z' appears.
    dumps = text.count("z is ")
    for pos, ch in enumerate(text):
        nxt = set()
        for (pi, alt, wi, ci, facts) in states:
            # The control task's next character (only between dump writes).
            if ci == 0 and pi < len(pattern) and pattern[pi] == ch:
                nxt.add((pi + 1, alt, wi, ci, facts))
            # The dump task: continue its write, or begin its next one.
            candidates = range(len(alternatives)) if alt == -1 else (alt,)
            for a in candidates:
                w_index = 0 if alt == -1 else wi
                writes, dump_facts = alternatives[a]
                w = writes[w_index]
                offset = 0 if alt == -1 else ci
                if w[offset] != ch:
                    continue
                offset += 1
                if offset < len(w):
                    nxt.add((pi, a, w_index, offset, facts))
                elif w_index + 1 < len(writes):
                    nxt.add((pi, a, w_index + 1, 0, facts))
                else:
                    nxt.add((pi, -1, 0, 0, facts | dump_facts))
        if not nxt:
            seen = max(s[0] for s in states) // line_len
            return Result(False, seen, dumps, 0, pos)
        states = nxt
    need = max(len(values) - 1, 0) * line_len
    best = max(states, key=lambda s: ((s[4] & required_facts) == required_facts, s[0]))
    ok = best[0] >= need and (best[4] & required_facts) == required_facts
    return Result(ok, best[0] // line_len, dumps, best[4], None)
