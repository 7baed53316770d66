"""What a korvane run did, read from its --vcd trace or its --events log:
the field-bus frames (each decoded as Modbus RTU: poll, value write with its
float, reply, exception, CRC ok or bad), the console's lines and the LED's
changes, each with its time from reset in microseconds.

The VCD's bus_tx, bus_rx and console_tx wires are decoded here at bit level
(UART 8N1, sampled mid-bit from each start bit's falling edge), so any run's
trace reads the same way; frames are split where the line is silent for
3.5 characters, as the event log and a Modbus RTU receiver split them.
Standard library only.
"""

import bisect
import struct

DEFAULT_BAUD = 9600
BITS_PER_CHAR = 10  # start, 8 data, stop
FRAME_GAP_CHARS = 3.5
VCD_ROUNDING_US = 1.0  # the trace gives each change to the microsecond
# The firmware polls the built-in slave's address; another one in a frame is
# worth saying (a wrong-address fault, another device on the bus).
SLAVE_ADDRESS = 1
READ_COILS = 1
WRITE_MULTIPLE_REGISTERS = 16
EXCEPTION_FLAG = 0x80
WIRES = ("bus_tx", "bus_rx", "console_tx", "led")


def crc16(data):
    """Modbus RTU CRC: polynomial 0xA001 reflected, from 0xFFFF; sent low byte first."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def written_float(values_bytes):
    """The float a two-register write carries: the low word in the first
    register, each word high byte first, as the firmware sends it."""
    b = bytes(values_bytes)
    return struct.unpack(">f", b[2:4] + b[0:2])[0]


def describe(direction, data):
    """(kind, label, crc_ok, value) of one frame; kind is poll, write,
    request, reply, exception or short; value is a write's float."""
    if len(data) < 4:
        return "short", f"{len(data)} byte{'s' if len(data) != 1 else ''}: too short", False, None
    crc_ok = crc16(data[:-2]) == data[-2] | data[-1] << 8
    address, function = data[0], data[1]
    body = data[2:-2]
    at = "" if address == SLAVE_ADDRESS else f" (address {address})"
    kind, label, value = ("request" if direction == "tx" else "reply"), f"function {function}", None
    if direction == "tx":
        if function == READ_COILS and len(body) == 4:
            start, count = body[0] << 8 | body[1], body[2] << 8 | body[3]
            kind, label = "poll", f"poll coil {start}" + (f" x{count}" if count != 1 else "")
        elif function == WRITE_MULTIPLE_REGISTERS and len(body) == 9 and body[4] == 4:
            value = written_float(body[5:9])
            kind, label = "write", f"write {value:.9g}"
        elif function == WRITE_MULTIPLE_REGISTERS:
            kind, label = "write", f"write ({len(body)} bytes)"
    elif function & EXCEPTION_FLAG:
        code = f" {body[0]}" if body else ""
        kind, label = "exception", f"exception{code} to function {function & 0x7F}"
    elif function == READ_COILS and len(body) == 2:
        label = f"coil {'on' if body[1] & 1 else 'off'}"
    elif function == WRITE_MULTIPLE_REGISTERS and len(body) == 4:
        label = "write done"
    return kind, label + at, crc_ok, value


class Frame:
    def __init__(self, direction, start_us, end_us, data, framing_errors=0):
        self.direction = direction  # "tx" (the master's) or "rx" (what it heard)
        self.start_us = start_us
        self.end_us = end_us
        self.data = data
        self.framing_errors = framing_errors
        self.kind, self.label, self.crc_ok, self.value = describe(direction, data)

    def to_dict(self):
        return {"direction": self.direction, "start_s": self.start_us / 1e6, "end_s": self.end_us / 1e6,
                "bytes": " ".join(f"{b:02X}" for b in self.data), "kind": self.kind, "label": self.label,
                "crc_ok": self.crc_ok, "value": self.value, "framing_errors": self.framing_errors}


