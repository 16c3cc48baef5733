#!/usr/bin/python3
"""Accuracy benchmark: fp_eval on the validation corpus of every sensor size.

  accuracy_bench.py [--build build/default] [--out DIR] [--fingers N]
                    [--impressions K] [--seed S] [--first-finger F]
                    [--enrol N] [--chips 0x0415,0x0423,...] [--jobs J]

For each sensor (width x height: 88 x 112 0x0415, 64 x 150 0x0423, 56 x 64
0x0422, and the option table's 160 x 160 and 56 x 192 rows through 0x0418
and 0x0434) it
writes the validation corpus with fp_corpus (fingers F .., disjoint from the
training fingers 1 ..; kept and reused when the folder already holds the same
corpus), runs fp_eval on it and prints one table: FTE, FTA, FRR per attempt,
the measured FAR with its number of impostor attempts, EER and CPU times at
level 14 and at the configuration's own level.

Reading the levels: level L stands for FAR 2^(-threshold(L)/2048); level 14
is 1/50,000, level 22 about 1/20,000,000, level 27 about 1e-9.

Where the corpus holds too few impostor attempts to measure a level's FAR
(fewer than 3 false accepts), the FAR is also extrapolated from the impostor
scores' tail: above t0, the 99th percentile of the impostor scores (at least
the 30 highest), the excess over t0 is fitted as generalized Pareto (maximum
likelihood shape xi, at least 0, and scale sigma), so FAR(T) = P(score > t0)
x (1 + xi (T - t0) / sigma)^(-1/xi) (the exponential at xi 0). The fit, its
tail size and t0 are printed with it. Every rate is printed in percent.
--jobs J is handed to fp_corpus and fp_eval (default: one per processor; the
figures do not depend on it).

Per sensor the DET curve is in DIR/<chip>/det.png, all of them in
DIR/det_all.png; the table goes to DIR/accuracy.txt and DIR/accuracy.json.
A sensor whose corpus or run fails keeps its line in the table with the
failure, and the exit is 1, naming it. Not part of CI (minutes of CPU per
sensor)."""
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from fp_tool_args import (BOARD_CHIPS, InputError, Progress, ToolParser, chip_set, make_folder, number,  # noqa: E402
                          percent, read_csv, read_json, ready_file, run, whole, write_json, write_text)

SENSORS = [  # chip, sensor
    (0x0415, "88 x 112"),
    (0x0423, "64 x 150"),
    (0x0422, "56 x 64"),
    (0x0418, "160 x 160"),
    (0x0434, "56 x 192"),
]
PROGRESS = Progress("accuracy_bench.py")


def gpd_shape(y):
    """Maximum likelihood shape of the excesses y of a generalized Pareto
    distribution, by the profile over theta = shape / scale (for a given
    theta the shape is mean log(1 + theta y))."""
    k = len(y)
    mean, top = sum(y) / k, max(y)

    def profile(theta):
        if abs(theta) < 1e-15 / mean:
            return -k * math.log(mean) - k, 0.0
        xi = sum(math.log1p(theta * v) for v in y) / k
        sigma = xi / theta
        if not sigma > 0:
            return -math.inf, xi
        return -k * math.log(sigma) - k * (1 + xi), xi

    def theta_of(u):
        return -(1 - 1e-9) / top * u * u if u < 0 else 1e3 / mean * u ** 4

    best = max(range(-199, 200), key=lambda i: profile(theta_of(i / 200))[0])
    lo, hi = (best - 1) / 200, (best + 1) / 200
    g = (math.sqrt(5) - 1) / 2
    for _ in range(60):
        c, d = hi - g * (hi - lo), lo + g * (hi - lo)
        if profile(theta_of(c))[0] >= profile(theta_of(d))[0]:
            hi = d
        else:
            lo = c
    return profile(theta_of((lo + hi) / 2))[1]


