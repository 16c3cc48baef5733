#!/usr/bin/env python3
"""Checks fused_rules.py on a hand-made attempts file of a library built
with the best of three correlations: each table rule scores what its name
says (max of the one-correlation score and its own fused level), not the
build's rule again; the build's rule is named and is the attempts' own
score; a file without the one-correlation column reads the own score as
before and says so; a file that is not an attempts file is refused.
With --ridge, the control (the attempt's own score fused once more with
the correlation over every enrolment touch) rejects what the sum says, and
more where the attempts ending before the deepest stage are rejected.
With --weights, the correlation weighted against the combined score reads
the correlation the build took (not a template outside its top, and one
for a probe rated poor) and every kept template's, for each weight.
A file of a build that correlates after its first templates reads its
rules of one to three correlations from the attempts verified again, not
from the levels of every template; one of a build that compares every
template first has its verified scores checked against those levels.

The figures below were worked out by hand from the rows: at the strictest
point a genuine attempt is rejected where it scores at most the highest
impostor under the same rule, and a failed one always is."""
import csv
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'calibrate', 'fused_rules.py')

HEADER = ('probe,finger,kind,status,score,n,combined,stage_level,fused,evidence_1,level_1,evidence_2,level_2,'
          'evidence_3,level_3,evidence_all,level_all,templates,score_1,top').split(',')


def fused(probe, finger, kind, score, score_1, top, levels):
    """A row whose candidate reached the deepest stage; `levels` the fused
    levels of the best template, top 2, top 3 and all."""
    l1, l2, l3, la = levels
    return [probe, finger, kind, 'ok', score, 4, 9000, 800, 9100, 700, l1, 750, l2, 800, l3, 820, la,
            '9000:700;8000:750;7000:800;6000:820', score_1, top]


def plain(probe, finger, kind, score, status='ok'):
    return [probe, finger, kind, status, score] + [''] * 15


ROWS = [
    # genuine: the third template finds the skin; a probe rated poor (one
    # correlation taken); an earlier stage above the fused part; a finger
    # accepted before the deepest stage; a touch the capture gate stopped.
    fused('1_2', '1', 'genuine', 5000, 1000, 3, (1000, 3000, 5000, 5000)),
    fused('2_2', '2', 'genuine', 2000, 2000, 1, (2000, 2500, 2600, 2700)),
    fused('3_2', '3', 'genuine', 4500, 4500, 3, (1500, 1600, 4000, 4000)),
    plain('4_2', '4', 'genuine', 6000),
    plain('5_2', '5', 'genuine', -1, 'capture_gate'),
    # impostors
    plain('1_3', '2', 'impostor', 2200),
    fused('2_3', '3', 'impostor', 2900, 500, 3, (500, 800, 2900, 3100)),
    fused('3_3', '1', 'impostor', 1200, 1200, 1, (1200, 1300, 1400, 1500)),
]

# rule -> genuine rejects at the strictest point (of 5)
EXPECTED = {
    'best template (built tables)': 3,  # 1000 and 2000 at or below the impostor 2200, and the gate
    'top 2 (built tables)': 1,  # the highest impostor 2200; every fused genuine above it
    'top 3 (built tables)': 2,  # the impostor 2900 rejects the poor probe's 2600
    'all kept (built tables)': 2,  # 3100 rejects 2700
    "built: the attempt's own score (top 3, one for a probe rated poor)": 2,  # 2900 rejects 2000
}


# The same build with the three verified columns (after 0: the verified
# scores are max(score_1, level_k), score_1 for a probe rated poor).
VERIFIED = HEADER + ['after', 'score_2', 'score_3']


def verified(row, after=0, score_2=None, score_3=None):
    if row[5] == '':
        return row + ['', '', '']
    s1, (l2, l3), poor = row[18], (row[12], row[14]), row[19] == 1
    return row + [after, (s1 if poor else max(s1, l2)) if score_2 is None else score_2,
                  (s1 if poor else max(s1, l3)) if score_3 is None else score_3]


def after_row(probe, finger, kind, score_1, levels, score_2, score_3):
    """A fused row of a build with one correlation taken after its first 4
    templates: `levels` those of every template (store order), the verified
    scores what identification gives."""
    return verified(fused(probe, finger, kind, score_1, score_1, 1, levels), 4, score_2, score_3)


