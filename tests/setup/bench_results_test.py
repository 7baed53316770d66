"""bench/run leaves the tree clean: the table goes beside the build
(build/bench/RESULTS.md), and the tracked bench/RESULTS.md changes only with
--write. Runs a copy of bench/ in a scratch git repository with --dry-run,
which measures nothing, so the case takes a second and no wall clock.

Usage: bench_results_test.py SOURCE_DIR SCRATCH_DIR
"""

import os
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

DEADLINE_S = 20
TRACKED = os.path.join("bench", "RESULTS.md")
BESIDE_BUILD = os.path.join("build", "bench", "RESULTS.md")
KEPT = "# Benchmark results\n\nthe table as last committed\n"


def git(root, *args):
    return subprocess.run(["git", "-c", "user.name=bench test", "-c", "user.email=bench@test", *args],
                          cwd=root, capture_output=True, text=True, timeout=DEADLINE_S, check=True).stdout


def bench_run(root, *args):
    return subprocess.run([sys.executable, os.path.join(root, "bench", "run"), *args], cwd=root,
                          capture_output=True, text=True, timeout=DEADLINE_S)


def read(root, path):
    with open(os.path.join(root, path)) as f:
        return f.read()


def scratch_copy(source, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    shutil.copytree(os.path.join(source, "bench"), os.path.join(scratch, "bench"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(scratch, TRACKED), "w") as f:
        f.write(KEPT)
    with open(os.path.join(scratch, ".gitignore"), "w") as f:
        f.write("/build/\n__pycache__/\n")
    git(scratch, "init", "-q")
    git(scratch, "add", "-A")
    git(scratch, "commit", "-q", "-m", "scratch")


def main():
    source, scratch = testlib.take_arguments("SOURCE_DIR WORK_DIR", 2)
    scratch_copy(source, scratch)
    problems = []

    plain = bench_run(scratch, "--dry-run")
    if plain.returncode != 0:
        problems.append(f"bench/run --dry-run exited {plain.returncode}: {plain.stderr.strip()}")
    status = git(scratch, "status", "--porcelain")
    if status:
        problems.append(f"bench/run left the tree dirty:\n{status}")
    if read(scratch, TRACKED) != KEPT:
        problems.append("bench/run without --write rewrote bench/RESULTS.md")
    beside = os.path.join(scratch, BESIDE_BUILD)
    if not os.path.exists(beside):
        problems.append("bench/run wrote no build/bench/RESULTS.md")
    elif "| sim_speed | not measured: --dry-run |" not in read(scratch, BESIDE_BUILD):
        problems.append("build/bench/RESULTS.md lacks the table's rows:\n" + read(scratch, BESIDE_BUILD))
    if "wrote build/bench/RESULTS.md" not in plain.stderr:
        problems.append(f"bench/run does not say where the table went: {plain.stderr.strip()!r}")

    written = bench_run(scratch, "--dry-run", "--write")
    if written.returncode != 0:
        problems.append(f"bench/run --dry-run --write exited {written.returncode}: {written.stderr.strip()}")
    elif read(scratch, TRACKED) != read(scratch, BESIDE_BUILD):
        problems.append("with --write, bench/RESULTS.md is not the table written beside the build")

    # A subset would drop the other figures' rows from the tracked table.
    for args in (["--dry-run", "--write", "sim_speed"], ["--dry-run", "--writ"]):
        p = bench_run(scratch, *args)
        if p.returncode == 0 or not p.stderr.startswith("bench: "):
            problems.append(f"bench/run {' '.join(args)} exited {p.returncode} with {p.stderr.strip()!r}; "
                            "expected a refusal")

    helped = bench_run(scratch, "--help")
    if helped.returncode != 0 or not helped.stdout.startswith("usage: bench/run") or \
            not all(f in helped.stdout for f in ("--no-build", "--write", "--dry-run", "build/bench/RESULTS.md")):
        problems.append(f"bench/run --help exited {helped.returncode} with {helped.stdout.strip()!r}; "
                        "expected its usage, options and outputs")
    # A usage error is status 2, and names the option.
    unknown = bench_run(scratch, "--frobnicate")
    if unknown.returncode != 2 or "--frobnicate" not in unknown.stderr:
        problems.append(f"bench/run --frobnicate exited {unknown.returncode} with {unknown.stderr.strip()!r}; "
                        "expected status 2 naming the option")

    for problem in problems:
        print("FAIL " + problem)
    print(f"bench/run results: {'ok' if not problems else f'{len(problems)} problem(s)'}")
    return 1 if problems else 0


def test_bench_results():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
