"""Draws a window of a decoded run (run_decode) with matplotlib: the bus
frames as boxes on the master's and the slave's rows, labelled with what
they are (poll, write and its value, reply, exception; CRC bad in red),
the bit-level wires inside them when the window is short enough to see
bits, the LED, and the console's lines, all on one time axis.
"""

import matplotlib

matplotlib.use("Agg")
matplotlib.rcParams["svg.hashsalt"] = "korvane"  # the same run gives the same SVG
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402

FIGURE_WIDTH_IN = 15.0
AXES_LEFT, AXES_RIGHT = 0.07, 0.98  # of the figure's width; the row names sit left of the axes
AXES_WIDTH_IN = FIGURE_WIDTH_IN * (AXES_RIGHT - AXES_LEFT)
LABEL_FONT_PT = 7.0
CONSOLE_FONT_PT = 6.5
CHAR_WIDTH_EM = 0.62  # about a character's width, in font sizes, for spacing labels
LABEL_LEVELS = 3
CONSOLE_STACK_MAX = 12  # lines shown one under the other before "... N more"
# Bits are drawn when a bit is at least this wide on the page.
BIT_DRAWN_MIN_IN = 0.01
KIND_COLOURS = {"poll": "#1f6fb4", "write": "#7d3c98", "request": "#5d6d7e", "reply": "#27864a",
                "exception": "#d68910", "short": "#c0392b"}
CRC_BAD_COLOUR = "#c0392b"
LED_COLOUR = "#d68910"
CONSOLE_COLOUR = "#1e5631"
ROW_BASE = {"tx": 2.4, "rx": 0.0}  # where each direction's boxes sit on the bus axes
BOX_HEIGHT = 0.5
LEVEL_STEP = 0.42


def _text_width_s(text, font_pt, seconds_per_in):
    return len(text) * font_pt * CHAR_WIDTH_EM / 72 * seconds_per_in


def _place(slots, start_s, width_s):
    """The lowest level whose last label ends before start_s, or None."""
    for level, free_from in enumerate(slots):
        if start_s >= free_from:
            slots[level] = start_s + width_s
            return level
    return None


def _draw_wave(ax, changes, from_us, to_us, base, scale_s):
    xs, ys, level = [], [], 1
    for t, v in changes:
        if t <= from_us:
            level = v
            continue
        if t > to_us:
            break
        if not xs:
            xs, ys = [from_us], [level]
        xs.append(t)
        ys.append(v)
        level = v
    if not xs:
        xs, ys = [from_us], [level]
    xs.append(to_us)
    ys.append(level)
    ax.step([x / scale_s for x in xs], [base + 0.08 + 0.34 * y for y in ys], where="post", color="#333333",
            linewidth=0.7)


