"""The rules the diagnosis tools judge a fused score by, in one place: the
normalisation on the verified impostor attempts, the threshold that admits
a share of the impostor attempts, each attempt's print set from the cut's
corpus.csv, each set left out in turn (the rule learned on the others), the
FRR at a share of the impostor attempts, and a logistic fit of fused scores.
Imported by poc_check.py and misses.py; plain Python, no numpy.
"""
import csv
import math
import statistics


def impostor_norms(rows, names):
    """Per score: the mean and spread of the verified impostor attempts among
    rows, which a fused rule subtracts and divides by (0 and 1 where there
    are none; a spread of 0 taken as 1)."""
    imp = [r for r in rows if not r['genuine'] and r['ok']]
    if not imp:
        return {n: (0.0, 1.0) for n in names}
    return {n: (statistics.mean(r[n] for r in imp), statistics.pstdev(r[n] for r in imp) or 1.0) for n in names}


def threshold_at(impostor, far):
    """The threshold that admits floor(far n) of the n impostor scores (those
    strictly above it; ties at it are all rejected): at far 0 the highest
    score, -inf where every score is admitted."""
    ranked = sorted(impostor, reverse=True)
    k = int(math.floor(far * len(ranked)))
    return ranked[k] if k < len(ranked) else -math.inf


def frr_at(genuine, impostor, far):
    """The FRR in percent at the threshold that admits a share far of the
    impostor scores (threshold_at), the rejects counted, and the threshold."""
    threshold = threshold_at(impostor, far)
    rejected = sum(1 for g in genuine if g <= threshold)
    return 100.0 * rejected / len(genuine), rejected, threshold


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


def finger_sets(path):
    """corpus.csv's set of each finger; ValueError naming the file and line
    where a finger has no set or two."""
    sets = {}
    try:
        with open(path, newline='') as f:
            for n, r in enumerate(csv.DictReader(f), 2):
                finger, given = r.get('finger'), r.get('set')
                if not finger or not given:
                    raise ValueError('%s line %d: no finger or set' % (path, n))
                if sets.setdefault(finger, given) != given:
                    raise ValueError('%s line %d: finger %s in sets %s and %s' % (path, n, finger, sets[finger], given))
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise ValueError('%s: %s' % (path, e)) from None
    if not sets:
        raise ValueError('%s: no fingers' % path)
    return sets


def attempt_set(sets, path, probe, finger):
    """The print set of an attempt: its finger's. The probe's finger is its
    label before the last '_' (fp_eval's finger_impression). An attempt
    across two sets would hold a touch of a set learned on inside the set
    left out: ValueError, as for a finger not in corpus.csv (path)."""
    probe_finger = probe.rpartition('_')[0]
    for f in (finger, probe_finger):
        if f not in sets:
            raise ValueError('finger %s is not in %s' % (f, path))
    if sets[probe_finger] != sets[finger]:
        raise ValueError('attempt %s against finger %s crosses sets %s and %s of %s' % (
            probe, finger, sets[probe_finger], sets[finger], path))
    return sets[finger]


def judged(score, train, test, fars):
    """score (a row's score; a failed attempt, status other than ok, scores
    -inf and is rejected by every threshold) judged on test at the threshold
    learned on train's impostor attempts at each of fars. Per FAR: (the
    genuine rows of test rejected, the impostor rows of test that pass, the
    number of training impostor attempts the threshold was set on)."""
    s = lambda r: score(r) if r['ok'] else -math.inf
    impostor = [s(r) for r in train if not r['genuine']]
    out = []
    for far in fars:
        t = threshold_at(impostor, far)
        out.append(([r for r in test if r['genuine'] and s(r) <= t],
                    [r for r in test if not r['genuine'] and s(r) > t], len(impostor)))
    return out


def by_set(rows, learn, fars):
    """Each set (row['set']) left out in turn: learn(train), the rule learned
    on the other sets' rows (it returns a row's score), judged on the set
    left out (judged). {set: judged's list}, the sets in sorted order."""
    out = {}
    for s in sorted({r['set'] for r in rows}):
        train = [r for r in rows if r['set'] != s]
        out[s] = judged(learn(train), train, [r for r in rows if r['set'] == s], fars)
    return out
