#!/usr/bin/python3
"""The QEMU side of the simulation-speed figure: the emulated MPS2-AN386
image and the MSP432 image (on our msp-exp432p401r machine) under
`-icount shift=4,sleep=off`, self-contained, side by side with the host
build over the same firmware time.

Self-contained here means nothing on the field bus (the image has no slave
of its own): the master's polls time out, it writes 0.0 once and then polls
back to back, each poll waiting out its 100 ms reply timeout. The host runs
the same firmware with --no-slave, so both simulate the same work. QEMU's
emulated clock with sleep=off jumps over the idle time, as the host's
virtual clock does.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import benchlib as b
import emulated

SECONDS = 300
HOST_REPEATS = 3


def host_argv():
    return [b.KORVANE, "--fast", "--no-slave", "--seconds", str(SECONDS)]


def msp432_row():
    """Firmware seconds per wall second of the MSP432 image on its machine."""
    title = "1. simulation speed, MSP432 image on QEMU's msp-exp432p401r (build/qemu), -icount %s, %d s, " \
            "nothing on the bus" % (emulated.ICOUNT, SECONDS)
    cmd = emulated.msp432_shown(SECONDS)
    for path, how in ((emulated.MSP432_QEMU, "scripts/build-qemu"),
                      (emulated.MSP432_ELF, "cmake --preset msp432 && cmake --build --preset msp432")):
        if not os.path.exists(path):
            return b.Row(title, "not measured: %s is not built" % b.rel(path), "", None, how), None
    work = tempfile.mkdtemp(prefix="korvane-qemu-")
    try:
        b.note("qemu_speed: %d firmware seconds of the MSP432 image ..." % SECONDS)
        wall, cpu, rc = b.timed_run(emulated.msp432_argv(work, SECONDS), timeout=200)
        with open(os.path.join(work, "console.txt"), errors="replace") as f:
            dumps = f.read().count("z is ")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if rc != 0 or dumps < SECONDS:
        return b.Row(title, "not measured: QEMU exited %d after %d dumps" % (rc, dumps), "", None, cmd), None
    return b.Row(title, "%.0f× real time (%.2f s wall, %.2f s CPU)" % (SECONDS / wall, wall, cpu),
                 "", None, cmd), SECONDS / wall


def main():
    b.require_korvane()
    if "--no-build" not in sys.argv:
        import footprint
        footprint.build_image("mps2-an386")
        footprint.build_image("msp432")
        subprocess.run([os.path.join(b.ROOT, "scripts", "build-qemu")], cwd=b.ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cmd = emulated.shown(SECONDS)
    if not emulated.qemu():
        b.emit([b.Row("1. simulation speed, emulated image under QEMU", "not measured: qemu-system-arm is missing",
                      "", None, "apt-get install qemu-system-arm")])
        return
    if not os.path.exists(emulated.ELF):
        b.emit([b.Row("1. simulation speed, emulated image under QEMU",
                      "not measured: %s is not built" % b.rel(emulated.ELF), "", None,
                      "cmake --preset mps2-an386 && cmake --build --preset mps2-an386")])
        return
    work = tempfile.mkdtemp(prefix="korvane-qemu-")
    try:
        b.note("qemu_speed: %d firmware seconds of the emulated image ..." % SECONDS)
        q_wall, q_cpu, rc = b.timed_run(emulated.argv(work, SECONDS), timeout=200)
        report = emulated.stack_report(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if rc != 0 or report is None:
        b.emit([b.Row("1. simulation speed, emulated image under QEMU",
                      "not measured: QEMU exited %d without the end-of-run report" % rc, "", None, cmd)])
        return
    hosts = [b.timed_run(host_argv()) for _ in range(HOST_REPEATS)]
    h_wall = min(h[0] for h in hosts)

    msp432, m_speed = msp432_row()

    q_speed = SECONDS / q_wall
    h_speed = SECONDS / h_wall
    versus = "%.0f× the emulated image" % (h_speed / q_speed)
    if m_speed:
        versus += ", %.0f× the MSP432 image" % (h_speed / m_speed)
    rows = [
        b.Row("1. simulation speed, emulated MPS2-AN386 image, QEMU -icount %s, %d s, nothing on the bus"
              % (emulated.ICOUNT, SECONDS),
              "%.0f× real time (%.2f s wall, %.2f s CPU)" % (q_speed, q_wall, q_cpu), "", None, cmd),
        msp432,
        b.Row("1. side by side: host --fast --no-slave over the same %d s" % SECONDS,
              "%s× real time (%.3f s wall, best of %d) = %s"
              % (format(int(h_speed), ","), h_wall, HOST_REPEATS, versus),
              "", None, b.command_text(host_argv(), "> /dev/null 2>&1")),
    ]
    b.emit(rows)


if __name__ == "__main__":
    main()
