#!/usr/bin/python3
"""Runs the flash image on a real MSP-EXP432P401R LaunchPad and checks it
with the same verdict as the emulated boards (run_check.judge_exchange).

  board_test.py --image ELF --console TTY --bus DEVICE --openocd PATH --slave PATH

The pymodbus slave listens on DEVICE (a USB RS-485 adapter wired through a
transceiver to P3.2/P3.3), its coil on for 5 s, off for 3 s, then on. The
console (the XDS110's application UART, TTY) is read from before the image
is flashed. openocd programs the image, resets the board and stays attached:
the green LED's pin (P2OUT bit 1) is read through the debug port while the
firmware runs, which does not stop the core.

Run through scripts/test-board. Every wait is bounded; openocd and the
slave are stopped whatever happens.
"""

import argparse
import os
import select
import socket
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from run_check import COIL_CHANGES, COIL_SCHEDULE, LED_CHANGES  # noqa: E402
import run_check  # noqa: E402
import testlib  # noqa: E402
from testlib import Failure, check  # noqa: E402

RUN_SECONDS = 12
STARTUP_TIMEOUT_S = 10.0
FLASH_TIMEOUT_S = 60.0
LED_POLL_S = 0.01
OPENOCD_TCL_PORT = 6666  # openocd's default
P2OUT_ADDRESS = 0x40004C03  # digital I/O block: P2 is the even port of the first pair
GREEN_LED_BIT = 1 << 1      # P2.1


def open_console(path):
    """The console raw at 9600 8N1, stale input discarded."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0                                              # iflag
    attrs[1] = 0                                              # oflag
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL   # cflag
    attrs[3] = 0                                              # lflag
    attrs[4] = attrs[5] = termios.B9600
    attrs[6][termios.VMIN] = 0
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


def drain(fd, into):
    while True:
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            return
        if not chunk:
            return
        into += chunk


def wait_for_line(proc, pattern, deadline, also=None):
    """Reads a child's stdout lines until one contains pattern; `also` is
    called between reads (keeps the console drained)."""
    buf = b""
    fd = proc.stdout.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("timed out waiting for %r from %s (got %r)" % (pattern, proc.args[0], buf[-300:]))
        ready, _, _ = select.select([fd], [], [], min(left, 0.05))
        if also:
            also()
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure("%s ended (status %s) before %r: %r" % (proc.args[0], proc.poll(), pattern, buf[-300:]))
        buf += chunk
        if pattern.encode() in buf:
            return buf


class Tcl:
    """openocd's Tcl port: one command, one answer ended by 0x1a."""

    def __init__(self, deadline):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", OPENOCD_TCL_PORT), timeout=1.0)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("openocd's Tcl port %d did not open" % OPENOCD_TCL_PORT)
                time.sleep(0.1)

    def command(self, text):
        self.sock.sendall(text.encode() + b"\x1a")
        answer = b""
        while not answer.endswith(b"\x1a"):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure("openocd closed its Tcl port")
            answer += chunk
        return answer[:-1].decode(errors="replace").strip()

    def close(self):
        self.sock.close()


def run(args):
    slave = openocd = tcl = None
    console_fd = open_console(args.console)
    console = bytearray()
    led_lines = []
    try:
        deadline = time.monotonic() + STARTUP_TIMEOUT_S
        slave = subprocess.Popen([sys.executable, args.slave, "--device", args.bus, "--coil", COIL_SCHEDULE],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for_line(slave, "ready", deadline)

        # Programs, verifies, resets into the new image and stays attached.
        openocd = subprocess.Popen([args.openocd, "-f", "board/ti_msp432_launchpad.cfg",
                                    "-c", "program %s verify" % args.image,
                                    "-c", "reset run"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_for_line(openocd, "Verified OK", time.monotonic() + FLASH_TIMEOUT_S,
                      also=lambda: drain(console_fd, console))
        # The old image stopped when programming began: what came before
        # is not this run's.
        drain(console_fd, console)
        del console[:]
        tcl = Tcl(time.monotonic() + STARTUP_TIMEOUT_S)
        started = time.monotonic()
        led = False
        while time.monotonic() - started < RUN_SECONDS:
            drain(console_fd, console)
            value = tcl.command("read_memory 0x%08X 8 1" % P2OUT_ADDRESS)
            try:
                on = bool(int(value.split()[0], 0) & GREEN_LED_BIT)
            except (ValueError, IndexError):
                raise Failure("openocd could not read P2OUT: %r" % value)
            if on != led:
                led = on
                led_lines.append("%.6f led %s" % (time.monotonic() - started, "on" if on else "off"))
            time.sleep(LED_POLL_S)
        drain(console_fd, console)
        tcl.command("shutdown")
        testlib.stop(slave)
        slave_out = slave.stdout.read().decode(errors="replace")
        slave_err = slave.stderr.read().decode(errors="replace")
        check(slave.returncode == 0, "slave exited %s: %s" % (slave.returncode, slave_err))
    finally:
        if tcl:
            tcl.close()
        testlib.stop(openocd)
        testlib.stop(slave)
        os.close(console_fd)

    exchange = run_check.judge_exchange(slave_out, console.decode("latin-1"), "\n".join(led_lines),
                                        COIL_CHANGES, LED_CHANGES)
    print("board: %d s run on the LaunchPad; %s" % (RUN_SECONDS, exchange.summary()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--console", required=True)
    ap.add_argument("--bus", required=True)
    ap.add_argument("--openocd", default="openocd")
    ap.add_argument("--slave", required=True)
    args = ap.parse_args()
    try:
        run(args)
    except Failure as e:
        print("board test FAILED: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
