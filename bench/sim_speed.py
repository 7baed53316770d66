#!/usr/bin/python3
"""Simulation speed: firmware seconds per wall second in --fast mode over one
firmware day, for each of the three schedules that shape the work (the
default on:5,off:3; the coil held on, one pass a second; the coil held off,
back-to-back polls all day), and whether the cost per firmware hour stays
flat from an hour to a day (no state that grows with time).

All runs use the same build, interleaved, the fastest of each kept: on a
shared machine noise only ever adds time, and comes in bursts. The scaling
figure is a ratio of CPU times measured in the same run, so a busy machine
slows both sides alike; bench/host_cost.py checks the same linearity in
instructions, which noise does not touch.
"""

import os

import benchlib as b

DAY_S = 86400
HOUR_S = 3600
# (name, extra arguments, goal in firmware seconds per wall second or None)
SCHEDULES = [
    ("default schedule (coil on:5,off:3)", [], 150000),
    ("--coil on", ["--coil", "on"], None),
    ("--coil off", ["--coil", "off"], 80000),
]
HOUR_REPEATS = 5
DAY_REPEATS = 3


def argv(seconds, extra=()):
    return [b.KORVANE, "--fast", "--seconds", str(seconds)] + list(extra)


def main():
    b.require_korvane()
    days = {name: [] for name, _, _ in SCHEDULES}
    hours = []
    for i in range(DAY_REPEATS):
        hours += [b.timed_run(argv(HOUR_S)) for _ in range(HOUR_REPEATS // DAY_REPEATS + 1)]
        for name, extra, _ in SCHEDULES:
            b.note("sim_speed: one firmware day in --fast, %s (%d of %d) ..." % (name, i + 1, DAY_REPEATS))
            days[name].append(b.timed_run(argv(DAY_S, extra)))
    if any(r[2] != 0 for r in sum(days.values(), []) + hours):
        raise SystemExit("sim_speed: korvane exited with an error")
    load = os.getloadavg()[0]
    rows = []
    for name, extra, goal in SCHEDULES:
        wall = min(d[0] for d in days[name])
        cpu = min(d[1] for d in days[name])
        speedup = DAY_S / wall
        rows.append(b.Row("1. simulation speed, one firmware day, --fast, %s" % name,
                          "%s firmware s per wall s (%.2f s wall, %.2f s CPU; best of %d; load average %.1f on %d CPUs)"
                          % (format(int(speedup), ","), wall, cpu, DAY_REPEATS, load, os.cpu_count()),
                          ("≥ %s× (day < %.2f s)" % (format(goal, ","), DAY_S / goal)) if goal else "",
                          speedup >= goal if goal else None,
                          b.command_text(argv(DAY_S, extra), "> /dev/null 2>&1")))
    default_name = SCHEDULES[0][0]
    per_hour_day = min(d[1] for d in days[default_name]) / (DAY_S / HOUR_S)
    hour_cpu = min(h[1] for h in hours)
    # Informational: on a shared machine CPU time swings with the load by
    # more than any growth per hour would show; bench/host_cost.py judges
    # linearity in instructions.
    rows.append(b.Row("1. scaling: CPU per firmware hour, day run ÷ hour run, default schedule",
                      "%.3f (day %.1f ms/h, hour %.1f ms/h, best of %d and %d)"
                      % (per_hour_day / hour_cpu, per_hour_day * 1e3, hour_cpu * 1e3, DAY_REPEATS, len(hours)),
                      "≈ 1; swings with the load, judged in instructions below", None,
                      b.command_text(argv(HOUR_S), "> /dev/null 2>&1")))
    b.emit(rows)


if __name__ == "__main__":
    main()
