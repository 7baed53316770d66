#!/usr/bin/env python3
"""Decodes korvane's --vcd trace with sigrok and holds it against the run.

For each coil schedule: runs the host firmware with --vcd and --events, then
checks that sigrok's UART and Modbus decoders find exactly the event log's
frames on bus_tx and bus_rx, in order and at the same instants, each with a
correct CRC and no gap over 1.5 characters inside; that console_tx decodes
to the bytes the run printed; and that the led wire changes where the event
log says. sigrok-cli exits 0 even when it finds no channel of the name it was
given, so its standard error is read too.

usage: decode_trace.py KORVANE WORKDIR
"""

import json
import os
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

BAUD = 9600
CHAR_US = 10 * 1e6 / BAUD
MAX_GAP_CHARS = 1.5
TIME_TOLERANCE_US = 1.0  # the trace rounds to the microsecond, the event log truncates
RUN_SECONDS = 10
SCHEDULES = ["on", "on:3,off:2"]
STEP_TIMEOUT_S = 60
SIGROK_FAILURE_MARKERS = ("No channel", "SamplerateError", "Traceback", "Error")
WIRES = ("bus_tx", "bus_rx", "console_tx", "led")

failures = testlib.Failures()


def fail(where, what):
    failures.fail(f"{where}: {what}")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=STEP_TIMEOUT_S, **kw)


def sigrok(where, vcd, decoders, *extra):
    r = run(["sigrok-cli", "-I", "vcd", "-i", vcd, "-P", decoders, *extra])
    err = r.stderr.decode(errors="replace")
    if r.returncode != 0 or any(m in err for m in SIGROK_FAILURE_MARKERS):
        fail(where, f"sigrok-cli {decoders} (exit {r.returncode}): {err.strip()}")
    return r.stdout.decode()


def read_vcd(where, path):
    """Header checks, then each wire's changes as (us, level), with #0 first."""
    ids, changes = {}, {}
    now, seen_zero, last_time = None, set(), -1
    in_header = True
    with open(path) as f:
        tokens = f.read().split()
    i = 0
    if "$timescale" not in tokens or tokens[tokens.index("$timescale") + 1:][:3] != ["1", "us", "$end"]:
        fail(where, "no '$timescale 1 us $end'")
    while i < len(tokens):
        tok = tokens[i]
        if in_header:
            if tok == "$var":
                _, size, ident, name = tokens[i + 1:i + 5]
                if size != "1":
                    fail(where, f"wire {name} is {size} bits wide")
                ids[ident] = name
                changes[name] = []
                i += 6
                continue
            if tok == "$enddefinitions":
                in_header = False
            i += 1
            continue
        if tok in ("$dumpvars", "$end"):
            pass
        elif tok.startswith("#"):
            now = int(tok[1:])
            if now <= last_time:
                fail(where, f"timestamp #{now} after #{last_time}")
            last_time = now
        else:
            level, ident = int(tok[0]), tok[1:]
            name = ids[ident]
            if now is None:
                fail(where, f"{name} changes before the first timestamp")
            elif now == 0:
                seen_zero.add(name)
            elif changes[name] and changes[name][-1][1] == level:
                fail(where, f"{name} repeats level {level} at #{now}")
            changes[name].append((now, level))
        i += 1
    if sorted(ids.values()) != sorted(WIRES):
        fail(where, f"wires {sorted(ids.values())}, expected {sorted(WIRES)}")
    if seen_zero != set(WIRES):
        fail(where, f"no initial value at #0 for {sorted(set(WIRES) - seen_zero)}")
    return changes, last_time


