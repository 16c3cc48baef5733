#!/usr/bin/python3
"""Draws what fp_eval measured: the DET curve (false reject rate against
false accept rate, both logarithmic, in percent) of one or more runs in one
picture, and the histograms of their genuine and impostor scores in a second
one.

Usage: det_plot.py --det DET_PNG [--scores SCORES_PNG] RUN_DIR [RUN_DIR ...]
Each RUN_DIR is an fp_eval output folder (attempts.csv and summary.json); a
second run (e.g. real prints beside the board's fingers) is drawn in the same
picture in its own colour, named by its summary's label. The pictures'
folders are made with their parents, and tried, before anything is read.

How to read the DET picture:
  - the curve runs over every score threshold (from attempts.csv); attempts
    without a score (failures to acquire, errors) are rejected at every
    threshold;
  - a false accept rate of 0 cannot be drawn on a log axis and is not a
    measured 0 either: such points are drawn at the resolution limit 1/N of
    the N impostor attempts (a triangle pointing left, the curve dashed),
    and a false reject rate of 0 likewise (a triangle pointing down) at 1/M
    of the M genuine attempts. 1/N is where the picture puts them, not a
    bound on the rate: the rate's 95 % upper bound is about 3/N (the bars
    below);
  - every level of fp_eval's printed table (TABLE_LEVELS) is marked and
    labelled: a circle at the measured point, a bar from it to the 95 %
    upper bound of its false accept rate (exact binomial; the rule of three,
    3/N, for 0 false accepts), and a bar-shaped mark at the same false
    reject rate for the rate the level is stated to stand for
    (2^(-threshold/2048)), joined to the point by a dotted line: a level
    keeps its promise when its bound lies left of its mark;
  - a star marks the equal error rate, squares FMR100 and FMR1000 (the
    lowest false reject rate with a false accept rate of at most 1 % and
    0.1 %, drawn at 1 % and 0.1 %).
Every figure drawn beside the curve (levels, EER, FMR100, FMR1000) is read
from summary.json, so the picture says what fp_eval printed. The legend
stands beside the axes and the labels are placed clear of every mark and of
each other. A run with too few attempts for a measured curve (no threshold
where both rates are above 0) says so in the legend. The computation of what
is drawn (plot_data) needs no matplotlib."""
import csv
import json
import math
import os
import sys
import textwrap

# The levels fp_eval's printed table shows.
TABLE_LEVELS = (3, 6, 9, 12, 14, 18, 22, 27)

# The DET picture's geometry (inches): the figure, and the axes within it;
# the legend takes the room on the right.
FIGURE = (11.5, 7.0)
AXES = (0.08, 0.08, 0.52, 0.85)  # left, bottom, width, height (figure fractions)
LABEL_POINTS = 8  # label font size
MARK_INCHES = 0.09  # half the side of the square a mark is kept clear by
NOTE_CHARACTERS = 72  # a legend note wrapped to lines this long, to fit beside the axes


def percent(v):
    """A rate as fp_eval prints it: percent, four significant digits."""
    return "%.4g %%" % (100 * v)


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


def measured(value):
    return isinstance(value, (int, float))


def axes_inches():
    return FIGURE[0] * AXES[2], FIGURE[1] * AXES[3]


def text_box(text):
    """Width and height of a label, in axes fractions (a generous guess at
    the font's advance, so that the check errs towards room)."""
    w, h = axes_inches()
    return 0.62 * LABEL_POINTS / 72 * len(text) / w, 1.45 * LABEL_POINTS / 72 / h


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def mark_box(fx, fy):
    w, h = axes_inches()
    return (fx - MARK_INCHES / w, fy - MARK_INCHES / h, fx + MARK_INCHES / w, fy + MARK_INCHES / h)


