"""The real-time device path against a far end that misbehaves on purpose:
one case per way it used to break, each a short run on a socat pty pair
with tests/devices/far_end.py at the other end, checked from there.

  hostile_bus_test.py --korvane EXE [CASE...]
"""

import argparse
import fcntl
import os
import pty
import re
import select
import subprocess
import termios
import time
import tty

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)
import far_end

# Memory korvane may hold however long a flood lasts (it starts near 4 MB).
FLOOD_RSS_LIMIT_KIB = 32 * 1024
# A first accepted reply after the flood: within one poll cycle (the pass
# delay and what a pass does), from when the flood stops.
AFTER_FLOOD_S = 1.5
# How far off the log may stamp a byte that came between passes: the wake-up
# of a loaded machine, not the pass delay.
BYTE_STAMP_TOLERANCE_S = 0.05
# Console text on a terminal: a pause longer than this ends a dump; inside
# one, text comes a few characters at a time, never held for a response
# timeout (100 ms).
DUMP_PAUSE_S = 0.3
CONSOLE_GAP_LIMIT_S = 0.08
# The longest RTU frame: the event log's longest rx line.
MAX_FRAME_BYTES = 256


def start(korvane, pair, seconds, work, extra=(), stdout=subprocess.DEVNULL):
    events = os.path.join(work, "events.txt")
    argv = [korvane, "--bus", pair.a, "--seconds", str(seconds), "--events", events, *extra]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE), events


def finish(k, seconds):
    try:
        rc = k.wait(seconds + 20)
    except subprocess.TimeoutExpired:
        raise d.Failure("korvane still running %d s after its --seconds %s" % (20, seconds))
    finally:
        d.stop_child(k)
    return rc, k.stderr.read().decode()


def events_with(path, word):
    with open(path) as f:
        return [line.split() for line in f if (" %s " % word) in line]


def case_flood(korvane, work):
    """A flood of random bytes: memory stays bounded, the excess is an
    overrun in the event log, and the next good reply after it is acted on
    within one poll cycle."""
    quiet_s, flood_s, run_s = 1.5, 2.0, 6.0
    modes = [("good", quiet_s), ("flood", flood_s), ("good", 100)]
    # The coil reads off until the flood ends: the master waits in its
    # polling loop, and leaves it (with a value write) on the first good
    # reply it accepts after the flood.
    with d.SocatPair(work) as pair:
        far = far_end.FarEnd(pair.b, modes, coil=lambda t: t >= quiet_s + flood_s).start()
        k, events = start(korvane, pair, run_s, work)
        peak = 0
        logged = {}  # size of the event log early and late in the flood
        try:
            while k.poll() is None:
                peak = max(peak, far_end.rss_kib(k.pid) or 0)
                into = time.monotonic() - far.t0 - quiet_s
                for name, at in (("early", 0.3), ("late", flood_s - 0.2)):
                    if into >= at and name not in logged and os.path.exists(events):
                        logged[name] = os.path.getsize(events)
                time.sleep(0.05)
        finally:
            rc, err = finish(k, run_s)
            far.stop()
    d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
    d.check(peak < FLOOD_RSS_LIMIT_KIB, "resident size reached %d KiB during the flood" % peak)
    flood_end = far.t0 + quiet_s + flood_s
    writes = [r for r in far.requests if r.t > flood_end and d.is_value_write(bytes(r.data))
              and d.register_float(*d.written_registers(bytes(r.data))) != 0.0]
    d.check(writes, "no good reply acted on after the flood (%d flood bytes)" % far.flood_bytes)
    took = writes[0].t - flood_end
    d.check(took < AFTER_FLOOD_S, "first reply acted on %.3f s after the flood" % took)
    overruns = [float(l[0]) for l in events_with(events, "rx-overrun")]
    d.check(overruns, "no rx-overrun line in the event log")
    # At most one line a second of firmware time, however the reads come.
    closest = min((b - a for a, b in zip(overruns, overruns[1:])), default=1.0)
    # (The log's microseconds: lines exactly a second apart read as 0.999999..)
    d.check(closest >= 1.0 - 1e-6, "%d rx-overrun lines, two of them %.0f ms apart" % (len(overruns), closest * 1e3))
    # Flood bytes come back to back, with no silence to end a frame: the log
    # still writes as it goes, in frames of at most the longest RTU frame.
    longest = max(len(l) - 2 for l in events_with(events, "rx"))
    d.check(longest <= MAX_FRAME_BYTES, "an rx line of %d bytes" % longest)
    d.check(logged.get("late", 0) > logged.get("early", 0),
            "the event log wrote nothing during the flood (%r)" % logged)
    print("flood: %d bytes in %.1f s; peak RSS %d KiB; first reply acted on %.3f s after it ended; "
          "%d rx-overrun lines" % (far.flood_bytes, flood_s, peak, took, len(overruns)))


