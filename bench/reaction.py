#!/usr/bin/python3
"""Reaction time in virtual time: from the built-in slave's coil turning on
to the LED going high, while the master waits with the coil off.

The coil repeats off:OFF_S,on:ON_S. The off step is long enough for the
master to see the coil off, finish its one-second pause and start polling
back to back; the cycle length is not a multiple of the quarter-second tick
or of the poll cycle, so the instants at which the coil turns on fall all
over the poll cycle. Each transition is checked to have happened while the
master was in that waiting state before it counts.

The floor is what the control loop itself needs at least, on the wire, for
the road from coil to LED (each character 10 bits at 9600 baud):
  detection: the slave reads the coil when a poll reaches it, so a coil that
    turns on at a random instant waits on average half a poll cycle (the
    line's 3.5 characters of silence before a request, an 8-character request,
    the slave's reply gap, a 6-character reply) for the next poll, then the
    reply gap and the reply that carries it;
  re-poll: the waiting loop ends its pass on that reply and the next pass
    polls once more before it decides: one more poll cycle;
  bit line: the float printer's 35 characters (32 bits, a space, CR LF) go
    out on the console before the value write (the bus is silent meanwhile,
    so the write needs no further wait);
  value write: a 13-character request, the reply gap and an 8-character reply,
    and the LED rises.
The reply gap is the slave's turnaround, but never under the line's 3.5
characters of silence: a reply is a frame of its own on the line, and the
slave knows the request has ended only once it has heard that silence. With
the default 3 ms turnaround the silence decides (3.65 ms): about 104.7 ms.
(Counted with the 3 ms turnaround alone, as this row once was, the floor was
102.4 ms: a reply no slave on the line can send that early.) (Measured against the wire of
one exchange alone, as this row once was, no loop that re-polls and prints
before it writes could come near.) The time is also split into its stages,
read off the --events log, to show which of them exceed their share.

The console is shared, as the firmware has it: the console task prints its
dump (what the master last captured, 47 print calls, 124 characters while
the master waits) and then sleeps 500 ms, and the port's lock hands the line
to the writers in turn, call by call. A bit line that starts during a dump
waits for the call on the line, and then every call of the dump still to
come goes between two of its own; one that starts shortly before a dump
takes the dump's first calls between its own. So the floor with the console
sharing counted adds, for a bit line that starts at a uniformly random
instant of the dump's cycle, the mean of the dump's characters sent between
its first call and its last (console_share_s, computed call by call).
"""

import bisect
import os
import tempfile

import benchlib as b

OFF_S = 3.5137
ON_S = 1.9
RUN_S = 10000
TURNAROUND_MS = 3.0
GOAL_RATIO = 1.22

POLL = "01 01 00 00 00 01 FD CA"
COIL_ON_REPLY = "01 01 01 01 90 48"
WRITE_PREFIX = "01 10 00 00 00 02 04"
SILENCE_CHARS = 3.5
REQUEST_CHARS = 8
REPLY_CHARS = 6
BIT_LINE_CHARS = 35
WRITE_REQUEST_CHARS = 13
WRITE_REPLY_CHARS = 8


# The console task's dump while the master waits (z 0.000; the last good
# coil reply 01 01 01 00 51 88; the never-written storage bytes 0), as its
# print calls make it: the length of each call, in characters. Print sends
# println's CR and LF as calls of their own, and a float digit by digit.
DUMP_PAUSE_S = 0.5
CAPTURED = ["1", "1", "1", "0", "51", "88"]
LABELS = ["Slave ID is ", "Function Code is ", "No. of points is ", "Data is ", "Low CRC is ", "High CRC is "]
DUMP_CALLS = ([len("z is "), 1, 1, 1, 1, 1, 1, 1]
              + [n for label, v in zip(LABELS, CAPTURED) for n in (len(label), len(v), 1, 1)]
              + [1] * 12 + [1, 1, 1])
# The bit line: 32 bits and a space, one print each, and println's CR LF.
BIT_LINE_CALLS = [1] * BIT_LINE_CHARS


