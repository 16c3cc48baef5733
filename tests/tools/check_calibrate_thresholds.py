#!/usr/bin/env python3
"""Checks the threshold fitting of fp_calibrate on synthetic impostor scores
whose distribution is known: integer scores s = 2000 + floor(X), X of a
generalized Pareto distribution of shape xi and scale sigma (xi 0: the
exponential), 200,000 of them.

For every row of n templates and level L (FAR(L) = 2^(-N(L) / 2048), the level
scale N written out here), with the tool's threshold t and the true bound
n P(s > t) of a candidate's impostor rate:
- with the shape taken at its estimate (--shape-z 0) the rate is within a
  factor 2 of FAR(L) at every level the scores measure (t below the tail
  start) and between FAR(L) / 8 and 2 FAR(L) at the extrapolated ones (the
  fit's stated error, for 2,000 tail scores);
- with the default bound (one standard error above the estimate, never
  lighter than the exponential) the rate never exceeds 2 FAR(L) on any tail,
  also a heavy one;
- the tables equal those of a plain transcription of the fit below (numpy,
  a grid over the shape instead of the tool's profile over shape / scale;
  the survival above the tail start never below the share measured above t).

Two scores planted far above a smooth tail hold every level whose rate they
measure (1 / N, 2 / N) above them.

With candidate scores (--rows: 50,000 candidates for each row of 1, 2, 4, 8,
16 templates) the rows are set from each row's own distribution, the tail's
shape from the pair scores. Candidates are the best of n pair scores drawn
independently, or all n the same draw (fully dependent comparisons, where
the union bound n P(s > t) would be n times too strict); the true rate of a
cell is 1 - (1 - P(s > t))^n or P(s > t) (and for rows 32 and 64, set from
row 16 by the union bound, at most the same bound):
- at the estimate, every measured row's rate is within a factor 2 of FAR(L)
  where the scores measure and between FAR(L) / 8 and 4 FAR(L) beyond (a
  row's tail has a quarter of the pairs' tail scores);
- with the default bound it never exceeds 2 FAR(L);
- thresholds never fall along a row nor down the table.
"""
import math
import os
import random
import subprocess
import sys
import tempfile

import numpy as np

LEVELS = [0, 2048, 4755, 6803, 8851, 11558, 13606, 15654, 18361, 20409, 22457, 25165, 27213, 29261, 31968, 34016,
          36064, 38771, 40819, 42867, 45575, 47623, 49671, 52378, 54426, 56474, 59181, 61229]
ROWS = [1, 2, 4, 8, 16, 32, 64]
COUNT = 200000


def far(level):
    return 2.0 ** (-LEVELS[level] / 2048.0)


def true_survival(t, xi, sigma):
    """P(s > t) for s = 2000 + floor(X): P(X >= t + 1 - 2000)."""
    x = t + 1 - 2000
    if x <= 0:
        return 1.0
    return math.exp(-x / sigma) if xi == 0 else (1 + xi * x / sigma) ** (-1 / xi)


def sample(rng, xi, sigma):
    u = 1.0 - rng.random()
    x = -sigma * math.log(u) if xi == 0 else sigma * (u ** -xi - 1) / xi
    return min(65535, 2000 + int(x))


def golden(f, lo, hi, steps=80):
    g = (math.sqrt(5) - 1) / 2
    a, b = lo, hi
    for _ in range(steps):
        c, d = b - g * (b - a), a + g * (b - a)
        if f(c) >= f(d):
            b = d
        else:
            a = c
    return (a + b) / 2


def loglik(y, xi, sigma):
    if abs(xi) < 1e-12:
        return -len(y) * math.log(sigma) - float(y.sum()) / sigma
    a = 1 + xi * y / sigma
    if a.min() <= 0:
        return -math.inf
    return -len(y) * math.log(sigma) - (1 + 1 / xi) * float(np.log(a).sum())


def best_sigma(y, xi):
    if abs(xi) < 1e-12:
        return float(y.mean())
    m = math.log(float(y.mean()))
    return math.exp(golden(lambda l: loglik(y, xi, math.exp(l)), m - 8, m + 2))


