#!/usr/bin/python3
"""Whether a probe's matches to a finger's templates agree on where it lies
on the finger, weighed as evidence on one run of attempts (fp_calibrate
attempts --places).

  pose_agreement.py --attempts ATTEMPTS.csv --places PLACES.csv [--corpus CORPUS.csv]
                    [--pose deepest|before] [--top K] [--radius R] [--angle A] [--grid]

Each compared template's match after its stored alignment places the probe
in its group's frame (the probe's centre in sensor pixels, its turn in
degrees). A genuine probe's right matches put it at one spot of the finger;
an impostor's fall anywhere. Among the K templates of highest stage score
(default 5; 0 for all) only templates stored with a place in a group count,
and two agree where they share the group and their places lie within R
pixels (default 12) and A degrees (default 15). The features:

  agree        how many of the K agree with the best one (it included)
  cluster      the most of the K that agree with one of them
  cluster_sum  the stage scores of that cluster summed (the cluster of the
               highest sum)
  cluster_corr the correlations of that cluster summed

For the shipped score alone (the attempt's own normalised score), each
feature alone, and each fused with the shipped score (equal weights, each
normalised on the impostor attempts that reach the fused decision: median,
spread), the share of genuine attempts rejected at the threshold that admits
a share 1e-3 of the impostor attempts and at the strictest point (above
every impostor attempt). A genuine attempt that failed is a reject; a rule
that needs the places rejects every attempt that does not reach the fused
decision (the shipped score keeps its own, and is also given so). With
--corpus, also a logistic fit of the shipped score and the agreement
features, cross-validated over the print sets: each set's attempts (by the
enrolled finger) are scored by a fit on the attempts among the other sets'
fingers only, and the held-out scores are pooled. --grid prints the fused
rules of cluster, cluster_sum and cluster_corr over top, radius
and angle. The poses: the deepest
stage's own (what identification carries) or the stage before it's (the
one the correlation starts from on 64 x 150).
"""
import argparse
import csv
import math
import statistics
import sys

from pose_rescue import Parser, frr_at, read_attempts_beside

FEATURES = ('agree', 'cluster', 'cluster_sum', 'cluster_corr')


def read_places(cells):
    """The templates of a places line: (score, correlation, group, linked,
    place before, place deepest), a place (x, y, angle) or None."""
    out = []
    for cell in cells.split(';'):
        f = cell.split(':')
        if len(f) != 10:
            raise ValueError('a template cell of %d fields, not 10: %r' % (len(f), cell))
        places = []
        for at in (4, 7):
            places.append(None if f[at] == '' else (float(f[at]), float(f[at + 1]), float(f[at + 2])))
        out.append((int(f[0]), int(f[1]), int(f[2]), f[3] == '1', places[0], places[1]))
    return out


def close(p, q, radius, angle):
    turn = abs(p[2] - q[2]) % 360.0
    return math.hypot(p[0] - q[0], p[1] - q[1]) <= radius and min(turn, 360.0 - turn) <= angle


def agreement(templates, pose, top, radius, angle):
    """The features of one attempt's templates (see the module's text)."""
    at = 5 if pose == 'deepest' else 4
    order = sorted(range(len(templates)), key=lambda i: -templates[i][0])  # stable: store order among equals
    if top > 0:
        order = order[:top]
    placed = [templates[i] for i in order if templates[i][3] and templates[i][at] is not None]
    best = templates[order[0]] if order else None
    if not placed:
        return dict(agree=0, cluster=0, cluster_sum=0, cluster_corr=0)
    clusters = []
    for t in placed:
        members = [u for u in placed if u[2] == t[2] and close(t[at], u[at], radius, angle)]
        clusters.append(members)
    agree = 0
    if best is not None and best[3] and best[at] is not None:
        agree = len([u for u in placed if u[2] == best[2] and close(best[at], u[at], radius, angle)])
    top_sum = max(clusters, key=lambda m: (sum(u[0] for u in m), len(m)))
    return dict(agree=agree, cluster=max(len(m) for m in clusters), cluster_sum=sum(u[0] for u in top_sum),
                cluster_corr=sum(u[1] for u in top_sum))


def histogram(values):
    """'value: count' for each value, in order."""
    counts = {}
    for v in values:
        counts[v] = counts.get(v, 0) + 1
    return ', '.join('%s: %d' % (v, counts[v]) for v in sorted(counts)) or 'none'


def norm(values):
    return statistics.median(values), statistics.pstdev(values) or 1.0


def separation(rows, rule):
    genuine = [rule(r) if r['ok'] else -math.inf for r in rows if r['genuine']]
    impostor = [rule(r) for r in rows if not r['genuine']]
    a, na, _ = frr_at(genuine, impostor, 1e-3)
    b, nb, _ = frr_at(genuine, impostor, 0.0)
    return a, na, b, nb


