#!/usr/bin/python3
"""The project's score fused with a ridge correlation column, its rule
learned on all print sets but one and judged on the one left out (each set
in turn), beside the same rule learned and judged on every attempt.

  fusion_folds.py --attempts EVAL/attempts.csv --ridge RIDGE.csv --corpus DIR/corpus.csv
                  [--column single] [--calibrate ATTEMPTS.csv] [--summary EVAL/summary.json]

EVAL is fp_eval's run of the cut, RIDGE fp_ridge_check's scores of the same
attempts, DIR the cut (its corpus.csv gives each finger's print set; the
attempts judged are those found in both files: with fp_ridge_check's own
list, each set's probes against the set's own fingers; an attempt across two
sets is refused). Rules:

  project         fp_eval's score;
  COLUMN alone    the ridge file's column (default single);
  project + COLUMN  the two with equal weights, each minus the mean of the
                  impostor attempts over their spread (poc_check.py report
                  and ridge_fusion.py fuse so);
  logistic        a fit of the two so normalised, the classes weighed alike
                  (pose_agreement.py's fit, the ridge poc_check.py uses).

A rule's normalisation, fit and thresholds are learned on the attempts of
the training sets only: the threshold at FAR F admits floor(F n) of the n
training impostor attempts (F = 1e-2, 1e-3), the strictest one lies at the
highest. Applied to the held-out set's attempts, the rejected genuine
attempts are pooled over the folds, and the held-out impostor attempts
that pass are counted against those expected at the training share (k / n,
or 1 / (n + 1) at the strictest). In-sample is the same rule learned and
judged on every attempt (the figures poc_check.py report gives). An
attempt that failed (status other than ok) is rejected by every rule.

With --calibrate (fp_calibrate attempts on the same cut: the correlations
of the stored templates where the candidate reached the fused decision),
rules between the project alone and project + COLUMN, each adding one
correlation counted once more beside the project's score, where the
attempt reached the fused decision (elsewhere it adds 0, the training
impostors' mean; normalised on the training impostors that reached it):
the build's own correlation (one for a probe rated poor; not for a build
that correlates after its first templates, whose order the file does not
hold), the best of the 3 templates of highest deepest-stage score, the best
of every stored template, COLUMN. The last row, project + COLUMN, adds the
attempts that ended before the fused decision.

The genuine attempts project + COLUMN accepts and the project rejects
(rescued) and the reverse (lost), held out, at FAR 1e-3 and at the
strictest point, each with where its evidence comes from: "before" the
attempt ended before the fused decision (a stage's reject; without
--calibrate, a project score of 0, and every other attempt is "fused"),
and with --calibrate "own" COLUMN is
no higher than the correlation the project already took (for a build that
correlates after its first templates, the best of the top 3 by score),
"stored" no higher than the best stored template's, "offered" higher than
every stored template's at the project's pose (a touch the enrolment was
offered but did not store, or the ridge file's other pose).

With --calibrate, also the project + the best correlation of its k
templates of highest deepest-stage score for every k (as the rules above:
how many correlations a gain needs), and the built tables fed every stored
template's correlation (fp_calibrate's level_all, no second score).

The project's score. Every shipped chip decides at its deepest stage on
the stage's score fused with the ridge correlation, for fingers stored
with part 'R' (fp_eval's default): the rules above count COLUMN once more
beside the correlation the project already took, as
docs/log/2026-12-14-accuracy-record.md's "The ridge correlation over every
offered template, held out" measured them. The line below the counts
says which the run's score is, read from
its summary.json (--summary, else the one beside the attempts file;
project_score.py, as real_folds.py judges a run): on a run of fp_eval
--ridge-part off (fingers without the part, decided without the fusion)
project + COLUMN is the correlation added to a score that holds none. The
--calibrate rules add the correlations of the fused decision
(fp_calibrate attempts: the chip's default, with the part) to the
project's: a run without the part is refused with them.
"""
import argparse
import csv
import math
import sys

import project_score
from pose_agreement import logistic
from pose_rescue import Parser
from set_folds import attempt_set, by_set, finger_sets, impostor_norms, judged

FARS = (1e-2, 1e-3, 0.0)
# poc_check.py's ridge on the logistic fit's weights.
RIDGE = 10.0
CAUSES = ('before', 'own', 'stored', 'offered', 'fused')


