#!/usr/bin/env python3
"""The README's synthetic accuracy example, made again: the fp_corpus and
fp_eval commands the README prints under "Measuring accuracy" are run as
written (their output folders moved into a temporary one, fp_eval given
--jobs, which does not change its results), and what fp_eval prints must be
the README's text line for line. The CPU times line is held to its shape
only: times differ from machine to machine. A README whose example output
no longer matches the build fails here.

Usage: check_readme_example.py README.md FP_CORPUS FP_EVAL"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

from tool_run import run_or_fail

TIMES = re.compile(r"^CPU ms, median / 95th: enrolment step [0-9.]+ / [0-9.]+, finishing [0-9.]+ / [0-9.]+, "
                   r"verification [0-9.]+ / [0-9.]+$")


def example(readme):
    """The two commands (argument lists) and the printed lines of the
    README's example."""
    lines = open(readme).read().split("\n")
    start = lines.index("## Measuring accuracy")
    commands, printed = {}, None
    for k in range(start, len(lines)):
        text = lines[k].strip()
        for tool in ("fp_corpus", "fp_eval"):
            if tool not in commands and text.startswith("build/default/tools/") and text.split()[0].endswith("/" + tool):
                commands[tool] = shlex.split(text)[1:]
        if printed is None and "It prints" in lines[k]:
            block = []
            for line in lines[k + 1:]:
                if line.strip() == "" and block:
                    break
                if line.startswith("    "):
                    block.append(line[4:])
            printed = block
    if len(commands) != 2 or not printed:
        sys.exit("check_readme_example: the README's example (fp_corpus, fp_eval, \"It prints\") not found")
    return commands["fp_corpus"], commands["fp_eval"], printed


def with_out(args, folder):
    args = list(args)
    args[args.index("--out") + 1] = folder
    return args


def main():
    readme, fp_corpus, fp_eval = sys.argv[1:4]
    corpus_args, eval_args, printed = example(readme)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus")
        run_or_fail([fp_corpus] + with_out(corpus_args, corpus))
        # The README's fp_eval reads the folder its fp_corpus wrote.
        eval_args = list(eval_args)
        eval_args[eval_args.index("--images") + 1] = corpus
        r = subprocess.run([fp_eval] + with_out(eval_args, os.path.join(tmp, "eval")) + ["--jobs", "2"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            failures.append("fp_eval exit %d: %s" % (r.returncode, r.stderr[-500:]))
        got = r.stdout.rstrip("\n").split("\n")
        if len(got) != len(printed):
            failures.append("fp_eval printed %d lines, the README shows %d" % (len(got), len(printed)))
        for want, have in zip(printed, got):
            if want.startswith("CPU ms"):
                if not TIMES.match(have):
                    failures.append("times line: %r" % have)
            elif want != have:
                failures.append("README: %r\n   build:  %r" % (want, have))
    for f in failures:
        print("FAIL:", f)
    print("the README's example output is the build's" if not failures else
          "the README's example output differs from the build's: run its two commands and copy what fp_eval prints")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