def draw(run, shown, from_us, to_us, title):
    """The figure of one window; save it with fig.savefig."""
    span_us = max(to_us - from_us, 1.0)
    # Seconds on the axis; milliseconds when the window is under a second.
    unit, scale = ("s", 1e6) if span_us >= 1e6 else ("ms", 1e3)
    per_in = span_us / scale / AXES_WIDTH_IN
    stacks = _console_stacks(shown["console"], per_in * scale)
    console_rows = max([len(s[1]) for s in stacks] or [1])
    console_height = 0.9 + 0.13 * console_rows
    fig = plt.figure(figsize=(FIGURE_WIDTH_IN, 3.6 + 0.8 + console_height), dpi=100)
    grid = fig.add_gridspec(3, 1, height_ratios=[3.6, 0.8, console_height], hspace=0.08, left=AXES_LEFT,
                            right=AXES_RIGHT)
    bus = fig.add_subplot(grid[0])
    led = fig.add_subplot(grid[1], sharex=bus)
    console = fig.add_subplot(grid[2], sharex=bus)
    fig.suptitle(title, fontsize=10, x=0.06, ha="left", y=0.995)

    bits_drawn = run.waves is not None and (1e6 / 9600) / scale / per_in >= BIT_DRAWN_MIN_IN
    slots = {d: [float("-inf")] * LABEL_LEVELS for d in ROW_BASE}
    for f in shown["frames"]:
        base = ROW_BASE[f.direction]
        colour = KIND_COLOURS.get(f.kind, "#5d6d7e")
        edge = colour if f.crc_ok else CRC_BAD_COLOUR
        x0, x1 = f.start_us / scale, f.end_us / scale
        bus.add_patch(Rectangle((x0, base), max(x1 - x0, per_in * 0.02), BOX_HEIGHT, facecolor=colour, alpha=0.3,
                                edgecolor=edge, linewidth=1.4 if not f.crc_ok else 0.6))
        text = f"{f.label}, CRC {'ok' if f.crc_ok else 'bad'}" + (
            f", {f.framing_errors} framing error{'s' if f.framing_errors != 1 else ''}" if f.framing_errors else "")
        level = _place(slots[f.direction], x0, _text_width_s(text, LABEL_FONT_PT, per_in))
        if level is not None:
            bus.text(x0, base + BOX_HEIGHT + 0.08 + level * LEVEL_STEP, text, fontsize=LABEL_FONT_PT, va="bottom",
                     color=CRC_BAD_COLOUR if not f.crc_ok else colour, clip_on=True)
    if bits_drawn:
        for wire, direction in (("bus_tx", "tx"), ("bus_rx", "rx")):
            _draw_wave(bus, run.waves[wire], from_us, to_us, ROW_BASE[direction], scale)
    for t, text in shown["notes"]:
        bus.axvline(t / scale, color="#999999", linewidth=0.6, linestyle=":")
        bus.text(t / scale, ROW_BASE["tx"] - 0.35, text, fontsize=6, color="#666666", rotation=90, va="top",
                 clip_on=True)
    bus.set_ylim(-0.3, ROW_BASE["tx"] + BOX_HEIGHT + 0.2 + LABEL_LEVELS * LEVEL_STEP)
    bus.set_yticks([ROW_BASE["tx"] + BOX_HEIGHT / 2, ROW_BASE["rx"] + BOX_HEIGHT / 2])
    bus.set_yticklabels(["bus_tx\n(master)", "bus_rx\n(slave)"], fontsize=9)
    handles = [Patch(facecolor=c, alpha=0.3, edgecolor=c, label=k) for k, c in KIND_COLOURS.items()]
    handles.append(Patch(facecolor="white", edgecolor=CRC_BAD_COLOUR, linewidth=1.4, label="CRC bad"))
    bus.legend(handles=handles, loc="upper right", fontsize=7, ncol=len(handles), frameon=False,
               bbox_to_anchor=(1.0, 1.07))

    xs, ys = [from_us / scale], [int(shown["led_at_from"])]
    for t, on in shown["led"]:
        xs.append(t / scale)
        ys.append(int(on))
        led.annotate(f"LED {'on' if on else 'off'}", (t / scale, int(on)), xytext=(4, -3 if on else 3),
                     textcoords="offset points", fontsize=7, va="top" if on else "bottom")
    xs.append(to_us / scale)
    ys.append(ys[-1])
    led.step(xs, ys, where="post", color=LED_COLOUR, linewidth=1.4)
    led.set_ylim(-0.25, 1.25)
    led.set_yticks([0.5])
    led.set_yticklabels(["led"], fontsize=9)

    for start, lines, more in stacks:
        for k, (_, text) in enumerate(lines):
            console.text(start / scale, -k, text, fontsize=CONSOLE_FONT_PT, family="monospace", va="top",
                         color=CONSOLE_COLOUR, clip_on=True)
        if more:
            console.text(start / scale, -len(lines), f"... {more} more", fontsize=CONSOLE_FONT_PT, va="top",
                         color="#777777", clip_on=True)
        console.axvline(start / scale, color=CONSOLE_COLOUR, linewidth=0.4, alpha=0.4)
    if run.waves is None:
        console.text(from_us / scale, 0, "(an --events log holds no console text)", fontsize=8, va="top",
                     color="#777777")
    console.set_ylim(-console_rows - 0.6, 0.6)
    console.set_yticks([0])
    console.set_yticklabels(["console_tx"], fontsize=9)
    console.set_xlabel(f"{'seconds' if unit == 's' else 'milliseconds'} from reset", fontsize=9)

    for ax in (bus, led, console):
        ax.set_xlim(from_us / scale, to_us / scale)
        ax.grid(axis="x", color="#e5e5e5", linewidth=0.6)
        ax.tick_params(axis="y", length=0)
        for side in ("top", "right"):
            ax.spines[side].set_visible(False)
    for ax in (bus, led):
        ax.tick_params(axis="x", labelbottom=False)
    return fig


def _console_stacks(lines, us_per_in):
    """Console lines in stacks [(start us, lines, how many more)]: a line
    that starts before the previous stack's widest line would end joins it."""
    stacks = []
    for t, text in lines:
        if stacks and t < stacks[-1][2]:
            stacks[-1][1].append((t, text))
        else:
            stacks.append([t, [(t, text)], 0])
        start, members, _ = stacks[-1]
        widest = max(len(s) for _, s in members)
        stacks[-1][2] = start + (max(widest, 8) + 1) * CONSOLE_FONT_PT * CHAR_WIDTH_EM / 72 * us_per_in
    out = []
    for start, members, _ in stacks:
        shown = members[:CONSOLE_STACK_MAX]
        out.append((start, shown, len(members) - len(shown)))
    return out
