#!/usr/bin/python3
"""The real-time device path against a hostile far end, measured rather
than judged (tests/devices/hostile_bus_test.py judges): any korvane binary,
so that an old build can be compared with a new one.

  hostile_bus.py --korvane EXE flood [--flood-seconds 2] [--after-seconds 30]
  hostile_bus.py --korvane EXE stalled-stdout [--seconds 20]
  hostile_bus.py --korvane EXE gaps [--seconds 60] [--load N]

flood: peak resident size, and the time from the flood's end to the first
  value write that follows a good reply (the coil reads off until the flood
  ends, on after it).
stalled-stdout: standard output on a full pipe nobody reads; the longest
  silence of the master on the bus beyond the one-second pass delay.
gaps: the largest gap inside each request as the slave reads it, with N
  busy processes beside it; and the silence before each request.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "devices"))
import devicelib as d  # noqa: E402
import far_end  # noqa: E402
import hostile_bus_test as h  # noqa: E402


def run(korvane, pair, far, seconds, work, stdout=subprocess.DEVNULL, sample_rss=False):
    k, events = h.start(korvane, pair, seconds, work, stdout=stdout)
    if stdout is not subprocess.DEVNULL:
        os.close(stdout)
    rss = []
    deadline = time.monotonic() + seconds + 60
    while k.poll() is None and time.monotonic() < deadline:
        if sample_rss:
            rss.append(far_end.rss_kib(k.pid) or 0)
        time.sleep(0.05)
    d.stop_child(k)
    far.stop()
    return k.returncode, rss, events


def flood(args, work):
    quiet, fl = 1.5, args.flood_seconds
    total = quiet + fl + args.after_seconds
    with d.SocatPair(work) as pair:
        far = far_end.FarEnd(pair.b, [("good", quiet), ("flood", fl), ("good", 1e6)],
                             coil=lambda t: t >= quiet + fl).start()
        rc, rss, _ = run(args.korvane, pair, far, total, work, sample_rss=True)
    end = far.t0 + quiet + fl
    writes = [r.t - end for r in far.requests if r.t > end and d.is_value_write(bytes(r.data))
              and d.register_float(*d.written_registers(bytes(r.data))) != 0.0]
    replies = sum(1 for t, on, good in far.replies if t > end and good)
    first = "%.3f s" % writes[0] if writes else "never (within %.0f s)" % args.after_seconds
    print("flood of %.1f s, %.1f MB: peak RSS %d KiB (%.0f MB); first reply acted on after the flood: %s; "
          "%d good replies after it, %d value writes acted on; exit %s"
          % (fl, far.flood_bytes / 1e6, max(rss), max(rss) / 1024, first, replies, len(writes), rc))


def stalled_stdout(args, work):
    r, w = h.full_pipe()
    try:
        with d.SocatPair(work) as pair:
            far = far_end.FarEnd(pair.b, [("good", 1e6)], coil=lambda t: True).start()
            rc, _, _ = run(args.korvane, pair, far, args.seconds, work, stdout=w)
    finally:
        os.close(r)
    reqs = far.requests
    gaps = [b.t - a.t for a, b in zip(reqs, reqs[1:])]
    longest = max(gaps) if gaps else float("inf")
    last = reqs[-1].t - far.t0 if reqs else 0
    print("stdout on a full pipe nobody reads, %.0f s: %d requests; longest silence of the master %.3f s, "
          "%.3f s beyond the pass delay; last request at %.1f s; exit %s"
          % (args.seconds, len(reqs), longest, max(0.0, longest - 1.0), last, rc))


def gaps(args, work):
    with d.SocatPair(work) as pair:
        far = far_end.FarEnd(pair.b, [("good", 1e6)], coil=lambda t: (t % 6) < 3).start()
        load = far_end.Load(args.load)
        try:
            rc, _, _ = run(args.korvane, pair, far, args.seconds, work)
        finally:
            load.stop()
    reqs = far.requests
    g = sorted(r.max_gap * 1e3 for r in reqs)
    over = sum(1 for x in g if x > 3.5 * far_end.CHAR_S * 1e3)
    over15 = sum(1 for x in g if x > 1.5 * far_end.CHAR_S * 1e3)
    q = lambda f: g[min(len(g) - 1, int(f * len(g)))] if g else float("nan")
    sil = sorted((r.t - r.busy_until) * 1e3 for r in reqs)
    with open("/proc/loadavg") as f:
        loadavg = f.read().split()[0]
    print("gaps inside requests, %.0f s, %d busy processes (load average %s): %d requests, %d in one read; "
          "largest gap per request: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms; %d over 1.5 characters, "
          "%d over 3.5; silence before a request: min %.3f ms; exit %s"
          % (args.seconds, args.load, loadavg, len(reqs), sum(1 for r in reqs if r.reads == 1), q(0.5), q(0.9),
             q(0.99), q(1.0), over15, over, sil[0] if sil else float("nan"), rc))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("what", choices=["flood", "stalled-stdout", "gaps"])
    ap.add_argument("--flood-seconds", type=float, default=2)
    ap.add_argument("--after-seconds", type=float, default=30)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--load", type=int, default=0)
    args = ap.parse_args()
    work = d.workdir()
    try:
        {"flood": flood, "stalled-stdout": stalled_stdout, "gaps": gaps}[args.what](args, work)
    finally:
        import shutil
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
