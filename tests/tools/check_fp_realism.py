#!/usr/bin/env python3
"""fp_realism on two small corpora of the board's fingers: the JSON holds
every figure for every corpus with counts that follow from the folders, each
distribution's percentiles in order and inside the range the figure can
take; the grey level and contrast agree with a plain computation here over
the same 16-pixel blocks; the enrolment and probe counts agree with the
protocol; the printed table names both corpora; the jobs do not change the
figures.

Usage: check_fp_realism.py FP_REALISM FP_CORPUS"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile

from pgm_file import read_pgm

CHIP, WIDTH, HEIGHT = "0x0422", 56, 64
FINGERS, IMPRESSIONS, ENROL = 3, 6, 4
BLOCK, FLAT = 16, 8.0
PERCENTILES = ["p1", "p5", "p25", "p50", "p75", "p95", "p99", "p99.9"]
# figure: (lowest, highest) it can take
TOUCH_RANGES = {
    "minutiae": (0, 255),
    "ridge_period": (3, 20),
    "coherence": (0, 1),
    "grey_mean": (0, 255),
    "contrast": (FLAT, 128),
    "quality": (0, 100),
    "coverage": (0, 65535),
    "condition": (0, 100),
}
LEVELS = [9, 12, 14, 22]
MAX_SCORE = 63276

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def nearest_rank(values, p):
    values = sorted(values)
    rank = max(1, math.ceil(p * len(values)))
    return values[min(rank, len(values)) - 1]


def block_figures(path):
    """Mean grey level and median block spread over the blocks that are not flat."""
    w, h, px = read_pgm(path)
    means, spreads = [], []
    for by in range(h // BLOCK):
        for bx in range(w // BLOCK):
            v = [px[y * w + x] for y in range(by * BLOCK, (by + 1) * BLOCK) for x in range(bx * BLOCK, (bx + 1) * BLOCK)]
            mean = sum(v) / len(v)
            sd = math.sqrt(max(0.0, sum(x * x for x in v) / len(v) - mean * mean))
            if sd >= FLAT:
                means.append(mean)
                spreads.append(sd)
    if not means:
        return None
    return sum(means) / len(means), nearest_rank(spreads, 0.5)


def check_distribution(where, d, low, high):
    if not check(d.get("count", 0) > 0, "%s: empty" % where):
        return
    values = [d[p] for p in PERCENTILES]
    check(values == sorted(values), "%s: percentiles out of order %s" % (where, values))
    check(low <= values[0] and values[-1] <= high, "%s: %s outside %s..%s" % (where, values, low, high))
    check(values[0] <= d["mean"] <= values[-1] or d["count"] == 1, "%s: mean %s outside" % (where, d["mean"]))


def main():
    realism, corpus_tool = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        folders = {}
        for name, seed in (("board-a", 31), ("board-b", 77)):
            folders[name] = os.path.join(tmp, name)
            subprocess.run([corpus_tool, "--chip", CHIP, "--fingers", str(FINGERS), "--impressions",
                            str(IMPRESSIONS), "--seed", str(seed), "--out", folders[name], "--jobs", "2"],
                           check=True, capture_output=True)
        args = [realism, "--chip", CHIP, "--enrol", str(ENROL)]
        for name, folder in folders.items():
            args += ["--corpus", "%s=%s" % (name, folder)]
        out1 = os.path.join(tmp, "j1", "realism.json")
        r = subprocess.run(args + ["--json", out1, "--jobs", "1"], capture_output=True, text=True)
        check(r.returncode == 0, "fp_realism failed: %s" % r.stderr)
        for name in folders:
            check(name in r.stdout, "the table does not name %s" % name)
        for words in ("minutiae per touch", "ridge period", "coherence", "capture gate refused", "stage 1",
                      "FAR at level 12", "FRR at level 22", "EER"):
            check(words in r.stdout, "the table has no row %r" % words)
        # Rates in percent by the one rule: four significant digits of the
        # counts beside them ("100 %", never "1e+02 %"); the EER likewise.
        for line in r.stdout.splitlines():
            if re.match(r"(FAR|FRR) at level ", line):
                for text, errors, attempts in re.findall(r"(\S+) % \((\d+)/(\d+)\)", line):
                    check(text == "%.4g" % (100.0 * (int(errors) / int(attempts))),
                          "%s/%s printed as %s %%: %s" % (errors, attempts, text, line))
            elif line.startswith("EER "):
                for text in re.findall(r"(\S+) %", line):
                    check(text == "%.4g" % float(text) and "e" not in text, "EER printed as %s %%: %s" % (text, line))
        out3 = os.path.join(tmp, "j3.json")
        subprocess.run(args + ["--json", out3, "--jobs", "3"], check=True, capture_output=True)
        report = json.load(open(out1))
        check(report == json.load(open(out3)), "the figures depend on --jobs")

        check(report["chip"] == CHIP and report["width"] == WIDTH and report["height"] == HEIGHT,
              "chip %s %sx%s" % (report["chip"], report["width"], report["height"]))
        check([c["name"] for c in report["corpora"]] == list(folders), "corpora %s" % report["corpora"])
        for c in report["corpora"]:
            name = c["name"]
            touches = FINGERS * IMPRESSIONS
            check(c["fingers"] == FINGERS and c["touches"] == touches, "%s: counts" % name)
            for key, (low, high) in TOUCH_RANGES.items():
                check_distribution("%s %s" % (name, key), c["touch"][key], low, high)
            check(c["touch"]["quality"]["count"] == touches, "%s: a quality grade per touch" % name)
            gate = c["capture_gate"]
            check(gate["touches"] == touches and 0 <= gate["refused"] <= touches, "%s: gate %s" % (name, gate))
            # Minutiae are counted on the touches the gate lets through.
            check(c["touch"]["minutiae"]["count"] <= touches - gate["refused"], "%s: minutiae of refused touches" % name)

            # The same blocks computed here.
            figures = []
            for f in sorted(os.listdir(c["folder"])):
                if f.endswith(".pgm"):
                    b = block_figures(os.path.join(c["folder"], f))
                    if b is not None:
                        figures.append(b)
            grey, contrast = c["touch"]["grey_mean"], c["touch"]["contrast"]
            check(grey["count"] == len(figures), "%s: grey level of %d touches, %d here" % (name, grey["count"], len(figures)))
            for key, d, values in (("grey_mean", grey, [g for g, _ in figures]), ("contrast", contrast, [s for _, s in figures])):
                for p in ("p5", "p50", "p95"):
                    want = nearest_rank(values, float(p[1:]) / 100)
                    check(abs(d[p] - want) < 1e-3, "%s %s %s: %s, here %s" % (name, key, p, d[p], want))

            e = c["enrolment"]
            check(e["fingers"] == FINGERS and 0 <= e["enrolled"] <= FINGERS, "%s: enrolment %s" % (name, e))
            check(e["gated"] + e["not_accepted"] <= e["offered"] <= FINGERS * ENROL, "%s: enrolment %s" % (name, e))
            probes = FINGERS * (IMPRESSIONS - ENROL)
            check(c["probes"] == probes and 0 <= c["probes_failed"] <= probes, "%s: probes" % name)
            genuine = c["scores"]["genuine"]
            impostor = c["scores"]["impostor"]
            check(len(genuine["stages"]) >= 1 and len(genuine["stages"]) == len(impostor["stages"]),
                  "%s: stages %d / %d" % (name, len(genuine["stages"]), len(impostor["stages"])))
            if check(e["enrolled"] > 0, "%s: no finger enrolled" % name):
                for who, s in (("genuine", genuine), ("impostor", impostor)):
                    check_distribution("%s %s final" % (name, who), s["final"], 0, MAX_SCORE)
            check([lv["level"] for lv in c["levels"]] == LEVELS, "%s: levels" % name)
            for lv in c["levels"]:
                for kind in ("far", "frr"):
                    rate = lv[kind]
                    ok = 0 <= rate["errors"] <= rate["attempts"]
                    if rate["attempts"]:
                        ok = ok and abs(rate["rate"] - rate["errors"] / rate["attempts"]) < 1e-6
                    check(ok, "%s level %d %s: %s" % (name, lv["level"], kind, rate))
            # A genuine attempt per probe of an enrolled finger, an impostor
            # attempt per probe and every other enrolled finger.
            genuine_attempts = (IMPRESSIONS - ENROL) * e["enrolled"]
            check(c["levels"][0]["frr"]["attempts"] == genuine_attempts, "%s: genuine attempts" % name)
            check(c["levels"][0]["far"]["attempts"] == probes * e["enrolled"] - genuine_attempts,
                  "%s: impostor attempts" % name)
            check(c["eer"] is None or 0 <= c["eer"] <= 1, "%s: eer %s" % (name, c["eer"]))

    for f in failures:
        print("FAIL:", f)
    print("%d failed" % len(failures) if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
