#!/usr/bin/python3
"""Each output on its own watches only what it draws: the event log only the
field bus, so the console's writes keep their shorter path when it is the
only output. Whatever the outputs asked for, the firmware must do the same:
the console text, the LED lines and each output equal those of the run with
every output, byte for byte, with and without faults.

Usage: outputs_alone_match_test.py KORVANE
"""

import os
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

TIMEOUT_S = 60
SECONDS = 600
FAULT_PLAN = "drop=0.05,corrupt=0.05,garbage=0.05,late=0.02,framing=0.02,gap=0.05,truncate=0.02,silence=30:5"

# name, options
SCHEDULES = [
    ("default schedule", []),
    ("coil held off", ["--coil", "off"]),
    ("faults", ["--faults", FAULT_PLAN, "--seed", "5"]),
]
# which outputs a run has, besides the console and standard error
MODES = {"all": ("events", "vcd"), "events alone": ("events",), "vcd alone": ("vcd",), "none": ()}


def start(korvane, tmp, index, mode, extra):
    base = os.path.join(tmp, "%d.%s" % (index, mode.replace(" ", "-")))
    paths = {s: base + "." + s for s in ("console", "stderr") + MODES[mode]}
    argv = [korvane, "--fast", "--seconds", str(SECONDS)] + extra
    for out in MODES[mode]:
        argv += ["--" + out, paths[out]]
    with open(paths["console"], "wb") as out, open(paths["stderr"], "wb") as err:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    return proc, paths


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    korvane = testlib.take_arguments("KORVANE", 1)
    failures = testlib.Failures()
    with tempfile.TemporaryDirectory(prefix="korvane-alone-") as tmp:
        runs = {(i, mode): start(korvane, tmp, i, mode, extra)
                for i, (_, extra) in enumerate(SCHEDULES) for mode in MODES}
        status = {}
        try:
            for key, (proc, _) in runs.items():
                status[key] = proc.wait(timeout=TIMEOUT_S)
        finally:
            for proc, _ in runs.values():
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        for i, (name, _) in enumerate(SCHEDULES):
            every = runs[(i, "all")][1]
            for mode in MODES:
                if status[(i, mode)] != 0:
                    failures.fail("%s, %s: exit %d" % (name, mode, status[(i, mode)]))
                    continue
                for stream, path in runs[(i, mode)][1].items():
                    a, b = read(path), read(every[stream])
                    if a != b:
                        at = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
                        failures.fail("%s, %s: %s differs from the run with every output at byte %d"
                                      % (name, mode, stream, at))
    failures.end()
    print("outputs alone match: %d schedules, %s" % (len(SCHEDULES), ", ".join(MODES)))


def test_outputs_alone_match():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
