"""Whether an fp_eval run's fingers are stored with part 'R' (each touch's
dense ridge image), hence whether its scores at the deepest stage are fused
with the dense ridge correlation: real_folds.py judges a kept run by it, and
the diagnosis scripts that fuse the project's score with a ridge
correlation say by it which the project's score is (tools/diagnose/
project_score.py). Plain Python.
"""
import json

# fp_eval has written each probe's quality (attempts.csv's column "quality")
# since after every chip of real_folds.py's CHIPS decided on the fused score
# by default. A run without it, and without "ridge_part" in summary.json, may
# come from a library that did not fuse yet (fingers stored without part
# 'R'), and nothing else in its files says which: not its columns, keys or
# stages.
RECENT_COLUMN = 'quality'


def judge(summary, chip, by_default, columns):
    """How a run's fingers are stored: (with_part, how, unsure).

    summary is the run's summary.json, which names "ridge_part" (on or off)
    only where fp_eval was given --ridge-part; a run without it enrolled as
    the chip's configuration does (by_default: whether that makes the part),
    which the run shows only when made recently enough: unsure is true where
    the default is the part and the run's attempts.csv header (columns)
    lacks RECENT_COLUMN. how says what the judgement rests on. A key of any
    other value is a ValueError that names it."""
    recorded = summary.get('ridge_part')
    if recorded not in (None, 'on', 'off'):
        raise ValueError('summary.json says "ridge_part": %s, where fp_eval writes on or off' % json.dumps(recorded))
    if recorded is not None:
        return recorded == 'on', 'fp_eval --ridge-part %s' % recorded, False
    return by_default, "no --ridge-part recorded: %s's default" % chip, by_default and RECENT_COLUMN not in columns
