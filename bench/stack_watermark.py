#!/usr/bin/python3
"""Stack high-water mark of each task on the emulated board. The image
paints every task stack at creation and, when a --seconds run ends, reports
through semihosting how many bytes of each were ever written; two runs:

  - self-contained under -icount (nothing on the field bus: timeouts, the
    coil-off branch), SELF_S firmware seconds;
  - real time against the libmodbus slave on QEMU's pty with the coil
    going on and off (both branches, replies parsed), SLAVE_S seconds.

The figure per task is the deeper of the two.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import benchlib as b
import emulated

SELF_S = 60
SLAVE_S = 10
SLAVE_COIL = "on:2,off:2"
START_TIMEOUT_S = 10.0
PTY_LINE = re.compile(rb"redirected to (/dev/pts/\d+) \(label serial1\)")


def self_contained(work):
    _, _, rc = b.timed_run(emulated.argv(work, SELF_S), timeout=120)
    return emulated.stack_report(work) if rc == 0 else None


def monitor_cont(path, deadline):
    """Releases the CPU held by -S, through QEMU's human monitor."""
    with socket.socket(socket.AF_UNIX) as s:
        while True:
            try:
                s.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise SystemExit("stack_watermark: no QEMU monitor at %s" % path)
                time.sleep(0.05)
        s.settimeout(max(deadline - time.monotonic(), 0.1))
        seen = b""
        while b"(qemu)" not in seen:
            seen += s.recv(4096) or b"(qemu)"
        s.sendall(b"cont\n")
        seen = b""
        while b"(qemu)" not in seen:
            seen += s.recv(4096) or b"(qemu)"


def with_slave(work):
    mon = os.path.join(work, "monitor.sock")
    cmd = emulated.argv(work, SLAVE_S, bus="pty", icount=False)
    cmd[1:1] = ["-S", "-monitor", "unix:%s,server=on,wait=off" % mon]
    qemu = slave = None
    try:
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT_S
        out = b""
        while not PTY_LINE.search(out):
            if time.monotonic() > deadline or qemu.poll() is not None:
                raise SystemExit("stack_watermark: QEMU named no pty for the field bus: %r" % out[-200:])
            os.set_blocking(qemu.stdout.fileno(), False)
            try:
                out += os.read(qemu.stdout.fileno(), 4096)
            except BlockingIOError:
                time.sleep(0.02)
        pty = PTY_LINE.search(out).group(1).decode()
        slave_out = os.path.join(work, "slave.txt")
        with open(slave_out, "w") as out_file:
            slave = subprocess.Popen([b.SLAVE, "--device", pty, "--coil", SLAVE_COIL], stdin=subprocess.DEVNULL,
                                     stdout=out_file, stderr=subprocess.DEVNULL)
        while "ready" not in open(slave_out).read():
            if time.monotonic() > deadline or slave.poll() is not None:
                raise SystemExit("stack_watermark: the slave never said ready on %s" % pty)
            time.sleep(0.02)
        monitor_cont(mon, deadline)
        try:
            rc = qemu.wait(timeout=SLAVE_S + 20)
        except subprocess.TimeoutExpired:
            raise SystemExit("stack_watermark: the emulated run did not end")
        if emulated.pin_changes(work) == 0:
            raise SystemExit("stack_watermark: the LED never went on: the image did not reach the slave")
        return emulated.stack_report(work) if rc == 0 else None
    finally:
        for p in (slave, qemu):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def rows():
    cmd_self = emulated.shown(SELF_S) + "; cat semihosting.txt"
    if not emulated.qemu() or not os.path.exists(emulated.ELF):
        return [b.Row("4. stack high-water mark per task, emulated board",
                      "not measured: needs qemu-system-arm and %s" % b.rel(emulated.ELF), "", None, cmd_self)]
    runs = []
    work = tempfile.mkdtemp(prefix="korvane-stacks-")
    try:
        b.note("stack_watermark: %d s self-contained under -icount ..." % SELF_S)
        runs.append(("self-contained", self_contained(work)))
        if os.access(b.SLAVE, os.X_OK):
            shutil.rmtree(work)
            os.mkdir(work)
            b.note("stack_watermark: %d s in real time against the libmodbus slave ..." % SLAVE_S)
            runs.append(("with slave", with_slave(work)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runs = [(name, r) for name, r in runs if r]
    if not runs:
        return [b.Row("4. stack high-water mark per task, emulated board",
                      "not measured: no end-of-run report from the image", "", None, cmd_self)]
    deepest = {}
    for _, r in runs:
        for task, (used, size) in r.items():
            if task not in deepest or used > deepest[task][0]:
                deepest[task] = (used, size)
    per_run = "; ".join("%s: %s" % (name, ", ".join("%s %d" % (t, u) for t, (u, _) in r.items())) for name, r in runs)
    value = ", ".join("%s %d of %d B (%.0f%%)" % (t, u, s, 100.0 * u / s) for t, (u, s) in deepest.items())
    cmd = cmd_self
    if len(runs) > 1:
        cmd += " ; and in real time: " + emulated.shown(SLAVE_S, bus="pty", icount=False) + \
            " with " + b.command_text([b.SLAVE, "--device", "PTY", "--coil", SLAVE_COIL]) + " on its pty"
    return [b.Row("4. stack high-water mark per task, emulated board (painted stacks)",
                  "%s (per run: %s)" % (value, per_run), "", None, cmd)]


if __name__ == "__main__":
    b.emit(rows())
    sys.exit(0)
