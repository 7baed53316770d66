#!/usr/bin/env python3
"""Checks QEMU's msp-exp432p401r machine against the chip's documented
behaviour, one row per behaviour: a register access and the flag, value or
time the MSP432P4xx TRM (SLAU356), the MSP432P401R datasheet (SLAS826) or
the ARMv7-M architecture gives for it.

  machine_test.py --qemu build/qemu/qemu-system-arm [ROW ...]

Each row starts its own QEMU under the qtest accelerator: no CPU runs, the
test reads and writes registers through the CPU's address space and moves
virtual time itself (clock_step), so every time below is exact. The UARTs
are on sockets the test holds; the LED on a file; the guest-error and
unimplemented-access log (-d guest_errors,unimp) is read back and must
hold exactly what a row expects. Every wait is bounded and QEMU is stopped
by its PID whatever happens.
"""

import argparse
import math
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402
from testlib import Failure, check  # noqa: E402

REPLY_TIMEOUT_S = 10.0
START_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0

# Addresses (datasheet memory map, TRM register maps)
FLASH_BASE, FLASH_SIZE = 0x00000000, 256 * 1024
SRAM_BASE, SRAM_SIZE = 0x20000000, 64 * 1024
SRAM_CODE_BASE = 0x01000000
WDTCTL = 0x4000480C
CSKEY, CSCTL0, CSCTL1 = 0x40010400, 0x40010404, 0x40010408
DIO = 0x40004C00
EUSCI = {0: 0x40001000, 2: 0x40001800}
EUSCI_IRQ = {0: 16, 2: 18}
CTLW0, BRW, MCTLW, STATW, RXBUF, TXBUF, IE, IFG, IV = 0x00, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x1A, 0x1C, 0x1E
RXIFG, TXIFG, STTIFG, TXCPTIFG = 1, 2, 4, 8
UCBUSY, UCRXERR, UCBRK, UCOE, UCFE = 0x01, 0x04, 0x08, 0x20, 0x40
SYST_CSR, SYST_RVR, SYST_CVR = 0xE000E010, 0xE000E014, 0xE000E018
NVIC_ICTR, NVIC_ISER1, NVIC_ISPR0, NVIC_IPR0 = 0xE000E004, 0xE000E104, 0xE000E200, 0xE000E400

# 9600 baud from SMCLK = 3 MHz: BRW 19, UCBRF 8, UCBRS 0x55, UCOS16 (TRM
# baud-rate table). Bit i lasts 16 * 19 + 8 cycles, one more where bit
# (i mod 8) of UCBRS is set: a 10-bit character is 3125 BRCLK cycles.
BRW_9600, MCTLW_9600 = 19, 0x5581
SMCLK_HZ = 3e6
BIT_CYCLES_9600 = [312 + ((0x55 >> (i % 8)) & 1) for i in range(10)]
EDGE_NS_9600 = [int(sum(BIT_CYCLES_9600[:i]) * 1e9 / SMCLK_HZ) for i in range(11)]
CHAR_NS_9600 = EDGE_NS_9600[10]
# The far end at 9600 baud: 104166.7 ns a bit
PEER_BIT_NS = 1e9 / 9600
# WDT_A from reset: SMCLK (3 MHz) / 2^15
WDT_RESET_INTERVAL_NS = 2 ** 15 * 1e9 / 3e6
MARGIN_NS = 100  # QEMU keeps clock periods in 2^-32 ns: times land within a few ns


def dio_reg(port, offset):
    return DIO + (port - 1) // 2 * 0x20 + offset + (1 if port % 2 == 0 else 0)


class Machine:
    """One QEMU under qtest, with the UARTs on sockets and the LED on a file."""

    def __init__(self, qemu, tmp, machine_opts="", extra=()):
        self.tmp = tmp
        self.log_path = os.path.join(tmp, "qemu.log")
        self.led_path = os.path.join(tmp, "led.txt")
        self.uart = {}
        cmd = [qemu, "-M", "msp-exp432p401r" + machine_opts, "-accel", "qtest", "-qtest", "stdio", "-qtest-log", "/dev/null",
               "-display", "none", "-nodefaults", "-d", "guest_errors,unimp", "-D", self.log_path,
               "-chardev", "file,id=led,path=" + self.led_path]
        paths = {}
        for n in (0, 1):
            paths[n] = os.path.join(tmp, "serial%d.sock" % n)
            cmd += ["-chardev", "socket,id=serial%d,path=%s,server=on,wait=off" % (n, paths[n]),
                    "-serial", "chardev:serial%d" % n]
        # The rows time each character at the far end, so it gets each one
        # when it has sampled it; uart-whole-frames turns frames back on.
        if not any("whole-frames" in a for a in extra):
            cmd += ["-global", "msp432-eusci-uart.whole-frames=off"]
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.pending = b""
        deadline = time.monotonic() + START_TIMEOUT_S
        for n, name in ((0, 0), (1, 2)):
            self.uart[name] = self._connect(paths[n], deadline)

    def _connect(self, path, deadline):
        while True:
            if self.proc.poll() is not None:
                raise Failure("QEMU ended at start: %s" % self.proc.stderr.read().decode(errors="replace"))
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                s.setblocking(False)
                return s
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if time.monotonic() > deadline:
                    raise Failure("QEMU's socket %s did not appear" % path)
                time.sleep(0.01)

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + REPLY_TIMEOUT_S
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.pending:
                reply, self.pending = self.pending.split(b"\n", 1)
                reply = reply.decode()
                if reply.startswith("OK"):
                    return reply[2:].strip()
                if reply.startswith("FAIL") or reply.startswith("ERR"):
                    raise Failure("qtest %r: %s" % (line, reply))
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("qtest %r: no reply" % line)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise Failure("QEMU ended during %r (status %s)" % (line, self.proc.poll()))
                self.pending += chunk

    def read(self, width, addr):
        return int(self.cmd("read%s 0x%x" % (width, addr)), 16)

    def write(self, width, addr, value):
        self.cmd("write%s 0x%x 0x%x" % (width, addr, value))

    def readb(self, a): return self.read("b", a)
    def readw(self, a): return self.read("w", a)
    def readl(self, a): return self.read("l", a)
    def writeb(self, a, v): self.write("b", a, v)
    def writew(self, a, v): self.write("w", a, v)
    def writel(self, a, v): self.write("l", a, v)

    def step(self, ns):
        """Moves virtual time on by ns; returns the new virtual time."""
        return int(self.cmd("clock_step %d" % round(ns)))

    def now(self):
        return int(self.cmd("clock_step 0"))

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def received(self, uart):
        """Bytes the UART has put on its line so far (QEMU writes them before
        answering the clock_step that ends the character)."""
        out = b""
        while True:
            ready, _, _ = select.select([self.uart[uart]], [], [], 0.05)
            if not ready:
                return out
            chunk = self.uart[uart].recv(4096)
            if not chunk:
                return out
            out += chunk

    def send(self, uart, data):
        self.uart[uart].sendall(data)

    def wait_for(self, what, cond):
        deadline = time.monotonic() + REPLY_TIMEOUT_S
        while not cond():
            if time.monotonic() > deadline:
                raise Failure("timed out waiting for " + what)

    def stop(self):
        for s in self.uart.values():
            s.close()
        testlib.stop(self.proc, STOP_TIMEOUT_S)


def sampled_at(start_ns, bit_ns, tick_bits, stop_mid_ns):
    """When a 16x receiver has sampled the stop bit of a character whose
    start edge is at start_ns: the edge is seen on its next 1/16-bit tick
    (ticks counted from time 0), the stop bit sampled at its middle."""
    tick = bit_ns / 16 if tick_bits is None else tick_bits
    return math.ceil(math.ceil(start_ns / tick) * tick + stop_mid_ns)