def place_labels(labels, marks):
    """Places each label (text, axes fractions of its point) clear of every
    mark and of the labels placed before it, inside the frame: the first
    free spot on rings of growing distance around its point. Sets "at" (the
    lower-left corner) and "box" of each."""
    w, h = axes_inches()
    taken = [mark_box(fx, fy) for fx, fy in marks]
    directions = [(1, 1), (1, -1), (-1, 1), (-1, -1), (1, 0), (-1, 0), (0, 1), (0, -1)]
    for lb in labels:
        bw, bh = text_box(lb["text"])
        px, py = lb["point"]
        best = None
        for ring in (0.14, 0.28, 0.45, 0.65, 0.9, 1.2, 1.6, 2.1, 2.7, 3.4):
            for dx, dy in directions:
                norm = math.hypot(dx, dy)
                ox, oy = px + ring * dx / norm / w, py + ring * dy / norm / h
                left = ox if dx > 0 else ox - bw if dx < 0 else ox - bw / 2
                bottom = oy if dy > 0 else oy - bh if dy < 0 else oy - bh / 2
                box = (left, bottom, left + bw, bottom + bh)
                if box[0] < 0.005 or box[1] < 0.005 or box[2] > 0.995 or box[3] > 0.995:
                    continue
                if any(overlaps(box, t) for t in taken):
                    continue
                best = box
                break
            if best:
                break
        if best is None:
            # Nowhere free (a crowd of marks): the frame's corner, which the
            # check of a run flags.
            best = (0.01, 0.96 - bh, 0.01 + bw, 0.96)
        lb["at"], lb["box"] = (best[0], best[1]), best
        taken.append(best)


def plot_data(runs):
    """Everything the DET picture draws, in data coordinates, and the labels
    and marks in axes fractions."""
    out = {"runs": []}
    lowest_x, lowest_y = 1e-6, 0.5
    for run in runs:
        ng, ni = len(run["genuine"]), len(run["impostor"])
        summary = run["summary"]
        entry = {"label": run["label"], "genuine": ng, "impostor": ni}
        out["runs"].append(entry)
        if not ng or not ni:
            entry["empty"] = True
            entry["note"] = "%s: no %s attempts, no curve" % (run["label"], "genuine" if not ng else "impostor")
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
        if sum(1 for p in curve if not p["far_bound"] and not p["frr_bound"]) < 2:
            entry["note"] = ("%s: too few attempts for a measured curve (%d genuine, %d impostor): no threshold "
                             "with both rates above 0, its rates of 0 drawn at 1/N" % (run["label"], ng, ni))
        # The equal error rate as fp_eval measured it.
        eer = summary.get("eer")
        if measured(eer):
            entry["eer"] = {"value": eer, "x": max(eer, x_floor), "y": max(eer, y_floor)}
        # FMR100 and FMR1000: the lowest FNMR at a FMR of at most 1 % and
        # 0.1 %, drawn at those rates.
        entry["operating_points"] = []
        points = summary.get("operating_points", {})
        for key, name, at in (("fmr100", "FMR100", 0.01), ("fmr1000", "FMR1000", 0.001)):
            fnmr = points.get(key, {}).get("fnmr")
            if measured(fnmr):
                entry["operating_points"].append({"name": name, "fmr": at, "fnmr": fnmr, "x": at,
                                                  "y": max(fnmr, y_floor)})
        entry["levels"] = []
        for level in TABLE_LEVELS:
            e = summary["levels"][level]
            if not measured(e["far"]) or not measured(e["frr"]):
                continue
            stated = e["nominal_far"]
            lowest_x = min(lowest_x, stated / 2)
            entry["levels"].append({
                "level": level, "far": e["far"], "false_accepts": e["false_accepts"], "frr": e["frr"],
                "far_upper_95": e["far_upper_95"], "stated": stated,
                "x": e["far"] if e["false_accepts"] else x_floor, "y": max(e["frr"], y_floor),
                "far_bound": e["false_accepts"] == 0, "own": level == summary.get("verify_level")})
    out["xlim"], out["ylim"] = (lowest_x, 1.3), (lowest_y, 1.3)
    frac = lambda x, y: (log_fraction(x, *out["xlim"]), log_fraction(y, *out["ylim"]))
    # Every mark a label must keep clear of, of every run.
    marks = []
    for entry in out["runs"]:
        for mark in entry.get("levels", []):
            marks += [frac(mark["x"], mark["y"]), frac(mark["stated"], mark["y"])]
        if "eer" in entry:
            marks.append(frac(entry["eer"]["x"], entry["eer"]["y"]))
        marks += [frac(p["x"], p["y"]) for p in entry.get("operating_points", [])]
    out["marks"] = marks
    # One label for the levels that share a point ("L9, L12").
    labels = []
    for k, entry in enumerate(out["runs"]):
        entry["labels"] = []
        for mark in entry.get("levels", []):
            name = "L%d%s" % (mark["level"], "*" if mark["own"] else "")
            same = [lb for lb in entry["labels"] if (lb["x"], lb["y"]) == (mark["x"], mark["y"])]
            if same:
                same[0]["text"] += ", " + name
            else:
                entry["labels"].append({"text": name, "x": mark["x"], "y": mark["y"], "run": k})
        for lb in entry["labels"]:
            lb["point"] = frac(lb["x"], lb["y"])
            labels.append(lb)
    place_labels(labels, marks)
    return out


