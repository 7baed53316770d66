"""The LaunchPad's flash and debug targets with no probe attached: each
says so in one line and stops at once, before openocd or gdb start (the
stand-ins for both on PATH log any start). The USB devices looked through
are an empty folder (KORVANE_USB_DEVICES), so a board that happens to be
plugged in is never touched.

Usage: board_targets_test.py CMAKE BUILD_DIR WORK_DIR
"""

import os
import shutil
import signal
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 60
NO_PROBE = "no XDS110 probe attached (no USB device 0451:bef3)"
TARGETS = ["flash", "debug"]
STAND_IN = """#!/bin/sh
echo "$0 $*" >> "$STARTED_LOG"
sleep 30
"""


def main():
    cmake, build, scratch = testlib.take_arguments("CMAKE BUILD_DIR WORK_DIR", 3)
    shutil.rmtree(scratch, ignore_errors=True)
    bin_dir = os.path.join(scratch, "bin")
    usb = os.path.join(scratch, "usb")
    os.makedirs(bin_dir)
    os.makedirs(usb)
    for tool in ("openocd", "gdb-multiarch"):
        with open(os.path.join(bin_dir, tool), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(bin_dir, tool), 0o755)
    started = os.path.join(scratch, "started.log")
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], KORVANE_USB_DEVICES=usb,
               STARTED_LOG=started)
    failures = 0
    for target in TARGETS:
        p = subprocess.Popen([cmake, "--build", build, "--target", target], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            out, _ = p.communicate(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            print(f"FAIL {target}: still running after {DEADLINE_S} s")
            failures += 1
            continue
        said = [line for line in out.splitlines() if NO_PROBE in line]
        ran = open(started).read() if os.path.exists(started) else ""
        if p.returncode == 0 or len(said) != 1 or ran:
            print(f"FAIL {target}: exit {p.returncode}, {len(said)} lines saying {NO_PROBE!r}, "
                  f"started: {ran.strip() or 'nothing'}\n{out}")
            failures += 1
    print(f"flash and debug without a probe: {len(TARGETS) - failures} of {len(TARGETS)} right")
    return 1 if failures else 0


def test_board_targets_without_probe():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
