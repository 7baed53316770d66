"""Runs a Cortex-M image in QEMU and checks what it did.

Boards: mps2-an386 (QEMU's own machine; the image reports through
semihosting) and msp432 (our MSP-EXP432P401R machine running the exact
flash image; the machine's stop-after property ends the run, and any guest
error or access to an unmodelled peripheral fails it).

  emulator_test.py --board B --qemu PATH --image ELF boot
      Nothing on the field bus, emulated time decoupled from the host
      (-icount), so 20 s of firmware take about a second. The console must
      hold one zero pattern and well-formed dumps, two a second; the LED
      stays off.

  emulator_test.py --board B --qemu PATH --image ELF crosscheck --host PATH
      The same deterministic run, compared byte for byte with the host
      build's console (korvane --fast --no-slave) over the same firmware time.
      The image starts over RAM full of an earlier program's bytes, as the
      chip's SRAM is after a reset, not over QEMU's zeros: start-up must
      set up .data and .bss itself.

  emulator_test.py --board B --qemu PATH --image ELF slave --slave PATH
      End to end in real time: Serial1 on a pseudo-terminal with the
      libmodbus slave on the other end, its coil on for 5 s, off for 3 s,
      then on. Judged by run_check.judge_exchange: the generator's values,
      the bit patterns and dumps, the LED following the coil.

  emulator_test.py --board B --qemu PATH --image ELF context-switch
      The context-switch test image (tests/target/context_switch) must
      report PASS.

  emulator_test.py --board msp432 --image ELF image --bin BIN
      The ELF's loadable bytes are exactly the flash image korvane.bin.

Every wait is bounded; QEMU and the slave are stopped whatever happens.
"""

import argparse
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from run_check import COIL_CHANGES, COIL_SCHEDULE, LED_CHANGES  # noqa: E402
import run_check  # noqa: E402
import testlib  # noqa: E402
from testlib import Failure, check  # noqa: E402

SLAVE_RUN_SECONDS = 12
BOOT_RUN_SECONDS = 20
CONTEXT_TEST_SECONDS = 5
STARTUP_TIMEOUT_S = 10.0
# Instruction time under -icount: 2^9 ns = 512 ns an instruction, the
# MSP432's 3 MHz MCLK at about 1.5 cycles an instruction. Code time decides
# which of two events a few hundred instructions apart comes first (the
# order in which two tasks' writes reach the console), so the emulated runs
# that must match the host's console run at the chip's speed.
CHIP_SPEED_ICOUNT = "shift=9,sleep=off"
# Both boards' images run from 64 KiB of SRAM at 2000_0000h.
SRAM_BASE, SRAM_BYTES = 0x20000000, 64 * 1024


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


def monitor_command(monitor_path, command, deadline):
    """Runs one command on QEMU's monitor; returns what it answered."""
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
        return seen.decode(errors="replace")

    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(max(deadline - time.monotonic(), 0.01))
        s.connect(monitor_path)
        until_prompt(s)
        s.sendall(command.encode() + b"\n")
        return until_prompt(s)


def wait_for_reader(monitor_path, deadline):
    """Until the machine's bus UART has seen the pty's reader. QEMU's pty
    backend looks for one only once a second and reads nothing before it
    has; a request sent before then gets its answer too late, so the first
    exchange would be lost."""
    while "true" not in monitor_command(monitor_path, "qom-get /machine/soc/uart[1] peer-open", deadline):
        if time.monotonic() > deadline:
            raise Failure("QEMU did not see the slave on its pty")
        # The backend's next look is up to a second away; ask again soon.
        select.select([], [], [], 0.05)


def resume(monitor_path, deadline):
    """Lets the held CPU run, through QEMU's monitor; returns once the
    monitor has taken the command (it prompts again)."""
    monitor_command(monitor_path, "cont", deadline)