def read_csv(path, needed):
    try:
        with open(path, newline='') as f:
            reader = csv.DictReader(f)
            missing = [c for c in needed if c not in (reader.fieldnames or [])]
            if missing:
                raise ValueError('%s lacks the column%s %s' % (path, 's' if len(missing) > 1 else '',
                                                                ', '.join(missing)))
            return list(reader)
    except OSError as e:
        raise ValueError('%s: cannot be read (%s)' % (path, e.strerror or e))


def read_rows(args):
    """The attempts found in the attempts and ridge files: genuine, ok, the
    project's score, the column, the finger's set; with --calibrate whether
    it reached the fused decision and its correlations there."""
    attempts = read_csv(args.attempts, ('probe', 'finger', 'kind', 'status', 'score'))
    ridge = {(r['probe'], r['finger']): r for r in read_csv(args.ridge, ('probe', 'finger', args.column))}
    sets = finger_sets(args.corpus)
    calib = None
    if args.calibrate:
        calib = {(r['probe'], r['finger']): r for r in read_csv(
            args.calibrate, ('probe', 'finger', 'n', 'evidence_3', 'evidence_all', 'templates', 'top', 'after',
                             'score_1', 'level_all'))}
    rows = []
    for a in attempts:
        key = (a['probe'], a['finger'])
        if key not in ridge:
            continue
        where = '%s, attempt %s against %s' % (args.attempts, a['probe'], a['finger'])
        try:
            given = attempt_set(sets, args.corpus, a['probe'], a['finger'])
        except ValueError as e:
            raise ValueError('%s: %s' % (where, e))
        try:
            r = {'probe': a['probe'], 'finger': a['finger'], 'genuine': a['kind'] == 'genuine',
                 'ok': a['status'] == 'ok', 'project': float(a['score']) if a['score'] else 0.0,
                 'column': float(ridge[key][args.column]), 'set': given}
            if not all(math.isfinite(r[n]) for n in ('project', 'column')):
                raise ValueError('not a finite number')
            r['fused'] = r['project'] > 0
            if calib is not None:
                c = calib.get(key)
                if c is None:
                    raise ValueError('not in %s' % args.calibrate)
                r['fused'] = c['n'] != ''
                if r['fused']:
                    top, after = int(c['top']), int(c['after'])
                    r['own'] = float(c['evidence_%d' % top]) if after == 0 and 1 <= top <= 3 else None
                    r['top3'] = float(c['evidence_3'])
                    r['stored'] = float(c['evidence_all'])
                    # Each stored template's (score, correlation), by score.
                    r['templates'] = sorted((tuple(int(v) for v in t.split(':')) for t in c['templates'].split(';')),
                                            key=lambda t: -t[0])
                    if any(len(t) != 2 for t in r['templates']):
                        raise ValueError('a template is not score:correlation')
                    for k in range(1, len(r['templates']) + 1):
                        r['top_%d' % k] = float(max(e for _, e in r['templates'][:k]))
                    # The built tables with every stored template's correlation.
                    r['tables_all'] = float(max(int(c['score_1']), int(c['level_all'])))
        except (ValueError, KeyError, TypeError) as e:
            # TypeError: a line of fewer cells than the header (csv gives None).
            raise ValueError('%s: cannot be read (%s)' % (where, e))
        rows.append(r)
    return rows


def verified_impostors(rows):
    return [r for r in rows if not r['genuine'] and r['ok']]


def alone(name):
    return lambda train: (lambda r: r[name] if r['ok'] else -math.inf)


def zsum():
    """project + column, each normalised on the training impostors."""
    def fit(train):
        n = impostor_norms(train, ('project', 'column'))
        p, c = n['project'], n['column']
        return lambda r: (r['project'] - p[0]) / p[1] + (r['column'] - c[0]) / c[1] if r['ok'] else -math.inf
    return fit


def zsum_fused(name):
    """project + a correlation counted where the attempt reached the fused
    decision (0 elsewhere), normalised on the training impostors that did."""
    def fit(train):
        p = impostor_norms(train, ('project',))['project']
        c = impostor_norms([r for r in train if r['fused'] and r.get(name) is not None], (name,))[name]

        def score(r):
            if not r['ok']:
                return -math.inf
            extra = (r[name] - c[0]) / c[1] if r['fused'] and r.get(name) is not None else 0.0
            return (r['project'] - p[0]) / p[1] + extra
        return score
    return fit


