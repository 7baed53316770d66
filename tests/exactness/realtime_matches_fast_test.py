#!/usr/bin/python3
"""Real time against the built-in slave runs ahead of the wall clock through
everything nobody outside can see, and holds back only for what can be seen
(the LED lines on standard error, the end of the run). The firmware must see
what it would see in virtual time: each case's console text, LED lines,
--events log and VCD trace equal the --fast run's byte for byte, whatever the
load. Standard output is a file in some cases and a pipe in others, which
take different paths through the console writer.

Usage: realtime_matches_fast_test.py KORVANE
"""

import os
import re
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

TIMEOUT_S = 60
FAULT_PLAN = ("drop=0.05,corrupt=0.05,garbage=0.05,late=0.02,framing=0.02,wrong-function=0.02,gap=0.05,"
              "exception=0.02,truncate=0.02")

# name, firmware seconds, options, standard output a pipe (else a file)
CASES = [
    ("default schedule, LED on and off", 6, [], False),
    ("default schedule on a pipe", 6, [], True),
    ("coil held off", 3, ["--coil", "off"], True),
    ("faults", 4, ["--faults", FAULT_PLAN, "--seed", "3"], False),
    ("no slave", 2, ["--no-slave"], False),
]
STREAMS = ("console", "stderr", "events", "vcd")


def start(korvane, tmp, index, mode, seconds, extra, pipe):
    paths = {s: os.path.join(tmp, "%d.%s.%s" % (index, mode, s)) for s in STREAMS}
    argv = [korvane, "--seconds", str(seconds), "--events", paths["events"], "--vcd", paths["vcd"]] + extra
    if mode == "fast":
        argv.insert(1, "--fast")
    with open(paths["stderr"], "wb") as err:
        if pipe and mode == "real":
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        else:
            with open(paths["console"], "wb") as out:
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    return proc, paths


def finish(proc, paths):
    """Waits for one run (the pipe read to its end) and returns its status."""
    if proc.stdout is not None:
        data = proc.stdout.read()  # a few kilobytes: never past the pipe's buffer for long
        with open(paths["console"], "wb") as out:
            out.write(data)
    return proc.wait(timeout=TIMEOUT_S)


# A loaded machine may not let the real-time run go on for a while: the run
# pauses its firmware time and says so, in the log and on standard error.
# That is the machine's doing; all else must match byte for byte.
HELD = re.compile(rb"^[0-9]+\.[0-9]{6} held [0-9]+\.[0-9]{6}\n|^korvane: the process was held; firmware time paused with it for [0-9.]+ s\n", re.M)


def read(path, real=False):
    with open(path, "rb") as f:
        data = f.read()
    return HELD.sub(b"", data) if real else data


def main():
    korvane = testlib.take_arguments("KORVANE", 1)
    failures = testlib.Failures()
    with tempfile.TemporaryDirectory(prefix="korvane-rt-") as tmp:
        # Every run side by side, each a child of ours that is waited for.
        runs = {(i, mode): start(korvane, tmp, i, mode, seconds, extra, pipe)
                for i, (_, seconds, extra, pipe) in enumerate(CASES) for mode in ("real", "fast")}
        status = {}
        try:
            for key, (proc, paths) in runs.items():
                status[key] = finish(proc, paths)
        finally:
            for proc, _ in runs.values():
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        for i, (name, _, _, _) in enumerate(CASES):
            rc_real, rc_fast = status[(i, "real")], status[(i, "fast")]
            if rc_real != 0 or rc_fast != 0:
                failures.fail("%s: exit %d in real time, %d in --fast" % (name, rc_real, rc_fast))
                continue
            real, fast = runs[(i, "real")][1], runs[(i, "fast")][1]
            for stream in STREAMS:
                a, b = read(real[stream], real=True), read(fast[stream])
                if not a and stream != "stderr":
                    failures.fail("%s: %s is empty" % (name, stream))
                elif a != b:
                    at = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
                    failures.fail("%s: %s differs from the --fast run's at byte %d (%d and %d bytes)"
                                    % (name, stream, at, len(a), len(b)))
    failures.end()
    print("real time matches --fast: %d cases, %s each" % (len(CASES), ", ".join(STREAMS)))


def test_realtime_matches_fast():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