AFTER_ROWS = [
    # genuine: the best of all stored templates is not among the first four
    # compared (its level says 4000), the third of them finds the skin; one
    # whose second template helps a little.
    after_row('1_2', '1', 'genuine', 1000, (4000, 4000, 4000, 4000), 1000, 3000),
    after_row('2_2', '2', 'genuine', 2500, (2500, 2500, 2500, 2600), 2700, 2700),
    verified(plain('4_2', '4', 'genuine', 6000)),
    verified(plain('5_2', '5', 'genuine', -1, 'capture_gate')),
    verified(plain('1_3', '2', 'impostor', 2200)),
    after_row('2_3', '3', 'impostor', 900, (900, 900, 900, 3500), 2600, 2600),
    after_row('3_3', '1', 'impostor', 1200, (1200, 1300, 1400, 1500), 1200, 1300),
]

AFTER_EXPECTED = {
    'best template of the first 4 (built tables)': 2,  # 1000 below 2200, and the gate (level 4000 unread)
    'top 2 of the first 4 (built tables)': 2,  # the impostor's 2600 rejects nothing more, 1000 and the gate
    'top 3 of the first 4 (built tables)': 1,  # the gate only: 3000 and 2700 above 2600
    'all kept, compared first (built tables)': 2,  # levels of every template: 3500 rejects 2600
    "built: the attempt's own score (top 1, one for a probe rated poor)": 2,
}


# --weights: the correlation weighed against the combined score, each
# normalised on the fused impostors (median, population spread). The three
# impostors' combined scores 9000, 5000, 7000 (median 7000, spread 1633) and
# correlations 1000, 1400, 1200 (median 1200, spread 163.3) put them at z
# (1.22, -1.22), (-1.22, 1.22) and (0, 0): the highest of them scores
# 1.22 |1 - w| at weight w.
def weighed(probe, finger, kind, combined, templates, top):
    """A fused row of a build taking the best of `top` (one for a poor probe)."""
    corr = [int(t.split(':')[1]) for t in templates.split(';')]
    return [probe, finger, kind, 'ok', 3000, len(corr), combined, 800, 9100, corr[0], 3000, max(corr[:2]), 3000,
            max(corr[:3]), 3000, max(corr), 3000, templates, 3000, top, 0, 3000, 3000]


WEIGHED_ROWS = [
    # combined z 1.84, correlation z -0.61.
    weighed('1_2', '1', 'genuine', 10000, '9000:1100', 3),
    # the build's correlation 1500 (z 1.84; the fourth template's 2000, z
    # 4.90, only in "all kept"), combined z -0.61.
    weighed('2_2', '2', 'genuine', 6000, '9000:1500;8000:900;7000:900;6000:2000', 3),
    # rated poor: the best-scored template's 1000 (z -1.22), not the
    # second's 1600 (z 2.45), combined z 1.53.
    weighed('3_2', '3', 'genuine', 9500, '9000:1000;8000:1600', 1),
    weighed('1_3', '2', 'impostor', 9000, '9000:1000', 3),
    weighed('2_3', '3', 'impostor', 5000, '9000:1400', 3),
    weighed('3_3', '1', 'impostor', 7000, '9000:1200', 3),
]

# weight -> genuine rejects at the strictest point (the highest impostor
# 1.22 |1 - w|), the build's correlation and the best of every kept one:
#   w 0.5 (0.61): 1_2 1.53, 2_2 0.31 rejected, 3_2 0.92; all kept: 2_2 1.84
#   w 0.75 (0.31): 1.38, 0.77, 0.61: none
#   w 1 (0): 1.22, 1.22, 0.31: none
#   w 1.5 (0.61): 0.92, 2.14, 3_2 -0.31 rejected; all kept: 3_2 5.21
#   w 2 (1.22): 1_2 0.61 and 3_2 -0.92 rejected; all kept: 1_2 only
#   w 3 (2.45): 1_2 0.0 and 3_2 -2.14 rejected; all kept: 1_2 only
WEIGHED_EXPECTED = {}
for w, taken, every in (('0.5', 1, 0), ('0.75', 0, 0), ('1', 0, 0), ('1.5', 1, 0), ('2', 2, 1), ('3', 2, 1)):
    WEIGHED_EXPECTED["combined + %s x corr. the build's (top 3, one for a probe rated poor), real z" % w] = taken
    WEIGHED_EXPECTED['combined + %s x corr. all kept, real z' % w] = every


