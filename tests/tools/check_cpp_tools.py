#!/usr/bin/env python3
"""The command-line and output convention of every C++ tool under tools/ (the
shared walker tools/common/fp_tool_args.h), as one table run against each tool
as a person runs it:

  - --help: exit 0, the usage on stdout, every option the tool's source walks
    described there, an "Output files:" section and the exit codes;
  - an option that takes one value given twice, and a flag given twice: a
    usage error (exit 2) naming it, never the last one silently taken; an
    option meant to repeat is taken twice;
  - a value that looks like an option (`--label --out X`): a usage error,
    never taken as the value;
  - an unknown chip: a usage error listing the chips allowed;
  - options that contradict each other: a usage error naming both;
  - an output that cannot be written: exit 3 naming the path and the
    system's reason (a file of the output that leads to /dev/full: "No space
    left on device"), never "cannot be written" without why or exit 1;
  - a touch or print that the one image reader refuses (cut short, two
    images in one file, another sensor's size): exit 1 naming the file and
    the fault, once, not a run that passes over it with exit 0;
  - fp_ridge_check's attempts the same whatever its --jobs;
  - the tools whose help says they read fp_touch's folders read them.
Every usage error starts with the tool's name and points to --help; none of
them writes anything. Every C++ program under tools/ must have a row.

Usage: check_cpp_tools.py TOOLS_DIR NAME=PATH ..."""
import os
import re
import subprocess
import sys
import tempfile

CHIPS = ["0x0415 (88 x 112)", "0x0423 (64 x 150)", "0x0422 (56 x 64)"]

# tool, its main source under tools/, arguments that make a run otherwise
# acceptable (CUT: a cut folder, TOUCH: fp_touch's folder of 0x0422), an
# option taking one value with a value, an option that repeats with two
# values (None: none), a flag (None: none), the option taking a chip (None: none).
TOOLS = [
    ("fp_eval", "eval/fp_eval_main.cpp", ["--chip", "0x0422", "--images", "TOUCH", "--out", "NEW"], ("--label", "a"),
     ("--compare", "RUN", "RUN2"), "--sequence", "--chip"),
    ("fp_corpus", "corpus/fp_corpus.cpp", ["--chip", "0x0422", "--fingers", "1", "--impressions", "1", "--seed", "1",
                                           "--out", "NEW"], ("--seed", "2"), None, "--force", "--chip"),
    ("fp_cut_prints", "corpus/fp_cut_prints.cpp", ["--chip", "0x0422", "--prints", "PRINTS", "--seed", "1", "--out",
                                                   "NEW"], ("--seed", "2"), ("--prints", "PRINTS", "PRINTS"), "--force", "--chip"),
    ("fp_touch", "touch/fp_touch.cpp", ["--seed", "1", "--chip", "0x0422", "--out", "NEW"], ("--count", "2"), None,
     "--truth", "--chip"),
    ("fp_realism", "realism/fp_realism.cpp", ["--chip", "0x0422", "--corpus", "a=TOUCH", "--corpus", "b=TOUCH"],
     ("--enrol", "2"), ("--corpus", "c=TOUCH", "d=TOUCH"), None, "--chip"),
    ("fp_pose_check", "diagnose/fp_pose_check.cpp", ["--chip", "0x0422", "--images", "TOUCH"], ("--pairs", "2"), None,
     "--detail", "--chip"),
    ("fp_fourier_check", "diagnose/fp_fourier_check.cpp", ["--chip", "0x0422", "--images", "TOUCH"], ("--pairs", "2"),
     None, "--impostors", "--chip"),
    ("fp_minutiae_dump", "diagnose/fp_minutiae_dump.cpp", ["--chip", "0x0422", "--images", "TOUCH"],
     ("--planes", "NEW"), None, None, "--chip"),
    ("fp_ridge_check", "diagnose/fp_ridge_check.cpp", ["--chip", "0x0422", "--images", "CUT"], ("--union", "2"),
     None, "--no-surface", "--chip"),
    ("fp_svm_corpus", "classify/fp_svm_corpus.cpp", ["--out", "NEW/c.csv"], ("--scale", "2"), None, None, None),
    ("fp_calibrate", "calibrate/fp_calibrate.cpp", ["attempts", "--chip", "0x0422", "--images", "CUT", "--out",
                                                    "NEW/a.csv"], ("--enrol", "2"), None, None, "--chip"),
    ("fp_calibrate", "calibrate/fp_calibrate.cpp", ["fit", "--features", "F", "--out", "NEW/t.inc"],
     ("--shape-z", "1"), ("--features", "G", "H"), None, None),
    ("fp_demo", "demo/fp_demo.cpp", [], None, None, None, None),
    ("fp_hal_demo", "demo/fp_hal_demo.cpp", ["F", "H"], None, None, None, None),
]

