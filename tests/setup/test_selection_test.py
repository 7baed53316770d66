#!/usr/bin/env python3
"""Tests you can pick: every test of the build is named area.name (the area
a folder of tests/) and carries one label of its kind (and `slow` or not),
and `ctest --preset quick` runs exactly the unit and end-to-end tests that
are not slow, and passes.

The quick run happens in a mirror of the build's test lists (its
CTestTestfile.cmake files beside a copy of CMakePresets.json) rather than
in the build itself, so that it writes its own Testing/ folder and not the
one of a CTest run this test may be part of; the programs and scripts it
runs are the build's.

usage: test_selection_test.py SOURCE_DIR BUILD_DIR SCRATCH_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

KINDS = {"unit", "end-to-end", "devices", "emulator"}
QUICK_DEADLINE_S = 170
LIST_DEADLINE_S = 60
SCRIPT_NAME = re.compile(r"^[a-z0-9_]+$")
GTEST_NAME = re.compile(r"^([a-z]+\.)?[A-Za-z0-9_/]+\.[A-Za-z0-9_/]+$")

failures = testlib.Failures()
fail = failures.fail


def mirror(source, build, scratch):
    """SCRATCH/src: the presets; SCRATCH/src/build/host: the test lists."""
    shutil.rmtree(scratch, ignore_errors=True)
    src = os.path.join(scratch, "src")
    tests = os.path.join(src, "build", "host")
    os.makedirs(tests)
    shutil.copy(os.path.join(source, "CMakePresets.json"), src)
    for folder, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d != "Testing" and not d.endswith("-scratch")]
        if "CTestTestfile.cmake" in files:
            rel = os.path.relpath(folder, build)
            os.makedirs(os.path.join(tests, rel), exist_ok=True)
            shutil.copy(os.path.join(folder, "CTestTestfile.cmake"), os.path.join(tests, rel))
    return src


def listed(src):
    p = subprocess.run(["ctest", "--preset", "host", "--show-only=json-v1"], cwd=src, capture_output=True,
                       text=True, timeout=LIST_DEADLINE_S)
    if p.returncode != 0:
        testlib.fail(f"ctest --show-only failed:\n{p.stderr}")
    tests = {}
    for t in json.loads(p.stdout)["tests"]:
        labels = []
        for prop in t.get("properties", []):
            if prop["name"] == "LABELS":
                labels = prop["value"]
        tests[t["name"]] = labels
    return tests


def check_names_and_labels(source, tests):
    areas = {d for d in os.listdir(os.path.join(source, "tests")) if os.path.isdir(os.path.join(source, "tests", d))}
    for name, labels in sorted(tests.items()):
        # gtest_discover_tests names a parameterised case with its parameter.
        area, _, rest = name.split("  # GetParam() = ")[0].partition(".")
        if area not in areas or not (SCRIPT_NAME.match(rest) or GTEST_NAME.match(rest)):
            fail(f"{name}: not area.name (area one of tests/{sorted(areas)}, name snake_case or Suite.Case)")
        kinds = [label for label in labels if label in KINDS]
        others = [label for label in labels if label not in KINDS and label != "slow"]
        if len(kinds) != 1 or others:
            fail(f"{name}: labels {labels}: want one of {sorted(KINDS)}, and slow or not")


def main():
    source, build, scratch = (os.path.abspath(a) for a in testlib.take_arguments("SOURCE_DIR BUILD_DIR WORK_DIR", 3))
    src = mirror(source, build, scratch)
    tests = listed(src)
    if not tests:
        testlib.fail("no tests listed")
    check_names_and_labels(source, tests)
    want = {n for n, labels in tests.items() if {"unit", "end-to-end"} & set(labels) and "slow" not in labels}

    junit = os.path.join(scratch, "quick.xml")
    started = time.monotonic()
    p = subprocess.run(["ctest", "--preset", "quick", "--output-junit", junit], cwd=src, capture_output=True,
                       text=True, timeout=QUICK_DEADLINE_S)
    took = time.monotonic() - started
    if p.returncode != 0:
        fail(f"ctest --preset quick exited {p.returncode}:\n{p.stdout[-3000:]}{p.stderr[-2000:]}")
    ran = {case.get("name") for case in ET.parse(junit).getroot().iter("testcase")} if os.path.exists(junit) else set()
    if ran != want:
        fail(f"quick ran {len(ran)} tests, want {len(want)}: not run {sorted(want - ran)[:10]}, "
             f"not quick {sorted(ran - want)[:10]}")
    slow = sorted(n for n, labels in tests.items() if "slow" in labels)
    print(f"test selection: {len(tests)} tests, names and labels hold; quick ran {len(ran)} in {took:.1f} s "
          f"(left out {len(tests) - len(ran)}, {len(slow)} of them slow)")
    shutil.rmtree(scratch, ignore_errors=True)
    failures.end()


def test_test_selection():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