def console_share_s(step_chars=0.05):
    """The mean time the dump adds to the bit line, in seconds, over the
    instant the bit line starts at, uniformly over the dump's cycle (the
    dump, then its pause). In characters: the line is busy throughout, and
    the lock goes to the writer that waited longest."""
    dump = sum(DUMP_CALLS)
    pause = DUMP_PAUSE_S / b.CHAR_S
    cycle = dump + pause
    own = len(BIT_LINE_CALLS)
    total, n = 0.0, 0
    t = 0.0
    while t < cycle:
        if t < dump:
            # Inside call k of the dump: the rest of it, then one dump call
            # between each two of the bit line's own.
            done, k = 0.0, 0
            while done + DUMP_CALLS[k] <= t:
                done += DUMP_CALLS[k]
                k += 1
            extra = (done + DUMP_CALLS[k] - t) + sum(DUMP_CALLS[k + 1:k + own])
        else:
            # The dump begins `ahead` characters later: if the bit line is
            # still printing, its calls left each have a dump call before.
            ahead = cycle - t
            left = own - int(ahead) - 1
            extra = sum(DUMP_CALLS[:left]) if left > 0 else 0.0
        total += extra
        n += 1
        t += step_chars
    return total / n * b.CHAR_S


def reply_gap_s():
    """From a request's end to its reply's start, at least (see above)."""
    return max(TURNAROUND_MS / 1e3, SILENCE_CHARS * b.CHAR_S)


def stage_floors_s(gap=None):
    """The loop's floor per stage (see above), in seconds, with each reply
    gap seconds after its request (by default as the line allows)."""
    if gap is None:
        gap = reply_gap_s()
    cycle = (SILENCE_CHARS + REQUEST_CHARS + REPLY_CHARS) * b.CHAR_S + gap
    return {
        "detect": cycle / 2 + gap + REPLY_CHARS * b.CHAR_S,
        "repoll": cycle,
        "print": BIT_LINE_CHARS * b.CHAR_S,
        "write": (WRITE_REQUEST_CHARS + WRITE_REPLY_CHARS) * b.CHAR_S + gap,
    }


def argv(events_path):
    return [b.KORVANE, "--fast", "--seconds", str(RUN_S), "--coil", "off:%g,on:%g" % (OFF_S, ON_S),
            "--turnaround", "%g" % TURNAROUND_MS, "--events", events_path]


def parse(path):
    """The log as lists: (t, hex) of requests, (t, hex) of replies, (t, level) of the LED."""
    tx, rx, led = [], [], []
    with open(path) as f:
        for line in f:
            t_text, kind, rest = line.rstrip("\n").split(" ", 2)
            t = float(t_text)
            if kind == "tx":
                tx.append((t, rest))
            elif kind == "rx":
                rx.append((t, rest))
            elif kind == "led":
                led.append((t, rest == "on"))
    return tx, rx, led


def measure(tx, rx, led):
    tx_t = [t for t, _ in tx]
    rx_t = [t for t, _ in rx]
    led_t = [t for t, _ in led]
    samples, skipped = [], 0
    period = OFF_S + ON_S
    k = 0
    while True:
        t_on = OFF_S + k * period
        k += 1
        if t_on + ON_S > RUN_S:
            break
        # Waiting: the LED is low and the last two requests were polls one
        # exchange apart. The log has a line for each change of the LED,
        # which starts low: before its first line it is low.
        i = bisect.bisect_left(tx_t, t_on) - 1
        j = bisect.bisect_left(led_t, t_on) - 1
        led_low = j < 0 or not led[j][1]
        waiting = (i >= 1 and led_low and tx[i][1] == POLL and tx[i - 1][1] == POLL
                   and tx[i][0] - tx[i - 1][0] < 0.05)
        if not waiting:
            skipped += 1
            continue
        # First reply that carries the coil on; the master polls once more
        # before it acts; then it prints, writes, and raises the LED.
        r = bisect.bisect_left(rx_t, t_on)
        while r < len(rx) and rx[r][1] != COIL_ON_REPLY:
            r += 1
        w = bisect.bisect_left(tx_t, t_on)
        while w < len(tx) and not tx[w][1].startswith(WRITE_PREFIX):
            w += 1
        m = bisect.bisect_left(led_t, t_on)
        if r + 1 >= len(rx) or w >= len(tx) or m >= len(led) or not led[m][1]:
            skipped += 1
            continue
        detected = rx[r][0] + REPLY_CHARS * b.CHAR_S
        repolled = rx[r + 1][0] + REPLY_CHARS * b.CHAR_S
        samples.append({
            "total": led[m][0] - t_on,
            "detect": detected - t_on,
            "repoll": repolled - detected,
            "print": tx[w][0] - repolled,
            "write": led[m][0] - tx[w][0],
            "cycle": tx[i][0] - tx[i - 1][0],
        })
    return samples, skipped