# --ridge's control: each attempt's own score and its correlation over
# every enrolment touch (ridge file), normalised on the impostor attempts
# (mean, population spread) and added. The weighed rows all score 3000, so
# only a genuine attempt that ends before the deepest stage at 5000 moves
# the own score (z 2000 against the impostors' spread of 0, taken as 1);
# the impostors' correlations 1000, 1400, 1200 put the highest at z 1.22.
CONTROL_ROWS = WEIGHED_ROWS + [verified(plain('4_2', '4', 'genuine', 5000))]
CONTROL_SINGLE = {'1_2': 1300, '2_2': 2000, '3_2': 1500, '4_2': 2000, '1_3': 1000, '2_3': 1400, '3_3': 1200}
CONTROL_EXPECTED = {
    # 1_2's 0.61 below 1.22; the others above.
    "the attempt's own score + correlation over every enrolment touch (the control)": 1,
    # and 4_2, which ends before the deepest stage.
    '... attempts ending before the deepest stage rejected': 2,
    # the combined scores' z (1.22, -1.22, 0) and the correlations' (-1.22,
    # 1.22, 0) add to 0 for every impostor; 1_2 2.45, 2_2 4.29, 3_2 3.37.
    '... combined score in place of the own score': 1,
    # every fused attempt at 3000, the highest impostor's too.
    "the attempt's own score (the build)": 3,
}


