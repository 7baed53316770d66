"""pytest's side of the suite: CTest runs each test file as
    python3 -m pytest -q -p no:cacheprovider FILE --korvane build/host/korvane ...
and the options below are what the files take (testlib.take_arguments,
testlib.parse, testlib.option read them). An option a file needs and is not
given ends the run with its usage line and status 2."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import testlib  # noqa: E402

# (option, what it is); each is a path or a value, as the file itself takes it.
OPTIONS = [
    # programs under test and the peers they run against
    ("--korvane", "the host program (build/host/korvane)"),
    ("--libmodbus-slave", "tests/peers' libmodbus slave program"),
    ("--pymodbus-slave", "tests/peers/pymodbus_slave.py"),
    ("--peer", "which slave --slave is: libmodbus or pymodbus"),
    ("--slave", "a slave program"),
    ("--qemu", "qemu-system-arm (with the MSP432 machine for tests/qemu)"),
    ("--image", "a firmware image (ELF)"),
    ("--board", "the emulated board: mps2-an386 or msp432"),
    ("--machine", "QEMU's machine name"),
    ("--host", "the host build's korvane, whose console an image must match"),
    ("--bin", "the flash image (korvane.bin) an ELF's loadable bytes must equal"),
    ("--session", "tools/gdb/session"),
    ("--extension", "tools/gdb/korvane.py"),
    ("--platform", "where gdb_tasks_test runs the firmware: host or emulator"),
    ("--command", "emulator_test.py's run: boot, crosscheck, slave, context-switch"),
    ("--cmake", "the cmake program"),
    ("--trace-picture", "tools/trace-picture"),
    ("--tools-need", "tools/need"),
    ("--test-total", "scripts/test-total"),
    # folders
    ("--source-dir", "the source tree"),
    ("--build-dir", "a configured build folder"),
    ("--host-dir", "platform/host"),
    ("--tests-dir", "tests/"),
    ("--tools-dir", "tools/"),
    ("--gtest-dir", "GoogleTest's CMake package folder"),
    ("--work-dir", "a scratch folder the test may fill"),
    # what a run does
    ("--silent-after", "seconds after which the slave goes quiet"),
    ("--hold", "seconds korvane is held"),
    ("--seconds", "seconds of the run"),
    ("--mode-seconds", "seconds of each far-end mode"),
    ("--load", "busy processes beside the run"),
]
LISTS = [
    ("--case", "cases", "one case of the file's table (once per case; all when none)"),
]


def pytest_addoption(parser):
    group = parser.getgroup("korvane", "korvane's tests")
    for name, what in OPTIONS:
        group.addoption(name, default=None, help=what)
    for name, dest, what in LISTS:
        group.addoption(name, dest=dest, action="append", default=None, help=what)
    group.addoption("--firmware", nargs="+", default=None, help="the files of the code that runs on the board")
    group.addoption("--echo", action="store_true", default=False, help="the far end echoes, as an RS-485 adapter")


def pytest_configure(config):
    testlib.pytest_config = config


def pytest_unconfigure(config):
    testlib.pytest_config = None