class Run:
    """One QEMU run's command and the files it leaves in tmp."""

    def __init__(self, args, tmp, seconds, bus, icount, ram_left_over=False):
        self.board = args.board
        self.console_path = os.path.join(tmp, "console.txt")
        self.led_path = os.path.join(tmp, "led.txt")
        self.report_path = os.path.join(tmp, "report.txt")  # semihosting or QEMU's log
        cmd = [args.qemu]
        if icount:
            cmd += ["-icount", CHIP_SPEED_ICOUNT]
        if self.board == "mps2-an386":
            sh = "enable=on,target=native,chardev=semihosting,arg=korvane"
            if seconds:
                sh += ",arg=--seconds,arg=%d" % seconds
            cmd += ["-M", "mps2-an386", "-display", "none", "-nodefaults",
                    "-serial", "file:" + self.console_path,
                    "-serial", bus,
                    "-serial", "file:" + self.led_path,
                    "-chardev", "file,id=semihosting,path=" + self.report_path,
                    "-semihosting-config", sh]
        else:
            cmd += ["-M", "msp-exp432p401r,stop-after=%d" % seconds, "-display", "none", "-nodefaults",
                    "-serial", "file:" + self.console_path,
                    "-serial", bus,
                    "-chardev", "file,id=led,path=" + self.led_path,
                    "-d", "guest_errors,unimp", "-D", self.report_path]
        if ram_left_over:
            start, size = sram_left_to_chance(args.image)
            ram_path = os.path.join(tmp, "ram.bin")
            with open(ram_path, "wb") as f:
                f.write(bytes((i * 151 + 0xA5) & 0xFF for i in range(size)))
            cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (ram_path, start)]
        self.cmd = cmd + ["-kernel", args.image]

    def console(self):
        return read_text(self.console_path)

    def leds(self):
        return read_text(self.led_path)

    def finish(self):
        """Board-specific end-of-run checks; returns figures to print."""
        report = read_text(self.report_path)
        if self.board == "mps2-an386":
            return "stacks " + stack_figures(report)
        # The machine logs every guest error and every access to a
        # peripheral it does not model: the image must cause none.
        check(report == "", "QEMU logged guest errors or unmodelled accesses:\n%s" % report[:2000])
        return "no guest errors, no unmodelled accesses"