def draw_det(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    fig = plt.figure(figsize=FIGURE)
    ax = fig.add_axes(AXES)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlim(*data["xlim"])
    ax.set_ylim(*data["ylim"])
    in_percent = FuncFormatter(lambda v, _: "%g %%" % float("%.3g" % (100 * v)))
    ax.xaxis.set_major_formatter(in_percent)
    ax.yaxis.set_major_formatter(in_percent)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for k, entry in enumerate(data["runs"]):
        c = colours[k % len(colours)]
        if entry.get("empty"):
            ax.plot([], [], color=c, linestyle="none", label=textwrap.fill(entry["note"], NOTE_CHARACTERS))
            continue
        # The whole curve dashed, rates of 0 held at their resolution limit
        # (a vertical run at 1/N: FAR 0 at those false reject rates); the
        # measured part solid over it.
        ax.step([p["x"] for p in entry["curve"]], [p["y"] for p in entry["curve"]], where="post", color=c,
                linestyle="--", linewidth=0.8)
        measured_part = [p for p in entry["curve"] if not p["far_bound"] and not p["frr_bound"]]
        ax.step([p["x"] for p in measured_part], [p["y"] for p in measured_part], where="post", color=c,
                linestyle="-", linewidth=1.5,
                label="%s (%d genuine, %d impostor attempts)" % (entry["label"], entry["genuine"], entry["impostor"]))
        if "note" in entry:
            ax.plot([], [], color=c, linestyle="none", label=textwrap.fill(entry["note"], NOTE_CHARACTERS))
        zero_far = [p for p in entry["curve"] if p["far_bound"]]
        if zero_far:
            p = min(zero_far, key=lambda q: q["y"])
            ax.plot([p["x"]], [p["y"]], "<", color=c, markersize=8, linestyle="none",
                    label="FAR 0 of %d: drawn at 1/%d (95 %% bound about 3/%d)" % ((entry["impostor"],) * 3))
        zero_frr = [p for p in entry["curve"] if p["frr_bound"]]
        if zero_frr:
            p = min(zero_frr, key=lambda q: q["x"])
            ax.plot([p["x"]], [p["y"]], "v", color=c, markersize=8, linestyle="none",
                    label="FRR 0 of %d: drawn at 1/%d (95 %% bound about 3/%d)" % ((entry["genuine"],) * 3))
        if "eer" in entry:
            eer = entry["eer"]
            ax.plot([eer["x"]], [eer["y"]], "*", color=c, markersize=12, markeredgecolor="black", linestyle="none",
                    label="EER %s" % percent(eer["value"]))
        for p in entry["operating_points"]:
            ax.plot([p["x"]], [p["y"]], "s", color=c, markersize=7, markerfacecolor="none", markeredgewidth=1.5,
                    linestyle="none",
                    label="%s: FRR %s at FAR <= %s" % (p["name"], percent(p["fnmr"]), percent(p["fmr"])))
        for mark in entry["levels"]:
            ax.plot([mark["x"]], [mark["y"]], "<" if mark["far_bound"] else "o", color=c, markersize=6)
            ax.plot([mark["x"], mark["far_upper_95"]], [mark["y"]] * 2, "-", color=c, linewidth=2.5, alpha=0.5)
            ax.plot([mark["stated"]], [mark["y"]], "|", color=c, markersize=14, markeredgewidth=2)
            ax.plot([min(mark["stated"], mark["x"]), max(mark["stated"], mark["x"])], [mark["y"]] * 2, ":", color=c,
                    linewidth=0.8)
        for lb in entry["labels"]:
            ax.annotate(lb["text"], xy=(lb["x"], lb["y"]), xytext=lb["at"], textcoords="axes fraction",
                        fontsize=LABEL_POINTS, color=c, ha="left", va="bottom",
                        arrowprops={"arrowstyle": "-", "color": c, "linewidth": 0.5, "shrinkA": 0, "shrinkB": 4})
    grey = "grey"
    ax.plot([], [], "--", color=grey, linewidth=0.8, label="dashed: a rate of 0, drawn at 1/N of its N attempts")
    ax.plot([], [], "o", color=grey, linestyle="none",
            label="L<n>: level n measured (levels %s as in fp_eval's table;\n* the configuration's own level)" %
                  " ".join(str(lv) for lv in TABLE_LEVELS))
    ax.plot([], [], "<", color=grey, linestyle="none", label="a level without false accepts: drawn at 1/N")
    ax.plot([], [], "-", color=grey, linewidth=2.5, alpha=0.5, label="to the 95 % upper bound of its FAR")
    ax.plot([], [], "|", color=grey, markersize=14, markeredgewidth=2, linestyle="none",
            label="the FAR the level is stated to stand for")
    ax.plot([], [], ":", color=grey, linewidth=0.8, label="dotted: from the measured point to the stated FAR")
    ax.set_xlabel("false accept rate")
    ax.set_ylabel("false reject rate")
    ax.set_title("DET: " + ", ".join(e["label"] for e in data["runs"]), fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    # The legend beside the axes, its font made smaller until it fits the
    # figure (long run labels).
    for size in (7, 6.5, 6, 5.5, 5):
        legend = ax.legend(fontsize=size, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
        fig.canvas.draw()
        box = legend.get_window_extent()
        if box.x1 <= fig.bbox.x1 - 2 and box.y0 >= fig.bbox.y0:
            break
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
                        label="%s %s (%d with a score, %d without)" % (run["label"], kind, len(scores), unscored))
    first = runs[0]["summary"]
    for level in TABLE_LEVELS:
        t = first["levels"][level]["threshold"]
        if t <= top:
            ax.axvline(t, color="grey", linewidth=0.6, linestyle=":")
            ax.annotate("L%d" % level, xy=(t, 0.97), xycoords=("data", "axes fraction"), fontsize=7, ha="left",
                        va="top")
    ax.set_yscale("log")
    ax.set_xlabel("normalised score (accepted at level L above threshold(L))")
    ax.set_ylabel("attempts")
    ax.set_title("Scores of genuine and impostor attempts", fontsize=10)
    # Below the axes: inside, it hid the levels' labels along the top.
    ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def ready_to_write(path):
    """The picture's folder made with its parents and the file tried, before
    any work: None, or why it cannot be written."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(folder, exist_ok=True)
        existed = os.path.exists(path)
        with open(path, "ab"):
            pass
        if not existed:
            os.remove(path)
    except OSError as e:
        # A file where a folder must be: makedirs says only "File exists".
        why = "%s is not a folder" % e.filename if isinstance(e, FileExistsError) else e.strerror or e
        return "%s: cannot be written (%s)" % (path, why)
    return None


def main(argv):
    det = scores = None
    folders = []
    k = 0
    while k < len(argv):
        if argv[k] in ("--det", "--scores"):
            if k + 1 >= len(argv):
                print("det_plot.py: %s needs a value\ndet_plot.py: see det_plot.py --help" % argv[k], file=sys.stderr)
                return 2
            if argv[k] == "--det":
                det = argv[k + 1]
            else:
                scores = argv[k + 1]
            k += 2
        elif argv[k] in ("-h", "--help"):
            print("usage: " + __doc__.split("Usage: ", 1)[1])
            return 0
        elif argv[k].startswith("-"):
            print("det_plot.py: unknown option %s\ndet_plot.py: see det_plot.py --help" % argv[k], file=sys.stderr)
            return 2
        else:
            folders.append(argv[k])
            k += 1
    for needed, what in ((det, "--det"), (folders, "a RUN_DIR")):
        if not needed:
            print("det_plot.py: %s is needed\ndet_plot.py: see det_plot.py --help" % what, file=sys.stderr)
            return 2
    for path in (det, scores):
        problem = path and ready_to_write(path)
        if problem:
            print("det_plot.py: " + problem, file=sys.stderr)
            return 1
    runs = []
    for folder in folders:
        try:
            runs.append(read_run(folder))
        except (OSError, ValueError, KeyError) as e:
            print("det_plot.py: %s: not an fp_eval run (%s)" % (folder, e), file=sys.stderr)
            return 1
    draw_det(plot_data(runs), det)
    if scores:
        draw_scores(runs, scores)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
