#!/usr/bin/python3
"""The QEMU side of the simulation-speed figure: the emulated MPS2-AN386
image under `-icount shift=4,sleep=off`, self-contained, side by side with
the host build over the same firmware time.

Self-contained here means nothing on the field bus (the image has no slave
of its own): the master's polls time out, it writes 0.0 once and then polls
back to back, each poll waiting out its 100 ms reply timeout. The host runs
the same firmware with --no-slave, so both simulate the same work. QEMU's
emulated clock with sleep=off jumps over the idle time, as the host's
virtual clock does.
"""

import os
import shutil
import sys
import tempfile

import benchlib as b
import emulated

SECONDS = 300
HOST_REPEATS = 3


def host_argv():
    return [b.KORVANE, "--fast", "--no-slave", "--seconds", str(SECONDS)]


def main():
    b.require_korvane()
    if "--no-build" not in sys.argv:
        import footprint
        footprint.build_image("mps2-an386")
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

    q_speed = SECONDS / q_wall
    h_speed = SECONDS / h_wall
    rows = [
        b.Row("1. simulation speed, emulated MPS2-AN386 image, QEMU -icount %s, %d s, nothing on the bus"
              % (emulated.ICOUNT, SECONDS),
              "%.0f× real time (%.2f s wall, %.2f s CPU)" % (q_speed, q_wall, q_cpu), "", None, cmd),
        b.Row("1. side by side: host --fast --no-slave over the same %d s" % SECONDS,
              "%s× real time (%.3f s wall, best of %d) = %.0f× the emulated image"
              % (format(int(h_speed), ","), h_wall, HOST_REPEATS, h_speed / q_speed),
              "", None, b.command_text(host_argv(), "> /dev/null 2>&1")),
    ]
    b.emit(rows)


if __name__ == "__main__":
    main()
