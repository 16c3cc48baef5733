#!/usr/bin/env python3
"""Smoke run of the corpus and evaluation tools, and fp_eval's refusals.

Usage: check_fp_eval.py FP_EVAL (--corpus FP_CORPUS | --touch FP_TOUCH)

For a few fingers of every sensor size a corpus is written (fp_corpus, or
fp_touch's random poses while no corpus tool is built) and evaluated. The
files fp_eval writes are read back with plain parsers: attempts.csv has one
line per attempt of the protocol, its decisions agree with the level scale
computed here from 2048 x log2(1 / FAR), and summary.json's rates are the
ones the attempts give (null where nothing was measured). When the
library's decision model has threshold tables, the chain must also work:
most genuine attempts accepted at level 14 and no impostor accepted. The
default enrolment enrols fp_corpus output, the results do not depend on
--jobs, every FAR's 95 % upper bound and the competitions' operating points
agree with a plain computation here, and the printed table gives each
level's stated FAR, measured FAR and 95 % bound in one unit (percent). Then every folder fp_eval must refuse is
tried, each with its message (a folder where no finger enrols, images that
corpus.csv does not list, a file too large to be an image, --out a file).
A genuine probe the capture gate stops leaves ZeroFNMR unreached, which the
table says in words."""
import csv
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from pgm_file import read_pgm

SENSORS = [  # chip, width, height
    (0x0415, 88, 112),
    (0x0423, 64, 150),
    (0x0422, 56, 64),
    (0x0418, 160, 160),
    (0x0434, 56, 192),
]
FINGERS = 4
EXTRA = 2  # impressions beyond the enrolment's
SEED = 2412
# The chain works when at least this share of the genuine attempts is
# accepted at level 14 over all sensors with trained models; a broken chain
# (preprocessing, enrolment, extraction or the level read wrong) accepts
# next to none.
GENUINE_SHARE = 0.25

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def level_far(level):
    # Levels step 1/2, 1/5, 1/10 per decade: 3k -> 10^-k.
    k, r = divmod(level, 3)
    return 1.0 / ((1, 2, 5)[r] * 10 ** k)


def level_threshold(level):
    return int(math.floor(2048 * math.log2(1 / level_far(level)) + 1e-9))


def write_pgm(path, w, h, pixels):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h) + bytes(pixels))


def write_hal_bmp(path, w, h, pixels):
    """An 8-bit BMP as the HAL writes it: grey palette, rows padded to 4
    bytes and stored in the caller's order under a positive height."""
    stride = (w + 3) // 4 * 4
    body = b"".join(bytes(pixels[r * w:(r + 1) * w]) + bytes(stride - w) for r in range(h))
    header = struct.pack("<2sIHHI", b"BM", 1078 + len(body), 0, 0, 1078)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(body), 0, 0, 0, 0)
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    with open(path, "wb") as f:
        f.write(header + info + palette + body)


def write_bmp(path, w, h, pixels, top_down=False):
    """An 8-bit BMP as image programs write it: grey palette, rows padded to
    4 bytes, the bottom row first under a positive height (the top row first
    under a negative one)."""
    stride = (w + 3) // 4 * 4
    rows = [bytes(pixels[r * w:(r + 1) * w]) + bytes(stride - w) for r in range(h)]
    body = b"".join(rows if top_down else rows[::-1])
    header = struct.pack("<2sIHHI", b"BM", 1078 + len(body), 0, 0, 1078)
    info = struct.pack("<IiiHHIIiiII", 40, w, -h if top_down else h, 1, 8, 0, len(body), 2835, 2835, 256, 0)
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    with open(path, "wb") as f:
        f.write(header + info + palette + body)


def make_corpus(args, chip, w, h, count, out):
    os.makedirs(out, exist_ok=True)
    if args[0] == "--corpus":
        subprocess.run([args[1], "--chip", hex(chip), "--fingers", str(FINGERS), "--impressions", str(count),
                        "--seed", str(SEED), "--first-finger", "900001", "--out", out],
                       check=True, stdout=subprocess.DEVNULL)
        return
    # fp_touch writes <finger>_<impression>.pgm from 1: its folder is fp_eval's input as it is.
    for finger in range(1, FINGERS + 1):
        subprocess.run([args[1], "--seed", str(SEED + finger), "--chip", hex(chip), "--count", str(count),
                        "--random-poses", "--touch-seed", str(SEED * 7 + finger), "--out", out], check=True)


