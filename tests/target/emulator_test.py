#!/usr/bin/env python3
"""Runs the mps2-an386 image in QEMU and checks what it did.

  emulator_test.py --qemu PATH --image ELF boot
      Self-contained: nothing on the field bus, emulated time decoupled
      from the host (-icount sleep=off), so 20 s of firmware take about a
      second. The console must hold one zero pattern and well-formed dumps,
      two a second; the LED stays off.

  emulator_test.py --qemu PATH --image ELF slave --slave PATH
      End to end in real time: Serial1 on a pseudo-terminal with the
      libmodbus slave on the other end, its coil on for 5 s, off for 3 s,
      then on. The slave must receive the generator's values (16807, 19399,
      3473, ...) while the coil is on and 0.0 when it goes off; the console
      must show the matching bit patterns and dumps of both coil states; the
      LED must follow the coil.

Every wait is bounded; QEMU and the slave are stopped whatever happens.
"""

import argparse
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_check  # noqa: E402

COIL_SCHEDULE = "on:5,off:3,on"
SLAVE_RUN_SECONDS = 12
BOOT_RUN_SECONDS = 20
STARTUP_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0
RANDOM_BOUND = 0xFFFF


def park_miller(count):
    """The firmware's random(65535) from reset."""
    x, out = 1, []
    for _ in range(count):
        x = (16807 * x) % 2147483647
        out.append(float(x % RANDOM_BOUND))
    return out


def as_float32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def read_line(proc, stream, deadline, pattern):
    """Reads lines from a child's pipe until one matches; returns the match."""
    buf = b""
    fd = stream.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("timed out waiting for %r (got %r)" % (pattern, buf[-200:]))
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure("process ended (status %s) before %r; output %r" % (proc.poll(), pattern, buf[-300:]))
        buf += chunk
        for line in buf.decode(errors="replace").splitlines():
            m = re.search(pattern, line)
            if m:
                return m


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=STOP_TIMEOUT_S)


def resume(monitor_path, deadline):
    """Lets the held CPU run, through QEMU's monitor; returns once the
    monitor has taken the command (it prompts again)."""
    def until_prompt(sock):
        seen = b""
        while b"(qemu)" not in seen:
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                raise Failure("QEMU's monitor did not answer")
            if not chunk:
                raise Failure("QEMU's monitor closed")
            seen += chunk

    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(max(deadline - time.monotonic(), 0.01))
        s.connect(monitor_path)
        until_prompt(s)
        s.sendall(b"cont\n")
        until_prompt(s)


def qemu_command(args, tmp, seconds, bus, icount):
    cmd = [args.qemu, "-M", "mps2-an386", "-display", "none", "-nodefaults",
           "-serial", "file:" + os.path.join(tmp, "console.txt"),
           "-serial", bus,
           "-serial", "file:" + os.path.join(tmp, "pins.txt"),
           "-chardev", "file,id=semihosting,path=" + os.path.join(tmp, "semihosting.txt"),
           "-semihosting-config",
           "enable=on,target=native,chardev=semihosting,arg=korvane,arg=--seconds,arg=%d" % seconds,
           "-kernel", args.image]
    if icount:
        cmd[1:1] = ["-icount", "shift=4,sleep=off"]
    return cmd


