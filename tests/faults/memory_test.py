"""Memory stays flat: the firmware's code refers to no allocator at all, and
the whole program, run with every fault for a simulated hour and for twelve,
peaks at the same resident size.

Usage: memory_test.py KORVANE FIRMWARE_FILE... [-- unittest arguments]
       python3 -m pytest memory_test.py --korvane KORVANE --firmware FIRMWARE_FILE...
  FIRMWARE_FILE: the board library and the objects of the sketch and the
  runtime (the code that runs on the board).
"""

import os
import re
import subprocess
import sys
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

KORVANE = None
FIRMWARE = []
FAULTS = ("drop=0.02,corrupt=0.02,exception=0.01,late=0.01,garbage=0.01,wrong-address=0.01,"
          "truncate=0.01,framing=0.01,overflow=0.005,silence=30:5")
SHORT_S, LONG_S = 3600, 12 * 3600
# Allocator and page-cache noise between two runs of the same program.
GROWTH_LIMIT_KIB = 512
ALLOCATORS = re.compile(r"\b(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|valloc|strdup|"
                        r"operator new|operator delete|__cxa_allocate_exception|_Znw|_Zna|_Zdl|_Zda)\b")


def peak_rss_kib(seconds):
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen([KORVANE, "--fast", "--seconds", str(seconds), "--faults", FAULTS, "--seed", "5"],
                             stdout=null, stderr=null)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0, f"korvane exited {p.returncode}"
    return usage.ru_maxrss


class Memory(unittest.TestCase):
    def test_firmware_code_refers_to_no_allocator(self):
        self.assertTrue(FIRMWARE)
        for path in FIRMWARE:
            out = subprocess.run(["nm", "-u", "-C", path], capture_output=True, text=True, check=True).stdout
            found = sorted({m.group(0) for m in ALLOCATORS.finditer(out)})
            self.assertEqual(found, [], f"{os.path.basename(path)} refers to {found}")

    def test_resident_size_does_not_grow_with_run_length(self):
        short, long = peak_rss_kib(SHORT_S), peak_rss_kib(LONG_S)
        self.assertLessEqual(long - short, GROWTH_LIMIT_KIB, f"peak {short} KiB after 1 h, {long} KiB after 12 h")


def setUpModule():
    """Under pytest, from --korvane and --firmware's files (on its own, from the command line below)."""
    global KORVANE, FIRMWARE
    if KORVANE is None:
        KORVANE = testlib.take_arguments("KORVANE", 1)
        FIRMWARE = testlib.option("firmware", [])


if __name__ == "__main__":
    args = sys.argv[1:]
    rest = args.index("--") if "--" in args else len(args)
    if rest < 2:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} KORVANE FIRMWARE_OBJECT... [-- unittest arguments]")
    KORVANE, FIRMWARE = args[0], args[1:rest]
    sys.argv = [sys.argv[0]] + args[rest + 1:]
    unittest.main()
