#!/usr/bin/env python3
"""The DET plot's data, from the numbers it is drawn from: two small runs
made here (attempts.csv and summary.json as fp_eval writes them) go through
det_plot.plot_data, and every point, bound and mark is held against a plain
computation: the curve's rates at each threshold, a false accept rate of 0
drawn at the resolution limit 1/N, each level of fp_eval's
table (measured point, 95 % bound, stated rate), the EER, FMR100 and FMR1000
as summary.json has them (the competitions' rules, transcribed here, not
another rule of the plot's own), both populations in one picture, every
label inside the frame and clear of every mark and of each other, and a run
too small for a curve said so. With matplotlib, both pictures are drawn too,
into folders that do not exist yet.

Usage: check_det_plot.py DET_PLOT_PY"""
import importlib.util
import json
import math
import os
import sys
import tempfile

LEVELS = 28


def level_threshold(level):
    k, r = divmod(level, 3)
    return int(math.floor(2048 * math.log2((1, 2, 5)[r] * 10 ** k) + 1e-9))


def rates_at(genuine, impostor, t):
    """(FNMR, FMR) accepting above t."""
    return (sum(1 for s in genuine if s <= t) / len(genuine), sum(1 for s in impostor if s > t) / len(impostor))


def fvc_eer(genuine, impostor):
    """The competitions' EER: t1 the highest threshold with FNMR <= FMR, t2
    the lowest with FNMR >= FMR; the pair of rates at the one whose sum is
    smaller, averaged."""
    ts = [-2] + sorted(set(genuine + impostor))
    pts = [(t,) + rates_at(genuine, impostor, t) for t in ts]
    t1 = [p for p in pts if p[1] <= p[2]][-1]
    t2 = [p for p in pts if p[1] >= p[2]][0]
    low, high = (t1[1], t1[2]) if t1[1] + t1[2] <= t2[1] + t2[2] else (t2[2], t2[1])
    return (low + high) / 2


def lowest_fnmr(genuine, impostor, fmr_at_most):
    return min(f for f, m in (rates_at(genuine, impostor, t) for t in [-1] + sorted(set(genuine + impostor)))
               if m <= fmr_at_most)


def write_run(folder, label, genuine, impostor):
    """attempts.csv and summary.json of a run with these scores (-1: none)."""
    os.makedirs(folder)
    with open(os.path.join(folder, "attempts.csv"), "w") as f:
        f.write("probe,finger,kind,status,score," + ",".join("level_%d" % lv for lv in range(LEVELS)) + ",ms\n")
        for kind, scores in (("genuine", genuine), ("impostor", impostor)):
            for k, s in enumerate(scores):
                decisions = ",".join("1" if s > level_threshold(lv) else "0" for lv in range(LEVELS))
                f.write("1_%d,1,%s,%s,%s,%s,0.1\n" % (k, kind, "ok" if s >= 0 else "fta-gate", s if s >= 0 else "",
                                                      decisions))
    levels = []
    for lv in range(LEVELS):
        t = level_threshold(lv)
        fa = sum(1 for s in impostor if s > t)
        fr = sum(1 for s in genuine if s <= t)
        levels.append({"level": lv, "threshold": t, "nominal_far": 2 ** (-t / 2048),
                       "far": fa / len(impostor) if impostor else "n/a", "false_accepts": fa,
                       "far_upper_95": upper_95(fa, len(impostor)) if impostor else "n/a",
                       "frr": fr / len(genuine) if genuine else "n/a"})
    summary = {"label": label, "verify_level": 22, "levels": levels}
    if genuine and impostor:
        summary["eer"] = fvc_eer(genuine, impostor)
        summary["operating_points"] = {"fmr100": {"fnmr": lowest_fnmr(genuine, impostor, 0.01)},
                                       "fmr1000": {"fnmr": lowest_fnmr(genuine, impostor, 0.001)}}
    with open(os.path.join(folder, "summary.json"), "w") as f:
        json.dump(summary, f)


def upper_95(k, n):
    if k == 0:
        return 1 - 0.05 ** (1 / n)
    lo, hi = k / n, 1.0
    for _ in range(100):
        mid = (lo + hi) / 2
        cdf = sum(math.comb(n, i) * mid ** i * (1 - mid) ** (n - i) for i in range(k + 1))
        lo, hi = (mid, hi) if cdf > 0.05 else (lo, mid)
    return hi


def on_drawn_curve(curve, x, y):
    """Whether (x, y) lies on the staircase the picture draws through the
    curve's points (matplotlib's step "post": across to the next point's x
    at this point's y, then to its y)."""
    close = lambda a, b: abs(a - b) <= 1e-12 * max(abs(a), abs(b))
    for a, b in zip(curve, curve[1:]):
        lo, hi = sorted((a["x"], b["x"]))
        if close(y, a["y"]) and lo * (1 - 1e-12) <= x <= hi * (1 + 1e-12):
            return True
        lo, hi = sorted((a["y"], b["y"]))
        if close(x, b["x"]) and lo * (1 - 1e-12) <= y <= hi * (1 + 1e-12):
            return True
    return False


