#!/usr/bin/python3
"""The QEMU side of the simulation-speed figure: the emulated MPS2-AN386
image under `-icount shift=4,sleep=off`, self-contained (its own slave in
the image), over the same firmware time as the host day run, as firmware
seconds per wall second.
"""

import os

import benchlib as b

ELF = os.path.join(b.ROOT, "build", "mps2-an386", "korvane.elf")


def main():
    cmd = "qemu-system-arm -M mps2-an386 -nographic -icount shift=4,sleep=off -kernel %s" % b.rel(ELF)
    if not os.path.exists(ELF):
        b.emit([b.Row("1. simulation speed, emulated MPS2-AN386 image under QEMU",
                      "not measured: %s is not built yet" % b.rel(ELF), "side by side with the host", None, cmd)])
        return


if __name__ == "__main__":
    main()
