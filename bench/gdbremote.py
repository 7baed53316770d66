"""A small client of the GDB remote serial protocol, enough to drive QEMU's
gdbstub from a benchmark: stop at an address, read and write memory,
continue, interrupt. It saves needing a cross gdb on the machine.
"""

import socket
import time

CHUNK = 1024  # bytes per memory packet, well under QEMU's packet size


class RemoteError(Exception):
    pass


class Remote:
    def __init__(self, sock_path, timeout_s=10.0):
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(sock_path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise RemoteError("no gdbstub at %s" % sock_path)
                time.sleep(0.05)
        self.sock.settimeout(timeout_s)
        self.buf = b""

    def close(self):
        self.sock.close()

    # -- framing --------------------------------------------------------------

    def _byte(self):
        while not self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise RemoteError("gdbstub closed the connection")
            self.buf += data
        c, self.buf = self.buf[:1], self.buf[1:]
        return c

    def _send(self, payload):
        body = payload.encode("latin-1") if isinstance(payload, str) else payload
        frame = b"$" + body + b"#" + b"%02x" % (sum(body) & 0xFF)
        for _ in range(3):
            self.sock.sendall(frame)
            if self._byte() == b"+":
                return
        raise RemoteError("gdbstub did not acknowledge %r" % payload[:40])

    def _receive(self, timeout_s=None):
        old = self.sock.gettimeout()
        if timeout_s is not None:
            self.sock.settimeout(timeout_s)
        try:
            while self._byte() != b"$":
                pass
            body = b""
            while True:
                c = self._byte()
                if c == b"#":
                    break
                body += c
            self._byte()
            self._byte()
            self.sock.sendall(b"+")
        finally:
            self.sock.settimeout(old)
        return body.decode("latin-1")

    def command(self, payload, timeout_s=None):
        self._send(payload)
        return self._receive(timeout_s)

    # -- operations -----------------------------------------------------------

    def halt_reason(self):
        return self.command("?")

    def read(self, addr, length):
        out = bytearray()
        while length > 0:
            n = min(length, CHUNK)
            reply = self.command("m%x,%x" % (addr, n))
            if reply.startswith("E") or len(reply) != 2 * n:
                raise RemoteError("cannot read %d bytes at 0x%x: %s" % (n, addr, reply))
            out += bytes.fromhex(reply)
            addr += n
            length -= n
        return bytes(out)

    def write(self, addr, data):
        for i in range(0, len(data), CHUNK):
            part = data[i:i + CHUNK]
            reply = self.command("M%x,%x:%s" % (addr + i, len(part), part.hex()))
            if reply != "OK":
                raise RemoteError("cannot write %d bytes at 0x%x: %s" % (len(part), addr + i, reply))

    def breakpoint(self, addr, insert=True):
        # Kind 2: a 16-bit Thumb breakpoint.
        reply = self.command("%s0,%x,2" % ("Z" if insert else "z", addr & ~1))
        if reply != "OK":
            raise RemoteError("breakpoint at 0x%x: %s" % (addr, reply))

    def cont(self, timeout_s):
        """Resumes and waits up to timeout_s for the target to stop."""
        return self.command("c", timeout_s)

    def resume(self):
        """Resumes without waiting; interrupt() stops it again."""
        self._send("c")

    def interrupt(self, timeout_s=10.0):
        self.sock.sendall(b"\x03")
        return self._receive(timeout_s)
