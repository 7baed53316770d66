#!/usr/bin/python3
"""Draws docs/trace.png and docs/trace.svg: the picture of the default run's
first ten seconds (the coil on for five, off for three, on again), by the same command that draws any run
(tools/trace-picture), from a fresh --vcd trace of the host build.

usage: docs/trace_figure.py [--korvane build/host/korvane] [--out docs/trace]
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SECONDS = 10
TIMEOUT_S = 60


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", default=os.path.join(ROOT, "build", "host", "korvane"))
    ap.add_argument("--out", default=os.path.join(HERE, "trace"), help="writes OUT.png and OUT.svg")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        vcd = os.path.join(tmp, "run.vcd")
        subprocess.run([args.korvane, "--fast", "--seconds", str(SECONDS), "--vcd", vcd], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=TIMEOUT_S)
        return subprocess.run([os.path.join(ROOT, "tools", "trace-picture"), vcd, "--from", "0", "--to", str(SECONDS),
                               "-o", args.out], timeout=TIMEOUT_S).returncode


if __name__ == "__main__":
    sys.exit(main())
