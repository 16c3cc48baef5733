#!/usr/bin/env python3
"""The command-line convention of every Python tool under tools/ (the
shared parser tools/common/fp_tool_args.py), as one table run against each
tool as a person runs it:

  - --help: exit 0, the usage on stdout ("usage: "), every option the tool
    takes named there, and an "Output files:" section;
  - an option that takes one value given twice: a usage error (exit 2)
    naming the option, never the last one silently taken;
  - a value that looks like an option (`--label --out X`, `--label=--out`):
    a usage error, never taken as the value;
  - an unknown chip: a usage error listing the chips allowed; a chip spelt
    short (0x415) is the chip 0x0415;
  - an unknown option: a usage error naming it.
Every usage error starts with the tool's name, points to --help and leaves
no traceback; none of them writes anything. Every Python program under
tools/ must have a row (a new tool without one fails here).

Usage: check_python_tools.py TOOLS_DIR"""
import os
import re
import subprocess
import sys
import tempfile

CHIPS = ["0x0415 (88 x 112)", "0x0423 (64 x 150)", "0x0422 (56 x 64)"]

# tool (path under tools/), the arguments that make a run otherwise
# acceptable, an option taking one value with a value for it, and the
# option taking chips (None: the tool takes none).
TOOLS = [
    ("calibrate/real_folds.py", ["--prints", "P", "--eval-tool", "E", "--cutter", "C", "--work", "W", "--ratios", "R"],
     ("--work", "W2"), "--chips"),
    ("calibrate/gen_model_tables.py", ["--calibrate-tool", "C", "--work", "W", "--data", "D", "--tables", "T"],
     ("--tables", "T2"), "--board-chips"),
    ("calibrate/fused_rules.py", ["--attempts", "A"], ("--ridge", "R"), None),
    ("classify/gen_svm_model.py", ["--corpus-tool", "C", "--work", "W", "--model", "M", "--tables", "T"],
     ("--model", "M2"), None),
    ("diagnose/misses.py", ["--work", "W", "--ratios", "R"], ("--json", "J"), "--chips"),
    ("diagnose/poc_check.py", ["report", "--attempts", "A"], ("--poc", "P"), None),
    ("diagnose/poc_check.py", ["drawn", "--print", "P", "--size", "88x112", "--out", "O"], ("--size", "64x150"), None),
    ("diagnose/poc_check.py", ["score", "--images", "I", "--attempts", "A", "--out", "O"], ("--jobs", "2"), None),
    ("learn/fp_learn.py", ["pairs", "--images", "I", "--ridge", "R", "--kind", "real", "--out", "O"], ("--jobs", "2"),
     None),
    ("learn/fp_learn.py", ["train", "--form", "desc", "--pairs", "P", "Q", "--out", "O"], ("--epochs", "3"), None),
    ("learn/fp_learn.py", ["score", "--plain", "--pairs", "P", "--out", "O"], ("--threads", "2"), None),
    ("learn/fp_learn.py", ["report", "--attempts", "A", "--ridge", "R", "--scores", "n=S"], ("--corpus", "C"), None),
    ("learn/fp_learn.py", ["board", "--corpus-tool", "C", "--chip", "0x0415", "--out", "O"], ("--fingers", "4"), None),
    ("learn/fp_learn.py", ["run", "--work", "W", "--tools", "T", "--prints", "P"], ("--epochs", "2"), None),
    ("learn/fp_learn.py", ["validate", "--chip", "0x0415", "--model", "M", "--prints", "P", "--work", "W"],
     ("--seed", "3"), None),
    ("eval/det_plot.py", ["--det", "D", "RUN"], ("--scores", "S"), None),
    ("eval/accuracy_bench.py", ["--build", "B"], ("--out", "O"), "--chips"),
    ("doc_figures.py", [], ("--prints", "P"), None),
] + [(name, [], None, None) for name in (
    "gen_direction_templates.py", "gen_fft_gain_tables.py", "gen_gabor_tables.py", "gen_qmx_tables.py",
    "gen_transform_sine.py", "classify/gen_keypoint_tables.py", "classify/gen_oriented_kernels.py",
    "classify/gen_spoof_sine.py")]