class Run:
    """A run's frames, console lines [(start us, text)], LED changes
    [(us, on)], the LED at the start, other events [(us, text)], and its
    length in microseconds; waves holds the VCD's wires when there is one."""

    def __init__(self, source):
        self.source = source
        self.frames = []
        self.console = []
        self.led = []
        self.led_at_start = False
        self.notes = []
        self.end_us = 0
        self.waves = None


def read_vcd_changes(path):
    """{wire: [(us, level)]} and the last timestamp."""
    ids, changes, now, body = {}, {}, 0, False
    scale_us = 1.0
    with open(path) as f:
        tokens = f.read().split()
    i = 0
    while i < len(tokens):
        tok = tokens[i]
        if not body:
            if tok == "$var" and i + 4 < len(tokens):
                ids[tokens[i + 3]] = tokens[i + 4]
                changes.setdefault(tokens[i + 4], [])
                i += 5
                continue
            if tok == "$timescale":
                scale_us = _timescale_us(tokens[i + 1:i + 3])
            body = tok == "$enddefinitions"
        elif tok.startswith("#"):
            now = int(tok[1:]) * scale_us
        elif tok[0] in "01xXzZ" and tok[1:] in ids:
            changes[ids[tok[1:]]].append((now, 0 if tok[0] == "0" else 1))
        i += 1
    return changes, now


def _timescale_us(words):
    text = "".join(words).replace("$end", "")
    for unit, us in (("ps", 1e-6), ("ns", 1e-3), ("us", 1.0), ("ms", 1e3), ("s", 1e6)):
        if text.endswith(unit):
            return float(text[:-len(unit)] or 1) * us
    raise ValueError(f"unknown VCD timescale {text!r}")


def level_at(changes, times, t):
    i = bisect.bisect_right(times, t) - 1
    return changes[i][1] if i >= 0 else 1


def uart_bytes(changes, baud):
    """[(start us, end us, value, framing error)] on one wire, idle high."""
    if not changes:
        return []
    bit_us = 1e6 / baud
    times = [t for t, _ in changes]
    out = []
    ready_us = -1.0  # no start bit is looked for before this
    previous = 1
    for t, level in changes:
        falling = previous == 1 and level == 0
        previous = level
        if not falling or t < ready_us:
            continue
        value = 0
        for bit in range(8):
            value |= level_at(changes, times, t + (bit + 1.5) * bit_us) << bit
        stop_ok = level_at(changes, times, t + 9.5 * bit_us) == 1
        out.append((t, t + BITS_PER_CHAR * bit_us, value, not stop_ok))
        ready_us = t + 9.5 * bit_us
        if not stop_ok:
            # A break or a framing error: the next start bit comes after the line is high again.
            j = bisect.bisect_right(times, ready_us)
            while j < len(changes) and changes[j][1] == 0:
                j += 1
            ready_us = changes[j][0] if j < len(changes) else float("inf")
            previous = 0
    return out


def frames_from_bytes(direction, chars, baud):
    gap_us = FRAME_GAP_CHARS * BITS_PER_CHAR * 1e6 / baud - VCD_ROUNDING_US
    frames, current = [], []
    for c in chars:
        if current and c[0] - current[-1][1] >= gap_us:
            frames.append(current)
            current = []
        current.append(c)
    if current:
        frames.append(current)
    return [Frame(direction, f[0][0], f[-1][1], [c[2] for c in f], sum(1 for c in f if c[3])) for f in frames]


def console_lines(chars):
    """[(start us, text)]: one per line the console printed, a line's CR
    shown where it falls mid-line."""
    lines, text, start = [], [], None
    for t, _, value, _ in chars:
        if start is None:
            start = t
        if value == 0x0A:
            lines.append((start, _printable(text)))
            text, start = [], None
        else:
            text.append(value)
    if text:
        lines.append((start, _printable(text)))
    return lines