def peer_has_it(start_ns):
    """The far end at 9600 baud has sampled a character the chip started."""
    return sampled_at(start_ns, PEER_BIT_NS, None, 9.5 * PEER_BIT_NS)


def chip_has_it(start_ns):
    """The chip at BRW 19, MCTLW 5581h has sampled a character the far end
    started (its 1/16-bit tick from its average bit, 312.5 cycles)."""
    return sampled_at(start_ns, None, CHAR_NS_9600 / 10 / 16, (EDGE_NS_9600[9] + EDGE_NS_9600[10]) / 2)


def expect_log(m, *patterns):
    """The log holds each pattern and nothing else."""
    text = m.log()
    lines = [l for l in text.splitlines() if l.strip()]
    for p in patterns:
        check(any(re.search(p, l) for l in lines), "log lacks %r; log: %r" % (p, text[-600:]))
    stray = [l for l in lines if not any(re.search(p, l) for p in patterns)]
    check(not stray, "unexpected log lines: %r" % stray[:5])


def open_uart(m, n, brw=BRW_9600, mctlw=MCTLW_9600, route=True):
    """The firmware's opening sequence: held, SMCLK 8N1, divisors, pins, released."""
    base = EUSCI[n]
    m.writew(base + CTLW0, 0x0081)
    m.writew(base + BRW, brw)
    m.writew(base + MCTLW, mctlw)
    if route:
        port = 1 if n == 0 else 3
        m.writeb(dio_reg(port, 0x0A), 0x0C)  # PxSEL0: pins 2 and 3
        m.writeb(dio_reg(port, 0x0C), 0x00)  # PxSEL1
    m.writew(base + CTLW0, 0x0080)


def hold_watchdog(m):
    m.writew(WDTCTL, 0x5A80)


# ---- the rows ----------------------------------------------------------------
# Each: (name, source, access -> expected, function(machine), machine
# options or a tuple of them and further QEMU arguments).

def row_memory_map(m):
    m.writel(SRAM_BASE, 0x11223344)
    m.writel(SRAM_BASE + SRAM_SIZE - 4, 0x55667788)
    check(m.readl(SRAM_BASE) == 0x11223344, "SRAM start does not keep a word")
    check(m.readl(SRAM_BASE + SRAM_SIZE - 4) == 0x55667788, "SRAM end does not keep a word")
    check(m.readl(SRAM_CODE_BASE + SRAM_SIZE - 4) == 0x55667788, "the code-zone SRAM alias differs")
    m.readl(FLASH_BASE + FLASH_SIZE - 4)
    check(m.log() == "", "flash or SRAM access logged: %r" % m.log())
    m.readl(SRAM_BASE + SRAM_SIZE)
    m.readl(FLASH_BASE + FLASH_SIZE)
    expect_log(m, r"read of reserved address 0x20010000", r"read of reserved address 0x00040000")


def row_nvic(m):
    check(m.readl(NVIC_ICTR) & 0xF == 1, "ICTR.INTLINESNUM is not 1 (33 to 64 interrupts)")
    m.writel(NVIC_ISER1, 0xFFFFFFFF)
    check(m.readl(NVIC_ISER1) == 0x1FF, "ISER1 enables other than IRQ 32..40: 0x%x" % m.readl(NVIC_ISER1))
    m.writeb(NVIC_IPR0 + 16, 0xFF)
    check(m.readb(NVIC_IPR0 + 16) == 0xE0, "IPR keeps more than 3 bits: 0x%x" % m.readb(NVIC_IPR0 + 16))


def systick_ticks_in(m, ns):
    m.writel(SYST_CSR, 0)
    m.writel(SYST_RVR, 0xFFFFFF)
    m.writel(SYST_CVR, 0)
    m.writel(SYST_CSR, 0x5)  # ENABLE, CLKSOURCE = processor clock
    m.step(1000)             # a first tick loads the reload value
    start = m.readl(SYST_CVR)
    m.step(ns)
    return start - m.readl(SYST_CVR)


def row_systick_mclk(m):
    hold_watchdog(m)
    ticks = systick_ticks_in(m, 1e6)
    check(abs(ticks - 3000) <= 1, "SysTick counted %d in 1 ms at reset (MCLK 3 MHz: 3000)" % ticks)
    m.writel(CSKEY, 0x695A)
    m.writel(CSCTL0, 0x00030000)  # DCORSEL 3: 12 MHz
    m.writel(CSCTL1, 0x00010033)  # DIVM /2
    m.writel(CSKEY, 0)
    ticks = systick_ticks_in(m, 1e6)
    check(abs(ticks - 6000) <= 1, "SysTick counted %d in 1 ms at DCO 12 MHz, MCLK /2 (6000)" % ticks)
    check(m.log() == "", "log: %r" % m.log())


def row_cs_key(m):
    check(m.readl(CSKEY) == 0xA596, "CSKEY does not read A596h")
    check(m.readl(CSCTL0) == 0x00010000 and m.readl(CSCTL1) == 0x33, "CS reset values")
    m.writel(CSCTL0, 0x00050000)
    check(m.readl(CSCTL0) == 0x00010000, "a locked CSCTL0 took a write")
    expect_log(m, r"msp432-cs: write of 0x50000 to offset 0x4 while CSKEY is locked")


def row_wdt_reset_interval(m):
    m.writeb(dio_reg(1, 0x02), 0x5A)  # P1OUT: a mark that a reset clears
    m.step(WDT_RESET_INTERVAL_NS - MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0x5A and m.log() == "", "reset before 2^15 SMCLK cycles")
    m.step(2 * MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0, "no reset after 2^15 SMCLK cycles")
    check(m.readw(WDTCTL) == 0x6904, "WDTCTL after the reset: 0x%x" % m.readw(WDTCTL))
    expect_log(m, r"msp432-wdt-a: watchdog interval expired: the chip resets")


def row_wdt_hold_and_clear(m):
    m.writeb(dio_reg(1, 0x02), 0x5A)
    m.step(8e6)
    m.writew(WDTCTL, 0x5A0C)  # password, CNTCL, interval 2^15
    check(m.readw(WDTCTL) == 0x6904, "CNTCL does not read back as 0")
    m.step(WDT_RESET_INTERVAL_NS - MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0x5A, "CNTCL did not restart the interval")
    m.writew(WDTCTL, 0x5A80)  # HOLD
    m.step(1e9)
    check(m.readb(dio_reg(1, 0x02)) == 0x5A and m.log() == "", "a held watchdog reset the chip")
    check(m.readw(WDTCTL) == 0x6980, "WDTCTL held reads 0x%x" % m.readw(WDTCTL))


def row_wdt_follows_smclk(m):
    m.writeb(dio_reg(1, 0x02), 0x5A)
    m.writel(CSKEY, 0x695A)
    m.writel(CSCTL1, 0x10000033)  # DIVS /2: SMCLK 1.5 MHz
    m.writew(WDTCTL, 0x5A0C)      # restart the 2^15 interval at the new clock
    m.step(2 * WDT_RESET_INTERVAL_NS - MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0x5A, "reset before 2^15 cycles of SMCLK / 2")
    m.step(2 * MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0, "no reset after 2^15 cycles of SMCLK / 2")
    expect_log(m, r"msp432-wdt-a: watchdog interval expired")


def row_wdt_password(m):
    m.writeb(dio_reg(1, 0x02), 0x5A)
    m.writew(WDTCTL, 0x0080)  # HOLD without the password
    m.step(1)
    check(m.readb(dio_reg(1, 0x02)) == 0, "a write without the password did not reset the chip")
    expect_log(m, r"msp432-wdt-a: WDTCTL written as 0x0080 without the password: the chip resets")


