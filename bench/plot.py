#!/usr/bin/python3
"""Draws the charts of docs/measurements.md as SVG from the benchmarks' own output, so they
are redrawn from data, never edited by hand:

  docs/measurements/scaling.json         (bench/scaling.py --json)
    -> docs/measurements/scaling_per_cpu.svg: requests per server CPU-second against k, the
       service on rings and on readiness beside nginx, one panel per load
    -> docs/measurements/scaling_rps.svg: requests per second against k, the same panels
  docs/measurements/idle_connections.jsonl (bench/idle_curve.sh)
    -> docs/measurements/idle_connections.svg: bytes per idle connection against connections

usage: bench/plot.py [DIR]   (DIR default docs/measurements; Debian's python3 with
       python3-matplotlib, hence /usr/bin/python3; `make charts` installs it)
"""
import json
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (after the back-end is chosen)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOAD_TITLES = {
    "keep-alive": "keep-alive GET /teiler/12",
    "pipelined16": "16 pipelined per round trip",
    "close": "a new connection per request",
    "addierer": "keep-alive POST /addierer",
}
STYLE = {
    "ring": dict(color="tab:blue", marker="o", label="service, rings"),
    "readiness": dict(color="tab:green", marker="s", label="service, readiness"),
    "nginx": dict(color="tab:gray", marker="^", linestyle="--", label="nginx, k workers"),
}
# Fixed metadata keep the SVG the same for the same data, so a redraw shows in a diff only
# when the figures change.
SVG_META = {"Date": None, "Creator": "bench/plot.py"}


def save(fig, path):
    plt.rcParams["svg.hashsalt"] = "bench/plot.py"
    fig.savefig(path, format="svg", metadata=SVG_META, bbox_inches="tight")
    plt.close(fig)
    print("wrote", os.path.relpath(path, ROOT))


def scaling(data, key, ylabel, path):
    medians = data["medians"]
    loads = [l for l in LOAD_TITLES if any(m["load"] == l for m in medians)]
    fig, axes = plt.subplots(1, len(loads), figsize=(4.2 * len(loads), 3.6), squeeze=False)
    for ax, load in zip(axes[0], loads):
        for server, style in STYLE.items():
            points = sorted((m["k"], m[key], m["client_bound"]) for m in medians
                            if m["load"] == load and m["server"] == server
                            and m.get(key) is not None)
            if not points:
                continue
            ks = [p[0] for p in points]
            ax.plot(ks, [p[1] for p in points], **style)
            # Medians where wrk's own CPUs were the limit: the figure is the client's ceiling.
            bound = [p for p in points if p[2]]
            if bound:
                ax.plot([p[0] for p in bound], [p[1] for p in bound], linestyle="none",
                        marker="o", markersize=12, markerfacecolor="none",
                        markeredgecolor=style["color"])
        ax.set_title(LOAD_TITLES[load], fontsize=10)
        ax.set_xlabel("server CPUs k")
        ax.set_xscale("log", base=2)
        ax.set_xticks([1, 2, 4, 8])
        ax.set_xticklabels(["1", "2", "4", "8"])
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(
            lambda v, _: "%g k" % (v / 1000) if v < 1e6 else "%g M" % (v / 1e6)))
    axes[0][0].set_ylabel(ylabel)
    axes[0][0].legend(fontsize=8, loc="best")
    fig.suptitle("%s, medians of %d runs of %d s (commit %s; ringed: wrk was the limit)" % (
        ylabel, data["runs"], data["seconds"], data["commit"]), fontsize=10, y=1.04)
    save(fig, path)


def idle(rows, path):
    fig, ax = plt.subplots(figsize=(5.5, 3.6))
    for engine in ("ring", "readiness"):
        points = sorted((r["connections"], r["bytes_per_connection"]) for r in rows
                        if r["label"] == engine)
        if points:
            style = dict(STYLE[engine])
            ax.plot([p[0] for p in points], [p[1] for p in points], **style)
    ax.set_xscale("log")
    ax.set_xlabel("idle keep-alive connections")
    ax.set_ylabel("bytes of RSS per connection")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    loops = sorted({r["loops"] for r in rows})
    ax.set_title("Memory per idle connection (%s loop%s)" % (
        "/".join(map(str, loops)), "" if loops == [1] else "s"), fontsize=10)
    save(fig, path)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs/measurements")
    drew = False
    path = os.path.join(folder, "scaling.json")
    if os.path.exists(path):
        with open(path) as f:
            data = json.load(f)
        scaling(data, "per_cpu", "requests per server CPU-second",
                os.path.join(folder, "scaling_per_cpu.svg"))
        scaling(data, "rps", "requests per second", os.path.join(folder, "scaling_rps.svg"))
        drew = True
    path = os.path.join(folder, "idle_connections.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        idle(rows, os.path.join(folder, "idle_connections.svg"))
        drew = True
    if not drew:
        sys.exit("no data in %s" % folder)


if __name__ == "__main__":
    main()
