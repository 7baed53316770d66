"""The host program's rooms stand in layers, and no include runs back up:
core (event loop, task switching) < line (UART timing, endpoints, the
host port) < peers, outputs, tty (each on its own) < run (main, options,
assembly). A room may include its own files and those of rooms below it.

Usage: host_layers_test.py PLATFORM_HOST_DIR
"""

import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

RANK = {"core": 0, "line": 1, "peers": 2, "outputs": 2, "tty": 2, "run": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def violations(root):
    found = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            room = rel.split(os.sep)[0] if os.sep in rel else None
            if room is not None and room not in RANK:
                found.append(f"{rel}: room {room!r} has no place in the layers")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if target not in RANK or room is None or target == room:
                    continue
                if RANK[target] >= RANK[room]:
                    found.append(f"{rel}: includes {target}/ ({m.group(0).strip()})")
    return found


def main():
    bad = violations(testlib.take_arguments("HOST_DIR", 1))
    for line in bad:
        print("FAIL", line)
    print(f"host layers: {len(bad)} include(s) running up or across")
    return 1 if bad else 0


def test_host_layers():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
