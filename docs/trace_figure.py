#!/usr/bin/python3
"""Draws docs/trace.png: a few seconds of a --vcd trace with sigrok's decode.

Runs the host build, decodes its trace with sigrok-cli (UART and Modbus on the
bus, UART on the console) and plots the wires as a logic analyser shows them:
an overview of four seconds, then two exchanges at bit level with the bytes
and Modbus fields sigrok found.

Needs Debian's python3-matplotlib (hence /usr/bin/python3) and sigrok-cli.

usage: docs/trace_figure.py [--korvane build/host/korvane] [--out docs/trace.png]
"""

import argparse
import json
import os
import subprocess
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SECONDS = 4
COIL = "on:2,off:1.5"
WIRES = ["bus_tx", "bus_rx", "console_tx", "led"]
COLOURS = {"bus_tx": "#1f6fb4", "bus_rx": "#c0392b", "console_tx": "#27864a", "led": "#d68910"}
ZOOMS = [
    ("coil poll and reply", 0.0, 0.0205),
    ("value write, reply, LED on", 0.1635, 0.1915),
]
TIMEOUT_S = 60


def read_vcd(path):
    ids, changes, now, body = {}, {w: [] for w in WIRES}, 0, False
    with open(path) as f:
        tokens = f.read().split()
    i = 0
    while i < len(tokens):
        tok = tokens[i]
        if not body:
            if tok == "$var":
                ids[tokens[i + 3]] = tokens[i + 4]
                i += 6
                continue
            body = tok == "$enddefinitions"
        elif tok.startswith("#"):
            now = int(tok[1:])
        elif tok[0] in "01":
            changes[ids[tok[1:]]].append((now, int(tok[0])))
        i += 1
    return changes, now


def sigrok_rows(vcd, decoders):
    out = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", vcd, "-P", decoders, "--protocol-decoder-jsontrace"],
                         capture_output=True, check=True, timeout=TIMEOUT_S).stdout
    rows, open_ = {}, {}
    for e in json.loads(out)["traceEvents"]:
        key = (e["pid"], e["tid"])
        if e["ph"] == "B":
            open_[key] = (e["ts"], e["name"])
        elif key in open_:
            start, name = open_.pop(key)
            rows.setdefault(key, []).append((start, e["ts"], name))
    return rows


def steps(changes, a_us, b_us):
    xs, ys, level = [], [], changes[0][1]
    for t, v in changes:
        if t > b_us:
            break
        if t <= a_us:
            level = v
            continue
        if not xs:
            xs, ys = [a_us], [level]
        xs.append(t)
        ys.append(v)
        level = v
    if not xs:
        xs, ys = [a_us], [level]
    xs.append(b_us)
    ys.append(level)
    return xs, ys


def draw_wires(ax, changes, a_us, b_us, scale, offsets):
    for w in WIRES:
        xs, ys = steps(changes[w], a_us, b_us)
        ax.step([x / scale for x in xs], [offsets[w] + 0.7 * y for y in ys], where="post",
                color=COLOURS[w], linewidth=1.0)
    ax.set_yticks([offsets[w] + 0.35 for w in WIRES])
    ax.set_yticklabels(WIRES, fontsize=10)
    ax.set_xlim(a_us / scale, b_us / scale)
    ax.grid(axis="x", color="#dddddd", linewidth=0.6)
    for side in ("top", "right", "left"):
        ax.spines[side].set_visible(False)
    ax.tick_params(axis="y", length=0)


# sigrok's Modbus annotations are sentences; a byte's width holds a word or two.
SHORT = [("Slave ID: ", "ID "), ("Function 1: Read Coils", "Fn 1 Read"),
         ("Function 16: Write Multiple Registers", "Fn 16 Write"), ("Start at address ", "addr "),
         (" units of data", " unit"), ("Write 2 Registers", "2 regs"), ("Byte count: ", "count "),
         ("Value ", ""), ("CRC correct", "CRC correct")]


def shorten(name):
    for long_, short in SHORT:
        name = name.replace(long_, short)
    return name.split(" / ")[0]


