"""What the suite's Python tests share: their command line (a usage line,
never a traceback, when it is wrong) and processes stopped by PID within a
deadline.

A test in tests/<area>/ finds it with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""
import os
import signal
import subprocess
import sys

STOP_GRACE_S = 5


def take_arguments(usage, count):
    """Takes the first `count` arguments off sys.argv (what follows stays,
    for unittest); with fewer, or one that is empty, says `usage` and exits 2.
    `usage` is the arguments' names: "KORVANE WORK_DIR"."""
    given = sys.argv[1:1 + count]
    if len(given) < count or any(a == "" or a in ("-h", "--help") for a in given):
        print(f"usage: {os.path.basename(sys.argv[0])} {usage}", file=sys.stderr)
        sys.exit(2)
    del sys.argv[1:1 + count]
    return given[0] if count == 1 else given


def stop(proc, grace_s=STOP_GRACE_S):
    """SIGTERM to this child by its PID, then SIGKILL if it has not gone
    within the grace period; its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace_s)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode
