#!/usr/bin/env python3
"""Draws the DET curve (false reject rate against false accept rate, both on
logarithmic axes) of one or more fp_eval runs.

Usage: det_plot.py ATTEMPTS_CSV OUT_PNG TITLE [ATTEMPTS_CSV LABEL ...]
The first file is labelled by TITLE's run; further pairs add curves. Attempts
without a score (failures to acquire, errors) are rejected at every threshold.
The points of levels 14 and 22 are marked."""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

MARKED_LEVELS = (14, 22)


def curve(path):
    genuine, impostor = [], []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            score = int(row["score"]) if row["status"] == "ok" and row["score"] != "" else -1
            (genuine if row["kind"] == "genuine" else impostor).append(score)
    if not genuine or not impostor:
        return None
    genuine.sort()
    impostor.sort()
    points = []
    gi = ii = 0
    thresholds = sorted(set(genuine) | set(impostor) | {-2})
    for t in thresholds:  # accepted above t
        while gi < len(genuine) and genuine[gi] <= t:
            gi += 1
        while ii < len(impostor) and impostor[ii] <= t:
            ii += 1
        points.append((1 - ii / len(impostor), gi / len(genuine)))
    floor = 0.5 / len(impostor), 0.5 / len(genuine)
    return [(max(a, floor[0]), max(r, floor[1])) for a, r in points], len(genuine), len(impostor)


def level_point(path, level):
    hits = {"genuine": [0, 0], "impostor": [0, 0]}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            h = hits[row["kind"]]
            h[0] += int(row["level_%d" % level])
            h[1] += 1
    if not hits["genuine"][1] or not hits["impostor"][1]:
        return None
    return hits["impostor"][0] / hits["impostor"][1], 1 - hits["genuine"][0] / hits["genuine"][1]


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    runs = [(sys.argv[1], sys.argv[3])] + [(sys.argv[i], sys.argv[i + 1]) for i in range(4, len(sys.argv), 2)]
    fig, ax = plt.subplots(figsize=(7, 6))
    lowest = [1e-6, 1e-3]  # the axes reach at least this far, and down to every curve's floor
    for path, label in runs:
        c = curve(path)
        if c is None:
            ax.plot([], [], label=label + " (no genuine or no impostor attempts)")
            continue
        points, ng, ni = c
        lowest = [min(lowest[0], 0.5 / ni), min(lowest[1], 0.5 / ng)]
        line, = ax.step([p[0] for p in points], [p[1] for p in points], where="post",
                        label="%s (%d genuine, %d impostor)" % (label, ng, ni))
        for level in MARKED_LEVELS:
            p = level_point(path, level)
            if p:
                ax.plot([max(p[0], 0.5 / ni)], [max(p[1], 0.5 / ng)], "o", color=line.get_color())
                ax.annotate("L%d" % level, (max(p[0], 0.5 / ni), max(p[1], 0.5 / ng)), fontsize=8,
                            textcoords="offset points", xytext=(4, 4))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlim(lowest[0] / 2, 1.05)
    ax.set_ylim(lowest[1] / 2, 1.05)
    ax.set_xlabel("false accept rate")
    ax.set_ylabel("false reject rate")
    ax.set_title("DET" if len(runs) > 1 else "DET: " + runs[0][1])
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="lower left")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main())
