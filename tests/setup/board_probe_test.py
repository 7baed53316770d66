"""The board path with no board: tools/probe says in one line what is
missing (no probe attached; the udev rule or the group that would open it)
and exits non-zero; tools/gdb/session gives up at once when its gdb server
exits before listening, and never starts gdb then; with a server that
listens, gdb is started connected to it and the server is stopped after.

USB devices are a made-up sysfs tree (KORVANE_USB_DEVICES, KORVANE_USB_NODES);
gdb-multiarch is a stand-in on PATH that logs its arguments. The cases
where the device node is not writable run as user nobody (setpriv) when
this runs as root, where every node is writable.

Usage: board_probe_test.py TOOLS_DIR SCRATCH_DIR
"""

import grp
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 15
XDS110 = ["0451:bef3", "XDS110 probe"]
NOBODY = 65534
FAKE_GDB = """#!/bin/sh
printf '%s\\n' "$@" > "$FAKE_GDB_LOG"
"""

failures = testlib.Failures()
fail = failures.fail


def usb_tree(root, devices):
    """A sysfs-like folder with each (vid, pid, bus, dev) and its node, made
    with the node's group and mode."""
    shutil.rmtree(root, ignore_errors=True)
    sysfs = os.path.join(root, "sys")
    nodes = os.path.join(root, "dev")
    os.makedirs(sysfs)
    os.makedirs(nodes)
    for i, (vid, pid, bus, dev, group, mode) in enumerate(devices):
        d = os.path.join(sysfs, f"1-{i + 1}")
        os.makedirs(d)
        for name, value in (("idVendor", vid), ("idProduct", pid), ("busnum", str(bus)), ("devnum", str(dev))):
            with open(os.path.join(d, name), "w") as f:
                f.write(value + "\n")
        node = os.path.join(nodes, f"{bus:03d}", f"{dev:03d}")
        os.makedirs(os.path.dirname(node), exist_ok=True)
        open(node, "w").close()
        if os.geteuid() == 0:
            os.chown(node, 0, grp.getgrnam(group).gr_gid)
        os.chmod(node, mode)
    for dirpath, _, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
    return sysfs, nodes


def run_probe(tools, scratch, devices, as_nobody):
    sysfs, nodes = usb_tree(os.path.join(scratch, "usb"), devices)
    env = dict(os.environ, KORVANE_USB_DEVICES=sysfs, KORVANE_USB_NODES=nodes)
    cmd = [os.path.join(tools, "probe"), *XDS110]
    if as_nobody:
        cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=DEADLINE_S, cwd="/")


OTHER = ("1d6b", "0002", 1, 1, "root", 0o644)  # a root hub: always there, never the probe
# (what, devices, as nobody, exit 0?, the one line on stderr starts with)
PROBE_CASES = [
    ("no USB devices at all", [], False, False, "no XDS110 probe attached (no USB device 0451:bef3)"),
    ("other devices only", [OTHER], False, False, "no XDS110 probe attached (no USB device 0451:bef3)"),
    ("the probe, open to you", [OTHER, ("0451", "bef3", 1, 4, "root", 0o666)], False, True, ""),
    ("the probe, no udev rule", [OTHER, ("0451", "bef3", 1, 4, "root", 0o664)], True, False,
     "XDS110 probe at "),
    ("the probe in group plugdev, you not in it", [OTHER, ("0451", "bef3", 3, 12, "plugdev", 0o660)], True, False,
     "XDS110 probe at "),
]
# What the line goes on to say, per case (after the node's path).
PROBE_SAYS = {
    "the probe, no udev rule": "60-openocd.rules",
    "the probe in group plugdev, you not in it": "belongs to group plugdev, which you are not in: sudo adduser nobody plugdev",
}