def row_uart_swrst(m):
    base = EUSCI[0]
    check(m.readw(base + CTLW0) == 0x0001 and m.readw(base + IFG) == TXIFG, "reset values")
    open_uart(m, 0)
    m.writew(base + IE, RXIFG | TXIFG)
    m.writew(base + IFG, RXIFG | TXIFG | TXCPTIFG)
    m.writew(base + CTLW0, 0x0081)
    check(m.readw(base + IE) == 0 and m.readw(base + IFG) == TXIFG, "UCSWRST left IE/IFG")
    m.writew(base + IE, RXIFG)
    check(m.readw(base + IE) == 0, "IE took a write while UCSWRST holds the module")
    expect_log(m, r"eUSCI_A0: IE written while UCSWRST holds the module")


def row_uart_held_rules(m):
    base = EUSCI[0]
    hold_watchdog(m)
    m.writew(base + TXBUF, ord("h"))          # held from reset
    open_uart(m, 0)
    m.writew(base + BRW, 20)                  # released: divisors are fixed
    m.writew(base + CTLW0, 0x0880)            # ... and so is the format (UCSPB)
    m.writew(base + TXBUF, ord("a"))
    m.writew(base + TXBUF, ord("b"))          # TXIFG still down: overwrites "a"
    m.writew(base + STATW, 0x7C)
    m.writew(base + CTLW0, 0x0881)
    check(m.readw(base + STATW) & 0x7C == 0, "setting UCSWRST left the error flags")
    expect_log(m, r"eUSCI_A0: TXBUF written while UCSWRST holds the module; ignored",
               r"eUSCI_A0: BRW changed to 0x0014 without UCSWRST holding the module",
               r"eUSCI_A0: CTLW0 changed from 0x0080 to 0x0880 without UCSWRST holding the module",
               r"eUSCI_A0: TXBUF written while full \(UCTXIFG = 0\); the waiting character is lost")


def row_uart_tx_double_buffer(m):
    base = EUSCI[0]
    hold_watchdog(m)
    open_uart(m, 0)
    t0 = m.now()
    m.writew(base + TXBUF, ord("A"))
    check(not m.readw(base + IFG) & TXIFG, "TXIFG back at once after the TXBUF write")
    m.step(EDGE_NS_9600[1] - MARGIN_NS)
    check(not m.readw(base + IFG) & TXIFG, "TXIFG back before the next BITCLK")
    m.step(2 * MARGIN_NS)
    check(m.readw(base + IFG) & TXIFG, "TXIFG not back once A moved to the shift register, a bit later")
    m.writew(base + TXBUF, ord("B"))
    check(not m.readw(base + IFG) & TXIFG, "TXIFG up with B waiting in TXBUF")
    start_a = t0 + EDGE_NS_9600[1]
    m.step(peer_has_it(start_a) - m.now() - MARGIN_NS)
    check(m.received(0) == b"", "the far end had A before sampling its stop bit")
    m.step(2 * MARGIN_NS)
    check(m.received(0) == b"A", "the far end did not have A after sampling its stop bit")
    m.step(start_a + CHAR_NS_9600 - m.now() - MARGIN_NS)
    check(m.readw(base + IFG) & TXIFG == 0, "B moved before A's 3125 BRCLK cycles")
    m.step(2 * MARGIN_NS)
    check(m.readw(base + IFG) & (TXIFG | TXCPTIFG) == TXIFG, "B not moved to the shift register as A ended")
    # Back to back: B starts where A ended
    m.step(peer_has_it(start_a + CHAR_NS_9600) - m.now() + MARGIN_NS)
    check(m.received(0) == b"B", "B not sampled one character after A")
    m.step(start_a + 2 * CHAR_NS_9600 - m.now() + MARGIN_NS)
    check(m.readw(base + IFG) & TXCPTIFG, "UCTXCPTIFG not set with both buffers empty")
    check(m.log() == "", "log: %r" % m.log())


def row_uart_whole_frames(m):
    base = EUSCI[0]
    hold_watchdog(m)
    open_uart(m, 0)
    m.writew(base + TXBUF, ord("A"))
    start_a = m.now() + EDGE_NS_9600[1]
    m.step(start_a - m.now() + MARGIN_NS)
    m.writew(base + TXBUF, ord("B"))          # back to back with A
    m.step(peer_has_it(start_a + CHAR_NS_9600) - m.now() + MARGIN_NS)
    check(m.received(0) == b"", "the far end had part of a frame the chip was still sending")
    m.step(start_a + 2 * CHAR_NS_9600 - m.now() + MARGIN_NS)
    check(m.received(0) == b"AB", "the frame not handed on as the line fell idle")
    # After the line fell idle a character is a frame of its own
    m.writew(base + TXBUF, ord("C"))
    start_c = m.now() + EDGE_NS_9600[1]
    m.step(peer_has_it(start_c) - m.now() + MARGIN_NS)
    check(m.received(0) == b"", "C handed on before the line fell idle")
    m.step(start_c + CHAR_NS_9600 - m.now() + MARGIN_NS)
    check(m.received(0) == b"C", "C not handed on as the line fell idle")
    check(m.log() == "", "log: %r" % m.log())


def receive_one(m, n, byte):
    """Sends a byte from the far end; returns the instant its start bit
    began (QEMU takes it from the socket without moving virtual time)."""
    base = EUSCI[n]
    m.send(n, bytes([byte]))
    m.wait_for("the start bit", lambda: m.readw(base + STATW) & UCBUSY)
    return m.now()


def row_uart_rx(m):
    base = EUSCI[2]
    hold_watchdog(m)
    open_uart(m, 2)
    start = receive_one(m, 2, 0x55)
    m.step(chip_has_it(start) - start - MARGIN_NS)
    check(not m.readw(base + IFG) & RXIFG, "RXIFG before the chip sampled the stop bit")
    m.step(2 * MARGIN_NS)
    check(m.readw(base + IFG) & RXIFG, "no RXIFG once the stop bit was sampled")
    check(m.readw(base + RXBUF) == 0x55, "RXBUF")
    check(not m.readw(base + IFG) & RXIFG, "reading RXBUF left RXIFG")
    check(m.log() == "", "log: %r" % m.log())


def row_uart_overrun(m):
    base = EUSCI[2]
    hold_watchdog(m)
    open_uart(m, 2)
    receive_one(m, 2, 0x11)
    m.step(CHAR_NS_9600 + MARGIN_NS)
    # The far end holds its next character while RXBUF is unread, for 16 of
    # its character times (host delays must not overrun a firmware that
    # keeps up on the chip); a firmware slower than that loses one.
    m.send(2, b"\x22")
    m.step(8 * CHAR_NS_9600)
    check(m.readw(base + STATW) & UCOE == 0 and m.readw(base + IFG) & RXIFG, "no hold for an unread RXBUF")
    m.step(10 * CHAR_NS_9600)  # the hold is over: QEMU takes the character when it next reads
    m.wait_for("the held character's start bit", lambda: m.readw(base + STATW) & UCBUSY)
    m.step(2 * CHAR_NS_9600)
    check(m.readw(base + STATW) & (UCOE | UCRXERR) == UCOE | UCRXERR, "no UCOE after an unread character")
    check(m.readw(base + RXBUF) == 0x22, "the second character did not overwrite RXBUF")
    check(m.readw(base + STATW) & (UCOE | UCRXERR) == 0, "reading RXBUF left the error flags")


def row_uart_iv(m):
    base = EUSCI[0]
    hold_watchdog(m)
    open_uart(m, 0)
    m.writew(base + IFG, RXIFG | TXIFG)
    m.writew(base + IE, TXIFG)
    check(m.readw(base + IV) == 4, "IV with only TXIE: not 4")
    m.writew(base + IFG, RXIFG | TXIFG)
    m.writew(base + IE, RXIFG | TXIFG)
    check(m.readw(base + IV) == 2, "IV not 2 (RXIFG highest)")
    check(m.readw(base + IFG) & (RXIFG | TXIFG) == TXIFG, "reading IV did not clear RXIFG alone")
    check(m.readw(base + IV) == 4, "IV not 4 next")
    check(m.readw(base + IV) == 0, "IV not 0 with nothing pending")


