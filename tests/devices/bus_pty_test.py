"""--bus pty: korvane makes its own pseudo-terminal and names it on standard
error; slave programs attach to it, leave, and the next one takes over
without a backlog of stale requests; a slave leaving is not fatal.

  bus_pty_test.py --korvane EXE --libmodbus-slave EXE --pymodbus-slave SCRIPT
"""

import argparse
import re
import select
import subprocess
import time

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

RUN_S = 7.6
FIRST_PEER_S = 2.5   # how long the libmodbus slave stays
GAP_S = 0.7          # nobody on the line between the two
BANNER_S = 5


def read_banner(proc):
    """The first stderr line, within BANNER_S."""
    deadline = time.monotonic() + BANNER_S
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stderr], [], [], left)[0]:
            raise d.Failure("korvane named no pseudo-terminal within %d s" % BANNER_S)
        chunk = proc.stderr.read1(256)
        if not chunk:
            raise d.Failure("korvane exited before naming its pseudo-terminal")
        buf += chunk
    line, rest = buf.split(b"\n", 1)
    return line.decode(), rest


def pty_test(args):
    def test(work):
        events = work + "/events.txt"
        k = subprocess.Popen([args.korvane, "--bus", "pty", "--seconds", str(RUN_S), "--events", events],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peers = []
        try:
            banner, rest = read_banner(k)
            m = re.fullmatch(r"field bus on (/dev/pts/\d+)", banner)
            d.check(m, "unexpected first line on stderr: %r" % banner)
            path = m.group(1)
            first = d.libmodbus_peer(args.libmodbus_slave, path, "on")
            first.wait_ready()
            time.sleep(FIRST_PEER_S)
            peers.append(first.stop())
            time.sleep(GAP_S)
            second = d.pymodbus_peer(args.pymodbus_slave, path, "off")
            second.wait_ready()
            rc = k.wait(RUN_S + 20)
            peers.append(second.stop())
            err = (rest + k.stderr.read()).decode()
        finally:
            d.stop_child(k)
        d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
        d.check(not d.complaints(err), "korvane complained: %s" % err.strip())
        ex = d.exchanges(d.read_events(events))
        sent = [d.hex_frame(e.data) for e, _ in ex]
        # Each slave answered a run of korvane's requests, in order, each
        # answered once: a stale request left from before it attached
        # would show up as an extra answer.
        answered_total = 0
        for n, lines in enumerate(peers):
            answered = d.peer_requests(lines)
            d.check(len(answered) >= 3, "slave %d answered %d requests" % (n + 1, len(answered)))
            runs = [i for i in range(len(sent)) if sent[i:i + len(answered)] == answered]
            d.check(runs, "slave %d answered requests korvane did not send in that order:\n  answered %s\n  sent %s"
                    % (n + 1, answered, sent))
            answered_total += len(answered)
        # The stop may cut the last reply short, or come before it.
        replies = sum(len(r) for _, r in ex)
        d.check(answered_total - 1 <= replies <= answered_total,
                "korvane got %d replies, the slaves sent %d" % (replies, answered_total))
        # An extra reply, such as one to a stale request, makes one that does not fit.
        for tx, rxs in ex[:-1]:
            d.check(all(d.reply_fits(tx.data, r.data) for r in rxs), "a reply that does not fit %r: %r" % (tx, rxs))
        # The second slave's coil is off: korvane saw it and wrote 0.0 to it.
        r0, r1, text = d.last_write(peers[1])
        d.check((r0, r1, text) == (0, 0, "0"), "second slave holds %04X %04X %s" % (r0, r1, text))

    d.main(test)


def test_bus_pty():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--libmodbus-slave", required=True)
    ap.add_argument("--pymodbus-slave", required=True)
    pty_test(testlib.parse(ap))


if __name__ == "__main__":
    test_bus_pty()