def read_text(path):
    try:
        with open(path, newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def stack_figures(semihosting_text):
    m = re.search(r"run ended; stack bytes used: (.*)", semihosting_text)
    check(m, "no end-of-run report from the firmware: %r" % semihosting_text)
    return m.group(1)


def run_quiet(run, timeout_s):
    """Runs to the end with nothing on the bus; returns the wall time."""
    started = time.monotonic()
    try:
        proc = subprocess.run(run.cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout_s)
    except subprocess.TimeoutExpired:
        raise Failure("QEMU did not end its run within %d s" % timeout_s)
    wall = time.monotonic() - started
    check(proc.returncode == 0, "QEMU exited %d: %s" % (proc.returncode, proc.stdout.decode(errors="replace")))
    return wall


def run_boot(args):
    with tempfile.TemporaryDirectory(prefix="korvane-emu-") as tmp:
        run = Run(args, tmp, BOOT_RUN_SECONDS, "null", icount=True)
        wall = run_quiet(run, 60)
        figures = run.finish()
        dumps = run_check.judge_silent_bus(run.console(), run.leds(), BOOT_RUN_SECONDS)
        print("boot: %d s of firmware in %.2f s; %d dumps; %s" % (BOOT_RUN_SECONDS, wall, dumps, figures))


def run_crosscheck(args):
    host = subprocess.run([args.host, "--fast", "--no-slave", "--seconds", str(BOOT_RUN_SECONDS)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    check(host.returncode == 0, "the host build exited %d: %s" % (host.returncode, host.stderr.decode()))
    reference = host.stdout.decode("latin-1")
    with tempfile.TemporaryDirectory(prefix="korvane-emu-") as tmp:
        run = Run(args, tmp, BOOT_RUN_SECONDS, "null", icount=True, ram_left_over=True)
        run_quiet(run, 60)
        run.finish()
        console = run.console()
    run_check.judge_same_console(reference, console, "host", args.board)
    print("crosscheck: %d s of firmware, host and %s consoles equal, %d bytes"
          % (BOOT_RUN_SECONDS, args.board, len(console)))


def run_context_switch(args):
    with tempfile.TemporaryDirectory(prefix="korvane-emu-") as tmp:
        seconds = CONTEXT_TEST_SECONDS if args.board == "msp432" else 0
        run = Run(args, tmp, seconds, "null", icount=True)
        started = time.monotonic()
        proc = subprocess.run(run.cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        wall = time.monotonic() - started
        console = run.console()
        m = re.search(r"context switch test: (.*): (PASS|FAIL)\r\n", console)
        check(m, "no verdict on the console (QEMU exited %d): %r" % (proc.returncode, console[-300:]))
        check(m.group(2) == "PASS", "context switch test failed: %s" % m.group(1))
        if args.board == "mps2-an386":
            check(proc.returncode == 0, "QEMU exited %d: %s" % (proc.returncode, read_text(run.report_path)))
        else:
            check(proc.returncode == 0, "QEMU exited %d" % proc.returncode)
            run.finish()
        print("context-switch: %s in %.2f s" % (m.group(1), wall))


def run_slave(args):
    qemu = slave = None
    with tempfile.TemporaryDirectory(prefix="korvane-emu-") as tmp:
        run = Run(args, tmp, SLAVE_RUN_SECONDS, "pty", icount=False)
        try:
            mon = os.path.join(tmp, "monitor.sock")
            # Held at reset until the slave listens and the machine has
            # seen it on the pty, so the firmware's first request finds it.
            cmd = run.cmd[:1] + ["-S", "-monitor", "unix:%s,server=on,wait=off" % mon] + run.cmd[1:]
            qemu = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + STARTUP_TIMEOUT_S
            pty = read_line(qemu, qemu.stdout, deadline, r"redirected to (/dev/pts/\d+) \(label serial1\)").group(1)

            slave = subprocess.Popen([args.slave, "--device", pty, "--coil", COIL_SCHEDULE],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            read_line(slave, slave.stdout, deadline, r"^ready$")
            if args.board == "msp432":
                wait_for_reader(mon, deadline)

            resume(mon, deadline)
            started = time.monotonic()
            try:
                qemu_status = qemu.wait(timeout=SLAVE_RUN_SECONDS + 20)
            except subprocess.TimeoutExpired:
                raise Failure("the firmware did not end its %d s run" % SLAVE_RUN_SECONDS)
            wall = time.monotonic() - started
            testlib.stop(slave)
            slave_out = slave.stdout.read().decode(errors="replace")
            slave_err = slave.stderr.read().decode(errors="replace")
        finally:
            testlib.stop(slave)
            testlib.stop(qemu)

        check(qemu_status == 0, "QEMU exited %d" % qemu_status)
        check(slave.returncode == 0, "slave exited %s: %s" % (slave.returncode, slave_err))
        figures = run.finish()
        # Only our machine says when its pty has a reader (peer-open); on
        # QEMU's own mps2-an386 the first exchange may still miss the slave.
        exchange = run_check.judge_exchange(slave_out, run.console(), run.leds(), COIL_CHANGES, LED_CHANGES,
                                            first_exchange=args.board == "msp432")
        print("slave: %d s run in %.2f s wall; %s; %s" % (SLAVE_RUN_SECONDS, wall, exchange.summary(), figures))


def program_headers(elf_path):
    """The ELF's PT_LOAD headers as (paddr, memsz, file bytes)."""
    with open(elf_path, "rb") as f:
        elf = f.read()
    check(elf[:4] == b"\x7fELF" and elf[4] == 1, "%s is not a 32-bit ELF" % elf_path)
    phoff, = struct.unpack_from("<I", elf, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf, 42)
    loads = []
    for i in range(phnum):
        p_type, p_offset, _, p_paddr, p_filesz, p_memsz = struct.unpack_from("<IIIIII", elf, phoff + i * phentsize)
        if p_type == 1:  # PT_LOAD
            loads.append((p_paddr, p_memsz, elf[p_offset:p_offset + p_filesz]))
    return loads


def loadable_bytes(elf_path):
    """What objcopy -O binary makes of an ELF: its loaded segments' file
    bytes at their load addresses, from the lowest, gaps filled with 0."""
    segments = [(a, d) for a, _, d in program_headers(elf_path) if d]
    check(segments, "%s has no loadable bytes" % elf_path)
    base = min(a for a, _ in segments)
    out = bytearray(max(a + len(d) for a, d in segments) - base)
    for a, d in segments:
        out[a - base:a - base + len(d)] = d
    return base, bytes(out)


def sram_left_to_chance(elf_path):
    """The SRAM past what QEMU's ELF loader itself fills (the image's
    segments that load into SRAM, such as its stack's), as (start, bytes)."""
    ends = [a + memsz for a, memsz, _ in program_headers(elf_path) if SRAM_BASE <= a < SRAM_BASE + SRAM_BYTES]
    start = max(ends, default=SRAM_BASE)
    return start, SRAM_BASE + SRAM_BYTES - start


def run_image(args):
    base, image = loadable_bytes(args.image)
    with open(args.bin, "rb") as f:
        flash = f.read()
    check(base == 0, "the image loads at 0x%x, not at the start of flash" % base)
    run_check.judge_same_console(flash, image, "korvane.bin", "ELF")
    print("image: %d bytes loaded from the ELF equal korvane.bin" % len(image))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--board", choices=["mps2-an386", "msp432"], default="mps2-an386")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--image", required=True)
    # Under pytest: --command boot|crosscheck|slave|context-switch|image
    sub = ap.add_subparsers(dest="command", required=True)
    sub.add_parser("boot")
    sub.add_parser("context-switch")
    c = sub.add_parser("crosscheck")
    c.add_argument("--host", required=True)
    s = sub.add_parser("slave")
    s.add_argument("--slave", required=True)
    i = sub.add_parser("image")
    i.add_argument("--bin", required=True)
    args = testlib.parse(ap)
    needed = [args.image] + [getattr(args, k) for k in ("slave", "host", "bin") if hasattr(args, k)]
    if args.command != "image":
        needed.append(args.qemu)
    for path in needed:
        if os.path.sep in path and not os.path.exists(path):
            print("emulator test: %s not found (build it first)" % path, file=sys.stderr)
            return 1
    modes = {"boot": run_boot, "crosscheck": run_crosscheck, "slave": run_slave,
             "context-switch": run_context_switch, "image": run_image}
    modes[args.command](args)
    return 0


def test_emulator():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
