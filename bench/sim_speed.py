#!/usr/bin/python3
"""Simulation speed: firmware seconds per wall second in --fast mode over one
firmware day, and whether the cost per firmware hour stays flat from an hour
to a day (no state that grows with time).

The scaling figure is a ratio of CPU times measured in the same run, so a
busy machine slows both sides alike; the hour runs are repeated and the
fastest kept, since noise only ever adds time.
"""

import benchlib as b

DAY_S = 86400
HOUR_S = 3600
COIL = "on:5,off:3"
GOAL_SPEEDUP = 10000
HOUR_REPEATS = 3
LINEAR_TOLERANCE = 1.15  # per-hour cost of the day over that of the hour


def argv(seconds):
    return [b.KORVANE, "--fast", "--seconds", str(seconds), "--coil", COIL]


def main():
    b.require_korvane()
    b.note("sim_speed: one firmware day in --fast ...")
    day_wall, day_cpu, rc = b.timed_run(argv(DAY_S))
    if rc != 0:
        raise SystemExit("sim_speed: korvane exited %d" % rc)
    hours = [b.timed_run(argv(HOUR_S)) for _ in range(HOUR_REPEATS)]
    hour_wall = min(h[0] for h in hours)
    hour_cpu = min(h[1] for h in hours)

    speedup = DAY_S / day_wall
    per_hour_day = day_cpu / (DAY_S / HOUR_S)
    scaling = per_hour_day / hour_cpu
    rows = [
        b.Row("1. simulation speed, one firmware day, --fast (coil %s)" % COIL,
              "%s× real time (%.2f s wall, %.2f s CPU)" % (format(int(speedup), ","), day_wall, day_cpu),
              "≥ 10,000× (day < 8.64 s)", speedup >= GOAL_SPEEDUP,
              b.command_text(argv(DAY_S), "> /dev/null 2>&1")),
        b.Row("1. scaling: CPU per firmware hour, day run ÷ hour run",
              "%.3f (day %.1f ms/h, hour %.1f ms/h, best of %d)" % (scaling, per_hour_day * 1e3, hour_cpu * 1e3,
                                                                  HOUR_REPEATS),
              "≈ 1 (linear; ≤ %.2f)" % LINEAR_TOLERANCE, scaling <= LINEAR_TOLERANCE,
              b.command_text(argv(HOUR_S), "> /dev/null 2>&1")),
    ]
    b.emit(rows)


if __name__ == "__main__":
    main()
