#!/usr/bin/python3
"""The MSP432 image on QEMU's msp-exp432p401r machine in real time, timed
from the slave's side of the bus: a Modbus RTU slave of this script's own
on the machine's Serial1 pseudo-terminal takes the time of every byte as it
reads it (monotonic clock), answers the coil poll (coil on) and the value
write at once, and afterwards reports

  - the gaps inside each request, in character times at 9600 baud 8N1
    (1.0417 ms): the largest, and how many requests had one over 1.5 and
    over 3.5 characters (a strict RTU slave drops those);
  - the byte time: median spacing of consecutive reads inside requests
    (none when every request came in one read, as the machine hands the
    far end a back-to-back frame in one write);
  - the pass period: a straight line fitted through the poll instants
    against their pass number, its slope against 1 s in ppm (the drift), and
    how far the last pass is from the first plus whole seconds; and the
    same slope through the least-delayed pass of each tenth of the run (the
    floor: on a busy host the slave reads some passes late, never early).

  qemu_line_timing.py [--seconds 120] [--load] [--qemu PATH] [--image ELF]
                      [--json] [--qemu-arg ARG ...]

--qemu-arg passes one more argument to QEMU, e.g. `--qemu-arg=-global
--qemu-arg=msp432-eusci-uart.whole-frames=off` for a write per character.

--load starts one CPU hog (`yes`) per core for the run and stops each by
its PID. QEMU is held at reset (-S) until the machine reports the pty's
reader (the eUSCI_A2 device's peer-open property), then let run; it is
stopped by its PID at the end.
"""

import argparse
import json
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHAR_S = 10 / 9600
POLL = bytes.fromhex("010100000001FDCA")
WRITE_HEAD = bytes.fromhex("011000000002")
START_TIMEOUT_S = 20
STOP_TIMEOUT_S = 5


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def with_crc(body):
    return body + crc16(body)


POLL_REPLY = with_crc(bytes.fromhex("01010101"))
WRITE_REPLY = with_crc(WRITE_HEAD)


def read_until(proc, pattern, deadline):
    buf = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit("timed out waiting for %r (got %r)" % (pattern, buf[-300:]))
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise SystemExit("QEMU ended early: %r" % buf[-300:])
            buf += chunk
            m = re.search(pattern, buf.decode(errors="replace"))
            if m:
                return m


def monitor(path, command, deadline):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(max(deadline - time.monotonic(), 0.01))
        s.connect(path)
        seen = b""
        for cmd in (None, command):
            if cmd:
                s.sendall(cmd.encode() + b"\n")
            seen = b""
            while b"(qemu)" not in seen:
                chunk = s.recv(4096)
                if not chunk:
                    raise SystemExit("QEMU's monitor closed")
                seen += chunk
        return seen.decode(errors="replace")


def run(args):
    hogs = []
    qemu = None
    with tempfile.TemporaryDirectory(prefix="korvane-line-") as tmp:
        mon = os.path.join(tmp, "mon.sock")
        cmd = [args.qemu, "-M", "msp-exp432p401r", "-display", "none", "-nodefaults", "-S",
               "-monitor", "unix:%s,server=on,wait=off" % mon,
               "-serial", "file:" + os.path.join(tmp, "console.txt"), "-serial", "pty",
               "-kernel", args.image] + args.qemu_arg
        try:
            if args.load:
                for _ in range(os.cpu_count() or 1):
                    hogs.append(subprocess.Popen(["yes"], stdout=subprocess.DEVNULL))
            if args.nice_qemu:
                cmd = ["nice", "-n", str(args.nice_qemu)] + cmd
            qemu = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + START_TIMEOUT_S
            pty = read_until(qemu, r"redirected to (/dev/pts/\d+) \(label serial1\)", deadline).group(1)
            fd = os.open(pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            tty.setraw(fd)
            # Wait for the machine to see its reader: until then QEMU's pty
            # backend neither reads what the slave writes nor knows it is there.
            while True:
                said = monitor(mon, "qom-get /machine/soc/uart[1] peer-open", deadline)
                if "true" in said:
                    break
                if "not found" in said:
                    # A machine from before the property: its pty backend
                    # looks for a reader once a second.
                    time.sleep(1.5)
                    break
                if time.monotonic() > deadline:
                    raise SystemExit("the machine never saw the pty's reader")
                select.select([], [], [], 0.02)
            monitor(mon, "cont", deadline)
            return serve(fd, args.seconds)
        finally:
            for p in [qemu] + hogs:
                if p and p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    try:
                        p.wait(timeout=STOP_TIMEOUT_S)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait(timeout=STOP_TIMEOUT_S)


def serve(fd, seconds):
    """Answers until `seconds` after the first byte; returns the requests as
    lists of (time, byte)."""
    requests = []
    frame = []
    end = None
    while end is None or time.monotonic() < end:
        left = 1.0 if end is None else max(end - time.monotonic(), 0)
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 256)
        now = time.monotonic()
        if end is None:
            end = now + seconds
        for b in chunk:
            frame.append((now, b))
            data = bytes(x for _, x in frame)
            reply = None
            if data == POLL:
                reply = POLL_REPLY
            elif len(data) == 13 and data.startswith(WRITE_HEAD) and data[11:] == crc16(data[:11]):
                reply = WRITE_REPLY
            elif not POLL.startswith(data) and not (WRITE_HEAD.startswith(data[:6]) and len(data) < 13):
                frame = []  # not a request we know: resynchronise on the next byte
                continue
            if reply:
                os.write(fd, reply)
                requests.append(frame)
                frame = []
    os.close(fd)
    return requests