def row_uart_irq_lines(m):
    hold_watchdog(m)
    for n in (0, 2):
        open_uart(m, n)
        m.writew(EUSCI[n] + IE, TXIFG)
    pending = m.readl(NVIC_ISPR0)
    check(pending & (1 << 16 | 1 << 18) == 1 << 16 | 1 << 18,
           "TXIE with TXIFG does not pend IRQ 16 and 18: ISPR0 0x%x" % pending)


def row_uart_rate(m):
    hold_watchdog(m)
    open_uart(m, 0, brw=19)
    check(m.log() == "", "9600 from BRW 19 reported: %r" % m.log())
    m.writew(EUSCI[0] + CTLW0, 0x0081)
    m.writew(EUSCI[0] + BRW, 20)
    m.writew(EUSCI[0] + CTLW0, 0x0080)
    expect_log(m, r"eUSCI_A0: programmed rate 9132\.4 baud \(BRW 20, MCTLW 0x5581, BRCLK 3000000 Hz\) "
                  r"is -4\.9% from the line's 9600 baud")


def row_uart_peer_baud(m):
    # Run with -global msp432-eusci-uart.peer-baud=115200
    hold_watchdog(m)
    open_uart(m, 0, brw=1, mctlw=0x00A1)  # 3 MHz / 115200: 16 * 1 + 10
    check(m.log() == "", "115200 from BRW 1, MCTLW 00A1h reported: %r" % m.log())
    open_uart(m, 2)
    expect_log(m, r"eUSCI_A2: programmed rate 9600\.0 baud .* is -91\.7% from the line's 115200 baud")


def row_uart_rate_follows_smclk(m):
    base = EUSCI[0]
    hold_watchdog(m)
    open_uart(m, 0)
    m.writel(CSKEY, 0x695A)
    m.writel(CSCTL1, 0x10000033)  # DIVS /2: SMCLK 1.5 MHz
    m.writew(base + TXBUF, ord("x"))
    m.step(2 * (EDGE_NS_9600[1] + CHAR_NS_9600) - MARGIN_NS)
    check(not m.readw(base + IFG) & TXCPTIFG, "a character at SMCLK / 2 ended early")
    m.step(2 * MARGIN_NS)
    check(m.readw(base + IFG) & TXCPTIFG, "a character at SMCLK / 2 did not take twice as long")
    # The far end at 9600 reads each of the chip's 4800-baud bits twice:
    # 0x78 arrives as 0x80, and its last zero bit starts a second character.
    m.step(2 * CHAR_NS_9600)
    got = m.received(0)
    check(got == b"\x80\xfe", "the far end read %r from 'x' at 4800 baud" % got)
    expect_log(m, r"eUSCI_A0: programmed rate 4800\.0 baud .* is -50\.0% from the line's 9600 baud")


def row_uart_pins(m):
    base = EUSCI[2]
    hold_watchdog(m)
    open_uart(m, 2, route=False)
    m.writew(base + TXBUF, ord("q"))
    m.step(2 * CHAR_NS_9600)
    check(m.received(2) == b"", "a character reached the line with P3.3 a GPIO")
    m.send(2, b"r")
    m.step(2 * CHAR_NS_9600)
    check(not m.readw(base + IFG) & RXIFG, "a character arrived with P3.2 a GPIO")
    m.writeb(dio_reg(3, 0x0C), 0x0C)  # SEL1:SEL0 = 11: tertiary, still not the UART
    m.writeb(dio_reg(3, 0x0A), 0x0C)
    m.writew(base + TXBUF, ord("s"))
    m.step(2 * CHAR_NS_9600)
    check(m.received(2) == b"", "a character reached the line with SEL1:SEL0 = 11")
    m.writeb(dio_reg(3, 0x0C), 0x00)
    m.writew(base + TXBUF, ord("t"))
    m.step(2 * CHAR_NS_9600)
    check(m.received(2) == b"t", "no character with SEL1:SEL0 = 01")
    # Said once until the pin's function changes to or from the UART
    expect_log(m, r"eUSCI_A2: transmits 0x71 but its TXD pin is not given to it")


def row_dio_registers(m):
    for port in range(1, 11):
        for offset, value in ((0x02, 0xA5), (0x04, 0x3C), (0x06, 0x81), (0x0A, 0x0F), (0x0C, 0xF0)):
            m.writeb(dio_reg(port, offset), value ^ port)
        for offset, value in ((0x02, 0xA5), (0x04, 0x3C), (0x06, 0x81), (0x0A, 0x0F), (0x0C, 0xF0)):
            got = m.readb(dio_reg(port, offset))
            check(got == value ^ port, "P%d offset 0x%x reads 0x%x" % (port, offset, got))
    # PxIN: outputs read their own level, pulled inputs their pull
    m.writeb(dio_reg(1, 0x04), 0x0F)
    m.writeb(dio_reg(1, 0x06), 0x30)
    m.writeb(dio_reg(1, 0x0A), 0)
    m.writeb(dio_reg(1, 0x0C), 0)
    m.writeb(dio_reg(1, 0x02), 0x15)
    check(m.readb(dio_reg(1, 0x00)) == 0x15, "P1IN does not show outputs and the pull-up")
    # P7 to P10 have the interrupt registers too (no NVIC line)
    for port in range(7, 11):
        m.writeb(dio_reg(port, 0x1A), 0x81)  # PxIE
        m.writeb(dio_reg(port, 0x18), 0x0F)  # PxIES
        m.writeb(dio_reg(port, 0x1C), 0x80)  # PxIFG
        iv = DIO + (port - 1) // 2 * 0x20 + (0x1E if port % 2 == 0 else 0x0E)
        check(m.readb(dio_reg(port, 0x18)) == 0x0F, "P%dIES does not keep its value" % port)
        check(m.readw(iv) == 16, "P%dIV not 16 for pin 7" % port)
        check(m.readb(dio_reg(port, 0x1C)) == 0, "P%dIV read left the flag" % port)
    check(m.log() == "", "log: %r" % m.log())


def row_dio_irq(m):
    hold_watchdog(m)
    m.writeb(dio_reg(1, 0x1A), 0x12)  # P1IE: pins 1 and 4 (the LaunchPad's buttons)
    m.writeb(dio_reg(1, 0x1C), 0x10)  # P1IFG pin 4
    check(m.readl(NVIC_ISPR0 + 4) & 1 << (35 - 32), "P1 flag with P1IE does not pend IRQ 35")
    m.writeb(dio_reg(1, 0x1C), 0x12)
    check(m.readw(dio_reg(1, 0x0E)) == 4, "P1IV not 4 (pin 1)")
    check(m.readw(dio_reg(1, 0x0E)) == 10, "P1IV not 10 (pin 4) next")
    check(m.readw(dio_reg(1, 0x0E)) == 0 and m.readb(dio_reg(1, 0x1C)) == 0, "P1IV did not clear the flags")
    m.writeb(dio_reg(6, 0x1A), 0x01)
    m.writeb(dio_reg(6, 0x1C), 0x01)
    check(m.readl(NVIC_ISPR0 + 4) & 1 << (40 - 32), "P6 flag with P6IE does not pend IRQ 40")
    check(m.readw(DIO + 2 * 0x20 + 0x1E) == 2, "P6IV (at 1Eh of the P5/P6 block) not 2")


