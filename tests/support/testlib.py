"""What the suite's Python tests share: their arguments (a usage line, never
a traceback, when they are wrong), checks that fail with a sentence, and
processes stopped by PID within a deadline.

CTest runs every test file under pytest (tests/conftest.py turns its options
into the arguments below); each file also runs on its own, by hand:
    tests/board/run_outputs_test.py build/host/korvane
    python3 -m pytest -q tests/board/run_outputs_test.py --korvane build/host/korvane

A test in tests/<area>/ finds this module with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
(under pytest, tests/conftest.py has put it there already).
"""
import argparse
import os
import signal
import subprocess
import sys

STOP_GRACE_S = 5

# pytest's configuration while pytest runs the test (tests/conftest.py sets
# it); None when the file runs on its own.
pytest_config = None


class Failure(Exception):
    """A check that did not hold, said as a sentence."""


def check(cond, what):
    if not cond:
        raise Failure(what)


def fail(what):
    raise Failure(what)


class Failures:
    """Checks that all run, each failure said as it is found, and that fail
    together at the end (end())."""

    def __init__(self):
        self.found = []

    def fail(self, what):
        self.found.append(what)
        print("FAIL", what)

    def check(self, cond, what):
        if not cond:
            self.fail(what)

    def end(self):
        if self.found:
            raise Failure(f"{len(self.found)} failed: " + "; ".join(self.found))


def option_of(name):
    """The pytest option that stands for a positional argument: WORK_DIR is --work-dir."""
    return "--" + name.lower().replace("_", "-")


def _pytest_usage(what):
    import pytest
    pytest.exit(f"usage: python3 -m pytest FILE {what}", returncode=2)


def take_arguments(usage, count):
    """The first `count` arguments: on its own, taken off sys.argv (what
    follows stays, for unittest); under pytest, the options their names give
    (KORVANE WORK_DIR: --korvane, --work-dir). With one missing or empty,
    says `usage` and exits 2. `usage` is the arguments' names: "KORVANE WORK_DIR"."""
    names = usage.split()[:count]
    if pytest_config is not None:
        given = [pytest_config.getoption(n.lower(), default=None) for n in names]
        if any(not g for g in given):
            _pytest_usage(" ".join(f"{option_of(n)} {n}" for n in names))
    else:
        given = sys.argv[1:1 + count]
        if len(given) < count or any(a == "" or a in ("-h", "--help") for a in given):
            print(f"usage: {os.path.basename(sys.argv[0])} {usage}", file=sys.stderr)
            sys.exit(2)
        del sys.argv[1:1 + count]
    return given[0] if count == 1 else given


def option(dest, default=None):
    """An option of tests/conftest.py under pytest (a list for those given
    more than once); `default` on its own."""
    if pytest_config is None:
        return default
    value = pytest_config.getoption(dest, default=None)
    return default if value is None else value


def parse(parser):
    """`parser`'s arguments: on its own from sys.argv; under pytest from
    the options of the same names (a positional from its --name, given once
    per value; a subcommand from the option its dest names, followed by
    its own options)."""
    if pytest_config is None:
        return parser.parse_args()
    parser.prog = "python3 -m pytest FILE"
    try:
        return parser.parse_args(_argv_from_options(parser))
    except SystemExit:
        # argparse has said what is wrong; the run ends as a usage error,
        # not as a failed test
        import pytest
        pytest.exit(parser.format_usage().strip(), returncode=2)


def _argv_from_options(parser):
    argv = []
    for action in parser._actions:
        if isinstance(action, argparse._HelpAction):
            continue
        if isinstance(action, argparse._SubParsersAction):
            # The subcommand from the option of its dest, then its own options
            chosen = pytest_config.getoption(action.dest, default=None)
            if chosen is not None:
                argv.append(chosen)
                if chosen in action.choices:
                    argv += _argv_from_options(action.choices[chosen])
            continue
        value = pytest_config.getoption(action.dest, default=None)
        if value is None or value is False:
            continue
        values = value if isinstance(value, list) else [value]
        if not action.option_strings:
            argv += values
        elif value is True:
            argv.append(action.option_strings[0])
        else:
            for v in values:
                argv += [action.option_strings[0], v]
    return argv


def run(main, *args):
    """main(*args) as a test's whole run; it fails with a Failure or by
    returning a status other than 0 (None is 0). On its own: a Failure is
    one FAIL line, and the status is the process's; under pytest either is
    the test's failure."""
    if pytest_config is not None:
        status = main(*args)
        check(not status, f"status {status} (the FAIL lines above say why)")
        return
    try:
        status = main(*args)
    except Failure as f:
        print(f"FAIL: {f}")
        sys.exit(1)
    sys.exit(status or 0)


def stop(proc, grace_s=STOP_GRACE_S):
    """SIGTERM to this child by its PID, then SIGKILL if it has not gone
    within the grace period; its exit status (None for no child)."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace_s)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode
