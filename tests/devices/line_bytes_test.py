"""Bytes a terminal line may take for its own: korvane on a socat pty pair,
this test its slave, answering each value write with a reply that carries
0xFF (the kernel's error mark, doubled when marks are on), 0x11 and 0x13
(XON and XOFF, swallowed when flow control is on). Every reply byte must
reach korvane as sent, and korvane must go on sending.

  line_bytes_test.py --korvane EXE
"""

import argparse
import os
import select
import threading

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

RUN_S = 2.6  # value writes at 0, 1 and 2 s, each answered well before the stop
COIL_ON = bytes([0x01, 0x01, 0x01, 0x01, 0x90, 0x48])
# A well-formed Write Multiple Registers reply (address, function, CRC) whose
# other four bytes are the ones a line may take.
WRITE_REPLY = bytes([0x01, 0x10, 0xFF, 0x11, 0x13, 0xFF]) + d.crc16(bytes([0x01, 0x10, 0xFF, 0x11, 0x13, 0xFF]))
POLL_S = 0.05


class Slave(threading.Thread):
    """Answers whole requests on `path` until stopped; keeps what it heard and said."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.done = threading.Event()
        self.heard = []
        self.sent = []

    def run(self):
        pending = b""
        while not self.done.is_set():
            if not select.select([self.fd], [], [], POLL_S)[0]:
                continue
            try:
                pending += os.read(self.fd, 256)
            except BlockingIOError:
                continue
            while len(pending) >= 2 and not d.request_incomplete(pending):
                n = 13 if pending[1] == 0x10 else 8
                request, pending = pending[:n], pending[n:]
                self.heard.append(request)
                reply = WRITE_REPLY if d.is_value_write(request) else COIL_ON
                os.write(self.fd, reply)
                self.sent.append(reply)

    def stop(self):
        self.done.set()
        self.join(5)
        os.close(self.fd)


def line_bytes_test(args):
    def test(work):
        with d.SocatPair(work) as pair:
            slave = Slave(pair.b)
            slave.start()
            try:
                rc, _console, err, events = d.run_korvane(args.korvane, ["--bus", pair.a], RUN_S, work)
            finally:
                slave.stop()
        d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
        d.check(not d.complaints(err), "korvane complained: %s" % err.strip())
        tx = b"".join(e.data for e in events if e.kind == "tx")
        rx = b"".join(e.data for e in events if e.kind == "rx")
        heard = b"".join(slave.heard)
        sent = b"".join(slave.sent)
        writes = [r for r in slave.heard if d.is_value_write(r)]
        d.check(len(writes) >= 2, "korvane made %d value writes: %r" % (len(writes), slave.heard))
        # The stop may come before the last reply is in, never between two.
        d.check(heard == tx[:len(heard)] and len(tx) - len(heard) < 13,
                "the slave heard other bytes than korvane sent:\n  sent  %s\n  heard %s"
                % (d.hex_frame(tx), d.hex_frame(heard)))
        d.check(rx == sent or (sent.startswith(rx) and len(sent) - len(rx) <= len(WRITE_REPLY)),
                "korvane received other bytes than the slave sent:\n  sent     %s\n  received %s"
                % (d.hex_frame(sent), d.hex_frame(rx)))

    d.main(test)


def test_line_bytes():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    line_bytes_test(testlib.parse(ap))


if __name__ == "__main__":
    test_line_bytes()