def python_tools(source):
    for folder, _, names in os.walk(source):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if name.endswith(".py") and "__main__" in open(path).read():
                yield os.path.relpath(path, source)


def faults(source, failures):
    """The tools' own faults, each as a person meets it."""
    sys.path[:0] = [os.path.join(source, "common"), os.path.join(source, "eval"),
                    os.path.join(os.path.dirname(os.path.abspath(__file__)))]
    import fp_image
    with tempfile.TemporaryDirectory() as tmp:
        # poc_check.py drawn --size is WxH, width first, as every tool reads
        # a size, and prints it "W x H".
        try:
            import numpy as np
            from drawn_ridges import drawn_print
            have_numpy = True
        except ImportError:
            have_numpy = False
        if have_numpy:
            fp_image.write_pgm(os.path.join(tmp, "print.pgm"), np.clip(drawn_print(), 0, 255).astype(np.uint8))
            out = os.path.join(tmp, "drawn")
            r = subprocess.run([os.path.join(source, "diagnose", "poc_check.py"), "drawn", "--print",
                                os.path.join(tmp, "print.pgm"), "--size", "112x88", "--out", out],
                               capture_output=True, text=True)
            touch = fp_image.read_image(os.path.join(out, "1001_1.pgm")) if r.returncode == 0 else None
            if r.returncode != 0 or (touch.width, touch.height) != (112, 88) or "of 112 x 88 in" not in r.stdout:
                failures.append("poc_check.py drawn --size 112x88: exit %d, touches %s, %r" % (
                    r.returncode, touch and "%d x %d" % (touch.width, touch.height), (r.stdout + r.stderr)[-300:]))

        # accuracy_bench.py keeps its corpus stamp out of the corpus folder,
        # which fp_eval reads whole (a file of its own there drew fp_eval's
        # warning about files that are no images).
        build = os.path.join(tmp, "build")
        for tool, text in (("corpus/fp_corpus", "o=\"$(echo \"$@\" | sed 's/.*--out //')\"\n"
                                                "printf 'finger,impression\\n1,1\\n' > \"$o/corpus.csv\"\n"
                                                "printf 'P5 1 1 255\\n\\0' > \"$o/1_1.pgm\"\n"),
                           ("eval/fp_eval", "i=\"$(echo \"$@\" | sed 's/.*--images \\([^ ]*\\).*/\\1/')\"\n"
                                            "ls \"$i\" | grep -v -e '^corpus.csv$' -e '\\.pgm$' | "
                                            "sed 's/^/not an image: /' >&2\nexit 1\n")):
            path = os.path.join(build, "tools", tool)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + text)
            os.chmod(path, 0o755)
        r = subprocess.run([os.path.join(source, "eval", "accuracy_bench.py"), "--build", build, "--chips", "0x422",
                            "--fingers", "2", "--impressions", "2", "--out", os.path.join(tmp, "bench")],
                           capture_output=True, text=True)
        corpus = os.path.join(tmp, "bench", "corpus", "0x0422")
        if "not an image" in r.stderr or sorted(os.listdir(corpus)) != ["1_1.pgm", "corpus.csv"]:
            failures.append("accuracy_bench.py: the corpus folder holds %s: %r" % (os.listdir(corpus), r.stderr[-300:]))

        # Truncated or wrong input files: exit 1, the file named, no
        # traceback.
        short, binary = os.path.join(tmp, "short.csv"), os.path.join(tmp, "binary.csv")
        with open(short, "w") as f:
            f.write("probe,finger,kind,status,score\n1101_5,1101\n")
        with open(binary, "wb") as f:
            f.write(b"\x00\xff\x10 not text")
        work = os.path.join(tmp, "work")
        os.makedirs(os.path.join(work, "eval-0x0415"))
        with open(os.path.join(work, "eval-0x0415", "attempts.csv"), "w") as f:
            f.write("probe,finger,kind,score\n1101_5,1101,genuine,5\n")
        with open(os.path.join(work, "eval-0x0415", "summary.json"), "w") as f:
            f.write('{"levels": [')
        ratios = os.path.join(source, "calibrate", "data", "real-tail-ratios.txt")
        for tool, args, named in (
                ("calibrate/fused_rules.py", ["--attempts", short], short),
                ("calibrate/fused_rules.py", ["--attempts", binary], binary),
                ("diagnose/misses.py", ["--work", work, "--ratios", ratios, "--chips", "0x0415"], "summary.json"),
                ("diagnose/misses.py", ["--work", work, "--ratios", binary, "--chips", "0x0415"], binary),
                ("diagnose/poc_check.py", ["report", "--attempts", short], short),
                ("diagnose/poc_check.py", ["report", "--attempts", binary], binary),
                ("learn/fp_learn.py", ["report", "--attempts", short, "--ridge", short, "--scores", "n=" + short], short),
                ("learn/fp_learn.py", ["report", "--attempts", binary, "--ridge", short, "--scores", "n=" + short],
                 binary),
                ("classify/gen_svm_model.py", ["--tables-only", binary], binary),
                ("classify/gen_svm_model.py", ["--tables-only", short], short)):
            r = subprocess.run([os.path.join(source, tool)] + args, capture_output=True, text=True, cwd=tmp)
            if r.returncode != 1 or named not in r.stderr or "Traceback" in r.stderr or \
                    not r.stderr.startswith(os.path.basename(tool) + ": "):
                failures.append("%s %s: exit %d (want 1), %r" % (tool, " ".join(args), r.returncode, r.stderr[-300:]))

        # A Python without numpy: --help still works, a run stops with exit 4
        # naming the module (no traceback). A numpy that refuses to load
        # stands in for the missing one.
        fake = os.path.join(tmp, "fake-modules", "numpy")
        os.makedirs(fake)
        with open(os.path.join(fake, "__init__.py"), "w") as f:
            f.write("raise ImportError('no numpy here', name='numpy')\n")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(fake))
        for tool, args in (("diagnose/poc_check.py", ["report", "--attempts", short]),
                           ("learn/fp_learn.py", ["report", "--attempts", short, "--ridge", short, "--scores",
                                                  "n=" + short])):
            for argv, code, words in ((["--help"], 0, ["usage: "]), (args, 4, ["numpy", "not installed"])):
                r = subprocess.run([sys.executable, os.path.join(source, tool)] + argv, capture_output=True,
                                   text=True, cwd=tmp, env=env)
                text = r.stdout if code == 0 else r.stderr
                if r.returncode != code or any(w not in text for w in words) or "Traceback" in r.stderr:
                    failures.append("%s %s without numpy: exit %d (want %d), %r" % (
                        tool, " ".join(argv), r.returncode, code, (r.stdout + r.stderr)[-300:]))

        # One precision rule for rates: percent, four significant digits, as
        # fp_eval prints them (never "1e+02 %", never three precisions).
        import accuracy_bench
        level = {"frr": 1.0, "false_rejects": 36, "genuine_attempts": 36, "far": 1 / 180, "false_accepts": 1,
                 "impostor_attempts": 180, "far_extrapolated": None, "nominal_far": 1e-5}
        result = {"chip": "0x0415", "sensor": "88 x 112", "configuration": "c", "fingers": 6, "fte": 0.0, "fta": 1.0,
                  "eer": 0.123456, "verify_level": 22, "levels": {14: level, 22: level}, "decision_tables": True,
                  "tail_fit": None, "stages": [], "times_ms": {k: {"count": 0} for k in ("enrol_step", "finish",
                                                                                        "verification")}}
        text = accuracy_bench.table([result])
        for want in ("100 % (36/36)", "0.5556 % (1/180)", "12.35 %"):
            if want not in text:
                failures.append("accuracy_bench.py's table lacks %r:\n%s" % (want, text))
        if "e+" in text or "n/a" in text:
            failures.append("accuracy_bench.py's table: %s" % text)


