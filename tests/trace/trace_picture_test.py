"""tools/trace-picture on short runs: what it decodes from the --vcd trace
at bit level must be the run's own account of itself (the --events log's
frames, byte for byte and at the same instants; its LED changes; its
console output line for line), the summary must count the polls, writes
with their values and replies with their CRCs, the --events log must read
the same frames, and the PNG and SVG must be written and hold the labels.

Usage: trace_picture_test.py KORVANE TRACE_PICTURE WORK_DIR
"""

import json
import os
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 60
TIME_TOLERANCE_S = 2e-6  # the trace rounds to the microsecond, the event log truncates
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
# (name, korvane arguments, expected summary fields or None, at least one bad-CRC reply?)
CASES = [
    ("default run, 3 s", ["--seconds", "3"],
     {"polls": 3, "writes": 3, "write_values": [16807.0, 19399.0, 3473.0], "replies": 6, "replies_crc_ok": 6,
      "replies_crc_bad": 0, "exceptions": 0, "led_changes": 1}, False),
    ("corrupted and refused replies, 6 s", ["--seconds", "6", "--faults", "corrupt=0.4,exception=0.2", "--seed", "2"],
     None, True),
]

failures = testlib.Failures()
fail = failures.fail


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=DEADLINE_S, **kw)


def events_of(path):
    frames, led, writes = [], [], []
    for line in open(path):
        t, what, *rest = line.split()
        if what in ("tx", "rx"):
            frames.append((what, float(t), " ".join(rest)))
        elif what == "led":
            led.append((float(t), rest == ["on"]))
        elif what == "slave":
            writes.append(float(rest[1]))
    return frames, led, writes


def console_of(stdout):
    lines = stdout.decode("ascii").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line.rstrip("\r").replace("\r", "\\r") for line in lines]


def picture(tool, source, out=None):
    cmd = [tool, source, "--json"] + (["-o", out] if out else [])
    p = run(cmd)
    if p.returncode != 0:
        fail(f"{' '.join(cmd)} exited {p.returncode}: {p.stderr.decode().strip()}")
        return None
    return json.loads(p.stdout)


def same_frames(where, drawn, logged):
    got = [(f["direction"], f["start_s"], f["bytes"]) for f in drawn]
    if [(d, b) for d, _, b in got] != [(d, b) for d, _, b in logged]:
        fail(f"{where}: frames {[(d, b) for d, _, b in got][:6]}..., the event log's {[(d, b) for d, _, b in logged][:6]}...")
        return
    late = [(g, l) for g, l in zip(got, logged) if abs(g[1] - l[1]) > TIME_TOLERANCE_S]
    if late:
        fail(f"{where}: {len(late)} frames not at the event log's instant, first {late[0]}")


def check_case(korvane, tool, work, name, args, expected, crc_bad_wanted):
    vcd, events, out = (os.path.join(work, n) for n in ("run.vcd", "run.events", "picture"))
    p = run([korvane, "--fast", *args, "--vcd", vcd, "--events", events])
    if p.returncode != 0:
        fail(f"{name}: korvane exited {p.returncode}")
        return
    frames, led, writes = events_of(events)
    drawn = picture(tool, vcd, out)
    if drawn is None:
        return
    summary = drawn["summary"]
    same_frames(f"{name}, from the VCD", drawn["frames"], frames)
    if [(round(c["at_s"], 5), c["on"]) for c in drawn["led"]] != [(round(t, 5), on) for t, on in led]:
        fail(f"{name}: LED changes {drawn['led']}, the event log's {led}")
    if [c["text"] for c in drawn["console"]] != console_of(p.stdout):
        fail(f"{name}: console lines differ from what the run printed")
    if summary["write_values"] != writes:
        fail(f"{name}: written values {summary['write_values']}, the slave's {writes}")
    if summary["polls"] + summary["writes"] != sum(1 for d, _, _ in frames if d == "tx"):
        fail(f"{name}: {summary['polls']} polls and {summary['writes']} writes, not every request")
    for field, value in (expected or {}).items():
        if summary[field] != value:
            fail(f"{name}: {field} {summary[field]!r}, expected {value!r}")
    if crc_bad_wanted and not summary["replies_crc_bad"]:
        fail(f"{name}: no reply with a bad CRC among {summary['replies']}")
    for f in drawn["frames"]:
        data = bytes.fromhex(f["bytes"])
        if f["crc_ok"] != (len(data) >= 4 and crc16(data[:-2]) == int.from_bytes(data[-2:], "little")):
            fail(f"{name}: frame {f['bytes']} called CRC {'ok' if f['crc_ok'] else 'bad'}")
    from_events = picture(tool, events)
    if from_events is not None:
        same_frames(f"{name}, from the event log", from_events["frames"], frames)
    for ext, check in ((".png", lambda b: b.startswith(PNG_MAGIC)), (".svg", lambda b: b"<svg" in b)):
        path = out + ext
        if not os.path.exists(path) or not check(open(path, "rb").read()):
            fail(f"{name}: {path} missing or not a {ext[1:].upper()}")
    svg = open(out + ".svg", "rb").read() if os.path.exists(out + ".svg") else b""
    if writes and f"write {writes[0]:.9g}".encode() not in svg:
        fail(f"{name}: the SVG has no label 'write {writes[0]:.9g}'")
    print(f"{name}: {summary['polls']} polls, {summary['writes']} writes, {summary['replies']} replies "
          f"({summary['replies_crc_bad']} CRC bad), {summary['console_lines']} console lines")


def crc16(data):
    # Written out again here, not imported: the test holds the tool to the standard.
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def main():
    korvane, tool, work = testlib.take_arguments("KORVANE TRACE_PICTURE WORK_DIR", 3)
    for name, args, expected, crc_bad in CASES:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        check_case(korvane, tool, work, name, args, expected, crc_bad)
    failures.end()


def test_picture():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
