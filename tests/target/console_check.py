"""Reads the sketch's console back out of a run on real timing.

Two tasks print on the console: the control task a bit-pattern line for
every value it sends, one character per write, and the dump task eight
lines every half second. Each write reaches the line whole, but writes of
the two tasks interleave, so a pattern's characters can land between any
two writes of a dump. check() decides whether a console text is such an
interleaving of the expected pattern lines with well-formed dumps.

The dump reads the six reply slots one by one while the control task may
copy a new reply into them (the two share the slots without a lock), so a
dump can show each slot from either of two captures: the one before and
the one after. Any such mix of two of the three contents the slots can
hold (never filled, the coil-on reply, the coil-off reply) is something the
firmware prints; anything else is not.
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
    """The dump task's writes for one pass of one capture, each an unbroken
    string."""
    return [w[0] for w in _dump_spec(z, [reply])]


# The pairs of slot contents a dump can mix.
_PAIRS = [("none", "on"), ("none", "off"), ("on", "off")]


def _dump_spec(z, replies):
    """The dump's writes, each as the tuple of strings it may be: a slot's
    value from any of `replies`, every other write as it is."""
    whole = int(z)
    w = [(s,) for s in ["z is ", str(whole), ".", "0", "0", "0", "\r", "\n"]]
    for i, label in enumerate(_LABELS):
        values = tuple(sorted({_hex(_COIL_REPLIES[r][i]) for r in replies}))
        w += [(label,), values, ("\r",), ("\n",)]
    w += [("0",)] * 13 + [("\r",), ("\n",)]  # storage[] is never written
    return w


def _slot_write_indices():
    return [8 + 4 * i + 1 for i in range(len(_LABELS))]


_SLOTS = _slot_write_indices()


def _reply_mask(slot, value):
    """The replies (bit per entry of _REPLY_ORDER) whose slot holds value."""
    mask = 0
    for bit, r in enumerate(_REPLY_ORDER):
        if _hex(_COIL_REPLIES[r][slot]) == value:
            mask |= 1 << bit
    return mask


_REPLY_ORDER = ["none", "on", "off"]
_ALL_REPLIES = (1 << len(_REPLY_ORDER)) - 1


def _pairs_mask(slot, value):
    """The pairs (bit per entry of _PAIRS) that allow value in that slot."""
    mask = 0
    for bit, (a, b) in enumerate(_PAIRS):
        if value in (_hex(_COIL_REPLIES[a][slot]), _hex(_COIL_REPLIES[b][slot])):
            mask |= 1 << bit
    return mask


# Facts a passing console must show in at least one complete dump of a
# single capture.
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


def _dump_facts(z, replies_mask, first_value):
    """Facts from a finished dump whose slots fit the replies in the mask
    (a dump of one capture shows that capture's coil state)."""
    facts = 0
    single = [r for bit, r in enumerate(_REPLY_ORDER) if replies_mask & (1 << bit)]
    if len(single) == 1:
        if single[0] == "on":
            facts |= FACT_COIL_ON
        if single[0] == "off":
            facts |= FACT_COIL_OFF
    if first_value is not None and z == first_value:
        facts |= FACT_FIRST_VALUE
    return facts


def check(text, values, required_facts=0, first_value=None):
    """values: the floats the control task printed, in order (the last may
    be cut off by the end of the run). Returns a Result; ok when the whole
    text parses, every line of all but the last value was seen, and complete
    dumps show the required facts (FACT_FIRST_VALUE: z = first_value)."""
    pattern = "".join(bit_pattern(v) for v in values)
    line_len = len(bit_pattern(0.0))
    zs = sorted({0.0} | set(values))
    all_pairs = (1 << len(_PAIRS)) - 1
    specs = [_dump_spec(z, _REPLY_ORDER) for z in zs]

    # State: (pattern index, dump (index into zs) or -1 between dumps,
    # write index, the string of that write being matched (or None before
    # its first character), offset in it, pairs still possible, replies
    # every slot so far fits, facts from complete dumps).
    states = {(0, -1, 0, None, 0, all_pairs, _ALL_REPLIES, 0)}
    # "z is " is one write and the only place a 'z' appears.
    dumps = text.count("z is ")
    for pos, ch in enumerate(text):
        nxt = set()
        for (pi, d, wi, w, ci, pairs, replies, facts) in states:
            # The control task's next character (only between dump writes).
            if ci == 0 and pi < len(pattern) and pattern[pi] == ch:
                nxt.add((pi + 1, d, wi, w, ci, pairs, replies, facts))
            # The dump task: continue its write, or begin its next one.
            if d == -1:
                starts = [(k, 0, all_pairs, _ALL_REPLIES) for k in range(len(zs))]
            elif w is None:
                starts = [(d, wi, pairs, replies)]
            else:
                starts = []
                if w[ci] == ch:
                    ci2 = ci + 1
                    if ci2 < len(w):
                        nxt.add((pi, d, wi, w, ci2, pairs, replies, facts))
                    else:
                        _finish(nxt, specs, zs, pi, d, wi, pairs, replies, facts, first_value)
            for (k, wi2, pairs2, replies2) in starts:
                for cand in specs[k][wi2]:
                    if cand[0] != ch:
                        continue
                    p2, r2 = pairs2, replies2
                    if wi2 in _SLOTS:
                        slot = _SLOTS.index(wi2)
                        p2 &= _pairs_mask(slot, cand)
                        r2 &= _reply_mask(slot, cand)
                        if not p2:
                            continue
                    if len(cand) > 1:
                        nxt.add((pi, k, wi2, cand, 1, p2, r2, facts))
                    else:
                        _finish(nxt, specs, zs, pi, k, wi2, p2, r2, facts, first_value)
        if not nxt:
            seen = max(s[0] for s in states) // line_len
            return Result(False, seen, dumps, 0, pos)
        states = nxt
    need = max(len(values) - 1, 0) * line_len
    best = max(states, key=lambda s: ((s[7] & required_facts) == required_facts, s[0]))
    ok = best[0] >= need and (best[7] & required_facts) == required_facts
    return Result(ok, best[0] // line_len, dumps, best[7], None)


def _finish(nxt, specs, zs, pi, d, wi, pairs, replies, facts, first_value):
    """A write of dump d ended: on to its next write, or the dump is done."""
    if wi + 1 < len(specs[d]):
        nxt.add((pi, d, wi + 1, None, 0, pairs, replies, facts))
    else:
        nxt.add((pi, -1, 0, None, 0, 0, 0, facts | _dump_facts(zs[d], replies, first_value)))
