#!/usr/bin/python3
"""What the outputs cost: a --fast run with --events, and one with --vcd,
over the same run without either, in CPU time (user + system, the writes
counted) and in instructions (callgrind, which gives the same count on a
busy machine as on an idle one).

Each output goes to a fresh file in a temporary directory, so that freeing
the last run's file is not charged to the next. The runs are interleaved
and the fastest of each kept: on a shared machine noise only ever adds
time.

The floors are estimates of what the output alone costs: writing the bytes
out (the VCD is large: a line per edge on four wires) and, for the event
log, formatting one line per frame. The trace's is measured beside it: the
run without plus writing as many bytes to a fresh file in the trace's
pieces (256 kB, from the start of the file), what any trace of that size
costs the kernel, whatever computes it.
"""

import os
import shutil
import subprocess
import tempfile

import benchlib as b

RUN_S = 3600
REPEATS = 9
CALLGRIND_S = 600
PIECE_BYTES = 256 * 1024
# (name, option, goal as a multiple of the run without, floor estimate)
OUTPUTS = [("--events", "--events", 1.5, "about 1.3×"), ("--vcd", "--vcd", 5.0, "about 4× as first estimated (bound by the output's size); the next row measures it")]


def argv(seconds, option=None, path=None):
    extra = [option, path] if option else []
    return [b.KORVANE, "--fast", "--seconds", str(seconds)] + extra


def fresh(path):
    if os.path.exists(path):
        os.unlink(path)
    return path


def write_cost(size, path):
    """CPU seconds of writing `size` bytes to a fresh file in pieces."""
    piece = b"0" * PIECE_BYTES
    r0 = os.times()
    fd = os.open(fresh(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, piece[:min(left, PIECE_BYTES)])
    finally:
        os.close(fd)
    r1 = os.times()
    return (r1.user - r0.user) + (r1.system - r0.system)


def write_calls(cmd):
    """write() calls the run makes, or None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(prefix="korvane-strace-") as out:
        subprocess.run(["strace", "-f", "-c", "-e", "trace=write", "-o", out.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)
        for line in open(out.name):
            parts = line.split()
            if parts and parts[-1] == "write":
                return int(parts[3])
    return None


def instructions(cmd, work, name):
    out = os.path.join(work, "callgrind.%s.out" % name)
    _, _, rc = b.timed_run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd)
    if rc != 0:
        raise SystemExit("trace_cost: valgrind exited %d" % rc)
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("trace_cost: no totals in %s" % out)


def main():
    b.require_korvane()
    work = tempfile.mkdtemp(prefix="korvane-trace-cost-")
    rows = []
    try:
        paths = {name: os.path.join(work, name.strip("-") + ".out") for name, _, _, _ in OUTPUTS}
        cpu = {None: []}
        cpu.update({name: [] for name, _, _, _ in OUTPUTS})
        for i in range(REPEATS):
            b.note("trace_cost: %d firmware s without, with --events, with --vcd (%d of %d) ..." % (RUN_S, i + 1, REPEATS))
            _, c, rc = b.timed_run(argv(RUN_S))
            if rc != 0:
                raise SystemExit("trace_cost: korvane exited %d" % rc)
            cpu[None].append(c)
            for name, option, _, _ in OUTPUTS:
                _, c, rc = b.timed_run(argv(RUN_S, option, fresh(paths[name])))
                if rc != 0:
                    raise SystemExit("trace_cost: korvane %s exited %d" % (option, rc))
                cpu[name].append(c)
        base = min(cpu[None])
        load = os.getloadavg()[0]
        for name, option, goal, floor in OUTPUTS:
            best = min(cpu[name])
            ratio = best / base
            size = os.path.getsize(paths[name])
            writes = write_calls(argv(RUN_S, option, fresh(paths[name])))
            rows.append(b.Row("1. tracing cost: %s to a file, CPU over the same --fast run without (%d firmware s, "
                              "default schedule, best of %d)" % (name, RUN_S, REPEATS),
                              "%.2f× (%.3f s against %.3f s; %s bytes%s; floor %s; load average %.1f on %d CPUs)"
                              % (ratio, best, base, format(size, ","),
                                 "" if writes is None else ", %s write calls in all" % format(writes, ","),
                                 floor, load, os.cpu_count()),
                              "≤ %g×" % goal, ratio <= goal,
                              b.command_text(argv(RUN_S, option, "/tmp/out"), "> /dev/null 2>&1")))
        size = os.path.getsize(paths["--vcd"])
        floor_cpu = min(write_cost(size, os.path.join(work, "floor.out")) for _ in range(3))
        rows.append(b.Row("1. tracing floor (measured): the run without plus writing the trace's %s bytes in %d kB pieces"
                          % (format(size, ","), PIECE_BYTES // 1024),
                          "%.2f× (%.3f s + %.3f s CPU)" % ((base + floor_cpu) / base, base, floor_cpu), "", None,
                          "os.write of the trace's size to a fresh file, beside the run without"))

        if not shutil.which("valgrind"):
            rows.append(b.Row("1. tracing cost in instructions", "not measured: valgrind is not installed", "", None,
                              "apt-get install valgrind"))
        else:
            b.note("trace_cost: callgrind over %d firmware s, without and with each output ..." % CALLGRIND_S)
            base_i = instructions(argv(CALLGRIND_S), work, "none")
            for name, option, goal, _ in OUTPUTS:
                n = instructions(argv(CALLGRIND_S, option, fresh(paths[name])), work, name.strip("-"))
                rows.append(b.Row("1. tracing cost: %s, instructions over the same --fast run without (callgrind, "
                                  "%d firmware s)" % (name, CALLGRIND_S),
                                  "%.2f× (%s vs %s)" % (n / base_i, format(n, ","), format(base_i, ",")),
                                  "≤ %g×" % goal, n / base_i <= goal,
                                  b.command_text(["valgrind", "--tool=callgrind"] + argv(CALLGRIND_S, option, "/tmp/out"),
                                                 "> /dev/null 2>&1")))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    b.emit(rows)


if __name__ == "__main__":
    main()