def scaled(p, ratio=1.0, slope=0.0, pivot=1.0, hold=0.0):
    """A fitted rate p as the heavier population exceeds it: ratio times p,
    below the pivot ratio * pivot * (p / pivot)^(1 - slope), and below hold
    p times the multiple of the fitted rate that reaches at hold; at most 1."""
    if p < hold and slope != 0.0:
        return min(1.0, p * (ratio * pivot * (hold / pivot) ** (1.0 - slope)) / hold)
    if p >= pivot or slope == 0.0:
        return min(1.0, ratio * p)
    return min(1.0, ratio * pivot * (p / pivot) ** (1.0 - slope))


def reference_table(scores, z, ratio=1.0, slope=0.0, pivot=1.0, hold=0.0, board=None):
    """The fit as the calibration documents it, written independently; the
    fitted rates (below the tail start the measured ones) scaled to the
    heavier population (scaled(); with a board map (ratio, slope, pivot,
    hold) the larger of the two maps' rates), and never below the share
    measured above t."""
    s = np.sort(np.array(scores, dtype=np.int64))
    n = len(s)
    k = min(max(n // 100, 50), 5000)
    u = int(s[n - k - 1])
    y = (s[s > u] - u).astype(np.float64)
    q = len(y) / n
    grid = np.arange(-0.45, 1.0, 0.002)
    values = [loglik(y, xi, best_sigma(y, xi)) for xi in grid]
    i = int(np.argmax(values))
    xi_hat = golden(lambda v: loglik(y, v, best_sigma(y, v)), grid[max(i - 1, 0)], grid[min(i + 1, len(grid) - 1)], 50)
    xi_b = max(0.0, xi_hat + z * (1 + max(xi_hat, -0.5)) / math.sqrt(len(y)))
    sigma = max(1.0, best_sigma(y, xi_b))
    counts = np.bincount(s, minlength=65536)
    above = n - np.cumsum(counts)

    def surv(t):
        if t < u:
            fitted = above[t] / n
        else:
            x = (t - u) / sigma
            fitted = q * (math.exp(-x) if xi_b == 0 else math.exp(-math.log1p(xi_b * x) / xi_b))
        # Never below the share measured above t; where the population in
        # use passes less often (a ratio below 1, or a map that falls below
        # the fitted rates deeper down), that share scaled with it.
        def mapped(p):
            real = scaled(p, ratio, slope, pivot, hold)
            return real if board is None else max(real, scaled(p, *board))

        floor = above[t] / n
        if max(ratio, board[0] if board else 0.0) < 1:
            floor = mapped(floor)
        else:
            floor = min(floor, mapped(floor))
        return max(mapped(fitted), floor)

    table = []
    for rows in ROWS:
        line = [0]
        for level in range(1, 28):
            lo, hi = 0, 65534
            if rows * surv(hi) > far(level):
                t = 0xFFFF
            elif rows * surv(0) <= far(level):
                t = 0
            else:
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if rows * surv(mid) <= far(level):
                        hi = mid
                    else:
                        lo = mid
                t = hi
            line.append(max(t, line[-1]))
        table.append(line)
    return xi_hat, xi_b, u, table


def run_tool(tool, path, z, ratio=None, slope=None, pivot=None, hold=None, board=None):
    cmd = [tool, 'thresholds', '--scores', path]
    if board is not None:
        cmd += ['--board', ' '.join(repr(v) for v in board)]
    if z is not None:
        cmd += ['--shape-z', str(z)]
    if ratio is not None:
        cmd += ['--ratio', str(ratio)]
    if slope is not None:
        cmd += ['--slope', repr(slope), '--pivot', repr(pivot)]
    if hold is not None:
        cmd += ['--hold', repr(hold)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split('\n')
    tail = [float(v) for v in out[0].split()[1:]]
    table = []
    for r, line in enumerate(out[1:8]):
        cells = [int(v) for v in line.split()]
        assert cells[0] == ROWS[r], line
        table.append(cells[1:])
    return tail, table


def write_rows(path, rng, xi, sigma, dependent):
    """COUNT // 4 candidates per measured row: the best of n pair scores."""
    with open(path, 'w') as f:
        for n in ROWS[:5]:
            for _ in range(COUNT // 4):
                draws = [sample(rng, xi, sigma)] * n if dependent else [sample(rng, xi, sigma) for _ in range(n)]
                f.write('%d %d\n' % (n, max(draws)))


def check_rows(tool, d):
    checked = 0
    for name, xi, sigma, dependent in [('independent', 0.1, 200.0, False), ('dependent', 0.1, 200.0, True)]:
        rng = random.Random(124)
        pairs = os.path.join(d, name + '.pairs.txt')
        with open(pairs, 'w') as f:
            f.write('\n'.join(str(sample(rng, xi, sigma)) for _ in range(COUNT)) + '\n')
        rows = os.path.join(d, name + '.rows.txt')
        write_rows(rows, rng, xi, sigma, dependent)
        for z in (0.0, None):
            cmd = [tool, 'thresholds', '--scores', pairs, '--rows', rows]
            if z is not None:
                cmd += ['--shape-z', str(z)]
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split('\n')
            shape = float(out[0].split()[4])
            table = [[int(v) for v in line.split()[1:]] for line in out[1:8]]
            for r, row in enumerate(table):
                assert len(row) == 28 and row[0] == 0, (name, z, r)
                assert all(a <= b for a, b in zip(row, row[1:])), (name, z, 'row decreases', ROWS[r])
                if r > 0:
                    assert all(a <= b for a, b in zip(table[r - 1], row)), (name, z, 'fewer templates stricter', ROWS[r])
            # The tail score of a candidate row (its 1 % point) tells measured
            # cells from extrapolated ones.
            for r, n in enumerate(ROWS):
                measured_n = min(n, 16)
                for level in range(1, 28):
                    t = table[r][level]
                    if t == 0xFFFF:
                        continue
                    p = true_survival(t, xi, sigma)
                    rate = p if dependent else 1 - (1 - p) ** n
                    top = p if dependent else 1 - (1 - p) ** measured_n
                    # A row's own tail has 500 scores: at the shape's estimate
                    # its scale errs by more than the pairs' does.
                    high = 4 if z == 0 and top < 0.01 else 2
                    assert rate <= high * far(level), (name, z, n, level, t, rate, far(level))
                    if z == 0 and n <= 16:
                        low = 2 if top > 0.01 else 8
                        assert rate >= far(level) / low, (name, z, n, level, t, rate, far(level))
                    checked += 1
    return checked


def check_outliers(tool, d):
    """Two impostor scores far above a smooth tail (a whole finger aligned by
    chance): no level whose rate is below what one of them measures (1 / N)
    admits the higher one, and none below 2 / N the lower one, in any row."""
    rng = random.Random(7)
    scores = [sample(rng, 0.0, 1500.0) for _ in range(COUNT)] + [40000, 50000]
    path = os.path.join(d, 'outliers.txt')
    with open(path, 'w') as f:
        f.write('\n'.join(map(str, scores)) + '\n')
    _, table = run_tool(tool, path, None)
    n = len(scores)
    checked = 0
    for r, rows in enumerate(ROWS):
        for level in range(1, 28):
            if far(level) / rows < 1.0 / n:
                assert table[r][level] >= 50000, (rows, level, table[r][level])
            elif far(level) / rows < 2.0 / n:
                assert table[r][level] >= 40000, (rows, level, table[r][level])
            checked += 1
    return checked


def planted_tail(d, name, seed, xi, sigma):
    """COUNT scores of a known tail with two planted far above it, and the
    file that lists them."""
    rng = random.Random(seed)
    scores = [sample(rng, xi, sigma) for _ in range(COUNT)] + [40000, 50000]
    path = os.path.join(d, name)
    with open(path, 'w') as f:
        f.write('\n'.join(map(str, scores)) + '\n')
    return scores, path


def check_ratio(tool, d):
    """Impostors in use that exceed every score R times as often as the
    corpus's (a heavier real tail, R learned elsewhere; or, R below 1, a
    lighter one whose measured floor scales with it), or R times at the
    pivot rate and more below it (the ratio growing as (p / pivot)^-slope),
    or less below it (falling, slope below 0) down to the hold rate and the
    ratio reached there below it, which may take the deep rates below the
    fitted ones and the measured floor with them:
    the tables equal the transcription's, hold 2 FAR(L) on the heavier
    population at every level score the tail reaches, and keep the corpus's
    measured floor as measured (the transcription scales the fitted rates
    only, and two top scores are planted above the tail). A cell the scaling
    puts beyond the score range takes 65534 where the plain fit had a
    threshold, so every level the plain fit could decide stays decidable."""
    xi, sigma = 0.05, 800.0
    scores, path = planted_tail(d, 'ratio.txt', 31, xi, sigma)
    checked = 0
    _, plain = run_tool(tool, path, None)
    # ratio, slope, pivot, hold (slope None: the constant ratio alone)
    for ratio, slope, pivot, hold in ((1, None, None, None), (10, None, None, None), (300, None, None, None),
                                      (1, 0.0, 1.0, None), (10, 0.3, 1e-3, None), (3, 0.5, 0.02, None),
                                      (0.25, None, None, None), (2, -0.4, 0.05, 1e-3), (0.3, -0.6, 0.1, 0.01)):
        _, table = run_tool(tool, path, None, ratio, slope, pivot, hold)
        tail = (float(ratio), slope or 0.0, pivot or 1.0, hold or 0.0)
        _, _, _, ref = reference_table(scores, 1.0, *tail)
        if ratio == 1 and not slope:
            assert table == plain, 'ratio 1 without slope is the plain fit'
        for r, rows in enumerate(ROWS):
            for level in range(1, 28):
                t, t_ref = table[r][level], ref[r][level]
                if t_ref == 0xFFFF:
                    # Beyond the score range: decidable at the top score
                    # where the plain fit was, undecidable where it was not.
                    assert t == (0xFFFF if plain[r][level] == 0xFFFF else 0xFFFE), (tail, rows, level, t)
                assert abs(t - t_ref) <= max(2, 0.005 * t_ref), (tail, rows, level, t, t_ref)
                if tail[1] >= 0:
                    assert (t >= plain[r][level]) == (ratio >= 1) or t == plain[r][level], (tail, rows, level, t)
                if t != 0xFFFF and t < 40000:
                    rate = min(1.0, rows * scaled(true_survival(t, xi, sigma), *tail))
                    assert rate <= 2 * far(level), (tail, rows, level, t, rate, far(level))
                checked += 1
    # A falling map carried on without a hold, or held below a rate deeper
    # than its pivot's, is refused as a bad value is.
    for options, named in ((['--ratio', '0.01'], '--ratio'), (['--slope', '0.95'], '--slope'),
                           (['--slope', '-0.95', '--pivot', '0.1', '--hold', '0.01'], '--slope'),
                           (['--pivot', '0'], '--pivot'), (['--hold', '0'], '--hold'),
                           (['--slope', '-0.3', '--pivot', '0.1'], '--hold'),
                           (['--slope', '-0.3', '--pivot', '0.1', '--hold', '0.2'], '--hold')):
        cmd = [tool, 'thresholds', '--scores', path] + options
        refused = subprocess.run(cmd, capture_output=True, text=True)
        assert refused.returncode == 2 and named in refused.stderr, (options, refused.stderr)
    return checked


def check_board(tool, d):
    """A board map beside the real one: every rate the larger of the two
    maps' (the real map falling below the board's deep down, above it
    shallow, or below it everywhere), the measured floor scaled down only
    where both ratios are below 1; the tables equal the transcription's. A
    board map the real one covers everywhere gives the real map's tables."""
    scores, path = planted_tail(d, 'board.txt', 32, 0.05, 800.0)
    real = (0.2519, -0.498, 0.1005, 0.0205)
    checked = 0
    _, alone = run_tool(tool, path, None, *real)
    for board in ((0.4145, -0.129, 0.07749, 0.0007671), (0.15, -0.8, 0.2, 0.001), (0.8,), (3.0, 0.2, 0.01),
                  (0.05,)):
        _, table = run_tool(tool, path, None, *real, board=board)
        full = (board + (0.0, 1.0, 0.0))[:4] if len(board) == 1 else (board + (0.0,))[:4]
        _, _, _, ref = reference_table(scores, 1.0, *real, board=full)
        for r in range(len(ROWS)):
            for level in range(1, 28):
                t, t_ref = table[r][level], ref[r][level]
                if t_ref != 0xFFFF:
                    assert abs(t - t_ref) <= max(2, 0.005 * t_ref), (board, ROWS[r], level, t, t_ref)
                assert t >= alone[r][level], (board, ROWS[r], level, t, alone[r][level])
                checked += 1
        if board == (0.05,):
            assert table == alone, 'a board map below the real one everywhere changes nothing'
    refused = subprocess.run([tool, 'thresholds', '--scores', path, '--board', '0.5 -0.3 0.1'],
                             capture_output=True, text=True)
    assert refused.returncode == 2 and '--board' in refused.stderr, refused.stderr
    return checked


def main():
    tool = sys.argv[1]
    # name, true shape, true scale; each fitted at the shape's estimate and
    # with the default bound.
    cases = [
        ('exponential', 0.0, 1500.0),
        ('heavy', 0.1, 200.0),
    ]
    checked = 0
    with tempfile.TemporaryDirectory() as d:
        for name, xi, sigma in cases:
            rng = random.Random(24)
            scores = [sample(rng, xi, sigma) for _ in range(COUNT)]
            path = os.path.join(d, name + '.txt')
            with open(path, 'w') as f:
                f.write('\n'.join(map(str, scores)) + '\n')
            for z in (0.0, None):
                tail, table = run_tool(tool, path, z)
                u = tail[0]
                ref_hat, ref_b, ref_u, ref = reference_table(scores, 1.0 if z is None else z)
                assert u == ref_u, (name, z, u, ref_u)
                assert abs(tail[4] - ref_hat) < 0.003, (name, z, 'fitted shape', tail[4], ref_hat)
                assert abs(tail[3] - ref_b) < 0.003, (name, z, 'shape bound', tail[3], ref_b)
                assert tail[3] >= 0, (name, z, 'shape lighter than the exponential', tail[3])
                for r in range(7):
                    row = table[r]
                    assert len(row) == 28 and row[0] == 0, (name, z, r)
                    assert all(a <= b for a, b in zip(row, row[1:])), (name, z, 'row decreases', ROWS[r])
                    for level in range(1, 28):
                        t, t_ref = row[level], ref[r][level]
                        assert abs(t - t_ref) <= max(2, 0.005 * t_ref), (name, z, ROWS[r], level, t, t_ref)
                        if t == 0xFFFF:
                            continue
                        rate = min(1.0, ROWS[r] * true_survival(t, xi, sigma))
                        # Conservative within the fit's error, whatever the shape.
                        assert rate <= 2 * far(level), (name, z, ROWS[r], level, t, rate, far(level))
                        if z == 0:
                            # At its estimate the shape's own error: a factor 2
                            # where the scores measure, 8 at the deepest cells.
                            low = 2 if t < u else 8
                            assert rate >= far(level) / low, (name, z, ROWS[r], level, t, rate, far(level))
                        checked += 1
            # The heavy tail is seen as heavy: the estimate near the truth.
            if xi > 0:
                assert abs(tail[4] - xi) < 0.08, (name, 'fitted shape', tail[4])
        checked += check_rows(tool, d)
        checked += check_outliers(tool, d)
        checked += check_ratio(tool, d)
        checked += check_board(tool, d)
    print('ok: %d cells within their stated error' % checked)


if __name__ == '__main__':
    main()