def read_events(path):
    frames, leds = [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            t_us = round(float(parts[0]) * 1e6)
            if parts[1] in ("tx", "rx"):
                frames.append((parts[1], t_us, " ".join(parts[2:])))
            elif parts[1] == "led":
                leds.append((t_us, 1 if parts[2] == "on" else 0))
    return frames, leds


def decoded_frames(where, trace, end_us):
    """Frames as the Modbus decoder delimits them, with their bytes as the UART
    decoder read them: (direction, start of the first start bit in us, hex,
    byte start times). Only a frame the end of the run cut short may lack its
    CRC."""
    events = json.loads(trace)["traceEvents"]
    rows = {}
    for e in events:
        if e["ph"] == "B":
            rows.setdefault((e["pid"], e["tid"]), []).append((e["ts"], e["name"]))
    for key in rows:
        if "warnings" in key[1] or "Errors" in key[1] or "break" in key[1].lower():
            fail(where, f"sigrok {key[1]}: {rows[key][:3]}")
    frames = []
    for direction, uart_row, modbus_row in (("tx", "TX", "Client->server"), ("rx", "RX", "Server->client")):
        # One byte per start bit: (start bit's edge, time of its data, value).
        bytes_ = []
        start = None
        for ts, name in rows.get(("uart-1", uart_row), []):
            if name == "Start bit":
                start = ts
            elif len(name) == 2 and start is not None:
                bytes_.append((start, ts, int(name, 16)))
                start = None
        data_at = {ts: k for k, (_, ts, _) in enumerate(bytes_)}
        notes = rows.get(("modbus-1", modbus_row), [])
        heads = [k for k, (_, name) in enumerate(notes) if name.startswith("Slave ID")]
        if not heads:
            fail(where, f"the Modbus decoder found no {direction} frame")
            continue
        if heads[0] != 0 or data_at.get(notes[0][0]) != 0:
            fail(where, f"{direction}: bytes before the first Modbus frame")
        for n, h in enumerate(heads):
            end_note = heads[n + 1] if n + 1 < len(heads) else len(notes)
            first = data_at.get(notes[h][0])
            last = data_at.get(notes[heads[n + 1]][0]) if n + 1 < len(heads) else len(bytes_)
            if first is None or last is None:
                fail(where, f"{direction}: a Modbus frame at {notes[h][0]} us starts on no UART byte")
                continue
            body = bytes_[first:last]
            text = " ".join(f"{v:02X}" for _, _, v in body)
            cut_short = end_us - (body[-1][0] + CHAR_US) < 3.5 * CHAR_US
            if notes[end_note - 1][1] != "CRC correct" and not (n + 1 == len(heads) and cut_short):
                fail(where, f"{direction} {text}: Modbus decoder ends with '{notes[end_note - 1][1]}'")
            frames.append((direction, body[0][0], text, [s for s, _, _ in body]))
    frames.sort(key=lambda f: f[1])
    return frames


def check_bus(where, vcd, events, end_us):
    trace = sigrok(where, vcd, f"uart:baudrate={BAUD}:rx=bus_rx:tx=bus_tx,modbus:scchannel=RX:cschannel=TX",
                   "--protocol-decoder-jsontrace")
    got = decoded_frames(where, trace, end_us)
    if len(got) != len(events):
        fail(where, f"{len(got)} frames decoded, {len(events)} in the event log")
    for n, (g, e) in enumerate(zip(got, events)):
        if (g[0], g[2]) != (e[0], e[2]):
            fail(where, f"frame {n}: decoded {g[0]} {g[2]} at {g[1]} us, event log {e[0]} {e[2]} at {e[1]} us")
            break
        if abs(g[1] - e[1]) > TIME_TOLERANCE_US:
            fail(where, f"frame {n} ({e[0]} {e[2]}): starts at {g[1]} us, event log {e[1]} us")
        starts = g[3]
        for k in range(1, len(starts)):
            gap_chars = (starts[k] - starts[k - 1] - CHAR_US) / CHAR_US
            if gap_chars > MAX_GAP_CHARS:
                fail(where, f"frame {n} ({e[0]} {e[2]}): {gap_chars:.2f} characters of silence before byte {k}")
    functions = {g[2].split()[1] for g in got if g[0] == "tx"}
    if functions != {"01", "10"}:
        fail(where, f"master sent functions {sorted(functions)}, expected coil polls and value writes")
    return len(got)


def check_console(where, vcd, printed):
    text = sigrok(where, vcd, f"uart:baudrate={BAUD}:tx=console_tx", "-A", "uart=tx-data")
    decoded = bytes(int(line.split(":")[1], 16) for line in text.splitlines() if line.strip())
    if decoded != printed:
        common = next((k for k in range(min(len(decoded), len(printed))) if decoded[k] != printed[k]),
                      min(len(decoded), len(printed)))
        fail(where, f"console_tx decodes to {len(decoded)} bytes, the run printed {len(printed)}; "
                    f"first difference at byte {common}: {decoded[common:common + 16]!r} vs "
                    f"{printed[common:common + 16]!r}")
    return len(decoded)


def check_led(where, changes, leds):
    drawn = changes["led"][1:]  # after the initial value
    if len(drawn) != len(leds) or any(d[1] != e[1] or abs(d[0] - e[0]) > TIME_TOLERANCE_US
                                      for d, e in zip(drawn, leds)):
        fail(where, f"led wire {drawn[:6]}..., event log {leds[:6]}...")
    if not leds:
        fail(where, "the LED never changed")


def main():
    korvane, workdir = testlib.take_arguments("KORVANE WORK_DIR", 2)
    if shutil.which("sigrok-cli") is None:
        testlib.fail("sigrok-cli is not installed (scripts/install-test-deps installs it)")
    os.makedirs(workdir, exist_ok=True)
    for schedule in SCHEDULES:
        where = f"--coil {schedule}"
        tag = schedule.replace(":", "").replace(",", "_")
        vcd = os.path.join(workdir, f"run-{tag}.vcd")
        ev = os.path.join(workdir, f"ev-{tag}.txt")
        r = run([korvane, "--fast", "--seconds", str(RUN_SECONDS), "--coil", schedule, "--vcd", vcd, "--events", ev])
        if r.returncode != 0:
            fail(where, f"korvane exited {r.returncode}: {r.stderr.decode(errors='replace')}")
            continue
        frames, leds = read_events(ev)
        changes, end_us = read_vcd(where, vcd)
        if end_us < RUN_SECONDS * 1e6:
            fail(where, f"the trace ends at {end_us} us, before the run's end")
        n_frames = check_bus(where, vcd, frames, RUN_SECONDS * 1e6)
        n_console = check_console(where, vcd, r.stdout)
        check_led(where, changes, leds)
        print(f"{where}: {n_frames} frames, {n_console} console bytes, {len(leds)} LED changes checked")
    failures.end()


def test_decodes_with_sigrok():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