def case_whole_frames_and_silence(korvane, work):
    """Back-to-back polls with the coil off: each request reaches the slave
    in one piece and starts 3.5 characters after the reply before it."""
    run_s = 4.0
    with d.SocatPair(work) as pair:
        far = far_end.FarEnd(pair.b, [("good", 100)], coil=lambda t: False).start()
        k, _ = start(korvane, pair, run_s, work)
        rc, err = finish(k, run_s)
        far.stop()
    d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
    problems = far.check()
    d.check(not problems, "\n  ".join(problems[:10]))
    one_read = sum(1 for r in far.requests if r.reads == 1)
    d.check(one_read * 2 > len(far.requests), "only %d of %d requests came in one read" % (one_read, len(far.requests)))
    print("whole frames: " + far.figures())


def full_pipe():
    """A pipe whose reader never reads, already full."""
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(w, fcntl.F_SETFL, 0)
    return r, w


def case_stalled_stdout(korvane, work):
    """Standard output on a pipe nobody reads: the field bus keeps its
    pace, the console text is dropped, said once on stderr and logged,
    and the status is 1."""
    run_s = 4.0
    r, w = full_pipe()
    try:
        with d.SocatPair(work) as pair:
            far = far_end.FarEnd(pair.b, [("good", 100)]).start()
            k, events = start(korvane, pair, run_s, work, stdout=w)
            os.close(w)
            w = None
            rc, err = finish(k, run_s)
            far.stop()
    finally:
        os.close(r)
        if w is not None:
            os.close(w)
    # Text was lost: the run says so in its status too.
    d.check(rc == 1, "korvane exited %d, not 1: %s" % (rc, err.strip()))
    problems = far.check()
    d.check(not problems, "\n  ".join(problems[:10]))
    lines = [l for l in err.splitlines() if l.startswith("korvane:")]
    d.check(len(lines) == 1 and "standard output" in lines[0], "expected one line about standard output: %r" % err)
    d.check(events_with(events, "console-dropped"), "no console-dropped line in the event log")
    gaps = [b.t - a.t for a, b in zip(far.requests, far.requests[1:])]
    print("stalled stdout: %d requests, longest silence of the master %.3f s" % (len(far.requests), max(gaps)))


