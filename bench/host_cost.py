#!/usr/bin/python3
"""Host cost per firmware second, counted in instructions by valgrind's
callgrind, which gives the same count on a busy machine as on an idle one.

Runs of SHORT_S, LONG_S and HOUR_S firmware seconds: the LONG_S one over its
length is the figure; the difference to the short one over the difference in
length is the marginal cost, free of start-up; the hour shows whether the
cost per firmware second stays flat. The three biggest costs come from callgrind_annotate on the long
run: self cost (instructions in the function itself, its inlined callees
summed in) and inclusive cost (with everything it calls), the latter below
the run loop, whose frames all carry the whole program.
"""

import os
import re
import shutil
import subprocess
import tempfile

import benchlib as b

SHORT_S = 60
LONG_S = 600
HOUR_S = 3600  # linearity in instructions, beside sim_speed's in CPU time
COIL = "on:5,off:3"
TOP = 3
# Instructions per firmware second, default schedule, over LONG_S.
GOAL_PER_S = 95000

# Frames that carry the whole program (its start, each task's entry, the
# switch into a task, the run loop, which runs on the stack of the task that
# blocks): not costs of their own.
START_FRAMES = ("(below main)", "__libc_start", ":main ", "???:0x", "korvane_context", "taskBody",
                "the_task", "runtime/main.cpp", "leaveTask", "Simulation::run(")
LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$")


def korvane_argv(seconds, coil=COIL):
    return [b.KORVANE, "--fast", "--seconds", str(seconds), "--coil", coil]


def valgrind_argv(out, seconds, coil=COIL):
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + korvane_argv(seconds, coil)


def total_instructions(out):
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("host_cost: no totals in %s" % out)


def short_name(func):
    """kernel::wait(kernel::WaitQueue*, unsigned long) -> kernel::wait; template
    arguments become <…> so that heap helpers stay readable."""
    func = re.sub(r"\s*\[[^\]]*\]$", "", func).strip()
    func = re.sub(r"'\d+$", "", func)  # callgrind's mark for a recursion level
    func = func.replace("(anonymous namespace)::", "")
    out, depth = [], 0
    for ch in func:
        if ch == "<":
            if depth == 0:
                out.append("<…>")
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    name = "".join(out)
    cut = name.find("(")
    if cut > 0:
        name = name[:cut]
    # "void std::__push_heap<…>" -> "std::__push_heap<…>"
    return name.split(" ")[-1]


def annotate(out, inclusive):
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--inclusive=" + ("yes" if inclusive else "no"), out],
                          check=True, capture_output=True, text=True).stdout
    costs = {}
    for line in text.splitlines():
        m = LINE.match(line)
        # The frames that start the program and its tasks hold all of it.
        if not m or "PROGRAM TOTALS" in line or any(f in line for f in START_FRAMES) \
                or line.endswith(":main"):
            continue
        where = m.group(3)
        func = where.split(":", 1)[1] if ":" in where and not where.startswith("???:0x") else where
        name = short_name(func)
        n = int(m.group(1).replace(",", ""))
        # Code inlined from a header shows as a line of its own under the
        # function it was inlined into: add it for self cost; for inclusive
        # cost, the biggest line already holds it.
        costs[name] = costs.get(name, 0) + n if not inclusive else max(costs.get(name, 0), n)
    return costs


def top(costs, total, skip_above, nested_within=0.0):
    """The TOP biggest. With nested_within, a function whose cost is that
    close (share of the total) to one already chosen is taken for the same
    call chain (a wrapper and what it wraps) and passed over."""
    items = sorted(((n, name) for name, n in costs.items() if n < skip_above * total), reverse=True)
    chosen = []
    for n, name in items:
        if any(abs(n - m) <= nested_within * total for m, _ in chosen):
            continue
        chosen.append((n, name))
        if len(chosen) == TOP:
            break
    return ", ".join("%s %.1f%%" % (name, 100.0 * n / total) for n, name in chosen)


def main():
    b.require_korvane()
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        b.emit([b.Row("5. host cost per firmware second", "not measured: valgrind is not installed",
                      "", None, "apt-get install valgrind")])
        return
    work = tempfile.mkdtemp(prefix="korvane-callgrind-")
    try:
        outs = {}
        for seconds in (SHORT_S, LONG_S, HOUR_S):
            out = os.path.join(work, "callgrind.%d.out" % seconds)
            b.note("host_cost: callgrind over %d firmware seconds ..." % seconds)
            _, _, rc = b.timed_run(valgrind_argv(out, seconds))
            if rc != 0:
                raise SystemExit("host_cost: valgrind exited %d" % rc)
            outs[seconds] = out
        # The costliest schedule: back-to-back polls all day.
        off_out = os.path.join(work, "callgrind.off.out")
        b.note("host_cost: callgrind over %d firmware seconds, coil off ..." % LONG_S)
        _, _, rc = b.timed_run(valgrind_argv(off_out, LONG_S, "off"))
        if rc != 0:
            raise SystemExit("host_cost: valgrind exited %d" % rc)
        off_i = total_instructions(off_out)
        short_i = total_instructions(outs[SHORT_S])
        long_i = total_instructions(outs[LONG_S])
        hour_i = total_instructions(outs[HOUR_S])
        marginal = (long_i - short_i) / (LONG_S - SHORT_S)
        self_costs = annotate(outs[LONG_S], inclusive=False)
        incl_costs = annotate(outs[LONG_S], inclusive=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    cmd = b.command_text(valgrind_argv("cg.out", LONG_S), "> /dev/null 2>&1; callgrind_annotate cg.out")
    rows = [
        b.Row("5. host cost: instructions per firmware second (callgrind, coil %s)" % COIL,
              "%s per firmware s over %d s (%s over %d s; marginal %s per s)"
              % (format(long_i // LONG_S, ","), LONG_S, format(short_i // SHORT_S, ","), SHORT_S,
                 format(int(marginal), ",")),
              "≤ %s per firmware s" % format(GOAL_PER_S, ","), long_i // LONG_S <= GOAL_PER_S, cmd),
        b.Row("5. host cost: instructions per firmware second (callgrind, coil off)",
              "%s per firmware s over %d s" % (format(off_i // LONG_S, ","), LONG_S), "", None,
              b.command_text(valgrind_argv("cg.out", LONG_S, "off"), "> /dev/null 2>&1")),
        b.Row("1. scaling in instructions (callgrind): per firmware second over %d s ÷ over %d s" % (HOUR_S, LONG_S),
              "%.4f (%s and %s per s)" % ((hour_i / HOUR_S) / (long_i / LONG_S), format(hour_i // HOUR_S, ","),
                                          format(long_i // LONG_S, ",")),
              "≈ 1 (linear)", abs((hour_i / HOUR_S) / (long_i / LONG_S) - 1) < 0.02,
              b.command_text(valgrind_argv("cg.out", HOUR_S), "> /dev/null 2>&1")),
        b.Row("5. three biggest costs, self (inlined code summed in)", top(self_costs, long_i, 1.0), "", None,
              "callgrind_annotate --inclusive=no cg.out"),
        b.Row("5. three biggest costs, inclusive (below the run loop; one per call chain)", top(incl_costs, long_i, 0.99, 0.02), "", None,
              "callgrind_annotate --inclusive=yes cg.out"),
    ]
    b.emit(rows)


if __name__ == "__main__":
    main()