def label_box(ax, x0, x1, y, text, colour, fontsize=7.5):
    ax.add_patch(plt.Rectangle((x0, y), x1 - x0, 0.32, facecolor=colour, alpha=0.18, edgecolor=colour,
                               linewidth=0.6))
    ax.text((x0 + x1) / 2, y + 0.16, text, ha="center", va="center", fontsize=fontsize, clip_on=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", default=os.path.join(ROOT, "build", "host", "korvane"))
    ap.add_argument("--out", default=os.path.join(HERE, "trace.png"))
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        vcd = os.path.join(tmp, "run.vcd")
        subprocess.run([args.korvane, "--fast", "--seconds", str(SECONDS), "--coil", COIL, "--vcd", vcd],
                       capture_output=True, check=True, timeout=TIMEOUT_S)
        changes, _ = read_vcd(vcd)
        bus = sigrok_rows(vcd, "uart:baudrate=9600:rx=bus_rx:tx=bus_tx,modbus:scchannel=RX:cschannel=TX")
        console = sigrok_rows(vcd, "uart:baudrate=9600:tx=console_tx:format=ascii")

    # Each wire on its own band; bus bands leave room for the decode below them.
    offsets = {"bus_tx": 6.0, "bus_rx": 3.6, "console_tx": 1.4, "led": 0.0}
    fig = plt.figure(figsize=(15, 15), dpi=100)
    grid = fig.add_gridspec(3, 1, hspace=0.3)
    fig.suptitle(f"korvane --fast --seconds {SECONDS} --coil {COIL} --vcd run.vcd, decoded by sigrok "
                 "(UART 9600 8N1, Modbus RTU)", fontsize=12, y=0.925)

    ax = fig.add_subplot(grid[0])
    draw_wires(ax, changes, 0, SECONDS * 1e6, 1e6, offsets)
    ax.set_xlabel("seconds from reset")
    ax.set_title("four seconds: polls and value writes while the coil is on, back-to-back polls while it is off",
                 fontsize=10)
    last_x = {}
    for (pid, tid), items in bus.items():
        if pid != "modbus-1" or tid not in ("Client->server", "Server->client"):
            continue
        y = offsets["bus_tx" if tid == "Client->server" else "bus_rx"] - 0.45
        for s, _, name in items:
            if not name.startswith("Function"):
                continue
            what = name.split(": ")[1]
            # Writes on a second line: they follow the polls too closely to share one.
            key = (tid, what)
            if s - last_x.get(key, -1e9) > 0.25e6:
                ax.text(s / 1e6, y - (0.45 if what.startswith("Write") else 0), what, fontsize=7.5, va="center",
                        color=COLOURS["bus_tx" if tid == "Client->server" else "bus_rx"])
                last_x[key] = s
    for t, v in changes["led"][1:]:
        ax.annotate(f"LED {'on' if v else 'off'}", (t / 1e6, offsets["led"] + 0.7 * v), xytext=(6, 4),
                    textcoords="offset points", fontsize=8)
    ax.set_ylim(-0.4, 7.0)

    for k, (title, a, b) in enumerate(ZOOMS):
        ax = fig.add_subplot(grid[1 + k])
        a_us, b_us = a * 1e6, b * 1e6
        draw_wires(ax, changes, a_us, b_us, 1e3, offsets)
        ax.set_xlabel("milliseconds from reset")
        ax.set_title(title + " (boxes: sigrok's UART bytes above each line, its Modbus fields below, abbreviated)",
                     fontsize=10)
        stagger = {}
        rows = [(False, key, items) for key, items in bus.items()] + \
               [(True, key, items) for key, items in console.items()]
        for on_console, (pid, tid), items in rows:
            for s, e, name in items:
                if e < a_us or s > b_us:
                    continue
                if pid == "uart-1" and tid in ("TX", "RX") and name not in ("Start bit", "Stop bit"):
                    wire = "console_tx" if on_console else "bus_tx" if tid == "TX" else "bus_rx"
                    label_box(ax, s / 1e3, e / 1e3, offsets[wire] + 0.8, name, COLOURS[wire],
                              fontsize=7.5 if wire != "console_tx" else 8)
                elif pid == "modbus-1" and tid in ("Client->server", "Server->client"):
                    wire = "bus_tx" if tid == "Client->server" else "bus_rx"
                    # Alternate rows, so that neighbours' words do not run into each other.
                    row = stagger.get(tid, 0)
                    stagger[tid] = 1 - row
                    label_box(ax, s / 1e3, e / 1e3, offsets[wire] - 0.45 - 0.4 * row, shorten(name),
                              COLOURS[wire], fontsize=7)
        ax.set_ylim(-0.4, 7.3)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    fig.savefig(args.out, bbox_inches="tight")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
