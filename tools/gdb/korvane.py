"""gdb commands for the korvane kernel: `korvane tasks` lists every task
with its priority, state, what it waits on, its saved PC and how much of
its stack it has used; `korvane tasks bt` adds each task's backtrace, as
`thread apply all bt` does for threads. The same on the host program and
on both Cortex-M images; load with `source tools/gdb/korvane.py` (the run
and debug targets do it for you).

Everything is read from memory, nothing in the firmware is called, so the
commands work at any stop, also in a handler or with interrupts masked. A
switched-out task is unwound from its saved context by loading those
registers for the moment of the backtrace and putting the real ones back.
"""

import re

import gdb

STACK_PAINT = 0xA5A5A5A5  # what a Cortex-M task stack holds before use
EXC_RETURN_NO_FP_FRAME = 0x10  # EXC_RETURN bit 4: the frame holds no FP registers
XPSR_STACK_PADDED = 1 << 9  # the core added a word to align the frame to 8 bytes
CORE_FRAME_WORDS = 8  # r0-r3, r12, lr, pc, xPSR
FP_CORE_FRAME_WORDS = 18  # s0-s15, FPSCR and a reserved word after them
BACKTRACE_FRAMES_MAX = 32
KERNEL_RECORDS = "kernel::(anonymous namespace)::gTasks"
KERNEL_CURRENT = "kernel::(anonymous namespace)::gCurrent"
# Where a task that has never run resumes: the first switch to it enters here.
TASK_ENTRIES = ("taskStart", "korvane_context_entry")
WAIT_QUEUE_MEANING = {
    "lockWaiters_": "its lock",
    "rxWaiters_": "received bytes",
    "txWaiters_": "room to transmit",
}


def _mangled(name):
    # Itanium mangling of a::(anonymous namespace)::b, the only shape used here.
    parts = name.replace("(anonymous namespace)", "_GLOBAL__N_1").split("::")
    return "_ZN" + "".join(f"{len(p)}{p}" for p in parts) + "E"


def _msymbol_address(name, linker_name=None):
    """Address of a linker symbol. Link-time optimisation leaves the kernel's
    records without a location in the debug information, but the symbol
    table still has them."""
    want = linker_name or _mangled(name)
    table = gdb.execute("maint print msymbols", to_string=True)
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3] == want:
            return int(fields[2], 16)
    return None


def _static(name, type_name):
    """The kernel variable `name`, read as `type_name`."""
    try:
        value = gdb.parse_and_eval(f"'{name}'")
        if not value.is_optimized_out:
            return value
    except gdb.error:
        pass
    address = _msymbol_address(name)
    if address is None:
        raise gdb.GdbError(f"korvane: no {name} in this program (is it a korvane image with symbols?)")
    return gdb.parse_and_eval(f"*({type_name} *) {address:#x}")


def _symbol_at(address):
    """(symbol, offset) of the symbol holding an address, or the address as
    text when none does."""
    text = gdb.execute(f"info symbol {address:#x}", to_string=True).strip()
    if text.startswith("No symbol"):
        return f"{address:#x}"
    m = re.match(r"(.*?)(?: \+ (\d+))? in section", text)
    return (m.group(1), int(m.group(2) or 0)) if m else (text, 0)


def _member_at(type_, offset):
    """Member path at a byte offset inside a struct ('' at the start)."""
    type_ = type_.strip_typedefs()
    if type_.code != gdb.TYPE_CODE_STRUCT or type_.name == "kernel::WaitQueue":
        return ""
    for field in type_.fields():
        if not hasattr(field, "bitpos"):
            continue
        start = field.bitpos // 8
        if start <= offset < start + field.type.sizeof:
            inner = _member_at(field.type, offset - start)
            name = field.name or ""
            return name + ("." + inner if inner else "")
    return ""


def _describe_queue(address):
    found = _symbol_at(address)
    if isinstance(found, str):
        return found
    holder, offset = found
    try:
        type_ = gdb.lookup_global_symbol(holder).type
    except AttributeError:
        return f"{holder}+{offset}"
    member = _member_at(type_, offset)
    meaning = WAIT_QUEUE_MEANING.get(member.split(".")[-1])
    where = f"{holder}.{member}" if member else holder
    return f"{where} ({meaning})" if meaning else where


def _function_at(pc):
    # The innermost named block: an inlined function rather than its caller.
    block_name = None
    try:
        block = gdb.block_for_pc(pc)
        while block is not None and block.function is None:
            block = block.superblock
        block_name = block.function.print_name if block is not None else None
    except (RuntimeError, AttributeError):
        pass
    if block_name:
        return block_name
    found = _symbol_at(pc)
    return found if isinstance(found, str) else f"{found[0]}+{found[1]}"


def _read_words(address, count, size):
    data = bytes(gdb.selected_inferior().read_memory(address, count * size))
    # Both the host (x86-64) and the Cortex-M4 are little-endian.
    return [int.from_bytes(data[i:i + size], "little") for i in range(0, len(data), size)]


