"""The device errors a user meets: each one line on standard error naming
the device and the reason, exit status 1 (2 for a usage error), and no
hang. Includes a device that vanishes mid-run (its socat pair killed).

  device_errors_test.py --korvane EXE
"""

import argparse
import errno
import fcntl
import os
import re
import subprocess
import time

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

EXIT_S = 10            # every case must end within this
VANISH_AFTER_S = 1.0   # korvane runs this long before its device goes
TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): is the terminal in exclusive mode


def exclusive(path):
    """Whether the terminal at `path` turns away new opens (TIOCEXCL). Root
    may still open it, and then asks; anyone else is refused with EBUSY."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        return e.errno == errno.EBUSY
    try:
        return int.from_bytes(fcntl.ioctl(fd, TIOCGEXCL, bytes(4)), "little") != 0
    finally:
        os.close(fd)


def run(argv):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=EXIT_S)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode()


def expect(name, argv, status, pattern):
    rc, _out, err = run(argv)
    lines = err.splitlines()
    d.check(rc == status, "%s: exit status %d, expected %d; stderr %r" % (name, rc, status, err))
    d.check(len(lines) == 1, "%s: expected one line on stderr, got %r" % (name, err))
    d.check(re.fullmatch(pattern, lines[0]), "%s: %r does not match %r" % (name, lines[0], pattern))


def errors_test(args):
    def test(work):
        k = args.korvane
        regular = os.path.join(work, "plain-file")
        with open(regular, "w") as f:
            f.write("not a tty\n")
        missing = os.path.join(work, "no-such-tty")
        q = re.escape
        cases = [
            ("missing path", [k, "--bus", missing], 1, r"korvane: --bus '%s': does not exist" % q(missing)),
            ("directory", [k, "--bus", work], 1, r"korvane: --bus '%s': is a directory.*" % q(work)),
            ("/dev/null", [k, "--bus", "/dev/null"], 1, r"korvane: --bus '/dev/null': not a serial device.*"),
            ("regular file", [k, "--bus", regular], 1, r"korvane: --bus '%s': not a serial device.*" % q(regular)),
            ("console missing", [k, "--console", missing], 1, r"korvane: --console '%s': does not exist" % q(missing)),
            ("console not a tty", [k, "--console", "/dev/null"], 1, r"korvane: --console '/dev/null': not a serial.*"),
            ("--fast --bus", [k, "--fast", "--bus", "pty"], 2, r"korvane: --fast: cannot be combined with --bus.*"),
            ("--fast --console", [k, "--fast", "--console", "pty"], 2,
             r"korvane: --fast: cannot be combined with --console.*"),
        ]
        for name, argv, status, pattern in cases:
            expect(name, argv + ["--seconds", "1"], status, pattern)

        with d.SocatPair(work) as pair:
            prefix = d.unprivileged_prefix(work, k)
            if prefix is None:
                print("SKIP permission denied: running as root without setpriv to drop privileges")
            else:
                before, exe = prefix
                if not before:
                    os.chmod(os.path.realpath(pair.a), 0)
                expect("permission denied", before + [exe, "--bus", pair.a, "--seconds", "1"], 1,
                       r"korvane: --bus '%s': permission denied" % q(pair.a))
                if not before:
                    os.chmod(os.path.realpath(pair.a), 0o600)

        # A second korvane on a bus device the first one holds.
        with d.SocatPair(work) as pair:
            first = subprocess.Popen([k, "--bus", pair.a, "--seconds", "30", "--events", "/dev/null"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + EXIT_S
                # The first holds the device once it has printed or logged
                # anything; its lock is taken before that.
                while not os.path.exists("/proc/%d/fd" % first.pid) or not any(
                        os.path.realpath(os.path.join("/proc/%d/fd" % first.pid, fd)) == os.path.realpath(pair.a)
                        for fd in os.listdir("/proc/%d/fd" % first.pid)):
                    d.check(time.monotonic() < deadline and first.poll() is None, "the first korvane never opened the device")
                    time.sleep(0.02)
                expect("device in use", [k, "--bus", pair.a, "--seconds", "1"], 1,
                       r"korvane: --bus '%s': in use by another process \(locked\): process %d \(korvane\)"
                       % (q(pair.a), first.pid))
                d.check(first.poll() is None, "the first korvane ended")
                # Exclusive mode would outlive a killed korvane and turn away
                # the next (leave_as_found_test.py).
                d.check(not exclusive(pair.a), "the bus device is in exclusive mode (TIOCEXCL)")
            finally:
                d.stop_child(first)

        # The device goes away under a running korvane: socat killed, so the
        # pseudo-terminal's other end is closed for good.
        with d.SocatPair(work) as pair:
            p = subprocess.Popen([k, "--bus", pair.a, "--seconds", "60", "--events", "/dev/null"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                time.sleep(VANISH_AFTER_S)
                d.check(p.poll() is None, "korvane ended before its device went away")
                pair.stop()
                t0 = time.monotonic()
                rc = p.wait(EXIT_S)
                took = time.monotonic() - t0
            except subprocess.TimeoutExpired:
                raise d.Failure("korvane still runs %d s after its device went away" % EXIT_S)
            finally:
                d.stop_child(p)
            err = p.stderr.read().decode()
        lines = [l for l in err.splitlines() if l.startswith("korvane:")]
        d.check(rc == 1, "vanished device: exit status %d, expected 1; stderr %r" % (rc, err))
        d.check(len(lines) == 1 and re.fullmatch(r"korvane: --bus '%s': the device went away \(.+\)" % q(pair.a),
                                                 lines[0]),
                "vanished device: expected one line naming it, got %r (after %.1f s)" % (err, took))

    d.main(test)


def test_device_errors():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    errors_test(testlib.parse(ap))


if __name__ == "__main__":
    test_device_errors()
