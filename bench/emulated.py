"""Running the Cortex-M images under QEMU for a benchmark.

The mps2-an386 image on Debian's qemu-system-arm: the command line, and the
end-of-run report the image writes through semihosting when its --seconds
run ends ("korvane: run ended; stack bytes used: loop=452/2048 ...").
Serial ports as the image uses them: UART0 the console, UART1 the field bus,
UART2 the pin changes.

The MSP432 image, unchanged, on build/qemu/qemu-system-arm (scripts/build-qemu)
as the msp-exp432p401r machine: eUSCI_A0 the console, eUSCI_A2 the field
bus; the machine's stop-after ends the run at a virtual time.
"""

import os
import re
import shutil

import benchlib as b

ELF = os.path.join(b.ROOT, "build", "mps2-an386", "korvane.elf")
ICOUNT = "shift=4,sleep=off"
REPORT = re.compile(r"run ended; stack bytes used:((?: \S+=\d+/\d+)+)")


MSP432_ELF = os.path.join(b.ROOT, "build", "msp432", "korvane.elf")
MSP432_QEMU = os.path.join(b.ROOT, "build", "qemu", "qemu-system-arm")


def qemu():
    return shutil.which("qemu-system-arm")


def msp432_argv(work, seconds, bus="null"):
    return [MSP432_QEMU, "-M", "msp-exp432p401r,stop-after=%d" % seconds, "-icount", ICOUNT,
            "-display", "none", "-nodefaults",
            "-serial", "file:" + os.path.join(work, "console.txt"), "-serial", bus,
            "-kernel", MSP432_ELF]


def msp432_shown(seconds):
    cmd = msp432_argv(".", seconds)
    cmd[0] = b.rel(MSP432_QEMU)
    cmd[-1] = b.rel(MSP432_ELF)
    return b.command_text(cmd).replace("file:./", "file:")


def argv(work, seconds, bus="null", icount=True, image=ELF):
    cmd = [qemu() or "qemu-system-arm", "-M", "mps2-an386", "-display", "none", "-nodefaults",
           "-serial", "file:" + os.path.join(work, "console.txt"),
           "-serial", bus,
           "-serial", "file:" + os.path.join(work, "pins.txt"),
           "-chardev", "file,id=semihosting,path=" + os.path.join(work, "semihosting.txt"),
           "-semihosting-config",
           "enable=on,target=native,chardev=semihosting,arg=korvane,arg=--seconds,arg=%d" % seconds,
           "-kernel", image]
    if icount:
        cmd[1:1] = ["-icount", ICOUNT]
    return cmd


def shown(seconds, bus="null", icount=True):
    """The command as a reader would type it, with short file names."""
    cmd = argv(".", seconds, bus, icount)
    cmd[0] = "qemu-system-arm"
    return b.command_text(cmd).replace("file:./", "file:").replace("path=./", "path=")


def pin_changes(work):
    try:
        with open(os.path.join(work, "pins.txt"), errors="replace") as f:
            return f.read().count("led on")
    except FileNotFoundError:
        return 0


def stack_report(work):
    """{task: (used, size)} from the end-of-run report, or None."""
    try:
        with open(os.path.join(work, "semihosting.txt"), errors="replace") as f:
            m = REPORT.search(f.read())
    except FileNotFoundError:
        return None
    if not m:
        return None
    out = {}
    for item in m.group(1).split():
        name, figures = item.split("=")
        used, size = figures.split("/")
        out[name] = (int(used), int(size))
    return out