def run_eval(fp_eval, chip, images, out, *extra):
    return subprocess.run([fp_eval, "--chip", hex(chip), "--images", images, "--out", out] + list(extra),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def binomial_upper_95(k, n):
    """Clopper-Pearson one-sided 95 % upper bound, by bisection on the
    binomial distribution summed term by term."""
    if k >= n:
        return 1.0

    def cdf(p):
        return sum(math.exp(math.lgamma(n + 1) - math.lgamma(i + 1) - math.lgamma(n - i + 1) + i * math.log(p) +
                            (n - i) * math.log1p(-p)) for i in range(k + 1))
    lo, hi = k / n, 1.0
    for _ in range(100):
        mid = (lo + hi) / 2
        if cdf(mid) > 0.05:
            lo = mid
        else:
            hi = mid
    return hi


def operating_points(rows):
    """FMR100, FMR1000, ZeroFMR (lowest FNMR at FMR <= 1 %, 0.1 %, 0) and
    ZeroFNMR (lowest FMR at FNMR 0) over every threshold, brute force."""
    score = lambda r: int(r["score"]) if r["status"] == "ok" else -1  # noqa: E731
    gen = [score(r) for r in rows if r["kind"] == "genuine"]
    imp = [score(r) for r in rows if r["kind"] == "impostor"]
    best = {"fmr100": None, "fmr1000": None, "zero_fmr": None, "zero_fnmr": None}
    for t in sorted({-1} | set(gen) | set(imp)):
        if t < -1:
            continue
        fnmr = sum(1 for v in gen if v <= t) / len(gen)
        fmr = sum(1 for v in imp if v > t) / len(imp)
        for key, limit in (("fmr100", 0.01), ("fmr1000", 0.001), ("zero_fmr", 0.0)):
            if fmr <= limit and (best[key] is None or fnmr < best[key]):
                best[key] = fnmr
        if fnmr == 0 and (best["zero_fnmr"] is None or fmr < best["zero_fnmr"]):
            best["zero_fnmr"] = fmr
    return best


def rate(errors, attempts):
    return errors / attempts if attempts else None


def same_rate(got, want):
    # The summary writes nine significant digits; JSON's null (None) where
    # nothing was measured, never a text.
    if not isinstance(want, float) or not isinstance(got, (int, float)) or isinstance(got, bool):
        return got == want
    return abs(got - want) <= 1e-8 * max(1.0, abs(want))


def check_outputs(name, out, files):
    """Reads what fp_eval wrote; returns (summary, attempts)."""
    summary = json.load(open(os.path.join(out, "summary.json")))
    rows = list(csv.DictReader(open(os.path.join(out, "attempts.csv"), newline="")))
    for png in ("det.png", "scores.png"):
        check(open(os.path.join(out, png), "rb").read(8) == b"\x89PNG\r\n\x1a\n", name + ": %s is no PNG" % png)
    enrol = summary["enrol_impressions"]
    fingers = sorted({f.split("_")[0] for f in files}, key=int)
    impressions = {f: sum(1 for x in files if x.split("_")[0] == f) for f in fingers}
    enrolled = summary["enrolment"]["enrolled"]
    check(summary["fingers"] == len(fingers), name + ": finger count")
    probes = sum(impressions[f] - enrol for f in fingers)
    check(summary["probes"] == probes, name + ": probe count")
    # Every probe meets every enrolled finger once.
    check(len(rows) == probes * enrolled, name + ": %d attempts for %d probes x %d enrolled fingers"
          % (len(rows), probes, enrolled))
    check(len({(r["probe"], r["finger"]) for r in rows}) == len(rows), name + ": repeated attempts")
    targets = {r["finger"] for r in rows}
    ratings = {}
    for r in rows:
        pf, pk = r["probe"].split("_")
        if not check(int(pk) > enrol and pf in impressions and int(pk) <= impressions[pf],
                     name + ": probe %s is not a verification impression" % r["probe"]):
            break
        if not check((r["kind"] == "genuine") == (pf == r["finger"]), name + ": kind of " + str(r)):
            break
        ok = r["status"] == "ok"
        score = int(r["score"]) if ok else -1
        check(ok == (r["score"] != ""), name + ": score present only for status ok: " + str(r))
        decisions = [int(r["level_%d" % lv]) for lv in range(28)]
        want = [1 if score > level_threshold(lv) else 0 for lv in range(28)]
        if not check(decisions == want, name + ": decisions %s for score %d" % (decisions, score)):
            break
        # Identification's rating of the probe: present where it verified,
        # poor below the pass-on quality 55 (0 is a quality it could not
        # read, not a poor one), and the probe's own, the same against
        # every finger.
        if not check(ok == (r["quality"] != "") == (r["poor"] != ""), name + ": rating only for status ok: " + str(r)):
            break
        if ok:
            quality = int(r["quality"])
            check(r["poor"] == ("1" if 0 < quality < 55 else "0"), name + ": poor of quality %d" % quality)
            check(ratings.setdefault(r["probe"], r["quality"]) == r["quality"],
                  name + ": probe %s rated otherwise against finger %s" % (r["probe"], r["finger"]))
    # Fingers that failed to enrol are nobody's target.
    check(len(targets) <= enrolled, name + ": attempts against unenrolled fingers")
    check(same_rate(summary["enrolment"]["fte"], rate(len(fingers) - enrolled, len(fingers))), name + ": FTE")
    for lv, entry in enumerate(summary["levels"]):
        gen = [r for r in rows if r["kind"] == "genuine"]
        imp = [r for r in rows if r["kind"] == "impostor"]
        fr = sum(1 for r in gen if r["level_%d" % lv] == "0")
        fa = sum(1 for r in imp if r["level_%d" % lv] == "1")
        check(entry["threshold"] == level_threshold(lv), name + ": threshold of level %d" % lv)
        check(same_rate(entry["frr"], rate(fr, len(gen))), name + ": FRR at level %d" % lv)
        check(same_rate(entry["far"], rate(fa, len(imp))), name + ": FAR at level %d" % lv)
        check((entry["impostor_attempts"], entry["genuine_attempts"]) == (len(imp), len(gen)),
              name + ": attempt counts at level %d" % lv)
        if imp:
            want = binomial_upper_95(fa, len(imp))
            check(abs(entry["far_upper_95"] - want) <= 1e-4 * want,
                  name + ": 95 %% bound of %d/%d at level %d: %s, want %s" % (fa, len(imp), lv, entry["far_upper_95"], want))
    if rows and {"genuine", "impostor"} <= {r["kind"] for r in rows}:
        want = operating_points(rows)
        for key, rate_name in (("fmr100", "fnmr"), ("fmr1000", "fnmr"), ("zero_fmr", "fnmr"), ("zero_fnmr", "fmr")):
            got = summary["operating_points"][key][rate_name]
            check(same_rate(got, want[key]), name + ": %s %s, want %s" % (key, got, want[key]))
    # Every finger's enrolment, in the folder's order.
    outcomes = summary["enrolments"]
    check([e["finger"] for e in outcomes] == fingers, name + ": enrolment outcomes per finger")
    check(sum(1 for e in outcomes if e["enrolled"]) == enrolled, name + ": enrolled fingers")
    check(all(e["accepted"] >= e["required"] > 0 for e in outcomes if e["enrolled"]), name + ": enrolled short")
    # Every touch offered is taken or refused by one rule; the capture gate's
    # are the gated ones, and the rules add up to the totals.
    for e in outcomes:
        refused = e["refused"]
        check(e["accepted"] + sum(refused.values()) == e["offered"] and refused["capture_gate"] == e["gated"]
              and sum(refused.values()) == e["gated"] + e["not_accepted"],
              name + ": finger %s's refusals by rule do not add up: %s" % (e["finger"], e))
    totals = summary["enrolment"]["refused_touches"]
    check(set(totals) == set(outcomes[0]["refused"]) if outcomes else True, name + ": refusal rules " + str(totals))
    check(all(totals[k] == sum(e["refused"][k] for e in outcomes) for k in totals), name + ": refusal totals " + str(totals))
    times = summary["times_ms"]
    for key in ("enrol_step", "finish", "verification"):
        t = times[key]
        check((t["median"], t["p95"]) == (None, None) if t["count"] == 0 else 0 <= t["median"] <= t["p95"],
              name + ": times of " + key)
    return summary, rows


def attempts_untimed(folder):
    """A run's attempts.csv as rows without the timing column."""
    with open(os.path.join(folder, "attempts.csv"), newline="") as f:
        return [{k: v for k, v in x.items() if k != "ms"} for x in csv.DictReader(f)]


def check_sequence(name, plain, seq):
    """The learning-in-use run beside the plain run of the same corpus: the
    attempts unchanged; every enrolled finger's later touches in order, each
    step's score against the enrolled template the plain run's genuine score
    of that probe, the first step's learned score the same, the wrapper's
    match the score's decision at the configuration's level, an update only
    after a match; the quarters' FRR of sequence.json recomputed, and its
    FAR as enrolled the plain run's."""
    plain_rows = attempts_untimed(plain)
    check(attempts_untimed(seq) == plain_rows, name + ": --sequence changes the attempts")
    summary = json.load(open(os.path.join(plain, "summary.json")))
    level = summary["verify_level"]
    genuine = {r["probe"]: r["score"] for r in plain_rows if r["kind"] == "genuine"}
    steps = list(csv.DictReader(open(os.path.join(seq, "sequence.csv"), newline="")))
    enrolled = [e["finger"] for e in summary["enrolments"] if e["enrolled"]]
    offered = summary["enrol_impressions"]
    by_finger = {}
    for st in steps:
        by_finger.setdefault(st["finger"], []).append(st)
    check(sorted(by_finger) == sorted(enrolled), name + ": sequence fingers " + str(sorted(by_finger)))
    for finger, mine in by_finger.items():
        numbers = [int(st["probe"].split("_")[1]) for st in mine]
        check([int(st["position"]) for st in mine] == list(range(len(mine))) and
              numbers == sorted(numbers) and numbers[0] == offered + 1,
              name + ": finger %s's steps out of order" % finger)
        check(mine[0]["score"] == mine[0]["enrolled_score"], name + ": first step of %s learned something" % finger)
        for st in mine:
            check(st["enrolled_score"] == genuine.get(st["probe"]), name + ": %s as enrolled scores %s, the plain run %s"
                  % (st["probe"], st["enrolled_score"], genuine.get(st["probe"])))
            ok = st["status"] == "ok" and st["score"] != ""
            check(st["matched"] == ("1" if ok and int(st["score"]) > level_threshold(level) else "0"),
                  name + ": %s matched %s at score %s" % (st["probe"], st["matched"], st["score"]))
            check(st["updated"] == "0" or st["matched"] == "1", name + ": %s updated without a match" % st["probe"])
    check(any(st["updated"] == "1" for st in steps), name + ": no touch of the sequence updated a template")
    # The updates carry forward: a later touch meets the template as learned,
    # which some touch after an update scores differently from as enrolled;
    # unless every later touch scores the top of the scale both ways (the
    # board's genuine touches under 88 x 112's fused tables), where the score
    # cannot show it.
    top = max(int(st["score"]) for st in steps if st["score"] != "")
    check(any(st["score"] != st["enrolled_score"] for st in steps) or
          all(st["score"] == st["enrolled_score"] == str(top) for st in steps if st["position"] != "0"),
          name + ": the learned templates score as enrolled")
    report = json.load(open(os.path.join(seq, "sequence.json")))
    # The impostors: the later touches against the other fingers, as the
    # plain run scored them against the enrolled templates, and as many
    # against the learned ones.
    impostors = [r for r in plain_rows if r["kind"] == "impostor"]
    for lv in (0, 9, level):
        entry = report["levels"][lv]
        fa = sum(1 for r in impostors if r["status"] == "ok" and int(r["score"]) > level_threshold(lv))
        check(same_rate(entry["far_as_enrolled"], rate(fa, len(impostors))) and
              entry["false_accepts_as_enrolled"] == fa and entry["impostor_attempts_learned"] == len(impostors) and
              0 <= entry["false_accepts_learned"] <= len(impostors),
              name + ": sequence FAR at level %d: %s" % (lv, entry))
    for lv in (0, 14, level):
        for end, key in ((0, "first"), (1, "last")):
            for col, label in (("score", ""), ("enrolled_score", "_as_enrolled")):
                errors = attempts = 0
                for mine in by_finger.values():
                    q = (len(mine) + 3) // 4
                    for st in (mine[:q] if end == 0 else mine[-q:]):
                        attempts += 1
                        errors += st["status"] != "ok" or st[col] == "" or int(st[col]) <= level_threshold(lv)
                got = report["levels"][lv]["frr_%s_quarter%s" % (key, label)]
                check(same_rate(got, rate(errors, attempts)),
                      name + ": sequence FRR %s quarter%s at level %d: %s, want %d/%d" % (key, label, lv, got, errors,
                                                                                          attempts))


def check_table(name, text, summary):
    """The printed level table: the stated FAR, the measured FAR and its 95 %
    bound of every level all in percent, each the value of the counts
    printed beside it."""
    levels = [line for line in text.splitlines() if re.match(r"\d+\*? ", line)]
    check([int(line.split()[0].rstrip("*")) for line in levels] == [3, 6, 9, 12, 14, 18, 22, 27],
          name + ": table levels " + str(levels))
    near = lambda got, want, rel: abs(got - want) <= rel * want  # noqa: E731
    for line in levels:
        lv = int(line.split()[0].rstrip("*"))
        m = re.match(r"\S+ +(\S+) % +(?:n/a|(\S+) % \((\d+)/(\d+)\), <= (\S+) %) +\S+", line)
        if not check(m is not None, name + ": table line in other units: " + line):
            continue
        stated, far, fa, n, bound = m.groups()
        check(near(float(stated), 100 * level_far(lv), 5e-3), name + ": stated FAR of level %d: %s" % (lv, line))
        if far is None:
            check(summary["levels"][lv]["far"] is None, name + ": FAR of level %d not printed" % lv)
            continue
        fa, n = int(fa), int(n)
        check(near(float(far), 100 * fa / n, 5e-4) if fa else float(far) == 0, name + ": FAR of " + line)
        check(near(float(bound), 100 * binomial_upper_95(fa, n), 0.05), name + ": 95 %% bound of " + line)
        # Every rate in percent by the one rule: four significant digits
        # ("100", never "1e+02"), the value summary.json holds.
        for text, value in ((far, fa / n), (bound, summary["levels"][lv]["far_upper_95"])):
            check(text == "%.4g" % float(text) and "e" not in text and near(float(text), 100 * value, 5e-4)
                  if value else text == "0", name + ": %s of %s is not four significant digits" % (text, line))


def plot_failures(fp_eval, chip, images, root):
    """When det_plot.py stops, fp_eval names its cause by det_plot's exit
    code (1 a run it could not read, 3 a picture it could not write, 4 a
    module missing), not "matplotlib" whatever happened, and exits with that
    code: the tools' one exit code per kind of fault."""
    bad_run = os.path.join(root, "plots", "not_a_run")
    os.makedirs(bad_run)
    with open(os.path.join(bad_run, "attempts.csv"), "w") as f:
        f.write("not,an,fp_eval,run\n")
    # A matplotlib that is not there: a package that fails to import.
    fake = os.path.join(root, "plots", "no_matplotlib")
    os.makedirs(os.path.join(fake, "matplotlib"))
    with open(os.path.join(fake, "matplotlib", "__init__.py"), "w") as f:
        f.write("raise ImportError('not installed here', name='matplotlib')\n")
    cases = [  # name, extra arguments, a folder made where det.png goes, environment, words of fp_eval's line, exit
        ("picture not writable", [], True, {}, ["could not be written", "exit 3"], 3),
        ("compared run unreadable", ["--compare", bad_run], False, {}, ["could not be read", "exit 1"], 1),
        ("module missing", [], False, {"PYTHONPATH": fake}, ["module", "missing", "exit 4"], 4),
    ]
    for name, extra, det_folder, env, words, code in cases:
        out = os.path.join(root, "plots", name.replace(" ", "_"))
        if det_folder:
            os.makedirs(os.path.join(out, "det.png"))
        r = subprocess.run([fp_eval, "--chip", hex(chip), "--images", images, "--out", out] + extra,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, **env))
        line = next((x for x in r.stderr.splitlines() if x.startswith("fp_eval: ") and "could not be drawn" in x), "")
        check(r.returncode == code and all(w in line for w in words) and "matplotlib" not in line,
              "plots, %s: exit %d, %s" % (name, r.returncode, r.stderr.strip()))


