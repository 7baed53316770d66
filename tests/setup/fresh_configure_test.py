"""The host program on a machine with nothing but cmake, ninja and a C++
compiler: the host preset configures, leaving out each test whose peer is
missing with a line naming it, and `korvane` builds and runs. With the
test scripts' KORVANE_REQUIRE_TEST_PEERS the same configure step fails
instead, so a suite run cannot pass with tests left out.

Such a machine is made here by hiding the rest: PATH holds only links to
the build tools, CMake's system search paths are off, pkg-config looks
nowhere.

Usage: fresh_configure_test.py SOURCE_DIR WORK_DIR GTEST_DIR
"""

import os
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 240
BUILD_TOOLS = ["cmake", "ninja", "cc", "c++", "gcc", "g++", "as", "ld", "ar", "ranlib", "nm", "strip", "objcopy",
               "objdump", "readelf", "sh"]
PEER_LINES = [
    "Leaving out the libmodbus slave and the tests against it: libmodbus not found",
    "Leaving out the device tests (devices.*):",
    "Leaving out trace.decodes_with_sigrok:",
    "Leaving out the gdb extension's tests (debug.*): gdb-multiarch not found",
]

failures = testlib.Failures()
fail = failures.fail


def sandbox(work):
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for tool in BUILD_TOOLS:
        found = shutil.which(tool)
        link = os.path.join(bin_dir, tool)
        if found and not os.path.lexists(link):
            os.symlink(found, link)
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX", "CMAKE_PREFIX_PATH")}
    env.update(PATH=bin_dir, PKG_CONFIG_LIBDIR=os.path.join(work, "nowhere"), PKG_CONFIG_PATH="")
    return env


def run(cmd, env, cwd):
    p = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, timeout=DEADLINE_S)
    return p.returncode, (p.stdout + p.stderr).decode(errors="replace")


def configure(source, build, env, *extra):
    shutil.rmtree(build, ignore_errors=True)
    # The host preset, in a folder of its own.
    return run(["cmake", "--preset", "host", "-B", build, "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF", *extra],
               env, source)


def main():
    source, work, gtest_dir = testlib.take_arguments("SOURCE_DIR WORK_DIR GTEST_DIR", 3)
    os.makedirs(work, exist_ok=True)
    env = sandbox(work)

    # Nothing but the build tools: every test is left out, korvane builds.
    build = os.path.join(work, "bare")
    rc, out = configure(source, build, env)
    print(out)
    if rc != 0:
        fail(f"configure without test peers: exit {rc}")
    elif "Leaving out all tests: GoogleTest not found" not in out:
        fail("configure did not say it leaves out the tests for want of GoogleTest")
    else:
        rc, out = run(["cmake", "--build", build, "--target", "korvane"], env, source)
        print(out[-2000:])
        if rc != 0:
            fail(f"korvane did not build: exit {rc}")
        else:
            rc, out = run([os.path.join(build, "korvane"), "--fast", "--seconds", "2"], env, source)
            if rc != 0 or "LED on" not in out:
                fail(f"the built korvane did not run: exit {rc}: {out[-500:]}")

    # GoogleTest there, the other peers not: one line per test left out.
    build = os.path.join(work, "gtest-only")
    rc, out = configure(source, build, env, f"-DGTest_DIR={gtest_dir}")
    print(out)
    if rc != 0:
        fail(f"configure with GoogleTest only: exit {rc}")
    for line in PEER_LINES:
        if line not in out:
            fail(f"configure with GoogleTest only did not say: {line}")

    # What the test scripts do: a missing peer fails the configure step.
    build = os.path.join(work, "required")
    rc, out = configure(source, build, env, f"-DGTest_DIR={gtest_dir}", "-DKORVANE_REQUIRE_TEST_PEERS=ON")
    print(out[-1500:])
    if rc == 0:
        fail("KORVANE_REQUIRE_TEST_PEERS=ON configured although the peers are hidden")
    elif " not found, and " not in out:
        fail("KORVANE_REQUIRE_TEST_PEERS=ON failed without naming the missing peer")

    failures.end()
    print("fresh machine: korvane configures, builds and runs with cmake, ninja and g++ alone; "
          "missing test peers are named, and refused when required")


def test_fresh_configure():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
