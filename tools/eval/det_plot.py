#!/usr/bin/env python3
"""Draws what fp_eval measured: the DET curve (false reject rate against
false accept rate, both logarithmic) of one or more runs in one picture, and
the histograms of their genuine and impostor scores in a second one.

Usage: det_plot.py --det DET_PNG [--scores SCORES_PNG] RUN_DIR [RUN_DIR ...]
Each RUN_DIR is an fp_eval output folder (attempts.csv and summary.json); a
second run (e.g. real prints beside the board's fingers) is drawn in the same
picture in its own colour, named by its summary's label.

How to read the DET picture:
  - the curve runs over every score threshold; attempts without a score
    (failures to acquire, errors) are rejected at every threshold;
  - a false accept rate of 0 cannot be drawn on a log axis and is not a
    measured 0 either: such points are drawn as upper bounds (a triangle
    pointing left, the curve dashed) at the resolution limit 1/N of the N
    impostor attempts, and
    a false reject rate of 0 likewise (a triangle pointing down) at 1/M of the
    M genuine attempts;
  - at levels 9, 14, 22 and the configuration's own level, a circle marks the
    measured point, a bar runs from it to the 95 % upper bound of its false
    accept rate (exact binomial; the rule of three, 3/N, for 0 false
    accepts), and a bar-shaped mark at the same false reject rate shows the
    rate the level is stated to stand for (2^(-threshold/2048)): a level
    keeps its promise when its bound lies left of its mark;
  - a star marks the equal error rate.
The computation of what is drawn (plot_data) needs no matplotlib."""
import csv
import json
import math
import os
import sys

MARKED_LEVELS = (9, 14, 22)


def read_run(folder):
    """Scores of the genuine and impostor attempts (-1 for none) and the
    summary fp_eval wrote."""
    genuine, impostor = [], []
    with open(os.path.join(folder, "attempts.csv"), newline="") as f:
        for row in csv.DictReader(f):
            score = int(row["score"]) if row["status"] == "ok" and row["score"] != "" else -1
            (genuine if row["kind"] == "genuine" else impostor).append(score)
    with open(os.path.join(folder, "summary.json")) as f:
        summary = json.load(f)
    return {"label": summary.get("label", os.path.basename(os.path.normpath(folder))), "genuine": genuine,
            "impostor": impostor, "summary": summary}


def det_curve(genuine, impostor):
    """(threshold, false accepts, false rejects) for thresholds -1 and every
    score, accepted above the threshold."""
    g, i = sorted(genuine), sorted(impostor)
    points, gi, ii = [], 0, 0
    for t in sorted({-1} | set(g) | set(i)):
        if t < -1:
            continue
        while gi < len(g) and g[gi] <= t:
            gi += 1
        while ii < len(i) and i[ii] <= t:
            ii += 1
        points.append((t, len(i) - ii, gi))
    return points


def log_fraction(v, lo, hi):
    return (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))


def label_place(x, y, xlim, ylim):
    """Axes fractions for a label beside (x, y) that stay inside the frame."""
    fx, fy = log_fraction(x, *xlim) + 0.02, log_fraction(y, *ylim) + 0.02
    if fx > 0.85:
        fx -= 0.15
    if fy > 0.93:
        fy -= 0.07
    return min(max(fx, 0.01), 0.85), min(max(fy, 0.02), 0.93)


def plot_data(runs):
    """Everything the DET picture draws, in data coordinates."""
    out = {"runs": []}
    lowest_x, lowest_y = 1e-6, 0.5
    for run in runs:
        ng, ni = len(run["genuine"]), len(run["impostor"])
        entry = {"label": run["label"], "genuine": ng, "impostor": ni}
        out["runs"].append(entry)
        if not ng or not ni:
            entry["empty"] = True
            continue
        x_floor, y_floor = 1.0 / ni, 1.0 / ng
        entry["far_resolution"], entry["frr_resolution"] = x_floor, y_floor
        lowest_x, lowest_y = min(lowest_x, x_floor / 2), min(lowest_y, y_floor / 2)
        curve = []
        for t, fa, fr in det_curve(run["genuine"], run["impostor"]):
            curve.append({"threshold": t, "far": fa / ni, "frr": fr / ng,
                          "x": fa / ni if fa else x_floor, "y": fr / ng if fr else y_floor,
                          "far_bound": fa == 0, "frr_bound": fr == 0})
        entry["curve"] = curve
        # The equal error rate where the two rates cross.
        best = min(curve, key=lambda p: (abs(p["far"] - p["frr"]), p["threshold"]))
        eer = (best["far"] + best["frr"]) / 2
        entry["eer"] = {"value": eer, "x": max(eer, x_floor), "y": max(eer, y_floor), "threshold": best["threshold"]}
        summary = run["summary"]
        levels = sorted(set(MARKED_LEVELS) | {summary.get("verify_level", 14)})
        entry["levels"] = []
        for level in levels:
            e = summary["levels"][level]
            if e["far"] == "n/a" or e["frr"] == "n/a":
                continue
            stated = e["nominal_far"]
            lowest_x = min(lowest_x, stated / 2)
            entry["levels"].append({
                "level": level, "far": e["far"], "false_accepts": e["false_accepts"], "frr": e["frr"],
                "far_upper_95": e["far_upper_95"], "stated": stated,
                "x": e["far"] if e["false_accepts"] else x_floor, "y": max(e["frr"], y_floor),
                "far_bound": e["false_accepts"] == 0})
    out["xlim"], out["ylim"] = (lowest_x, 1.3), (lowest_y, 1.3)
    # One label for the levels that share a point ("L9, L14").
    for entry in out["runs"]:
        entry["labels"] = []
        for mark in entry.get("levels", []):
            same = [lb for lb in entry["labels"] if (lb["x"], lb["y"]) == (mark["x"], mark["y"])]
            if same:
                same[0]["text"] += ", L%d" % mark["level"]
            else:
                entry["labels"].append({"text": "L%d" % mark["level"], "x": mark["x"], "y": mark["y"]})
        for lb in entry["labels"]:
            lb["at"] = label_place(lb["x"], lb["y"], out["xlim"], out["ylim"])
    return out


def draw_det(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 6.5))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlim(*data["xlim"])
    ax.set_ylim(*data["ylim"])
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for k, entry in enumerate(data["runs"]):
        c = colours[k % len(colours)]
        if entry.get("empty"):
            ax.plot([], [], color=c, label="%s: no genuine or no impostor attempts" % entry["label"])
            continue
        # The whole curve dashed, rates of 0 held at their resolution limit
        # (a vertical run at 1/N: FAR 0 at those false reject rates); the
        # measured part solid over it.
        ax.step([p["x"] for p in entry["curve"]], [p["y"] for p in entry["curve"]], where="post", color=c,
                linestyle="--", linewidth=0.8)
        measured = [p for p in entry["curve"] if not p["far_bound"] and not p["frr_bound"]]
        ax.step([p["x"] for p in measured], [p["y"] for p in measured], where="post", color=c,
                label="%s (%d genuine, %d impostor attempts)" % (entry["label"], entry["genuine"], entry["impostor"]))
        zero_far = [p for p in entry["curve"] if p["far_bound"]]
        if zero_far:
            p = min(zero_far, key=lambda q: q["y"])
            ax.plot([p["x"]], [p["y"]], "<", color=c, markersize=8,
                    label="FAR 0 of %d: upper bound at 1/%d" % (entry["impostor"], entry["impostor"]))
        zero_frr = [p for p in entry["curve"] if p["frr_bound"]]
        if zero_frr:
            p = min(zero_frr, key=lambda q: q["x"])
            ax.plot([p["x"]], [p["y"]], "v", color=c, markersize=8)
        eer = entry["eer"]
        ax.plot([eer["x"]], [eer["y"]], "*", color=c, markersize=12, markeredgecolor="black",
                label="EER %.3g %%" % (100 * eer["value"]))
        for mark in entry["levels"]:
            ax.plot([mark["x"]], [mark["y"]], "<" if mark["far_bound"] else "o", color=c, markersize=6)
            ax.plot([mark["x"], mark["far_upper_95"]], [mark["y"]] * 2, "-", color=c, linewidth=2.5, alpha=0.5)
            ax.plot([mark["stated"]], [mark["y"]], "|", color=c, markersize=14, markeredgewidth=2)
            ax.plot([min(mark["stated"], mark["x"]), max(mark["stated"], mark["x"])], [mark["y"]] * 2, ":", color=c,
                    linewidth=0.8)
        for lb in entry["labels"]:
            ax.annotate(lb["text"], xy=(lb["x"], lb["y"]), xytext=lb["at"], textcoords="axes fraction", fontsize=8,
                        color=c, arrowprops={"arrowstyle": "-", "color": c, "linewidth": 0.5})
    ax.plot([], [], "o", color="grey", label="level: measured point")
    ax.plot([], [], "-", color="grey", linewidth=2.5, alpha=0.5, label="to the 95 % upper bound of its FAR")
    ax.plot([], [], "|", color="grey", markersize=14, markeredgewidth=2, label="the FAR the level is stated to stand for")
    ax.set_xlabel("false accept rate")
    ax.set_ylabel("false reject rate")
    ax.set_title("DET: " + ", ".join(e["label"] for e in data["runs"]), fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def draw_scores(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    top = max([s for r in runs for s in r["genuine"] + r["impostor"]] + [1])
    bins = [top * k / 60 for k in range(61)]
    for k, run in enumerate(runs):
        c = colours[k % len(colours)]
        for kind, style in (("genuine", "-"), ("impostor", "--")):
            scores = [s for s in run[kind] if s >= 0]
            unscored = len(run[kind]) - len(scores)
            if scores:
                ax.hist(scores, bins=bins, histtype="step", linestyle=style, color=c,
                        label="%s %s (%d; %d without a score)" % (run["label"], kind, len(scores), unscored))
    first = runs[0]["summary"]
    for level in sorted(set(MARKED_LEVELS) | {first.get("verify_level", 14)}):
        t = first["levels"][level]["threshold"]
        if t <= top:
            ax.axvline(t, color="grey", linewidth=0.6, linestyle=":")
            ax.annotate("L%d" % level, xy=(t, 0.97), xycoords=("data", "axes fraction"), fontsize=7, ha="left",
                        va="top")
    ax.set_yscale("log")
    ax.set_xlabel("normalised score (accepted at level L above threshold(L))")
    ax.set_ylabel("attempts")
    ax.set_title("Scores of genuine and impostor attempts", fontsize=10)
    ax.legend(fontsize=7, loc="upper center")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv):
    det = scores = None
    folders = []
    k = 0
    while k < len(argv):
        if argv[k] in ("--det", "--scores") and k + 1 < len(argv):
            if argv[k] == "--det":
                det = argv[k + 1]
            else:
                scores = argv[k + 1]
            k += 2
        elif argv[k] in ("-h", "--help"):
            print(__doc__)
            return 0
        else:
            folders.append(argv[k])
            k += 1
    if det is None or not folders:
        print(__doc__, file=sys.stderr)
        return 2
    runs = [read_run(f) for f in folders]
    draw_det(plot_data(runs), det)
    if scores:
        draw_scores(runs, scores)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