# Options that contradict each other: tool, arguments, words of the message.
CONTRADICTIONS = [
    ("fp_eval", ["--chip", "0x0422", "--images", "TOUCH", "--fused-past-reject", "--ridge-part", "off"],
     ["--fused-past-reject and --ridge-part off contradict each other"]),
    ("fp_eval", ["--chip", "0x0422", "--images", "TOUCH", "--out", "RUN", "--compare", "RUN"],
     ["--compare", "--out", "contradict each other"]),
    ("fp_eval", ["--chip", "0x0422", "--images", "TOUCH", "--compare", "RUN", "--compare", "RUN/"],
     ["--compare RUN/ given twice"]),
    # Two runs of one name in the plots.
    ("fp_eval", ["--chip", "0x0422", "--images", "TOUCH", "--compare", "RUN2", "--compare", "RUN"],
     ["--compare RUN: its run is named touch as this one is"]),
    ("fp_fourier_check", ["--chip", "0x0422", "--images", "TOUCH", "--joint", "--stats"],
     ["--joint and --stats contradict each other"]),
    # Two corpora of one name could not be told apart in the table.
    ("fp_realism", ["--chip", "0x0422", "--corpus", "a=TOUCH", "--corpus", "a=CUT"], ["--corpus a=CUT", "a names"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--dpi", "500", "--dpi", "600", "--prints", "PRINTS", "--seed", "1",
                       "--out", "NEW"], ["--dpi given twice before a --prints"]),
]

# Runs whose output leads to /dev/full (FULL: a path under NEW made a link
# to it): tool, arguments, the path named.
FULL_WRITES = [
    ("fp_touch", ["--seed", "5", "--chip", "0x0422", "--out", "NEW"], "NEW/5_1.pgm"),
    ("fp_corpus", ["--chip", "0x0422", "--fingers", "1", "--impressions", "1", "--seed", "1", "--force", "--out",
                   "NEW"], "NEW/1_1.pgm"),
    ("fp_eval", ["--chip", "0x0422", "--images", "TOUCH", "--enrol", "3", "--out", "NEW"], "NEW/attempts.csv"),
    ("fp_realism", ["--chip", "0x0422", "--corpus", "a=TOUCH", "--corpus", "b=TOUCH", "--enrol", "3", "--json",
                    "NEW/r.json"], "NEW/r.json"),
    ("fp_fourier_check", ["--chip", "0x0422", "--images", "TOUCH", "--stats", "--out", "NEW/f.csv"], "NEW/f.csv"),
    ("fp_pose_check", ["--chip", "0x0422", "--images", "TOUCH", "--dump", "NEW/d.txt"], "NEW/d.txt"),
    ("fp_minutiae_dump", ["--chip", "0x0422", "--images", "TOUCH", "--preprocessed", "NEW"], "NEW/corpus.csv"),
    ("fp_ridge_check", ["--chip", "0x0422", "--images", "CUT", "--no-surface", "--out", "NEW/r.csv"], "NEW/r.csv"),
    # Attempts more than a buffer holds: the write fails while the probes'
    # rows are joined, not only at the close.
    ("fp_ridge_check", ["--chip", "0x0422", "--images", "PROBES4", "--no-surface", "--out", "NEW/r.csv"], "NEW/r.csv"),
    ("fp_cut_prints", ["--chip", "0x0422", "--prints", "PRINTS", "--seed", "1", "--force", "--jobs", "2", "--out",
                       "NEW"], "NEW/1003_1.pgm"),
]