class Platform:
    """How a switched-out task's registers and stack look on this build."""

    def __init__(self):
        context = gdb.lookup_type("kernel::TaskContext")
        self.host = any(f.name == "stackBytes" for f in context.fields())
        self.word = gdb.lookup_type("void").pointer().sizeof

    def saved_pc(self, task):
        registers = self.saved_registers(task)
        return registers["pc"] if registers else None

    def saved_registers(self, task):
        """The registers a switched-out task resumes with, enough to unwind
        its stack: {name: value}, or None when it has no saved context."""
        sp = int(task["context"]["sp"])
        if not sp:
            return None
        if self.host:
            # korvane_context_switch: MXCSR and x87 control word (8 bytes),
            # r15, r14, r13, r12, rbx, rbp, then the return address, which
            # its ret pops.
            _, r15, r14, r13, r12, rbx, rbp, ret = _read_words(sp, 8, 8)
            return {"pc": ret, "sp": sp + 8 * 8, "rbp": rbp, "rbx": rbx, "r12": r12, "r13": r13,
                    "r14": r14, "r15": r15}
        # PendSV: r4-r11 and EXC_RETURN, s16-s31 if the task used the FPU,
        # then the core's frame r0-r3, r12, lr, pc, xPSR (and s0-s15, FPSCR
        # when it holds FP registers); the task's own sp is past all that.
        saved = _read_words(sp, 9, 4)
        exc_return = saved[8]
        fp_frame = not exc_return & EXC_RETURN_NO_FP_FRAME
        core = sp + (9 + (16 if fp_frame else 0)) * 4
        r0, r1, r2, r3, r12, lr, pc, xpsr = _read_words(core, CORE_FRAME_WORDS, 4)
        task_sp = core + 4 * (FP_CORE_FRAME_WORDS + CORE_FRAME_WORDS if fp_frame else CORE_FRAME_WORDS)
        if xpsr & XPSR_STACK_PADDED:
            task_sp += 4
        registers = {f"r{i}": v for i, v in zip(range(4, 12), saved[:8])}
        registers.update({"r0": r0, "r1": r1, "r2": r2, "r3": r3, "r12": r12, "lr": lr, "pc": pc, "sp": task_sp})
        return registers

    def stack(self, task, live_sp=None):
        """(bytes used, bytes in the stack): the deepest use so far. For the
        running task live_sp is the stack pointer now."""
        base = int(task["context"]["stackBase"])
        if self.host:
            size = int(task["context"]["stackBytes"])
            # Host stacks start zeroed (static storage): the lowest byte
            # ever written marks the deepest use.
            data = bytes(gdb.selected_inferior().read_memory(base, size))
            untouched = len(data) - len(data.lstrip(b"\0"))
            return _deepest(size - untouched, base, size, live_sp), size
        size = int(task["stackSize"])
        return _deepest(_painted_use(base, size), base, size, live_sp), size

    def main_stack(self, live_sp):
        """The Cortex-M handler-mode stack, painted at reset."""
        if self.host:
            return None
        bottom = _msymbol_address(None, "__stack_bottom")
        top = _msymbol_address(None, "__stack_top")
        if bottom is None or top is None:
            return None
        size = top - bottom
        return _deepest(_painted_use(bottom, size), bottom, size, live_sp), size


