#!/usr/bin/python3
"""Rules of the fused decision weighed on one run of attempts (fp_calibrate
attempts: every attempt's normalised score, and for those whose candidate
reached the deepest stage each template's score and ridge correlation there).

  fused_rules.py --attempts ATTEMPTS.csv [--corpus DIR/corpus.csv] [--ridge RIDGE.csv] [--weights]

For each rule, the share of genuine attempts rejected at the threshold that
admits a share 1e-3 of the impostor attempts, and at the strictest point the
attempts measure (above every impostor attempt). A genuine attempt that
failed (status other than ok) is a reject; an attempt whose candidate did not
reach the deepest stage keeps its score (the earlier stages' decisions are
the same under every rule).

Rules read through the built tables (the normalised score as identification
reports it): "best template" (the correlation of the template of the best
stage score), "top k" (the best correlation of the k templates of highest
stage score; the tables as built, which were set on the built rule's
scores), and "all", each for every probe whatever its quality. An attempt
takes the earlier stages' score where that is higher: the file's score_1 is
the attempt verified again with one correlation (the earlier stages' score
or the fused one of the best template, whichever is higher), so a rule of k
templates scores max(score_1, level_k) on any build. The attempt's own
score is the build's rule, which the file's top column names per attempt
(the build's qmx.fusion.evidence_top, one for a probe rated poor); the
script says which that is and checks that the own score is that rule's
(where the file holds it: a build taking the best of more than three, as
0x0415's six, on a finger keeping more templates, is counted as not checked).
A file without score_1 (written before it had one) reads the attempt's own
score in its place, right only for a library built with one correlation
(qmx.fusion.evidence_top 1): on another, a rule of fewer templates than
the build's reads as the build's for every probe not rated poor.
A build that correlates after its first k templates (the file's after
column, the build's qmx.fusion.evidence_after) takes them in the order the
earlier stages ranked them, which the file's template columns (store
order) do not hold: its rules of the best, top 2 and top 3 read the
attempt verified again with one, two and three correlations (score_1,
score_2, score_3: identification's own, so that a probe rated poor keeps
one, as it would with the rule built), and "all" is every template compared
before the correlation, a bound the build does not take. Where the build
compares every template first, the rules read the levels as before (every
probe taking k) and the verified scores are checked against them.
Rules that are scores only (no tables: their ranking, a bound of what
tables set on them could give): the combined score and a correlation,
each normalised on the REAL impostor attempts that reach the deepest stage
(median, spread), weighted alike ("real z"); the same normalised on the
real impostors' template comparisons (the board fit's form on real data);
and the deepest stage's own normalised score in place of the combined score.
With --corpus, the impostor attempts are also restricted to the later
touches (role probe), as the measurement before the fusion decided took
them. With --ridge (fp_ridge_check --all-sets on the same folder: the best
correlation over every enrolment touch of the finger, not only those its
enrolment stored), the chain from that measurement's form to the best
template's rule, one difference at a time, on those impostor attempts: the
deepest stage's own level score (where the candidate reached it; the attempt's score
where it did not) and the correlation over every enrolment touch, each
normalised on the impostor attempts (mean, spread) and added; then the
attempts that end before the deepest stage rejected; then the correlation
over the stored templates only; then of the best one only; then the
combined score in place of the level score; then the built fusion and
tables (best template). Beside it the control: the attempt's own score (the
fused decision's level score) and that correlation, normalised and added
the same way (the re-fusion with no learning); then the attempts that
end before the deepest stage rejected, at the same normalisation; then the
combined score in place of the own score, the correlation over the stored
templates, the correlation the build took (each normalised on the impostor
attempts reaching the deepest stage); then the build's own score.
With --weights, the weight of the correlation against the combined score:
the combined score and a correlation, each normalised on the real impostor
attempts that reach the deepest stage (median, spread), the correlation
weighted w (WEIGHTS) and added, for the correlation the build took (the
best of its `top` templates of highest stage score, one for a probe rated
poor, ties in store order as the fit takes them; a build that correlates
after its first templates takes them in an order the file does not hold,
and so reads the best template's of every kept one instead, and says so) and for the best
of every kept template. The fit weighs the two alike on the board's
impostors' normalisation; these rows say whether another weight ranks the
real attempts better.
"""
import math
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from fp_tool_args import InputError, ToolParser, percent, read_csv, run  # noqa: E402


