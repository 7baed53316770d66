"""Devices and terminals as korvane found them: the line settings of a
--console and a --bus device come back however the run ends that korvane
can see, its hold on a device dies with it, and a process that has the
device open too is named at the start.

  leave_as_found_test.py --korvane EXE [CASE...]

(The firmware halt is in line_settings_test.cpp: nothing on the command line
makes the firmware halt.)
"""

import argparse
import fcntl
import os
import re
import select
import signal
import subprocess
import termios

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

EXIT_S = 10           # every korvane run here ends within this
FIRST_REQUEST_S = 10  # korvane's first request comes within this of its start
PEER_READY_S = 10
TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): is the terminal in exclusive mode


def cooked(path):
    """Sets the terminal at `path` as a shell leaves one (echo, lines,
    output processing, 38400 baud) and returns its settings."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        t = termios.tcgetattr(fd)
        t[0] = termios.ICRNL | termios.IXON | termios.BRKINT | termios.IMAXBEL
        t[1] = termios.OPOST | termios.ONLCR
        t[2] = termios.CS8 | termios.CREAD | termios.HUPCL
        t[3] = termios.ECHO | termios.ECHOE | termios.ECHOK | termios.ICANON | termios.ISIG | termios.IEXTEN
        t[4] = t[5] = termios.B38400
        t[6][termios.VMIN] = 1
        t[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, t)
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def settings(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def differences(before, after):
    names = ("iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed")
    out = ["%s %#o, was %#o" % (n, a, b) for n, b, a in zip(names, before, after) if a != b]
    # VMIN and VTIME come as numbers while ICANON is off, as bytes while on.
    cc = [[c if isinstance(c, int) else ord(c) for c in t[6]] for t in (before, after)]
    if cc[0] != cc[1]:
        out.append("control characters %r, were %r" % (cc[1], cc[0]))
    return out


def exclusive(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return int.from_bytes(fcntl.ioctl(fd, TIOCGEXCL, bytes(4)), "little") != 0
    finally:
        os.close(fd)


def wait_first_request(far_fd, k):
    """Blocks until korvane's first request comes out at the far end: by
    then both devices are open and set."""
    r, _, _ = select.select([far_fd], [], [], FIRST_REQUEST_S)
    d.check(r and k.poll() is None, "no request from korvane within %d s (exit %s)" % (FIRST_REQUEST_S, k.poll()))
    os.read(far_fd, 4096)


def korvane(exe, argv, prefix=()):
    return subprocess.Popen([*prefix, exe, *argv], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def ended(k):
    try:
        rc = k.wait(EXIT_S)
    except subprocess.TimeoutExpired:
        raise d.Failure("korvane still running %d s after it should have ended" % EXIT_S)
    finally:
        d.stop_child(k)
    return rc, k.stderr.read().decode()


# How each run ends: (name, what the test does once korvane runs, its exit
# status, whether the bus device is still there to check).
def by_signal(sig):
    return lambda k, bus_pair: k.send_signal(sig)


def end_of_run(k, bus_pair):
    pass


def bus_gone(k, bus_pair):
    bus_pair.stop()


ENDINGS = [
    ("end of --seconds", ["--seconds", "1"], end_of_run, 0, True),
    ("SIGINT", ["--seconds", "30"], by_signal(signal.SIGINT), 0, True),
    ("SIGTERM", ["--seconds", "30"], by_signal(signal.SIGTERM), 0, True),
    ("SIGHUP", ["--seconds", "30"], by_signal(signal.SIGHUP), 0, True),
    # An error in the run: the bus device goes away under it.
    ("bus device gone", ["--seconds", "30"], bus_gone, 1, False),
]


def case_settings_restored(exe, work):
    """Each way a run ends puts back what both devices were set to."""
    for folder in ("c", "b"):
        os.mkdir(os.path.join(work, folder))
    for name, argv, end, status, bus_left in ENDINGS:
        with d.SocatPair(os.path.join(work, "c")) as console, d.SocatPair(os.path.join(work, "b")) as bus:
            before = {"--console": cooked(console.a), "--bus": cooked(bus.a)}
            far = os.open(bus.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                k = korvane(exe, ["--console", console.a, "--bus", bus.a, *argv])
                wait_first_request(far, k)
                end(k, bus)
                rc, err = ended(k)
            finally:
                os.close(far)
            d.check(rc == status, "%s: exit status %d, expected %d; stderr %r" % (name, rc, status, err))
            paths = {"--console": console.a, "--bus": bus.a}
            for option in (["--console", "--bus"] if bus_left else ["--console"]):
                diff = differences(before[option], settings(paths[option]))
                d.check(not diff, "%s: %s left changed: %s" % (name, option, "; ".join(diff)))
        print("  %s: both as found" % name)


def case_settings_restored_at_startup_error(exe, work):
    """exit() on the way in: a device opened before another one failed is
    put back too."""
    missing = os.path.join(work, "no-such-tty")
    with d.SocatPair(work) as pair:
        before = cooked(pair.a)
        k = korvane(exe, ["--bus", pair.a, "--console", missing, "--seconds", "1"])
        rc, err = ended(k)
        d.check(rc == 1, "exit status %d, expected 1; stderr %r" % (rc, err))
        diff = differences(before, settings(pair.a))
        d.check(not diff, "--bus left changed: %s" % "; ".join(diff))


def case_killed_leaves_no_hold(exe, work):
    """A korvane killed with SIGKILL leaves no exclusive mode behind: a
    fresh one, run by a user without the privilege to pass it, starts."""
    prefix = d.unprivileged_prefix(work, exe)
    if prefix is None:
        print("  SKIP: running as root without setpriv to drop privileges")
        return
    before, exe = prefix
    with d.SocatPair(work) as pair:
        os.chmod(os.path.realpath(pair.a), 0o666)
        far = os.open(pair.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            k = korvane(exe, ["--bus", pair.a, "--seconds", "30"], before)
            wait_first_request(far, k)
            k.kill()
            k.wait(EXIT_S)
            rc, err = ended(korvane(exe, ["--bus", pair.a, "--seconds", "1"], before))
        finally:
            os.close(far)
        d.check(rc == 0, "a fresh korvane after a killed one: exit status %d; stderr %r" % (rc, err))
        d.check(not exclusive(pair.a), "the device is left in exclusive mode (TIOCEXCL)")


def controlling_tty(pid):
    """The tty_nr of /proc/PID/stat: 0 while the process has no controlling terminal."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[4])


