"""scripts/run shows its steps on stderr (configuring, building, each test
the configure step leaves out, once), configures only when the build tree
is missing or older than the presets, passes its arguments to korvane
untouched, and shows cmake's output when a step fails.

cmake here is a stand-in on PATH that logs each call and makes the build
tree and a korvane that prints its arguments, so each case takes
milliseconds and says exactly which steps ran.

Usage: scripts_run_test.py SOURCE_DIR SCRATCH_DIR
"""

import os
import shutil
import stat
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 20
LEFT_OUT = "Leaving out the device tests (devices.*): socat not found (Debian package socat)"
FAKE_CMAKE = r"""#!/bin/sh
# Stands in for cmake: logs the step, fails it when asked, else makes the tree.
if [ "$1" = --build ]; then step=build; else step=configure; fi
echo "$step" >> "$FAKE_CMAKE_LOG"
if [ "$FAKE_CMAKE_FAIL" = "$step" ]; then echo "CMake Error: $step broke here"; exit 1; fi
if [ $step = configure ]; then
  echo "-- Leaving out the device tests (devices.*): socat not found (Debian package socat)"
  echo "-- Tests left out for missing peers: the device tests (devices.*) (scripts/install-test-deps installs them)"
  mkdir -p build/host && : > build/host/build.ninja
else
  printf '#!/bin/sh\nprintf "korvane got:"; printf " [%%s]" "$@"; echo\n' > build/host/korvane
  chmod +x build/host/korvane
  echo "ninja: no work to do."
fi
"""
ARGS = ["--fast", "--seconds", "1 2"]
KORVANE_SAYS = "korvane got: [--fast] [--seconds] [1 2]\n"


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def scratch_tree(source, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(os.path.join(scratch, "scripts"))
    os.makedirs(os.path.join(scratch, "bin"))
    shutil.copy2(os.path.join(source, "scripts", "run"), os.path.join(scratch, "scripts", "run"))
    for name in ("CMakeLists.txt", "CMakePresets.json"):
        with open(os.path.join(scratch, name), "w") as f:
            f.write("# stand-in\n")
    executable(os.path.join(scratch, "bin", "cmake"), FAKE_CMAKE)
    for tool in ("ninja", "g++"):
        executable(os.path.join(scratch, "bin", tool), "#!/bin/sh\nexit 0\n")


def run(scratch, fail=""):
    log = os.path.join(scratch, "cmake.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, PATH=os.path.join(scratch, "bin") + os.pathsep + os.environ["PATH"],
               FAKE_CMAKE_LOG=log, FAKE_CMAKE_FAIL=fail)
    p = subprocess.run([os.path.join(scratch, "scripts", "run"), *ARGS], cwd="/", env=env,
                       capture_output=True, text=True, timeout=DEADLINE_S)
    steps = open(log).read().split() if os.path.exists(log) else []
    return p, steps


def make_older(scratch, path, than):
    t = os.stat(os.path.join(scratch, than)).st_mtime
    os.utime(os.path.join(scratch, path), (t - 10, t - 10))


def touch_newer(scratch, path, than):
    t = os.stat(os.path.join(scratch, than)).st_mtime
    os.utime(os.path.join(scratch, path), (t + 10, t + 10))


def setup_none(scratch):
    pass


def setup_built(scratch):
    for name in ("CMakeLists.txt", "CMakePresets.json"):
        make_older(scratch, name, "build/host/build.ninja")


def setup_presets_changed(scratch):
    touch_newer(scratch, "CMakePresets.json", "build/host/build.ninja")


def setup_gone(scratch):
    shutil.rmtree(os.path.join(scratch, "build"))


# (what, set-up, failing step, exit 0?, cmake steps, lines stderr must hold, text stderr must not hold)
CASES = [
    ("fresh tree", setup_none, "", True, ["configure", "build"],
     ["scripts/run: configuring build/host", "scripts/run: " + LEFT_OUT, "scripts/run: building build/host/korvane"],
     "Tests left out for missing peers"),
    ("built tree, nothing changed", setup_built, "", True, ["build"],
     ["scripts/run: building build/host/korvane"], "configuring"),
    ("presets newer than the build tree", setup_presets_changed, "", True, ["configure", "build"],
     ["scripts/run: configuring build/host", "scripts/run: " + LEFT_OUT], "configuring failed"),
    ("build fails", setup_built, "build", False, ["build"],
     ["CMake Error: build broke here", "scripts/run: building failed"], "configuring"),
    ("configure fails", setup_gone, "configure", False, ["configure"],
     ["CMake Error: configure broke here", "scripts/run: configuring failed"], "building"),
]


def main():
    source, scratch = testlib.take_arguments("SOURCE_DIR WORK_DIR", 2)
    scratch_tree(source, scratch)
    failures = 0
    for what, setup, fail, ok, steps, lines, absent in CASES:
        setup(scratch)
        p, ran = run(scratch, fail)
        err_lines = p.stderr.splitlines()
        problems = []
        if (p.returncode == 0) != ok:
            problems.append(f"exit {p.returncode}")
        if ran != steps:
            problems.append(f"cmake steps {ran}, expected {steps}")
        if p.stdout != (KORVANE_SAYS if ok else ""):
            problems.append(f"stdout {p.stdout!r}")
        for line in lines:
            found = sum(1 for e in err_lines if e.startswith(line))
            if found != 1:
                problems.append(f"{found} stderr lines start {line!r}")
        if absent in p.stderr:
            problems.append(f"stderr holds {absent!r}")
        if problems:
            failures += 1
            print(f"FAIL {what}: {'; '.join(problems)}\n  stderr: {p.stderr!r}")
    print(f"scripts/run: {len(CASES) - failures} of {len(CASES)} cases right")
    return 1 if failures else 0


def test_scripts_run():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