def logistic_rule():
    def fit(train):
        n = impostor_norms(train, ('project', 'column'))
        p, c = n['project'], n['column']
        vec = lambda r: [(r['project'] - p[0]) / p[1], (r['column'] - c[0]) / c[1]]
        fitted = [r for r in train if r['ok']]
        w = logistic([vec(r) for r in fitted], [1 if r['genuine'] else 0 for r in fitted], ridge=RIDGE)
        return lambda r: sum(a * b for a, b in zip(w, vec(r) + [1.0])) if r['ok'] else -math.inf
    return fit


def judge(fit, train, test):
    """Per FAR: the rejected genuine attempts of test (their rows), the
    impostor attempts of test that pass, and those expected to: the
    training share k / n (1 / (n + 1) at the strictest point) of test's."""
    return [(rejected, len(passed), expected_share(far, n) * sum(1 for r in test if not r['genuine']))
            for far, (rejected, passed, n) in zip(FARS, judged(fit(train), train, test, FARS))]


def expected_share(far, n):
    k = int(math.floor(far * n))
    return k / n if k else 1.0 / (n + 1)


def held_out(fit, rows, sets):
    """Per FAR: the rejected genuine rows, passes and expected passes pooled
    over the folds; and per set the same."""
    per_set = {}
    for s, res in by_set(rows, fit, FARS).items():
        test = sum(1 for r in rows if r['set'] == s and not r['genuine'])
        per_set[s] = [(rejected, len(passed), expected_share(far, n) * test)
                      for far, (rejected, passed, n) in zip(FARS, res)]
    pooled = [([], 0, 0.0) for _ in FARS]
    for s in sets:
        pooled = [(a[0] + b[0], a[1] + b[1], a[2] + b[2]) for a, b in zip(pooled, per_set[s])]
    return pooled, per_set


def cause(r):
    """Where the column's evidence for a rescued or lost attempt comes from."""
    if not r['fused']:
        return 'before'
    if 'stored' not in r:
        return 'fused'
    own = r['own'] if r['own'] is not None else r['top3']
    if r['column'] <= own:
        return 'own'
    if r['column'] <= r['stored']:
        return 'stored'
    return 'offered'


def pct(n, total):
    return '%.1f %% (%d)' % (100.0 * n / total, n)


