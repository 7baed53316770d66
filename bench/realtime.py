#!/usr/bin/python3
"""Real-time behaviour, side by side in one run: korvane against the libmodbus
slave on a pseudo-terminal, and the reference master (bench/reference_master.c,
C on libmodbus, one pass a second on absolute deadlines) doing the same work
against a second libmodbus slave on a socat pty pair of its own. Alongside,
korvane against its built-in slave with the coil held on and held off, whose
only outside effects are console text on a pipe and LED lines.

The same two setups run a second time with the coil held off, where both
masters poll back to back (the firmware's waiting loop, mirrored by the
reference): wake-ups, CPU time and system calls per poll, the system calls
counted by strace on a third pair of runs beside them (strace slows what it
traces, so its runs give only the counts). Beside them, a process that only
wakes on a timer and does nothing else (bench/wake_floor.c) gives what a
wake-up itself costs this machine's scheduler and kernel at the time, under
either master's own work. And the resident memory of both masters in real
time on a device.

Both masters are timed the same way: by the instants at which each slave
reports, on its standard output, the coil poll that starts a pass and the
write that follows, taken on this script's monotonic clock. The coil stays
on, so every pass is an on-pass and writes once.

  figures per master: wake-ups per second in steady state (voluntary and
  involuntary context switches from /proc/PID/status, counted from
  STEADY_FROM_S into the run to a second before its end); CPU time as a
  share of one core over the run; period between passes (mean, and mean and
  p99 of its absolute error against 1 s); passes completed in WINDOW_S from
  the first on-write against those a 1 s period gives; and how late the last
  of them is against that schedule (drift).

The libmodbus slave is tests/peers' `libmodbus-slave` of the host build
(`--device PATH --coil on`, prints `ready`, then `write <r0> <r1> <float>`);
KORVANE_BENCH_SLAVE names another program with the same interface (bench/run
sets it to its copy of the built one).
"""

import json
import os
import re
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import benchlib as b

WINDOW_S = 60.0
# Room for start-up, the pass skipped at the start and the last pass.
RUN_S = WINDOW_S + 5.0
PERIOD_S = 1.0
# korvane against the reference master, measured in the same run.
GOAL_CPU_RATIO = 2.0
GOAL_WAKE_RATIO = 1.5
GOAL_P99_ERROR_S = 0.002
# With the built-in slave nothing outside waits on korvane but the console.
GOAL_WAKEUPS_PER_S = 12.0
# Coil off, per poll.
GOAL_WAKEUPS_PER_POLL = 2.1
GOAL_CPU_PER_POLL_S = 60e-6
# The floors: what the outside world makes a master do at least. Coil on,
# per pass (one a second): the poll and the value write each go out when
# due (a wake-up each) and each reply comes in (one each): 4. Coil off, per
# poll: the reply comes in (one), and the next poll waits for 3.5
# characters of silence after it (one): 2.
FLOOR_WAKEUPS_PER_S = 4.0
FLOOR_WAKEUPS_PER_POLL = 2.0
POLL_ANSWER = re.compile(r"^answered 01 01 ")
# Start-up (device opening, the first pass off the grid) is not steady state.
STEADY_FROM_S = 5.0
START_TIMEOUT_S = 10.0

SLAVE = b.SLAVE
REFERENCE = os.path.join(b.BENCH_BUILD, "reference-master")
REFERENCE_SOURCE = os.path.join(b.ROOT, "bench", "reference_master.c")
PTY_PATH = re.compile(r"(/dev/pts/\d+)")
# Another engineer's view of the same behaviour, from korvane's own event
# log; run alongside as a cross-check when it is there.
REALTIME_PTY = os.path.join(b.ROOT, "bench", "realtime_pty")
# A wake-up with no work in it, beside the runs: what each wake-up costs
# the machine's scheduler and kernel at the time, under any program's own.
WAKE_FLOOR = os.path.join(b.BENCH_BUILD, "wake-floor")
WAKE_FLOOR_SOURCE = os.path.join(b.ROOT, "bench", "wake_floor.c")
WAKE_FLOOR_LINE = re.compile(r"^wake-ups (\d+) cpu-us-per-wake ([0-9.]+)")
# A coil-off poll with no work in it: korvane's system calls for each poll,
# in its order, against a slave of its own, beside the runs.
POLL_FLOOR = os.path.join(b.BENCH_BUILD, "poll-floor")
POLL_FLOOR_SOURCE = os.path.join(b.ROOT, "bench", "poll_floor.c")
POLL_FLOOR_LINE = re.compile(r"^polls (\d+) wake-ups-per-poll ([0-9.]+) cpu-us-per-poll ([0-9.]+)")
POLL_FLOOR_PTY = re.compile(r"^pty (/dev/pts/\d+)")