def _printable(values):
    while values and values[-1] == 0x0D:
        values = values[:-1]
    return "".join(chr(v) if 32 <= v < 127 else "\\r" if v == 0x0D else f"\\x{v:02x}" for v in values)


def from_vcd(path, baud=DEFAULT_BAUD):
    changes, last = read_vcd_changes(path)
    missing = [w for w in WIRES if w not in changes]
    if missing:
        raise ValueError(f"{path}: no {', '.join(missing)} wire (is it a korvane --vcd trace?)")
    run = Run(path)
    run.waves = changes
    for wire, direction in (("bus_tx", "tx"), ("bus_rx", "rx")):
        run.frames += frames_from_bytes(direction, uart_bytes(changes[wire], baud), baud)
    run.frames.sort(key=lambda f: f.start_us)
    run.console = console_lines(uart_bytes(changes["console_tx"], baud))
    led = changes["led"]
    run.led_at_start = bool(led[0][1]) if led else False
    level = run.led_at_start
    for t, v in led[1:]:
        if bool(v) != level:
            run.led.append((t, bool(v)))
            level = bool(v)
    run.end_us = last
    return run


def from_events(path, baud=DEFAULT_BAUD):
    """An --events log: frames with their bytes and start times (their end
    is drawn at the nominal baud rate), LED changes, everything else as a
    note. It holds no console text."""
    char_us = BITS_PER_CHAR * 1e6 / baud
    run = Run(path)
    with open(path) as f:
        for n, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            try:
                t = round(float(fields[0]) * 1e6, 3)
            except ValueError:
                raise ValueError(f"{path}:{n}: not an --events line: {line.strip()!r}")
            what = fields[1:]
            if what and what[0] in ("tx", "rx"):
                data = [int(b, 16) for b in what[1:]]
                run.frames.append(Frame(what[0], t, t + len(data) * char_us, data))
            elif what[:1] == ["led"] and what[1:] in (["on"], ["off"]):
                run.led.append((t, what[1] == "on"))
            else:
                run.notes.append((t, " ".join(what)))
            run.end_us = max(run.end_us, run.frames[-1].end_us if run.frames else t, t)
    return run


def read_run(path, baud=DEFAULT_BAUD):
    """A run from either file: a VCD starts with a $ keyword."""
    with open(path, "rb") as f:
        head = f.read(64).lstrip()
    return from_vcd(path, baud) if head.startswith(b"$") else from_events(path, baud)


def window(run, from_us, to_us):
    """What of a run falls inside [from, to]: frames overlapping it, console
    lines, LED changes and notes starting in it, the LED's level at from."""
    led_level = run.led_at_start
    for t, on in run.led:
        if t <= from_us:
            led_level = on
    return {
        "frames": [f for f in run.frames if f.end_us >= from_us and f.start_us <= to_us],
        "console": [(t, s) for t, s in run.console if from_us <= t <= to_us],
        "led": [(t, on) for t, on in run.led if from_us < t <= to_us],
        "led_at_from": led_level,
        "notes": [(t, s) for t, s in run.notes if from_us <= t <= to_us],
    }


def summary(shown):
    """Counts of what a window holds, by kind."""
    frames = shown["frames"]
    by_kind = {}
    for f in frames:
        by_kind[f.kind] = by_kind.get(f.kind, 0) + 1
    replies = [f for f in frames if f.direction == "rx"]
    return {
        "polls": by_kind.get("poll", 0),
        "writes": by_kind.get("write", 0),
        "write_values": [f.value for f in frames if f.kind == "write" and f.value is not None],
        "replies": len(replies),
        "replies_crc_ok": sum(1 for f in replies if f.crc_ok),
        "replies_crc_bad": sum(1 for f in replies if not f.crc_ok),
        "exceptions": by_kind.get("exception", 0),
        "requests_crc_bad": sum(1 for f in frames if f.direction == "tx" and not f.crc_ok),
        "console_lines": len(shown["console"]),
        "led_changes": len(shown["led"]),
        "notes": len(shown["notes"]),
    }