def read_text(path):
    try:
        with open(path, newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def stack_figures(semihosting_text):
    m = re.search(r"run ended; stack bytes used: (.*)", semihosting_text)
    expect(m, "no end-of-run report from the firmware: %r" % semihosting_text)
    return m.group(1)


def check_console(console, values, required, first_value=None):
    result = console_check.check(console, values, required, first_value)
    if not result.ok:
        where = result.where if result.where is not None else len(console)
        raise Failure("console does not read as patterns %s interleaved with dumps (%r); near: %r"
                      % ([v for v in values][:12], result, console[max(0, where - 120):where + 40]))
    return result


def run_boot(args):
    with tempfile.TemporaryDirectory(prefix="korvane-emu-") as tmp:
        cmd = qemu_command(args, tmp, BOOT_RUN_SECONDS, "null", icount=True)
        started = time.monotonic()
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        wall = time.monotonic() - started
        expect(proc.returncode == 0, "QEMU exited %d: %s" % (proc.returncode, proc.stdout.decode(errors="replace")))
        figures = stack_figures(read_text(os.path.join(tmp, "semihosting.txt")))
        console = read_text(os.path.join(tmp, "console.txt"))
        pins = read_text(os.path.join(tmp, "pins.txt"))
        result = check_console(console, [0.0], 0)
        expect(result.patterns_seen == 1, "expected exactly one zero pattern, saw %d" % result.patterns_seen)
        # One dump every 500 ms on the quarter-second grid, the first at 0.
        wanted = BOOT_RUN_SECONDS * 2
        expect(abs(result.dumps - wanted) <= 1, "%d dumps in %d s, expected %d" % (result.dumps, BOOT_RUN_SECONDS, wanted))
        expect(pins == "", "the LED changed with no slave: %r" % pins)
        print("boot: %d s of firmware in %.2f s; %d dumps; stacks %s" % (BOOT_RUN_SECONDS, wall, result.dumps, figures))


def run_slave(args):
    qemu = slave = None
    with tempfile.TemporaryDirectory(prefix="korvane-emu-") as tmp:
        try:
            mon = os.path.join(tmp, "monitor.sock")
            cmd = qemu_command(args, tmp, SLAVE_RUN_SECONDS, "pty", icount=False)
            # Held at reset until the slave listens, so the firmware's first
            # request already finds it.
            cmd[1:1] = ["-S", "-monitor", "unix:%s,server=on,wait=off" % mon]
            qemu = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + STARTUP_TIMEOUT_S
            pty = read_line(qemu, qemu.stdout, deadline, r"redirected to (/dev/pts/\d+) \(label serial1\)").group(1)

            slave = subprocess.Popen([args.slave, "--device", pty, "--coil", COIL_SCHEDULE],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            read_line(slave, slave.stdout, deadline, r"^ready$")

            resume(mon, deadline)
            started = time.monotonic()
            try:
                qemu_status = qemu.wait(timeout=SLAVE_RUN_SECONDS + 20)
            except subprocess.TimeoutExpired:
                raise Failure("the firmware did not end its %d s run" % SLAVE_RUN_SECONDS)
            wall = time.monotonic() - started
            stop(slave)
            slave_out = slave.stdout.read().decode(errors="replace")
            slave_err = slave.stderr.read().decode(errors="replace")
        finally:
            stop(slave)
            stop(qemu)

        expect(qemu_status == 0, "QEMU exited %d" % qemu_status)
        expect(slave.returncode == 0, "slave exited %s: %s" % (slave.returncode, slave_err))
        figures = stack_figures(read_text(os.path.join(tmp, "semihosting.txt")))
        console = read_text(os.path.join(tmp, "console.txt"))
        pins = read_text(os.path.join(tmp, "pins.txt"))

        lines = slave_out.splitlines()
        writes = [float(l.split()[3]) for l in lines if l.startswith("write ")]
        answered = [l for l in lines if l.startswith("answered ")]
        coil = [l.split()[1] for l in lines if l.startswith("coil ")]
        leds = [l.split()[2] for l in pins.splitlines()]

        # Requests: only the master's two frames, all with a good CRC (libmodbus
        # answers nothing else).
        polls = sum(1 for l in answered if l == "answered 01 01 00 00 00 01 FD CA")
        value_writes = sum(1 for l in answered if l.startswith("answered 01 10 00 00 00 02 04 "))
        expect(polls + value_writes == len(answered), "unexpected requests: %s" % answered)

        nonzero = [w for w in writes if w != 0.0]
        expected = park_miller(len(nonzero))
        expect(len(nonzero) >= 3, "only %d values reached the slave: %s" % (len(nonzero), writes))
        expect(nonzero == expected, "values %s, expected %s" % (nonzero, expected))
        expect(nonzero[:3] == [16807.0, 19399.0, 3473.0], "first values %s" % nonzero[:3])
        expect(0.0 in writes, "no 0.0 reached the slave while its coil was off: %s" % writes)
        expect(coil == ["off", "on"], "slave coil changes %s, expected off then on" % coil)
        expect(leds == ["on", "off", "on"], "LED changes %s, expected on, off, on" % leds)

        # The console may end one pattern past the slave's last write.
        results = []
        for extra in ([], [0.0], [park_miller(len(nonzero) + 1)[-1]]):
            r = console_check.check(console, writes + extra,
                                    console_check.FACT_COIL_ON | console_check.FACT_COIL_OFF
                                    | console_check.FACT_FIRST_VALUE, 16807.0)
            results.append(r)
            if r.ok:
                break
        if not results[-1].ok:
            check_console(console, writes, console_check.FACT_COIL_ON | console_check.FACT_COIL_OFF
                          | console_check.FACT_FIRST_VALUE, 16807.0)
        result = results[-1]
        expect(result.patterns_seen >= len(writes), "console shows %d patterns for %d writes"
               % (result.patterns_seen, len(writes)))

        print("slave: %d s run in %.2f s wall; %d polls and %d value writes answered; values %s; "
              "%d bit patterns and %d dumps on the console; LED %s; stacks %s"
              % (SLAVE_RUN_SECONDS, wall, polls, value_writes,
                 [int(w) for w in writes], result.patterns_seen, result.dumps, " ".join(leds), figures))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--image", required=True)
    sub = ap.add_subparsers(dest="mode", required=True)
    sub.add_parser("boot")
    s = sub.add_parser("slave")
    s.add_argument("--slave", required=True)
    args = ap.parse_args()
    for path in (args.image,) + ((args.slave,) if args.mode == "slave" else ()):
        if not os.path.exists(path):
            print("emulator test: %s not found (build it first)" % path, file=sys.stderr)
            return 1
    try:
        run_boot(args) if args.mode == "boot" else run_slave(args)
    except Failure as e:
        print("emulator test FAILED: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