# An --out folder that exists as something else (FILE: a file made here):
# an output that cannot be written, exit 3, never a usage error about a
# folder that is not empty.
OUT_TAKEN = [
    ("fp_corpus", ["--chip", "0x0422", "--fingers", "1", "--impressions", "1", "--seed", "1", "--out"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--prints", "PRINTS", "--seed", "1", "--out"]),
]

# The one image reader's refusals, in every tool that reads touches or
# prints: tool, arguments (BADTOUCH: fp_touch's folder, BADCUT: the cut
# folder, BADPRINTS: the prints, each with its first image the bad one).
READERS = [
    ("fp_fourier_check", ["--chip", "0x0422", "--images", "BADTOUCH", "--stats"]),
    ("fp_minutiae_dump", ["--chip", "0x0422", "--images", "BADTOUCH"]),
    ("fp_pose_check", ["--chip", "0x0422", "--images", "BADTOUCH"]),
    ("fp_ridge_check", ["--chip", "0x0422", "--images", "BADCUT", "--no-surface"]),
    ("fp_eval", ["--chip", "0x0422", "--images", "BADTOUCH", "--enrol", "3", "--out", "NEW"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--prints", "BADPRINTS", "--seed", "1", "--out", "NEW"]),
]
# kind, what the message must say, how the image is spoilt (of the good
# file's bytes and the other sensor's touch).
BAD_IMAGES = [
    ("truncated", "truncated", lambda good, other: good[:len(good) // 2]),
    ("two images", "holds more than one image", lambda good, other: good + good),
    ("another sensor's", "64 x 150 pixels", lambda good, other: other),
]


def sources_options(path):
    """The options and flags a tool's source walks."""
    text = open(path).read()
    return set(re.findall(r'(?:option|flag|pose_option)\("(--[a-z0-9-]+)"', text)) | set(
        re.findall(r'\{"(--[a-z0-9-]+)", \[', text))


def main():
    source = os.path.abspath(sys.argv[1])
    tools = dict(a.split("=", 1) for a in sys.argv[2:])
    failures = []
    # Every C++ program under tools/ has a row.
    mains = set()
    for folder, _, names in os.walk(source):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".cpp") and re.search(r"^int main\(", open(path).read(), re.M):
                mains.add(os.path.relpath(path, source))
    for missing in sorted(mains - {t[1] for t in TOOLS}):
        failures.append("%s: no row in the table" % missing)

    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "work")
        os.makedirs(work)
        counter = [0]

        def fresh():
            counter[0] += 1
            return os.path.join(tmp, "new%d" % counter[0], "deeper")

        def run(tool, args, cwd=work):
            return subprocess.run([tools[tool]] + args, capture_output=True, text=True, cwd=cwd)

        # The fixtures: fp_touch's folder of two fingers (four touches each)
        # of 0x0422, a run of fp_eval, drawn prints and a cut of them.
        touch = os.path.join(tmp, "touch")
        for seed in ("11", "12"):
            r = run("fp_touch", ["--seed", seed, "--chip", "0x0422", "--count", "4", "--random-poses", "--out", touch])
            assert r.returncode == 0, r.stderr
        other = os.path.join(tmp, "other")
        r = run("fp_touch", ["--seed", "3", "--chip", "0x0423", "--out", other])
        assert r.returncode == 0, r.stderr
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from check_fp_cut_prints import draw, write_pgm, pad_centre
        prints = os.path.join(tmp, "prints")
        os.makedirs(prints)
        for finger, angle in ((3, 0.4), (12, 2.0)):
            for k in range(1, 9):
                cx, cy = pad_centre(k)
                write_pgm(os.path.join(prints, "%d_%d.pgm" % (finger, k)), draw(260, 210, cx, cy, 70, 85, angle))
        cut = os.path.join(tmp, "cut")
        r = run("fp_cut_prints", ["--chip", "0x0422", "--prints", prints, "--seed", "1", "--out", cut])
        assert r.returncode == 0, r.stderr
        probes4 = os.path.join(tmp, "probes4")
        r = run("fp_cut_prints", ["--chip", "0x0422", "--prints", prints, "--seed", "1", "--probes-per-impression",
                                  "4", "--out", probes4])
        assert r.returncode == 0, r.stderr
        names = {"TOUCH": touch, "CUT": cut, "PRINTS": prints, "PROBES4": probes4}
        # Two runs of fp_eval to compare with, labelled as fp_eval labels
        # them: RUN as a run of TOUCH is by default.
        for name, label in (("RUN2", "another"), ("RUN", "touch")):
            names[name] = os.path.join(tmp, name.lower())
            os.makedirs(names[name])
            open(os.path.join(names[name], "attempts.csv"), "w").close()
            with open(os.path.join(names[name], "summary.json"), "w") as f:
                f.write('{\n  "chip": "0x0422",\n  "label": "%s",\n  "enrol": 3\n}\n' % label)

        def given(args, new):
            out = []
            for a in args:
                for k, v in names.items():
                    a = a.replace(k, v)
                out.append(a.replace("NEW", new))
            return out

        def usage_error(tool, args, words, name=None):
            new = fresh()
            args = given(args, new)
            r = run(tool, args)
            line = "%s %s" % (tool, " ".join(args))
            words = given(words, new)
            missing = [w for w in words if w not in r.stderr]
            if r.returncode != 2 or missing or not r.stderr.startswith((name or tool) + ": ") or "--help" not in r.stderr:
                failures.append("%s: exit %d (want 2), stderr %r lacks %s" % (line, r.returncode, r.stderr[-400:],
                                                                               missing))
            if os.path.exists(os.path.dirname(new)):
                failures.append("%s: a usage error made %s" % (line, new))

        # --help and the parser's refusals.
        for tool, main_source, base, single, repeats, flag, chip in TOOLS:
            sub = base[:1] if base and base[0] in ("attempts", "fit") else []
            name = tool + (" " + sub[0] if sub else "")
            r = run(tool, sub + ["--help"])
            if r.returncode != 0 or not r.stdout.startswith("usage: ") or r.stderr:
                failures.append("%s --help: exit %d, stdout %r, stderr %r" % (name, r.returncode, r.stdout[:60],
                                                                             r.stderr[-300:]))
            if "Exit codes: 0 done; 1 an input" not in r.stdout:
                failures.append("%s --help: the exit codes are not said" % name)
            if "Output files:" not in r.stdout and not tool.endswith("demo"):
                failures.append("%s --help: no \"Output files:\" section" % name)
            if tool != "fp_calibrate":
                for option in sorted(sources_options(os.path.join(source, main_source))):
                    if not re.search(r"(^|\s|\[|\|)%s\b" % re.escape(option), r.stdout):
                        failures.append("%s --help: %s not described" % (name, option))
            usage_error(tool, base + ["--bogus"], ["unknown option --bogus"], name)
            if single:
                option, value = single
                usage_error(tool, base + [option, value, option, value], [option, "given twice"], name)
                rest = list(base[len(sub):])
                if option in rest:
                    k = rest.index(option)
                    rest = rest[:k] + rest[k + 2:]
                usage_error(tool, sub + rest + [option, "--out", "X"],
                            [option + " --out is not allowed: it looks like an option"], name)
            if repeats:
                option, first, second = repeats
                new = fresh()
                r = run(tool, given(base + [option, first, option, second], new))
                if option + " given twice" in r.stderr:
                    failures.append("%s: %s, which repeats, refused given twice: %r" % (name, option, r.stderr[-300:]))
            if flag:
                usage_error(tool, base + [flag, flag], [flag + " given twice"], name)
            if chip:
                usage_error(tool, base + [chip, "0x0423"], [chip, "given twice"], name)
                rest = list(base[len(sub):])
                k = rest.index(chip)
                usage_error(tool, sub + rest[:k] + rest[k + 2:] + [chip, "0x9999"],
                            ["%s 0x9999 is not allowed" % chip] + CHIPS, name)
        for tool, args, words in CONTRADICTIONS:
            usage_error(tool, args, words)

        # A write that fails names the system's reason, with exit 3.
        for tool, args, full in FULL_WRITES:
            new = fresh()
            target = full.replace("NEW", new)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.symlink("/dev/full", target)
            args = given(args, new)
            r = run(tool, args)
            line = "%s %s" % (tool, " ".join(args))
            if r.returncode != 3 or target + ": cannot be written (No space left on device)" not in r.stderr:
                failures.append("%s: exit %d (want 3), stderr %r does not name %s and its reason" % (
                    line, r.returncode, r.stderr[-400:], target))

        # --out naming a file, or a device, where a folder is wanted.
        taken = os.path.join(tmp, "taken")
        open(taken, "w").close()
        for tool, args in OUT_TAKEN:
            for path in [taken] + (["/dev/full"] if os.path.exists("/dev/full") else []):
                r = run(tool, given(args, fresh()) + [path])
                if r.returncode != 3 or "%s: exists and is not a folder" % path not in r.stderr:
                    failures.append("%s --out %s: exit %d (want 3), stderr %r" % (tool, path, r.returncode,
                                                                                   r.stderr[-300:]))
        if os.path.getsize(taken) != 0:
            failures.append("a refused --out file was written")

        # The one image reader's refusals, in every tool that reads images.
        another = open(os.path.join(other, "3_1.pgm"), "rb").read()
        for k, (kind, words, spoil) in enumerate(BAD_IMAGES):
            bad = {}
            for key, folder, first in (("BADTOUCH", touch, "11_1.pgm"), ("BADCUT", cut, "1003_1.pgm"),
                                       ("BADPRINTS", prints, "3_1.pgm")):
                bad[key] = os.path.join(tmp, "bad%d-%s" % (k, key.lower()))
                subprocess.run(["cp", "-r", folder, bad[key]], check=True)
                good = open(os.path.join(folder, first), "rb").read()
                with open(os.path.join(bad[key], first), "wb") as f:
                    f.write(spoil(good, another))
            for tool, args in READERS:
                if tool == "fp_cut_prints" and kind == "another sensor's":
                    continue  # prints are of no sensor's size
                new = fresh()
                args = [bad.get(a, a).replace("NEW", new) for a in args]
                r = run(tool, args)
                line = "%s %s" % (tool, " ".join(args))
                named = [ln for ln in r.stderr.splitlines() if words in ln]
                if r.returncode != 1 or len(named) != 1 or not re.match(r"\s*%s: .*(1003_1|11_1|3_1)\.pgm" % tool,
                                                                          named[0]):
                    failures.append("%s (%s): exit %d (want 1), stderr %r lacks one line naming the file and %r" % (
                        line, kind, r.returncode, r.stderr[-400:], words))

        # fp_ridge_check's attempts do not depend on --jobs (but their CPU
        # times, the ms column); its progress is its own.
        tables = []
        for jobs in ("1", "3"):
            r = run("fp_ridge_check", ["--chip", "0x0422", "--images", cut, "--no-surface", "--jobs", jobs])
            rows = [line.split(",") for line in r.stdout.splitlines()]
            ms = rows[0].index("ms") if rows else 0
            tables.append([row[:ms] + row[ms + 1:] for row in rows])
            if r.returncode != 0 or len(rows) < 2 or "fp_ridge_check: probes" not in r.stderr:
                failures.append("fp_ridge_check --jobs %s: exit %d, %d lines, stderr %r" % (
                    jobs, r.returncode, len(rows), r.stderr[-300:]))
        if tables[0] != tables[1]:
            failures.append("fp_ridge_check: the attempts of --jobs 1 and --jobs 3 differ")

        # fp_touch's folder is read by the tools its help says read it.
        r = run("fp_touch", ["--help"])
        readers = [t for t in ("fp_eval", "fp_realism", "fp_pose_check", "fp_fourier_check", "fp_minutiae_dump")
                   if t in r.stdout.split("corpus.csv", 1)[-1]]
        if len(readers) != 5:
            failures.append("fp_touch --help names %s of the tools that read its folders" % readers)
        for tool, args in (("fp_eval", ["--chip", "0x0422", "--images", touch, "--enrol", "3", "--out", fresh()]),
                           ("fp_realism", ["--chip", "0x0422", "--corpus", "a=" + touch, "--corpus", "b=" + touch,
                                           "--enrol", "3"]),
                           ("fp_pose_check", ["--chip", "0x0422", "--images", touch]),
                           ("fp_fourier_check", ["--chip", "0x0422", "--images", touch, "--stats"]),
                           ("fp_minutiae_dump", ["--chip", "0x0422", "--images", touch])):
            r = run(tool, args)
            # fp_eval draws with a Python that may lack matplotlib here: its
            # exit 4 is the plot's, after every file.
            if r.returncode not in ((0, 4) if tool == "fp_eval" else (0,)):
                failures.append("%s on fp_touch's folder: exit %d: %r" % (tool, r.returncode, r.stderr[-400:]))
        if os.listdir(work):
            failures.append("the tools made %s in the folder they ran in" % os.listdir(work))
    for f in failures:
        print("FAIL:", f)
    print("%d failed" % len(failures) if failures else "every C++ tool keeps the convention")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
