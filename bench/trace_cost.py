#!/usr/bin/python3
"""What tracing costs: the CPU time of a --fast run of RUN_S firmware seconds
(default schedule) with --events to a file, and with --vcd to a file, over
the same run without either. The runs are interleaved and the fastest of
each kept: on a shared machine noise only ever adds time. The files go to a
temporary directory on the build's file system and are removed after.

The floors are estimates of what the output alone costs: writing the bytes
out (the VCD is large: a line per edge on four wires) and, for the event
log, formatting one line per frame.
"""

import os
import tempfile

import benchlib as b

RUN_S = 3600
REPEATS = 5
# (name, extra arguments with OUT for the file, goal ratio, floor estimate)
TRACES = [
    ("--events", ["--events", "OUT"], 1.5, "about 1.3×"),
    ("--vcd", ["--vcd", "OUT"], 5.0, "about 4× (bound by the output's size)"),
]


def argv(extra=()):
    return [b.KORVANE, "--fast", "--seconds", str(RUN_S)] + list(extra)


def main():
    b.require_korvane()
    work = tempfile.mkdtemp(prefix="korvane-trace-cost-", dir=b.BENCH_BUILD if os.path.isdir(b.BENCH_BUILD) else None)
    out = os.path.join(work, "trace")
    try:
        plain, traced, sizes = [], {name: [] for name, _, _, _ in TRACES}, {}
        for _ in range(REPEATS):
            plain.append(b.timed_run(argv())[1])
            for name, extra, _, _ in TRACES:
                _, cpu, rc = b.timed_run(argv([out if a == "OUT" else a for a in extra]))
                if rc != 0:
                    raise SystemExit("trace_cost: korvane %s exited %d" % (name, rc))
                traced[name].append(cpu)
                sizes[name] = os.path.getsize(out)
                os.unlink(out)
    finally:
        if os.path.exists(out):
            os.unlink(out)
        os.rmdir(work)
    base = min(plain)
    rows = []
    for name, extra, goal, floor in TRACES:
        cpu = min(traced[name])
        ratio = cpu / base if base > 0 else float("inf")
        rows.append(b.Row("1. tracing cost: %s to a file, CPU over the same --fast run without (%d firmware s, "
                          "default schedule, best of %d)" % (name, RUN_S, REPEATS),
                          "%.2f× (%.3f s against %.3f s; %.1f MB written; floor %s)"
                          % (ratio, cpu, base, sizes[name] / 1e6, floor),
                          "≤ %g×" % goal, ratio <= goal,
                          b.command_text(argv(["trace.out" if a == "OUT" else a for a in extra]), "> /dev/null")))
    b.emit(rows)


if __name__ == "__main__":
    main()
