#!/usr/bin/env python3
"""The pages of the tree against the program and the tree itself, so that
they cannot go stale: the --help copy in docs/host-program.md is the
program's --help, each `$ build/host/korvane --fast ...` sample is what that
run prints, the fault kinds' table is --help's list (whose example plan the
program takes), the README's folder
table is the tree's folders (and the host program's rooms), every link
and every path named in backticks exists, and the benchmark table lives in
bench/RESULTS.md alone.

usage: docs_test.py SOURCE_DIR KORVANE
"""
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

RUN_DEADLINE_S = 60
HELP_PAGE = "docs/host-program.md"
FAULTS_PAGE = "docs/faults.md"
BENCH_TABLE = "bench/RESULTS.md"
# Top-level folders a checkout has that are not the project's own.
NOT_IN_TABLE = {"build", ".git", ".ci", ".github"}
# Paths in backticks that name something a build or a run makes.
MADE_PATHS = re.compile(r"^(build|tests/faults/regressions/.+)")
TREE_PATH = re.compile(r"^(sketch|runtime|board|platform|qemu|scripts|cmake|tests|bench|tools|docs)/[^\s*<>]*$")

failures = testlib.Failures()
fail = failures.fail


def pages(root):
    names = ["README.md", "CONTRIBUTING.md"]
    names += sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(root, "docs")) if n.endswith(".md"))
    return names


def read(root, name):
    with open(os.path.join(root, name), encoding="utf-8") as f:
        return f.read()


def run(korvane, args):
    p = subprocess.run([korvane] + args, capture_output=True, timeout=RUN_DEADLINE_S)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def terminal_lines(text):
    """What a terminal shows: a CR returns to the line's start and what
    follows overwrites it; an LF starts the next line."""
    lines, col = [[]], 0
    for ch in text:
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append([])
            col = 0
        else:
            line = lines[-1]
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    return ["".join(line).rstrip() for line in lines]


def check_help(root, korvane):
    status, help_text, _ = run(korvane, ["--help"])
    if status != 0:
        fail(f"korvane --help exited {status}")
    blocks = re.findall(r"```text\n(usage: korvane.*?)```", read(root, HELP_PAGE), re.S)
    if len(blocks) != 1:
        fail(f"{HELP_PAGE}: expected one ```text block with the --help text, found {len(blocks)}")
    elif blocks[0] != help_text:
        fail(f"{HELP_PAGE}: the --help copy differs from korvane --help; paste it again")
    return help_text


def samples(text):
    """Indented blocks whose first line is `$ build/host/korvane ...`: the
    command and the lines shown, up to a `...` line (then a prefix)."""
    found = []
    lines = text.split("\n")
    for i, line in enumerate(lines):
        m = re.match(r"^    \$ build/host/korvane (.*)$", line)
        if not m:
            continue
        shown, cut = [], False
        for following in lines[i + 1:]:
            if not following.startswith("    ") or following.startswith("    $ "):
                break
            if following.strip() == "...":
                cut = True
                break
            shown.append(following[4:].rstrip())
        found.append((m.group(1).split(), shown, cut))
    return found


def check_samples(root, korvane):
    count = 0
    for name in pages(root):
        for args, shown, cut in samples(read(root, name)):
            count += 1
            where = f"{name}: $ build/host/korvane {' '.join(args)}"
            if "--fast" not in args:
                fail(f"{where}: a sample the test runs must be a --fast run")
                continue
            status, out, err = run(korvane, args)
            if status != 0:
                fail(f"{where}: exited {status}")
            for stream in (terminal_lines(out), err.rstrip("\n").split("\n")):
                got = stream[:len(shown)] if cut else [line for line in stream if line != ""]
                if got == shown:
                    break
            else:
                fail(f"{where}: neither its standard output (as a terminal shows it) nor its "
                     f"standard error is what the page shows:\n  page: {shown[:4]}\n  run:  {terminal_lines(out)[:4]} / "
                     f"{err.split(chr(10))[:4]}")
    if count < 3:
        fail(f"only {count} `$ build/host/korvane` samples found in the pages")


