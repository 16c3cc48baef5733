#!/usr/bin/env python3
"""The command-line convention of every program under tools/, as one table:
--help prints the usage to stdout and exits 0 (doing nothing else: fp_demo
makes no device root of it); a usage error exits 2 and its message names the
option, the value and what is allowed (the board's chips listed for a chip).
A few stops that are not usage errors (exit 1) must say why, too.

Python tools are run as files, as a person runs them: each is executable and
names the one interpreter of the build (the one fp_eval draws with, which
has numpy and matplotlib), not whichever python3 comes first on the PATH.

Output paths (OUTPUTS): a folder that does not exist is made with its
parents; a path that cannot be written (a file in the way) stops the tool
before its work with exit 3, a message naming the path, and never with a
crash.

Usage: check_tool_usage.py NAME=PATH ... SOURCE=TOOLS_DIR PYTHON=INTERPRETER"""
import os
import subprocess
import sys
import tempfile

CHIPS = ["0x0415 (88 x 112)", "0x0423 (64 x 150)", "0x0422 (56 x 64)"]

# tool, arguments, exit code, words the message must hold
CASES = [
    ("fp_eval", ["--chip", "0x1234", "--images", "x"], 2, ["--chip 0x1234 is not allowed"] + CHIPS),
    ("fp_eval", ["--chip", "0x0415", "--images", "x", "--enrol", "0"], 2, ["--enrol 0", "from 1 to 255"]),
    ("fp_eval", ["--chip", "0x0415", "--images", "x", "--jobs", "many"], 2, ["--jobs many", "from 1 to 256"]),
    ("fp_eval", ["--chip", "0x0415", "--images"], 2, ["--images needs a value"]),
    ("fp_eval", ["--chip", "0x0415", "--imgs", "x"], 2, ["unknown option --imgs"]),
    # A missing required option is named on its own (the message is exactly
    # "<option> is needed", whatever else is missing).
    ("fp_eval", ["--images", "x"], 2, ["fp_eval: --chip is needed\n"]),
    ("fp_eval", ["--chip", "0x0415"], 2, ["fp_eval: --images is needed\n"]),
    ("fp_eval", ["--chip", "0x0415", "--images", "x", "--compare", "/nonexistent"], 2,
     ["--compare /nonexistent", "attempts.csv"]),
    ("fp_corpus", ["--chip", "0x9999", "--fingers", "1", "--impressions", "1", "--seed", "1", "--out", "o"], 2,
     ["--chip 0x9999 is not allowed"] + CHIPS),
    ("fp_corpus", ["--size", "8x8", "--fingers", "1", "--impressions", "1", "--seed", "1", "--out", "o"], 2,
     ["--size 8x8", "WxH", "from 16 to 1024"]),
    ("fp_corpus", ["--size", "112", "--fingers", "1"], 2, ["--size 112", "WxH"]),
    ("fp_corpus", ["--chip", "0x0422", "--fingers", "0"], 2, ["--fingers 0", "from 1 to 1000000"]),
    ("fp_corpus", ["--chip", "0x0422", "--impressions", "x"], 2, ["--impressions x", "whole number"]),
    ("fp_corpus", ["--chip", "0x0422", "--fingers", "1", "--impressions", "1", "--out", "o"], 2,
     ["fp_corpus: --seed is needed\n"]),
    ("fp_corpus", ["--chip", "0x0422", "--fingers", "1", "--seed", "1", "--out", "o"], 2,
     ["fp_corpus: --impressions is needed\n"]),
    # A share of captures where no capture path can take them is refused,
    # not dropped (every touch would be rendered without a word); 0 is fine.
    ("fp_corpus", ["--size", "88x112", "--fingers", "1", "--impressions", "1", "--seed", "1", "--capture-share",
                   "50", "--out", "o"], 2, ["--capture-share 50", "a sensor of a --size has no capture path"]),
    ("fp_corpus", ["--chip", "0x0436", "--fingers", "1", "--impressions", "1", "--seed", "1", "--capture-share",
                   "10", "--out", "o"], 2, ["--capture-share 10", "chip 0x0436's sensor has no capture path"]),
    # The sensor given twice, by --chip and --size: refused, not the first
    # dropped.
    ("fp_corpus", ["--chip", "0x0422", "--size", "88x112"], 2, ["--chip and --size both give the sensor's size"]),
    ("fp_cut_prints", ["--size", "88x112", "--chip", "0x0422"], 2, ["--size and --chip both give the sensor's size"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--seed", "1", "--out", "o"], 2, ["fp_cut_prints: --prints is needed\n"]),
    ("fp_cut_prints", ["--prints", "p", "--seed", "1", "--out", "o"], 2,
     ["fp_cut_prints: --chip or --size is needed\n"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--prints", "p", "--seed", "1"], 2, ["fp_cut_prints: --out is needed\n"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--enrol-impressions", "4-1"], 2,
     ["--enrol-impressions 4-1", "A <= B"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--probe-impressions", "5"], 2, ["--probe-impressions 5", "A-B"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--enrol-per-impression", "0"], 2,
     ["--enrol-per-impression 0", "from 1 to 64"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--dpi", "50"], 2, ["--dpi 50", "from 100 to 5000"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--prints", "p", "--dpi", "500", "--seed", "1", "--out", "o"], 2,
     ["--dpi after the last --prints"]),
    ("fp_cut_prints", ["--chip", "0x0422", "--prints", "p", "--seed", "1", "--out", "o", "--enrol-impressions",
                       "1-5"], 2, ["overlap"]),
    # Not a usage error: a folder without prints.
    ("fp_cut_prints", ["--chip", "0x0422", "--prints", "EMPTY", "--seed", "1", "--out", "o"], 1, ["no prints"]),
    ("fp_touch", ["--seed", "1", "--pressure", "101"], 2, ["--pressure 101", "from 0 to 100"]),
    ("fp_touch", ["--seed", "1", "--moisture", "-101"], 2, ["--moisture -101", "from -100 to 100"]),
    ("fp_touch", ["--seed", "x"], 2, ["--seed x", "whole number"]),
    ("fp_touch", ["--seed", "1", "--chip", "0x9999"], 2, ["--chip 0x9999"] + CHIPS),
    ("fp_touch", ["--seed", "1", "--size", "88*112"], 2, ["--size 88*112", "WxH"]),
    # A side past 2^32 must not wrap round to a size in range (80 here).
    ("fp_touch", ["--seed", "1", "--size", "4294967376x100"], 2, ["--size 4294967376x100", "WxH"]),
    ("fp_touch", ["--seed", "1", "--rotation", "200"], 2, ["--rotation 200", "from -180 to 180"]),
    ("fp_touch", ["--seed", "1", "--scene", "rain"], 2, ["--scene rain", "latent, water, noise, stripes"]),
    ("fp_touch", ["--count", "2"], 2, ["--seed is needed"]),
    ("fp_touch", ["--seed", "1", "--bogus"], 2, ["unknown option --bogus"]),
    ("fp_pose_check", ["--chip", "0x0415"], 2, ["fp_pose_check: --images (or --sweep) is needed\n"]),
    # A usage error makes nothing, not even the folder of a --dump.
    ("fp_pose_check", ["--images", "x", "--dump", "made/dump.txt"], 2, ["fp_pose_check: --chip is needed\n"]),
    ("fp_pose_check", ["--chip", "0x1", "--images", "x"], 2, ["--chip 0x1 is not allowed"] + CHIPS),
    ("fp_pose_check", ["--chip", "0x0415", "--pairs", "-3", "--images", "x"], 2, ["--pairs -3"]),
    # Not usage errors, but a stop that must say why.
    ("fp_pose_check", ["--chip", "0x0415", "--images", "missing"], 1, ["missing/corpus.csv: cannot be read"]),
    ("fp_fourier_check", ["--chip", "0x0415", "--images", "missing"], 1, ["missing/corpus.csv: cannot be read"]),
    ("fp_fourier_check", ["--chip", "0x1", "--images", "x"], 2, ["--chip 0x1 is not allowed"] + CHIPS),
    ("fp_pose_check", ["--chip", "0x0415", "--images", "EMPTY"], 1, ["no touch of corpus.csv"]),
    ("fp_minutiae_dump", ["--chip", "0x0415", "--images", "missing"], 1, ["missing/corpus.csv: cannot be read"]),
    ("fp_minutiae_dump", ["--chip", "0x1", "--images", "x"], 2, ["--chip 0x1 is not allowed"] + CHIPS),
    ("fp_minutiae_dump", ["--chip", "0x0415"], 2, ["fp_minutiae_dump: --images is needed\n"]),
    ("fp_fourier_check", ["--images", "x"], 2, ["fp_fourier_check: --chip is needed\n"]),
    # Not a usage error: a --planes folder that cannot be made (a file is in
    # the way), refused before any touch is read, as an output that cannot
    # be written (3).
    ("fp_minutiae_dump", ["--chip", "0x0415", "--images", "TOUCH", "--planes", "TOUCH/1_1.pgm/planes"], 3,
     ["TOUCH/1_1.pgm/planes: cannot be made"]),
    ("fp_ridge_check", ["--chip", "0x0415", "--images", "missing"], 1, ["missing/corpus.csv: cannot be read"]),
    ("fp_ridge_check", ["--chip", "0x0415", "--images", "EMPTY"], 1, ["corpus.csv is not a cut folder's"]),
    ("fp_ridge_check", ["--chip", "0x1", "--images", "x"], 2, ["--chip 0x1 is not allowed"] + CHIPS),
    ("fp_ridge_check", ["--chip", "0x0415", "--images", "x", "--shard", "1/8x"], 2, ["--shard 1/8x", "I/N with I < N"]),
    ("fp_ridge_check", ["--chip", "0x0415", "--images", "x", "--shard", "8/8"], 2, ["--shard 8/8", "I/N with I < N"]),
    ("fp_ridge_check", ["--chip", "0x0415"], 2, ["fp_ridge_check: --images is needed\n"]),
    ("fp_ridge_check", ["--chip", "0x0415", "--images", "x", "--union", "0"], 2, ["--union 0", "from 1 to 16"]),
    ("fp_ridge_check", ["--chip", "0x0415", "--images", "TOUCH", "--out", "TOUCH/1_1.pgm/r.csv"], 3,
     ["TOUCH/1_1.pgm: exists and is not a folder"]),
    ("fused_rules.py", ["--corpus", "x"], 2, ["--attempts"]),
    ("fused_rules.py", ["--attempts", "missing.csv"], 1, ["No such file", "missing.csv"]),
    ("misses.py", ["--work", "w"], 2, ["--ratios"]),
    ("misses.py", ["--work", "w", "--ratios", "r", "--levels", "30"], 2, ["--levels"]),
    ("misses.py", ["--work", "missing", "--ratios", "r"], 1, ["missing", "eval-0x0415"]),
    ("poc_check.py", ["score", "--images", "x", "--out", "o"], 2, ["--attempts"]),
    ("poc_check.py", ["score", "--images", "x", "--attempts", "a.csv", "--out", "o", "--jobs", "0"], 2,
     ["--jobs 0", "from 1 to 256"]),
    ("poc_check.py", ["report", "--attempts", "missing.csv", "--poc", "p.csv"], 1, ["No such file", "missing.csv"]),
    ("fp_learn.py", ["train", "--form", "desc", "--pairs", "p.npz", "--out", "m.pt", "--threads", "0"], 2,
     ["--threads 0", "from 1 to 64"]),
    ("fp_learn.py", ["train", "--form", "big", "--pairs", "p.npz", "--out", "m.pt"], 2, ["--form", "big"]),
    ("fp_learn.py", ["pairs", "--images", "missing", "--ridge", "r.csv", "--kind", "real", "--out", "o.npz"], 1,
     ["No such file", "missing/corpus.csv"]),
    ("fp_learn.py", ["score", "--model", "m.pt", "--plain", "--pairs", "p.npz", "--out", "s.csv"], 2,
     ["--model and --plain contradict each other"]),
    ("fp_learn.py", ["score", "--pairs", "p.npz", "--out", "s.csv"], 2, ["fp_learn.py score: --model (or --plain) is needed\n"]),
    ("fp_learn.py", ["report", "--attempts", "a.csv", "--ridge", "r.csv", "--scores", "n=s.csv", "--generated",
                     "m=a.csv=s.csv"], 2, ["--generated m=", "NAME one of --scores (n)"]),
    ("fp_learn.py", ["report", "--attempts", "a.csv", "--ridge", "r.csv", "--scores", "s.csv"], 2,
     ["--scores s.csv is not allowed", "NAME=FILE"]),
    ("fp_learn.py", ["board", "--corpus-tool", "c", "--chip", "0x9999", "--out", "o"], 2,
     ["--chip 0x9999 is not allowed"] + CHIPS),
    ("fp_learn.py", ["report", "--attempts", "a.csv", "--ridge", "r.csv", "--scores", "n=s.csv", "--bootstrap", "0"],
     2, ["--bootstrap 0", "from 1 to 1000000"]),
    ("fp_learn.py", ["validate", "--chip", "0x0415", "--model", "m.pt", "--prints", "p", "--work", "w", "--seed", "-2"],
     2, ["--seed -2"]),
    ("fp_learn.py", ["validate", "--model", "m.pt", "--prints", "p", "--work", "w"], 2,
     ["fp_learn.py validate: --chip is needed"]),
    # A build without the cutter: named before any work (no work folder made).
    ("fp_learn.py", ["validate", "--chip", "0x0415", "--model", "m.pt", "--prints", "p", "--work", "w", "--build",
                     "FAKE"], 1, ["fp_cut_prints is not built in"]),
    ("fp_calibrate", ["attempts", "--chip", "0x0415", "--out", "o"], 2, ["fp_calibrate attempts: --images is needed\n"]),
    # A chip outside its table is refused, not left out of the table; a
    # sensor whose run fails is named and the exit is 1, not a table and 0.
    ("accuracy_bench.py", ["--chips", "0x0415,0x0416"], 2,
     ["--chips 0x0415,0x0416 is not allowed", "0x0416 is none of"] + CHIPS),
    ("accuracy_bench.py", ["--build", "FAKE", "--chips", "0x0422", "--fingers", "2", "--out", "FAKE/out"], 1,
     ["not measured: 0x0422"]),
    ("det_plot.py", ["RUN"], 2, ["det_plot.py: --det is needed\n"]),
    ("det_plot.py", ["--det", "d.png", "--dpi", "3"], 2, ["unknown option --dpi"]),
    ("det_plot.py", ["--det", "d.png", "missing"], 1, ["missing: not an fp_eval run"]),
    ("fp_calibrate", [], 2, ["a command is needed", "features, candidates, fit, attempts or thresholds"]),
    ("fp_calibrate", ["train"], 2, ["unknown command train"]),
    ("fp_calibrate", ["features", "--chip", "0x1"], 2, ["--chip 0x1 is not allowed"] + CHIPS),
    ("fp_calibrate", ["features", "--jobs", "0"], 2, ["--jobs 0", "from 1 to 256"]),
    ("fp_calibrate", ["candidates", "--count", "3"], 2, ["unknown option --count"]),
    ("fp_calibrate", ["fit", "--shape-z", "x"], 2, ["--shape-z x", "a number"]),
    ("fp_calibrate", ["thresholds"], 2, ["--scores is needed"]),
    ("fp_calibrate", ["features", "--chip", "0x0415", "--out", "o"], 2, ["fp_calibrate features: --images is needed\n"]),
    ("fp_calibrate", ["fit", "--features", "f"], 2, ["fp_calibrate fit: --out is needed\n"]),
    ("fp_svm_corpus", ["--scale", "0", "--out", "x"], 2, ["--scale 0", "from 1 to 1000"]),
    ("fp_svm_corpus", [], 2, ["--out is needed"]),
    ("fp_realism", ["--chip", "0x0415", "--corpus", "a=x"], 2, ["fp_realism: a second --corpus is needed\n"]),
    ("fp_realism", ["--corpus", "a=x", "--corpus", "b=y"], 2, ["fp_realism: --chip is needed\n"]),
    ("fp_realism", ["--chip", "0x0415", "--corpus", "=x", "--corpus", "b=y"], 2,
     ["--corpus =x is not allowed", "NAME=DIR"]),
    ("fp_realism", ["--chip", "0x1", "--corpus", "a=x", "--corpus", "b=y"], 2, ["--chip 0x1 is not allowed"] + CHIPS),
    ("fp_realism", ["--chip", "0x0415", "--corpus", "a=x", "--corpus", "b=y", "--enrol", "0"], 2,
     ["--enrol 0", "from 1 to 255"]),
    ("fp_demo", ["--firmware", "x"], 2, ["unknown option --firmware"]),
    ("fp_demo", ["a", "b", "c"], 2, ["unexpected argument c"]),
    ("fp_hal_demo", ["only-one"], 2, ["FIRMWARE_DIR and HAL_LIBRARY are needed"]),
    ("fp_hal_demo", ["--verbose", "a", "b"], 2, ["unknown option --verbose"]),
    # The scripts stop before they install or build anything.
    ("demo.sh", ["--verbose"], 2, ["unexpected argument --verbose"]),
    ("setup.sh", ["asan"], 2, ["preset asan is not allowed", "default, asan-ubsan"]),
    # ctest's arguments without a preset before them: named by test.sh, not
    # by the setup.sh it would have run.
    ("test.sh", ["-L", "tools"], 2, ["test.sh: -L is not allowed", "tools/test.sh default -L tools"]),
    ("cross_check.sh", ["--presets", "default,asan"], 2, ["--presets asan is not allowed", "default, asan-ubsan"]),
    ("cross_check.sh", ["--presets", "default"], 2, ["--presets default", "two presets or more"]),
    ("cross_check.sh", ["--presets", "plain,default,plain"], 2, ["names plain twice"]),
    ("cross_check.sh", ["--jobs", "0"], 2, ["--jobs 0", "from 1 to 256"]),
    ("cross_check.sh", ["--out"], 2, ["--out needs a value"]),
    # The folder it makes anew must not be someone else's.
    ("cross_check.sh", ["--out", "TOUCH"], 2, ["--out TOUCH is not allowed"]),
]
# tool, arguments with OUT (an output path made of NEW/ folders, or under a
# file where BLOCKED stands), the file or folder the tool makes under OUT.
OUTPUTS = [
    ("fp_fourier_check", ["--chip", "0x0415", "--images", "TOUCH", "--pairs", "10", "--out", "OUT/out.txt"],
     "OUT/out.txt"),
    ("fp_minutiae_dump", ["--chip", "0x0415", "--images", "TOUCH", "--planes", "OUT/planes"], "OUT/planes/1_1.txt"),
    ("fp_minutiae_dump", ["--chip", "0x0415", "--images", "TOUCH", "--preprocessed", "OUT/pre"], "OUT/pre/1_1.pgm"),
    ("fp_pose_check", ["--chip", "0x0415", "--images", "TOUCH", "--dump", "OUT/dump.txt"], None),
    ("fp_realism", ["--chip", "0x0415", "--corpus", "a=TOUCH", "--corpus", "b=TOUCH", "--json", "OUT/r.json"], None),
    ("fp_eval", ["--chip", "0x0415", "--images", "TOUCH", "--out", "OUT/eval"], None),
    ("fp_touch", ["--seed", "3", "--out", "OUT/touches"], "OUT/touches/3_1.pgm"),
    ("fp_corpus", ["--size", "88x112", "--fingers", "1", "--impressions", "1", "--seed", "1", "--capture-share", "0",
                   "--out", "OUT/corpus"], "OUT/corpus/1_1.pgm"),
]
HELP = [("fp_eval", []), ("fp_corpus", []), ("fp_cut_prints", []), ("fp_touch", []), ("fp_pose_check", []), ("fp_fourier_check", []),
        ("fp_minutiae_dump", []), ("fp_ridge_check", []), ("fused_rules.py", []), ("misses.py", []),
        ("poc_check.py", []), ("fp_learn.py", []), ("det_plot.py", []), ("accuracy_bench.py", []), ("fp_calibrate", []),
        ("fp_calibrate", ["features"]), ("fp_calibrate", ["candidates"]), ("fp_calibrate", ["fit"]),
        ("fp_calibrate", ["thresholds"]), ("fp_calibrate", ["attempts"]), ("fp_svm_corpus", []), ("fp_demo", []), ("fp_hal_demo", []),
        ("fp_realism", []), ("demo.sh", []), ("setup.sh", []), ("test.sh", []),
        ("cross_check.sh", [])]


def python_tools(source):
    """The Python programs under tools/ (files that run a main)."""
    for folder, _, names in os.walk(source):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if name.endswith(".py") and "__main__" in open(path).read():
                yield path


def main():
    tools = dict(a.split("=", 1) for a in sys.argv[1:])
    run = lambda tool: [tools[tool]]
    failures = []
    for path in python_tools(tools["SOURCE"]):
        first = open(path).readline().rstrip("\n")
        if first != "#!" + tools["PYTHON"]:
            failures.append("%s: first line %r, not #!%s (the interpreter fp_eval uses)" % (path, first, tools["PYTHON"]))
        if not os.access(path, os.X_OK):
            failures.append("%s: not executable" % path)
    # The Python tools' chips of the board (BOARD_CHIPS) are the C++ tools'
    # (the product's chip rows, as the board carries them): a chip added on
    # one side only is caught here.
    sys.path.insert(0, os.path.join(tools["SOURCE"], "common"))
    import fp_tool_args
    r = subprocess.run([tools["fp_eval"], "--chip", "0x9999", "--images", "x"], capture_output=True, text=True)
    listed = r.stderr.split("a chip of the board: ", 1)[-1].split("\n", 1)[0]
    want = fp_tool_args.chip_list(sorted(fp_tool_args.BOARD_CHIPS))
    if listed != want:
        failures.append("fp_eval lists the board's chips as %r, fp_tool_args.py's BOARD_CHIPS as %r" % (listed, want))
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as empty, \
            tempfile.TemporaryDirectory() as touch, tempfile.TemporaryDirectory() as fake:
        env = dict(os.environ, TMPDIR=tmp)
        # A build whose fp_corpus writes nothing and whose fp_eval fails.
        for tool, code in (("corpus/fp_corpus", 0), ("eval/fp_eval", 1)):
            path = os.path.join(fake, "tools", tool)
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit %d\n" % code)
            os.chmod(path, 0o755)
        with open(os.path.join(empty, "corpus.csv"), "w") as f:
            f.write("finger,impression,finger_seed,source\n")
        # One touch of 0x0415's size: drawn stripes.
        with open(os.path.join(touch, "corpus.csv"), "w") as f:
            f.write("finger,impression\n1,1\n")
        with open(os.path.join(touch, "1_1.pgm"), "wb") as f:
            f.write(b"P5 88 112 255\n" + bytes(40 if x // 4 % 2 else 220 for y in range(112) for x in range(88)))
        for tool, args, code, words in CASES:
            args = [a.replace("EMPTY", empty).replace("TOUCH", touch).replace("FAKE", fake) for a in args]
            words = [w.replace("TOUCH", touch) for w in words]
            r = subprocess.run(run(tool) + args, capture_output=True, text=True, cwd=tmp, env=env)
            line = "%s %s" % (tool, " ".join(args))
            if r.returncode != code:
                failures.append("%s: exit %d, want %d (%s)" % (line, r.returncode, code, r.stderr.strip()))
            missing = [w for w in words if w not in r.stderr]
            named = r.stderr.startswith(tool) if code == 2 else any(
                ln.startswith(tool + ": ") for ln in r.stderr.splitlines())
            if missing or not named:
                failures.append("%s: message %r lacks %s" % (line, r.stderr.strip(), missing))
            if code == 2 and "--help" not in r.stderr:
                failures.append("%s: the message does not point to --help" % line)
            # No sensor measured: no DET curve drawn, and none pointed to.
            if tool == "accuracy_bench.py" and "DET curves" in r.stdout:
                failures.append("%s: points to DET curves it did not draw: %r" % (line, r.stdout.strip()))
        for tool, first in HELP:
            for flag in ("--help", "-h"):
                r = subprocess.run(run(tool) + first + [flag], capture_output=True, text=True, cwd=tmp, env=env)
                line = "%s %s" % (tool, " ".join(first + [flag]))
                if r.returncode != 0 or not r.stdout.startswith("usage: ") or r.stderr:
                    failures.append("%s: exit %d, stdout %r, stderr %r" % (line, r.returncode, r.stdout[:40], r.stderr))
        left = os.listdir(tmp)
        if left:
            failures.append("the tools made %s of a usage error or --help" % left)
        # Output folders made with their parents; an output that cannot be
        # written refused before the work, named, without a crash.
        blocker = os.path.join(tmp, "a-file")
        open(blocker, "w").close()
        for k, (tool, args, made) in enumerate(OUTPUTS):
            out = os.path.join(tmp, "new%d" % k, "NEW", "deeper")
            given = [a.replace("TOUCH", touch).replace("OUT", out) for a in args]
            r = subprocess.run(run(tool) + given, capture_output=True, text=True, cwd=tmp, env=env)
            line = "%s %s" % (tool, " ".join(given))
            if r.returncode < 0:
                failures.append("%s: killed by signal %d" % (line, -r.returncode))
            if made and not os.path.exists(made.replace("OUT", out)):
                failures.append("%s: %s not made (exit %d: %s)" % (line, made.replace("OUT", out), r.returncode,
                                                                   r.stderr.strip()[-300:]))
            blocked = os.path.join(blocker, "deeper")
            given = [a.replace("TOUCH", touch).replace("OUT", blocked) for a in args]
            r = subprocess.run(run(tool) + given, capture_output=True, text=True, cwd=tmp, env=env)
            line = "%s %s" % (tool, " ".join(given))
            if r.returncode != 3 or blocked not in r.stderr:
                failures.append("%s: exit %d, want 3 and a message naming %s: %r" % (line, r.returncode, blocked,
                                                                                   r.stderr.strip()[-300:]))
    for f in failures:
        print("FAIL:", f)
    print("%d failed" % len(failures) if failures else "every tool keeps the convention")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
