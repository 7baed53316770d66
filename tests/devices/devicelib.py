"""What the device tests share: socat pty pairs, peer programs, korvane runs
in real time, and reading korvane's events. Every wait is bounded and every
child is stopped by its own PID."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)
from testlib import STOP_GRACE_S, Failure, check  # noqa: E402,F401  (the device tests' own names for them)

SOCAT_READY_S = 5
PEER_READY_S = 10
stop_child = testlib.stop


# What korvane says when the machine did not let it run for a while (a
# loaded machine, a stop): firmware time paused, which is no fault of its own.
HELD_LINE = re.compile(r"^korvane: the process was held; firmware time paused with it for [0-9.]+ s$")


def complaints(err):
    """korvane's own lines on standard error, less the ones saying it was held."""
    return [l for l in err.splitlines() if l.startswith("korvane:") and not HELD_LINE.match(l)]


def flush_tty(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        termios.tcflush(fd, termios.TCIOFLUSH)
    finally:
        os.close(fd)


class SocatPair:
    """Two linked pseudo-terminals, `a` and `b`, joined by socat."""

    def __init__(self, workdir):
        self.a = os.path.join(workdir, "bus-a")
        self.b = os.path.join(workdir, "bus-b")
        self.log = os.path.join(workdir, "socat.log")
        self.proc = None

    def __enter__(self):
        log = open(self.log, "w")
        self.proc = subprocess.Popen(
            ["socat", "-d", "-d", "pty,raw,echo=0,link=" + self.a, "pty,raw,echo=0,link=" + self.b],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        deadline = time.monotonic() + SOCAT_READY_S
        while True:
            with open(self.log) as f:
                if "starting data transfer loop" in f.read():
                    break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                stop_child(self.proc)
                raise Failure("socat did not start: " + open(self.log).read().strip())
            time.sleep(0.02)
        flush_tty(self.a)
        flush_tty(self.b)
        return self

    def stop(self):
        if self.proc:
            stop_child(self.proc)

    def __exit__(self, *exc):
        self.stop()


class Peer:
    """A slave program whose stdout lines are collected as they come."""

    def __init__(self, argv, name):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_ready(self):
        deadline = time.monotonic() + PEER_READY_S
        with self.cond:
            while "ready" not in self.lines:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    break
                self.cond.wait(min(left, 0.1))
        if "ready" not in self.lines:
            stop_child(self.proc)
            raise Failure("%s never printed ready; stderr: %s" % (self.name, self.proc.stderr.read().strip()))

    def stop(self):
        rc = stop_child(self.proc)
        self.reader.join(STOP_GRACE_S)
        err = self.proc.stderr.read().strip()
        check(rc == 0, "%s exited %s: %s" % (self.name, rc, err))
        return list(self.lines)


def libmodbus_peer(slave_exe, device, coil, silent_after=None):
    argv = [slave_exe, "--device", device, "--coil", coil]
    if silent_after is not None:
        argv += ["--silent-after", str(silent_after)]
    return Peer(argv, "libmodbus-slave")


def pymodbus_peer(script, device, coil):
    return Peer(["/usr/bin/python3", script, "--device", device, "--coil", coil], "pymodbus slave")


def run_korvane(korvane, args, seconds, workdir):
    """korvane in real time for `seconds`; (exit status, console, stderr, events)."""
    events = os.path.join(workdir, "events.txt")
    p = subprocess.run([korvane, "--seconds", str(seconds), "--events", events] + args,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds + 20)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode(), read_events(events)


class Event:
    def __init__(self, t, kind, data):
        self.t = t
        self.kind = kind  # tx, rx, led
        self.data = data  # bytes for frames, "on"/"off" for the LED

    def __repr__(self):
        d = " ".join("%02X" % b for b in self.data) if isinstance(self.data, bytes) else self.data
        return "%.6f %s %s" % (self.t, self.kind, d)


def read_events(path):
    out = []
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2:
                continue
            t, kind = float(parts[0]), parts[1]
            if kind in ("tx", "rx"):
                out.append(Event(t, kind, bytes(int(h, 16) for h in parts[2:])))
            elif kind == "led":
                out.append(Event(t, "led", parts[2]))
    return out


def hex_frame(data):
    return " ".join("%02X" % b for b in data)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def crc_ok(frame):
    return len(frame) >= 4 and crc16(frame[:-2]) == frame[-2:]


def is_value_write(frame):
    return len(frame) == 13 and frame[:7] == bytes([1, 0x10, 0, 0, 0, 2, 4])


def is_coil_poll(frame):
    return frame == bytes([1, 1, 0, 0, 0, 1, 0xFD, 0xCA])


def written_registers(frame):
    """Registers 0 and 1 as the value write carries them (high byte first)."""
    return (frame[7] << 8) | frame[8], (frame[9] << 8) | frame[10]


def register_float(r0, r1):
    """The float in registers 0-1 in korvane's word order: register 0 the low half."""
    return struct.unpack("<f", struct.pack("<HH", r0, r1))[0]


def exchanges(events):
    """[(tx event, [the reply before the next tx, if any])] in order.

    A reply can reach korvane in pieces more than 3.5 characters apart (a
    USB adapter's latency, or socat and the peer descheduled on a busy
    machine), which the event log shows as separate frames: what came back
    between two requests counts as one reply, so a doubled reply shows as
    one that does not fit."""
    out = []
    for e in events:
        if e.kind == "tx":
            # The same for korvane's own requests, when a busy machine wakes
            # it late in the middle of one.
            if out and not out[-1][1] and request_incomplete(out[-1][0].data):
                out[-1] = (Event(out[-1][0].t, "tx", out[-1][0].data + e.data), [])
            else:
                out.append((e, []))
        elif e.kind == "rx":
            check(out, "a reply before any request: %r" % e)
            rxs = out[-1][1]
            if rxs:
                rxs[0] = Event(rxs[0].t, "rx", rxs[0].data + e.data)
            else:
                rxs.append(e)
    return out


def request_incomplete(frame):
    """Whether a request's first bytes still lack some of it."""
    if len(frame) < 2:
        return True
    if frame[1] in (1, 2, 3, 4, 5, 6):
        return len(frame) < 8
    if frame[1] in (15, 16):
        return len(frame) < 7 or len(frame) < 9 + frame[6]
    return False


def reply_fits(request, reply):
    if not crc_ok(reply) or reply[0] != request[0]:
        return False
    if request[1] == 1:
        return len(reply) == 6 and reply[1:3] == bytes([1, 1]) and reply[3] in (0, 1)
    if request[1] == 0x10:
        return reply[:6] == request[:6]
    return False


def peer_requests(lines, word="answered"):
    return [l[len(word) + 1:] for l in lines if l.startswith(word + " ")]


def last_write(lines):
    writes = [l.split() for l in lines if l.startswith("write ")]
    check(writes, "the peer reported no write")
    w = writes[-1]
    return int(w[1], 16), int(w[2], 16), w[3]


def unprivileged_prefix(work, korvane):
    """(argv prefix running korvane as a user who may not open root's
    devices, korvane path) or None if there is no way here."""
    if os.geteuid() != 0:
        return [], korvane
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None
    # The build tree may be out of reach of nobody: run a copy, from a
    # folder (and the test's folders above it) that nobody may enter.
    top = os.path.realpath(tempfile.gettempdir())
    folder = os.path.realpath(work)
    while folder.startswith(top + os.sep):
        os.chmod(folder, 0o755)
        folder = os.path.dirname(folder)
    copy = os.path.join(work, "korvane")
    shutil.copy(korvane, copy)
    os.chmod(copy, 0o755)
    return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"], copy


def workdir():
    return tempfile.mkdtemp(prefix="korvane-devices-")


def run_cases(table, names, korvane, work):
    """Each named case of `table` (name: case(korvane, folder)) in a folder
    of its own under `work`, all of them run; fails naming those that failed."""
    failed = []
    for name in names:
        sub = os.path.join(work, name)
        os.mkdir(sub)
        try:
            table[name](korvane, sub)
            print("%s: ok" % name)
        except Failure as f:
            print("%s: FAIL: %s" % (name, f))
            failed.append(name)
    check(not failed, "failed: " + ", ".join(failed))


def main(test):
    """Runs test(workdir) in a folder of its own, removed after: on its own,
    exit 0 on success and 1 (one FAIL line) on a Failure; under pytest, the
    test's verdict."""
    def whole(work):
        test(work)
        print("ok")

    d = workdir()
    try:
        testlib.run(whole, d)
    finally:
        shutil.rmtree(d, ignore_errors=True)
