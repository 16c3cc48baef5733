#!/usr/bin/env python3
"""Checks fusion_folds.py on a hand-made run of two print sets: each held-out
set is judged by the threshold and the normalisation learned on the other
set only (the in-sample figures differ); a failed attempt is rejected by
every rule; the rescued attempts are named with where their evidence comes
from (an attempt ended before the fused decision, the project's own
correlation, a stored template beyond it, neither); the top-k rows read the
templates by score; bad input (an attempt across two sets too, and
--calibrate on a run of fingers stored without part 'R') is refused with a
message naming it. Then a larger drawn run of three sets, where the
thresholds at FAR 1e-2 and 1e-3 admit some training impostors, against a
plain transcription of the held-out rule (a row accepted when at most
floor(F n) training impostors score as high), and each fused rule's
judgement of a set left unchanged when that set's impostors are lowered
(nothing learned on the set judged).

The figures below were worked out by hand (at these few impostors every
threshold is the strictest, above the training impostors):

  project alone. Without set 1 the threshold is set 2's highest impostor, 4:
  set 1's genuine 5 passes, 0, 3, 3, 3 and the failed one are rejected (5);
  its impostors 2 and 0 do not pass. Without set 2 it is 2: set 2's genuine
  6 and 3 pass, its impostor 4 passes. Held out: 5 of 8 rejected, 1
  impostor pass; expected 3 / (2 + 1) + 2 / (3 + 1) = 1.5 (held-out
  impostors over the training ones plus one, the failed one counted).
  In-sample (threshold 4): 6.

  project + column. Without set 1: set 2's impostors (4, 10) and (0, 30):
  project mean 2 spread 2, column mean 20 spread 10; both impostors score 0.
  Set 1: (5, 30) 2.5, (0, 40) 1, (3, 25) 1: every one but the failed one
  passes (1 rejected); impostors (2, 10) -1, (0, 20) -1. Without set 2:
  set 1's verified impostors (2, 10), (0, 20): means 1 and 15, spreads 1 and
  5, threshold 0; set 2's genuine (6, 12) 4.4, (3, 25) 4 pass; its impostors
  (4, 10) 2 and (0, 30) 2 pass. Held out: 1 of 8 rejected, 2 passes.
"""
import argparse
import csv
import math
import os
import random
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'diagnose', 'fusion_folds.py')

# probe, finger, kind, status, project score, column; the calibration's
# fused row: (top, after, evidence_3, evidence_all, templates) or None.
ATTEMPTS = [
    ('11_5', '11', 'genuine', 'ok', 5, 30, (3, 0, 30, 30, '9:30;8:20;7:1')),
    ('12_5', '12', 'genuine', 'ok', 0, 40, None),  # ended before the fused decision
    ('11_6', '11', 'genuine', 'fta-gate', '', 50, None),  # failed: rejected whatever its column
    ('11_7', '11', 'genuine', 'ok', 3, 25, (3, 0, 25, 25, '9:10;8:25;7:5')),  # the project's own correlation
    ('12_7', '12', 'genuine', 'ok', 3, 25, (3, 0, 20, 25, '9:20;8:5;7:1;6:25')),  # a stored template beyond the top 3
    ('12_8', '12', 'genuine', 'ok', 3, 25, (3, 0, 20, 22, '9:20;8:22')),  # none stored as high
    ('21_5', '21', 'genuine', 'ok', 6, 12, (3, 0, 12, 12, '9:12')),
    ('22_5', '22', 'genuine', 'ok', 3, 25, (3, 0, 25, 25, '9:25')),
    ('11_5', '12', 'impostor', 'ok', 2, 10, (3, 0, 10, 10, '9:10')),
    ('12_5', '11', 'impostor', 'ok', 0, 20, None),
    ('11_6', '12', 'impostor', 'fta-gate', '', 90, None),
    ('21_5', '22', 'impostor', 'ok', 4, 10, (3, 0, 10, 10, '9:10')),
    ('22_5', '21', 'impostor', 'ok', 0, 30, None),
]
# An attempt of the project's file missing from the ridge file is not judged.
EXTRA = ('21_9', '21', 'genuine', 'ok', 0, 0, None)