def rule_score(r, k):
    """The score of a fused attempt under the rule of the best correlation of
    k templates (1 to 3, or 'all'): for a build that correlates after its
    first templates the attempt verified again with k, else the higher of the
    one-correlation score and the rule's fused level."""
    if k != 'all' and r.get('after', 0) > 0:
        return r['score_%s' % k]
    return max(r['score_1'], r['level_%s' % k])


def verified_off(r, k):
    """Whether a build that compares every template first verified the
    attempt with k correlations otherwise than its levels say: the higher of
    score_1 and the level of k, or score_1 for a probe that may be rated poor
    (the build took one correlation: with the build's own one, every probe)."""
    s, s1 = r['score_%d' % k], r['score_1']
    return s != max(s1, r['level_%d' % k]) and not (r['top'] == 1 and s == s1)


def taken_score(r):
    """The attempt's score under the correlations the build took for it, or
    None where the file's columns do not hold that rule (a build taking the
    best of more than three correlations, of a finger keeping more)."""
    if 1 <= r['top'] <= 3:
        return rule_score(r, r['top'])
    return rule_score(r, 'all') if r['top'] >= r['n'] else None


# The correlation's weights in the rules of --weights; the combined score's
# is 1, so on the real impostors' normalisation 1 weighs the two alike.
WEIGHTS = (0.5, 0.75, 1, 1.5, 2, 3)


def taken_evidence(r):
    """The correlation a build that compares every template first took for
    the attempt: the best of its `top` templates of highest stage score
    (equal scores in store order, as the fit orders them)."""
    ranked = sorted(r['t'], key=lambda sc: -sc[0])
    return max(c for _, c in ranked[:max(r['top'], 1)])


def frr_at(genuine, impostor, far):
    ranked = sorted(impostor, reverse=True)
    k = int(math.floor(far * len(ranked)))
    threshold = ranked[k] if k < len(ranked) else -math.inf
    return 100.0 * sum(1 for g in genuine if g <= threshold) / len(genuine), sum(1 for g in genuine if g <= threshold)


def print_table(rules, genuine, impostor):
    """Each rule's FRR at FAR 1e-3 and above every impostor, as a table."""
    print('| rule | FRR at FAR 1e-3 | FRR above every impostor |')
    print('|---|---|---|')
    for name, f in rules:
        g = [f(r) if r['ok'] else -math.inf for r in genuine]
        i = [f(r) for r in impostor]
        a, na = frr_at(g, i, 1e-3)
        b, nb = frr_at(g, i, 0.0)
        print('| %s | %s (%d) | %s (%d) |' % (name, percent(a / 100), na, percent(b / 100), nb))


def read_rows(path):
    return read_csv(path)