def build_reference():
    if os.path.exists(REFERENCE) and os.path.getmtime(REFERENCE) >= os.path.getmtime(REFERENCE_SOURCE):
        return
    os.makedirs(b.BENCH_BUILD, exist_ok=True)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"], check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["cc", "-std=c11", "-D_POSIX_C_SOURCE=200809L", "-O2", "-Wall", "-Wextra", "-Werror",
                    REFERENCE_SOURCE, "-o", REFERENCE] + flags, check=True)


def build_floor(source, program):
    """The floors are plain C with nothing but libc."""
    inputs = (source, os.path.join(os.path.dirname(source), "cpu_time.h"))
    if os.path.exists(program) and all(os.path.getmtime(program) >= os.path.getmtime(i) for i in inputs):
        return
    os.makedirs(b.BENCH_BUILD, exist_ok=True)
    subprocess.run(["cc", "-std=c11", "-D_POSIX_C_SOURCE=200809L", "-O2", "-Wall", "-Wextra", "-Werror",
                    source, "-o", program], check=True)


class Child:
    """A process of ours with its output read line by line, each line stamped
    with the monotonic time it was read at."""

    def __init__(self, name, argv, sel, stderr_too=False):
        self.name = name
        self.argv = argv
        self.lines = []  # (t, text)
        self.started = time.monotonic()
        # To put strace's wall-clock stamps on the same clock.
        self.wall_minus_monotonic = time.time() - self.started
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if stderr_too else subprocess.DEVNULL)
        self.rusage = None
        self.ended = None
        self._partial = {}
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                os.set_blocking(stream.fileno(), False)
                sel.register(stream, selectors.EVENT_READ, self)
                self._partial[stream.fileno()] = b""

    def on_readable(self, stream, sel):
        try:
            data = os.read(stream.fileno(), 65536)
        except BlockingIOError:
            return
        now = time.monotonic()
        if not data:
            sel.unregister(stream)
            return
        buf = self._partial[stream.fileno()] + data
        *complete, rest = buf.split(b"\n")
        self._partial[stream.fileno()] = rest
        for line in complete:
            self.lines.append((now, line.decode(errors="replace")))

    def reap(self, block=False):
        if self.rusage is not None:
            return True
        pid, status, usage = os.wait4(self.proc.pid, 0 if block else os.WNOHANG)
        if not pid:
            return False
        self.ended = time.monotonic()
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.rusage = usage
        return True

    def stop(self):
        if self.reap():
            return
        self.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if self.reap():
                return
            time.sleep(0.02)
        self.proc.kill()
        self.reap(block=True)

    def cpu_share(self):
        return (self.rusage.ru_utime + self.rusage.ru_stime) / (self.ended - self.started)

    def find(self, pattern, after=0):
        for i in range(after, len(self.lines)):
            m = pattern.search(self.lines[i][1])
            if m:
                return m
        return None


def pump(sel, until, timeout_s):
    """Reads output until until() is true or timeout_s passes; true on success."""
    deadline = time.monotonic() + timeout_s
    while not until():
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        for key, _ in sel.select(timeout=min(left, 0.2)):
            key.data.on_readable(key.fileobj, sel)
    return True


