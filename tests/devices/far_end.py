"""The slave's end of korvane's field bus on a pty, as a hostile peer would
be: it answers korvane's requests in one of several modes, switched in turn,
and checks from its own side what the bus checker checks in virtual time.

Modes:
  good            a correct reply after the turnaround
  flood           random bytes as fast as the pty takes them, no replies
  noise           random bytes the moment a request starts, no reply
  split           a correct reply in two writes, 5 ms apart (kept)
  double          a correct reply, twice back to back
  late            a correct reply 150 ms after the request (past the timeout)
  wrong-function  a reply from slave 1 with a correct CRC and function 2
  gap             a reply with a 22 ms silence inside (past the 20 ms limit)
  silence         no reply

Good replies carry the coil of a schedule; every bad reply carries the
opposite, so a value write that follows a bad reply's coil is korvane acting
on it. A late reply carries the true coil: after the response timeout a
master may take it for the answer to its next request, which from the wire
it is. Like a real slave, the far end drops a reply it has not sent yet when
the next request begins. Checked per run:
  - every request is the coil poll or a value write with a correct CRC;
  - each request reaches the slave whole: no gap over 1.5 characters between
    its bytes as read here;
  - each request begins at least 3.5 characters after the line was last busy
    (the slave's own last byte, at the line's pace, or korvane's last
    request), except while flooding, where korvane may talk after a frame's
    worth of noise;
  - the value written follows the coil of a recent good reply, never only a
    bad one;
  - no silence of korvane over 1.3 s;
  - korvane's resident size stays flat.

Run alone, it is the device-path soak:
  far_end.py --korvane EXE [--seconds S] [--load N] [--mode-seconds S]
"""

import argparse
import os
import random
import select
import subprocess
import sys
import threading
import time

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

CHAR_S = 10 / 9600
SILENCE_S = 3.5 * CHAR_S
# A pty has no baud rate: what the slave writes is there at once, and
# korvane paces it at one character per character time from when it reads
# it. Its reads come a little after our writes, never before: keep a small
# allowance for the two clocks' reads of the same monotonic time.
CLOCK_TOL_S = 0.0002
INTRA_GAP_S = 1.5 * CHAR_S
# A request read here left korvane a little earlier, and bytes we wrote in
# that time reached it only after it had decided to send: a collision, not
# a broken silence.
REACT_S = 0.0015
# The master waits for silence, or for a frame's worth of bytes on a line
# that never falls quiet; of a flood it keeps 64 characters of backlog.
FRAME_CHARS = 256
# A reply piece held back on purpose (split, gap, late) is written at a time
# korvane may be deciding to send; under load its read of our bytes can lag
# by milliseconds.
REACT_DEFERRED_S = 0.010
FLOOD_GRACE_S = (FRAME_CHARS + 64) * CHAR_S
TURNAROUND_S = 0.002
STALL_S = 1.3
RSS_GROWTH_KIB = 4096
POLL = bytes([1, 1, 0, 0, 0, 1, 0xFD, 0xCA])
BAD_MODES = ("late", "wrong-function", "gap", "noise", "flood", "silence")
ALL_MODES = ("good", "flood", "good", "noise", "split", "double", "late", "good", "wrong-function", "gap",
             "silence", "good")


def coil_reply(on):
    body = bytes([1, 1, 1, 1 if on else 0])
    return body + d.crc16(body)


def write_echo(request):
    body = request[:6]
    return body + d.crc16(body)


class Request:
    def __init__(self, t, busy_until, mode):
        self.t = t              # first byte read
        self.last = t           # last byte read
        self.data = bytearray()
        self.reads = 0
        self.max_gap = 0.0
        self.busy_until = busy_until
        self.mode = mode


