"""`korvane tasks` under gdb in batch mode, stopped at two breakpoints: one
in the master's CRC (the loop task running) and one at the console task's
loop. Each listing must hold every kernel task once, with its priority, a
state, exactly one task running (the one at the breakpoint), saved PCs that
fall inside named functions, stack use within each stack (for the running
task, down to its stack pointer at least), and a blocked task saying what it
waits on.

  gdb_tasks_test.py host --korvane EXE
  gdb_tasks_test.py emulator --session tools/gdb/session --qemu QEMU --machine M --image ELF

The emulator case goes through the debug target's own session script:
QEMU halted at reset (-S) with its gdb server on a free local port; the
script stops QEMU by its PID when gdb ends, and so does this test should
anything be left running.
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

DEADLINE_S = 90
# Each machine with its UARTs (and LED) going nowhere, and its own way of
# ending the run after 30 s of firmware time should gdb never stop it.
MACHINE_ARGS = {
    "mps2-an386": ["-M", "mps2-an386", "-serial", "null", "-serial", "null", "-serial", "null",
                   "-semihosting-config", "enable=on,target=native,arg=korvane,arg=--seconds,arg=30"],
    "msp-exp432p401r": ["-M", "msp-exp432p401r,stop-after=30", "-serial", "null", "-serial", "null",
                        "-chardev", "null,id=led"],
}
# The stack pointer now and the running task's stack base, read apart from
# the listing: the running task's stack use must reach down to its SP.
WHERE_SP = ('python print("==sp", int(gdb.parse_and_eval("$sp")), '
            'int(_static(KERNEL_CURRENT, "kernel::Task *")["context"]["stackBase"]))')
GDB_SCRIPT = """\
set pagination off
set confirm off
break ModRTU_CRC
{start}
echo ==stop loop\\n
korvane tasks
{where_sp}
delete
break SerialLoop
continue
echo ==stop SerialLoop\\n
korvane tasks
{where_sp}
kill
"""
ROW = re.compile(r"^(\S+)\s+(\d+)\s+(Ready|Running|Blocked)\s+(.+?)\s+(0x[0-9a-f]+ .+?)\s+(\d+)/(\d+) B \(\d+%\)$")

failures = []


def fail(what):
    failures.append(what)
    print("FAIL", what)


def free_port():
    # The kernel's choice; should another program take it before QEMU
    # does, QEMU exits and the test fails with its message.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_bounded(cmd, pidfile=None):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGTERM)
        out, _ = p.communicate(timeout=10)
        fail(f"gdb still running after {DEADLINE_S} s")
    finally:
        if pidfile and os.path.exists(pidfile):
            try:
                os.kill(int(open(pidfile).read().strip()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    return out.decode(errors="replace")


def listings(output):
    """({stop name: [row tuples]}, {stop name: (sp, stack base)}) from the
    echo markers onwards."""
    found = {}
    sps = {}
    current = None
    for line in output.splitlines():
        if line.startswith("==stop "):
            current = line.split(" ", 1)[1]
            found[current] = []
        elif current and line.startswith("==sp "):
            sps[current] = tuple(int(v) for v in line.split()[1:3])
        elif current and ROW.match(line.rstrip()):
            found[current].append(ROW.match(line.rstrip()).groups())
    return found, sps


def check(output, expected_tasks):
    stops, sps = listings(output)
    for stop in ("loop", "SerialLoop"):
        rows = stops.get(stop)
        if not rows:
            fail(f"no task listing at the {stop} breakpoint")
            continue
        names = [r[0] for r in rows]
        if sorted(names) != sorted(expected_tasks):
            fail(f"at {stop}: tasks {names}, expected {expected_tasks}")
        running = [r[0] for r in rows if r[2] == "Running"]
        if running != [stop]:
            fail(f"at {stop}: running {running}")
        for name, priority, state, waits, pc, used, size in rows:
            if not pc.split(" ", 1)[1].strip() or re.fullmatch(r"0x[0-9a-f]+", pc.split(" ", 1)[1]):
                fail(f"at {stop}: {name}'s pc {pc} is in no function")
            if not 0 < int(used) <= int(size):
                fail(f"at {stop}: {name} used {used} of {size} B")
            if (state == "Blocked") != (waits != "-"):
                fail(f"at {stop}: {name} is {state} but waits on {waits!r}")
        where = next(r[4] for r in rows if r[0] == stop)
        if "(now)" not in where:
            fail(f"at {stop}: the running task's pc is not where it stopped: {where}")
        used, size = next((int(r[5]), int(r[6])) for r in rows if r[0] == stop)
        if stop not in sps:
            fail(f"at {stop}: no stack pointer printed")
        else:
            sp, base = sps[stop]
            if not base <= sp <= base + size:
                fail(f"at {stop}: sp {sp:#x} outside the running task's stack at {base:#x}")
            elif used < base + size - sp:
                fail(f"at {stop}: the running task's use {used} B stops short of its sp, {base + size - sp} B down")
    loop_pc = next((r[4] for r in stops.get("loop", []) if r[0] == "loop"), "")
    if "ModRTU_CRC" not in loop_pc:
        fail(f"at the CRC breakpoint the loop task is at {loop_pc!r}")
    if not any(r[2] == "Blocked" for rows in stops.values() for r in rows):
        fail("no blocked task at either stop: nothing shown waiting")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("platform", choices=["host", "emulator"])
    ap.add_argument("--korvane")
    ap.add_argument("--session")
    ap.add_argument("--qemu")
    ap.add_argument("--machine", choices=sorted(MACHINE_ARGS), default="mps2-an386")
    ap.add_argument("--image")
    ap.add_argument("--extension", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "tasks.gdb")
        if args.platform == "host":
            with open(script, "w") as f:
                f.write(GDB_SCRIPT.format(start="run", where_sp=WHERE_SP))
            out = run_bounded(["gdb-multiarch", "-q", "-batch", "-x", args.extension, "-x", script,
                               "--args", args.korvane, "--fast", "--seconds", "5"])
            expected = ["loop", "SerialLoop"]
        else:
            with open(script, "w") as f:
                f.write(GDB_SCRIPT.format(start="continue", where_sp=WHERE_SP))
            port = free_port()
            pidfile = os.path.join(work, "qemu.pid")
            qemu = [args.qemu, *MACHINE_ARGS[args.machine], "-display", "none", "-nodefaults",
                    "-pidfile", pidfile, "-kernel", args.image, "-S", "-gdb", f"tcp:127.0.0.1:{port}"]
            out = run_bounded([args.session, str(port), args.image, "-batch", "-x", script, "--", *qemu], pidfile)
            expected = ["loop", "SerialLoop", "idle"]
    print(out)
    check(out, expected)
    if failures:
        return 1
    print(f"korvane tasks: {len(expected)} tasks listed correctly at both breakpoints")
    return 0


if __name__ == "__main__":
    sys.exit(main())