def case_stalled_console(korvane, work):
    """A --console device that takes nothing (a terminal stopped with
    Ctrl-S): the field bus keeps its pace, the console text is dropped,
    said once on stderr and logged, and the status is 1."""
    run_s = 4.0
    console_work = os.path.join(work, "console")
    os.mkdir(console_work)
    with d.SocatPair(work) as pair, d.SocatPair(console_work) as console:
        # Output stopped on the device itself: every write korvane makes to
        # it finds no room, whoever opens it after us.
        held = os.open(console.a, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            termios.tcflow(held, termios.TCOOFF)
            far = far_end.FarEnd(pair.b, [("good", 100)]).start()
            k, events = start(korvane, pair, run_s, work, extra=["--console", console.a])
            rc, err = finish(k, run_s)
            far.stop()
        finally:
            os.close(held)
    # Text was lost: the run says so in its status too.
    d.check(rc == 1, "korvane exited %d, not 1: %s" % (rc, err.strip()))
    problems = far.check()
    d.check(not problems, "\n  ".join(problems[:10]))
    # This test holds the console device open (to keep its output stopped),
    # and is named for it at the start.
    also_open = "korvane: --console '%s': also open in process %d (" % (console.a, os.getpid())
    lines = [l for l in err.splitlines() if l.startswith("korvane:")]
    d.check(any(l.startswith(also_open) for l in lines), "this test not named as holding the console: %r" % err)
    lines = [l for l in lines if not l.startswith(also_open)]
    d.check(len(lines) == 1 and "--console" in lines[0], "expected one line about the console: %r" % err)
    dropped = events_with(events, "console-dropped")
    d.check(dropped, "no console-dropped line in the event log")
    print("stalled console: %d requests, %d console bytes dropped" % (len(far.requests), sum(int(l[2]) for l in dropped)))


def garble_third_byte(request):
    return request[:2] + bytes([request[2] ^ 0x40]) + request[3:]


# --bus-echo against adapters: (name, far end's echo options, whether values
# get through, the lines korvane must say: patterns, each matched once).
NO_ECHO_LINE = r"korvane: --bus '[^']+': no echo of the last 3 requests, other bytes instead: drop --bus-echo: " \
               r"the adapter does not echo"
DIFFERED_LINE = r"korvane: --bus '[^']+': --bus-echo: (\d+) bytes came back different from what was sent"
ECHO_ADAPTERS = [
    ("echo at once", dict(echo=True), True, []),
    # USB adapters commonly hand the echo over 16 ms late; the echo must
    # not be taken for the reply.
    ("echo 25 ms late", dict(echo=True, echo_delay_s=0.025), True, []),
    # A byte of each echo garbled (a collision): a line error each time,
    # counted at the end, and not taken for an adapter without echo. The
    # port hears a damaged character, never a good byte that would sit in
    # front of the reply, so the values still get through.
    ("garbled echo", dict(echo=True, echo_garble=garble_third_byte), True, [DIFFERED_LINE]),
    # No echo at all: every reply is checked as if it were the echo. Said
    # once, with the remedy, and counted at the end.
    ("no echo", dict(echo=False), False, [NO_ECHO_LINE, DIFFERED_LINE]),
]


def case_echo(korvane, work):
    """--bus-echo: against an adapter that echoes every request, at once or
    late, the master discards the echo and reads the reply; against one
    that does not echo, it says so once with the remedy; bytes that came
    back different are counted in one line at the end."""
    run_s = 4.0
    for name, options, values_through, lines in ECHO_ADAPTERS:
        with d.SocatPair(work) as pair:
            far = far_end.FarEnd(pair.b, [("good", 100)], coil=lambda t: True, **options).start()
            k, _ = start(korvane, pair, run_s, work, extra=["--bus-echo"])
            rc, err = finish(k, run_s)
            far.stop()
        d.check(rc == 0, "%s: korvane exited %d: %s" % (name, rc, err.strip()))
        said = [l for l in err.splitlines() if l.startswith("korvane:")]
        for pattern in lines:
            d.check(sum(1 for l in said if re.fullmatch(pattern, l)) == 1,
                    "%s: expected one line matching %r; stderr %r" % (name, pattern, err))
        d.check(len(said) == len(lines), "%s: expected %d lines; stderr %r" % (name, len(lines), err))
        values = [r for r in far.requests if d.is_value_write(bytes(r.data))
                  and d.register_float(*d.written_registers(bytes(r.data))) != 0.0]
        if values_through:
            problems = far.check()
            d.check(not problems, "%s: %s" % (name, "\n  ".join(problems[:10])))
            d.check(len(values) >= 3, "%s: only %d values written through the echo" % (name, len(values)))
        elif values_through is False:
            d.check(not values, "%s: %d values written" % (name, len(values)))
        differed = [int(m.group(1)) for m in (re.fullmatch(DIFFERED_LINE, l) for l in said) if m]
        print("  %s: %d requests, %d values; %s" % (name, len(far.requests), len(values),
                                                    "; ".join(said) if said else "nothing said"))
        if name == "garbled echo":
            # One garbled byte per request that was answered; the last may
            # have been cut by the end of the run.
            d.check(differed and len(far.requests) - 1 <= differed[0] <= len(far.requests),
                    "garbled echo: %r bytes counted for %d requests" % (differed, len(far.requests)))


def case_device_takes_nothing(korvane, work):
    """A bus device whose output queue is full and nobody takes from it
    (an adapter whose far side is stuck): the requests it refuses are
    counted, said once on stderr and logged as tx-dropped; once it takes
    bytes again every request reaches it whole, none cut short."""
    run_s, stuck_s = 4.0, 1.5
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    fcntl.fcntl(slave, fcntl.F_SETFL, os.O_NONBLOCK)
    # The terminal moves what it was given on to the master's side a moment
    # later, and then takes more: fill until it stays full.
    filled, took = 0, True
    while took:
        took = False
        for size in (1024, 1):
            try:
                while True:
                    n = os.write(slave, b"\0" * size)
                    filled += n
                    took = took or n > 0
            except BlockingIOError:
                pass
        time.sleep(0.05)
    os.close(slave)
    try:
        k, events = start(korvane, argparse.Namespace(a=name), run_s, work)
        time.sleep(stuck_s)
        got = bytearray()
        while k.poll() is None or select_readable(master):
            if select_readable(master, 0.1):
                try:
                    got += os.read(master, 4096)
                except OSError:
                    break
        rc, err = finish(k, run_s)
    finally:
        os.close(master)
    d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
    lines = [l for l in err.splitlines() if l.startswith("korvane:")]
    d.check(len(lines) == 1 and "--bus" in lines[0] and "requests dropped" in lines[0],
            "expected one line about the bus: %r" % err)
    dropped = events_with(events, "tx-dropped")
    d.check(dropped, "no tx-dropped line in the event log")
    stream = bytes(got[filled:])
    frames, i = [], 0
    while i < len(stream):
        size = {1: 8, 0x10: 13}.get(stream[i + 1] if i + 1 < len(stream) else None, 8)
        frames.append(stream[i:i + size])
        i += size
    bad = [d.hex_frame(f) for f in frames if not d.crc_ok(f)]
    d.check(frames and not bad, "%d of %d requests cut short or garbled: %s" % (len(bad), len(frames), bad[:3]))
    print("device takes nothing: %d request bytes dropped, %d whole requests after"
          % (sum(int(l[2]) for l in dropped), len(frames)))


def case_byte_between_passes(korvane, work):
    """A byte the device sends while the master sleeps between passes is
    logged when it came, on the same clock as the requests: not at the end
    of the sleep, however far ahead of the wall clock the firmware runs
    while nobody outside sees it."""
    run_s, after_reply_s = 6.0, 0.3
    with d.SocatPair(work) as pair:
        fd = os.open(pair.b, os.O_RDWR | os.O_NOCTTY)
        try:
            k, events = start(korvane, pair, run_s, work)
            sent = []  # (wall when the value write came, wall when the byte went)
            inbuf, due, wrote_at = b"", None, None
            while k.poll() is None:
                timeout = 0.2 if due is None else max(0.0, due - time.monotonic())
                readable = select_readable(fd, timeout)
                if due is not None and time.monotonic() >= due:
                    os.write(fd, b"\x55")
                    sent.append((wrote_at, time.monotonic()))
                    due = None
                if not readable:
                    continue
                inbuf += os.read(fd, 256)
                while len(inbuf) >= 8:
                    if inbuf[1] == 1:
                        inbuf = inbuf[8:]
                        reply = bytes([1, 1, 1, 1])
                    elif inbuf[1] == 0x10 and len(inbuf) >= 13:
                        wrote_at, inbuf = time.monotonic(), inbuf[13:]
                        reply = bytes([1, 0x10, 0, 0, 0, 2])
                        due = wrote_at + after_reply_s
                    elif inbuf[1] == 0x10:
                        break
                    else:
                        inbuf = inbuf[1:]
                        continue
                    os.write(fd, reply + d.crc16(reply))
            rc, err = finish(k, run_s)
        finally:
            os.close(fd)
    d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
    with open(events) as f:
        lines = [l.split() for l in f]
    late = []
    for wrote, went in sent:
        # The log's interval from the value write to the byte, against the
        # far end's: equal up to scheduling noise.
        byte = [float(l[0]) for l in lines if l[1:] == ["rx", "55"]]
        if len(late) >= len(byte):
            break
        rx = byte[len(late)]
        tx = max(float(l[0]) for l in lines if l[1:4] == ["tx", "01", "10"] and float(l[0]) < rx)
        late.append((rx - tx) - (went - wrote))
    d.check(len(late) >= 3, "only %d bytes between passes logged" % len(late))
    worst = max(abs(x) for x in late)
    d.check(worst < BYTE_STAMP_TOLERANCE_S, "a byte between passes logged %.3f s off" % worst)
    print("byte between passes: %d logged, worst %.1f ms off" % (len(late), worst * 1000))


def case_terminal_while_bus_waits(korvane, work):
    """Console text on a terminal comes at the line's pace while the master
    waits for a reply that never comes: not held back, in bursts, until
    the response timeout wakes the process."""
    run_s = 5.0
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        with d.SocatPair(work) as pair:
            bus = os.open(pair.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                k, _ = start(korvane, pair, run_s, work, stdout=slave)
                os.close(slave)
                slave = None
                reads = []
                while k.poll() is None:
                    ready = select.select([master, bus], [], [], 0.2)[0]
                    if bus in ready:
                        os.read(bus, 4096)  # take the requests, answer none
                    if master in ready:
                        try:
                            os.read(master, 4096)
                        except OSError:
                            break
                        reads.append(time.monotonic())
                rc, err = finish(k, run_s)
            finally:
                os.close(bus)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
    # Inside a dump (reads less than DUMP_PAUSE_S apart) the longest gap.
    gaps = [b - a for a, b in zip(reads, reads[1:]) if b - a < DUMP_PAUSE_S]
    d.check(gaps, "no console text on the terminal")
    d.check(max(gaps) < CONSOLE_GAP_LIMIT_S, "console text held back %.0f ms inside a dump" % (1000 * max(gaps)))
    print("terminal while the bus waits: %d reads, longest gap inside a dump %.1f ms" % (len(reads), 1000 * max(gaps)))


def select_readable(fd, timeout=0):
    return bool(select.select([fd], [], [], timeout)[0])


CASES = {
    "flood": case_flood,
    "whole-frames-and-silence": case_whole_frames_and_silence,
    "stalled-stdout": case_stalled_stdout,
    "stalled-console": case_stalled_console,
    "echo": case_echo,
    "device-takes-nothing": case_device_takes_nothing,
    "byte-between-passes": case_byte_between_passes,
    "terminal-while-bus-waits": case_terminal_while_bus_waits,
}


def test_hostile_bus():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("cases", nargs="*", default=list(CASES))
    args = testlib.parse(ap)
    d.main(lambda work: d.run_cases(CASES, args.cases, args.korvane, work))


if __name__ == "__main__":
    test_hostile_bus()
