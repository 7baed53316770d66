"""A held process is a paused firmware: korvane on a socat pty pair with a
slave that answers at once is stopped (SIGSTOP, as Ctrl-Z does) once the
slave has heard a few requests, held for HOLD_S and let go (SIGCONT). Had
firmware time run on meanwhile, the requests due while it was held would go
out back to back when it resumed. Checked, on counts and on the silence the
slave sees, never on how long anything took:
  - no two requests closer on the wire than 3.5 characters;
  - no read of the slave brought more than one request;
  - the event log has one `held` line, standard error one line saying so.

  held_process_test.py --korvane EXE [--hold SECONDS]
"""

import argparse
import os
import signal
import subprocess
import time

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)
from timed_slave import CHAR_S, TimedSlave, wire_silence

HOLD_S = 3.0  # longer than a pass (1 s): a run that replays has passes to replay
BEFORE = 4    # requests heard before the stop
AFTER = 6     # requests heard after it, then the run ends
WAIT_S = 20
SILENCE_S = 3.5 * CHAR_S
# The slave's two reads of the monotonic clock.
CLOCK_TOL_S = 0.0002


def held_process_test(args):
    def test(work):
        events = os.path.join(work, "events.txt")
        err_path = os.path.join(work, "stderr.txt")
        with d.SocatPair(work) as pair:
            slave = TimedSlave(pair.b)
            slave.start()
            with open(err_path, "wb") as err:
                k = subprocess.Popen([args.korvane, "--bus", pair.a, "--events", events],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            try:
                d.check(slave.wait_for(BEFORE, WAIT_S), "korvane sent %d requests" % len(slave.requests()))
                os.kill(k.pid, signal.SIGSTOP)
                stopped = time.monotonic()
                # The hold itself is the stimulus: the test's own clock says how long.
                while time.monotonic() < stopped + args.hold:
                    time.sleep(stopped + args.hold - time.monotonic())
                resumed_at = len(slave.requests())
                os.kill(k.pid, signal.SIGCONT)
                d.check(slave.wait_for(resumed_at + AFTER, WAIT_S),
                        "korvane sent %d requests after it was let go" % (len(slave.requests()) - resumed_at))
            finally:
                os.kill(k.pid, signal.SIGCONT)
                rc = d.stop_child(k)
                slave.stop()
        err = open(err_path).read()
        heard = slave.requests()
        log = open(events).read().splitlines() if os.path.exists(events) else []
        held = [line for line in log if line.split()[1:2] == ["held"]]
        said = [line for line in err.splitlines() if "held" in line]
        silences = [wire_silence(a, b) for a, b in zip(heard, heard[1:])]
        per_read = {}
        for r in heard:
            per_read[r.read_index] = per_read.get(r.read_index, 0) + 1
        burst = max(per_read.values())
        within_1ms = max(sum(1 for b in heard if 0 <= b.first - a.first < 0.001) for a in heard)
        print("hold %.1f s: %d requests; %d in one read at most, %d within 1 ms at most, least silence "
              "between two requests %.3f ms; %d held line(s) in the event log %s; on standard error: %s"
              % (args.hold, len(heard), burst, within_1ms, min(silences) * 1e3, len(held), held, said))
        d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
        d.check(burst == 1, "one read of the slave brought %d requests at once" % burst)
        for i, s in enumerate(silences):
            d.check(s + CLOCK_TOL_S >= SILENCE_S,
                    "requests %d and %d only %.3f ms apart on the wire" % (i, i + 1, s * 1e3))
        d.check(len(held) == 1, "the event log should have one held line: %s" % held)
        d.check(len(said) == 1, "standard error should say it once: %r" % err)

    d.main(test)


def test_held_process():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--hold", type=float, default=HOLD_S, help="seconds korvane is held")
    held_process_test(testlib.parse(ap))


if __name__ == "__main__":
    test_held_process()
