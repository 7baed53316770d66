"""What every figure script shares: where things are, how a result row looks,
how to run a child and charge its CPU time to it, and the table format.

Each figure script can run on its own (it prints its rows as a markdown
table) or under bench/run (`--json`: one JSON object per row on stdout).
"""

import json
import os
import platform
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "host")
BENCH_BUILD = os.path.join(ROOT, "build", "bench")
# bench/run measures copies of the programs it built, so that a rebuild in
# the same tree while it runs cannot pull them away; commands still name the
# build's own path, the one to reproduce a figure with.
KORVANE_BUILT = os.path.join(BUILD, "korvane")
KORVANE = os.environ.get("KORVANE_BENCH_BIN") or KORVANE_BUILT
SLAVE_BUILT = os.path.join(BUILD, "tests", "peers", "libmodbus-slave")
SLAVE = os.environ.get("KORVANE_BENCH_SLAVE") or SLAVE_BUILT
SNAPSHOTS = {KORVANE: KORVANE_BUILT, SLAVE: SLAVE_BUILT}

# One character on the field bus: start bit, 8 data bits, stop bit.
BITS_PER_CHAR = 10
BUS_BAUD = 9600
CHAR_S = BITS_PER_CHAR / BUS_BAUD


def rel(path):
    """A path as the reader types it from the repository root."""
    return os.path.relpath(path, ROOT)


def command_text(argv, redirect=""):
    argv = [SNAPSHOTS.get(a, a) for a in argv]
    text = " ".join(shlex.quote(rel(a) if os.path.isabs(a) and a.startswith(ROOT) else a) for a in argv)
    return text + (" " + redirect if redirect else "")


class Row:
    def __init__(self, figure, value, goal="", met=None, command=""):
        self.figure = figure
        self.value = value
        self.goal = goal
        self.met = met  # True, False, or None when there is no goal
        self.command = command

    def to_dict(self):
        return {"figure": self.figure, "value": self.value, "goal": self.goal, "met": self.met,
                "command": self.command}

    @staticmethod
    def from_dict(d):
        return Row(d["figure"], d["value"], d.get("goal", ""), d.get("met"), d.get("command", ""))


def met_text(met):
    return {True: "yes", False: "**no**", None: "–"}[met]


def markdown_table(rows):
    def cell(s):
        return str(s).replace("|", "\\|").replace("\n", " ")

    out = ["| figure | value | goal | met? | command |", "| --- | --- | --- | --- | --- |"]
    for r in rows:
        cmd = "`" + r.command.replace("`", "'") + "`" if r.command else ""
        out.append("| %s | %s | %s | %s | %s |" % (cell(r.figure), cell(r.value), cell(r.goal),
                                                   met_text(r.met), cell(cmd)))
    return "\n".join(out)


def emit(rows):
    """Prints the rows: JSON lines under bench/run, a table otherwise."""
    if "--json" in sys.argv[1:]:
        for r in rows:
            print(json.dumps(r.to_dict()))
    else:
        print(markdown_table(rows))
    sys.stdout.flush()


def note(text):
    """Progress and explanations go to standard error, never into the table."""
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def timed_run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=280):
    """Runs argv to completion; returns (wall s, CPU s of the child, exit code).
    A child still running after `timeout` seconds is killed and reported."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=stdout, stderr=stderr)
    try:
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.perf_counter() - t0 > timeout:
                p.kill()
                os.wait4(p.pid, 0)
                raise SystemExit("bench: %s took over %d s" % (command_text(argv), timeout))
            time.sleep(0.005)
    except BaseException:
        if p.returncode is None and p.poll() is None:
            p.kill()
            p.wait()
        raise
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, p.returncode


def require_korvane():
    if not os.access(KORVANE, os.X_OK):
        raise SystemExit("bench: %s is missing: run `cmake --preset host && cmake --build --preset host`"
                         % rel(KORVANE))


def machine():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release()}


def percentile(values, p):
    """Nearest-rank percentile (p in 0..100) of a non-empty list."""
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(-(-p * len(s) // 100)) - 1))
    return s[k]

