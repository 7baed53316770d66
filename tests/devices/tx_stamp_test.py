"""A `tx` time is the moment korvane's write call handed the request to the
device, even when that call comes late. korvane on a socat pty pair with a
slave that answers at once; a few times, the test stops korvane (SIGSTOP)
for STOP_S around the instant its next poll is due, as a busy machine's
scheduler would, briefly enough not to count as a hold. No request can be
written before the SIGCONT, nor read by the slave before it was written.
So for a request p heard before the stop and the first request q heard
after it, on the same clock:

  stamp(q) - stamp(p) + held between them >= SIGCONT - first read of p

whatever the load; a stamp at the instant the request was due breaks it
by up to STOP_S. The aim uses the grid of the first two polls; a stop
that misses the due instant makes the check weaker, never wrong.

  tx_stamp_test.py --korvane EXE
"""

import argparse
import os
import signal
import subprocess
import time

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)
from timed_slave import TimedSlave

STOPS = 3
STOP_S = 0.040   # well under the 50 ms past which a lateness is a hold
LEAD_S = 0.020   # the stop begins this long before the poll is due
WAIT_S = 20
# The event log's stamps are whole microseconds, cut short.
STAMP_TOL_S = 0.000005


def polls(heard):
    return [r for r in heard if d.is_coil_poll(r.data)]


def tx_stamp_test(args):
    def test(work):
        events_path = os.path.join(work, "events.txt")
        with d.SocatPair(work) as pair:
            slave = TimedSlave(pair.b)
            slave.start()
            k = subprocess.Popen([args.korvane, "--bus", pair.a, "--events", events_path],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            stops = []  # (stopped, let go)
            try:
                for _ in range(STOPS + 8):
                    if len(stops) == STOPS:
                        break
                    # The next poll, then the aim at the one after it.
                    seen = len(polls(slave.requests()))
                    deadline = time.monotonic() + WAIT_S
                    while len(polls(slave.requests())) <= seen and time.monotonic() < deadline:
                        slave.wait_for(len(slave.requests()) + 1, deadline - time.monotonic())
                    p = polls(slave.requests())
                    d.check(len(p) > seen, "korvane stopped polling")
                    if len(p) < 2:
                        continue
                    # Polls come on a grid: the first one and the period of the
                    # first two, which no stop delayed (a delayed one is late).
                    period = p[1].first - p[0].first
                    due = p[0].first + period * (round((p[-1].first - p[0].first) / period) + 1)
                    stop_at = due - LEAD_S
                    if time.monotonic() >= stop_at:
                        continue  # a busy machine: this pass is gone
                    time.sleep(stop_at - time.monotonic())
                    os.kill(k.pid, signal.SIGSTOP)
                    stopped = time.monotonic()
                    while time.monotonic() < stopped + STOP_S:
                        time.sleep(stopped + STOP_S - time.monotonic())
                    let_go = time.monotonic()
                    os.kill(k.pid, signal.SIGCONT)
                    stops.append((stopped, let_go))
                d.check(slave.wait_for(len(slave.requests()) + 2, WAIT_S), "korvane stopped sending")
            finally:
                os.kill(k.pid, signal.SIGCONT)
                rc = d.stop_child(k)
                slave.stop()
        err = k.stderr.read().decode()
        d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
        d.check(len(stops) == STOPS, "only %d of %d stops could be aimed" % (len(stops), STOPS))
        heard = slave.requests()
        tx = [e for e in d.read_events(events_path) if e.kind == "tx"]
        held = []
        for line in open(events_path):
            parts = line.split()
            if parts[1:2] == ["held"]:
                held.append((float(parts[0]), float(parts[2])))
        for i, r in enumerate(heard):
            d.check(i < len(tx) and tx[i].data == r.data,
                    "request %d as heard (%s) is not tx line %d" % (i, d.hex_frame(r.data), i))
        margins = []  # stamped interval less the real one, per stop
        for stopped, let_go in stops:
            before = [i for i, r in enumerate(heard) if r.first < stopped]
            after = [i for i, r in enumerate(heard) if r.first > let_go]
            d.check(before and after, "no request on both sides of the stop at %.3f" % stopped)
            p, q = before[-1], after[0]
            paused = sum(s for at, s in held if tx[p].t <= at <= tx[q].t)
            margins.append((tx[q].t - tx[p].t + paused - (let_go - heard[p].first), tx[q].t))
        print("%d stops of %.0f ms around a due poll: the stamped interval less the real one: %s ms; "
              "%d held lines" % (len(stops), STOP_S * 1e3, ", ".join("%.3f" % (m * 1e3) for m, _ in margins),
                                 len(held)))
        for m, t in margins:
            d.check(m + STAMP_TOL_S >= 0, "tx %.6f is stamped %.3f ms before its write call could have been made"
                    % (t, -m * 1e3))

    d.main(test)


def test_tx_stamp():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    tx_stamp_test(testlib.parse(ap))


if __name__ == "__main__":
    test_tx_stamp()
