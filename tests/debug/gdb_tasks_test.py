"""`korvane tasks` under gdb in batch mode, stopped at two breakpoints: one
in the master's CRC (the loop task running) and one at the console task's
loop. Each listing must hold every kernel task once, with its priority, a
state, exactly one task running (the one at the breakpoint), saved PCs that
fall inside named functions, stack use within each stack (for the running
task, down to its stack pointer at least), and a blocked task saying what it
waits on. `korvane tasks bt` at each stop must give every task a backtrace:
the running one from the breakpoint down through its task function, a
switched-out one from its saved PC down through its own, and the program's
registers must be as they were after it.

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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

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
REGISTERS = 'python print("==regs", int(gdb.parse_and_eval("$pc")), int(gdb.parse_and_eval("$sp")))'
BACKTRACES = """echo ==bt {stop}\\n
{registers}
korvane tasks bt
{registers}
echo ==end bt\\n"""
GDB_SCRIPT = """\
set pagination off
set confirm off
break ModRTU_CRC
{start}
echo ==stop loop\\n
korvane tasks
{where_sp}
{bt_loop}
delete
break SerialLoop
continue
echo ==stop SerialLoop\\n
korvane tasks
{where_sp}
{bt_serial}
kill
"""
# The function each task runs, which its backtrace must pass through.
TASK_FUNCTIONS = {"loop": "loop", "SerialLoop": "SerialLoop", "idle": "idleMain"}
TASK_HEADER = re.compile(r'^(\* )?Task (\d+) "(\S+)" \((Ready|Running|Blocked), priority (\d+)\):$')
FRAME = re.compile(r"^#(\d+)\s+(0x[0-9a-f]+) in (.+?) \(\)(?: at (\S+):(\d+))?$")
ROW = re.compile(r"^(\S+)\s+(\d+)\s+(Ready|Running|Blocked)\s+(.+?)\s+(0x[0-9a-f]+ .+?)\s+(\d+)/(\d+) B \(\d+%\)$")

failures = testlib.Failures()
fail = failures.fail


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
        elif line.startswith("==bt "):
            current = None  # the listing korvane tasks bt repeats is checked with its backtraces
        elif current and line.startswith("==sp "):
            sps[current] = tuple(int(v) for v in line.split()[1:3])
        elif current and ROW.match(line.rstrip()):
            found[current].append(ROW.match(line.rstrip()).groups())
    return found, sps


def gdb_script(start):
    return GDB_SCRIPT.format(start=start, where_sp=WHERE_SP,
                             bt_loop=BACKTRACES.format(stop="loop", registers=REGISTERS),
                             bt_serial=BACKTRACES.format(stop="SerialLoop", registers=REGISTERS))


def backtraces(output):
    """{stop: ({task: (running?, [(pc, function)])}, [registers before, after])}."""
    found = {}
    stop = task = None
    for line in output.splitlines():
        line = line.rstrip()
        if line.startswith("==bt "):
            stop = line.split(" ", 1)[1]
            found[stop] = ({}, [])
            task = None
        elif line == "==end bt":
            stop = None
        elif stop is None:
            continue
        elif line.startswith("==regs "):
            found[stop][1].append(tuple(int(v) for v in line.split()[1:3]))
        elif TASK_HEADER.match(line):
            m = TASK_HEADER.match(line)
            task = m.group(3)
            found[stop][0][task] = (bool(m.group(1)), [])
        elif task and FRAME.match(line):
            m = FRAME.match(line)
            found[stop][0][task][1].append((int(m.group(2), 16), m.group(3)))
    return found


def check_backtraces(output, expected_tasks):
    stops, _ = listings(output)
    traces = backtraces(output)
    breakpoints = {"loop": "ModRTU_CRC", "SerialLoop": "SerialLoop"}
    for stop, at in breakpoints.items():
        if stop not in traces:
            fail(f"at {stop}: no korvane tasks bt output")
            continue
        tasks, registers = traces[stop]
        if sorted(tasks) != sorted(expected_tasks):
            fail(f"at {stop}: backtraces for {sorted(tasks)}, expected {sorted(expected_tasks)}")
        if len(registers) != 2 or registers[0] != registers[1]:
            fail(f"at {stop}: pc and sp before and after the backtraces: {registers}")
        rows = {r[0]: r for r in stops.get(stop, [])}
        for name, (running, frames) in tasks.items():
            if not frames:
                fail(f"at {stop}: {name}'s backtrace has no frames")
                continue
            functions = [f for _, f in frames]
            if running != (name == stop):
                fail(f"at {stop}: {name} marked {'running' if running else 'not running'}")
            if running and at not in functions[0]:
                fail(f"at {stop}: the running task's frame #0 is {functions[0]}, not the breakpoint's {at}")
            row = rows.get(name)
            if row and not running:
                saved_pc = int(row[4].split(" ", 1)[0], 16)
                if frames[0][0] != saved_pc:
                    fail(f"at {stop}: {name}'s frame #0 at {frames[0][0]:#x}, its saved pc {saved_pc:#x}")
            started = not (row and "(not started)" in row[4])
            if started and not any(f.split("(")[0] == TASK_FUNCTIONS[name] for f in functions):
                fail(f"at {stop}: {name}'s backtrace {functions} does not pass through {TASK_FUNCTIONS[name]}")
    if not any(not running and len(frames) > 1 for tasks, _ in traces.values()
               for running, frames in tasks.values()):
        fail("no switched-out task was unwound past its saved pc")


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
    ap.add_argument("platform", choices=["host", "emulator"], help="under pytest: --platform")
    ap.add_argument("--korvane")
    ap.add_argument("--session")
    ap.add_argument("--qemu")
    ap.add_argument("--machine", choices=sorted(MACHINE_ARGS), default="mps2-an386")
    ap.add_argument("--image")
    ap.add_argument("--extension", required=True)
    args = testlib.parse(ap)

    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "tasks.gdb")
        if args.platform == "host":
            with open(script, "w") as f:
                f.write(gdb_script("run"))
            out = run_bounded(["gdb-multiarch", "-q", "-batch", "-x", args.extension, "-x", script,
                               "--args", args.korvane, "--fast", "--seconds", "5"])
            expected = ["loop", "SerialLoop"]
        else:
            with open(script, "w") as f:
                f.write(gdb_script("continue"))
            port = free_port()
            pidfile = os.path.join(work, "qemu.pid")
            qemu = [args.qemu, *MACHINE_ARGS[args.machine], "-display", "none", "-nodefaults",
                    "-pidfile", pidfile, "-kernel", args.image, "-S", "-gdb", f"tcp:127.0.0.1:{port}"]
            out = run_bounded([args.session, str(port), args.image, "-batch", "-x", script, "--", *qemu], pidfile)
            expected = ["loop", "SerialLoop", "idle"]
    print(out)
    check(out, expected)
    check_backtraces(out, expected)
    failures.end()
    print(f"korvane tasks: {len(expected)} tasks listed and unwound correctly at both breakpoints")


def test_gdb_tasks():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
