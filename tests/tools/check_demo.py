#!/usr/bin/env python3
"""The demo as a newcomer reads it: both programs run on a fresh device root,
quiet by default (no line of the HAL's own log), every act present in order
and within a screenful, each message code explained on its line, a message
that repeats in a row shown once with its count, the token's time labelled.

With README.md, the excerpt of the HAL act the README shows ("== Enrolment of
finger 21" ...) must be lines the demo prints, in order ("..." for lines
left out, a count "x N in a row" any count: the retry window's length is the
machine's).

With tools/demo.sh, its build step runs with a stand-in setup.sh and demo
programs: it must build the default preset's demo targets (the TA images,
the HAL library, the two programs) and nothing else, not the whole tree.

Usage: check_demo.py FP_DEMO FP_HAL_DEMO FIRMWARE_DIR HAL_LIBRARY [README.md [DEMO_SH]]"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SCREEN = 50  # lines an act may take
TA_ACTS = ["== The trusted application", "== Start-up", "== Enrolment of finger", "== Authentication",
           "== Removal and enumeration"]
HAL_ACTS = ["== The HAL library", "== Enrolment of finger", "== Authentication with finger 21",
            "== Authentication with finger 9021", "== The enrolled fingers"]
LOG_LINE = re.compile(r"^[VDIWEF]/")
# What the demo runs and loads: the TA images, the HAL library, its programs.
DEMO_TARGETS = {"trelk64", "keymaster64", "vorantis_fingerprint.default", "fp_demo", "fp_hal_demo"}

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)


def acts(name, lines, wanted):
    starts = [i for i, line in enumerate(lines) if line.startswith("== ")]
    titles = [lines[i] for i in starts]
    check(len(titles) == len(wanted) and all(t.startswith(w) for t, w in zip(titles, wanted)),
          "%s: acts %s, want %s" % (name, titles, wanted))
    for k, start in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(lines)
        check(end - start <= SCREEN, "%s: act %r takes %d lines" % (name, lines[start], end - start))


def readme_excerpt(path):
    """The README's demo excerpt: its first indented block that starts an act."""
    lines = open(path).read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("    == "))
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return block


def check_excerpt(excerpt, lines):
    """Each excerpt line but "..." is a printed line, in order; an indented
    continuation line is matched as it stands."""
    at = 0
    for want in excerpt:
        if want == "...":
            continue
        pattern = re.compile("^" + r"x \d+ in a row".join(re.escape(p) for p in re.split(r"x \d+ in a row", want))
                             + "$")
        found = next((k for k in range(at, len(lines)) if pattern.match(lines[k])), None)
        check(found is not None, "the README's demo line is not printed (in its order): " + want)
        if found is None:
            return
        at = found + 1


def check_build_step(demo_sh):
    """Runs demo.sh in a copy of the tree's shape whose tools/setup.sh only
    records its arguments and whose demo programs only record theirs."""
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "tools"))
        os.makedirs(os.path.join(tree, "build", "default", "tools"))
        shutil.copy(demo_sh, os.path.join(tree, "tools", "demo.sh"))
        stubs = {os.path.join("tools", "setup.sh"): 'printf "%s\\n" "$@" > "$(dirname "$0")/../setup.args"\n'
                                                    'echo "[1/1] stand-in build"\n',
                 os.path.join("build", "default", "tools", "fp_demo"): 'echo "$@" >> "$(dirname "$0")/ran"\n',
                 os.path.join("build", "default", "tools", "fp_hal_demo"): 'echo "$@" >> "$(dirname "$0")/ran"\n'}
        for path, body in stubs.items():
            with open(os.path.join(tree, path), "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(os.path.join(tree, path), 0o755)
        r = subprocess.run(["bash", os.path.join(tree, "tools", "demo.sh")], capture_output=True, text=True)
        check(r.returncode == 0, "demo.sh with a stand-in build: exit %d, %s" % (r.returncode, r.stderr[-400:]))
        if r.returncode != 0:
            return
        args = open(os.path.join(tree, "setup.args")).read().split("\n")[:-1]
        check(args[:1] == ["default"] and sorted(args[1:]) == sorted(DEMO_TARGETS),
              "demo.sh builds %s, want the default preset's %s only" % (args, sorted(DEMO_TARGETS)))
        ran = open(os.path.join(tree, "build", "default", "tools", "ran")).read().splitlines()
        check(len(ran) == 2, "demo.sh ran the demo programs %d times" % len(ran))


def main():
    fp_demo, fp_hal_demo, firmware, hal = sys.argv[1:5]
    env = {k: v for k, v in os.environ.items() if k != "FP_ANDROID_LOG"}
    with tempfile.TemporaryDirectory() as root:
        ta = subprocess.run([fp_demo, firmware, os.path.join(root, "ta")], capture_output=True, text=True, env=env)
        hal_run = subprocess.run([fp_hal_demo, firmware, hal, os.path.join(root, "phone")], capture_output=True,
                                 text=True, env=env)
    check(ta.returncode == 0, "fp_demo exit %d: %s" % (ta.returncode, ta.stderr[-400:]))
    check(hal_run.returncode == 0, "fp_hal_demo exit %d: %s" % (hal_run.returncode, hal_run.stderr[-400:]))
    ta_lines, hal_lines = ta.stdout.splitlines(), hal_run.stdout.splitlines()
    acts("fp_demo", ta_lines, TA_ACTS)
    acts("fp_hal_demo", hal_lines, HAL_ACTS)
    # Quiet by default: the library's log stays out of both streams.
    logged = [line for line in hal_lines + hal_run.stderr.splitlines() if LOG_LINE.match(line)]
    check(not logged, "the HAL's log shows without FP_ANDROID_LOG=1: %s" % logged[:3])
    # Each enrolment result in words; the token's time named for what it is.
    for line in ta_lines:
        if line.strip().startswith("image "):
            check(re.search(r"result -?\d+: (taken|not taken)", line) is not None, "unexplained: " + line)
        if "match: finger id" in line:
            check("token timestamp" in line and "not a match time" in line, "token time unlabelled: " + line)
        if "no match" in line:
            check("no enrolled finger matched" in line, "no match unexplained: " + line)
    check(all(a != b for a, b in zip(ta_lines, ta_lines[1:])), "fp_demo: a line repeated in a row")
    # The run of captures after a reported no-match is the retry window, said so.
    for k, line in enumerate(hal_lines):
        if "(no match:" in line and " in a row" in line.split("(no match:")[1]:
            check(any("retry window" in later for later in hal_lines[k + 1:k + 4]), "retry window unexplained: " + line)
    # Every message code with its words; nothing shown twice in a row.
    for line in hal_lines:
        for code in re.findall(r"(?:acquired|error) -?\d+(.{0,2})", line):
            check(code.startswith(" ("), "a code without words: " + line)
        parts = [p.split(" x ")[0] for p in line.split("; ")]
        check(all(a != b for a, b in zip(parts, parts[1:])), "a repeated message not collapsed: " + line)
    check(any("samples remaining" in line and "touches to go" in line for line in hal_lines), "enrolment unexplained")
    if len(sys.argv) > 5:
        check_excerpt(readme_excerpt(sys.argv[5]), hal_lines)
    if len(sys.argv) > 6:
        check_build_step(sys.argv[6])
    for f in failures:
        print("FAIL:", f)
    print("%d lines of fp_demo, %d of fp_hal_demo" % (len(ta_lines), len(hal_lines)))
    print("demo ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
