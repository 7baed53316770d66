"""A slave on a pty that notes, on the monotonic clock, when each request's
bytes were read and how many requests each read held, and answers each at
once: the coil on for a poll, the echo for a value write. What a test that
holds korvane up checks the timing of the bus with."""

import os
import select
import threading
import time

import devicelib as d

CHAR_S = 10 / 9600
POLL_S = 0.05
COIL_ON = bytes([0x01, 0x01, 0x01, 0x01, 0x90, 0x48])


class Heard:
    def __init__(self, data, first, last, read_index):
        self.data = data
        self.first = first  # when its first byte was read
        self.last = last    # when its last byte was read
        self.read_index = read_index  # which read brought its last byte


class TimedSlave(threading.Thread):
    """Answers whole requests on `path` until stopped."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.done = threading.Event()
        self.cond = threading.Condition()
        self.heard = []

    def run(self):
        pending = b""
        first = None
        reads = 0
        while not self.done.is_set():
            if not select.select([self.fd], [], [], POLL_S)[0]:
                continue
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            now = time.monotonic()
            reads += 1
            if not pending:
                first = now
            pending += data
            while len(pending) >= 2 and not d.request_incomplete(pending):
                n = 13 if pending[1] == 0x10 else 8
                request, pending = pending[:n], pending[n:]
                reply = request[:6] + d.crc16(request[:6]) if d.is_value_write(request) else COIL_ON
                os.write(self.fd, reply)
                with self.cond:
                    self.heard.append(Heard(request, first, now, reads))
                    self.cond.notify_all()
                first = now

    def wait_for(self, count, timeout_s):
        """Until `count` requests have been heard; False at the deadline."""
        deadline = time.monotonic() + timeout_s
        with self.cond:
            while len(self.heard) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def requests(self):
        with self.cond:
            return list(self.heard)

    def stop(self):
        self.done.set()
        self.join(5)
        os.close(self.fd)


def wire_silence(a, b):
    """The silence between two requests on the wire, as the slave saw them
    come: a pty hands a request over at once, so its end on the wire is a
    request's length after its first byte came."""
    return b.first - (a.first + len(a.data) * CHAR_S)