def case_device_as_korvane_sets_it(exe, work):
    """While a run has them, both devices are set as a serial line needs,
    whatever an earlier user left (the 8th bit stripped, ISTRIP), and
    neither becomes the controlling terminal of a korvane that has none (as
    a session leader, started by a service manager or setsid), which would
    hand it the device's hangups and job control."""
    for folder in ("c", "b"):
        os.mkdir(os.path.join(work, folder))
    with d.SocatPair(os.path.join(work, "c")) as console, d.SocatPair(os.path.join(work, "b")) as bus:
        paths = {"--console": console.a, "--bus": bus.a}
        for path in paths.values():
            cooked(path)
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                t = termios.tcgetattr(fd)
                t[0] |= termios.ISTRIP
                termios.tcsetattr(fd, termios.TCSANOW, t)
            finally:
                os.close(fd)
        far = os.open(bus.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            k = subprocess.Popen([exe, "--console", console.a, "--bus", bus.a, "--seconds", "30"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 start_new_session=True)
            wait_first_request(far, k)
            tty = controlling_tty(k.pid)
            during = {option: settings(path) for option, path in paths.items()}
            k.send_signal(signal.SIGTERM)
            rc, err = ended(k)
        finally:
            os.close(far)
        d.check(rc == 0, "exit status %d; stderr %r" % (rc, err))
        d.check(tty == 0, "korvane, a session leader, took a device as its controlling terminal (tty_nr %#x)" % tty)
        for option, t in during.items():
            d.check(not t[0] & termios.ISTRIP, "%s: the 8th bit of every byte stripped (ISTRIP left on)" % option)


HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
if sys.argv[2] == "lock":
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("ready", flush=True)
sys.stdin.read()
"""


def case_held_by_another_process(exe, work):
    """Another process has the bus device open: with the lock korvane is
    turned away, without it korvane runs; either way the line names it."""
    q = re.escape
    for how, status, pattern in [
        ("lock", 1, r"korvane: --bus '%s': in use by another process \(locked\): process %d \(python3\)"),
        ("no-lock", 0, r"korvane: --bus '%s': also open in process %d \(python3\)"),
    ]:
        with d.SocatPair(work) as pair:
            holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, pair.a, how], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            try:
                r, _, _ = select.select([holder.stdout], [], [], PEER_READY_S)
                d.check(r and holder.stdout.readline().strip() == "ready", "the holding process never got ready")
                rc, err = ended(korvane(exe, ["--bus", pair.a, "--seconds", "1"]))
            finally:
                holder.stdin.close()
                d.stop_child(holder)
            lines = [l for l in err.splitlines() if l.startswith("korvane:")]
            want = pattern % (q(pair.a), holder.pid)
            d.check(rc == status, "held (%s): exit status %d, expected %d; stderr %r" % (how, rc, status, err))
            d.check(len(lines) == 1 and re.fullmatch(want, lines[0]),
                    "held (%s): expected one line matching %r, got %r" % (how, want, err))
        print("  held (%s): %s" % (how, lines[0]))


CASES = {
    "settings-restored": case_settings_restored,
    "settings-restored-at-startup-error": case_settings_restored_at_startup_error,
    "killed-leaves-no-hold": case_killed_leaves_no_hold,
    "held-by-another-process": case_held_by_another_process,
    "device-as-korvane-sets-it": case_device_as_korvane_sets_it,
}


def test_leave_as_found():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("cases", nargs="*", default=list(CASES))
    args = testlib.parse(ap)
    d.main(lambda work: d.run_cases(CASES, args.cases, args.korvane, work))


if __name__ == "__main__":
    test_leave_as_found()
