#!/usr/bin/env python3
"""Checks ridge_steps.py: its transcription of the library's ridge image
step by step against plain computations written here (the box mean and
its rounding by loops, the square root by Python's integers, the
whitening by an explicit discrete Fourier transform, the cells by
counting), its transcription of the library's phase-only correlation at a
pose (a touch on itself peaks at 1; a drawn touch cut at a known shift
scores high there and low elsewhere, in the ridge file's pose convention),
both against the library itself when ridge_image_dump's path is given (the
first argument: sample for sample on touches with flat and faded skin, the
correlation's score at poses), and its score, report and table run end to
end on a tiny drawn set, each variant putting the genuine attempts above
the impostor ones, bad input refused with a message; folds' held-out
thresholds and normalisation on a small made-up table against figures
worked out by hand and by plain loops."""
import csv
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

from drawn_ridges import drawn_print

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'diagnose', 'ridge_steps.py')
sys.path.insert(0, os.path.dirname(TOOL))
import ridge_steps as rs  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL', what)


def c_div_round(a, b):
    """C++ div_round: half away from zero, on Python integers."""
    return (a + b // 2) // b if a >= 0 else -((-a + b // 2) // b)


def plain_box_mean(v, r):
    """The box mean by loops: the rows first, rounded, then the columns."""
    rows, cols = len(v), len(v[0])
    n = 2 * r + 1
    held = lambda k, m: min(max(k, 0), m - 1)
    mid = [[c_div_round(sum(v[i][held(j + t, cols)] for t in range(-r, r + 1)), n) for j in range(cols)]
           for i in range(rows)]
    return [[c_div_round(sum(mid[held(i + t, rows)][j] for t in range(-r, r + 1)), n) for j in range(cols)]
            for i in range(rows)]


rng = np.random.default_rng(5)

# 1. The integer steps: box means of signed values (the band is signed) and
# the square root, against loops and Python's integers.
for r, shape in ((1, (9, 7)), (4, (12, 11)), (6, (5, 16))):
    v = rng.integers(-70000, 70000, size=shape).astype(np.int64)
    got = rs.box_mean(v, r)
    want = np.array(plain_box_mean(v.tolist(), r), dtype=np.int64)
    check(np.array_equal(got, want), 'box mean r %d on %s: differs from the loops at %d samples' % (
        r, shape, int((got != want).sum())))
big = np.concatenate([rng.integers(0, 1 << 40, size=200), np.array([0, 1, 2, 3, 4, 15, 16, 17, (1 << 32) - 1,
                                                                    (1 << 32), 99980001, 99980000])])
got = rs.isqrt(big)
check(all(int(g) == math.isqrt(int(b)) for g, b in zip(got, big)), 'isqrt differs from math.isqrt')

# 2. The whitening against an explicit DFT (matrices of the transform, not
# numpy's FFT): every bin of the band at unit magnitude, none outside.
vals = rng.standard_normal((6, 7))
fr, fc = 8, 8
wr = np.exp(-2j * np.pi * np.outer(np.arange(fr), np.arange(fr)) / fr)
wc = np.exp(-2j * np.pi * np.outer(np.arange(fc), np.arange(fc)) / fc)
pad = np.zeros((fr, fc))
pad[:6, :7] = vals
spectrum = wr @ pad @ wc.T
f = np.array([[((u if u < fr / 2 else u - fr) / fr) ** 2 + ((w if w < fc / 2 else w - fc) / fc) ** 2
               for w in range(fc)] for u in range(fr)])
keep = (f >= 0.06 ** 2) & (f <= 0.44 ** 2)
white = np.where(keep, spectrum / np.abs(spectrum), 0)
want = (np.conj(wr) @ white @ np.conj(wc).T).real[:6, :7]
got = rs.whiten(vals, 0.06, 0.44)
check(np.allclose(got, want, atol=1e-9), 'whitening differs from the explicit DFT by %.3g' % np.abs(got - want).max())

# 3. Cells: a cell is skin where half its samples or more are, the last
# partial cells counted on their own samples.
on = np.zeros((6, 9), dtype=bool)
on[0:2, 0:4] = True   # 8 of the first cell's 16: skin
on[0:3, 4] = True     # 3 of the second cell's 16: not
on[4:6, 8] = True     # the corner cell of 2 x 1 samples, both on: skin
on[4, 0] = True       # 1 of the 2 x 4 cell's 8: not
cells = rs.cells(on)
want = np.zeros_like(on)
want[0:4, 0:4] = True
want[4:6, 8] = True
check(np.array_equal(cells, want), 'cells by the majority rule: %s' % cells.astype(int))

# 4. The library's phase-only correlation at a pose. A touch's ridge image
# on itself at the identity peaks at 1; a touch cut from the print 10 x 6
# pixels further (5 x 3 samples) lies at d = (-3, -5) samples of the first
# (a stored point S at S + d of the probe): high there, low 12 samples off.
print_img = drawn_print()
touch = lambda y, x: np.clip(print_img[y:y + 112, x:x + 88], 0, 255).astype(np.uint8)
a, a_skin, _ = rs.ridge_image(touch(60, 70))
b, b_skin, _ = rs.ridge_image(touch(70, 76))
check(a.shape == (56, 44) and set(np.unique(a)) <= {-3.0, -1.0, 1.0, 3.0}, 'ridge image: %s, levels %s' % (
    a.shape, np.unique(a)))
score, peak, shared = rs.lib_poc(a, a_skin, a, a_skin, 0, 0, 0, steps=0)
check(abs(peak - 1.0) < 1e-9 and abs(score - math.sqrt(shared / a_skin.sum())) < 1e-9,
      'a touch on itself: peak %.6f, score %.4f' % (peak, score))
at = rs.lib_poc(a, a_skin, b, b_skin, 0, -3 * 16, -5 * 16)
off = rs.lib_poc(a, a_skin, b, b_skin, 0, 9 * 16, -5 * 16)
check(at[1] > 0.5 and off[1] < 0.2, 'the true pose %.3f, 12 samples off %.3f' % (at[1], off[1]))

# 5. Against the library itself (ridge_image_dump, when given): drawn
# touches with a flat patch and skin fading to nothing across the touch, so
# that the band's amplitude crosses the library's least within cells, at the
# chips' 508 dpi and at 700 and 1000 (the band's radii and the whitening's band
# follow the resolution): the same levels and skin, sample for sample. Then
# the library's phase-only correlation at poses on and off the true one and
# turned: the transcribed score within 40 of 10,000 (the resampling's float
# against the library's 1/16).
if len(sys.argv) > 1:
    dump = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        fixtures = []
        for n, (seed, y, x, fade) in enumerate(((7, 60, 70, 'cols'), (11, 40, 90, 'rows'), (5, 70, 60, 'both'))):
            t = np.clip(drawn_print(seed=seed)[y:y + 112, x:x + 88], 0, 255).astype(np.float64)
            m = t.mean()
            ramp = {'cols': np.linspace(0.0, 1.0, 88)[None, :], 'rows': np.linspace(1.0, 0.0, 112)[:, None],
                    'both': np.minimum(np.linspace(-0.5, 1.5, 88)[None, :], np.linspace(1.5, -0.5, 112)[:, None])}[fade]
            t = m + (t - m) * np.clip(ramp, 0.0, 1.0)
            t[10 + 8 * n:40 + 8 * n, 50:80] = m
            path = os.path.join(tmp, 'touch%d.pgm' % n)
            Image.fromarray(np.clip(np.round(t), 0, 255).astype(np.uint8)).save(path)
            fixtures.append(path)
        for dpi in (508, 700, 1000):
            for path in fixtures:
                out = subprocess.run([dump, 'image', str(dpi), path], capture_output=True, text=True)
                check(out.returncode == 0, 'ridge_image_dump image: %s' % out.stderr)
                if out.returncode != 0:
                    continue
                head, body = out.stdout.split('\n', 1)
                want = np.array(body.split(), dtype=int).reshape([int(v) for v in head.split()])
                levels, skin, _ = rs.ridge_image(rs.read_pgm(path), dpi=dpi)
                got = np.where(skin, levels, -8).astype(int)
                off = int((want == -8).sum())
                check(0 < off < want.size * 3 // 4, '%s at %d dpi: %d of %d samples off the skin in the library: the '
                      'fixture does not test the skin' % (os.path.basename(path), dpi, off, want.size))
                check(got.shape == want.shape and np.array_equal(got, want),
                      '%s at %d dpi: %d of %d samples differ from the library' % (
                          os.path.basename(path), dpi, int((got != want).sum()) if got.shape == want.shape else -1,
                          want.size))
        a, a_skin, _ = rs.ridge_image(rs.read_pgm(fixtures[0]))
        b_path = os.path.join(tmp, 'probe.pgm')
        probe_px = np.clip(drawn_print(seed=7)[70:182, 76:164], 0, 255).astype(np.uint8)
        Image.fromarray(probe_px).save(b_path)
        b, b_skin, _ = rs.ridge_image(probe_px)
        for angle, dx16, dy16 in ((0, -48, -80), (0, -40, -88), (364, -48, -80), (-546, -20, -60), (0, 144, -80)):
            out = subprocess.run([dump, 'poc', '508', fixtures[0], b_path, str(angle), str(dx16), str(dy16)],
                                 capture_output=True, text=True)
            check(out.returncode == 0, 'ridge_image_dump poc: %s' % out.stderr)
            if out.returncode != 0:
                continue
            want_score, want_peak, _ = (int(v) for v in out.stdout.split())
            score, peak, _ = rs.lib_poc(a, a_skin, b, b_skin, angle, dx16, dy16)
            check(abs(score * rs.UNIT - want_score) <= 40 and abs(peak * rs.UNIT - want_peak) <= 40,
                  'the phase-only correlation at (%d, %d, %d): score %.0f peak %.0f, the library %d %d' % (
                      angle, dx16, dy16, score * rs.UNIT, peak * rs.UNIT, want_score, want_peak))
else:
    print('(no ridge_image_dump given: the checks against the library are skipped)')

# 6. End to end: a tiny set of two drawn fingers (two stored touches each,
# one probe each), the cut's pixels as both raw and preprocessed (the
# preprocessed a gamma of them), an attempts file and a ridge file with the
# true poses in pixels (fp_ridge_check's convention).
with tempfile.TemporaryDirectory() as tmp:
    raw, pre = os.path.join(tmp, 'raw'), os.path.join(tmp, 'pre')
    os.makedirs(raw)
    os.makedirs(pre)
    prints = {1101: drawn_print(seed=7), 1102: drawn_print(seed=11)}
    places = {1: (60, 70), 2: (40, 90), 3: (70, 76)}
    for finger, img in prints.items():
        for n, (y, x) in places.items():
            t = np.clip(img[y:y + 112, x:x + 88], 0, 255).astype(np.uint8)
            Image.fromarray(t).save(os.path.join(raw, '%d_%d.pgm' % (finger, n)))
            g = (255.0 * (t / 255.0) ** 0.8).astype(np.uint8)
            Image.fromarray(g).save(os.path.join(pre, '%d_%d.pgm' % (finger, n)))
    with open(os.path.join(tmp, 'attempts.csv'), 'w') as f:
        f.write('probe,finger,kind,status,score\n')
        f.write('1101_3,1101,genuine,ok,900\n1101_3,1102,impostor,ok,100\n'
                '1102_3,1102,genuine,ok,800\n1102_3,1101,impostor,ok,200\n')
    with open(os.path.join(tmp, 'ridge.csv'), 'w') as f:
        f.write('probe,finger,kind,single,poc,single_touch,single_deg,single_dx,single_dy\n')
        # The probe at (70, 76), the stored touch 1 at (60, 70): a stored
        # pixel (x, y) is the probe's (x - 6, y - 10).
        for probe, finger, kind in (('1101_3', 1101, 'genuine'), ('1101_3', 1102, 'impostor'),
                                    ('1102_3', 1102, 'genuine'), ('1102_3', 1101, 'impostor')):
            f.write('%s,%d,%s,%d,%d,1,0.000,-6.00,-10.00\n' % (probe, finger, kind, 3000 if kind == 'genuine' else 1000,
                                                             3000 if kind == 'genuine' else 1000))
    out = os.path.join(tmp, 'steps.csv')
    run = subprocess.run([sys.executable, TOOL, 'score', '--raw', raw, '--pre', pre, '--attempts',
                          os.path.join(tmp, 'attempts.csv'), '--ridge', os.path.join(tmp, 'ridge.csv'),
                          '--out', out, '--jobs', '1'], capture_output=True, text=True)
    check(run.returncode == 0, 'score: %s' % run.stderr)
    if run.returncode == 0:
        with open(out, newline='') as f:
            lines = {(r['probe'], r['finger']): r for r in csv.DictReader(f)}
        for name in rs.VARIANTS:
            for col in (name, name + '_lib'):
                g = [float(lines[k][col]) for k in (('1101_3', '1101'), ('1102_3', '1102'))]
                i = [float(lines[k][col]) for k in (('1101_3', '1102'), ('1102_3', '1101'))]
                check(min(g) > 0.3 and max(i) < 0.2 and min(g) > max(i),
                      '%s: genuine %s, impostor %s' % (col, g, i))
        rep = subprocess.run([sys.executable, TOOL, 'report', '--attempts', os.path.join(tmp, 'attempts.csv'),
                              '--ridge', os.path.join(tmp, 'ridge.csv'), '--steps', out],
                             capture_output=True, text=True)
        check(rep.returncode == 0 and all('| %s |' % n in rep.stdout for n in rs.VARIANTS),
              'report: %s %s' % (rep.stdout, rep.stderr))
        # Every variant separates the two classes: no genuine attempt is lost
        # at any rule.
        check('| v6_library | 0.0 / 0.0 / 0.0 % (0 / 0 / 0) |' in rep.stdout, 'report of v6: %s' % rep.stdout)
        run_given = 'tiny:%s:%s:%s' % (os.path.join(tmp, 'attempts.csv'), os.path.join(tmp, 'ridge.csv'), out)
        tab = subprocess.run([sys.executable, TOOL, 'table', '--rule', 'alone', '--columns',
                              'project,v0_numpy_half,v6_library_lib', '--run', run_given, '--run', run_given],
                             capture_output=True, text=True)
        check(tab.returncode == 0 and tab.stdout.count('0.0 / 0.0 / 0.0 % (0 / 0 / 0) | 0.0 / 0.0 / 0.0 %') == 3,
              'table: %s %s' % (tab.stdout, tab.stderr))
        # A steps file with a cell that is not a number, or a line cut
        # short: a clear message, no table.
        with open(out) as f:
            lines_text = f.read().split('\n')
        for what, line in (('not a number', lines_text[1].replace(',0.', ',x.', 1)),
                           ('cut short', ','.join(lines_text[1].split(',')[:4]))):
            broken = os.path.join(tmp, 'broken.csv')
            with open(broken, 'w') as f:
                f.write('\n'.join([lines_text[0], line] + lines_text[2:]))
            rep = subprocess.run([sys.executable, TOOL, 'report', '--attempts', os.path.join(tmp, 'attempts.csv'),
                                  '--ridge', os.path.join(tmp, 'ridge.csv'), '--steps', broken],
                                 capture_output=True, text=True)
            check(rep.returncode == 1 and 'not a number' in rep.stderr and 'Traceback' not in rep.stderr
                  and not rep.stdout, 'report of a steps file %s: %s %s' % (what, rep.stdout, rep.stderr))
    # A stored touch missing from a folder, or one that is not an image:
    # a message naming it, and no output file.
    score_to = lambda to: [sys.executable, TOOL, 'score', '--raw', raw, '--pre', pre, '--attempts',
                           os.path.join(tmp, 'attempts.csv'), '--ridge', os.path.join(tmp, 'ridge.csv'),
                           '--out', to, '--jobs', '1', '--variants', 'v6_library']
    os.rename(os.path.join(pre, '1102_1.pgm'), os.path.join(tmp, 'aside.pgm'))
    gone = subprocess.run(score_to(out + '3'), capture_output=True, text=True)
    check(gone.returncode == 1 and '1102_1.pgm' in gone.stderr and 'Traceback' not in gone.stderr
          and not os.path.exists(out + '3'), 'a missing touch: %s' % gone.stderr)
    with open(os.path.join(pre, '1102_1.pgm'), 'wb') as f:
        f.write(b'P5 88 112 255\n' + b'\0' * 100)
    cut = subprocess.run(score_to(out + '4'), capture_output=True, text=True)
    check(cut.returncode == 1 and '1102_1.pgm: cannot be read' in cut.stderr and 'Traceback' not in cut.stderr
          and not os.path.exists(out + '4'),
          'a touch cut short: %s' % cut.stderr)
    bad = subprocess.run([sys.executable, TOOL, 'score', '--raw', raw, '--pre', pre, '--attempts',
                          os.path.join(tmp, 'attempts.csv'), '--ridge', os.path.join(tmp, 'ridge.csv'),
                          '--out', out + '2', '--variants', 'v9'], capture_output=True, text=True)
    check(bad.returncode == 1 and 'no variant v9' in bad.stderr, 'an unknown variant: %s' % bad.stderr)

# 7. folds on a small made-up table: three sets of two fingers, each with
# two genuine and four impostor attempts, one genuine attempt failed (set
# 3's 0.70) and one impostor attempt (set 1's 0.10). The fingers' labels do
# not tell their sets (101 and 104 are set 1's): only corpus.csv does.
# Column x alone, the thresholds worked out by hand: at FAR 0.25 (8
# impostors to learn on, the third highest) 0.35 / 0.30 / 0.35 without set
# 1 / 2 / 3, which reject only the failed attempt and pass 1 + 2 + 1
# impostors; above every impostor learned on (0.60 / 0.90 / 0.90) they
# reject 1 + 2 + 2 and pass set 1's 0.90. Set 1's own 0.90 must not set
# its threshold: learned on all the sets it would pass none there. Set 2
# holds an impostor and a genuine attempt on its thresholds (0.30, 0.90):
# a score on the threshold is a reject. The failed impostor attempt stays
# in the rank below every score, as table ranks it: without it the fold
# without set 2 would rank 7 and take the second highest, 0.60.
TABLE = {
    '1': ((0.10, 0.20, 0.30, 0.90), (0.50, 0.95)),
    '2': ((0.15, 0.30, 0.35, 0.40), (0.38, 0.90)),
    '3': ((0.05, 0.12, 0.22, 0.60), (0.45, 0.70)),
}
with tempfile.TemporaryDirectory() as tmp:
    paths = {n: os.path.join(tmp, n + '.csv') for n in ('attempts', 'ridge', 'steps', 'corpus')}
    lines = []  # (probe, finger, kind, status, project, single, x, set)
    for s_, (imp, gen) in TABLE.items():
        a, b = '%d' % (100 + int(s_)), '%d' % (103 + int(s_))
        for k, (probe, finger) in enumerate(((a + '_9', b), (b + '_9', a), (a + '_10', b), (b + '_10', a))):
            failed = s_ == '1' and k == 0
            lines.append((probe, finger, 'impostor', 'fail' if failed else 'ok', 0 if failed else 100 * int(s_) + 7 * k,
                          1000 + 37 * k * int(s_), imp[k], s_))
        for k, (probe, finger) in enumerate(((a + '_9', a), (b + '_9', b))):
            failed = s_ == '3' and k == 1
            lines.append((probe, finger, 'genuine', 'fail' if failed else 'ok', 0 if failed else 500 + 90 * k * int(s_),
                          2000 + 300 * k, gen[k], s_))
    with open(paths['attempts'], 'w') as f:
        f.write('probe,finger,kind,status,score\n')
        f.writelines('%s,%s,%s,%s,%s\n' % (l[0], l[1], l[2], l[3], l[4] if l[3] == 'ok' else '') for l in lines)
    with open(paths['ridge'], 'w') as f:
        f.write('probe,finger,kind,single,poc,single_touch,single_deg,single_dx,single_dy\n')
        f.writelines('%s,%s,%s,%d,0,1,0.0,0.0,0.0\n' % (l[0], l[1], l[2], l[5]) for l in lines)
    with open(paths['steps'], 'w') as f:
        f.write('probe,finger,x\n')
        f.writelines('%s,%s,%.2f\n' % (l[0], l[1], l[6]) for l in lines)
    with open(paths['corpus'], 'w') as f:
        f.write('finger,impression,set\n')
        f.writelines('%s,1,%s\n' % (fi, s_) for fi, s_ in sorted({(l[1], l[7]) for l in lines}))
    given = 'made:%s:%s:%s:%s' % (paths['attempts'], paths['ridge'], paths['steps'], paths['corpus'])
    folds = lambda *extra: subprocess.run([sys.executable, TOOL, 'folds', '--run', given] + list(extra),
                                          capture_output=True, text=True)
    got = folds('--rule', 'alone', '--columns', 'x', '--far', '0.25,0')
    check(got.returncode == 0 and '| x | 16.7 / 83.3 % (1 / 5); 4 / 1 of 12 (3.0 / 0.0) |' in got.stdout,
          'folds alone on the made-up table: %s %s' % (got.stdout, got.stderr))

    # Fused with the project's score and single: the normalisation learned
    # on the other sets' impostors too, worked out here by plain loops.
    def plain_folds(far):
        rejected = passed = 0
        for s_ in TABLE:
            train = [l for l in lines if l[7] != s_]
            norm = []
            for c in (4, 5, 6):
                v = [l[c] for l in train if l[2] == 'impostor' and l[3] == 'ok']
                m = sum(v) / len(v)
                sd = math.sqrt(sum((e - m) ** 2 for e in v) / len(v))
                norm.append((c, m, sd))
            fused = lambda l: sum((l[c] - m) / sd for c, m, sd in norm) if l[3] == 'ok' else -math.inf
            ranked = sorted((fused(l) for l in train if l[2] == 'impostor'), reverse=True)
            threshold = ranked[int(math.floor(far * len(ranked)))] if far * len(ranked) < len(ranked) else -math.inf
            rejected += sum(1 for l in lines if l[7] == s_ and l[2] == 'genuine' and fused(l) <= threshold)
            passed += sum(1 for l in lines if l[7] == s_ and l[2] == 'impostor' and fused(l) > threshold)
        return rejected, passed
    want = [plain_folds(far) for far in (0.25, 0.125, 0)]
    cell = '%s %% (%s); %s of 12 (3.0 / 1.5 / 0.0)' % (
        ' / '.join('%.1f' % (100.0 * w[0] / 6) for w in want), ' / '.join('%d' % w[0] for w in want),
        ' / '.join('%d' % w[1] for w in want))
    got = folds('--rule', 'single', '--columns', 'x', '--far', '0.25,0.125,0')
    check(got.returncode == 0 and '| x | %s |' % cell in got.stdout,
          'folds fused, want %s: %s %s' % (cell, got.stdout, got.stderr))
    # A FAR out of range: a usage error naming it. A column unknown after a
    # good one, an attempt whose probe's finger is of another set than the
    # stored finger, every finger in one set, a finger missing from
    # corpus.csv, a steps file that is no such file (corpus.csv in its
    # place), a run without corpus.csv: a message naming what is wrong, no
    # table (not even its first rows).
    for far in ('1', '0.01,x', '-0.1'):
        run = folds('--columns', 'x', '--far', far)
        check(run.returncode == 2 and '--far %s is not allowed' % far in run.stderr and not run.stdout,
              'a FAR of %s: %s %s' % (far, run.stdout, run.stderr))

    def corpus_then(sets, *extra):
        with open(paths['corpus'], 'w') as f:
            f.write('finger,impression,set\n')
            f.writelines('%s,1,%s\n' % fs for fs in sets)
        return folds(*extra)
    fingers = sorted({(l[1], l[7]) for l in lines})
    for what, want, run in (
            ('a column unknown after a good one', 'no column nosuch', folds('--columns', 'x,nosuch')),
            ('an attempt across two sets', 'attempt 101_9 against finger 104 crosses sets 1 and 2',
             corpus_then([(fi, '2' if fi == '104' else s_) for fi, s_ in fingers], '--columns', 'x')),
            ('every finger in one set', 'all of one set', corpus_then([(fi, '1') for fi, _ in fingers],
                                                                       '--columns', 'x')),
            ('a finger not in corpus.csv', 'is not in', corpus_then([('101', '1')], '--columns', 'x')),
            ('a steps file without probes', paths['corpus'] + ' has no column probe', subprocess.run(
                [sys.executable, TOOL, 'folds', '--columns', 'x', '--run', 'made:%s:%s:%s:%s' % (
                    paths['attempts'], paths['ridge'], paths['corpus'], paths['corpus'])],
                capture_output=True, text=True)),
            ('no corpus.csv given', 'not NAME:ATTEMPTS:RIDGE:STEPS:CORPUS', subprocess.run(
                [sys.executable, TOOL, 'folds', '--columns', 'x', '--run', given.rsplit(':', 1)[0]],
                capture_output=True, text=True))):
        check(run.returncode == 1 and run.stderr.startswith('ridge_steps.py: ') and want in run.stderr
              and 'Traceback' not in run.stderr and not run.stdout, '%s: %s %s' % (what, run.stdout, run.stderr))

if failures:
    sys.exit('%d failed' % len(failures))
print('ok')