def row_bitband(m):
    # TRM: the peripheral bit-band alias takes byte accesses for 8-bit registers
    p1out = dio_reg(1, 0x02)
    m.writeb(0x42000000 + (p1out - 0x40000000) * 32 + 3 * 4, 1)
    check(m.readb(p1out) == 0x08, "bit-band write of P1OUT bit 3: P1OUT 0x%x" % m.readb(p1out))
    m.writel(SRAM_BASE + 8, 0)
    m.writel(0x22000000 + 8 * 32 + 31 * 4, 1)
    check(m.readl(SRAM_BASE + 8) == 0x80000000, "SRAM bit-band write of bit 31")
    check(m.log() == "", "log: %r" % m.log())


def bitband(addr, bit):
    """The peripheral bit-band alias word of one register bit."""
    return 0x42000000 + (addr - 0x40000000) * 32 + bit * 4


def row_ti_byte_access(m):
    # TI's driver library: UCSWRST set and cleared through a byte of the
    # bit-band alias, the halves of the 16-bit registers by byte.
    base = EUSCI[0]
    m.writeb(bitband(base + CTLW0, 0), 1)
    check(m.readw(base + CTLW0) == 0x0001, "bit-band UCSWRST: CTLW0 0x%x" % m.readw(base + CTLW0))
    m.writeb(base + CTLW0, 0x81)            # the low byte: UCSSEL SMCLK, UCSWRST
    m.writeb(base + BRW, BRW_9600)          # BR0
    m.writeb(base + BRW + 1, 0)             # BR1
    m.writew(base + MCTLW, MCTLW_9600)
    check(m.readw(base + CTLW0) == 0x0081 and m.readw(base + BRW) == 19, "byte halves not kept")
    check(m.readb(base + MCTLW + 1) == 0x55, "MCTLW high byte (UCBRS) by byte")
    m.writeb(bitband(base + CTLW0, 0), 0)   # released
    check(m.readb(bitband(base + CTLW0, 0)) == 0, "bit-band read of UCSWRST")
    check(m.readb(base + IFG) == TXIFG, "IFG low byte")
    m.writeb(base + IE, RXIFG)
    check(m.readw(base + IE) == RXIFG, "IE by byte")
    m.writeb(dio_reg(1, 0x0A), 0x0C)
    m.writeb(bitband(DIO + 0x0C, 2), 0)     # P1SEL1 bit 2 through the alias
    check(m.log() == "", "TI-style byte access logged: %r" % m.log())


def row_ti_cs_bitband(m):
    # TI's driver library polls CSSTAT ready bits through bytes of the
    # bit-band alias and sets CS bits the same way once CSKEY is open.
    CSSTAT = CSKEY + 0x34
    for bit in (0, 16, 17, 19, 24, 25, 27):  # DCO_ON, ACLK/MCLK/SMCLK_ON, ACLK/MCLK/SMCLK_READY
        check(m.readb(bitband(CSSTAT, bit)) == 1, "CSSTAT bit %d reads 0 through the alias" % bit)
    check(m.readb(CSSTAT + 3) & 0x0A == 0x0A, "CSSTAT byte 3 by byte")
    m.writew(CSKEY, 0x695A)
    m.writeb(bitband(CSCTL1, 28), 1)          # DIVS bit 0: SMCLK / 2
    m.writel(CSKEY, 0)
    check(m.readl(CSCTL1) == 0x10000033, "bit-band DIVS: CSCTL1 0x%x" % m.readl(CSCTL1))
    check(m.readw(CSCTL0 + 2) == 0x0001, "CSCTL0 high half by halfword")
    check(m.log() == "", "TI-style CS access logged: %r" % m.log())


def row_wdt_bytes(m):
    check(m.readb(WDTCTL) == 0x04 and m.readb(WDTCTL + 1) == 0x69, "WDTCTL bytes at reset")
    m.writeb(dio_reg(1, 0x02), 0x5A)
    m.writeb(WDTCTL, 0x80)  # HOLD, but a byte cannot carry the password
    m.step(1)
    check(m.readb(dio_reg(1, 0x02)) == 0, "a byte write of WDTCTL did not reset the chip")
    expect_log(m, r"msp432-wdt-a: byte write of 0x80 to WDTCTL \(no password\): the chip resets")


def row_uart_iv_write(m):
    base = EUSCI[0]
    hold_watchdog(m)
    open_uart(m, 0)
    m.writew(base + IE, RXIFG | TXIFG | STTIFG)
    m.writew(base + IFG, RXIFG | TXIFG | STTIFG | TXCPTIFG)
    m.writew(base + IV, 0)
    check(m.readw(base + IFG) == TXCPTIFG, "an IV write left enabled flags: IFG 0x%x" % m.readw(base + IFG))
    m.writew(base + IFG, RXIFG | TXIFG)
    m.writeb(base + IV + 1, 0)  # any write, by byte too
    check(m.readw(base + IFG) & (RXIFG | TXIFG) == 0, "a byte write of IV left flags")
    m.writew(base + IFG, RXIFG | TXIFG)
    m.readb(base + IV + 1)      # a read of the high byte alone reports nothing
    check(m.readw(base + IFG) & (RXIFG | TXIFG) == RXIFG | TXIFG, "a high-byte IV read cleared a flag")
    check(m.readb(base + IV) == 2 and m.readw(base + IFG) & RXIFG == 0, "a low-byte IV read did not clear RXIFG")
    check(m.log() == "", "log: %r" % m.log())


def row_dio_iv_access(m):
    p1iv = dio_reg(1, 0x0E)
    m.writeb(dio_reg(1, 0x1A), 0x12)
    m.writeb(dio_reg(1, 0x1C), 0x12)
    m.readb(p1iv + 1)                      # the high byte: no flag cleared
    check(m.readb(dio_reg(1, 0x1C)) == 0x12, "a read of P1IV's high byte cleared a flag")
    m.writew(p1iv, 0)                      # a write of the low byte clears the highest
    check(m.readb(dio_reg(1, 0x1C)) == 0x10, "a P1IV write did not clear pin 1's flag alone")
    m.writeb(p1iv, 0)
    check(m.readb(dio_reg(1, 0x1C)) == 0, "a byte write of P1IV did not clear pin 4's flag")
    check(m.log() == "", "log: %r" % m.log())


def row_dio_port_pairs(m):
    # TI's driver library sets and reads pins through the port pairs'
    # halfword registers: PAOUT is P1OUT in its low byte and P2OUT in its high.
    m.writew(dio_reg(1, 0x02), 0xAA55)
    p1, p2 = m.readb(dio_reg(1, 0x02)), m.readb(dio_reg(2, 0x02))
    check((p1, p2) == (0x55, 0xAA), "PAOUT = AA55h gave P1OUT %02Xh, P2OUT %02Xh" % (p1, p2))
    m.writeb(dio_reg(2, 0x02), 0x3C)
    pa = m.readw(dio_reg(1, 0x02))
    check(pa == 0x3C55, "PAOUT reads %04Xh after P2OUT = 3Ch" % pa)
    check(m.log() == "", "log: %r" % m.log())


def wdt_resets_after(m, wdtctl, interval_ns, late_ns, what):
    """Starts the watchdog with wdtctl (password added) and checks that the
    chip resets at interval_ns, no sooner and at most late_ns after: P1OUT
    holds a mark that the reset clears."""
    m.writeb(dio_reg(1, 0x02), 0x5A)
    m.writew(WDTCTL, 0x5A00 | wdtctl)
    m.step(interval_ns - MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0x5A, "%s: reset before %.3f ms" % (what, interval_ns / 1e6))
    m.step(late_ns + 2 * MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0, "%s: no reset after %.3f ms" % (what, interval_ns / 1e6))