def tail_fit(scores):
    """Generalized Pareto fit of the upper tail of the impostor scores (the
    exponential where the fitted shape is below 0)."""
    s = sorted(scores)
    n = len(s)
    if n < 100:
        return None
    k = max(30, n // 100)
    t0 = s[n - k - 1]
    excess = [x - t0 for x in s[n - k:] if x > t0]
    if len(excess) < 10 or sum(excess) == 0:
        return None
    xi = max(0.0, gpd_shape(excess))
    if xi == 0:
        sigma = sum(excess) / len(excess)
    else:
        # Maximum likelihood scale for that shape.
        def ll(log_sigma):
            sg = math.exp(log_sigma)
            return -len(excess) * log_sigma - (1 + 1 / xi) * sum(math.log1p(xi * v / sg) for v in excess)
        m = math.log(sum(excess) / len(excess))
        lo, hi = m - 8, m + 2
        g = (math.sqrt(5) - 1) / 2
        for _ in range(80):
            c, d = hi - g * (hi - lo), lo + g * (hi - lo)
            if ll(c) >= ll(d):
                hi = d
            else:
                lo = c
        sigma = math.exp((lo + hi) / 2)
    return {"t0": t0, "tail": len(excess), "p0": len(excess) / n, "shape": xi, "sigma": sigma}


def extrapolate(fit, threshold):
    if fit is None:
        return None
    if threshold <= fit["t0"]:
        return None
    x = (threshold - fit["t0"]) / fit["sigma"]
    if fit["shape"] == 0:
        return fit["p0"] * math.exp(-x)
    return fit["p0"] * math.exp(-math.log1p(fit["shape"] * x) / fit["shape"])


def fmt_rate(r):
    return percent(r if isinstance(r, (int, float)) else None)


def rate_or_none(r):
    """A rate of summary.json, None where it has none (fp_eval's "n/a")."""
    return r if isinstance(r, (int, float)) else None


def run_sensor(args, chip, sensor):
    name = "0x%04x" % chip
    corpus = os.path.join(args.out, "corpus", name)
    # The corpus's stamp lies beside its folder, not in it: fp_eval reads
    # every file of the folder.
    stamp = corpus + ".txt"
    want = "%d %d %d %d\n" % (args.fingers, args.impressions, args.seed, args.first_finger)
    if not (os.path.exists(stamp) and open(stamp).read() == want and os.path.isdir(corpus)):
        PROGRESS("writing the validation corpus of %s (%s) ..." % (name, sensor))
        make_folder(corpus)
        # fp_corpus writes only into an empty folder: this one is the bench's own.
        for f in os.listdir(corpus):
            os.remove(os.path.join(corpus, f))
        r = subprocess.run([args.corpus_tool, "--chip", name, "--fingers", str(args.fingers), "--impressions",
                            str(args.impressions), "--seed", str(args.seed), "--first-finger", str(args.first_finger),
                            "--jobs", str(args.jobs), "--out", corpus])
        if r.returncode != 0:
            return {"chip": name, "sensor": sensor, "error": "fp_corpus exit %d" % r.returncode}
        write_text(stamp, want)
    out = os.path.join(args.out, name)
    PROGRESS("evaluating %s ..." % name)
    cmd = [args.eval_tool, "--chip", name, "--images", corpus, "--out", out, "--label", "%s %s" % (name, sensor),
           "--jobs", str(args.jobs)]
    if args.enrol:
        cmd += ["--enrol", str(args.enrol)]
    r = subprocess.run(cmd)
    if r.returncode != 0:
        return {"chip": name, "sensor": sensor, "error": "fp_eval exit %d" % r.returncode}
    path = os.path.join(out, "summary.json")
    summary = read_json(path, "fp_eval's summary.json")
    impostor = []
    attempts = os.path.join(out, "attempts.csv")
    for line, row in enumerate(read_csv(attempts, ("kind", "status", "score")), 2):
        if row["kind"] == "impostor":
            impostor.append(number(row["score"], attempts, line, "score", int) if row["status"] == "ok" else -1)
    fit = tail_fit(impostor)
    try:
        levels = {}
        for level in sorted({14, summary["verify_level"]}):
            e = summary["levels"][level]
            levels[level] = {
                "frr": rate_or_none(e["frr"]), "false_rejects": e["false_rejects"],
                "genuine_attempts": e["genuine_attempts"], "far": rate_or_none(e["far"]),
                "false_accepts": e["false_accepts"], "impostor_attempts": e["impostor_attempts"],
                "far_extrapolated": extrapolate(fit, e["threshold"]) if e["false_accepts"] < 3 else None,
                "nominal_far": e["nominal_far"],
            }
        return {"chip": name, "sensor": sensor, "configuration": summary["configuration"],
                "decision_tables": summary["decision_tables"], "fingers": summary["fingers"],
                "fte": rate_or_none(summary["enrolment"]["fte"]), "fta": rate_or_none(summary["fta"]),
                "eer": rate_or_none(summary["eer"]), "verify_level": summary["verify_level"], "levels": levels,
                "tail_fit": fit, "times_ms": summary["times_ms"], "stages": summary["stages"], "out": out}
    except (KeyError, IndexError, TypeError) as e:
        raise InputError("%s: not fp_eval's summary.json (no %s)" % (path, e)) from None


def table(results):
    lines = []
    head = "%-7s %-10s %-20s %-6s %-6s %-6s %-5s %-18s %-26s %-10s %-7s %s" % (
        "chip", "sensor", "configuration", "fngr", "FTE", "FTA", "level", "FRR", "FAR measured",
        "FAR extrap", "EER", "CPU ms step/finish/verify (median, p95)")
    lines.append(head)
    lines.append("-" * len(head))
    for r in results:
        if "error" in r:
            lines.append("%-7s %-10s %s" % (r["chip"], r["sensor"], r["error"]))
            continue
        t = r["times_ms"]

        def tm(key):
            return "-" if t[key]["count"] == 0 else "%.1f/%.1f" % (t[key]["median"], t[key]["p95"])

        first = True
        for level, e in sorted(r["levels"].items()):
            frr = "%s (%d/%d)" % (fmt_rate(e["frr"]), e["false_rejects"], e["genuine_attempts"])
            far = "%s (%d/%d)" % (fmt_rate(e["far"]), e["false_accepts"], e["impostor_attempts"])
            extrap = fmt_rate(e["far_extrapolated"]) if e["far_extrapolated"] is not None else "-"
            mark = "*" if level == r["verify_level"] else ""
            if first:
                lines.append("%-7s %-10s %-20s %-6d %-6s %-6s %-5s %-18s %-26s %-10s %-7s %s" % (
                    r["chip"], r["sensor"], r["configuration"], r["fingers"], fmt_rate(r["fte"]),
                    fmt_rate(r["fta"]), str(level) + mark, frr, far, extrap, fmt_rate(r["eer"]),
                    " ".join(tm(k) for k in ("enrol_step", "finish", "verification"))))
            else:
                lines.append("%-7s %-10s %-20s %-6s %-6s %-6s %-5s %-18s %-26s %-10s" % (
                    "", "", "", "", "", "", str(level) + mark, frr, far, extrap))
            first = False
        if not r["decision_tables"]:
            lines.append("        (no threshold tables in the library: nothing can be accepted)")
        if r["tail_fit"]:
            f = r["tail_fit"]
            lines.append("        impostor tail: %d scores above t0 = %d (P = %s), generalized Pareto shape %.3f,"
                         " scale %.1f" % (f["tail"], f["t0"], fmt_rate(f["p0"]), f["shape"], f["sigma"]))
        for s in r["stages"]:
            g, i = s["genuine"], s["impostor"]
            lines.append("        stage %d: genuine reached %d (median %s, p5 %s), impostor reached %d (p99 %s, max %s);"
                         " genuine rejects ending here: %d" % (
                             s["stage"], g["reached"], g.get("p50", "-"), g.get("p5", "-"), i["reached"],
                             i.get("p99", "-"), i.get("max", "-"), s["genuine_rejected_ending_here"]))
    lines.append("(* the configuration's own level; FAR extrapolated where fewer than 3 false accepts were seen; "
                 "t0 a normalised score, as the levels read them, but a stage's figures its largest combined "
                 "score, on the stage's own scale)")
    return "\n".join(lines)


def plot_python(build):
    """The interpreter the build found (fp_eval draws its DET curve with it):
    the one running this script may lack matplotlib."""
    try:
        for line in open(os.path.join(build, "CMakeCache.txt")):
            if line.startswith("Python3_EXECUTABLE:") or line.startswith("_Python3_EXECUTABLE:"):
                path = line.split("=", 1)[1].strip()
                if os.path.exists(path):
                    return path
    except OSError:
        pass
    return sys.executable


SENSOR_CHIPS = [c for c in BOARD_CHIPS if c[0] in dict(SENSORS)]
OUTPUTS = [
    ("--out DIR (a folder, made with its parents)", "the runs, and the files below"),
    ("DIR/accuracy.txt", "the table (also printed): per chip its sensor, configuration, fingers, FTE, FTA, then per "
                         "level (14 and the\nconfiguration's own, *) FRR (rejects/attempts), FAR measured "
                         "(accepts/attempts), FAR extrapolated\n(\"-\" where 3 or more false accepts were seen), "
                         "EER, CPU ms of an enrolment step, a finish and a\nverification (median/95th); the impostor "
                         "tail's fit and each stage's score percentiles; rates in\npercent, four significant digits"),
    ("DIR/accuracy.json", "the same per chip (rates as fractions, null where not measured; \"error\" for a chip "
                          "whose run failed)"),
    ("DIR/corpus/CHIP, DIR/corpus/CHIP.txt", "the validation corpus (reused while CHIP.txt names the same corpus)"),
    ("DIR/CHIP/", "fp_eval's run (attempts.csv, summary.json, det.png, scores.png)"),
    ("DIR/det_all.png", "the DET curves of every chip measured"),
]


def main():
    p = ToolParser("accuracy_bench.py", __doc__, outputs=OUTPUTS)
    p.option("--build", default="build/default", help="the build folder (default build/default)")
    p.option("--out", default="build/default/accuracy", help="the output folder (default build/default/accuracy)")
    p.option("--fingers", kind=whole(2, 1000000), default=300, help="fingers per sensor (default 300)")
    p.option("--impressions", kind=whole(2, 1000), default=30,
             help="touches per finger (default 30): fp_eval offers the first 24 (twice the count of 12) to the "
                  "enrolment")
    p.option("--seed", kind=whole(0, 2 ** 64 - 1), default=24, help="fp_corpus --seed (default 24)")
    p.option("--first-finger", kind=whole(1, 2 ** 32 - 1), default=100001, help="default 100001")
    p.option("--enrol", kind=whole(1, 255), default=0,
             help="impressions offered to each enrolment (fp_eval --enrol; default fp_eval's own)")
    p.option("--chips", kind=chip_set(SENSOR_CHIPS), default=["0x%04x" % c for c, _ in SENSORS],
             help="comma-separated (0x415 is 0x0415); default every sensor's: %s" % ",".join(
                 "0x%04x" % c for c, _ in SENSORS))
    p.option("--jobs", kind=whole(1, 256), default=os.cpu_count() or 1,
             help="processes of fp_corpus and threads of fp_eval (default: one per processor)")
    args = p.parse()
    wanted = {int(c, 16) for c in args.chips}
    args.corpus_tool = os.path.join(args.build, "tools", "corpus", "fp_corpus")
    args.eval_tool = os.path.join(args.build, "tools", "eval", "fp_eval")
    for tool in (args.corpus_tool, args.eval_tool):
        if not os.access(tool, os.X_OK):
            raise InputError("%s is not built" % tool)
    # The report's folder made and tried before the runs, which take minutes.
    make_folder(args.out)
    for name in ("accuracy.txt", "accuracy.json", "det_all.png"):
        ready_file(os.path.join(args.out, name))
    results = [run_sensor(args, chip, sensor) for chip, sensor in SENSORS if chip in wanted]
    text = table(results)
    print(text)
    write_text(os.path.join(args.out, "accuracy.txt"), text + "\n")
    write_json(os.path.join(args.out, "accuracy.json"), results)
    det = [r["out"] for r in results if "error" not in r]
    # Where the curves are, only when some were drawn.
    if det:
        r = subprocess.run([plot_python(args.build), os.path.join(HERE, "det_plot.py"), "--det",
                            os.path.join(args.out, "det_all.png")] + det)
        if r.returncode != 0:
            raise InputError("det_all.png not drawn (det_plot.py exit %d, its words above)" % r.returncode)
        print("DET curves: %s/<chip>/det.png and %s/det_all.png" % (args.out, args.out))
    failed = [r["chip"] for r in results if "error" in r]
    if failed:
        print("accuracy_bench.py: not measured: %s (the table says why)" % ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(run("accuracy_bench.py", main))