class FarEnd:
    """Runs on `path` in a thread until stop(); modes is [(name, seconds)],
    repeated; coil_period_s flips the good replies' coil."""

    def __init__(self, path, modes, coil_period_s=3.0, echo=False, seed=1, coil=None, echo_delay_s=0.0,
                 echo_garble=None):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.modes = modes
        self.coil_period_s = coil_period_s
        self.coil = coil  # coil(seconds since start) instead of the period
        self.echo = echo
        # A USB adapter hands the echo over some milliseconds late (16 ms is
        # common), and the reply after it; echo_garble(request) is what comes
        # back instead of the request, as on a bus with a collision.
        self.echo_delay_s = echo_delay_s
        self.echo_garble = echo_garble
        self.rng = random.Random(seed)
        self.requests = []
        self.replies = []       # (t, coil or None, good)
        self.flood_bytes = 0
        self.problems = []
        self.done = threading.Event()
        self.t0 = None
        self.busy_until = 0.0   # end of our last byte at the line's pace
        self.outbox = []        # (due, bytes, is an echo)
        self.writes = []        # (when written, end at the line's pace, reaction allowance)
        self._last_request_t = 0.0
        self.flood_spans = []   # [first, last] flood write of each flood
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.t0 = time.monotonic()
        self.thread.start()
        return self

    def stop(self):
        self.done.set()
        self.thread.join(5)
        os.close(self.fd)

    def mode_at(self, t):
        total = sum(s for _, s in self.modes)
        x = (t - self.t0) % total
        for name, s in self.modes:
            if x < s:
                return name
            x -= s
        return self.modes[-1][0]

    def coil_at(self, t):
        if self.coil:
            return self.coil(t - self.t0)
        return int((t - self.t0) / self.coil_period_s) % 2 == 0

    def _send(self, data, flood=False, deferred=False, echo=False):
        now = time.monotonic()
        try:
            n = os.write(self.fd, data)
        except BlockingIOError:
            n = 0
        if n and not echo:
            # Of a flood korvane keeps 64 characters of backlog and discards
            # the rest: it sees the line busy that long after our last write.
            end = now + 64 * CHAR_S if flood else max(self.busy_until, now) + n * CHAR_S
            self.busy_until = max(self.busy_until, end)
            self.writes.append((now, end, REACT_DEFERRED_S if deferred else REACT_S))
            if flood and self.flood_spans and now - self.flood_spans[-1][1] < 0.05:
                self.flood_spans[-1][1] = now
            elif flood:
                self.flood_spans.append([now, now])
            del self.writes[:-64]
        return n

    def _seen_busy_until(self, now):
        """When the line was last busy in what korvane can have seen before
        a request it wrote at `now`: bytes we wrote just before may still
        have been on their way when it decided to send."""
        busy = max([end for t, end, react in self.writes if t <= now - react], default=0.0)
        return max(busy, self._own_end())

    def _answer(self, req):
        mode, now = req.mode, time.monotonic()
        on = self.coil_at(req.t)
        if self.echo:
            # On the wire the echo is the request itself, heard while it
            # goes out: it takes no line time of its own.
            echo = self.echo_garble(bytes(req.data)) if self.echo_garble else bytes(req.data)
            if self.echo_delay_s:
                self.outbox.append((now + self.echo_delay_s, echo, True))
                # What the adapter hands over after the echo comes as late.
                now += self.echo_delay_s
            else:
                self._send(echo, echo=True)
        poll = bytes(req.data) == POLL
        good = coil_reply(on) if poll else write_echo(req.data)
        bad_coil = coil_reply(not on)
        if mode == "good":
            self.outbox.append((now + TURNAROUND_S, good, False))
        elif mode == "split":
            self.outbox.append((now + TURNAROUND_S, good[:3], False))
            self.outbox.append((now + TURNAROUND_S + 0.005, good[3:], False))
        elif mode == "double":
            self.outbox.append((now + TURNAROUND_S, good + good, False))
        elif mode == "late":
            self.outbox.append((now + 0.150, good, False))
        elif mode == "wrong-function":
            body = bytes([1, 2, 1, 0 if on else 1]) if poll else bytes([1, 3, 2, 0, 0])
            self.outbox.append((now + TURNAROUND_S, body + d.crc16(body), False))
        elif mode == "gap":
            reply = bad_coil if poll else good
            self.outbox.append((now + TURNAROUND_S, reply[:2], False))
            self.outbox.append((now + TURNAROUND_S + 2 * CHAR_S + 0.022, reply[2:], False))
        if poll:
            self.replies.append((now, on, mode in ("good", "split", "double", "late")))

    def _run(self):
        buf = None
        while not self.done.is_set():
            now = time.monotonic()
            mode = self.mode_at(now)
            due = [o for o in self.outbox if o[0] <= now]
            self.outbox = [o for o in self.outbox if o[0] > now]
            for due_at, data, echo in due:
                # Held back on purpose: it may reach korvane while it is
                # already deciding to send.
                self._send(data, deferred=due_at > self._last_request_t + TURNAROUND_S + 0.0005, echo=echo)
            wfds = [self.fd] if mode == "flood" else []
            timeout = 0.001 if self.outbox else 0.01
            r, w, _ = select.select([self.fd], wfds, [], timeout)
            now = time.monotonic()
            if w:
                self.flood_bytes += self._send(os.urandom(4096), flood=True)
            if buf is not None and now - buf.last > SILENCE_S and d.request_incomplete(bytes(buf.data)):
                self._close(buf)
                buf = None
            if not r:
                continue
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            if not data:
                continue
            i = 0
            while i < len(data):
                if buf is None:
                    buf = Request(now, self._seen_busy_until(now), self.mode_at(now))
                    # A new request: what is left of the last reply is stale.
                    self.outbox = []
                    self._last_request_t = now
                    if buf.mode == "noise":
                        self._send(bytes(self.rng.getrandbits(8) for _ in range(4)))
                else:
                    buf.max_gap = max(buf.max_gap, now - buf.last)
                buf.reads += 1
                buf.last = now
                while i < len(data) and d.request_incomplete(bytes(buf.data)):
                    buf.data.append(data[i])
                    i += 1
                if not d.request_incomplete(bytes(buf.data)):
                    self._close(buf)
                    if buf.mode not in ("flood", "noise", "silence"):
                        self._answer(buf)
                    buf = None

    def _flooded(self, t0, t1):
        return any(a <= t1 and b >= t0 for a, b in self.flood_spans)

    def _own_end(self):
        if not self.requests:
            return 0.0
        r = self.requests[-1]
        return r.last + CHAR_S

    def _close(self, req):
        self.requests.append(req)

    # ---- checks -------------------------------------------------------

    def check(self, rss_samples=None, allow_no_silence_in=("flood",)):
        p = []
        reqs = self.requests
        if len(reqs) < 3:
            p.append("only %d requests reached the slave" % len(reqs))
        for r in reqs:
            data = bytes(r.data)
            if not (d.is_coil_poll(data) or (d.is_value_write(data) and d.crc_ok(data))):
                p.append("%.3f: not a request korvane sends: %s" % (r.t - self.t0, d.hex_frame(data)))
            if r.max_gap > INTRA_GAP_S:
                p.append("%.3f: request split, a gap of %.2f ms inside" % (r.t - self.t0, r.max_gap * 1e3))
            # A frame's worth of noise and the master talks over it.
            flooded = self._flooded(r.t - FLOOD_GRACE_S, r.t)
            if not flooded and r.mode not in allow_no_silence_in and r.t + CLOCK_TOL_S < r.busy_until + SILENCE_S:
                p.append("%.3f: request %.2f ms after the line was busy (mode %s)" %
                         (r.t - self.t0, (r.t - r.busy_until) * 1e3, r.mode))
        for a, b in zip(reqs, reqs[1:]):
            # Around a flood the master may read a frame's worth of noise
            # before a request and after the reply it cannot use.
            limit = STALL_S + (2 * FRAME_CHARS * CHAR_S if self._flooded(a.t - FLOOD_GRACE_S, b.t) else 0)
            if b.t - a.t > limit:
                p.append("%.3f: no request for %.3f s" % (a.t - self.t0, b.t - a.t))
        # The value each write carries against the good replies before it.
        # Before its first write the master may have accepted none (its
        # process held up past the response timeout on a busy machine): it
        # then writes 0.0, the coil it believes off from reset.
        first_write = True
        for r in reqs:
            data = bytes(r.data)
            if not d.is_value_write(data):
                continue
            on = d.register_float(*d.written_registers(data)) != 0.0
            good = [c for t, c, g in self.replies if g and t < r.t][-2:]
            if first_write:
                good.append(False)
                first_write = False
            if good and on not in good:
                p.append("%.3f: wrote %s, but the last good replies said %s" %
                         (r.t - self.t0, "a value" if on else "0.0", good))
        if rss_samples and len(rss_samples) > 2:
            base = rss_samples[1]
            if max(rss_samples) - base > RSS_GROWTH_KIB:
                p.append("resident size grew from %d to %d KiB" % (base, max(rss_samples)))
        return p

    def figures(self):
        reqs = self.requests
        gaps = sorted(r.max_gap for r in reqs)
        silences = sorted(r.t - r.busy_until for r in reqs if r.mode != "flood")
        one_read = sum(1 for r in reqs if r.reads == 1)

        def q(v, f):
            return v[min(len(v) - 1, int(f * len(v)))] * 1e3 if v else float("nan")

        per_mode = {}
        for r in reqs:
            per_mode[r.mode] = per_mode.get(r.mode, 0) + 1
        stall = max((b.t - a.t for a, b in zip(reqs, reqs[1:])), default=float("nan"))
        return ("%d requests (%d in one read; per mode %s); largest gap inside a request: median %.3f ms, "
                "p99 %.3f ms, max %.3f ms; silence before a request: min %.3f ms, median %.3f ms; longest "
                "time without a request %.3f s; %d flood bytes"
                % (len(reqs), one_read, " ".join("%s %d" % kv for kv in sorted(per_mode.items())), q(gaps, 0.5),
                   q(gaps, 0.99), q(gaps, 1.0), q(silences, 0.0), q(silences, 0.5), stall, self.flood_bytes))


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Load:
    """N busy processes, stopped by their PIDs."""

    def __init__(self, n):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]

    def stop(self):
        for p in self.procs:
            d.stop_child(p)