def row_wdt_slow_clocks(m):
    # WDTSSEL 1 ACLK and 3 BCLK (both REFO's 32.768 kHz after reset), 2 VLOCLK
    # (9.4 kHz), at WDTIS 6: 2^9 cycles; then ACLK / 2 (CSCTL1 DIVA, bits
    # 26:24) with SMCLK's DIVS left at /1, so a model that divided ACLK by
    # DIVS would not slow it. A reset puts WDTCTL and CS back, so each case
    # is set up afresh.
    for ssel, hz, name, csctl1 in ((1, 32768, "ACLK", None), (2, 9400, "VLOCLK", None), (3, 32768, "BCLK", None),
                                   (1, 16384, "ACLK / 2", 0x01000033)):
        if csctl1 is not None:
            m.writel(CSKEY, 0x695A)
            m.writel(CSCTL1, csctl1)
        # The count may start at the clock's next edge: up to a cycle late.
        wdt_resets_after(m, ssel << 5 | 0x08 | 6, 2 ** 9 * 1e9 / hz, 1e9 / hz, "2^9 cycles of %s" % name)
    expect_log(m, r"msp432-wdt-a: watchdog interval expired: the chip resets")


def row_wdt_intervals(m):
    # WDTIS 0..7: 2^31, 2^27, 2^23, 2^19, 2^15, 2^13, 2^9, 2^6 cycles of
    # SMCLK (3 MHz). Under qtest the longest, 716 s, costs no host time.
    for code, log2 in enumerate((31, 27, 23, 19, 15, 13, 9, 6)):
        wdt_resets_after(m, 0x08 | code, 2 ** log2 * 1e9 / SMCLK_HZ, 0, "WDTIS %d, 2^%d cycles" % (code, log2))
    expect_log(m, r"msp432-wdt-a: watchdog interval expired: the chip resets")


def row_uart_two_stop_bits(m):
    # UCSPB: an 8N2 character is 11 bits; bit 10 of the UCBRS pattern 55h
    # (bit 2) adds a cycle: 313 BRCLK cycles.
    base = EUSCI[0]
    hold_watchdog(m)
    open_uart(m, 0)
    m.writew(base + CTLW0, 0x0881)
    m.writew(base + CTLW0, 0x0880)
    t0 = m.now()
    m.writew(base + TXBUF, ord("A"))
    end_8n1 = t0 + EDGE_NS_9600[1] + CHAR_NS_9600
    m.step(end_8n1 + PEER_BIT_NS / 2 - m.now())
    check(not m.readw(base + IFG) & TXCPTIFG, "an 8N2 character complete after 10 bits")
    m.step(end_8n1 + 313 * 1e9 / SMCLK_HZ + 1000 - m.now())
    check(m.readw(base + IFG) & TXCPTIFG, "an 8N2 character not complete after 11 bits")
    check(m.received(0) == b"A", "the far end read %r for an 8N2 'A'" % m.received(0))
    check(m.log() == "", "log: %r" % m.log())


def row_uart_start_flag(m):
    base = EUSCI[2]
    hold_watchdog(m)
    open_uart(m, 2)
    check(not m.readw(base + IFG) & STTIFG, "UCSTTIFG before any character")
    start = receive_one(m, 2, 0x55)
    m.step(chip_has_it(start) - start + MARGIN_NS)
    check(m.readw(base + IFG) & (RXIFG | STTIFG) == RXIFG | STTIFG,
          "a received character left IFG 0x%x, not RXIFG and UCSTTIFG" % m.readw(base + IFG))
    check(m.log() == "", "log: %r" % m.log())


def row_uart_held_no_rx(m):
    base = EUSCI[2]
    hold_watchdog(m)
    open_uart(m, 2)
    m.writew(base + CTLW0, 0x0081)  # held again: the receiver is stopped
    m.send(2, b"\x5a")
    m.step(4 * CHAR_NS_9600)
    check(m.readw(base + IFG) & (RXIFG | STTIFG) == 0, "a module held in reset received: IFG 0x%x" % m.readw(base + IFG))
    check(m.readw(base + STATW) & UCBUSY == 0, "a module held in reset is busy receiving")
    check(m.log() == "", "log: %r" % m.log())


def row_wdt_interval_keeps_count(m):
    m.writeb(dio_reg(1, 0x02), 0x5A)
    m.step(8e6)
    m.writew(WDTCTL, 0x5A04)  # password, the same interval, no CNTCL: the count goes on
    m.step(WDT_RESET_INTERVAL_NS - 8e6 + MARGIN_NS)
    check(m.readb(dio_reg(1, 0x02)) == 0, "a WDTCTL write without CNTCL restarted the interval")
    expect_log(m, r"msp432-wdt-a: watchdog interval expired: the chip resets")


def row_cs_key_relock(m):
    m.writel(CSKEY, 0x695A)
    m.writel(CSCTL1, 0x10000033)  # unlocked: taken
    m.writel(CSKEY, 0x1234)       # any other value locks again
    m.writel(CSCTL1, 0x00000033)
    check(m.readl(CSCTL1) == 0x10000033, "CSKEY 1234h left CS unlocked: CSCTL1 0x%x" % m.readl(CSCTL1))
    expect_log(m, r"msp432-cs: write of 0x33 to offset 0x8 while CSKEY is locked")


def row_dio_floating_and_selc(m):
    # P1: pins 0-3 floating inputs with OUT high (read 0), 4-7 pulled up (read 1)
    m.writeb(dio_reg(1, 0x04), 0x00)
    m.writeb(dio_reg(1, 0x06), 0xF0)
    m.writeb(dio_reg(1, 0x02), 0xFF)
    check(m.readb(dio_reg(1, 0x00)) == 0xF0, "a floating input read PxOUT: P1IN 0x%x" % m.readb(dio_reg(1, 0x00)))
    # PxSELC complements SEL0 and SEL1 together
    m.writeb(dio_reg(2, 0x0A), 0x01)
    m.writeb(dio_reg(2, 0x0C), 0x02)
    m.writeb(dio_reg(2, 0x16), 0x03)
    sel = (m.readb(dio_reg(2, 0x0A)), m.readb(dio_reg(2, 0x0C)))
    check(sel == (0x02, 0x01), "P2SELC 03h: SEL0, SEL1 = %r, not (2, 1)" % (sel,))
    check(m.log() == "", "log: %r" % m.log())


def row_dio_past_p10(m):
    # Past P9/P10's block (0xA0 on) there is no port of the model: reads
    # and writes say so and change no port
    m.writeb(DIO + 0xA2, 0x5A)
    check(m.readb(DIO + 0xA2) == 0, "the block after P9/P10 keeps a value")
    expect_log(m, r"msp432-dio: write of offset 0xa2 \(PJ and beyond are not modelled\)",
               r"msp432-dio: read of offset 0xa2 \(PJ and beyond are not modelled\)")


def row_rom(m):
    check(m.readl(0x02000800) == 0, "the ROM's function table is not 0 here")
    m.readl(0x02008000)  # past the 32 KiB ROM: reserved
    expect_log(m, r"ROM \(TI driver library; contents not provided\): unimplemented device read +"
                  r"\(size 4, offset 0x0*800\)", r"read of reserved address 0x02008000")


def row_cpuid(m):
    cpuid = m.readl(0xE000ED00)
    check(cpuid == 0x410FC241, "CPUID 0x%08x, not Cortex-M4 r0p1 (410FC241h)" % cpuid)


def frame_in(m, n, data, byte_ns):
    """The far end sends data back to back; returns the characters the chip
    took, each with the STATW error flags read before RXBUF."""
    base = EUSCI[n]
    got = []
    m.send(n, data)
    m.wait_for("the start bit", lambda: m.readw(base + STATW) & UCBUSY)
    for _ in range(len(data) * 4 + 8):
        m.step(byte_ns / 4)
        if m.readw(base + IFG) & RXIFG:
            status = m.readw(base + STATW) & 0x7C
            got.append((m.readw(base + RXBUF), status))
    return got


