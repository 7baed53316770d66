#!/usr/bin/env python3
"""Builds deliberately broken variants of the MSP432 image and shows that
QEMU's msp-exp432p401r machine gives each away.

  broken_images.py --qemu build/qemu/qemu-system-arm [--keep DIR] [VARIANT ...]

Each variant is one edit of the sources, applied to a copy of the tracked
tree in a temporary directory and built with the msp432 preset there; the
repository is not touched. Every image, the unbroken one first, runs for
3 s of virtual time under -icount with nothing answering on the bus, with
-d guest_errors,unimp. The bus and the console are files holding what a
9600-baud far end samples from each line. The unbroken image must log
nothing, put its coil polls on the bus and print its six dumps; a variant
passes when its run shows every sign the table gives for it (on the bus,
the console, or in QEMU's log) and the unbroken image's run shows none.

The signs are what the chip would show where it would show anything: a
board brought up with a wrong clock or divisor, a pin left on another
function, a mishandled watchdog or interrupt flag sends nothing or garbage
on its lines. A fault only a far end that answers could reveal (the chip's
own receiver reading the replies wrong) is judged by the log alone.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402
from testlib import Failure  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_SECONDS = 3
BUILD_TIMEOUT_S = 240
RUN_TIMEOUT_S = 60

POLL = "\x01\x01\x00\x00\x00\x01\xfd\xca"


def sign_log(pattern):
    return ("log: " + pattern, lambda r: re.search(pattern, r["log"]) is not None)


# What a run can show. Each is (what it says, test on the run's outputs).
NO_POLL_ON_BUS = ("no coil poll on the bus", lambda r: POLL not in r["bus"])
BUS_SILENT = ("nothing on the bus", lambda r: r["bus"] == "")
NO_DUMP = ("no whole dump on the console", lambda r: "High CRC is " not in r["console"])
CONSOLE_SILENT = ("nothing on the console", lambda r: r["console"] == "")
SLOW_DUMPS = ("fewer dumps than two a second", lambda r: r["console"].count("z is ") < 2 * RUN_SECONDS - 1)

WDT_HOLD_LINE = ("inline void resetEarly() { *reinterpret_cast<volatile uint16_t*>(kWdtCtlAddress) = "
                 "kWdtPassword | kWdtHold; }")

# name: (file, old text, new text, signs that give it away)
VARIANTS = {
    # ---- watchdog handling ----
    "watchdog-running": (
        "platform/msp432/board_reset.h", WDT_HOLD_LINE, "inline void resetEarly() {}",
        # Reset every 10.9 ms: no dump line gets out whole
        [NO_DUMP, sign_log(r"msp432-wdt-a: watchdog interval expired: the chip resets")]),
    "watchdog-byte-stop": (
        "platform/msp432/board_reset.h", WDT_HOLD_LINE,
        "inline void resetEarly() { *reinterpret_cast<volatile uint8_t*>(kWdtCtlAddress) = 0x80; }",
        # WDTHOLD written as a byte: no password, so the chip resets at once
        [CONSOLE_SILENT, BUS_SILENT, sign_log(r"msp432-wdt-a: byte write of 0x80 to WDTCTL")]),
    # ---- clock and divisor mistakes ----
    "brw-20": (
        "platform/msp432/eusci_uart.cpp", "{9600, 19, 0x5581},", "{9600, 20, 0x5581},",
        # -4.9%: a 9600-baud far end still reads the chip's characters (its
        # stop-bit sample lands at 9.04 of the chip's bits); only the chip's
        # receiver fails, on replies, and nothing answers here.
        [sign_log(r"eUSCI_A[02]: programmed rate 9132\.4 baud \(BRW 20.*-4\.9% from the line's 9600 baud")]),
    "ucos16-off": (
        "platform/msp432/eusci_uart.cpp", "{9600, 19, 0x5581},", "{9600, 19, 0x5580},",
        # 19.5 cycles a bit: 16 times too fast for the far end
        [NO_POLL_ON_BUS, NO_DUMP, sign_log(r"programmed rate 153846\.2 baud")]),
    "divisor-for-12mhz": (
        "platform/msp432/eusci_uart.cpp", "{9600, 19, 0x5581},", "{9600, 78, 0x0021},",
        # TI's 12 MHz row on a chip left at 3 MHz: 2400 baud
        [NO_POLL_ON_BUS, NO_DUMP, sign_log(r"programmed rate 2400\.0 baud")]),
    "smclk-half": (
        "platform/msp432/board_reset.h", WDT_HOLD_LINE,
        WDT_HOLD_LINE[:-2] + " *reinterpret_cast<volatile uint32_t*>(0x40010400) = 0x695A; "
        "*reinterpret_cast<volatile uint32_t*>(0x40010408) |= 0x10000000; "
        "*reinterpret_cast<volatile uint32_t*>(0x40010400) = 0; }",
        # DIVS /2 (the 48 MHz recipe's SMCLK divider) with the 3 MHz divisors
        [NO_POLL_ON_BUS, NO_DUMP, sign_log(r"programmed rate 4800\.0 baud")]),
    "core-clock-12mhz": (
        "platform/msp432/board_config.h", "constexpr uint32_t kCoreClockHz = 3000000;",
        "constexpr uint32_t kCoreClockHz = 12000000;",
        # SysTick counted as 12 MHz on a 3 MHz MCLK: firmware time runs 4x slow
        [SLOW_DUMPS]),
    # ---- pin functions ----
    "p3-left-gpio": (
        "platform/msp432/eusci_uart.cpp",
        "  mmio::set8(dio::reg(w.port, dio::kSel0), both);",
        "  if (index == 0) mmio::set8(dio::reg(w.port, dio::kSel0), both);",
        [BUS_SILENT, sign_log(r"eUSCI_A2: transmits 0x01 but its TXD pin is not given to it")]),
    "pins-secondary": (
        "platform/msp432/eusci_uart.cpp",
        "  mmio::set8(dio::reg(w.port, dio::kSel0), both);\n  mmio::clear8(dio::reg(w.port, dio::kSel1), both);",
        "  mmio::set8(dio::reg(w.port, dio::kSel1), both);\n  mmio::clear8(dio::reg(w.port, dio::kSel0), both);",
        # SEL1:SEL0 = 10: the secondary function, not the UART
        [BUS_SILENT, CONSOLE_SILENT]),
    # ---- interrupt flag handling ----
    "a2-vector-slot": (
        "platform/msp432/vectors.cpp",
        "v.handlers[msp432::eusci::kA2Irq] = EUSCIA2_IRQHandler;",
        "v.handlers[msp432::eusci::kA2Irq + 1] = EUSCIA2_IRQHandler;",
        # IRQ 18 arrives in vector 34, left to Default_Handler: the first
        # poll's TXIE halts the core before a byte leaves or the console opens.
        [BUS_SILENT]),
    "ifg-cleared-whole": (
        "platform/msp432/eusci_uart.cpp",
        "  mmio::clear16(reg(index, kIfg), kRxIfg);",
        "  mmio::write16(reg(index, kIfg), 0);",
        # "Clear the stale flags" clears TXIFG too, which only a character
        # moving to the shift register sets again: nothing is ever sent.
        [BUS_SILENT, CONSOLE_SILENT]),
    "iv-write-ack": (
        "platform/msp432/eusci_uart.cpp",
        "  const uint16_t ifg = mmio::read16(reg(index, kIfg));",
        "  const uint16_t ifg = mmio::read16(reg(index, kIfg));\n  mmio::write16(reg(index, kIv), 0);",
        # Writing UCAxIV to acknowledge clears every pending flag, TXIFG
        # among them, while the handler goes on to write TXBUF from the
        # flags it read first: it overwrites a character still waiting.
        [sign_log(r"TXBUF written while full \(UCTXIFG = 0\); the waiting character is lost")]),
    # ---- memory ----
    "stack-outside-sram": (
        "platform/msp432/msp432p401r.ld",
        "RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K",
        "RAM   (rwx) : ORIGIN = 0x1FFFFE00, LENGTH = 64K",
        # The first push faults, and so does the fault's: the core locks up
        [BUS_SILENT, CONSOLE_SILENT, sign_log(r"msp432p401r: 4-byte write of reserved address 0x1ffff")]),
}


def copy_tree(dest):
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                           stdout=subprocess.PIPE).stdout.split(b"\0")
    for f in files:
        if not f:
            continue
        rel = f.decode()
        src = os.path.join(ROOT, rel)
        if not os.path.isfile(src):
            continue
        os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, rel))


def build(tree, name, edit):
    if edit:
        path, old, new = edit
        full = os.path.join(tree, path)
        with open(full) as f:
            text = f.read()
        if old not in text:
            raise Failure("%s: %s no longer holds %r" % (name, path, old))
        with open(full, "w") as f:
            f.write(text.replace(old, new, 1))
    for step in (["cmake", "--preset", "msp432"], ["cmake", "--build", "--preset", "msp432"]):
        proc = subprocess.run(step, cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=BUILD_TIMEOUT_S)
        if proc.returncode != 0:
            raise Failure("%s: %s failed: %s" % (name, " ".join(step), proc.stdout.decode()[-800:]))
    return os.path.join(tree, "build", "msp432", "korvane.elf")


def run(qemu, image, workdir):
    console = os.path.join(workdir, "console.txt")
    bus = os.path.join(workdir, "bus.txt")
    log = os.path.join(workdir, "qemu.log")
    cmd = [qemu, "-M", "msp-exp432p401r,stop-after=%d" % RUN_SECONDS, "-display", "none", "-nodefaults",
           "-icount", "shift=4,sleep=off", "-serial", "file:" + console, "-serial", "file:" + bus,
           "-d", "guest_errors,unimp", "-D", log, "-kernel", image]
    started = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT_S)
    wall = time.monotonic() - started
    out = {}
    for key, path in (("console", console), ("bus", bus), ("log", log)):
        try:
            with open(path, newline="", encoding="latin-1") as f:
                out[key] = f.read()
        except FileNotFoundError:
            out[key] = ""
    out["status"] = proc.returncode
    out["qemu"] = proc.stdout.decode(errors="replace")
    out["wall"] = wall
    return out


def summary(result):
    lines = [l for l in result["log"].splitlines() if l.strip()]
    first = lines[0] if lines else "nothing logged"
    halted = re.search(r"korvane: halted: [^\r\n]*", result["console"])
    dumps = result["console"].count("z is ")
    text = "exit %d; %d log lines, first: %s; %d dumps; %d bus bytes%s" % (
        result["status"], len(lines), first, dumps, len(result["bus"]),
        "; console: " + halted.group(0) if halted else "")
    said = [l for l in result["qemu"].splitlines() if l.strip()]
    if said:
        fatal = [l for l in said if "fatal" in l]
        text += "; QEMU said: " + (fatal or said)[0]
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--keep", help="build the variants here and leave them")
    # Under pytest: --case VARIANT, once per variant
    ap.add_argument("cases", nargs="*", metavar="VARIANT")
    args = testlib.parse(ap)
    for v in args.cases:
        if v not in VARIANTS:
            ap.error("no variant %r (variants: %s)" % (v, ", ".join(VARIANTS)))
    chosen = args.cases or list(VARIANTS)
    base = args.keep or tempfile.mkdtemp(prefix="korvane-broken-")
    failed = 0
    try:
        results = {}
        for name in ["as-shipped"] + chosen:
            tree = os.path.join(base, name)
            shutil.rmtree(tree, ignore_errors=True)
            copy_tree(tree)
            try:
                edit = VARIANTS[name][:3] if name in VARIANTS else None
                image = build(tree, name, edit)
                results[name] = run(args.qemu, image, tree)
            except (Failure, subprocess.TimeoutExpired) as e:
                print("%-19s FAIL %s" % (name, e))
                failed += 1
                continue
            shipped = results.get("as-shipped")
            if name == "as-shipped":
                # Two dumps a second, the first at 0, polls on the bus, and
                # nothing logged
                r = results[name]
                ok = r["status"] == 0 and r["log"] == "" and "korvane: halted" not in r["console"] and \
                    r["console"].count("z is ") == 2 * RUN_SECONDS and POLL in r["bus"]
                shown = []
            else:
                signs = VARIANTS[name][3]
                shown = [what for what, test in signs if test(results[name])]
                ok = shipped is not None and len(shown) == len(signs) and \
                    not any(test(shipped) for _, test in signs)
            failed += 0 if ok else 1
            print("%-19s %-6s %s%s" % (name, "caught" if ok and name != "as-shipped" else
                                       "clean" if ok else "FAIL", summary(results[name]),
                                       "; shows: " + ", ".join(shown) if shown else ""))
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    print("broken images: %d failed" % failed)
    return 1 if failed else 0


def test_broken_images():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
