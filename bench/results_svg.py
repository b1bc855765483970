#!/usr/bin/env python3
"""Draws bench/results.json as an SVG picture: one row per figure.

Each figure is a bar against its goal: the bar's length is the value, the black mark is the
goal, green when the goal is met and red when not (grey: a figure without a goal, or no
value). Where the figure is a ratio of the hub to a raw baseline, a second pair of bars on
the right shows the hub's own number beside the baseline's, on one scale.

    bench/results_svg.py [results.json [results.svg]]
"""

import html
import json
import math
import re
import sys

# The hub's number and the baseline's, by figure: detail keys, and a label for the unit.
PAIRS = {
    "direct_write_1k_one_client": ("hub_msgs_per_s", "raw_coalesced_msgs_per_s", "msg/s"),
    "direct_write_64k_one_client": ("hub_msgs_per_s", "raw_one_write_msgs_per_s", "msg/s"),
    "direct_write_1k_fanout_100": ("hub_deliveries_per_s", "raw_deliveries_per_s", "deliveries/s"),
    "direct_write_1k_fanout_1000": ("hub_deliveries_per_s", "raw_deliveries_per_s", "deliveries/s"),
    "direct_write_latency_p50": ("hub_p50_us", "raw_one_way_p50_us", "us"),
    "direct_write_latency_p50_vs_rtt": ("hub_p50_us", "raw_rtt_p50_us", "us"),
    "direct_write_latency_p99": ("hub_p99_us", "raw_rtt_p99_us", "us"),
    "idle_cpu_vs_bare_10ms_thread": ("hub_cpu_ms", "bare_thread_cpu_ms", "ms CPU"),
    "connection_storm_1000": ("hub_ms", "raw_ms", "ms"),
    "ingest_1k_one_client": ("hub_packets_per_s", "raw_one_write_msgs_per_s", "packets/s"),
    "ingest_1k_ten_clients": ("hub_packets_per_s", "raw_one_write_msgs_per_s", "packets/s"),
    "dispatch_cost_growth_1000_to_10000": (
        "instructions_per_dispatch_10000", "instructions_per_dispatch_1000", "instr"),
    "dispatch_by_index_growth_1000_to_100000": (
        "instructions_per_dispatch_100000", "instructions_per_dispatch_1000", "instr"),
}
# What the second bar stands for, where it is not a raw baseline.
PAIR_NAMES = {
    "idle_cpu_vs_bare_10ms_thread": ("hub", "bare"),
    "dispatch_cost_growth_1000_to_10000": ("10 000", "1000"),
    "dispatch_by_index_growth_1000_to_100000": ("100 000", "1000"),
}

WIDTH = 1160
ROW = 38
TOP = 70
LABEL_W = 380  # name, value and goal
BAR_X = LABEL_W + 10
BAR_W = 420
PAIR_X = BAR_X + BAR_W + 30
PAIR_W = WIDTH - PAIR_X - 130
GREEN, RED, GREY = "#2e9e4f", "#d23c3c", "#9a9a9a"


def number(v):
    if v is None or not math.isfinite(v):
        return "-"
    if v != 0 and (abs(v) >= 1e5 or abs(v) < 1e-2):
        return f"{v:.3g}"
    return f"{v:.4g}"


def parse_goal(text):
    m = re.match(r"\s*(<=|>=|==|<|>)\s*([-0-9.eE+]+)", text or "")
    return (m.group(1), float(m.group(2))) if m else (None, None)


def text(x, y, s, size=12, anchor="start", weight="normal", fill="#222"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
            f'font-weight="{weight}" fill="{fill}">{html.escape(s)}</text>')


