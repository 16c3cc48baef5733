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
import math
import os
import sys
import textwrap

# fp_tool_args.py is beside this script in the build (fp_eval runs the copy
# there) and in ../common in the source tree.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "common")]
from fp_tool_args import InputError, ToolParser, WriteError, percent, read_csv, read_json, ready_file  # noqa: E402
from fp_tool_args import run as run_tool  # noqa: E402

# The levels fp_eval's printed table shows.
TABLE_LEVELS = (3, 6, 9, 12, 14, 18, 22, 27)

# The DET picture's geometry (inches): the figure, and the axes within it;
# the legend takes the room on the right.
FIGURE = (11.5, 7.0)
AXES = (0.08, 0.08, 0.52, 0.85)  # left, bottom, width, height (figure fractions)
LABEL_POINTS = 8  # label font size
MARK_INCHES = 0.09  # half the side of the square a mark is kept clear by
BAR_INCHES = 0.05  # half the height of the band a level's bar is kept clear by
NOTE_CHARACTERS = 72  # a legend note wrapped to lines this long, to fit beside the axes


def read_run(folder):
    """Scores of the genuine and impostor attempts (-1 for none) and the
    summary fp_eval wrote; an InputError naming the file that is missing or
    not fp_eval's."""
    genuine, impostor = [], []
    path = os.path.join(folder, "attempts.csv")
    for line, row in enumerate(read_csv(path, ("kind", "status", "score")), 2):
        try:
            score = int(row["score"]) if row["status"] == "ok" and row["score"] != "" else -1
        except ValueError:
            raise InputError("%s: line %d: score %r is not a whole number" % (path, line, row["score"])) from None
        (genuine if row["kind"] == "genuine" else impostor).append(score)
    summary = read_json(os.path.join(folder, "summary.json"), "fp_eval's summary.json")
    try:
        levels = summary["levels"]
        for level in TABLE_LEVELS:
            e = levels[level]
            e["threshold"], e["nominal_far"], e["far"], e["frr"]
    except (KeyError, IndexError, TypeError) as e:
        raise InputError("%s: not fp_eval's summary.json (no %s)" % (os.path.join(folder, "summary.json"), e)) from None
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


def bar_box(fx0, fx1, fy):
    """The room a level's bar and dotted line take (axes fractions): from
    its leftmost to its rightmost end, as high as a bar is thick."""
    w, h = axes_inches()
    half = BAR_INCHES / h
    return (min(fx0, fx1) - 0.5 * MARK_INCHES / w, fy - half, max(fx0, fx1) + 0.5 * MARK_INCHES / w, fy + half)


def place_labels(labels, taken):
    """Places each label (text, axes fractions of its point) inside the frame
    clear of everything in `taken` (boxes of marks and bars) and of the
    labels placed before it: the free spot nearest its point, first on rings
    of growing distance around it, then anywhere in the frame. Sets "at"
    (the lower-left corner) and "box" of each; a label for which no spot is
    free anywhere gets neither (the legend lists it instead)."""
    w, h = axes_inches()
    taken = list(taken)
    directions = [(1, 1), (1, -1), (-1, 1), (-1, -1), (1, 0), (-1, 0), (0, 1), (0, -1)]
    free = lambda box: (box[0] >= 0.005 and box[1] >= 0.005 and box[2] <= 0.995 and box[3] <= 0.995 and
                        not any(overlaps(box, t) for t in taken))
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
                if free(box):
                    best = box
                    break
            if best:
                break
        if best is None:
            # A crowd: the free spot nearest the point anywhere in the frame.
            spots = [(0.005 + i * (0.99 - bw) / 60, 0.005 + j * (0.99 - bh) / 60) for i in range(61)
                     for j in range(61)]
            spots.sort(key=lambda s: math.hypot((s[0] + bw / 2 - px) * w, (s[1] + bh / 2 - py) * h))
            best = next(((x, y, x + bw, y + bh) for x, y in spots if free((x, y, x + bw, y + bh))), None)
        if best is None:
            lb["at"] = lb["box"] = None
            continue
        lb["at"], lb["box"] = (best[0], best[1]), best
        taken.append(best)