def smoke(fp_eval, corpus_args, root):
    trained = False
    accepted = genuine = impostor_accepted = 0
    for chip, w, h in SENSORS:
        name = "0x%04x" % chip
        images = os.path.join(root, name)
        out = os.path.join(root, name + ".out")
        # The enrolment count is the configuration's; ask fp_eval for it by a
        # run on a folder that is too small.
        probe_dir = os.path.join(root, name + ".probe")
        os.makedirs(probe_dir)
        write_pgm(os.path.join(probe_dir, "1_1.pgm"), w, h, bytes(w * h))
        write_pgm(os.path.join(probe_dir, "1_2.pgm"), w, h, bytes(w * h))
        r = run_eval(fp_eval, chip, probe_dir, out)
        if not check(r.returncode == 1 and "the configuration's " in r.stderr, name + ": refusal " + r.stderr):
            continue
        count = int(r.stderr.split("the configuration's ")[1].split(";")[0])
        default = int(r.stderr.split("enrolment takes ")[1].split(":")[0])
        check(default == 2 * count, name + ": the default enrolment offers %d for a count of %d" % (default, count))
        if chip == 0x0415:
            # A finger whose every touch the capture gate stops (flat grey)
            # names the count the session requires, not the touches offered.
            flat = os.path.join(root, name + ".flat")
            os.makedirs(flat)
            for k in range(1, default + 2):
                write_pgm(os.path.join(flat, "1_%d.pgm" % k), w, h, bytes([200]) * (w * h))
            r = run_eval(fp_eval, chip, flat, flat + ".out")
            check(r.returncode == 1 and "finger 1 did not enrol: 0 of the %d touches it requires accepted from %d "
                  "offered (%d stopped by the capture gate" % (count, default, default) in r.stderr,
                  name + ": every touch gated: " + r.stderr)
            # The printed table and summary.json name the rule that refused them.
            check("finger 1 did not enrol: 0 of %d accepted from %d offered; refused: capture gate %d\n"
                  % (count, default, default) in r.stdout, name + ": the table's refusals: " + r.stdout)
            flat_summary = json.load(open(os.path.join(flat + ".out", "summary.json")))
            check(flat_summary["enrolments"][0]["refused"]["capture_gate"] == default
                  and flat_summary["enrolment"]["refused_touches"]["capture_gate"] == default,
                  name + ": summary.json's refusals of the gated finger")
        # One sensor with the default enrolment (which must enrol fp_corpus
        # output), the others offered just the count, to keep the test short.
        enrol = default if chip == 0x0415 else count
        make_corpus(corpus_args, chip, w, h, enrol + EXTRA, images)
        files = sorted(f[:-4] for f in os.listdir(images) if f.endswith(".pgm"))
        r = run_eval(fp_eval, chip, images, out, *([] if chip == 0x0415 else ["--enrol", str(enrol)]))
        if r.returncode == 1 and "NO FINGER ENROLLED" in r.stderr:
            # Offered just the count, a sensor may enrol none of a few
            # fingers (0x0434 does): a loud failure, with the files written.
            summary = json.load(open(os.path.join(out, "summary.json")))
            check(chip != 0x0415 and summary["enrolment"]["enrolled"] == 0, name + ": no finger enrolled " + r.stderr)
            print(name + ": no finger enrolled offered the count of %d" % count)
            continue
        if not check(r.returncode == 0, name + ": fp_eval failed: " + r.stderr):
            continue
        check("left out" not in r.stderr, name + ": warns about a file of the corpus: " + r.stderr)
        if chip == 0x0415:
            plot_failures(fp_eval, chip, images, root)
        if chip == 0x0415 and corpus_args[0] == "--corpus":
            check(json.load(open(os.path.join(out, "summary.json")))["enrolment"]["enrolled"] == FINGERS,
                  name + ": the default enrolment does not enrol every finger of fp_corpus output")
            # The results do not depend on the number of jobs; the output
            # folder is made with its parents.
            deep = os.path.join(root, name + ".jobs", "a", "b")
            r1 = run_eval(fp_eval, chip, images, deep, "--jobs", "1")
            r3 = run_eval(fp_eval, chip, images, out + ".3", "--jobs", "3")
            if check(r1.returncode == 0 and r3.returncode == 0, name + ": --jobs runs failed"):
                strip = lambda d: [line.rsplit(",", 1)[0] for line in open(os.path.join(d, "attempts.csv"))]  # noqa
                check(strip(deep) == strip(out + ".3"), name + ": attempts depend on --jobs")
                s1, s3 = (json.load(open(os.path.join(d, "summary.json"))) for d in (deep, out + ".3"))
                for s_ in (s1, s3):
                    s_.pop("times_ms")
                check(s1 == s3, name + ": summary depends on --jobs")
            # --sequence: each enrolled finger's later touches in order,
            # scored against its template as learned so far and as enrolled.
            seq = out + ".seq"
            rs = run_eval(fp_eval, chip, images, seq, "--sequence")
            if check(rs.returncode == 0, name + ": --sequence failed: " + rs.stderr):
                check_sequence(name, out, seq)
            # --impostors-from-enrolment: the touches offered to the
            # enrolments meet every other enrolled finger as impostor probes
            # (never their own), beside the same attempts of the later
            # touches; probes, FTA and genuine attempts stay theirs.
            more = out + ".more"
            rm = run_eval(fp_eval, chip, images, more, "--impostors-from-enrolment")
            if check(rm.returncode == 0, name + ": --impostors-from-enrolment failed: " + rm.stderr):
                base = attempts_untimed(out)
                extra = attempts_untimed(more)
                sb, sm = (json.load(open(os.path.join(d, "summary.json"))) for d in (out, more))
                enrolled_names = sorted({x["finger"] for x in base})
                offered = sb["enrol_impressions"]
                late = [x for x in extra if int(x["probe"].split("_")[1]) > offered]
                early = [x for x in extra if int(x["probe"].split("_")[1]) <= offered]
                check(late == base, name + ": the later touches' attempts change with --impostors-from-enrolment")
                check(all(x["kind"] == "impostor" and x["probe"].split("_")[0] != x["finger"] for x in early),
                      name + ": an enrolment touch meets its own finger")
                fingers_all = sorted({f.split("_")[0] for f in files})
                want = sum(offered * (len(enrolled_names) - (f in enrolled_names)) for f in fingers_all)
                check(len(early) == want and len({(x["probe"], x["finger"]) for x in early}) == want,
                      name + ": %d enrolment-touch attempts, %d wanted" % (len(early), want))
                check((sm["probes"], sm["fta"], sm["genuine_attempts"]) == (sb["probes"], sb["fta"], sb["genuine_attempts"])
                      and sm["impostor_attempts"] == sb["impostor_attempts"] + want,
                      name + ": probes, FTA or attempt counts change with --impostors-from-enrolment")
            # --fused-past-reject: one finger an attempt, so an attempt that
            # reached the fused decision without it goes the same way with
            # it, and one that an earlier stage's reject or early reject
            # ended reaches it now.
            past = out + ".past"
            rp = run_eval(fp_eval, chip, images, past, "--fused-past-reject")
            if check(rp.returncode == 0, name + ": --fused-past-reject failed: " + rp.stderr):
                before = attempts_untimed(out)
                after = attempts_untimed(past)
                stages = [k for k in before[0] if k.startswith("stage_")]
                deepest = max((k for k in stages if any(x[k] for x in after)), key=lambda k: int(k[6:]), default=None)
                ended = [i for i, x in enumerate(before) if deepest and x["status"] == "ok" and not x[deepest]]
                check(len(after) == len(before) and deepest is not None and ended,
                      name + ": --fused-past-reject: no attempt ends before the deepest stage to show it")
                check(all(after[i][deepest] for i in ended),
                      name + ": --fused-past-reject: an attempt still ends before the deepest stage")
                check(all(after[i] == x for i, x in enumerate(before) if i not in set(ended)),
                      name + ": --fused-past-reject changes an attempt that reached the deepest stage")
                # Its summary says so, in a key that a run without it lacks.
                sb, sp = (json.load(open(os.path.join(d, "summary.json"))) for d in (out, past))
                check(sp.get("fused_past_reject") is True and set(sp) - set(sb) == {"fused_past_reject"}
                      and set(sb) <= set(sp), name + ": --fused-past-reject not recorded in summary.json alone")
            # --ridge-part: 0x0415's deepest stage fuses, so its own setting
            # is on: "on" and "default" give the run without the option
            # (summary.json alike but for the key "on" adds), and "off"
            # enrols the fingers without the part, whose attempts that reach
            # the deepest stage decide on the list without the fusion while
            # the earlier stages and the enrolments go as before.
            base = attempts_untimed(out)
            sb = json.load(open(os.path.join(out, "summary.json")))
            sb.pop("times_ms")
            deepest = max((k for k in base[0] if k.startswith("stage_") and any(x[k] for x in base)),
                          key=lambda k: int(k[6:]), default=None)
            for setting, key in (("default", None), ("on", "on"), ("off", "off")):
                part = out + ".ridge-" + setting
                rr = run_eval(fp_eval, chip, images, part, "--ridge-part", setting)
                if not check(rr.returncode == 0, name + ": --ridge-part %s failed: %s" % (setting, rr.stderr)):
                    continue
                sr = json.load(open(os.path.join(part, "summary.json")))
                sr.pop("times_ms")
                check(sr.pop("ridge_part", None) == key, name + ": --ridge-part %s recorded as %r in summary.json"
                      % (setting, json.load(open(os.path.join(part, "summary.json"))).get("ridge_part")))
                got = attempts_untimed(part)
                if setting != "off":
                    check(got == base and sr == sb, name + ": --ridge-part %s differs from the run without it" % setting)
                    continue
                reached = [i for i, x in enumerate(base) if deepest and x[deepest]]
                check(deepest is not None and reached and len(got) == len(base),
                      name + ": --ridge-part off: no attempt reaches the deepest stage to show it")
                check(all(got[i] == x for i, x in enumerate(base) if not x[deepest]),
                      name + ": --ridge-part off changes an attempt that ended before the deepest stage")
                check(any(got[i] != base[i] for i in reached),
                      name + ": --ridge-part off decides every attempt as the fused fingers do")
                check(sr["enrolment"] == sb["enrolment"] and sr["enrolments"] == sb["enrolments"],
                      name + ": --ridge-part off changes the enrolments")
        print(r.stdout)
        summary, rows = check_outputs(name, out, files)
        check_table(name, r.stdout, summary)
        if summary["decision_tables"]:
            trained = True
            accepted += sum(1 for x in rows if x["kind"] == "genuine" and x["level_14"] == "1")
            genuine += sum(1 for x in rows if x["kind"] == "genuine")
            impostor_accepted += sum(1 for x in rows if x["kind"] == "impostor" and x["level_14"] == "1")
        if chip == 0x0415:
            # The same touches as BMP files give the same attempts: saved as
            # every image program saves them (bottom row first under a
            # positive height, top row first under a negative one), and as
            # the HAL saves its captures, read as such with --hal-captures.
            for kind, writer, extra in (("bottom-up", write_bmp, ()),
                                        ("top-down", lambda *a: write_bmp(*a, top_down=True), ()),
                                        ("HAL", write_hal_bmp, ("--hal-captures",))):
                bmp_dir = os.path.join(root, name + "." + kind + ".bmp")
                bmp_out = bmp_dir + ".out"
                os.makedirs(bmp_dir)
                for f in files:
                    pw, ph, px = read_pgm(os.path.join(images, f + ".pgm"))
                    writer(os.path.join(bmp_dir, f + ".bmp"), pw, ph, px)
                r = run_eval(fp_eval, chip, bmp_dir, bmp_out, *extra)
                if check(r.returncode == 0, name + ": fp_eval on " + kind + " BMP files failed: " + r.stderr):
                    strip = lambda rs: [{k: v for k, v in x.items() if k != "ms"} for x in rs]  # noqa: E731
                    bmp_rows = list(csv.DictReader(open(os.path.join(bmp_out, "attempts.csv"), newline="")))
                    check(strip(bmp_rows) == strip(rows),
                          name + ": " + kind + " BMP files give other attempts than PGM files")
            # A genuine probe the capture gate stops (flat grey) has no score
            # and is rejected at every threshold: FNMR never falls to 0, and
            # the table says so rather than "n/a" (summary.json writes null).
            fta_dir = os.path.join(root, name + ".fta")
            shutil.copytree(images, fta_dir)
            probe = next(f for f in files if int(f.split("_")[1]) > enrol)
            write_pgm(os.path.join(fta_dir, probe + ".pgm"), w, h, bytes([200]) * (w * h))
            r = run_eval(fp_eval, chip, fta_dir, fta_dir + ".out", "--enrol", str(enrol))
            check(r.returncode == 0 and "; FMR at FNMR 0 (ZeroFNMR) never (1 genuine attempt without a score, "
                  "rejected at every threshold)\n" in r.stdout, name + ": ZeroFNMR with a gated genuine probe: " +
                  r.stdout + r.stderr)
            if r.returncode == 0:
                fta_summary = json.load(open(os.path.join(fta_dir + ".out", "summary.json")))
                check(fta_summary["operating_points"]["zero_fnmr"] == {"fmr": None},
                      name + ": summary.json's ZeroFNMR with a gated genuine probe")
    if trained:
        check(genuine > 0 and accepted >= GENUINE_SHARE * genuine,
              "only %d of %d genuine attempts accepted at level 14" % (accepted, genuine))
        check(impostor_accepted == 0, "%d impostor attempts accepted at level 14" % impostor_accepted)
    else:
        print("acceptance checks skipped: the library's decision models have no threshold tables yet "
              "(%d of %d genuine attempts accepted)" % (accepted, genuine))