def floor_drift(xs, passes, windows=10):
    """The drift through the earliest pass of each tenth of the run: the
    slave's own scheduling only ever makes a pass look later, so on a busy
    host the least-delayed passes show the machine's pace best."""
    size = len(xs) // windows
    if size < 2:
        return None
    pts = []
    for w in range(windows):
        part = list(zip(xs, passes))[w * size:(w + 1) * size]
        x, t = min(part, key=lambda p: p[1] - p[0])
        pts.append((x, t - passes[0]))
    mx = statistics.mean(x for x, _ in pts)
    my = statistics.mean(t for _, t in pts)
    slope = sum((x - mx) * (t - my) for x, t in pts) / sum((x - mx) ** 2 for x, _ in pts)
    return (slope - 1.0) * 1e6


def figures(requests):
    spacing, worst = [], 0.0
    over15 = over35 = 0
    kinds = []
    for r in requests:
        times = [t for t, _ in r]
        # A byte that arrives with others in one read shares their instant;
        # the gap before it is the spacing of reads.
        g = [(b - a) / CHAR_S for a, b in zip(times, times[1:])]
        big = max(g) if g else 0.0
        worst = max(worst, big)
        over15 += big > 1.5
        over35 += big > 3.5
        spacing += [(b - a) for a, b in zip(times, times[1:]) if b > a]
        kinds.append(("poll" if bytes(x for _, x in r) == POLL else "write", times[0]))
    # A pass is a poll followed by a value write (a poll answered "off", or
    # lost, is followed by another poll instead). Each pass is numbered by
    # the whole seconds since the first, so a missing pass leaves no mark.
    passes = [t for (k, t), (k2, _) in zip(kinds, kinds[1:]) if k == "poll" and k2 == "write"]
    n = len(passes)
    ppm = last_off = floor_ppm = None
    if n >= 3:
        xs = [round(t - passes[0]) for t in passes]
        mx, my = statistics.mean(xs), statistics.mean(passes)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, passes)) / sum((x - mx) ** 2 for x in xs)
        ppm = (slope - 1.0) * 1e6
        last_off = (passes[-1] - passes[0] - xs[-1]) * 1e3
        floor_ppm = floor_drift(xs, passes)
    return {
        "requests": len(requests),
        "passes": n,
        "pass_seconds_spanned": (round(passes[-1] - passes[0]) if n else 0),
        "worst_gap_chars": round(worst, 2),
        "requests_gap_over_1.5": over15,
        "requests_gap_over_3.5": over35,
        "median_byte_ms": round(statistics.median(spacing) * 1e3, 3) if spacing else None,
        "pass_drift_ppm": round(ppm, 1) if ppm is not None else None,
        "last_pass_off_ms": round(last_off, 2) if last_off is not None else None,
        "pass_drift_floor_ppm": round(floor_ppm, 1) if floor_ppm is not None else None,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--load", action="store_true", help="one CPU hog per core during the run")
    ap.add_argument("--qemu", default=os.path.join(ROOT, "build/qemu/qemu-system-arm"))
    ap.add_argument("--image", default=os.path.join(ROOT, "build/msp432/korvane.elf"))
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--qemu-arg", action="append", default=[], help="one more QEMU argument (repeatable)")
    ap.add_argument("--nice-qemu", type=int, default=0, help="run QEMU at this nice value (root for < 0)")
    args = ap.parse_args()
    f = figures(run(args))
    f["load"] = "one hog per core" if args.load else "none"
    f["seconds"] = args.seconds
    if args.json:
        print(json.dumps(f))
    else:
        for k, v in f.items():
            print("%-24s %s" % (k, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