def _painted_use(base, size):
    """Bytes above the last painted word at the bottom of a stack."""
    words = _read_words(base, size // 4, 4)
    untouched = 0
    while untouched < len(words) and words[untouched] == STACK_PAINT:
        untouched += 1
    return size - untouched * 4


def _deepest(written, base, size, live_sp):
    """What has been written, or more when the stack pointer is now below
    it: a frame reserves its locals before it writes them (a buffer about
    to be filled)."""
    if live_sp is not None and base <= live_sp <= base + size:
        return max(written, base + size - live_sp)
    return written


def _state_name(value):
    return str(value).split("::")[-1]


def _seconds(ns):
    return f"{ns // 1_000_000_000}.{ns % 1_000_000_000 // 1000:06d} s"


def task_rows():
    """One dict per task record in use, in creation order."""
    platform = Platform()
    records = _static(KERNEL_RECORDS, "kernel::Task[4]")
    current = int(_static(KERNEL_CURRENT, "kernel::Task *"))
    forever = (1 << 64) - 1
    # The task's stack outside a handler; in one (Cortex-M), the main stack.
    live_sp = int(gdb.parse_and_eval("$sp"))
    rows = []
    count = records.type.range()[1] + 1
    for i in range(count):
        task = records[i]
        state = _state_name(task["state"])
        if state == "Free":
            continue
        name_ptr = task["name"]
        name = name_ptr.string() if int(name_ptr) else f"task{i}"
        waits = "-"
        if state == "Blocked":
            queue = int(task["waitingOn"])
            deadline = int(task["deadline"])
            parts = []
            if queue:
                parts.append(_describe_queue(queue))
            if deadline != forever:
                parts.append(("until " if queue else "sleeps until ") + _seconds(deadline))
            waits = ", ".join(parts) or "nothing (blocked for good)"
        running = state == "Running" and int(task.address) == current
        if running:
            pc = int(gdb.parse_and_eval("$pc"))
            where = f"{pc:#x} {_function_at(pc)} (now)"
        else:
            pc = platform.saved_pc(task)
            where = f"{pc:#x} {_function_at(pc)}" if pc is not None else "-"
            if pc is not None and any(entry in where for entry in TASK_ENTRIES):
                where += " (not started)"
        used, size = platform.stack(task, live_sp if running else None)
        rows.append({
            "index": i,
            "registers": None if running else platform.saved_registers(task),
            "running": running,
            "name": name,
            "priority": int(task["priority"]),
            "state": state,
            "waits": waits,
            "pc": where,
            "stack": f"{used}/{size} B ({100 * used // size}%)" if size else "-",
        })
    return rows, platform, live_sp


def _frame_line(level, frame):
    """One frame as gdb's backtrace shows it, without the arguments."""
    pc = frame.pc()
    name = frame.name() or _function_at(pc)
    sal = frame.find_sal()
    where = f" at {sal.symtab.filename}:{sal.line}" if sal.symtab and sal.line else ""
    return f"#{level:<2} {pc:#x} in {name} (){where}", name


def _backtrace():
    """The frames from the newest down to the task's entry (the kernel's
    start of a task, which has no caller worth showing)."""
    lines = []
    frame = gdb.newest_frame()
    try:
        while frame is not None and len(lines) < BACKTRACE_FRAMES_MAX:
            line, name = _frame_line(len(lines), frame)
            lines.append(line)
            if name and any(entry in name for entry in TASK_ENTRIES):
                break
            frame = frame.older()
    except gdb.error as e:
        lines.append(f"(backtrace stopped: {e})")
    return lines


def _backtrace_from(registers):
    """The backtrace of a switched-out task: its saved registers loaded into
    the stopped program for as long as it takes, the real ones put back."""
    gdb.newest_frame().select()
    real = {name: int(gdb.parse_and_eval(f"${name}")) for name in registers}
    try:
        for name, value in registers.items():
            gdb.execute(f"set ${name} = {value:#x}", to_string=True)
        return _backtrace()
    finally:
        for name, value in real.items():
            gdb.execute(f"set ${name} = {value:#x}", to_string=True)
        gdb.newest_frame().select()


def task_backtraces(rows):
    """{task index: [frame lines]} for every listed task."""
    traces = {}
    for r in rows:
        if r["running"]:
            traces[r["index"]] = _backtrace()
        elif r["registers"]:
            traces[r["index"]] = _backtrace_from(r["registers"])
        else:
            traces[r["index"]] = ["(no saved context)"]
    return traces


class KorvanePrefix(gdb.Command):
    """Commands for the korvane kernel: korvane tasks."""

    def __init__(self):
        super().__init__("korvane", gdb.COMMAND_USER, prefix=True)


class KorvaneTasks(gdb.Command):
    """List the kernel's tasks: name, priority, state, what a blocked task
waits on, the PC it resumes at (where the running one is now) and its
deepest stack use so far. `korvane tasks bt` adds each task's backtrace,
the running one's from where it stopped, the others' from their saved
registers."""

    def __init__(self):
        super().__init__("korvane tasks", gdb.COMMAND_USER)

    def invoke(self, arg, from_tty):
        words = arg.split()
        if words not in ([], ["bt"]):
            raise gdb.GdbError("usage: korvane tasks [bt]")
        rows, platform, live_sp = task_rows()
        if not rows:
            print("no tasks yet (the kernel has not created any)")
            return
        columns = [("name", "name"), ("priority", "pri"), ("state", "state"),
                   ("waits", "waits on"), ("pc", "saved pc"), ("stack", "stack used")]
        widths = {k: max(len(t), *(len(str(r[k])) for r in rows)) for k, t in columns}
        print("  ".join(t.ljust(widths[k]) for k, t in columns).rstrip())
        for r in rows:
            print("  ".join(str(r[k]).ljust(widths[k]) for k, _ in columns).rstrip())
        main = platform.main_stack(live_sp)
        if main:
            used, size = main
            print(f"handler (main) stack: {used}/{size} B ({100 * used // size}%)")
        if words == ["bt"]:
            traces = task_backtraces(rows)
            for r in rows:
                mark = "* " if r["running"] else ""
                print(f"\n{mark}Task {r['index'] + 1} \"{r['name']}\" ({r['state']}, priority {r['priority']}):")
                for line in traces[r["index"]]:
                    print(line)


class KorvaneConnect(gdb.Command):
    """Connect to a gdb server (korvane connect HOST:PORT), or quit gdb with
one line when it cannot: a debug session started for a board is over when
its server is gone, and a prompt on no connection only hides that."""

    def __init__(self):
        super().__init__("korvane connect", gdb.COMMAND_USER)

    def invoke(self, arg, from_tty):
        try:
            gdb.execute(f"target remote {arg}", from_tty)
        except gdb.error as e:
            print(f"korvane: no gdb server at {arg}: {e}")
            gdb.execute("quit 1")


KorvanePrefix()
KorvaneTasks()
KorvaneConnect()
