"""--console on a serial device: the console's bytes go to the device exactly
as sent (CR LF, no translation), nothing goes to standard output, and the
field bus still talks to the built-in slave.

  console_device_test.py --korvane EXE
"""

import argparse
import os
import select
import threading
import time

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

RUN_S = 2.2
# Printed by the dump at 0.5 s, clear of the value's bit pattern at 0.0 s.
EXPECTED = b"z is 16807.000\r\n"


def console_test(args):
    def test(work):
        with d.SocatPair(work) as pair:
            fd = os.open(pair.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            got = bytearray()
            done = threading.Event()

            def read():
                while not done.is_set():
                    if select.select([fd], [], [], 0.05)[0]:
                        try:
                            got.extend(os.read(fd, 4096))
                        except BlockingIOError:
                            pass

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            try:
                rc, console, err, events = d.run_korvane(args.korvane, ["--console", pair.a, "--coil", "on"],
                                                         RUN_S, work)
                time.sleep(0.2)  # the last bytes on their way through socat
            finally:
                done.set()
                reader.join(5)
                os.close(fd)
        d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
        d.check(console == "", "standard output got console text: %r" % console[:200])
        d.check(EXPECTED in got, "the device did not get %r; got %r" % (EXPECTED, bytes(got[:400])))
        # Every println sends one CR and one LF, as two writes the other
        # task's prints may come between; a translating line would add a CR
        # to each LF. The stop may fall between the two.
        cr, lf = got.count(b"\r"), got.count(b"\n")
        d.check(0 <= cr - lf <= 1,
                "line endings were translated (%d CR, %d LF): %r" % (cr, lf, bytes(got[:400])))
        d.check(any(e.kind == "rx" for e in events), "the built-in slave did not answer on the field bus")

    d.main(test)


def test_console_device():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    console_test(testlib.parse(ap))


if __name__ == "__main__":
    test_console_device()