def main():
    ap = ToolParser('fused_rules.py', __doc__, outputs=[
        ('stdout', 'a table per rule set: | rule | FRR at FAR 1e-3 | FRR above every impostor | (rates in percent, '
                   'rejects in brackets)')])
    ap.option('--attempts', required=True, help='fp_calibrate attempts\' attempts file of a three-correlation build')
    ap.option('--corpus', help='the cut\'s corpus.csv (each touch\'s role)')
    ap.option('--ridge', help='fp_ridge_check\'s scores of the same attempts (column single)')
    ap.flag('--weights', help='also the correlation weighted 0.5 to 3 against the combined score')
    args = ap.parse()
    try:
        rows = read_rows(args.attempts)
        corpus = read_rows(args.corpus) if args.corpus else []
        ridge_rows = read_rows(args.ridge) if args.ridge else []
        roles = {'%s_%s' % (r['finger'], r['impression']): r['role'] for r in corpus}
        ridge = {(r['probe'], r['finger']): float(r['single']) for r in ridge_rows}
        if rows and 'templates' not in rows[0]:
            raise KeyError('%s is not an attempts file of fp_calibrate attempts' % args.attempts)
    except KeyError as e:
        raise InputError('%s: no column %s' % (args.corpus if args.corpus else args.attempts, e)) from None
    except ValueError as e:
        raise InputError('%s' % e) from None
    if not rows:
        raise InputError('%s holds no attempts' % args.attempts)
    one_correlation = 'score_1' in rows[0]
    verified = ('after', 'score_2', 'score_3') if 'score_3' in rows[0] else ()
    try:
        for r in rows:
            r['genuine'] = r['kind'] == 'genuine'
            r['ok'] = r['status'] == 'ok'
            r['score'] = int(r['score']) if r['score'] not in ('', None) else -1
            r['fusedrow'] = r['n'] != ''
            if r['fusedrow']:
                t = [tuple(map(int, x.split(':'))) for x in r['templates'].split(';')]
                r['t'] = t
                for k in ('n', 'combined', 'stage_level', 'fused', 'evidence_1', 'level_1', 'evidence_2', 'level_2',
                          'evidence_3', 'level_3', 'evidence_all', 'level_all') + (('score_1', 'top') if one_correlation
                                                                                    else ()) + verified:
                    r[k] = int(r[k])
                if not one_correlation:
                    r['score_1'] = r['score']
    except (KeyError, ValueError) as e:
        raise InputError('%s has an attempt that cannot be read (%s)' % (args.attempts, e))
    fused = [r for r in rows if r['fusedrow']]
    after = max([r['after'] for r in fused if 'after' in r] or [0])
    print('%d attempts, %d reach the fused decision (%d genuine)' % (len(rows), len(fused),
                                                                     sum(1 for r in fused if r['genuine'])))
    if after == 0:
        mismatch = sum(1 for r in fused if r['score_1'] < r['level_1'])
        print('%d whose score is below the best template\'s level score (should be 0)' % mismatch)
        if verified:
            off = sum(1 for r in fused for k in (1, 2, 3) if verified_off(r, k))
            print('%d verified scores of the top 1, 2 or 3 that are not max(score_1, their level), nor score_1 for a '
                  'probe rated poor (should be 0)' % off)
        first = ''
    else:
        print('the build correlates after its first %d templates, ranked by the earlier stages: the best, top 2 '
              'and top 3 read the attempts verified again (a probe rated poor keeping one); "all kept" compares every '
              'template first' % after)
        first = ' of the first %d' % after
    built_rule = None
    if one_correlation and fused:
        top = max(r['top'] for r in fused)
        poor = sum(1 for r in fused if r['top'] < top)
        built_rule = 'built: the attempt\'s own score (top %d, one for a probe rated poor)' % top
        taken = [(r, taken_score(r)) for r in fused]
        off = sum(1 for r, t in taken if t is not None and r['score'] != t)
        unchecked = sum(1 for _, t in taken if t is None)
        print('the build\'s rule: the best correlation of the top %d templates, one for a probe rated poor (%d of '
              'the fused attempts); %d whose own score is not that rule\'s (should be 0)%s' % (
                  top, poor, off, '' if unchecked == 0 else
                  '; %d not checked: the file holds the top 1, 2, 3 and every template, not the top %d of a finger '
                  'keeping more' % (unchecked, top)))
    else:
        print('no score_1 column: every rule reads the attempt\'s own score, right only on a build with one '
              'correlation (qmx.fusion.evidence_top 1)')
    imp_fused = [r for r in fused if not r['genuine']]

    def norm(values):
        return statistics.median(values), statistics.pstdev(values) or 1.0

    zc = norm([r['combined'] for r in imp_fused])
    zs = norm([r['stage_level'] for r in imp_fused])
    ze = {k: norm([r['evidence_' + k] for r in imp_fused]) for k in ('1', '2', '3', 'all')}
    tc = norm([s for r in imp_fused for s, _ in r['t']])
    te = norm([e for r in imp_fused for _, e in r['t']])
    print('real impostors reaching the fused decision: combined median %.0f spread %.0f; correlation (best '
          'template) median %.0f spread %.0f; template comparisons: score %.0f / %.0f, correlation %.0f / %.0f' % (
              zc[0], zc[1], ze['1'][0], ze['1'][1], tc[0], tc[1], te[0], te[1]))

    def table_rule(k):
        return lambda r: rule_score(r, k) if r['fusedrow'] else r['score']

    def z_rule(first, fnorm, k, enorm, weight=1):
        return lambda r: ((r[first] - fnorm[0]) / fnorm[1] + weight * (r['evidence_' + k] - enorm[0]) / enorm[1]
                          if r['fusedrow'] else -math.inf)

    rules = [('best template%s (built tables)' % first, table_rule('1')),
             ('top 2%s (built tables)' % first, table_rule('2')), ('top 3%s (built tables)' % first, table_rule('3')),
             ('all kept%s (built tables)' % (', compared first' if after else ''), table_rule('all'))]
    if built_rule:
        rules.insert(0, (built_rule, lambda r: r['score']))
    for k, name in (('1', 'best'), ('2', 'top 2'), ('3', 'top 3'), ('all', 'all kept')):
        rules.append(('combined + corr. %s, real z (candidates)' % name, z_rule('combined', zc, k, ze[k])))
    for k, name in (('1', 'best'), ('3', 'top 3')):
        rules.append(('combined + corr. %s, real z (template comparisons)' % name, z_rule('combined', tc, k, te)))
    for k, name in (('1', 'best'), ('3', 'top 3')):
        rules.append(('stage level score + corr. %s, real z' % name, z_rule('stage_level', zs, k, ze[k])))
    # The build's own correlation where the file holds it, else the best
    # template's.
    own = after == 0 and one_correlation
    for r in fused:
        r['evidence_taken'] = taken_evidence(r) if own else r['evidence_1']
    taken_name = 'the build\'s (top %d, one for a probe rated poor)' % max([r['top'] for r in fused] or [1]) if own \
        else 'best template (the build\'s is not in the file)'
    if args.weights:
        ze['taken'] = norm([r['evidence_taken'] for r in imp_fused])
        for k, name in (('taken', taken_name), ('all', 'all kept')):
            for w in WEIGHTS:
                rules.append(('combined + %g x corr. %s, real z' % (w, name), z_rule('combined', zc, k, ze[k], w)))
    rules.append(('fused decision only: best template (others rejected)',
                  lambda r: rule_score(r, '1') if r['fusedrow'] else -math.inf))
    sets = [('all impostor attempts', lambda r: True)]
    if roles:
        sets.append(('impostor probes of role probe', lambda r: roles.get(r['probe']) == 'probe'))
    genuine = [r for r in rows if r['genuine']]
    if args.ridge:
        keep = sets[-1][1]
        common = [r for r in rows if (r['probe'], r['finger']) in ridge and (r['genuine'] or keep(r))]
        for r in common:
            r['single'] = ridge[(r['probe'], r['finger'])]
            r['project'] = r['stage_level'] if r['fusedrow'] else r['score']
        cg = [r for r in common if r['genuine']]
        ci = [r for r in common if not r['genuine']]

        def mz(name, among):
            v = [r[name] for r in among]
            return statistics.mean(v), statistics.pstdev(v) or 1.0

        def zsum(a, b, among, fused_only):
            na, nb = mz(a, among), mz(b, among)
            return lambda r: (-math.inf if fused_only and not r['fusedrow'] else
                              (r[a] - na[0]) / na[1] + (r[b] - nb[0]) / nb[1])

        fi = [r for r in ci if r['fusedrow']]
        chain = [
            ('level score + correlation over every enrolment touch (the measured form)',
             zsum('project', 'single', ci, False)),
            ('... attempts ending before the deepest stage rejected', zsum('project', 'single', fi, True)),
            ('... correlation over the stored templates', zsum('project', 'evidence_all', fi, True)),
            ('... correlation of the best template only', zsum('project', 'evidence_1', fi, True)),
            ('... combined score in place of the level score', zsum('combined', 'evidence_1', fi, True)),
            ('... the fusion and tables (best template)', table_rule('1')),
        ]
        print('\nthe chain (attempts in both files): %d genuine, %d impostor attempts' % (len(cg), len(ci)))
        print_table(chain, cg, ci)
        # The attempt's own score (the fused decision's, on the level scale)
        # fused once more with the correlation over every enrolment touch,
        # and back to the build one difference at a time; the first two
        # normalised as the first row (so the second only rejects more).
        for r in common:
            r['own'] = r['score']
        own_z = zsum('own', 'single', ci, False)
        control = [
            ('the attempt\'s own score + correlation over every enrolment touch (the control)', own_z),
            ('... attempts ending before the deepest stage rejected',
             lambda r: own_z(r) if r['fusedrow'] else -math.inf),
            ('... combined score in place of the own score', zsum('combined', 'single', fi, True)),
            ('... correlation over the stored templates', zsum('combined', 'evidence_all', fi, True)),
            ('... correlation %s' % taken_name, zsum('combined', 'evidence_taken', fi, True)),
            ('the attempt\'s own score (the build)', lambda r: r['score']),
        ]
        print('\nthe control (attempts in both files): %d genuine, %d impostor attempts' % (len(cg), len(ci)))
        print_table(control, cg, ci)
    for title, keep in sets:
        impostor = [r for r in rows if not r['genuine'] and keep(r)]
        print('\n%s: %d genuine, %d impostor attempts' % (title, len(genuine), len(impostor)))
        print_table(rules, genuine, impostor)


if __name__ == '__main__':
    sys.exit(run('fused_rules.py', main))