def row_uart_brw20(m):
    # -4.9%: the far end, fast against the chip's slow bits, reads each of
    # them; the chip, slow against the far end's back-to-back characters,
    # samples most stop bits in the next character's start bit.
    hold_watchdog(m)
    base = EUSCI[2]
    m.writew(base + CTLW0, 0x00A1)  # UCRXEIE: erroneous characters set RXIFG
    m.writew(base + BRW, 20)
    m.writew(base + MCTLW, MCTLW_9600)
    m.writeb(dio_reg(3, 0x0A), 0x0C)
    m.writew(base + CTLW0, 0x00A0)
    m.writew(base + TXBUF, 0x55)
    m.step(3 * CHAR_NS_9600)
    check(m.received(2) == b"\x55", "the far end did not read 55h from BRW 20")
    reply = bytes.fromhex("010101019048")
    got = frame_in(m, 2, reply, CHAR_NS_9600)
    framing = sum(1 for _, st in got if st & UCFE)
    # Once a stop bit is read in the next start bit the receiver loses the
    # frame: it takes a later falling edge inside that character as a start.
    check(framing >= 1, "no framing error in a back-to-back reply at BRW 20: %r" % got)
    check([b for b, _ in got] != list(reply), "the chip read the reply intact at BRW 20: %r" % got)
    expect_log(m, r"eUSCI_A2: programmed rate 9132\.4 baud")


def row_uart_ucos16_off(m):
    hold_watchdog(m)
    open_uart(m, 2, mctlw=0x5580)  # UCOS16 off: 19.5 cycles a bit, 16 times too fast
    m.writew(EUSCI[2] + TXBUF, ord("A"))
    m.step(3 * CHAR_NS_9600)
    got = m.received(2)
    check(got != b"A", "the far end read 'A' from a transmitter 16 times too fast")
    # The chip samples the far end's start bit ten times over: a break
    receive_one(m, 2, ord("A"))
    m.step(CHAR_NS_9600)
    status = m.readw(EUSCI[2] + STATW)
    check(status & (UCRXERR | UCFE | UCBRK) == UCRXERR | UCFE | UCBRK, "STATW 0x%x" % status)
    check(not m.readw(EUSCI[2] + IFG) & RXIFG, "a break set RXIFG without UCBRKIE")
    expect_log(m, r"eUSCI_A2: programmed rate 153846\.2 baud .* is \+1502\.6% from the line's 9600 baud")


def row_uart_rx_errors(m):
    # Run with peer-baud=4800: the chip at 9600 reads each of the far end's
    # bits twice, so its stop sample falls on data bit 3: a 0x00 is a break,
    # a 0x01 (sampled as 06h) a framing error.
    base = EUSCI[2]
    hold_watchdog(m)
    open_uart(m, 2)
    receive_one(m, 2, 0x01)
    m.step(3 * CHAR_NS_9600)
    check(m.readw(base + STATW) & (UCRXERR | UCFE | UCBRK) == UCRXERR | UCFE, "no framing error alone")
    check(not m.readw(base + IFG) & RXIFG, "a framing error set RXIFG without UCRXEIE")
    m.writew(base + CTLW0, 0x0081)
    m.writew(base + CTLW0, 0x00B0)  # UCRXEIE | UCBRKIE
    # The line quiet for a while first: a character that comes within one
    # of the far end's character times is taken to have waited behind the
    # last one, and would have begun before the release.
    m.step(4 * CHAR_NS_9600)
    receive_one(m, 2, 0x00)
    m.step(3 * CHAR_NS_9600)
    check(m.readw(base + IFG) & RXIFG, "a break with UCBRKIE did not set RXIFG")
    check(m.readw(base + STATW) & (UCRXERR | UCFE | UCBRK) == UCRXERR | UCFE | UCBRK, "break flags")
    check(m.readw(base + RXBUF) == 0 and m.readw(base + STATW) & 0x7C == 0, "RXBUF read cleared nothing")
    expect_log(m, r"eUSCI_A2: programmed rate 9600\.0 baud .* is \+100\.0% from the line's 4800 baud")


def row_led(m):
    hold_watchdog(m)
    m.step(1.5e9)
    m.writeb(dio_reg(2, 0x04), 0xFF)  # P2DIR: all outputs, P2.1 low
    m.writeb(dio_reg(2, 0x02), 0x02)  # P2.1 high
    m.step(0.25e9)
    m.writeb(dio_reg(2, 0x02), 0x03)  # P2.0 changes, P2.1 stays
    m.writeb(dio_reg(2, 0x02), 0x00)
    m.step(1000)
    m.writeb(dio_reg(2, 0x02), 0x02)
    m.writeb(dio_reg(2, 0x0A), 0x02)  # given to a module: not driven as a GPIO
    with open(m.led_path) as f:
        led = f.read()
    check(led == "1.500000 led on\n1.750000 led off\n1.750001 led on\n1.750001 led off\n",
           "LED file: %r" % led)


def row_unimplemented(m):
    m.readw(0x40000000)       # Timer_A0
    m.readl(0x40010000)       # PCM
    m.readl(0xE0043000)       # SYSCTL, on the private bus
    expect_log(m, r"peripherals: unimplemented device read.*offset 0x0+\b",
               r"PCM: unimplemented device read", r"SYSCTL: unimplemented device read")