def wait_for_paths(paths, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if all(os.path.exists(p) for p in paths):
            return True
        time.sleep(0.02)
    return False


def pass_times(slave):
    """For each on-pass, as the slave saw it: when its coil poll was answered
    (the pass's start) and when its nonzero write arrived. The first on-pass
    is left out: korvane polls before its slave is up, so its first on-pass
    comes when it first reads the coil, off the one-second grid that the
    passes after it keep. The reference master loses its first too, to
    measure alike."""
    starts, writes = [], []
    last_poll = None
    for t, line in slave.lines:
        parts = line.split()
        if parts[:3] == ["answered", "01", "01"]:
            last_poll = t
        elif len(parts) >= 4 and parts[0] == "write" and last_poll is not None:
            try:
                value = float(parts[3])
            except ValueError:
                continue
            if value != 0.0:
                starts.append(last_poll)
                writes.append(t)
            last_poll = None
    return starts[1:], writes[1:]


def pacing(times):
    """Period and completion figures over WINDOW_S from the first write."""
    if len(times) < 3:
        return None
    t0 = times[0]
    # A pass due at t0 + k s counts if it came before the window closes,
    # half a period after the last one due.
    inside = [t for t in times if t < t0 + WINDOW_S - PERIOD_S / 2]
    periods = [b2 - a for a, b2 in zip(inside, inside[1:])]
    errors = [abs(p - PERIOD_S) for p in periods]
    return {
        "completed": len(inside),
        "expected": int(round(WINDOW_S / PERIOD_S)),
        "period_mean": sum(periods) / len(periods),
        "err_mean": sum(errors) / len(errors),
        "err_p99": b.percentile(errors, 99),
        # About the side's own mean period: what is left once drift is taken out.
        "jitter_p99": b.percentile([abs(p - sum(periods) / len(periods)) for p in periods], 99),
        "n": len(periods),
        "late": inside[-1] - (t0 + (len(inside) - 1) * PERIOD_S),
    }


def proc_status(pid):
    """Context switches (voluntary and involuntary), CPU ns (schedstat),
    VmRSS and VmHWM in kB of a live process; None once it is gone."""
    out = {"switches": 0}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if "ctxt_switches" in line:
                    out["switches"] += int(line.split()[-1])
                elif line.startswith(("VmRSS:", "VmHWM:")):
                    out[line.split(":")[0]] = int(line.split()[1])
        with open("/proc/%d/schedstat" % pid) as f:
            out["cpu_ns"] = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return out


def count_lines(child, pattern, t0, t1):
    return sum(1 for t, line in child.lines if t0 <= t <= t1 and pattern.search(line))


SYSCALL = re.compile(r"^\d+\s+(\d+\.\d+)\s+([a-z_0-9]+)\(")


def syscalls_per_poll(strace_out, child, slave):
    """System calls strace saw in the traced child's steady state, per poll
    its slave answered in the same window, in all and by name."""
    t0 = child.started + STEADY_FROM_S
    t1 = child.started + RUN_S - 1.0
    off = child.wall_minus_monotonic
    total, names = 0, {}
    try:
        with open(strace_out) as f:
            for line in f:
                m = SYSCALL.match(line)
                if m and t0 + off <= float(m.group(1)) <= t1 + off:
                    total += 1
                    names[m.group(2)] = names.get(m.group(2), 0) + 1
    except OSError:
        return None
    polls = count_lines(slave, POLL_ANSWER, t0, t1)
    if polls < 10:
        return None
    return {"per_poll": total / polls, "names": {k: v / polls for k, v in names.items()}}


def collect_cross_check(proc):
    """bench/realtime_pty's rows, its goals left out: the table judges the
    figures above, against the goals they were set; these show the same
    behaviour measured from korvane's own event log."""
    if proc is None:
        return []
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        return [b.Row("2. cross-check: bench/realtime_pty", "not measured: it did not end", "", None,
                      "bench/realtime_pty")]
    rows = []
    for line in out.splitlines():
        if line.startswith("{"):
            r = b.Row.from_dict(json.loads(line))
            rows.append(b.Row("2. cross-check (bench/realtime_pty, same time): " + r.figure, r.value, "", None,
                              b.command_text(r.command.split()) if r.command else "bench/realtime_pty"))
    if proc.returncode != 0 or not rows:
        why = (err.strip().splitlines() or ["no output"])[-1]
        rows.append(b.Row("2. cross-check: bench/realtime_pty", "not measured: " + why, "", None,
                          "bench/realtime_pty"))
    return rows


def not_measured(why, cmd):
    return [b.Row("2. real time vs libmodbus slave on a pty, 60 s", "not measured: " + why, "", None, cmd)]


class WakeCounter:
    """Context switches and CPU time of a child between STEADY_FROM_S into its
    run and a second before its end: its wake-ups in steady state; and its
    memory at the last look."""

    def __init__(self, child):
        self.child = child
        self.first = None  # (t, status)
        self.last = None

    def sample(self, now):
        st = proc_status(self.child.proc.pid)
        if st is None or self.child.rusage is not None:
            return
        if self.first is None and now >= self.child.started + STEADY_FROM_S:
            self.first = (now, st)
        elif self.first is not None and now <= self.child.started + RUN_S - 1.0:
            self.last = (now, st)

    def window(self):
        if not self.first or not self.last or self.last[0] <= self.first[0]:
            return None
        return self.first[0], self.last[0]

    def per_second(self):
        if not self.window():
            return None
        return (self.last[1]["switches"] - self.first[1]["switches"]) / (self.last[0] - self.first[0])

    def per_poll(self, slave):
        """Wake-ups and CPU seconds per poll the slave answered meanwhile."""
        if not self.window():
            return None
        polls = count_lines(slave, POLL_ANSWER, *self.window())
        if polls < 10:
            return None
        return {"polls": polls,
                "wakeups": (self.last[1]["switches"] - self.first[1]["switches"]) / polls,
                "cpu_s": (self.last[1]["cpu_ns"] - self.first[1]["cpu_ns"]) / 1e9 / polls}

    def memory(self):
        """(VmRSS, VmHWM) in kB at the last look in steady state."""
        st = self.last[1] if self.last else None
        return (st.get("VmRSS"), st.get("VmHWM")) if st else None


def pump_sampling(sel, counters, until, timeout_s):
    """pump, sampling every counter about twice a second meanwhile."""
    deadline = time.monotonic() + timeout_s
    while not until():
        now = time.monotonic()
        for c in counters:
            c.sample(now)
        if now >= deadline:
            return False
        for key, _ in sel.select(timeout=min(deadline - now, 0.5)):
            key.data.on_readable(key.fileobj, sel)
    return True


def wake_text(rate):
    return "not measured" if rate is None else "%.1f/s" % rate


def linking(path):
    """How a program is linked: an ELF with a program interpreter loads
    shared libraries at start."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] != b"\x7fELF" or head[4] != 2:
                return "unknown"
            phoff, = struct.unpack_from("<Q", head, 32)
            phentsize, phnum = struct.unpack_from("<HH", head, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return "unknown"
    types = [struct.unpack_from("<I", table, i * phentsize)[0] for i in range(phnum)]
    return "dynamically linked" if 3 in types else "statically linked"  # PT_INTERP


class Setups:
    """The masters with their slaves. korvane opens its own pty (--bus pty)
    and names it; the reference master gets a socat pair of its own."""

    def __init__(self, sel, work, stdbuf):
        self.sel = sel
        self.work = work
        self.stdbuf = stdbuf
        self.children = []

    def _slave(self, name, device, coil):
        slave = Child(name, self.stdbuf + [SLAVE, "--device", device, "--coil", coil], self.sel)
        self.children.append(slave)
        if not pump(self.sel, lambda: slave.find(re.compile(r"^ready")), START_TIMEOUT_S):
            raise SystemExit("realtime: %s never said ready" % name)
        return slave

    def korvane(self, name, coil, strace_out=None):
        argv = [b.KORVANE, "--bus", "pty", "--seconds", "%g" % RUN_S]
        if strace_out:
            argv = ["strace", "-f", "-ttt", "-o", strace_out] + argv
        k = Child(name, argv, self.sel, stderr_too=True)
        self.children.append(k)
        if not pump(self.sel, lambda: k.find(PTY_PATH) or k.reap(), START_TIMEOUT_S) or not k.find(PTY_PATH):
            said = " / ".join(line for _, line in k.lines[:3]) or "nothing"
            raise SystemExit("realtime: korvane --bus pty gave no pty path (it said: %s)" % said)
        return k, self._slave(name + " slave", k.find(PTY_PATH).group(1), coil)

    def poll_floor(self, name, seconds):
        """bench/poll_floor.c opens its own pty and names it, as korvane does."""
        f = Child(name, [POLL_FLOOR, "--seconds", "%g" % seconds], self.sel)
        self.children.append(f)
        if not pump(self.sel, lambda: f.find(POLL_FLOOR_PTY) or f.reap(), START_TIMEOUT_S) \
                or not f.find(POLL_FLOOR_PTY):
            raise SystemExit("realtime: the poll floor gave no pty path")
        return f, self._slave(name + " slave", f.find(POLL_FLOOR_PTY).group(1), "off")

    def reference_pair(self, name, coil):
        """The pair and its slave; the master starts with start_reference."""
        a, b_end = os.path.join(self.work, name + "-a"), os.path.join(self.work, name + "-b")
        socat = Child("socat", ["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b_end], self.sel)
        self.children.append(socat)
        if not wait_for_paths([a, b_end], START_TIMEOUT_S):
            raise SystemExit("realtime: socat made no pty pair")
        return a, self._slave(name + " slave", b_end, coil)

    def start_reference(self, name, device, strace_out=None):
        argv = [REFERENCE, "--device", device, "--seconds", "%g" % RUN_S]
        if strace_out:
            argv = ["strace", "-f", "-ttt", "-o", strace_out] + argv
        r = Child(name, argv, self.sel, stderr_too=True)
        self.children.append(r)
        return r


def per_poll_text(pp, sc):
    if pp is None:
        return "not measured"
    text = "%.2f wake-ups, %.1f µs CPU" % (pp["wakeups"], pp["cpu_s"] * 1e6)
    if sc:
        top = sorted(sc["names"].items(), key=lambda kv: -kv[1])[:6]
        text += ", %.1f system calls (%s)" % (sc["per_poll"], ", ".join("%s %.2f" % kv for kv in top))
    return text


def main():
    b.require_korvane()
    korvane_cmd = b.command_text([b.KORVANE, "--bus", "pty", "--seconds", "%g" % RUN_S]) + \
        " & " + b.command_text([SLAVE, "--device", "PTY", "--coil", "on"])
    reference_cmd = ("socat pty,raw,echo=0,link=A pty,raw,echo=0,link=B & "
                     + b.command_text([SLAVE, "--device", "B", "--coil", "on"]) + " & "
                     + b.command_text([REFERENCE, "--device", "A", "--seconds", "%g" % RUN_S]))
    off_cmd = (korvane_cmd.replace("--coil on", "--coil off") + " ; " + reference_cmd.replace("--coil on", "--coil off")
               + " ; the same under strace -f -ttt -o FILE")
    builtin_argv = {coil: [b.KORVANE, "--seconds", "%g" % RUN_S, "--coil", coil] for coil in ("on", "off")}
    if not os.access(SLAVE, os.X_OK):
        b.emit(not_measured("%s is not built yet" % b.rel(SLAVE), korvane_cmd))
        return
    if not shutil.which("socat"):
        b.emit(not_measured("socat is not installed", reference_cmd))
        return
    build_reference()
    build_floor(WAKE_FLOOR_SOURCE, WAKE_FLOOR)
    build_floor(POLL_FLOOR_SOURCE, POLL_FLOOR)
    stdbuf = ["stdbuf", "-oL"] if shutil.which("stdbuf") else []
    traced = shutil.which("strace") is not None

    sel = selectors.DefaultSelector()
    work = tempfile.mkdtemp(prefix="korvane-realtime-")
    setups = Setups(sel, work, stdbuf)
    cross = None
    straces = {"korvane": os.path.join(work, "korvane.strace"), "reference": os.path.join(work, "reference.strace")}
    try:
        if os.access(REALTIME_PTY, os.X_OK):
            cross = subprocess.Popen([sys.executable, REALTIME_PTY, "--json", "--seconds", "%g" % WINDOW_S,
                                      "--korvane", b.KORVANE, "--slave", SLAVE],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        # Pairs and slaves first, so that the masters start together.
        ref_dev, ref_slave = setups.reference_pair("ref-on", "on")
        off_dev, off_ref_slave = setups.reference_pair("ref-off", "off")
        if traced:
            traced_dev, traced_ref_slave = setups.reference_pair("ref-traced", "off")
        korvane, korvane_slave = setups.korvane("korvane", "on")
        korvane_off, korvane_off_slave = setups.korvane("korvane coil off", "off")
        # Its window starts a second after its first answer, and ends before the others do.
        poll_floor, _ = setups.poll_floor("poll floor", RUN_S - STEADY_FROM_S - 2.0)
        if traced:
            korvane_traced, korvane_traced_slave = setups.korvane("korvane traced", "off", straces["korvane"])
        reference = setups.start_reference("reference master", ref_dev)
        reference_off = setups.start_reference("reference master coil off", off_dev)
        if traced:
            reference_traced = setups.start_reference("reference traced", traced_dev, straces["reference"])
        builtin = {coil: Child("korvane coil " + coil, argv, sel, stderr_too=True)
                   for coil, argv in builtin_argv.items()}
        setups.children.extend(builtin.values())
        # From the steady state on, as the counters count.
        wake_floor = Child("wake floor", [WAKE_FLOOR, "--seconds", "%g" % (RUN_S - STEADY_FROM_S - 1.0)], sel)
        setups.children.append(wake_floor)
        counters = {"korvane": WakeCounter(korvane), "reference": WakeCounter(reference),
                    "korvane off": WakeCounter(korvane_off), "reference off": WakeCounter(reference_off)}
        counters.update({coil: WakeCounter(c) for coil, c in builtin.items()})
        b.note("realtime: korvane and the reference master, coil on and coil off%s, korvane with its built-in "
               "slave (coil on, coil off), %g s ..." % (" (and under strace)" if traced else "", RUN_S))
        everyone = [korvane, reference, korvane_off, reference_off, wake_floor, poll_floor] + list(builtin.values())
        if traced:
            everyone += [korvane_traced, reference_traced]
        done = pump_sampling(sel, list(counters.values()), lambda: all(c.reap() for c in everyone), RUN_S + 20)
        if not done:
            raise SystemExit("realtime: a master did not end on time")
        pump(sel, lambda: False, 0.3)  # the slaves' last lines
        cross_rows = collect_cross_check(cross)
        cross = None
        syscalls = {}
        if traced:
            syscalls["korvane"] = syscalls_per_poll(straces["korvane"], korvane_traced, korvane_traced_slave)
            syscalls["reference"] = syscalls_per_poll(straces["reference"], reference_traced, traced_ref_slave)
    finally:
        for c in reversed(setups.children):
            c.stop()
        if cross is not None:
            # Its own session: its korvane, slave and socat go with it.
            os.killpg(cross.pid, signal.SIGTERM)
            cross.wait()
        shutil.rmtree(work, ignore_errors=True)

    rows = []
    k_wake, r_wake = counters["korvane"].per_second(), counters["reference"].per_second()
    k_share, r_share = korvane.cpu_share(), reference.cpu_share()
    wake_ratio = k_wake / r_wake if k_wake is not None and r_wake else None
    rows.append(b.Row("2. real time, coil on, side by side: wake-ups per second in steady state (context switches, "
                      "/proc/PID/status), libmodbus slave on a pty",
                      "korvane %s; reference master %s (korvane = %s the reference; floor %g/s: each pass's two "
                      "requests go out when due and its two replies come in, a wake-up each)"
                      % (wake_text(k_wake), wake_text(r_wake),
                         "%.2f×" % wake_ratio if wake_ratio is not None else "not measured", FLOOR_WAKEUPS_PER_S),
                      "≤ %g× the reference's" % GOAL_WAKE_RATIO,
                      wake_ratio is not None and wake_ratio <= GOAL_WAKE_RATIO, korvane_cmd + " ; " + reference_cmd))
    ratio = k_share / r_share if r_share > 0 else float("inf")
    rows.append(b.Row("2. real time, coil on, side by side: CPU share of one core over %.0f s"
                      % (korvane.ended - korvane.started),
                      "korvane %.4f%%; reference master %.4f%% (korvane = %.2f× the reference)"
                      % (k_share * 100, r_share * 100, ratio),
                      "≤ %g× the reference's" % GOAL_CPU_RATIO, ratio <= GOAL_CPU_RATIO,
                      korvane_cmd + " ; " + reference_cmd))
    k_pp = counters["korvane off"].per_poll(korvane_off_slave)
    r_pp = counters["reference off"].per_poll(off_ref_slave)
    k_ok = k_pp is not None and k_pp["wakeups"] <= GOAL_WAKEUPS_PER_POLL and k_pp["cpu_s"] <= GOAL_CPU_PER_POLL_S
    m = wake_floor.find(WAKE_FLOOR_LINE)
    floors = ("; a wake-up with no work in it (bench/wake_floor.c, beside them) costs %.1f µs CPU on this machine "
            "meanwhile, %.0f µs for the floor's %g" % (float(m.group(2)), float(m.group(2)) * FLOOR_WAKEUPS_PER_POLL,
                                                       FLOOR_WAKEUPS_PER_POLL)) if m else ""
    m = poll_floor.find(POLL_FLOOR_LINE)
    if m:
        floor_us = float(m.group(3))
        floors += ("; a poll with korvane's system calls in its order and no work (bench/poll_floor.c, a slave of "
                 "its own, beside them) costs %.1f µs CPU in %s wake-ups%s"
                 % (floor_us, m.group(2), ", korvane %.2f× it" % (k_pp["cpu_s"] * 1e6 / floor_us)
                    if k_pp is not None and floor_us > 0 else ""))
    rows.append(b.Row("2. real time, coil off, side by side, per poll (back-to-back polls, libmodbus slave on a pty; "
                      "system calls counted by strace in runs beside them)",
                      "korvane %s; reference master %s (floor %g wake-ups: the reply comes in, and the next poll "
                      "goes out after 3.5 characters of silence%s)"
                      % (per_poll_text(k_pp, syscalls.get("korvane")), per_poll_text(r_pp, syscalls.get("reference")),
                         FLOOR_WAKEUPS_PER_POLL, floors),
                      "korvane ≤ %g wake-ups and ≤ %.0f µs CPU" % (GOAL_WAKEUPS_PER_POLL, GOAL_CPU_PER_POLL_S * 1e6),
                      k_ok, off_cmd))
    k_mem, r_mem = counters["korvane"].memory(), counters["reference"].memory()
    if k_mem and r_mem and k_mem[0] and r_mem[0]:
        rows.append(b.Row("2. resident memory in real time on a device, side by side (VmRSS, VmHWM at the last "
                          "look in steady state)",
                          "korvane %d kB (peak %d kB), %s; reference master %d kB (peak %d kB), %s and libmodbus"
                          % (k_mem[0], k_mem[1], linking(b.KORVANE), r_mem[0], r_mem[1], linking(REFERENCE)),
                          "korvane ≤ the reference's", k_mem[0] <= r_mem[0], korvane_cmd + " ; " + reference_cmd))
    else:
        rows.append(b.Row("2. resident memory in real time on a device", "not measured: no look in steady state",
                          "korvane ≤ the reference's", False, korvane_cmd))
    for name, master, slave, cmd, judged in (("korvane", korvane, korvane_slave, korvane_cmd, True),
                                             ("reference master", reference, ref_slave, reference_cmd, False)):
        starts, writes = pass_times(slave)
        p, pw = pacing(starts), pacing(writes)
        if p is None or pw is None:
            rows.append(b.Row("2. %s: pass period" % name, "not measured: fewer than 3 writes reached the slave",
                              "p99 |error| < 2 ms" if judged else "", False if judged else None, cmd))
            continue
        rows.append(b.Row("2. %s: pass period at the pass's poll, |error| against 1 s" % name,
                          "mean period %.4f s; |error| mean %.3f ms, p99 %.3f ms (n=%d%s); "
                          "p99 |period − its mean| %.3f ms; timed at the write instead: |error| mean %.3f ms, "
                          "p99 %.3f ms"
                          % (p["period_mean"], p["err_mean"] * 1e3, p["err_p99"] * 1e3, p["n"],
                             ": p99 is the max" if p["n"] <= 100 else "", p["jitter_p99"] * 1e3,
                             pw["err_mean"] * 1e3, pw["err_p99"] * 1e3),
                          "p99 < 2 ms" if judged else "", p["err_p99"] < GOAL_P99_ERROR_S if judged else None,
                          cmd))
        rows.append(b.Row("2. %s: passes completed in %.0f s (drift)" % (name, WINDOW_S),
                          "%d of %d expected; last one %.1f ms behind the 1 s schedule"
                          % (p["completed"], p["expected"], p["late"] * 1e3),
                          "equal, under 2 ms behind" if judged else "",
                          (p["completed"] == p["expected"] and abs(p["late"]) < GOAL_P99_ERROR_S) if judged else None,
                          cmd))
    for coil, child in builtin.items():
        rate = counters[coil].per_second()
        ok = child.proc.returncode == 0
        rows.append(b.Row("2. real time, korvane with its built-in slave, --coil %s: wake-ups per second in steady "
                          "state; CPU share" % coil,
                          ("%s; %.3f%% of one core" % (wake_text(rate), child.cpu_share() * 100)) if ok
                          else "not measured: korvane exited %d" % child.proc.returncode,
                          "≤ %g/s" % GOAL_WAKEUPS_PER_S, ok and rate is not None and rate <= GOAL_WAKEUPS_PER_S,
                          b.command_text(builtin_argv[coil], "> /dev/null 2>&1")))
    b.emit(rows + cross_rows)


if __name__ == "__main__":
    main()