def probe_cases(tools, scratch):
    root = os.geteuid() == 0
    for what, devices, as_nobody, ok, line in PROBE_CASES:
        if as_nobody and not root:
            print(f"left out: {what} (needs root to make a node another user cannot write)")
            continue
        p = run_probe(tools, scratch, devices, as_nobody)
        lines = p.stderr.splitlines()
        if (p.returncode == 0) != ok:
            fail(f"probe, {what}: exit {p.returncode}")
        if ok and (p.stderr or p.stdout):
            fail(f"probe, {what}: said {p.stderr!r} {p.stdout!r}, expected nothing")
        if not ok and (len(lines) != 1 or not lines[0].startswith(line) or p.stdout):
            fail(f"probe, {what}: said {p.stderr!r}, expected one line starting {line!r}")
        if what in PROBE_SAYS and PROBE_SAYS[what] not in p.stderr:
            fail(f"probe, {what}: {p.stderr!r} does not say {PROBE_SAYS[what]!r}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_session(tools, scratch, server):
    """tools/gdb/session with a stand-in gdb; returns (process, gdb's
    arguments or None when gdb never ran, the port)."""
    bin_dir = os.path.join(scratch, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    gdb = os.path.join(bin_dir, "gdb-multiarch")
    with open(gdb, "w") as f:
        f.write(FAKE_GDB)
    os.chmod(gdb, 0o755)
    log = os.path.join(scratch, "gdb.log")
    if os.path.exists(log):
        os.remove(log)
    port = free_port()
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FAKE_GDB_LOG=log)
    p = subprocess.Popen([os.path.join(tools, "gdb", "session"), str(port), "image.elf", "-ex", "load", "--",
                          *[a.format(port=port) for a in server]],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        fail(f"session with server {server[-1]!r} still running after {DEADLINE_S} s")
    p.stdout_text, p.stderr_text = out, err
    args = open(log).read().splitlines() if os.path.exists(log) else None
    return p, args, port


# A server that listens, writes its PID, and lives until stopped.
LISTENER = ("import os, socket, sys, time\n"
            "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
            "open(sys.argv[2], 'w').write(str(os.getpid()))\n"
            "s.accept()\n")


def session_cases(tools, scratch):
    p, args, _ = run_session(tools, scratch, ["sh", "-c", "echo 'Error: XDS110: failed to connect' >&2; exit 1"])
    lines = p.stderr_text.splitlines()
    if p.returncode == 0 or args is not None:
        fail(f"session, server dies at once: exit {p.returncode}, gdb {'ran' if args is not None else 'not run'}")
    if not lines or not lines[-1].startswith("session: sh exited (status 1) before listening on port"):
        fail(f"session, server dies at once: said {p.stderr_text!r}")

    pidfile = os.path.join(scratch, "server.pid")
    if os.path.exists(pidfile):
        os.remove(pidfile)
    p, args, port = run_session(tools, scratch, [sys.executable, "-c", LISTENER, "{port}", pidfile])
    if p.returncode != 0:
        fail(f"session, server listens: exit {p.returncode}, said {p.stderr_text!r}")
    if args is None:
        fail("session, server listens: gdb never ran")
    else:
        want = ["korvane connect 127.0.0.1:%d" % port, "load", "image.elf"]
        got = [a for a in args if a in want]
        if got != want:
            fail(f"session, server listens: gdb got {args}, expected {want} in that order")
    if os.path.exists(pidfile):
        pid = int(open(pidfile).read())
        try:
            os.kill(pid, 0)
            os.kill(pid, signal.SIGKILL)
            fail("session, server listens: the server was left running after gdb ended")
        except ProcessLookupError:
            pass
    else:
        fail("session, server listens: the server never started")


def main():
    tools, scratch = (os.path.abspath(a) for a in testlib.take_arguments("TOOLS_DIR WORK_DIR", 2))
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    os.chmod(scratch, 0o755)
    probe_cases(tools, scratch)
    session_cases(tools, scratch)
    print(f"board path without a board: {'ok' if not failures.found else f'{len(failures.found)} failure(s)'}")
    failures.end()


def test_board_probe():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