def soak(korvane, seconds, mode_seconds, load, work, echo=False):
    """korvane on one end of a socat pair, the far end on the other, the
    modes in turn. Returns (problems, figures)."""
    modes = [(m, mode_seconds) for m in ALL_MODES]
    events = os.path.join(work, "events.txt")
    with d.SocatPair(work) as pair:
        far = FarEnd(pair.b, modes, echo=echo).start()
        argv = [korvane, "--bus", pair.a, "--seconds", str(seconds), "--events", events]
        if echo:
            argv.append("--bus-echo")
        k = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        burden = Load(load)
        rss = []
        try:
            deadline = time.monotonic() + seconds + 20
            while k.poll() is None and time.monotonic() < deadline:
                v = rss_kib(k.pid)
                if v:
                    rss.append(v)
                time.sleep(0.5)
            rc = k.wait(max(0.1, deadline - time.monotonic()))
        finally:
            burden.stop()
            d.stop_child(k)
            far.stop()
        err = k.stderr.read().decode()
    problems = far.check(rss)
    if rc != 0:
        problems.insert(0, "korvane exited %d: %s" % (rc, err.strip()))
    overruns = sum(1 for line in open(events) if " rx-overrun " in line) if os.path.exists(events) else 0
    with open("/proc/loadavg") as f:
        loadavg = f.read().split()[0]
    # The first sample may come before korvane has started.
    fig = far.figures() + "; RSS %s KiB at the start, %s at the end, %s at most; %d rx-overrun lines; " \
        "load average %s at the end" % (rss[1] if len(rss) > 1 else "?", rss[-1] if rss else "?",
                                        max(rss) if rss else "?", overruns, loadavg)
    return problems, fig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--seconds", type=float, default=25)
    ap.add_argument("--mode-seconds", type=float, default=2)
    ap.add_argument("--load", type=int, default=0, help="busy processes beside it")
    ap.add_argument("--echo", action="store_true",
                    help="echo every request, as a 2-wire RS-485 adapter does (korvane gets --bus-echo)")
    args = testlib.parse(ap)

    def test(work):
        problems, fig = soak(args.korvane, args.seconds, args.mode_seconds, args.load, work, echo=args.echo)
        print("device-path soak%s: %.0f s, modes %s, %g s each, load %d: %s; %d violations" %
              (" with echo" if args.echo else "", args.seconds, ",".join(ALL_MODES), args.mode_seconds, args.load,
               fig, len(problems)))
        for p in problems[:20]:
            print("  VIOLATION " + p)
        d.check(not problems, "%d violations" % len(problems))

    d.main(test)


def test_soak():
    main()


if __name__ == "__main__":
    main()