def main():
    source = os.path.abspath(sys.argv[1])
    failures = []
    faults(source, failures)
    listed = {t[0] for t in TOOLS}
    # README's table of the Python tools names each one (the generators by
    # their pattern) and no other.
    readme = open(os.path.join(source, "..", "README.md")).read()
    rows = set(re.findall(r"^\| ([a-z_/]+\.py) \|", readme, re.M))
    for tool in python_tools(source):
        if tool not in listed:
            failures.append("%s: no row in the table" % tool)
        if tool not in rows and not re.fullmatch(r"(classify/)?gen_[a-z_]+\.py", tool):
            failures.append("%s: no row in README's table of the Python tools" % tool)
    for tool in rows - set(python_tools(source)):
        failures.append("README's table names %s, which is no Python tool under tools/" % tool)
    with tempfile.TemporaryDirectory() as tmp:
        def run(tool, args):
            r = subprocess.run([os.path.join(source, tool)] + args, capture_output=True, text=True, cwd=tmp)
            return r

        def usage_error(tool, args, words):
            r = run(tool, args)
            name = os.path.basename(tool)
            line = "%s %s" % (tool, " ".join(args))
            missing = [w for w in words if w not in r.stderr]
            if r.returncode != 2 or missing or not re.match(re.escape(name) + r"( [a-z]+)?: ", r.stderr) or "--help" not in r.stderr \
                    or "Traceback" in r.stderr:
                failures.append("%s: exit %d (want 2), stderr %r lacks %s" % (line, r.returncode, r.stderr[-400:],
                                                                               missing))

        for tool, base, single, chip in TOOLS:
            sub = base[:1] if base and not base[0].startswith("-") else []
            r = run(tool, sub + ["--help"])
            if r.returncode != 0 or not r.stdout.startswith("usage: ") or r.stderr:
                failures.append("%s --help: exit %d, stdout %r, stderr %r" % (tool, r.returncode, r.stdout[:60],
                                                                             r.stderr[-300:]))
            if "Output files:" not in r.stdout and not sub:
                failures.append("%s --help: no \"Output files:\" section" % tool)
            # Every option of the usage line described below it.
            for option in set(re.findall(r"\[?(--[a-z-]+)", r.stdout.split("\n\n", 1)[0])):
                if not re.search(r"^\s+%s\b.*" % re.escape(option), r.stdout, re.M):
                    failures.append("%s --help: %s not described" % (tool, option))
            usage_error(tool, base + ["--bogus"], ["unknown option --bogus"])
            if single:
                option, value = single
                usage_error(tool, base + [option, value, option, value], [option, "given twice"])
                rest = [a for a in base[len(sub):]]
                if option in rest:
                    k = rest.index(option)
                    rest = rest[:k] + rest[k + 2:]
                # `--x --bogus X`: the option's value missing, --bogus not
                # taken as it; `--x=--out`: refused as a value.
                usage_error(tool, sub + rest + [option, "--out", "X"], [option])
                usage_error(tool, sub + rest + [option + "=--out"], [option, "--out", "looks like an option"])
            if chip:
                usage_error(tool, base + [chip, "0x9999"], ["%s 0x9999 is not allowed" % chip] + (
                    CHIPS if tool != "calibrate/gen_model_tables.py" else CHIPS[:1]))
                usage_error(tool, base + [chip, "0x0415,0x415"], ["0x0415 given twice"])
        if os.listdir(tmp):
            failures.append("usage errors or --help made %s" % os.listdir(tmp))
    for f in failures:
        print("FAIL:", f)
    print("%d failed" % len(failures) if failures else "every Python tool keeps the convention")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