def main():
    ap = Parser(prog='fusion_folds.py', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--attempts', required=True)
    ap.add_argument('--ridge', required=True)
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--column', default='single')
    ap.add_argument('--calibrate')
    ap.add_argument('--summary')
    args = ap.parse_args()
    try:
        rows = read_rows(args)
        fused, kind = project_score.kind(args.attempts, args.summary)
    except ValueError as e:
        sys.exit('fusion_folds.py: %s' % e)
    if args.calibrate and fused is project_score.NOT_FUSED:
        sys.exit('fusion_folds.py: %s: the project\'s score is %s, where --calibrate\'s rules count the fused '
                 'decision\'s correlations (fp_calibrate attempts: fingers with part R) once more beside the one '
                 'the project\'s score took: give the attempts of an fp_eval run without --ridge-part off (the '
                 'chip\'s default), or leave out --calibrate' % (args.attempts, kind))
    sets = sorted({r['set'] for r in rows})
    genuine = [r for r in rows if r['genuine']]
    for s in sets:
        train = [r for r in rows if r['set'] != s]
        if not any(r['genuine'] for r in train) or len(verified_impostors(train)) < 2:
            sys.exit('fusion_folds.py: too few attempts to learn on without set %s (%d sets: %s)' % (
                s, len(sets), ', '.join(sets) or 'none'))
    if len(sets) < 2 or not genuine:
        sys.exit('fusion_folds.py: too few attempts or sets in common')
    col = args.column
    fused_only = [('project + %s where the attempt reached the fused decision' % col, zsum_fused('column'))]
    rules = [('project', alone('project')), ('%s alone' % col, alone('column'))]
    if args.calibrate:
        if any(r['fused'] and r['own'] is not None for r in rows):
            rules.append(('project + its own correlation', zsum_fused('own')))
        rules += [('project + the best of the top 3 templates\' correlations', zsum_fused('top3')),
                  ('project + the best of every stored template\'s', zsum_fused('stored'))] + fused_only
    rules += [('project + %s' % col, zsum()), ('logistic of project, %s' % col, logistic_rule())]
    print('%d genuine, %d impostor attempts over the sets %s; held out: each set judged by the rule learned on the '
          'others' % (len(genuine), len(rows) - len(genuine), ', '.join(sets)))
    print(project_score.line(kind))
    print('| rule | in-sample FRR at FAR 1e-2 / 1e-3 / strictest | held-out FRR at FAR 1e-2 / 1e-3 / strictest | '
          'held-out impostor passes (expected) |')
    print('|---|---|---|---|')
    results = {}
    for name, fit in rules:
        inside = judge(fit, rows, rows)
        pooled, per_set = held_out(fit, rows, sets)
        results[name] = (pooled, per_set)
        print('| %s | %s | %s | %s |' % (
            name, ' / '.join(pct(len(x[0]), len(genuine)) for x in inside),
            ' / '.join(pct(len(x[0]), len(genuine)) for x in pooled),
            ' / '.join('%d (%.1f)' % (x[1], x[2]) for x in pooled)))
    if args.calibrate:
        most = max(len(r['templates']) for r in rows if r['fused'])
        print('\nthe project + the best correlation of its k templates of highest deepest-stage score (as above, '
              'where the attempt reached the fused decision), and the built tables fed every stored template\'s:')
        print('| rule | in-sample FRR at FAR 1e-2 / 1e-3 / strictest | held-out FRR at FAR 1e-2 / 1e-3 / strictest | '
              'held-out impostor passes (expected) |')
        print('|---|---|---|---|')
        sweep = [('top %d' % k, zsum_fused('top_%d' % k)) for k in range(1, most + 1)]
        for r in rows:
            r.setdefault('tables_all', r['project'])
            if r['fused']:
                # A finger of fewer templates: its best over them all.
                for k in range(len(r['templates']) + 1, most + 1):
                    r['top_%d' % k] = r['stored']
        sweep.append(('the built tables, every stored template', alone('tables_all')))
        for name, fit in sweep:
            inside = judge(fit, rows, rows)
            pooled, _ = held_out(fit, rows, sets)
            print('| %s | %s | %s | %s |' % (
                name, ' / '.join(pct(len(x[0]), len(genuine)) for x in inside),
                ' / '.join(pct(len(x[0]), len(genuine)) for x in pooled),
                ' / '.join('%d (%.1f)' % (x[1], x[2]) for x in pooled)))
    fused_name = 'project + %s' % col
    print('\nper held-out set (rejected genuine of the set; impostor passes), project / %s:' % fused_name)
    print('| set | genuine | impostor | FAR 1e-2 | FAR 1e-3 | strictest |')
    print('|---|---|---|---|---|---|')
    for s in sets:
        cells = []
        for i in range(len(FARS)):
            p, f = results['project'][1][s][i], results[fused_name][1][s][i]
            cells.append('%d / %d; %d / %d' % (len(p[0]), len(f[0]), p[1], f[1]))
        print('| %s | %d | %d | %s |' % (s, sum(1 for r in genuine if r['set'] == s),
                                         sum(1 for r in rows if not r['genuine'] and r['set'] == s),
                                         ' | '.join(cells)))
    print('\nheld out, %s against project: genuine attempts rescued and lost, by where the evidence comes from' %
          fused_name)
    for i, far in enumerate(FARS):
        if far == 1e-2:
            continue
        before = {(r['probe'], r['finger']) for r in results['project'][0][i][0]}
        after = {(r['probe'], r['finger']) for r in results[fused_name][0][i][0]}
        byk = {(r['probe'], r['finger']): r for r in genuine}
        for label, keys in (('rescued', sorted(before - after)), ('lost', sorted(after - before))):
            counts = {c: 0 for c in CAUSES}
            for k in keys:
                counts[cause(byk[k])] += 1
            print('%s %s: %d (%s): %s' % (
                'FAR 1e-3' if far else 'strictest', label, len(keys),
                ', '.join('%s %d' % (c, n) for c, n in counts.items() if n) or 'none',
                ' '.join('%s/%s:%s' % (k[0], k[1], cause(byk[k])) for k in keys)))


if __name__ == '__main__':
    sys.exit(main())