def check_fault_kinds(root, korvane, help_text):
    m = re.search(r"^  --faults PLAN(.*?)^  --(?!faults)", help_text, re.S | re.M)
    if not m:
        fail("--help has no --faults paragraph")
        return
    example = m.group(1).split("e.g.", 1)[-1]
    in_help = re.findall(r"([a-z][a-z-]*)=", example)
    in_page = re.findall(r"^\| `([a-z-]+)` \|", read(root, FAULTS_PAGE), re.M)
    if not in_help:
        fail("--help's --faults paragraph names no kind=value")
    if in_page != in_help:
        fail(f"{FAULTS_PAGE}: the kinds' table {in_page} is not --help's list {in_help}")
    # The example plan is one the parser takes, and the run's count of
    # each kind names the same kinds.
    plan = "".join(example.split())
    status, _, err = run(korvane, ["--fast", "--seconds", "2", "--faults", plan])
    counted = re.findall(r" ([a-z-]+) \d+", err.split("faults in ", 1)[-1].split(":", 1)[-1].split("\n")[0])
    if status != 0 or counted != in_help:
        fail(f"--help's example plan {plan}: status {status}, counted kinds {counted}, stderr {err[-300:]!r}")


def check_folder_table(root):
    readme = read(root, "README.md")
    section = readme.split("## Where things are", 1)[-1].split("\n## ", 1)[0]
    rows = [line for line in section.split("\n") if line.startswith("| `")]
    named = set()
    for row in rows:
        first, rest = row.split(" | ", 1)
        for folder in re.findall(r"`([^`]+)/`", first):
            named.add(folder.split("/")[0])
            if not os.path.isdir(os.path.join(root, folder)):
                fail(f"README folder table: `{folder}/` is not a folder of the tree")
        if "`platform/host/`" in first:
            for room in sorted(os.listdir(os.path.join(root, "platform/host"))):
                if os.path.isdir(os.path.join(root, "platform/host", room)) and f"`{room}/`" not in rest:
                    fail(f"README folder table: the host program's room `{room}/` is not in its row")
    for entry in sorted(os.listdir(root)):
        if os.path.isdir(os.path.join(root, entry)) and entry not in NOT_IN_TABLE and entry not in named:
            fail(f"README folder table: `{entry}/` is missing")


def slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def check_links_and_paths(root):
    for name in pages(root):
        text = read(root, name)
        base = os.path.dirname(name)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+://", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(root, base, path)) if path else os.path.join(root, name)
            if not os.path.exists(full):
                fail(f"{name}: link to {target}: no such file")
            elif anchor and full.endswith(".md"):
                with open(full, encoding="utf-8") as f:
                    anchors = {slug(h) for h in re.findall(r"^#+ (.*)$", f.read(), re.M)}
                if anchor not in anchors:
                    fail(f"{name}: link to {target}: no such heading")
        for quoted in re.findall(r"`([^`\n]+)`", text):
            token = quoted.split()[0] if quoted.split() else ""
            if not TREE_PATH.match(token) or MADE_PATHS.match(token) or "..." in token:
                continue
            path = token.rstrip(",.:;")
            if not os.path.exists(os.path.join(root, path)):
                fail(f"{name}: `{quoted}` names {path}, which is not in the tree")


def check_bench_table(root):
    rows = {line.split(" | ")[0] for line in read(root, BENCH_TABLE).split("\n") if re.match(r"^\| \d\. ", line)}
    if not rows:
        fail(f"{BENCH_TABLE}: no figures")
    for name in pages(root):
        for line in read(root, name).split("\n"):
            if line.split(" | ")[0] in rows:
                fail(f"{name}: repeats a row of {BENCH_TABLE}: {line[:60]}...")
                break


def main():
    root, korvane = testlib.take_arguments("SOURCE_DIR KORVANE", 2)
    korvane = os.path.abspath(korvane)
    help_text = check_help(root, korvane)
    check_samples(root, korvane)
    check_fault_kinds(root, korvane, help_text)
    check_folder_table(root)
    check_links_and_paths(root)
    check_bench_table(root)
    failures.end()
    print("docs: the --help copy, the samples, the fault kinds, the folder table, links and paths hold")


def test_docs():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