def refusals(fp_eval, root):
    w, h = 88, 112
    blank = bytes(w * h)

    def folder(name, files):
        d = os.path.join(root, "bad", name)
        os.makedirs(d)
        for fname, content in files.items():
            with open(os.path.join(d, fname), "wb") as f:
                f.write(content)
        return d

    def pgm(width=w, height=h):
        return b"P5\n%d %d\n255\n" % (width, height) + bytes(width * height)

    three = {"1_%d.pgm" % k: pgm() for k in (1, 2, 3)}
    cases = [  # name, files, extra arguments, words the message must hold
        ("empty", {}, [], ["no images"]),
        ("only other files", {"notes.txt": b"x"}, [], ["no images"]),
        ("one impression each", {"1_1.pgm": pgm(), "2_1.pgm": pgm()}, [], ["single impression"]),
        ("enrolment takes all", three, ["--enrol", "3"], ["finger 1", "none is left"]),
        ("enrolment takes more", three, ["--enrol", "5"], ["finger 1", "none is left"]),
        ("mixed sizes", {"1_1.pgm": pgm(), "1_2.pgm": pgm(w, h + 1)}, ["--enrol", "1"],
         ["1_2.pgm", "88 x 113", "mixed sizes"]),
        ("wrong size", {"1_1.pgm": pgm(112, 88), "1_2.pgm": pgm(112, 88)}, ["--enrol", "1"],
         ["1_1.pgm", "112 x 88", "88 x 112"]),
        ("unreadable", {"1_1.pgm": pgm(), "1_2.pgm": b"P5\n88 112\n0\n" + bytes(w * h)}, ["--enrol", "1"],
         ["1_2.pgm", "not an 8-bit PGM or BMP"]),
        # A file cut short says so, binary and plain; two images in one
        # file (or anything after the raster) are refused, not the first
        # taken for the file.
        ("truncated", {"1_1.pgm": pgm(), "1_2.pgm": pgm()[:-100]}, ["--enrol", "1"],
         ["1_2.pgm: truncated", "9856 bytes", "holds 9756"]),
        ("truncated plain", {"1_1.pgm": pgm(), "1_2.pgm": b"P2\n88 112\n255\n" + b"7 " * 500}, ["--enrol", "1"],
         ["1_2.pgm: truncated", "holds 500"]),
        ("two images", {"1_1.pgm": pgm(), "1_2.pgm": pgm() + pgm()}, ["--enrol", "1"],
         ["1_2.pgm: holds more than one image"]),
        ("bytes after", {"1_1.pgm": pgm(), "1_2.pgm": pgm() + b"\n\x01\x02"}, ["--enrol", "1"],
         ["1_2.pgm: 2 bytes follow the image"]),
        ("bad name", {"1_1.pgm": pgm(), "touch.pgm": pgm()}, ["--enrol", "1"], ["touch.pgm", "<finger>_<impression>"]),
        ("impression 0", {"1_0.pgm": pgm(), "1_1.pgm": pgm()}, ["--enrol", "1"], ["1_0.pgm", "from 1"]),
        ("gap", {"1_1.pgm": pgm(), "1_3.pgm": pgm()}, ["--enrol", "1"], ["1_3.pgm", "impression 2", "missing"]),
        ("twice", {"1_1.pgm": pgm(), "1_1.bmp": pgm(), "1_2.pgm": pgm()}, ["--enrol", "1"], ["1_1.", "also"]),
        ("no folder", None, [], ["cannot open"]),
        # Touches of another corpus left beside the one corpus.csv lists.
        ("leftovers", dict(three, **{"corpus.csv": b"finger,impression,finger_seed\n1,1,5\n1,2,5\n"}),
         ["--enrol", "1"], ["1_3.pgm", "not listed in corpus.csv"]),
        ("listed but missing", dict(three, **{"corpus.csv": b"finger,impression\n1,1\n1,2\n1,3\n1,4\n"}),
         ["--enrol", "1"], ["impression 4 of finger 1", "missing"]),
        ("corpus.csv not one", dict(three, **{"corpus.csv": b"x,y\n"}), ["--enrol", "1"], ["corpus.csv", "line 1"]),
    ]
    for name, files, extra, words in cases:
        d = os.path.join(root, "bad", "missing") if files is None else folder(name.replace(" ", "_"), files)
        out = os.path.join(root, "bad", name.replace(" ", "_") + ".out")
        args = [a for a in extra]
        chip = 0x0415
        if "--chip" in args:
            chip = int(args[args.index("--chip") + 1], 16)
            args = args[:args.index("--chip")] + args[args.index("--chip") + 2:]
        r = run_eval(fp_eval, chip, d, out, *args)
        check(r.returncode == 1, "%s: exit %d, want 1 (%s)" % (name, r.returncode, r.stderr.strip()))
        check(all(word in r.stderr for word in words), "%s: message %r lacks %s" % (name, r.stderr.strip(), words))
        check(not os.path.exists(os.path.join(out, "summary.json")), name + ": wrote a summary")

    # A file far larger than any sensor's image (a sparse one: no disk
    # space) is refused unread, not read into memory.
    huge = folder("huge", {"1_1.pgm": pgm(), "1_2.pgm": pgm()})
    with open(os.path.join(huge, "1_2.pgm"), "r+b") as f:
        f.truncate(2500 * 1000 * 1000)
    r = run_eval(fp_eval, 0x0415, huge, os.path.join(root, "bad", "huge.out"), "--enrol", "1")
    check(r.returncode == 1 and "1_2.pgm" in r.stderr and "larger than any image" in r.stderr,
          "huge file: exit %d, %s" % (r.returncode, r.stderr.strip()))

    # --ridge-part takes on, off or default alone: refused before the run.
    r = run_eval(fp_eval, 0x0415, folder("ridge_part", three), os.path.join(root, "bad", "ridge_part.out"),
                 "--enrol", "1", "--ridge-part", "1")
    check(r.returncode == 2 and "--ridge-part" in r.stderr and "on, off, default" in r.stderr
          and not os.path.exists(os.path.join(root, "bad", "ridge_part.out", "summary.json")),
          "--ridge-part 1: exit %d, %s" % (r.returncode, r.stderr.strip()))

    # --out an existing file: refused before the run, as an output that
    # cannot be written (3).
    a_file = os.path.join(root, "bad", "a_file")
    open(a_file, "w").close()
    r = run_eval(fp_eval, 0x0415, folder("out_file", three), a_file, "--enrol", "1")
    check(r.returncode == 3 and "--out " + a_file in r.stderr and "not a folder" in r.stderr
          and "enrolments" not in r.stderr, "--out a file: exit %d, %s" % (r.returncode, r.stderr.strip()))

    # No finger enrols (stripes, not fingers): a loud error, exit 1, a line
    # per finger.
    none = folder("no_finger_enrols", {"%d_%d.pgm" % (f, k): blank_touch(w, h, k + f) for f in (1, 2) for k in (1, 2, 3)})
    r = run_eval(fp_eval, 0x0415, none, os.path.join(root, "bad", "none.out"), "--enrol", "2")
    # Offered fewer than the configuration's count, the session requires
    # just those.
    check(r.returncode == 1 and "NO FINGER ENROLLED" in r.stderr and "finger 1 did not enrol" in r.stderr
          and "finger 2 did not enrol" in r.stderr and "of the 2 touches it requires" in r.stderr,
          "no finger enrols: exit %d, %s" % (r.returncode, r.stderr.strip()))

    # One finger: nothing to measure a false accept on, so FAR and EER say
    # null rather than 0.
    one = folder("one_finger", {"1_%d.pgm" % k: blank_touch(w, h, k) for k in (1, 2, 3)})
    out = os.path.join(root, "bad", "one_finger.out")
    r = run_eval(fp_eval, 0x0415, one, out, "--enrol", "1")
    if check(r.returncode == (1 if "NO FINGER ENROLLED" in r.stderr else 0), "one finger: " + r.stderr):
        summary = json.load(open(os.path.join(out, "summary.json")))
        check(summary["impostor_attempts"] == 0, "one finger: impostor attempts")
        check(all(lv["far"] is None and lv["far_upper_95"] is None for lv in summary["levels"]),
              "one finger: FAR without impostor attempts")
        check(summary["eer"] is None, "one finger: EER without impostor attempts")
        if summary["enrolment"]["enrolled"] == 0:
            check(all(lv["frr"] is None for lv in summary["levels"]), "one finger: FRR without genuine attempts")


def blank_touch(w, h, k):
    # Stripes at a slant: something, not a finger.
    return b"P5\n%d %d\n255\n" % (w, h) + bytes(((r + c * k) // 4 % 2) * 200 + 20 for r in range(h) for c in range(w))


def main():
    fp_eval = sys.argv[1]
    corpus_args = sys.argv[2:4]
    with tempfile.TemporaryDirectory() as root:
        refusals(fp_eval, root)
        smoke(fp_eval, corpus_args, root)
    for f in failures:
        print("FAIL:", f)
    print("OK" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
