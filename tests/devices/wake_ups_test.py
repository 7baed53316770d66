"""What the real-time loop asks of the kernel, seen from outside: korvane on
a socat pty pair with the libmodbus slave on the other end, its system
calls recorded by strace.

  timer-clock      the sleeps' timer runs on the boot-time clock, the clock
                   the loop reads (a suspend then shows as a hold, and a
                   sleep never ends late by the time suspended)
  calls-per-wake   coil off, back-to-back polls: a wake-up reads the device
                   once, never the timer, and makes no poll of its own
  console-sleeps   coil on: the console task's sleeps, with the console on
                   a pipe, wake the process no more than its passes need

  wake_ups_test.py --korvane EXE --slave LIBMODBUS_SLAVE [CASE ...]
"""

import argparse
import os
import re
import shutil
import subprocess
import time

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

CLOCK_BOOTTIME = 7
START_S = 10
STRACE_RUN_S = 6.0
# A coil-on pass wakes the loop at most this often: the pass delay's end,
# the two requests' silences (the first of them at the delay's end once
# the line has been quiet) and the two replies.
WAKES_PER_PASS = 5
# The first pass, off the grid before the slave has answered, and the end.
WAKES_SPARE = 3
CALL = re.compile(r"^(\d+)\s+(\w+)\((\d+)?(.*?)\)?\s+=\s+(-?\d+)")
# The loop's wait: on its epoll instance, or ppoll where that cannot watch
# the descriptors.
WAITS = ("epoll_wait", "epoll_pwait", "ppoll")


def timerfd_clock(pid, deadline):
    """The clock id of the process's timerfd, once it has one."""
    while time.monotonic() < deadline:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) != "anon_inode:[timerfd]":
                        continue
                    with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                        for line in f:
                            if line.startswith("clockid:"):
                                return int(line.split()[1])
                except OSError:
                    continue
        except OSError:
            return None
        time.sleep(0.05)
    return None


def case_timer_clock(args, work):
    with d.SocatPair(work) as pair:
        k = subprocess.Popen([args.korvane, "--bus", pair.a, "--seconds", "30"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            clock = timerfd_clock(k.pid, time.monotonic() + START_S)
        finally:
            d.stop_child(k)
    d.check(clock is not None, "korvane had no timerfd within %d s" % START_S)
    d.check(clock == CLOCK_BOOTTIME, "the sleeps' timer runs on clock %d, not the boot-time clock (%d)"
            % (clock, CLOCK_BOOTTIME))
    print("timer clock: boot-time")


def traced_run(args, work, coil):
    """korvane under strace for STRACE_RUN_S against the slave; the calls as
    (name, first argument or None, the rest, result), and the slave's lines."""
    trace = os.path.join(work, "strace.txt")
    with d.SocatPair(work) as pair:
        peer = d.libmodbus_peer(args.slave, pair.b, coil)
        peer.wait_ready()
        try:
            # LeakSanitizer cannot run under ptrace: a sanitizer build is
            # traced without it (the leak check has its own runs).
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
            p = subprocess.run(["strace", "-f", "-o", trace, args.korvane, "--bus", pair.a, "--seconds",
                                str(STRACE_RUN_S)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=STRACE_RUN_S + 30, env=env)
        finally:
            lines = peer.stop()
    d.check(p.returncode == 0, "korvane exited %d: %s" % (p.returncode, p.stderr.decode().strip()))
    calls = []
    bus = None
    with open(trace) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            name, first, rest, result = m.group(2), m.group(3), m.group(4), int(m.group(5))
            if name == "openat" and "bus-a" in rest and result >= 0:
                bus = result
            calls.append((name, int(first) if first else None, rest, result))
    d.check(bus is not None, "no open of the bus device in the trace")
    return calls, bus, lines


def timer_fd(calls):
    for name, _, _, result in calls:
        if name == "timerfd_create" and result >= 0:
            return result
    raise d.Failure("no timerfd_create in the trace")


def case_calls_per_wake(args, work):
    calls, bus, lines = traced_run(args, work, "off")
    timer = timer_fd(calls)
    polls = sum(1 for l in lines if l.startswith("answered 01 01 "))
    d.check(polls >= 20, "only %d polls answered" % polls)
    timer_reads = sum(1 for name, fd, _, _ in calls if name == "read" and fd == timer)
    d.check(timer_reads == 0, "%d reads of the timer: setting it clears what fired" % timer_reads)
    plain_polls = sum(1 for name, _, _, _ in calls if name == "poll")
    d.check(plain_polls == 0, "%d poll calls besides the loop's wait" % plain_polls)
    # Reads of the device between two waits, from the first wait on.
    most, reads = 0, None
    for name, fd, _, _ in calls:
        if name in WAITS:
            most, reads = max(most, reads or 0), 0
        elif name == "read" and fd == bus and reads is not None:
            reads += 1
    d.check(max(most, reads) <= 1, "a wake-up read the device %d times" % max(most, reads))
    print("calls per wake: %d polls, no timer read, one device read a wake-up" % polls)


def case_console_sleeps(args, work):
    calls, _, lines = traced_run(args, work, "on")
    passes = sum(1 for l in lines if l.startswith("write "))
    d.check(passes >= 2, "only %d passes answered" % passes)
    waits = sum(1 for name, _, _, _ in calls if name in WAITS)
    most = WAKES_PER_PASS * passes + WAKES_SPARE
    d.check(waits <= most, "%d wake-ups for %d passes: more than %d, the console's sleeps wake the process"
            % (waits, passes, most))
    print("console sleeps: %d wake-ups for %d passes" % (waits, passes))


CASES = {
    "timer-clock": case_timer_clock,
    "calls-per-wake": case_calls_per_wake,
    "console-sleeps": case_console_sleeps,
}


def test_wake_ups():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--slave", required=True)
    ap.add_argument("cases", nargs="*", default=list(CASES))
    args = testlib.parse(ap)

    def test(work):
        d.check(shutil.which("strace") is not None, "strace is not installed (scripts/install-test-deps)")
        d.run_cases({name: (lambda case: lambda korvane, sub: case(args, sub))(CASES[name]) for name in CASES},
                    args.cases, args.korvane, work)

    d.main(test)


if __name__ == "__main__":
    test_wake_ups()