def write(parent, rows=ATTEMPTS, ridge_column='single', corpus_fingers=('11', '12', '21', '22')):
    folder = tempfile.mkdtemp(dir=parent)
    paths = {n: os.path.join(folder, n + '.csv') for n in ('attempts', 'ridge', 'corpus', 'calibrate')}
    with open(paths['attempts'], 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(['probe', 'finger', 'kind', 'status', 'score', 'quality'])
        for r in list(rows) + [EXTRA]:
            w.writerow(list(r[:5]) + [90])
    with open(paths['ridge'], 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(['probe', 'finger', 'kind', ridge_column, 'union'])
        for r in rows:
            w.writerow([r[0], r[1], r[2], r[5], 0])
    with open(paths['corpus'], 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(['finger', 'impression', 'set'])
        for finger in corpus_fingers:
            w.writerow([finger, 1, finger[0]])
    with open(paths['calibrate'], 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(['probe', 'finger', 'kind', 'status', 'score', 'n', 'evidence_1', 'evidence_3', 'evidence_all',
                    'level_all', 'templates', 'score_1', 'top', 'after'])
        for r in rows:
            c = r[6]
            if c is None:
                w.writerow(list(r[:5]) + [''] * 9)
            else:
                top, after, e3, ea, templates = c
                # The built tables fed every template: above the project's
                # score by the best template's correlation over 10.
                w.writerow(list(r[:5]) + [len(templates.split(';')), e3, e3, ea, r[4] + ea // 10, templates,
                                          r[4], top, after])
    return paths


def run(paths, *extra):
    cmd = [sys.executable, SCRIPT, '--attempts', paths['attempts'], '--ridge', paths['ridge'],
           '--corpus', paths['corpus']] + list(extra)
    return subprocess.run(cmd, capture_output=True, text=True)


def row(out, name):
    for line in out.splitlines():
        if line.startswith('| %s |' % name):
            return [c.strip() for c in line.strip('|').split('|')]
    return None


def drawn_run(seed=5):
    """A larger drawn run of three print sets (10 fingers, 2 genuine probes
    a finger, 540 impostor attempts a set, some failed, integer project
    scores with many ties, set 2's column shifted): with 1,080 training
    impostors FAR 1e-2 admits 10 of them and 1e-3 one, which the small run
    above never reaches."""
    rng = random.Random(seed)
    rows = []
    for s in '123':
        fingers = ['%s%02d' % (s, i) for i in range(10)]
        shift = 6 if s == '2' else 0
        for f in fingers:
            for imp in (5, 6):
                failed = rng.random() < 0.05
                project = 0 if rng.random() < 0.15 else rng.randint(4, 40)
                rows.append(('%s_%d' % (f, imp), f, 'genuine', 'fta-gate' if failed else 'ok',
                             '' if failed else project, round(rng.gauss(38 + shift, 10)), None))
        for f in fingers:
            for g in fingers:
                if f == g:
                    continue
                for imp in range(1, 7):
                    failed = rng.random() < 0.02
                    project = 0 if rng.random() < 0.5 else 1 + int(rng.expovariate(0.25))
                    rows.append(('%s_%d' % (f, imp), g, 'impostor', 'fta-gate' if failed else 'ok',
                                 '' if failed else project, round(rng.gauss(12 + shift, 8)), None))
    return rows


def reference(rows, fused):
    """Held out by set, a plain transcription: per FAR (1e-2, 1e-3, the
    strictest) the genuine attempts rejected and the impostor attempts
    passing, pooled. A row is accepted when it did not fail and at most
    floor(F n) of the n training impostor attempts (failed ones counted,
    below all) score as high as it or higher."""
    def score(r, norms):
        if r[3] != 'ok':
            return None
        if not fused:
            return float(r[4])
        (pm, ps), (cm, cs) = norms
        return (r[4] - pm) / ps + (r[5] - cm) / cs

    def mean_spread(values):
        m = sum(values) / len(values)
        v = math.sqrt(sum((x - m) ** 2 for x in values) / len(values))
        return m, (v if v > 0 else 1.0)

    set_of = lambda r: r[1][0]
    out = []
    for far in (1e-2, 1e-3, 0.0):
        rejected = passed = 0
        for s in '123':
            train = [r for r in rows if set_of(r) != s]
            imp = [r for r in train if r[2] == 'impostor' and r[3] == 'ok']
            norms = (mean_spread([r[4] for r in imp]), mean_spread([r[5] for r in imp]))
            train_scores = [score(r, norms) for r in train if r[2] == 'impostor']
            k = int(math.floor(far * len(train_scores)))
            for r in rows:
                if set_of(r) != s:
                    continue
                v = score(r, norms)
                ok = v is not None and sum(1 for t in train_scores if t is not None and t >= v) <= k
                rejected += r[2] == 'genuine' and not ok
                passed += r[2] == 'impostor' and ok
        out.append((rejected, passed))
    return out


def held_out_by_set(rows_path, rule):
    """fusion_folds.py's own held-out judgement per set, called in process."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    import fusion_folds
    args = argparse.Namespace(attempts=rows_path['attempts'], ridge=rows_path['ridge'], corpus=rows_path['corpus'],
                              column='single', calibrate=None)
    rows = fusion_folds.read_rows(args)
    fit = {'project + single': fusion_folds.zsum(), 'logistic': fusion_folds.logistic_rule(),
           'fused only': fusion_folds.zsum_fused('column')}[rule]
    _, per_set = fusion_folds.held_out(fit, rows, sorted({r['set'] for r in rows}))
    return {s: [sorted((r['probe'], r['finger']) for r in x[0]) for x in res] for s, res in per_set.items()}


def main():
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append('%s: %r, want %r' % (what, got, want))

    with tempfile.TemporaryDirectory() as tmp:
        paths = write(tmp)
        r = run(paths)
        expect('exit', (r.returncode, r.stderr), (0, ''))
        out = r.stdout
        expect('counts', out.splitlines()[0].split(';')[0], '8 genuine, 5 impostor attempts over the sets 1, 2')
        three = lambda cell: ' / '.join([cell] * 3)
        expect('project', row(out, 'project'),
               ['project', three('75.0 % (6)'), three('62.5 % (5)'), three('1 (1.5)')])
        fused = row(out, 'project + single')
        expect('project + single, held out', fused and fused[2:], [three('12.5 % (1)'), three('2 (1.5)')])
        expect('per set', row(out, '1'), ['1', '6', '3', '5 / 1; 0 / 0'] * 1 + ['5 / 1; 0 / 0'] * 2)
        expect('per set 2', row(out, '2'), ['2', '2', '2'] + ['0 / 0; 1 / 2'] * 3)
        rescued = [ln for ln in out.splitlines() if ln.startswith('strictest rescued')]
        expect('rescued without the calibration', rescued,
               ['strictest rescued: 4 (before 1, fused 3): 11_7/11:fused 12_5/12:before 12_7/12:fused 12_8/12:fused'])

        r = run(paths, '--calibrate', paths['calibrate'])
        expect('exit with the calibration', (r.returncode, r.stderr), (0, ''))
        out = r.stdout
        rescued = [ln for ln in out.splitlines() if ln.startswith('strictest rescued')]
        expect('rescued by cause', rescued,
               ['strictest rescued: 4 (before 1, own 1, stored 1, offered 1): 11_7/11:own 12_5/12:before '
                '12_7/12:stored 12_8/12:offered'])
        # The top 1 by score. Without set 1: set 2's one fused impostor
        # correlates 10 (mean 10, spread 0 taken as 1), its impostors score
        # (4 - 2) / 2 + 0 = 1 and -1 + 0 (ended before: adds 0), threshold 1.
        # 11_7's best-scored template correlates 10: 0.5, rejected; 12_7 and
        # 12_8 (20) 10.5 and 11_5 (30) pass; 12_5 (-1) and the failed one are
        # rejected. Without set 2 (threshold 1 likewise): 21_5 and 22_5 pass,
        # the impostor (4, 10) scores 3 and passes.
        top1 = row(out, 'top 1')
        expect('top 1, held out', top1 and top1[2:], [three('37.5 % (3)'), three('1 (1.5)')])
        # Four templates at most: top 4 is 12_7's fourth (25).
        expect('top 4 row', bool(row(out, 'top 4')) and not row(out, 'top 5'), True)
        tables = row(out, 'the built tables, every stored template')
        # Scores: 11_5 8, 11_7 5, 12_7 5, 12_8 5, 21_5 7, 22_5 5, 12_5 0;
        # impostors 3, 0, 5, 0. Without set 1 the threshold is 5: only 11_5
        # passes. Without set 2 it is 3: 21_5, 22_5 and the impostor 5 pass.
        expect('the built tables', tables and tables[2:], [three('62.5 % (5)'), three('1 (1.5)')])

        # The larger drawn run against the plain transcription above: the
        # thresholds at FAR 1e-2 and 1e-3 admit some training impostors,
        # ties at the threshold are rejects, failed attempts rank lowest;
        # the passes expected at the training share, 10 and 1 of 1,080
        # (1 / 1,081 at the strictest point), of 3 x 540 held-out impostors.
        drawn = drawn_run()
        big = write(tmp, rows=drawn, corpus_fingers=sorted({r[1] for r in drawn}))
        r = run(big)
        expect('drawn run exit', (r.returncode, r.stderr), (0, ''))
        ngen = sum(1 for d in drawn if d[2] == 'genuine')
        for name, fused in (('project', False), ('project + single', True)):
            got = row(r.stdout, name)
            want = reference(drawn, fused)
            expect('drawn run, %s held out' % name, got and got[2:] and (
                [int(c.split('(')[1].rstrip(')')) for c in got[2].split(' / ')],
                [int(c.split(' ')[0]) for c in got[3].split(' / ')], got[3]),
                ([w[0] for w in want], [w[1] for w in want], ' / '.join(
                    '%d (%s)' % (w[1], e) for w, e in zip(want, ('15.0', '1.5', '1.5')))))
        # Nothing of the set left out is learned: its impostor attempts made
        # worse (every score lowered far) leave its own genuine rejects as
        # they were, for every rule (a rule fitted on the held-out rows or on
        # all of them would move).
        lowered = [d[:4] + ((0 if d[4] != '' else ''), d[5] - 500) + d[6:] if d[2] == 'impostor' and d[1][0] == '3'
                   else d for d in drawn]
        low = write(tmp, rows=lowered, corpus_fingers=sorted({r[1] for r in drawn}))
        for rule in ('project + single', 'logistic', 'fused only'):
            before, after = held_out_by_set(big, rule)['3'], held_out_by_set(low, rule)['3']
            expect('set 3 judged by the other sets only (%s)' % rule, after, before)
        expect('drawn run has genuine rejects to compare', ngen > 0 and any(held_out_by_set(big, 'logistic')['3']), True)

        # Bad input: named, nothing judged.
        cases = [
            (write(tmp, ridge_column='union_x'), [], 'lacks the column single'),
            (write(tmp, corpus_fingers=('11', '12', '21')), [], 'finger 22 is not in'),
            (write(tmp, rows=[a for a in ATTEMPTS if a[0][0] == '1']), [], 'too few attempts to learn on'),
            (write(tmp, rows=ATTEMPTS + [('21_6', '12', 'impostor', 'ok', 1, 10, None)]), [],
             'attempt 21_6 against finger 12 crosses sets 2 and 1'),
        ]
        paths = write(tmp)
        broken = dict(paths, attempts=os.path.join(tmp, 'missing.csv'))
        cases.append((broken, [], 'missing.csv: cannot be read'))

        def with_line(ridge_line, attempts_line):
            p = write(tmp)
            for name, line in (('ridge', ridge_line), ('attempts', attempts_line)):
                with open(p[name], 'a') as f:
                    f.write(line + '\n')
            return p
        # A column not a number; a line of fewer cells than its header.
        cases.append((with_line('11_8,11,genuine,nan,0', '11_8,11,genuine,ok,3,90'), [],
                      'attempt 11_8 against 11: cannot be read'))
        cases.append((with_line('11_9,11', '11_9,11,genuine,ok,3,90'), [], 'attempt 11_9 against 11: cannot be read'))
        calib = write(tmp)
        with open(calib['calibrate']) as f:
            lines = f.readlines()
        with open(calib['calibrate'], 'w') as f:
            f.writelines(lines[:2] + lines[3:])
        cases.append((calib, ['--calibrate', calib['calibrate']], 'not in'))
        # The calibration's correlations are the fused decision's, counted
        # beside the one the project's score took: not on fingers stored
        # without part 'R' (their run's summary.json beside the attempts).
        unfused = write(tmp)
        with open(os.path.join(os.path.dirname(unfused['attempts']), 'summary.json'), 'w') as f:
            f.write('{"chip": "0x0415", "ridge_part": "off"}')
        cases.append((unfused, ['--calibrate', unfused['calibrate']], 'stored without part R'))
        for p, extra, words in cases:
            r = run(p, *extra)
            if r.returncode != 1 or not r.stderr.startswith('fusion_folds.py: ') or words not in r.stderr or r.stdout:
                failures.append('bad input (%s): exit %d, stdout %r, stderr %r' % (
                    words, r.returncode, r.stdout[:60], r.stderr.strip()))

    for f in failures:
        print('FAIL ' + f)
    print('%d failures' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