def crowd_checks(det_plot, tmp, check, have_matplotlib):
    """Up to eight runs in one picture: every label inside the frame or
    listed in the legend, none covering a mark, a level's bar (from its
    measured point to its bound and its stated rate) or another label, the
    EER mark on its run's drawn curve; the text boxes the placement assumes
    no smaller than the rendered text; every tick label of both axes in
    percent ("N %"), major and minor."""
    import random
    rnd = random.Random(5)
    folders = []
    for k in range(8):
        folder = os.path.join(tmp, "crowd%d" % k)
        gen = [rnd.randrange(10000, 80000) for _ in range(30)] + [rnd.randrange(0, 9000) for _ in range(4)]
        imp = [rnd.randrange(0, 30000) for _ in range(400)]
        write_run(folder, "run %d" % k, gen, imp)
        folders.append(folder)
    for count in (1, 2, 4, 8):
        data = det_plot.plot_data([det_plot.read_run(f) for f in folders[:count]])
        w, h = det_plot.axes_inches()
        # The bars as the picture draws them, from the level marks.
        frac = lambda x, y: (det_plot.log_fraction(x, *data["xlim"]), det_plot.log_fraction(y, *data["ylim"]))
        bars = []
        for e in data["runs"]:
            for m in e["levels"]:
                xs = [m["x"], m["stated"], m["far_upper_95"]]
                fy = frac(m["x"], m["y"])[1]
                bars.append((frac(min(xs), 1)[0], fy - 0.03 / h, frac(max(xs), 1)[0], fy + 0.03 / h))
        placed = []
        for e in data["runs"]:
            for lb in e["labels"]:
                if lb["box"] is None:
                    continue
                box = lb["box"]
                check(0 < box[0] < box[2] < 1 and 0 < box[1] < box[3] < 1, "%d runs: label outside" % count)
                for fx, fy in data["marks"]:
                    check(not det_plot.overlaps(box, det_plot.mark_box(fx, fy)),
                          "%d runs: %s of %s covers a mark" % (count, lb["text"], e["label"]))
                for b in bars:
                    check(not det_plot.overlaps(box, b), "%d runs: %s of %s covers a bar" % (count, lb["text"],
                                                                                            e["label"]))
                for other, ob in placed:
                    check(not det_plot.overlaps(box, ob), "%d runs: labels %s and %s overlap" % (count, lb["text"],
                                                                                               other))
                placed.append((lb["text"], box))
            check(on_drawn_curve(e["curve"], e["eer"]["x"], e["eer"]["y"]),
                  "%d runs: %s's EER mark (%g, %g) is off its curve" % (count, e["label"], e["eer"]["x"],
                                                                        e["eer"]["y"]))
        if count == 4:
            check(all(lb["box"] for e in data["runs"] for lb in e["labels"]), "4 runs: a label without room")
        if not have_matplotlib:
            continue
        fig, ax = det_plot.det_figure(data)
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        axes_box = ax.get_window_extent(renderer)
        from matplotlib.text import Text
        for text in ax.texts:
            drawn = Text.get_window_extent(text, renderer)  # the text alone, not its leader line
            guess = det_plot.text_box(text.get_text())
            check(drawn.width <= guess[0] * axes_box.width + 0.5 and drawn.height <= guess[1] * axes_box.height + 0.5,
                  "label %r drawn %gx%g, placed as %gx%g" % (text.get_text(), drawn.width, drawn.height,
                                                           guess[0] * axes_box.width, guess[1] * axes_box.height))
        import re
        for axis in (ax.xaxis, ax.yaxis):
            for t in axis.get_majorticklabels() + axis.get_minorticklabels():
                label = t.get_text()
                check(label == "" or re.fullmatch(r"[0-9]+(\.[0-9]+)? %", label),
                      "%d runs: tick label %r not in percent" % (count, label))
        import matplotlib.pyplot as plt
        plt.close(fig)