def on_curve(curve, value):
    """Where the drawn curve (a staircase in the order of its thresholds:
    along each step first across to the next point's false accept rate,
    then up or down to its false reject rate) comes nearest the diagonal
    FAR = FRR, on a log scale: the point of its own the EER mark is drawn
    at, so that the mark lies on the curve (value: the EER fp_eval
    measured, which picks the nearest such point on a tie)."""
    best = None
    for a, b in zip(curve, curve[1:] + curve[-1:]):
        # The horizontal piece at a's y from a's x to b's x, then the
        # vertical piece at b's x from a's y to b's y.
        for (x0, x1), (y0, y1) in (((a["x"], b["x"]), (a["y"], a["y"])), ((b["x"], b["x"]), (a["y"], b["y"]))):
            if x0 == x1:
                lo, hi = sorted((y0, y1))
                y = min(max(x0, lo), hi)
                p = (x0, y)
            else:
                lo, hi = sorted((x0, x1))
                x = min(max(y0, lo), hi)
                p = (x, y0)
            gap = abs(math.log(p[0]) - math.log(p[1]))
            near = abs(math.log(p[0]) - math.log(max(value, 1e-300)))
            if best is None or (gap, near) < best[0]:
                best = ((gap, near), p)
    return best[1]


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
            x, y = on_curve(curve, eer)
            entry["eer"] = {"value": eer, "x": x, "y": y}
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
    # Every mark and bar a label must keep clear of, of every run.
    marks, bars = [], []
    for entry in out["runs"]:
        for mark in entry.get("levels", []):
            marks += [frac(mark["x"], mark["y"]), frac(mark["stated"], mark["y"])]
            ends = [mark["x"], mark["stated"]] + ([mark["far_upper_95"]] if measured(mark["far_upper_95"]) else [])
            fy = frac(mark["x"], mark["y"])[1]
            bars.append(bar_box(frac(min(ends), mark["y"])[0], frac(max(ends), mark["y"])[0], fy))
        if "eer" in entry:
            marks.append(frac(entry["eer"]["x"], entry["eer"]["y"]))
        marks += [frac(p["x"], p["y"]) for p in entry.get("operating_points", [])]
    out["marks"], out["bars"] = marks, bars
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
    place_labels(labels, [mark_box(fx, fy) for fx, fy in marks] + bars)
    return out


def tick_text(v):
    """A tick's label: the rate in percent ("100 %", "0.1 %", "5e-05 %"
    nowhere: plain decimals down to the axes' smallest rates)."""
    text = ("%.3f" % (100 * v)).rstrip("0").rstrip(".") if 100 * v >= 0.001 else "%.10f" % (100 * v)
    return "%s %%" % (text.rstrip("0").rstrip(".") if "." in text else text)


def percent_axis(axis, lo, hi):
    """Every labelled tick of a log axis in percent, major and minor alike:
    the minor ticks at 2 and 5 times a decade labelled where the axis spans
    fewer than three decades (else only the decades), never in another
    notation."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter
    axis.set_major_locator(LogLocator(base=10))
    axis.set_major_formatter(FuncFormatter(lambda v, _: tick_text(v)))
    if math.log10(hi / lo) < 3:
        minors = [m * 10.0 ** e for e in range(int(math.floor(math.log10(lo))), int(math.ceil(math.log10(hi))) + 1)
                  for m in (2, 5) if lo <= m * 10.0 ** e <= hi]
        axis.set_minor_locator(FixedLocator(minors))
        axis.set_minor_formatter(FuncFormatter(lambda v, _: tick_text(v)))
    else:
        axis.set_minor_locator(LogLocator(base=10, subs=tuple(range(2, 10))))
        axis.set_minor_formatter(NullFormatter())


def det_figure(data):
    """The DET picture as a matplotlib figure and its axes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=FIGURE)
    ax = fig.add_axes(AXES)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlim(*data["xlim"])
    ax.set_ylim(*data["ylim"])
    percent_axis(ax.xaxis, *data["xlim"])
    percent_axis(ax.yaxis, *data["ylim"])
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
            if lb["at"] is None:
                continue
            ax.annotate(lb["text"], xy=(lb["x"], lb["y"]), xytext=lb["at"], textcoords="axes fraction",
                        fontsize=LABEL_POINTS, color=c, ha="left", va="bottom",
                        arrowprops={"arrowstyle": "-", "color": c, "linewidth": 0.5, "shrinkA": 0, "shrinkB": 4})
        crowded = [lb["text"] for lb in entry["labels"] if lb["at"] is None]
        if crowded:
            ax.plot([], [], color=c, linestyle="none", label=textwrap.fill(
                "%s: no room in the picture for the labels of %s (the marks are drawn)" % (
                    entry["label"], ", ".join(crowded)), NOTE_CHARACTERS))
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
    return fig, ax


