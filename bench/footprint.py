#!/usr/bin/python3
"""Footprint: text, data and bss of the MSP432 image and of the emulated
MPS2-AN386 image (arm-none-eabi-size), flash = text + data and RAM = data +
bss against the goals; and the stack high-water mark of each task measured on
the emulated board (bench/stack_watermark.py).
"""

import os
import re
import shutil
import subprocess
import sys

import benchlib as b

IMAGES = [("msp432", os.path.join(b.ROOT, "build", "msp432", "korvane.elf")),
          ("mps2-an386", os.path.join(b.ROOT, "build", "mps2-an386", "korvane.elf"))]
GOAL_FLASH = 8 * 1024
GOAL_RAM = 6 * 1024


def build_image(preset):
    """Configures and builds a Cortex-M preset if the tree has it."""
    presets = subprocess.run(["cmake", "--list-presets"], cwd=b.ROOT, capture_output=True, text=True).stdout
    if '"%s"' % preset not in presets:
        return False
    for cmd in (["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset]):
        if subprocess.run(cmd, cwd=b.ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return False
    return True


def sizes(elf):
    out = subprocess.run(["arm-none-eabi-size", "-B", elf], check=True, capture_output=True, text=True).stdout
    text, data, bss = (int(x) for x in out.splitlines()[1].split()[:3])
    return text, data, bss


def stack_bytes(elf):
    """RAM reserved for stacks: the task stack pool, the idle task's stack
    and the handler-mode stack section, by symbol and section size."""
    total = 0
    nm = subprocess.run(["arm-none-eabi-nm", "-S", "-C", elf], capture_output=True, text=True).stdout
    for line in nm.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "bBdD" and re.search(r"(StackPool|IdleStack)$", parts[3]):
            total += int(parts[1], 16)
    sections = subprocess.run(["arm-none-eabi-size", "-A", elf], capture_output=True, text=True).stdout
    for line in sections.splitlines():
        parts = line.split()
        if parts and parts[0] == ".stack":
            total += int(parts[1])
    return total


def main():
    rows = []
    if not shutil.which("arm-none-eabi-size"):
        b.emit([b.Row("4. footprint", "not measured: arm-none-eabi-size is not installed", "", None,
                      "apt-get install binutils-arm-none-eabi")])
        return
    for preset, elf in IMAGES:
        cmd = "cmake --preset %s && cmake --build --preset %s && arm-none-eabi-size %s" % (preset, preset, b.rel(elf))
        if "--no-build" not in sys.argv:
            build_image(preset)
        if not os.path.exists(elf):
            rows.append(b.Row("4. footprint, %s image" % preset,
                              "not measured: %s is not built (no `%s` preset yet)" % (b.rel(elf), preset),
                              "flash < 8 KiB, RAM < 6 KiB", None, cmd))
            continue
        text, data, bss = sizes(elf)
        flash, ram = text + data, data + bss
        stacks = stack_bytes(elf)
        rows.append(b.Row("4. footprint, %s image" % preset,
                          "text %d, data %d, bss %d B: flash %.2f KiB, RAM %.2f KiB (%d B of it stacks)"
                          % (text, data, bss, flash / 1024, ram / 1024, stacks),
                          "flash < 8 KiB, RAM < 6 KiB", flash < GOAL_FLASH and ram < GOAL_RAM, cmd))
    try:
        import stack_watermark
        rows.extend(stack_watermark.rows())
    except ImportError:
        pass
    b.emit(rows)


if __name__ == "__main__":
    main()