def figure_row(fig, y):
    out = []
    value = fig.get("value")
    op, goal = parse_goal(fig.get("goal"))
    has_value = value is not None
    if op is None or not has_value:
        colour, verdict = GREY, ("no goal" if op is None else "n/a")
    else:
        colour, verdict = (GREEN, "pass") if fig.get("pass") else (RED, "FAIL")
    out.append(text(10, y + 15, fig["name"], 12, weight="bold"))
    goal_text = f"goal {fig['goal']}" if op else "no goal"
    if op in ("<", "<="):
        goal_text += ", lower is better"
    elif op in (">", ">="):
        goal_text += ", higher is better"
    out.append(text(10, y + 30, f"{number(value)} {fig.get('unit', '')}   ({goal_text})", 11,
                    fill="#555"))
    out.append(text(LABEL_W, y + 15, verdict, 12, "end", "bold", colour))

    if op is None:
        out.append(text(BAR_X, y + 20, "measured, without a goal", 11, fill=GREY))
        return out + pair_bars(fig, y) + [rule(y)]
    # The value's bar, with the goal marked; both on a scale that holds the larger.
    top = max(value if has_value else 0, goal or 0)
    scale = BAR_W / (top * 1.15) if top > 0 else 0
    out.append(f'<rect x="{BAR_X}" y="{y + 6}" width="{BAR_W}" height="20" fill="#f2f2f2"/>')
    if has_value:
        w = max(value * scale, 2 if value > 0 else 0)
        out.append(f'<rect x="{BAR_X}" y="{y + 6}" width="{w:.1f}" height="20" fill="{colour}"/>')
    gx = BAR_X + goal * scale
    out.append(f'<line x1="{gx:.1f}" y1="{y + 2}" x2="{gx:.1f}" y2="{y + 30}" '
               f'stroke="#000" stroke-width="2"/>')
    return out + pair_bars(fig, y) + [rule(y)]


def rule(y):
    return f'<line x1="0" y1="{y + ROW - 2}" x2="{WIDTH}" y2="{y + ROW - 2}" stroke="#e4e4e4"/>'


def pair_bars(fig, y):
    """The hub's number beside its baseline's, on one scale."""
    out = []
    pair = PAIRS.get(fig["name"])
    detail = fig.get("detail") or {}
    if pair and detail.get(pair[0]) is not None and detail.get(pair[1]) is not None:
        hub, raw = detail[pair[0]], detail[pair[1]]
        names = PAIR_NAMES.get(fig["name"], ("hub", "raw"))
        top = max(hub, raw)
        if top > 0:
            for i, (label, v, fill) in enumerate(((names[0], hub, "#3b6fb6"),
                                                  (names[1], raw, "#b0b0b0"))):
                by = y + 4 + i * 14
                out.append(text(PAIR_X - 4, by + 10, label, 10, "end", fill="#555"))
                out.append(f'<rect x="{PAIR_X}" y="{by}" width="{max(v / top * PAIR_W, 1):.1f}" '
                           f'height="11" fill="{fill}"/>')
                out.append(text(PAIR_X + v / top * PAIR_W + 4, by + 10,
                                f"{number(v)} {pair[2]}", 10, fill="#333"))
    return out


def render(results):
    figures = results.get("figures", [])
    height = TOP + ROW * len(figures) + 20
    passed = sum(1 for f in figures if f.get("pass"))
    goals = sum(1 for f in figures if parse_goal(f.get("goal"))[0])
    cores = results.get("cores", results.get("cpus"))
    title = (f"bench/run: {passed} of {goals} goals met; {results.get('rounds')} rounds, "
             f"{cores} cores")
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'viewBox="0 0 {WIDTH} {height}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">',
           f'<rect width="{WIDTH}" height="{height}" fill="#fff"/>',
           text(10, 24, title, 16, weight="bold"),
           text(BAR_X, 52, "value (bar) against goal (black mark)", 11, fill="#555"),
           text(PAIR_X, 52, "the hub beside its baseline", 11, fill="#555")]
    for i, fig in enumerate(figures):
        out.extend(figure_row(fig, TOP + i * ROW))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    src = argv[1] if len(argv) > 1 else "bench/results.json"
    dst = argv[2] if len(argv) > 2 else re.sub(r"\.json$", "", src) + ".svg"
    with open(src, encoding="utf-8") as f:
        results = json.load(f)
    with open(dst, "w", encoding="utf-8") as f:
        f.write(render(results))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