def main():
    spec = importlib.util.spec_from_file_location("det_plot", sys.argv[1])
    det_plot = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(det_plot)
    failures = []

    def check(ok, message):
        if not ok:
            failures.append(message)

    # Board fingers: impostors all below the deep levels (FAR 0 there);
    # "real prints": one impostor above level 9's threshold, and a failure
    # to acquire among the genuine attempts.
    board_gen = [70000, 65000, 50000, 41000, 30000, 25000, 9000, 200]
    board_imp = [100 * k for k in range(200)]
    real_gen = [60000, 45000, 33000, 21000, 12000, -1]
    real_imp = [50 * k for k in range(300)] + [level_threshold(9) + 5]
    with tempfile.TemporaryDirectory() as tmp:
        board, real = os.path.join(tmp, "board"), os.path.join(tmp, "real")
        write_run(board, "board fingers", board_gen, board_imp)
        write_run(real, "real prints", real_gen, real_imp)
        runs = [det_plot.read_run(board), det_plot.read_run(real)]
        data = det_plot.plot_data(runs)
        check([e["label"] for e in data["runs"]] == ["board fingers", "real prints"], "both populations")
        xlim, ylim = data["xlim"], data["ylim"]
        for entry, gen, imp in zip(data["runs"], (board_gen, real_gen), (board_imp, real_imp)):
            name = entry["label"]
            ng, ni = len(gen), len(imp)
            check(entry["far_resolution"] == 1 / ni and entry["frr_resolution"] == 1 / ng, name + ": resolution")
            for p in entry["curve"]:
                t = p["threshold"]
                fa = sum(1 for s in imp if s > t)
                fr = sum(1 for s in gen if s <= t)
                check(abs(p["far"] - fa / ni) < 1e-12 and abs(p["frr"] - fr / ng) < 1e-12, name + ": point at %d" % t)
                # A measured 0 is drawn at 1/N as a bound, not at some
                # fraction of it as if it were measured.
                check(p["far_bound"] == (fa == 0) and p["x"] == (fa / ni if fa else 1 / ni), name + ": x at %d" % t)
                check(p["frr_bound"] == (fr == 0) and p["y"] == (fr / ng if fr else 1 / ng), name + ": y at %d" % t)
                check(xlim[0] <= p["x"] <= xlim[1] and ylim[0] <= p["y"] <= ylim[1], name + ": point outside")
            check({p["threshold"] for p in entry["curve"]} == {-1} | {s for s in gen + imp if s >= 0},
                  name + ": thresholds")
            # The EER, FMR100 and FMR1000 as fp_eval measured them (its rule,
            # not the least |FAR - FRR| a plot might take).
            check(entry["eer"]["value"] == fvc_eer(gen, imp), name + ": EER %r, summary's %r" % (
                entry["eer"]["value"], fvc_eer(gen, imp)))
            ops = {p["name"]: p for p in entry["operating_points"]}
            check(ops["FMR100"]["fnmr"] == lowest_fnmr(gen, imp, 0.01) and ops["FMR100"]["x"] == 0.01,
                  name + ": FMR100")
            check(ops["FMR1000"]["fnmr"] == lowest_fnmr(gen, imp, 0.001) and ops["FMR1000"]["x"] == 0.001,
                  name + ": FMR1000")
            for mark in entry["levels"]:
                lv = mark["level"]
                t = level_threshold(lv)
                fa = sum(1 for s in imp if s > t)
                check(mark["false_accepts"] == fa and abs(mark["far_upper_95"] - upper_95(fa, ni)) < 1e-9,
                      name + ": bound at level %d" % lv)
                check(abs(mark["stated"] - 2 ** (-t / 2048)) < 1e-15, name + ": stated rate at level %d" % lv)
                check(mark["far_bound"] == (fa == 0) and mark["x"] == (fa / ni if fa else 1 / ni),
                      name + ": measured point at level %d" % lv)
                check(xlim[0] <= mark["stated"] <= xlim[1], name + ": stated mark of level %d outside" % lv)
            # Every level of fp_eval's printed table is marked and labelled.
            check([m["level"] for m in entry["levels"]] == [3, 6, 9, 12, 14, 18, 22, 27], name + ": marked levels")
            named = sorted(int(t[1:].rstrip("*")) for lb in entry["labels"] for t in lb["text"].split(", "))
            check(named == [3, 6, 9, 12, 14, 18, 22, 27], name + ": labelled levels %s" % named)
            for lb in entry["labels"]:
                box = lb["box"]
                check(0 < box[0] < box[2] < 1 and 0 < box[1] < box[3] < 1, name + ": label %s outside" % lb["text"])
        # No label covers a mark (of any run) or another label.
        boxes = [(lb["text"], lb["box"]) for e in data["runs"] for lb in e["labels"]]
        for i, (text, box) in enumerate(boxes):
            for fx, fy in data["marks"]:
                check(not det_plot.overlaps(box, det_plot.mark_box(fx, fy)), "label %s covers a mark" % text)
            for other, b in boxes[i + 1:]:
                check(not det_plot.overlaps(box, b), "labels %s and %s overlap" % (text, other))
        check([m["false_accepts"] for m in data["runs"][1]["levels"] if m["level"] == 9] == [1], "the real prints' level 9 false accept")
        try:
            import matplotlib  # noqa: F401
            have_matplotlib = True
        except ImportError:
            have_matplotlib = False
        # Scores where the least |FAR - FRR| (0.175) and the competitions'
        # rule fp_eval follows (0.15) part: the picture shows fp_eval's.
        rule = os.path.join(tmp, "rule")
        rule_gen = [123, 129, 145, 146, 149, 153, 156, 170, 193, 194]
        rule_imp = [5, 10, 14, 23, 24, 39, 43, 60, 68, 81, 88, 99, 113, 119, 123, 124, 129, 153, 155, 156]
        write_run(rule, "rule", rule_gen, rule_imp)
        shown = det_plot.plot_data([det_plot.read_run(rule)])["runs"][0]["eer"]["value"]
        check(abs(shown - 0.15) < 1e-12 and shown == fvc_eer(rule_gen, rule_imp), "EER %r, fp_eval's 0.15" % shown)
        # A run too small for a curve says so.
        tiny, none = os.path.join(tmp, "tiny"), os.path.join(tmp, "none")
        write_run(tiny, "tiny", [70000], [100, 200])
        write_run(none, "no genuine", [], [100, 200])
        small = det_plot.plot_data([det_plot.read_run(tiny), det_plot.read_run(none)])
        check("too few attempts" in small["runs"][0].get("note", ""), "a run of 3 attempts draws a curve")
        check("no genuine attempts" in small["runs"][1].get("note", ""), "a run without genuine attempts")
        if have_matplotlib:
            # The pictures' folders are made with their parents.
            det, scores = os.path.join(tmp, "new", "a", "det.png"), os.path.join(tmp, "new", "b", "scores.png")
            check(det_plot.main(["--det", det, "--scores", scores, board, real]) == 0, "drawing failed")
            for png in (det, scores):
                check(open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n", png + " is no PNG")
            check(det_plot.main(["--det", os.path.join(tmp, "small.png"), tiny, none]) == 0, "small runs")
            if os.environ.get("DET_PLOT_KEEP"):
                import shutil
                shutil.copy(det, os.environ["DET_PLOT_KEEP"])
        crowd_checks(det_plot, tmp, check, have_matplotlib)
        # Faults named for what they are, each with its own exit code and
        # no traceback: a full disk (3, the system's words), matplotlib
        # missing (4, named), a folder that is not a run (1), the same run
        # twice (2: its curves would lie on each other).
        fake = os.path.join(tmp, "fake-modules", "matplotlib")
        os.makedirs(fake)
        with open(os.path.join(fake, "__init__.py"), "w") as f:
            f.write("raise ImportError('no matplotlib here', name='matplotlib')\n")
        faults = [(["--det", "/dev/full", board], {}, 3, ["/dev/full", "No space left on device"]),
                  (["--det", os.path.join(tmp, "m.png"), board], {"PYTHONPATH": os.path.dirname(fake)}, 4,
                   ["matplotlib", "not installed"]),
                  (["--det", os.path.join(tmp, "x.png"), tmp], {}, 1, [os.path.join(tmp, "attempts.csv")]),
                  (["--det", os.path.join(tmp, "x.png"), board, board + "/"], {}, 2, ["given twice"])]
        # A picture named as one of the runs' own files (refused before
        # anything is drawn, matplotlib or not): the run is left as it was.
        refusals = [(["--det", os.path.join(board, "attempts.csv"), board], {}, 2, ["--det", "attempts.csv"]),
                    (["--det", os.path.join(tmp, "y.png"), "--scores", os.path.join(board, ".", "summary.json"),
                      board], {}, 2, ["--scores", "summary.json"])]
        board_files = {n: open(os.path.join(board, n), "rb").read() for n in ("attempts.csv", "summary.json")}
        import subprocess
        for argv, env, code, words in (faults if have_matplotlib and os.path.exists("/dev/full") else []) + refusals:
            r = subprocess.run([sys.executable, sys.argv[1]] + argv, capture_output=True, text=True,
                               env=dict(os.environ, **env))
            check(r.returncode == code and all(w in r.stderr for w in words) and "Traceback" not in r.stderr and
                  r.stderr.startswith("det_plot.py: "),
                  "%s: exit %d (want %d), %r" % (" ".join(argv), r.returncode, code, r.stderr[-300:]))
        for n, data in board_files.items():
            check(open(os.path.join(board, n), "rb").read() == data, "a refused run changed its input " + n)
        # A picture that cannot be written stops the run before it reads
        # anything, naming the path.
        blocker = os.path.join(tmp, "file")
        open(blocker, "w").close()
        check(det_plot.ready_to_write(os.path.join(blocker, "det.png")) is not None, "a file in the way")
    for f in failures:
        print("FAIL:", f)
    print("det plot ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
