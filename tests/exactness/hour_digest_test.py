#!/usr/bin/python3
"""One firmware hour in virtual time, pinned: the console text, the LED lines
on standard error, the --events log and the VCD trace of each case hash to
the digests in hour_digests.txt. Speed work on the simulation must leave every
byte where it was; a change of behaviour meant to change them regenerates the
file (--update) and says why in its commit.

Usage: hour_digest_test.py KORVANE [--update]
       python3 -m pytest hour_digest_test.py --korvane KORVANE
"""

import hashlib
import os
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testlib  # noqa: E402  (tests/support)

HERE = os.path.dirname(os.path.abspath(__file__))
DIGESTS = os.path.join(HERE, "hour_digests.txt")
HOUR_S = 3600
# An hour takes about a second here, 10 s under the sanitizers.
RUN_TIMEOUT_S = 50

# Every fault kind at once, so each of their paths is in the pinned bytes.
FAULT_PLAN = ("drop=0.02,corrupt=0.02,exception=0.01,late=0.01,garbage=0.01,wrong-address=0.01,"
              "truncate=0.01,framing=0.01,overflow=0.001,wrong-function=0.01,gap=0.01,silence=30:5")

CASES = [
    ("default", []),
    ("faults", ["--faults", FAULT_PLAN, "--seed", "7"]),
]
# With no event log and no trace, nothing watches the line bytes and the
# simulation takes shorter paths: the console and the LED lines must still be
# the default case's.
BARE = ("bare", [], "default")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def paths_of(name, tmp, observed=True):
    streams = ("console", "stderr", "events", "vcd") if observed else ("console", "stderr")
    return {s: os.path.join(tmp, "%s.%s" % (name, s)) for s in streams}


def start(korvane, name, extra, tmp, observed=True):
    paths = paths_of(name, tmp, observed)
    outputs = ["--events", paths["events"], "--vcd", paths["vcd"]] if observed else []
    with open(paths["console"], "wb") as out, open(paths["stderr"], "wb") as err:
        return subprocess.Popen([korvane, "--fast", "--seconds", str(HOUR_S)] + outputs + extra, stdout=out,
                                stderr=err)


def digests_of(proc, name, tmp, observed=True):
    try:
        rc = proc.wait(timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise SystemExit("hour-digest: case %s: no end after %d s" % (name, RUN_TIMEOUT_S))
    if rc != 0:
        raise SystemExit("hour-digest: case %s: korvane exited %d" % (name, rc))
    paths = paths_of(name, tmp, observed)
    result = {}
    for stream, path in paths.items():
        result["%s/%s" % (name, stream)] = sha256_of(path)
        os.unlink(path)  # the trace is about 120 MB
    return result


def read_digests():
    pinned = {}
    with open(DIGESTS) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                digest, key = line.split()
                pinned[key] = digest
    return pinned


def main():
    korvane = testlib.take_arguments("KORVANE [--update]", 1)
    update = testlib.pytest_config is None and "--update" in sys.argv[1:]
    got = {}
    with tempfile.TemporaryDirectory(prefix="korvane-digest-") as tmp:
        # The cases run side by side; each is a child of ours, waited for.
        procs = [(name, start(korvane, name, extra, tmp)) for name, extra in CASES]
        bare_name, bare_extra, bare_as = BARE
        bare = start(korvane, bare_name, bare_extra, tmp, observed=False)
        try:
            for name, proc in procs:
                got.update(digests_of(proc, name, tmp))
            bare_got = digests_of(bare, bare_name, tmp, observed=False)
        finally:
            for proc in [p for _, p in procs] + [bare]:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
    if update:
        for key, digest in bare_got.items():
            if digest != got.get(key.replace(bare_name + "/", bare_as + "/")):
                raise SystemExit("hour-digest: %s differs from the %s case's: not written" % (key, bare_as))
        with open(DIGESTS, "w") as f:
            f.write("# sha256 of one firmware hour's outputs (tests/exactness/hour_digest_test.py --update)\n")
            for key in sorted(got):
                f.write("%s %s\n" % (got[key], key))
        print("hour-digest: wrote %s" % DIGESTS)
        return
    pinned = read_digests()
    bad = [k for k in sorted(set(got) | set(pinned)) if got.get(k) != pinned.get(k)]
    for k in bad:
        print("hour-digest: %s: got %s, pinned %s" % (k, got.get(k, "nothing"), pinned.get(k, "nothing")))
    for key, digest in sorted(bare_got.items()):
        as_key = key.replace(bare_name + "/", bare_as + "/")
        if digest != pinned.get(as_key):
            bad.append(key)
            print("hour-digest: %s (no --events, no --vcd): got %s, the %s case's is %s"
                  % (key, digest, bare_as, pinned.get(as_key, "nothing")))
    if bad:
        testlib.fail("hour-digest: outputs changed; if the behaviour is meant to change, run "
                     "tests/exactness/hour_digest_test.py build/host/korvane --update and say why in the commit")
    print("hour-digest: %d outputs match" % (len(got) + len(bare_got)))


def test_hour_digest():
    testlib.run(main)


if __name__ == "__main__":
    testlib.run(main)