def run(path, *extra):
    p = subprocess.run([sys.executable, SCRIPT, '--attempts', path] + list(extra), capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def rejects(out):
    """rule -> genuine rejects at the strictest point, from the first table."""
    found = {}
    for line in out.splitlines():
        cells = [c.strip() for c in line.strip('|').split('|')]
        if len(cells) == 3 and cells[2].endswith(')') and cells[0] not in found:
            found[cells[0]] = int(cells[2].rsplit('(', 1)[1].rstrip(')'))
    return found


def write(path, header, rows):
    with open(path, 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)


def main():
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'attempts.csv')
        write(path, HEADER, ROWS)
        rc, out, err = run(path)
        check(rc == 0, 'the script fails: %s' % err)
        got = rejects(out)
        got_all = got
        for rule, n in EXPECTED.items():
            check(got.get(rule) == n, '%s: %s genuine rejects, %d expected' % (rule, got.get(rule), n))
        check('top 3 templates, one for a probe rated poor (2 of the fused attempts); 0 whose own score is not '
              "that rule's" in out, 'the build\'s rule is not named or does not match:\n' + out)
        check('0 whose score is below' in out, 'a one-correlation score below its level:\n' + out)

        # A build taking the best of six: a finger keeping no more reads as
        # every template; one keeping more has no column of its rule, and is
        # said not to be checked rather than counted off.
        six = [list(r) for r in ROWS]
        for r in six:
            if r[19] == 3:
                r[19] = 6
        six[6][5] = 8  # the impostor 2_3's finger keeps eight
        write(path, HEADER, six)
        rc, out, err = run(path)
        check(rc == 0, 'the script fails on a best-of-six file: %s' % err)
        check("top 6 templates, one for a probe rated poor (2 of the fused attempts); 0 whose own score is not that "
              "rule's (should be 0); 1 not checked" in out, 'the best of six is not read as built:\n' + out)
        check("built: the attempt's own score (top 6, one for a probe rated poor)" in rejects(out),
              'the best of six is not named in the table:\n' + out)

        # A file of an older fp_calibrate: the own score stands for every
        # rule's earlier part, as before (best template then reads as the build).
        old = os.path.join(tmp, 'old.csv')
        write(old, HEADER[:-2], [r[:-2] for r in ROWS])
        rc, out, err = run(old)
        check(rc == 0, 'the script fails on a file without score_1: %s' % err)
        got = rejects(out)
        check(got.get('best template (built tables)') == 2, 'old file, best template: %s' % got)
        check('no score_1 column' in out, 'the old file is not flagged:\n' + out)
        check(not any(k.startswith('built:') for k in got), 'the old file names a built rule:\n' + out)

        # The verified columns of a build that compares every template
        # first: the same rules (every probe taking k, the poor one too),
        # the verified scores checked.
        ver = os.path.join(tmp, 'verified.csv')
        write(ver, VERIFIED, [verified(r) for r in ROWS])
        rc, out, err = run(ver)
        check(rc == 0, 'the script fails on a file with verified scores: %s' % err)
        check(rejects(out) == got_all, 'verified columns of a whole-finger build change a rule:\n' + out)
        check('0 verified scores' in out, 'the verified scores are not checked:\n' + out)
        off = [verified(r) for r in ROWS]
        off[0][21] = 2500  # top 2 verified above its level
        write(ver, VERIFIED, off)
        check('1 verified scores' in run(ver)[1], 'a verified score off its level is not counted')

        # A build that correlates after its first four templates.
        aft = os.path.join(tmp, 'after.csv')
        write(aft, VERIFIED, AFTER_ROWS)
        rc, out, err = run(aft)
        check(rc == 0, 'the script fails on an after file: %s' % err)
        got = rejects(out)
        for rule, n in AFTER_EXPECTED.items():
            check(got.get(rule) == n, 'after 4, %s: %s genuine rejects, %d expected' % (rule, got.get(rule), n))
        check('after its first 4 templates' in out and "0 whose own score is not that rule's" in out,
              'the after rule is not named or the build does not match:\n' + out)
        check('below the best template' not in out, 'levels of every template checked on an after build:\n' + out)

        # The correlation's weight: the build's own correlation (its top 3,
        # one for a probe rated poor) and every kept template's.
        wei = os.path.join(tmp, 'weighed.csv')
        write(wei, VERIFIED, WEIGHED_ROWS)
        rc, out, err = run(wei, '--weights')
        check(rc == 0, 'the script fails with --weights: %s' % err)
        got = rejects(out)
        for rule, n in WEIGHED_EXPECTED.items():
            check(got.get(rule) == n, 'weighed, %s: %s genuine rejects, %d expected' % (rule, got.get(rule), n))
        check(not any('x corr.' in k for k in rejects(run(wei)[1])), 'weights given without --weights')
        # The control and its first steps back to the build.
        write(wei, VERIFIED, CONTROL_ROWS)
        ridge = os.path.join(tmp, 'ridge.csv')
        finger = {r[0]: r[1] for r in CONTROL_ROWS}
        write(ridge, ['probe', 'finger', 'kind', 'single'],
              [[p, finger[p], 'x', v] for p, v in CONTROL_SINGLE.items()])
        rc, out, err = run(wei, '--ridge', ridge)
        check(rc == 0, 'the script fails with --ridge: %s' % err)
        got = rejects(out.split('the control (attempts in both files)')[-1])
        for rule, n in CONTROL_EXPECTED.items():
            check(got.get(rule) == n, 'control, %s: %s genuine rejects, %d expected' % (rule, got.get(rule), n))
        # A build that correlates after its first templates names what it reads.
        rc, out, err = run(aft, '--weights')
        check(rc == 0 and "combined + 1 x corr. best template (the build's is not in the file), real z" in out,
              'an after build\'s weights do not say they read the best template:\n' + out + err)

        # Not an attempts file, and an attempt that cannot be read.
        bad = os.path.join(tmp, 'bad.csv')
        write(bad, ['probe', 'score'], [['1_1', '5']])
        rc, _, err = run(bad)
        check(rc == 1 and 'not an attempts file' in err, 'a file that is not one: %d %s' % (rc, err))
        broken = [list(r) for r in ROWS]
        broken[0][19] = 'x'
        write(bad, HEADER, broken)
        rc, _, err = run(bad)
        check(rc == 1 and 'cannot be read' in err, 'an unreadable attempt: %d %s' % (rc, err))

    for f in failures:
        print('FAIL: ' + f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
