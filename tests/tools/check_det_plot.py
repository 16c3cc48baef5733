#!/usr/bin/env python3
"""The DET plot's data, from the numbers it is drawn from: two small runs
made here (attempts.csv and summary.json as fp_eval writes them) go through
det_plot.plot_data, and every point, bound and mark is held against a plain
computation: the curve's rates at each threshold, a false accept rate of 0
drawn as an upper bound at the resolution limit 1/N, each level's measured
point, its 95 % bound and its stated rate, the EER, both populations in one
picture, and every label inside the frame. With matplotlib, both pictures
are drawn too.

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
        levels.append({"level": lv, "threshold": t, "nominal_far": 2 ** (-t / 2048), "far": fa / len(impostor),
                       "false_accepts": fa, "far_upper_95": upper_95(fa, len(impostor)), "frr": fr / len(genuine)})
    with open(os.path.join(folder, "summary.json"), "w") as f:
        json.dump({"label": label, "verify_level": 22, "levels": levels}, f)


def upper_95(k, n):
    if k == 0:
        return 1 - 0.05 ** (1 / n)
    lo, hi = k / n, 1.0
    for _ in range(100):
        mid = (lo + hi) / 2
        cdf = sum(math.comb(n, i) * mid ** i * (1 - mid) ** (n - i) for i in range(k + 1))
        lo, hi = (mid, hi) if cdf > 0.05 else (lo, mid)
    return hi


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
            # The EER: where |FAR - FRR| is least over the thresholds.
            rates = [(sum(1 for s in imp if s > t) / ni, sum(1 for s in gen if s <= t) / ng)
                     for t in {-1} | set(s for s in gen + imp if s >= 0)]
            gap = min(abs(a - r) for a, r in rates)
            eer = entry["eer"]["value"]
            check(any(abs(a - r) == gap and abs((a + r) / 2 - eer) < 1e-12 for a, r in rates), name + ": EER")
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
            check([m["level"] for m in entry["levels"]] == [9, 14, 22], name + ": marked levels")
            for lb in entry["labels"]:
                check(0 < lb["at"][0] < 1 and 0 < lb["at"][1] < 1, name + ": label %s outside" % lb["text"])
        check(data["runs"][1]["levels"][0]["false_accepts"] == 1, "the real prints' level 9 false accept")
        try:
            import matplotlib  # noqa: F401
            have_matplotlib = True
        except ImportError:
            have_matplotlib = False
        if have_matplotlib:
            det, scores = os.path.join(tmp, "det.png"), os.path.join(tmp, "scores.png")
            check(det_plot.main(["--det", det, "--scores", scores, board, real]) == 0, "drawing failed")
            for png in (det, scores):
                check(open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n", png + " is no PNG")
    for f in failures:
        print("FAIL:", f)
    print("det plot ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
