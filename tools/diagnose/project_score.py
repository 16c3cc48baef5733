"""Which the project's score of an fp_eval run is, for the diagnosis that
fuses it with a ridge correlation or another matcher's score (poc_check.py
report and poses).

Every shipped chip decides at its deepest stage on that stage's score fused
with the dense ridge correlation, for fingers stored with part 'R' (fp_eval's
default); fp_eval --ridge-part off enrols them without it, and those decide
on the stage's own score. attempts.csv does not say which; its run's
summary.json does, judged as real_folds.py judges a kept run (ridge_part.py:
the key "ridge_part" where fp_eval was given --ridge-part, else the chip's
default, which a run made before every chip fused does not vouch for). The
part alone fuses nothing: only a list with a trained fusion does, which
real_folds.py's CHIPS say for their chips; on another chip a run with the
part, or without --ridge-part, is not known (a chip without a configuration
set of its own runs 0x0415's configuration and fuses by default). The
summary is the one given, else summary.json beside the attempts file (an
attempts file cut from fp_eval's, e.g. its probes only, has none: the kind
is then not known). Plain Python.
"""
import csv
import json
import os
import sys

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'calibrate'))
import ridge_part  # noqa: E402
from real_folds import CHIPS, fuses_by_default  # noqa: E402

FUSED, NOT_FUSED, NOT_KNOWN = True, False, None


def summary_path(attempts, summary=None):
    """The summary named, else the one beside the attempts file."""
    return summary or os.path.join(os.path.dirname(attempts) or '.', 'summary.json')


def line(what):
    """The line the scripts print above their figures."""
    return "the project's score: " + what


def kind(attempts, summary=None):
    """(FUSED, NOT_FUSED or NOT_KNOWN, what): whether the project's score in
    the attempts file is fused with the ridge correlation, and words that
    say so and on what it rests (line(what) prints them). A summary named (summary) that cannot be
    read, or any summary that is not fp_eval's or names "ridge_part" other
    than on or off, is a ValueError naming the file."""
    path = summary_path(attempts, summary)
    if summary is None and not os.path.exists(path):
        return NOT_KNOWN, ("not known whether fused with the ridge correlation (no summary.json "
                           "beside %s: --summary names fp_eval's)" % attempts)
    try:
        with open(path, encoding='utf-8') as f:
            run = json.load(f)
        with open(attempts, newline='') as f:
            columns = next(csv.reader(f), [])
    except OSError as e:
        raise ValueError('%s: cannot be read (%s)' % (e.filename, e.strerror or e))
    except (ValueError, UnicodeDecodeError) as e:
        raise ValueError('%s: not fp_eval\'s summary.json (%s)' % (path, e))
    if not isinstance(run, dict):
        raise ValueError('%s: not fp_eval\'s summary.json (not an object)' % path)
    chip = run.get('chip')
    if chip is not None and not isinstance(chip, str):
        raise ValueError('%s: not fp_eval\'s summary.json ("chip": %s)' % (path, json.dumps(chip)))
    try:
        fused, how, unsure = ridge_part.judge(run, chip, chip is not None and fuses_by_default(chip), columns)
    except ValueError as e:
        raise ValueError('%s: %s' % (path, e))
    if 'ridge_part' not in run and chip is None:
        return NOT_KNOWN, ("not known whether fused with the ridge correlation (%s names no chip "
                           "and no --ridge-part)" % path)
    # The part alone fuses nothing: the deepest stage fuses where its list has
    # a trained fusion, which real_folds.py's CHIPS say for their chips only.
    # Another chip may run one of their configurations (a chip without a
    # configuration set of its own takes 0x0415's, and fuses by default).
    if fused and chip not in dict(CHIPS):
        return NOT_KNOWN, ("not known whether fused with the ridge correlation (%s: fingers stored "
                           "with part R, %s; whether %s's deepest stage fuses with it is known only for the chips "
                           "%s)" % (path, how, chip or 'the unnamed chip', ', '.join(c for c, _ in CHIPS)))
    if not fused and 'ridge_part' not in run and chip not in dict(CHIPS):
        return NOT_KNOWN, ("not known whether fused with the ridge correlation (%s: %s, known only "
                           "for the chips %s; a chip without a configuration set of its own runs 0x0415's, which "
                           "fuses)" % (path, how, ', '.join(c for c, _ in CHIPS)))
    if unsure:
        return NOT_KNOWN, ("not known whether fused with the ridge correlation (%s: made by an "
                           "fp_eval older than attempts.csv's column \"%s\", from a time when the library did not "
                           "always fuse on %s)" % (path, ridge_part.RECENT_COLUMN, chip))
    if fused:
        return FUSED, ("the deepest stage's fused with the ridge correlation (fingers stored "
                       "with part R; %s)" % how)
    return NOT_FUSED, ("the deepest stage's own, not fused with the ridge correlation (fingers "
                       "stored without part R; %s)" % how)