def logistic(xs, ys, ridge=1e-3, steps=30):
    """Weights (intercept last) of a logistic fit by Newton's steps, the two
    classes weighted alike, with a small ridge on the weights."""
    d = len(xs[0]) + 1
    w = [0.0] * d
    npos = sum(ys) or 1
    nneg = (len(ys) - sum(ys)) or 1
    cw = {1: len(ys) / (2.0 * npos), 0: len(ys) / (2.0 * nneg)}
    for _ in range(steps):
        g = [0.0] * d
        h = [[0.0] * d for _ in range(d)]
        for x, y in zip(xs, ys):
            v = list(x) + [1.0]
            z = sum(a * b for a, b in zip(w, v))
            p = 1.0 / (1.0 + math.exp(-max(-30.0, min(30.0, z))))
            c = cw[y]
            for i in range(d):
                g[i] += c * (p - y) * v[i]
                for j in range(d):
                    h[i][j] += c * p * (1 - p) * v[i] * v[j]
        for i in range(d - 1):
            g[i] += ridge * w[i]
            h[i][i] += ridge
        step = solve(h, g)
        w = [a - b for a, b in zip(w, step)]
        if max(abs(s) for s in step) < 1e-9:
            break
    return w


def solve(a, b):
    """a x = b by Gauss-Jordan elimination with partial pivoting."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        if abs(m[c][c]) < 1e-12:
            continue
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [x - f * y for x, y in zip(m[r], m[c])]
    return [m[i][n] / m[i][i] if abs(m[i][i]) >= 1e-12 else 0.0 for i in range(n)]


def main():
    ap = Parser(prog='pose_agreement.py', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--attempts', required=True)
    ap.add_argument('--places', required=True)
    ap.add_argument('--corpus')
    ap.add_argument('--pose', choices=('deepest', 'before'), default='deepest')
    ap.add_argument('--top', type=int, default=5)
    ap.add_argument('--radius', type=float, default=12.0)
    ap.add_argument('--angle', type=float, default=15.0)
    ap.add_argument('--grid', action='store_true')
    args = ap.parse_args()
    if args.top < 0 or args.radius <= 0 or args.angle <= 0:
        ap.error('--top is 0 or more, --radius and --angle above 0')
    rows, places = read_attempts_beside('pose_agreement.py', args.attempts, args.places)
    sets = {}
    if args.corpus:
        try:
            with open(args.corpus, newline='') as f:
                sets = {r['finger']: r['set'] for r in csv.DictReader(f)}
        except OSError as e:
            sys.exit('pose_agreement.py: %s' % e)
    for r in rows:
        p = places.get((r['probe'], r['finger']))
        r['t'] = read_places(p['templates']) if p is not None and p['templates'] else None
    fused = [r for r in rows if r['t']]
    print('%d attempts (%d genuine), %d reach the fused decision (%d genuine)' % (
        len(rows), sum(1 for r in rows if r['genuine']), len(fused), sum(1 for r in fused if r['genuine'])))

    # How often the templates share a frame.
    templates = [t for r in fused for t in r['t']]
    linked = sum(1 for t in templates if t[3])
    at = 5 if args.pose == 'deepest' else 4
    posed = sum(1 for t in templates if t[at] is not None)
    print('compared templates: %d, %d (%.1f %%) stored with a place in a group, %d (%.1f %%) with a %s pose' % (
        len(templates), linked, 100.0 * linked / max(1, len(templates)), posed, 100.0 * posed / max(1, len(templates)),
        args.pose))
    for kind in ('genuine', 'impostor'):
        among = [r for r in fused if r['kind'] == kind]
        groups = [len({t[2] for t in r['t'] if t[3]}) for r in among]
        best_alone = 0
        for r in among:
            best = max(range(len(r['t'])), key=lambda i: (r['t'][i][0], -i))
            g = r['t'][best]
            if not g[3] or sum(1 for t in r['t'] if t[3] and t[2] == g[2]) < 2:
                best_alone += 1
        print('  %s: %d attempts; groups among a finger\'s compared templates: median %g, most %g; the best '
              'template shares no frame with another compared one in %d (%.1f %%)' % (
                  kind, len(among), statistics.median(groups) if groups else 0, max(groups) if groups else 0,
                  best_alone, 100.0 * best_alone / max(1, len(among))))

    def features(r, top, radius, angle):
        return agreement(r['t'], args.pose, top, radius, angle)

    for r in fused:
        r.update(features(r, args.top, args.radius, args.angle))
    imp = [r for r in fused if not r['genuine']]
    zn = {k: norm([r[k] for r in imp]) for k in ('score',) + FEATURES}

    def z(r, k):
        return (r[k] - zn[k][0]) / zn[k][1]

    def only_fused(f):
        return lambda r: f(r) if r['t'] else -math.inf

    for kind in ('genuine', 'impostor'):
        among = [r for r in fused if r['kind'] == kind]
        print('  %s: %s' % (kind, ', '.join('%s median %s (mean %.2f)' % (
            k, statistics.median([r[k] for r in among]), statistics.mean([r[k] for r in among])) for k in FEATURES)))
    # Where the shipped score's misses lie: what agreement could rescue.
    shipped = sorted((r['score'] for r in rows if not r['genuine']), reverse=True)
    for name, threshold in (('FAR 1e-3', shipped[int(math.floor(1e-3 * len(shipped)))] if shipped else 0),
                            ('the strictest point', shipped[0] if shipped else 0)):
        missed = [r for r in rows if r['genuine'] and not (r['ok'] and r['score'] > threshold)]
        print('  genuine attempts the shipped score rejects at %s: %d, %d not at the fused decision; cluster of the '
              'rest: %s' % (name, len(missed), sum(1 for r in missed if not r['t']), histogram(
                  [r['cluster'] for r in missed if r['t']])))
    ranked = sorted(imp, key=lambda r: -r['score'])
    print('  cluster of the impostor attempts at the fused decision: %s; of their 1 %% of highest shipped score: %s' % (
        histogram([r['cluster'] for r in imp]), histogram([r['cluster'] for r in ranked[:max(1, len(ranked) // 100)]])))
    print('  cluster of the genuine attempts at the fused decision: %s' % histogram(
        [r['cluster'] for r in fused if r['genuine']]))
    print('\npose %s, top %s, within %g pixels and %g degrees; impostor normalisation: %s' % (
        args.pose, args.top or 'all', args.radius, args.angle,
        ', '.join('%s %.0f / %.1f' % (k, zn[k][0], zn[k][1]) for k in ('score',) + FEATURES)))
    rules = [('shipped score', lambda r: r['score']),
             ('shipped score, fused decision only', only_fused(lambda r: r['score']))]
    for k in FEATURES:
        rules.append(('%s alone' % k, only_fused(lambda r, k=k: r[k] + 1e-6 * r['score'])))
    for k in FEATURES:
        rules.append(('shipped + %s (real z)' % k, only_fused(lambda r, k=k: z(r, k) + z(r, 'score'))))
    print('| rule | FRR at FAR 1e-3 | FRR at the strictest point |')
    print('|---|---|---|')
    for name, f in rules:
        a, na, b, nb = separation(rows, f)
        print('| %s | %.1f %% (%d) | %.1f %% (%d) |' % (name, a, na, b, nb))
    if sets:
        held = {}
        fits = []
        names = sorted(set(sets.values()))
        for s in names:
            train = [r for r in fused if sets.get(r['finger']) != s and sets.get(r['probe'].split('_')[0]) != s]
            for cols in (('score', 'cluster_sum'), ('score',) + FEATURES):
                xs = [[z(r, k) for k in cols] for r in train]
                w = logistic(xs, [1 if r['genuine'] else 0 for r in train])
                fits.append((s, cols, w))
                for r in fused:
                    if sets.get(r['finger']) == s:
                        held[(cols, r['probe'], r['finger'])] = sum(a * z(r, k) for a, k in zip(w, cols))
        print('\nlogistic, cross-validated over the sets %s (held-out scores pooled):' % ', '.join(names))
        print('| features | FRR at FAR 1e-3 | FRR at the strictest point |')
        print('|---|---|---|')
        for cols in (('score', 'cluster_sum'), ('score',) + FEATURES):
            a, na, b, nb = separation(rows, only_fused(lambda r, cols=cols: held[(cols, r['probe'], r['finger'])]))
            print('| %s | %.1f %% (%d) | %.1f %% (%d) |' % (' + '.join(cols), a, na, b, nb))
        for s, cols, w in fits:
            print('  set %s without it: %s' % (s, ', '.join('%s %.2f' % (k, a) for k, a in zip(cols, w))))
    if args.grid:
        grid = ('cluster', 'cluster_sum', 'cluster_corr')
        print('\nshipped + each feature (real z) over top, radius and angle: FRR at FAR 1e-3 / strictest')
        print('| top, pixels, degrees | %s |' % ' | '.join('+ %s' % k for k in grid))
        print('|---|%s' % ('---|' * len(grid)))
        for top in (3, 5, 8, 0):
            for radius in (6.0, 12.0, 24.0):
                for angle in (8.0, 15.0, 30.0):
                    vals = {(r['probe'], r['finger']): features(r, top, radius, angle) for r in fused}
                    cells = []
                    for k in grid:
                        g = norm([vals[(r['probe'], r['finger'])][k] for r in imp])
                        a, na, b, nb = separation(rows, only_fused(
                            lambda r, k=k, g=g: (vals[(r['probe'], r['finger'])][k] - g[0]) / g[1] + z(r, 'score')))
                        cells.append('%.1f / %.1f %%' % (a, b))
                    print('| %s, %g, %g | %s |' % (top or 'all', radius, angle, ' | '.join(cells)))

if __name__ == '__main__':
    try:
        sys.exit(main())
    except (KeyError, ValueError, TypeError) as e:
        # A file that is not fp_calibrate's attempts or places file, or a
        # line of one that cannot be read.
        sys.exit('pose_agreement.py: the attempts or places file cannot be read (%r)' % (e,))
