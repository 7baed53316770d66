#!/usr/bin/python3
"""Simulation speed: firmware seconds per wall second in --fast mode over one
firmware day, and whether the cost per firmware hour stays flat from an hour
to a day (no state that grows with time).

The scaling figure is a ratio of CPU times measured in the same run, so a
busy machine slows both sides alike; the hour runs are repeated and the
fastest kept, since noise only ever adds time. bench/host_cost.py checks the
same linearity in instructions, which noise does not touch.
"""

import os

import benchlib as b

DAY_S = 86400
HOUR_S = 3600
COIL = "on:5,off:3"
GOAL_SPEEDUP = 10000
HOUR_REPEATS = 5
DAY_REPEATS = 2


def argv(seconds):
    return [b.KORVANE, "--fast", "--seconds", str(seconds), "--coil", COIL]


def main():
    b.require_korvane()
    # Day and hour runs interleaved, the fastest of each kept: on a shared
    # machine noise only ever adds time, and comes in bursts.
    days, hours = [], []
    for i in range(DAY_REPEATS):
        hours += [b.timed_run(argv(HOUR_S)) for _ in range(HOUR_REPEATS // DAY_REPEATS + 1)]
        b.note("sim_speed: one firmware day in --fast (%d of %d) ..." % (i + 1, DAY_REPEATS))
        days.append(b.timed_run(argv(DAY_S)))
    if any(r[2] != 0 for r in days + hours):
        raise SystemExit("sim_speed: korvane exited with an error")
    day_wall = min(d[0] for d in days)
    day_cpu = min(d[1] for d in days)
    hour_cpu = min(h[1] for h in hours)
    load = os.getloadavg()[0]

    speedup = DAY_S / day_wall
    per_hour_day = day_cpu / (DAY_S / HOUR_S)
    scaling = per_hour_day / hour_cpu
    rows = [
        b.Row("1. simulation speed, one firmware day, --fast (coil %s)" % COIL,
              "%s× real time (%.2f s wall, %.2f s CPU; best of %d; load average %.1f on %d CPUs)"
              % (format(int(speedup), ","), day_wall, day_cpu, DAY_REPEATS, load, os.cpu_count()),
              "≥ 10,000× (day < 8.64 s)", speedup >= GOAL_SPEEDUP,
              b.command_text(argv(DAY_S), "> /dev/null 2>&1")),
        # Informational: on a shared machine CPU time swings with the load
        # by more than any growth per hour would show; bench/host_cost.py
        # judges linearity in instructions.
        b.Row("1. scaling: CPU per firmware hour, day run ÷ hour run",
              "%.3f (day %.1f ms/h, hour %.1f ms/h, best of %d and %d)"
              % (scaling, per_hour_day * 1e3, hour_cpu * 1e3, DAY_REPEATS, len(hours)),
              "≈ 1; swings with the load, judged in instructions below", None,
              b.command_text(argv(HOUR_S), "> /dev/null 2>&1")),
    ]
    b.emit(rows)


if __name__ == "__main__":
    main()