def save(fig, path):
    """Writes the picture; a WriteError naming the path and the system's
    reason (a full disk, no permission) where it cannot."""
    import io
    import matplotlib.pyplot as plt
    # Drawn into memory and written here: matplotlib's own writing lets a
    # full disk pass without a word.
    png = io.BytesIO()
    try:
        fig.savefig(png, format="png", dpi=100)
    finally:
        plt.close(fig)
    try:
        with open(path, "wb") as f:
            f.write(png.getvalue())
    except OSError as e:
        raise WriteError("%s: cannot be written (%s)" % (path, e.strerror or e)) from None


def draw_det(data, path):
    save(det_figure(data)[0], path)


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
    save(fig, path)


def ready_to_write(path):
    """The picture's folder made with its parents and the file tried, before
    any work: None, or why it cannot be written."""
    try:
        ready_file(path)
    except WriteError as e:
        return str(e)
    return None


OUTPUTS = [
    ("--det DET_PNG", "the DET picture (PNG): each run's curve, level marks, EER, FMR100 and FMR1000, as above"),
    ("--scores SCORES_PNG", "the histograms of the runs' genuine and impostor scores (PNG), the table's levels "
                            "marked"),
]


def parse(argv):
    ap = ToolParser("det_plot.py", __doc__.split("\nUsage: ", 1)[0] + "\n\n" + __doc__.split("\n\n", 2)[2],
                    outputs=OUTPUTS)
    ap.option("--det", required=True, metavar="DET_PNG", help="the DET picture to write (a file; its folder is made)")
    ap.option("--scores", metavar="SCORES_PNG", help="the score histograms to write (a file; its folder is made)")
    ap.add_argument("runs", nargs="+", metavar="RUN_DIR",
                    help="fp_eval output folders (attempts.csv, summary.json), each drawn in its own colour")
    args = ap.parse(argv)
    seen = set()
    for folder in args.runs:
        key = os.path.realpath(folder)
        if key in seen:
            ap.error("RUN_DIR %s is given twice: its curves would be drawn on each other" % folder)
        seen.add(key)
    if args.scores and os.path.realpath(args.scores) == os.path.realpath(args.det):
        ap.error("--det and --scores name one file, %s" % args.det)
    # A picture written over a run's own file would lose the run.
    inputs = {os.path.realpath(os.path.join(folder, name)): os.path.join(folder, name)
              for folder in args.runs for name in ("attempts.csv", "summary.json")}
    for option, path in (("--det", args.det), ("--scores", args.scores)):
        if path and os.path.realpath(path) in inputs:
            ap.error("%s %s is the input %s: it would be written over" % (option, path, inputs[os.path.realpath(path)]))
    return args


def draw(argv):
    args = parse(argv)
    for path in (args.det, args.scores):
        if path:
            ready_file(path)
    runs = []
    for folder in args.runs:
        if not os.path.isdir(folder):
            raise InputError("%s: not an fp_eval run (no such folder)" % folder)
        runs.append(read_run(folder))
    # Runs of one label told apart by their folders.
    labels = [r["label"] for r in runs]
    for r, folder in zip(runs, args.runs):
        if labels.count(r["label"]) > 1:
            r["label"] = "%s (%s)" % (r["label"], folder)
    draw_det(plot_data(runs), args.det)
    if args.scores:
        draw_scores(runs, args.scores)
    return 0


def main(argv):
    return run_tool("det_plot.py", draw, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