def mean(xs):
    return sum(xs) / len(xs)


def main():
    b.require_korvane()
    fd, events = tempfile.mkstemp(prefix="korvane-reaction-", suffix=".log")
    os.close(fd)
    try:
        b.note("reaction: %d firmware seconds with coil off:%g,on:%g ..." % (RUN_S, OFF_S, ON_S))
        _, _, rc = b.timed_run(argv(events))
        if rc != 0:
            raise SystemExit("reaction: korvane exited %d" % rc)
        samples, skipped = measure(*parse(events))
    finally:
        os.unlink(events)
    if not samples:
        raise SystemExit("reaction: no coil transition happened while the master was waiting")

    floors = stage_floors_s()
    floor_s = sum(floors.values())
    share_s = console_share_s()
    total = [s["total"] for s in samples]
    detect = [s["detect"] for s in samples]
    cycle = [s["cycle"] for s in samples]
    ms = lambda x: "%.2f ms" % (x * 1e3)
    # The goal was set against the floor counted with the turnaround alone;
    # it is judged there, and the line's floor is given beside it.
    goal_floor_s = sum(stage_floors_s(TURNAROUND_MS / 1e3).values())
    ratio = mean(total) / goal_floor_s
    stages = ", ".join("%s %s (floor %s)" % (name, ms(mean([s[name] for s in samples])), ms(floors[name]))
                       for name in ("detect", "repoll", "print", "write"))
    cmd = b.command_text(argv("ev.log"), "> /dev/null")
    rows = [
        b.Row("3. reaction: coil on → LED high, master waiting (virtual time), against the loop's floor",
              "mean %s = %.3f× the goal's floor %s (each reply the %g ms turnaround after its request); "
              "%.3f× the floor the line allows, %s (each reply %s after its request: the turnaround, never "
              "under the line's 3.5 characters; min %s, p99 %s, max %s; n=%d, %d skipped); stages: %s. With the "
              "console sharing counted (the console task's dump takes the line call by call with the bit line: "
              "%s on average, over the instant the bit line starts in the dump's cycle) the floor is %s = "
              "%.2f× the loop's; the mean is %.2f× that"
              % (ms(mean(total)), ratio, ms(goal_floor_s), TURNAROUND_MS, mean(total) / floor_s, ms(floor_s),
                 ms(reply_gap_s()), ms(min(total)), ms(b.percentile(total, 99)),
                 ms(max(total)),
                 len(samples), skipped, stages, ms(share_s), ms(floor_s + share_s), (floor_s + share_s) / floor_s,
                 mean(total) / (floor_s + share_s)),
              "mean ≤ %.2f× the goal's floor" % GOAL_RATIO, ratio <= GOAL_RATIO, cmd),
        b.Row("3. detection: coil on → end of the first reply reading it on",
              "mean %s = %.2f× its floor %s (min %s, max %s)"
              % (ms(mean(detect)), mean(detect) / floors["detect"], ms(floors["detect"]), ms(min(detect)),
                 ms(max(detect))),
              "expected ½ poll cycle + the slave's wait for 3.5 characters of silence + reply = %s"
              % ms(mean(cycle) / 2 + 3.5 * b.CHAR_S + REPLY_CHARS * b.CHAR_S), None, cmd),
    ]
    b.emit(rows)


if __name__ == "__main__":
    main()