def row_stop_after(m):
    m.step(0.5e9 - 1)
    check(m.proc.poll() is None, "stopped before stop-after")
    try:
        m.cmd("clock_step 2")
    except Failure:
        pass
    try:
        status = m.proc.wait(timeout=STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise Failure("QEMU still runs after stop-after")
    check(status == 0, "QEMU exited %d at stop-after" % status)


ROWS = [
    ("memory-map", "datasheet memory map; TI SRAM_CODE alias",
     "SRAM 64 KiB at 2000_0000h and 0100_0000h; flash 256 KiB; beyond: bus error",
     row_memory_map, ""),
    ("nvic", "datasheet interrupts; ARMv7-M NVIC",
     "ICTR = 1; ISER1 keeps IRQ 32..40; IPR keeps bits 7:5", row_nvic, ""),
    ("systick-mclk", "TRM CS CSCTL0/1; ARMv7-M SysTick CLKSOURCE",
     "1 ms = 3000 ticks at reset, 6000 after DCO 12 MHz with DIVM /2", row_systick_mclk, ""),
    ("cs-key", "TRM CS CSKEY", "CSKEY reads A596h; locked CSCTL0 write ignored, reported",
     row_cs_key, ""),
    ("wdt-reset-interval", "TRM WDT_A WDTIS; reset value 6904h",
     "reset at 2^15 SMCLK cycles (10.923 ms), not before", row_wdt_reset_interval, ""),
    ("wdt-hold-clear", "TRM WDT_A WDTCNTCL, WDTHOLD",
     "5A0Ch restarts the interval, 5A80h stops it; reads 69xxh", row_wdt_hold_and_clear, ""),
    ("wdt-smclk", "TRM WDT_A WDTSSEL; CS DIVS", "SMCLK / 2 doubles the interval to 21.845 ms",
     row_wdt_follows_smclk, ""),
    ("wdt-password", "TRM WDT_A password violation",
     "WDTCTL = 0080h resets the chip", row_wdt_password, ""),
    ("uart-swrst", "TRM eUSCI UCSWRST", "setting UCSWRST: IE = 0, IFG = TXIFG; held IE ignored",
     row_uart_swrst, ""),
    ("uart-held-rules", "TRM eUSCI UCSWRST, UCTXIFG", "config changed while released, TXBUF while held or "
     "full: each reported; UCSWRST clears the error flags", row_uart_held_rules, ""),
    ("uart-tx", "TRM eUSCI transmit, baud-rate generation",
     "TXIFG back a bit after the write; far end samples at 9.5 bits; back to back 3125 cycles apart",
     row_uart_tx_double_buffer, ""),
    ("uart-whole-frames", "TRM eUSCI transmit (back-to-back characters)",
     "the far end gets a back-to-back run when the line falls idle, in one piece",
     row_uart_whole_frames, ("", "-global", "msp432-eusci-uart.whole-frames=on")),
    ("uart-rx", "TRM eUSCI receive", "RXIFG at the chip's stop-bit sample; RXBUF read clears it",
     row_uart_rx, ""),
    ("uart-overrun", "TRM eUSCI UCOE", "far end holds 16 chars for an unread RXBUF, then UCOE | UCRXERR; read clears",
     row_uart_overrun, ""),
    ("uart-iv", "TRM eUSCI UCAxIV", "IV = highest enabled flag (2 RX, 4 TX), clears it",
     row_uart_iv, ""),
    ("uart-irq", "datasheet interrupts: eUSCI_A0 16, eUSCI_A2 18",
     "TXIE with TXIFG pends NVIC IRQ 16 and 18", row_uart_irq_lines, ""),
    ("uart-rate", "TRM baud-rate generation", "BRW 20 at 3 MHz = 9132 baud, reported as 4.9% off",
     row_uart_rate, ""),
    ("uart-peer-baud", "TRM baud-rate table (3 MHz, 115200)", "peer-baud=115200: BRW 1 quiet, BRW 19 reported",
     row_uart_peer_baud, ("", "-global", "msp432-eusci-uart.peer-baud=115200")),
    ("uart-rate-smclk", "TRM CS DIVS; eUSCI BRCLK", "SMCLK / 2: twice the character time; far end reads 80h FEh for 'x'",
     row_uart_rate_follows_smclk, ""),
    ("uart-pins", "TRM digital I/O PxSEL1:PxSEL0", "only SEL = 01 puts TXD/RXD on the line",
     row_uart_pins, ""),
    ("dio", "TRM digital I/O register map", "P1..P10 registers keep values; P7..P10 IE/IES/IFG/IV present",
     row_dio_registers, ""),
    ("dio-irq", "TRM digital I/O PxIE, PxIFG, PxIV; datasheet PORT1..6 = 35..40",
     "flag with IE pends IRQ 35/40; PxIV = 2(n+1) lowest first, clears", row_dio_irq, ""),
    ("bit-band", "datasheet memory map; ARMv7-M bit-banding",
     "byte write to 4200_0000h alias sets a P1OUT bit; SRAM alias at 2200_0000h", row_bitband, ""),
    ("ti-byte-access", "TI device description (byte halves); driverlib bit-band UCSWRST",
     "UCSWRST by bit-band byte, CTLW0/BRW/MCTLW/IFG/IE by byte: no log",
     row_ti_byte_access, ""),
    ("ti-cs-bitband", "TRM CS CSSTAT; driverlib bit-band polling",
     "CSSTAT ready bits read 1 through the alias; DIVS set by bit-band byte", row_ti_cs_bitband, ""),
    ("wdt-bytes", "TRM WDT_A: 16-bit WDTCTL, password violation",
     "byte reads give 04h and 69h; a byte write resets the chip", row_wdt_bytes, ""),
    ("uart-iv-write", "TRM eUSCI UCAxIV write", "a write (word or byte) clears every pending flag; "
     "only a low-byte read clears one", row_uart_iv_write, ""),
    ("dio-iv-access", "TRM digital I/O PxIV", "low-byte write clears the highest flag; high-byte read "
     "clears none", row_dio_iv_access, ""),
    ("dio-port-pairs", "TRM digital I/O: PA..PE halfword access; driverlib HWREG16",
     "PAOUT halfword write and read reach P1OUT and P2OUT", row_dio_port_pairs, ""),
    ("wdt-slow-clocks", "TRM WDT_A WDTSSEL; CS reset clocks (REFO 32.768 kHz, VLO 9.4 kHz)",
     "ACLK, VLOCLK and BCLK each time the interval; ACLK follows DIVA", row_wdt_slow_clocks, ""),
    ("wdt-intervals", "TRM WDT_A WDTIS", "each of the eight interval codes resets at its 2^n SMCLK cycles",
     row_wdt_intervals, ""),
    ("uart-two-stop-bits", "TRM eUSCI UCSPB", "8N2: the character is complete after 11 bits, not 10",
     row_uart_two_stop_bits, ""),
    ("uart-start-flag", "TRM eUSCI UCSTTIFG", "a received character sets UCSTTIFG as well as RXIFG",
     row_uart_start_flag, ""),
    ("uart-held-no-rx", "TRM eUSCI UCSWRST", "a module held in reset receives nothing: no RXIFG, not busy",
     row_uart_held_no_rx, ""),
    ("wdt-keeps-count", "TRM WDT_A WDTCNTCL", "a write without CNTCL keeps the count: reset still at 10.923 ms",
     row_wdt_interval_keeps_count, ""),
    ("cs-key-relock", "TRM CS CSKEY", "any value but 695Ah locks CS again", row_cs_key_relock, ""),
    ("dio-floating-selc", "TRM digital I/O PxIN, PxREN, PxSELC", "a floating input reads 0; PxSELC flips "
     "SEL0 and SEL1", row_dio_floating_and_selc, ""),
    ("dio-past-p10", "datasheet memory map: P1..P10 in 5 blocks", "offset A0h on is no port; logged",
     row_dio_past_p10, ""),
    ("rom", "datasheet memory map: ROM 32 KiB at 0200_0000h",
     "reads 0 and says its contents are not provided", row_rom, ""),
    ("cpuid", "TI device header __CM4_REV; ARMv7-M CPUID", "CPUID = 410FC241h (r0p1)", row_cpuid, ""),
    ("uart-brw20", "TRM baud-rate generation; 16x receiver sampling",
     "BRW 20: far end reads 55h; chip reads framing errors in a back-to-back reply",
     row_uart_brw20, ""),
    ("uart-ucos16-off", "TRM UCOS16; 16x receiver sampling",
     "UCOS16 off: far end reads garbage; chip sees a break, no RXIFG", row_uart_ucos16_off, ""),
    ("uart-rx-errors", "TRM UCFE, UCBRK, UCRXEIE, UCBRKIE", "peer at 4800: 01h a framing error, 00h a "
     "break; RXIFG only with the enables", row_uart_rx_errors, ("", "-global", "msp432-eusci-uart.peer-baud=4800")),
    ("led", "LaunchPad LED2 green on P2.1", "one line per P2.1 change, virtual time to 1 us",
     row_led, ""),
    ("unimplemented", "datasheet memory map", "other peripherals log under -d unimp",
     row_unimplemented, ""),
    ("stop-after", "machine property", "stop-after=0.5 exits 0 at 0.5 s virtual",
     row_stop_after, ",stop-after=0.5"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--qemu", required=True)
    # Under pytest: --case ROW, once per row
    ap.add_argument("cases", nargs="*", metavar="ROW", help="row names (default: all)")
    args = testlib.parse(ap)
    names = [r[0] for r in ROWS]
    for r in args.cases:
        if r not in names:
            ap.error("no row %r (rows: %s)" % (r, ", ".join(names)))
    failed = 0
    for name, source, wanted, fn, opts in ROWS:
        if args.cases and name not in args.cases:
            continue
        with tempfile.TemporaryDirectory(prefix="korvane-qtest-") as tmp:
            m = None
            try:
                opts, extra = (opts[0], opts[1:]) if isinstance(opts, tuple) else (opts, ())
                m = Machine(args.qemu, tmp, opts, extra)
                fn(m)
                result = "ok"
            except Failure as e:
                result = "FAIL: %s" % e
                failed += 1
            finally:
                if m:
                    m.stop()
        print("%-19s %-4s %s  [%s]" % (name, "ok" if result == "ok" else "FAIL", wanted, source))
        if result != "ok":
            print("    " + result)
    print("machine rows: %d failed" % failed)
    return 1 if failed else 0


def test_machine():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
