#!/usr/bin/env python3
"""Builds deliberately broken variants of the MSP432 image and shows that
QEMU's msp-exp432p401r machine gives each away.

  broken_images.py --qemu build/qemu/qemu-system-arm [--keep DIR] [VARIANT ...]

Each variant is one edit of the sources, applied to a copy of the tracked
tree in a temporary directory and built with the msp432 preset there; the
repository is not touched. Every image, the unbroken one first, runs for
3 s of virtual time under -icount with nothing answering on the bus, with
-d guest_errors,unimp. The unbroken image must log nothing and print its
six dumps; a variant passes when its run shows what the table says gives it
away (a line of QEMU's log, or what reaches the console or the bus) and the
unbroken image's run does not.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_SECONDS = 3
BUILD_TIMEOUT_S = 240
RUN_TIMEOUT_S = 60

# name: (file, old text, new text, what gives it away: (output, regex)), the
# output being QEMU's "log", the "console" (eUSCI_A0) or the "bus" (eUSCI_A2)
VARIANTS = {
    "watchdog-running": (
        "platform/msp432/board_reset.h",
        "inline void resetEarly() { *reinterpret_cast<volatile uint16_t*>(kWdtCtlAddress) = kWdtPassword | kWdtHold; }",
        "inline void resetEarly() {}",
        ("log", r"msp432-wdt-a: watchdog interval expired: the chip resets")),
    "brw-20": (
        "platform/msp432/eusci_uart.cpp",
        "{9600, 19, 0x5581},",
        "{9600, 20, 0x5581},",
        ("log", r"eUSCI_A[02]: programmed rate 9132\.4 baud \(BRW 20.*-4\.9% from the line's 9600 baud")),
    "a2-vector-slot": (
        "platform/msp432/vectors.cpp",
        "v.handlers[msp432::eusci::kA2Irq] = EUSCIA2_IRQHandler;",
        "v.handlers[msp432::eusci::kA2Irq + 1] = EUSCIA2_IRQHandler;",
        # IRQ 18 arrives in vector 34, left to Default_Handler: the first
        # poll's TXIE halts the core before a byte leaves or the console opens.
        ("bus", r"\A\Z")),
    "p3-left-gpio": (
        "platform/msp432/eusci_uart.cpp",
        "  mmio::set8(dio::reg(w.port, dio::kSel0), both);",
        "  if (index == 0) mmio::set8(dio::reg(w.port, dio::kSel0), both);",
        ("log", r"eUSCI_A2: transmits 0x01 but its TXD pin is not given to it")),
    "stack-outside-sram": (
        "platform/msp432/msp432p401r.ld",
        "RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K",
        "RAM   (rwx) : ORIGIN = 0x1FFFFE00, LENGTH = 64K",
        ("log", r"msp432p401r: 4-byte write of reserved address 0x1ffff")),
}


class Failure(Exception):
    pass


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
    ap.add_argument("variants", nargs="*")
    args = ap.parse_args()
    for v in args.variants:
        if v not in VARIANTS:
            ap.error("no variant %r (variants: %s)" % (v, ", ".join(VARIANTS)))
    chosen = args.variants or list(VARIANTS)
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
                # Two dumps a second, the first at 0, and nothing logged
                ok = results[name]["status"] == 0 and results[name]["log"] == "" and \
                    "korvane: halted" not in results[name]["console"] and \
                    results[name]["console"].count("z is ") == 2 * RUN_SECONDS
            else:
                where, pattern = VARIANTS[name][3]
                ok = re.search(pattern, results[name][where]) is not None and \
                    shipped is not None and re.search(pattern, shipped[where]) is None
            failed += 0 if ok else 1
            print("%-19s %-6s %s" % (name, "caught" if ok and name != "as-shipped" else
                                     "clean" if ok else "FAIL", summary(results[name])))
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    print("broken images: %d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
