#!/usr/bin/env python3
"""Checks fp_learn.py: the probe moved onto the stored touch at a pose lands
ridge on ridge (a drawn print cut twice at a known turn and shift, the pose
worked out here from the cut's geometry), the finger model's pose of two
touches against a plain composition of each touch's map onto the finger,
the report's pooling of held-out folds and its lowest score for an attempt
no template was placed for, the bootstrap over fingers, validate's reruns
after a failed step (stand-in tools), and, where torch is installed, a tiny training
run made twice giving the same weights and scores (exit 77, skipped, where
torch is not)."""
import argparse
import csv
import math
import os
import subprocess
import sys
import tempfile
import zipfile

import numpy as np
from PIL import Image
from scipy import ndimage

from drawn_ridges import drawn_print
from tool_run import run_or_fail

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'learn', 'fp_learn.py')
sys.path.insert(0, os.path.dirname(TOOL))
import fp_learn as fl  # noqa: E402

ROWS, COLS = 64, 56
ap = argparse.ArgumentParser()
ap.add_argument('--corpus-tool', help='fp_corpus (the built program): its exact maps checked')
args = ap.parse_args()
TOP, LEFT = 90, 100
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL', what)


def cut(img, top=TOP, left=LEFT):
    return np.clip(img[top:top + ROWS, left:left + COLS], 0, 255).astype(np.uint8)


def agreement(a, b, m):
    return float((a * b * m).sum() / math.sqrt((a * a * m).sum() * (b * b * m).sum() + 1e-12))


# 1. The probe is the print turned by `angle` degrees about its centre C
# (scipy's turn carries the print's point Q to C + R(-angle) (Q - C), x right,
# y down) and cut at the same place O as the stored touch. The stored pixel S
# shows Q = S + O, which the probe shows at P = C + R(-angle) (S + O - C) - O:
# theta = -angle, d = (I - R(-angle)) (C - O).
big = drawn_print()
c = np.array([(big.shape[1] - 1) / 2.0, (big.shape[0] - 1) / 2.0])
o = np.array([LEFT, TOP], dtype=np.float64)
stored = cut(big)
for angle in (0.0, 9.0, -14.0, 23.0):
    probe = cut(ndimage.rotate(big, angle, reshape=False, order=1, mode='reflect'))
    theta = -angle
    d = (np.eye(2) - fl.pc.rot(theta)) @ (c - o)
    a, b, m = fl.aligned(stored, probe, theta, d)
    right = agreement(a, b, m)
    wrong = agreement(*fl.aligned(stored, probe, -theta, d))
    check(a.shape == ((ROWS + 1) // 2, (COLS + 1) // 2), 'aligned planes at half resolution: %s' % (a.shape,))
    check(right > 0.8 and m.mean() > 0.3, 'turn %g: agreement %.3f over %.2f of the touch' % (angle, right, m.mean()))
    if angle:
        check(wrong < 0.4, 'turn %g, the pose turned the other way: agreement %.3f' % (angle, wrong))
# Moved by whole pixels, no turn: the probe's pixel P shows the stored pixel P - (dx, dy).
probe = cut(big, TOP + 5, LEFT - 7)
a, b, m = fl.aligned(stored, probe, 0.0, np.array([7.0, -5.0]))
check(agreement(a, b, m) > 0.95, 'a shift of (7, -5) pixels: agreement %.3f' % agreement(a, b, m))
other = cut(drawn_print(seed=11))
a, b, m = fl.aligned(stored, other, 0.0, np.zeros(2))
check(abs(agreement(a, b, m)) < 0.3, 'another drawn finger: agreement %.3f' % agreement(a, b, m))


# 2. The finger model's rigid pose: a touch's sensor point s (pixel centres
# at .5) shows the finger point F = C + R(-rot) (s - T), T = (cols / 2 +
# x_um / 50, rows / 2 + y_um / 50). Composed point by point here: the stored
# pixel S to F, F to the probe's sensor point, back to a pixel.
def finger_point(t, s, rows, cols):
    r = float(t['rotation_mdeg']) / 1000.0
    T = np.array([cols / 2.0 + float(t['x_um']) / 50.0, rows / 2.0 + float(t['y_um']) / 50.0])
    return fl.pc.rot(-r) @ (s - T)


def sensor_point(t, f, rows, cols):
    r = float(t['rotation_mdeg']) / 1000.0
    T = np.array([cols / 2.0 + float(t['x_um']) / 50.0, rows / 2.0 + float(t['y_um']) / 50.0])
    return fl.pc.rot(r) @ f + T


for sa, sb in (((0, 0, 0), (0, 0, 0)), ((-84, 344, -16335), (250, -1500, 11134)), ((3000, 10, 29000), (-40, 7, -2500))):
    ta = dict(zip(('x_um', 'y_um', 'rotation_mdeg'), sa))
    tb = dict(zip(('x_um', 'y_um', 'rotation_mdeg'), sb))
    theta, d = fl.truth_pose(ta, tb, 112, 88)
    for S in (np.array([0.0, 0.0]), np.array([87.0, 111.0]), np.array([40.0, 13.0])):
        want = sensor_point(tb, finger_point(ta, S + 0.5, 112, 88), 112, 88) - 0.5
        got = fl.pc.rot(theta) @ S + d
        check(np.allclose(got, want, atol=1e-9), 'model pose %s -> %s at %s: %s, want %s' % (sa, sb, S, got, want))


# 3. The report's rows: a name's scores pooled from the fold that held each
# set out (a file's lines of other sets ignored), and an attempt without a
# score (no template placed) at the lowest score the network gave.
with tempfile.TemporaryDirectory() as tmp:
    def write(name, header, lines):
        p = os.path.join(tmp, name)
        with open(p, 'w') as f:
            f.write(header + '\n' + ''.join(l + '\n' for l in lines))
        return p
    corpus = write('corpus.csv', 'finger,impression,set,print,role', ['11,1,1,a,enrol', '21,1,2,b,enrol'])
    attempts = write('attempts.csv', 'probe,finger,kind,status,score',
                     ['11_9,11,genuine,ok,40', '21_9,21,genuine,ok,0', '11_9,12,impostor,ok,3', '21_9,22,impostor,ok,'])
    fold1 = write('s1.csv', 'probe,finger,source,net', ['11_9,11,project,2.5', '21_9,21,project,99'])
    fold2 = write('s2.csv', 'probe,finger,source,net', ['11_9,11,project,-99', '21_9,21,project,1.5',
                                                        '21_9,22,project,-4'])
    named = fl.parse_named(['n=%s@1' % fold1, 'n=%s@2' % fold2])
    check(named == [('n', [(fold1, '1'), (fold2, '2')])], 'parse_named: %s' % named)
    found, sets, nets = fl.attempt_rows(attempts, corpus, named)
    rows = {(r['finger'], r['genuine']): r for r in fl.build_rows(found, sets, nets, sorted(found))}
    check(rows[('11', True)]['n'] == 2.5 and rows[('21', True)]['n'] == 1.5,
          'held-out pooling: %s, %s' % (rows[('11', True)]['n'], rows[('21', True)]['n']))
    check(rows[('12', False)]['n'] == -4 and rows[('22', False)]['n'] == -4,
          'unplaced attempt at the lowest score: %s' % rows[('12', False)]['n'])
    check(rows[('22', False)]['project'] == 0.0 and rows[('11', True)]['project'] == 40.0, 'project scores')
    check(rows[('12', False)]['probe_finger'] == '11' and rows[('21', True)]['probe_finger'] == '21',
          "an attempt's finger of its probe: %s" % rows[('12', False)]['probe_finger'])


# 3b. The bootstrap over fingers against every resample of three fingers
# enumerated (27, each as likely): the fused rules' norms and thresholds made
# again in each by a plain transcription (mean, population spread, the
# impostor score floor(far n) places from the top, ties rejected), the
# resampled percentiles and share of gains against that distribution's.
# Fingers of unequal size so that the impostor count and the threshold's
# place change between resamples; a failed genuine attempt is a reject.
def fixture_rows():
    rng = np.random.RandomState(6)
    rows = []
    for f, genuine, impostors in (('31', 6, 40), ('32', 8, 120), ('33', 5, 200)):
        for k in range(genuine + impostors):
            g = k < genuine
            lift = {'31': 0.7, '32': 0.3, '33': 0.5}[f] if g else 0.0
            rows.append({'genuine': g, 'ok': not (f == '32' and k == 1), 'probe_finger': f,
                         'project': float(rng.randint(0, 20)) + 12 * lift,
                         'single': float(rng.normal(2 * lift, 1.0)), 'n': float(rng.normal(3 * lift, 1.0))})
    return rows


def plain_rejects(sample, cols, far):
    imp = [r for r in sample if not r['genuine'] and r['ok']]
    norm = {}
    for k in cols:
        mean = sum(r[k] for r in imp) / len(imp)
        spread = math.sqrt(sum((r[k] - mean) ** 2 for r in imp) / len(imp))
        norm[k] = (mean, spread or 1.0)
    score = (lambda r: r['project']) if cols == ('project',) else (
        lambda r: sum((r[k] - norm[k][0]) / norm[k][1] for k in cols))
    ranked = sorted((score(r) if r['ok'] else -math.inf for r in sample if not r['genuine']), reverse=True)
    place = int(math.floor(far * len(ranked)))
    threshold = ranked[place] if place < len(ranked) else -math.inf
    return sum(1 for r in sample if r['genuine'] and (not r['ok'] or score(r) <= threshold))


import itertools  # noqa: E402

rows = fixture_rows()
by_finger = {f: [r for r in rows if r['probe_finger'] == f] for f in ('31', '32', '33')}
pairs = [(('project', 'n'), ('project',)), (('project', 'single', 'n'), ('project', 'single')),
         (('project', 'single'), ('project',))]
DRAWS = 4000
figures = fl.bootstrap(rows, pairs, DRAWS, 7)
check(figures == fl.bootstrap(rows, pairs, DRAWS, 7), 'the bootstrap made twice with one seed differs')
for (cols, base), (on_data, drawn) in zip(pairs, figures):
    for i, far in enumerate(fl.pc.FARS):
        exact = sorted(plain_rejects(sum((by_finger[f] for f in pick), []), cols, far) -
                       plain_rejects(sum((by_finger[f] for f in pick), []), base, far)
                       for pick in itertools.product(sorted(by_finger), repeat=3))
        want = plain_rejects(rows, cols, far) - plain_rejects(rows, base, far)
        check(on_data[i] == want, '%s against %s at FAR %g on the data: %d, want %d' % (cols, base, far, on_data[i],
                                                                                       want))
        got = sorted(d[i] for d in drawn)
        for q in (0.025, 0.975):
            # The least value whose share at or below it reaches q (no share
            # of the 27 lies within a few draws' noise of these q).
            w = next(v for v in exact if sum(1 for e in exact if e <= v) >= q * len(exact))
            g = got[math.ceil(q * DRAWS) - 1]
            check(g == w, '%s against %s at FAR %g: %g-quantile %d, want %d' % (cols, base, far, q, g, w))
        share, want_share = sum(1 for v in got if v < 0) / DRAWS, sum(1 for v in exact if v < 0) / len(exact)
        check(abs(share - want_share) < 0.03, '%s against %s at FAR %g: fewer in %.3f of the resamples, want %.3f' % (
            cols, base, far, share, want_share))
        check(len(set(exact)) > 2, 'the fixture resamples to %s only' % sorted(set(exact)))


# 3c. validate's steps with stand-ins for the built tools, each logging its
# call. fp_eval writing its attempts and then failing (as when summary.json
# cannot be written) must leave nothing a rerun keeps as done: the rerun runs
# it again. A kept cut of another probe count is not taken for the one asked.
FAKE_TOOL = """#!%s
import os, sys
a = sys.argv[1:]
name = os.path.basename(sys.argv[0])
with open(%r, 'a') as f:
    f.write(name + (' probes ' + a[a.index('--probes-per-impression') + 1] if name == 'fp_cut_prints' else '') + '\\n')
if name == 'fp_ridge_check':
    sys.exit(3)
out = a[a.index('--out') + 1]
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, 'corpus.csv' if name == 'fp_cut_prints' else 'attempts.csv'), 'w') as f:
    f.write('probe,finger\\n')
sys.exit(6 if name == 'fp_eval' and os.path.exists(%r) else 0)
"""
with tempfile.TemporaryDirectory() as tmp:
    calls, fails = os.path.join(tmp, 'calls'), os.path.join(tmp, 'eval-fails')
    for tool in ('corpus/fp_cut_prints', 'eval/fp_eval', 'diagnose/fp_ridge_check'):
        path = os.path.join(tmp, 'build', 'tools', tool)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(FAKE_TOOL % (sys.executable, calls, fails))
        os.chmod(path, 0o755)
    for name, _ in fl.REAL_SETS:
        os.makedirs(os.path.join(tmp, 'prints', name))
    # A stand-in model: a zip archive, as torch.save writes.
    with zipfile.ZipFile(os.path.join(tmp, 'm.pt'), 'w') as z:
        z.writestr('m/data.pkl', 'a model')
    with open(os.path.join(tmp, 'cut-short.pt'), 'wb') as f, open(os.path.join(tmp, 'm.pt'), 'rb') as g:
        f.write(g.read()[:-30])
    work = os.path.join(tmp, 'work')
    validate = [sys.executable, TOOL, 'validate', '--chip', '0x0415', '--model', os.path.join(tmp, 'm.pt'), '--prints',
                os.path.join(tmp, 'prints'), '--work', work, '--build', os.path.join(tmp, 'build')]
    open(fails, 'w').close()
    for case, extra, fail, want in (
            ('fp_eval fails after writing its attempts', [], True, ['fp_cut_prints probes 4', 'fp_eval']),
            ('the rerun', [], False, ['fp_eval', 'fp_ridge_check']),
            ('another probe count', ['--probes-per-impression', '2'], False,
             ['fp_cut_prints probes 2', 'fp_eval', 'fp_ridge_check'])):
        if not fail and os.path.exists(fails):
            os.remove(fails)
        open(calls, 'w').close()
        done = subprocess.run(validate + extra, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with open(calls) as f:
            got = f.read().split('\n')[:-1]
        check(done.returncode == 1 and got == want, '%s: exit %d, tools run %s, want 1 and %s (%s)' % (
            case, done.returncode, got, want, done.stderr.strip().splitlines()[-1:]))
        if fail:
            check(not os.path.exists(os.path.join(work, 'eval-0x0415-seed2', 'attempts.csv')),
                  'a failed fp_eval left its attempts where a rerun keeps them')
    # What the steps need is named before any work: no work folder made.
    os.makedirs(os.path.join(tmp, 'three', fl.REAL_SETS[0][0]))
    for case, swap, message in (('a print set missing', ('--prints', os.path.join(tmp, 'three')), 'holds no'),
                                ('no model', ('--model', os.path.join(tmp, 'none.pt')), 'no such file'),
                                ('a model cut short', ('--model', os.path.join(tmp, 'cut-short.pt')), 'not a whole')):
        argv = list(validate)
        argv[argv.index(swap[0]) + 1] = swap[1]
        argv[argv.index('--work') + 1] = os.path.join(tmp, 'work-' + case.replace(' ', '-'))
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(done.returncode == 1 and message in done.stderr and not os.path.exists(argv[argv.index('--work') + 1]),
              '%s: exit %d, %r' % (case, done.returncode, done.stderr.strip()))

    # Scores kept in a work folder are reused only with the model file they
    # were made with: the same file keeps them, another (trained again under
    # the same name) has them made again.
    scores = [os.path.join(tmp, 'best.csv'), os.path.join(tmp, 'norm.csv')]
    digest_file = os.path.join(tmp, 'scores.model-sha256')
    fl.scores_made_with(os.path.join(tmp, 'm.pt'), digest_file, scores)()
    for case, model, kept in (('the same model', 'm.pt', True), ('the model trained again', 'cut-short.pt', False)):
        for path in scores:
            open(path, 'w').close()
        fl.scores_made_with(os.path.join(tmp, model), digest_file, scores)
        check([os.path.exists(p) for p in scores] == [kept, kept], '%s: scores kept %s, want %s' % (
            case, [os.path.exists(p) for p in scores], kept))


# 4. A tiny training run, twice: the same weights and the same scores.
try:
    import torch  # noqa: F401
except ImportError:
    torch = None
if torch is not None:
    with tempfile.TemporaryDirectory() as tmp:
        images = os.path.join(tmp, 'cut')
        os.makedirs(images)
        lines = []
        for finger, seed in ((1, 3), (2, 5), (3, 8)):
            p = drawn_print(seed=seed)
            for k, (dy, dx, turn) in enumerate(((0, 0, 0), (6, -4, 0), (-5, 3, 7), (2, 8, -9)), start=1):
                img = ndimage.rotate(p, turn, reshape=False, order=1, mode='reflect') if turn else p
                Image.fromarray(cut(img, TOP + dy, LEFT + dx)).save(os.path.join(images, '%d_%d.pgm' % (finger, k)))
                lines.append('%d,%d,1,drawn,%s' % (finger, k, 'enrol' if k <= 2 else 'probe'))
        with open(os.path.join(images, 'corpus.csv'), 'w') as f:
            f.write('finger,impression,set,print,role\n' + '\n'.join(lines) + '\n')
        ridge = [('%d_%d' % (pf, k), str(f), '1', '0', '0', '0') for pf in (1, 2, 3) for k in (3, 4) for f in (1, 2, 3)]
        with open(os.path.join(tmp, 'ridge.csv'), 'w') as f:
            f.write('probe,finger,single,single_touch,single_deg,single_dx,single_dy\n')
            f.writelines('%s,%s,0.5,%s,%s,%s,%s\n' % r for r in ridge)
        py = sys.executable
        pairs = os.path.join(tmp, 'pairs.npz')
        fl.cmd_pairs(argparse.Namespace(images=images, ridge=os.path.join(tmp, 'ridge.csv'), kind='board',
                                        truth=False, jobs=1, out=pairs))
        # One training here and one in a process of its own (fresh seeds and
        # library state): the same weights, and the same scores.
        outs = []
        for run in ('a', 'b'):
            model = os.path.join(tmp, 'model-%s.pt' % run)
            if run == 'a':
                fl.cmd_train(argparse.Namespace(form='verifier', pairs=[pairs], out=model, hold_out=None,
                                                no_real=False, truth_pairs=False, epochs=2, seed=67, lr=3e-3,
                                                threads=1))
            else:
                run_or_fail([py, TOOL, 'train', '--form', 'verifier', '--pairs', pairs, '--epochs', '2',
                             '--threads', '1', '--out', model])
            scores = os.path.join(tmp, 'scores-%s.csv' % run)
            fl.cmd_score(argparse.Namespace(model=model, plain=False, pairs=[pairs], out=scores, threads=1))
            with open(scores) as f:
                outs.append(f.read())
            state = torch.load(model)
            outs.append(b''.join(v.numpy().tobytes() for v in state['state'].values()))
            meta = state['meta']
            check(set(meta['versions']) == {'python', 'numpy', 'torch'} and meta['parameters'] > 0,
                  'the model records versions and parameters: %s' % meta)
        check(outs[0] == outs[2] and outs[1] == outs[3], 'two runs of one training give the same weights and scores')
        rows = list(csv.DictReader(outs[0].splitlines()))
        check(len(rows) == len(ridge), 'a score per placed attempt: %d of %d' % (len(rows), len(ridge)))


# 5. fp_corpus's exact maps (--maps): the grid read back between its points
# against sim's own mapping of every pixel (--maps 1, the same touches), the
# grid's last row and column present, and a stored pixel's exact match in
# another touch of the finger showing the same finger point by that touch's
# own every-pixel map. A map with a point missing is refused.
ROWS_B, COLS_B = 64, 56
corpus_tool = args.corpus_tool
board_dir = None
if corpus_tool:
    keep = tempfile.TemporaryDirectory()
    board_dir = keep.name
    for step in (8, 1):
        run_or_fail([corpus_tool, '--size', '%dx%d' % (COLS_B, ROWS_B), '--fingers', '2', '--impressions', '3',
                     '--seed', '5', '--jobs', '1', '--maps', str(step), '--out', os.path.join(board_dir, 'step%d' % step)])
    coarse = {t: fl.TouchMap(os.path.join(board_dir, 'step8', '%s.map.csv' % t)) for t in ('1_1', '1_2')}
    fine = {t: fl.TouchMap(os.path.join(board_dir, 'step1', '%s.map.csv' % t)) for t in ('1_1', '1_2')}
    check(coarse['1_1'].xs[-1] == COLS_B - 1 and coarse['1_1'].ys[-1] == ROWS_B - 1 and
          coarse['1_1'].xs[1] - coarse['1_1'].xs[0] == 8, 'the grid: every 8 pixels to the last row and column')
    pts = np.array([(3.0, 5.0), (11.0, 40.0), (37.0, 62.0), (55.0, 0.0), (20.0, 29.0)])
    for x, y in pts:
        got = np.array(coarse['1_1'].to_finger(x, y))
        want = fine['1_1'].m[:, int(y), int(x)]
        check(np.abs(got - want).max() < 0.05, 'coarse map at (%g, %g): %s, sim %s' % (x, y, got, want))
    bx, by = fl.exact_points(coarse['1_1'], coarse['1_2'], pts[:, 0], pts[:, 1])
    seen = 0
    for k, (x, y) in enumerate(pts):
        if np.isnan(bx[k]):
            continue
        seen += 1
        back = np.array(fine['1_2'].to_finger(bx[k], by[k]))
        want = fine['1_1'].m[:, int(y), int(x)]
        check(np.abs(back - want).max() < 0.1, 'exact match of (%g, %g): finger point %s, want %s' % (x, y, back, want))
    check(seen >= 2, 'touches 1 and 2 share %d of the points' % seen)
    lines = open(os.path.join(board_dir, 'step8', '1_1.map.csv')).read().splitlines()
    with open(os.path.join(board_dir, 'holed.map.csv'), 'w') as f:
        f.write('\n'.join(lines[:5] + lines[6:]) + '\n')
    try:
        fl.TouchMap(os.path.join(board_dir, 'holed.map.csv'))
        check(False, 'a map with a point missing is read')
    except fl.InputError:
        pass

def exact_train(run, images, placed_file, out, pairs, project_pairs):
    """The exact training with seed 67, two epochs on one thread: run 'a' here,
    run 'b' in a process of its own through the command line."""
    if run == 'a':
        fl.cmd_exact_train(argparse.Namespace(board=[(images, placed_file)], out=out, pairs=pairs,
                                              project_pairs=project_pairs, epochs=2, seed=67, lr=3e-3, threads=1))
    else:
        run_or_fail([sys.executable, TOOL, 'exact-train', '--board', '%s=%s' % (images, placed_file), '--pairs',
                     str(pairs), '--project-pairs', str(project_pairs), '--epochs', '2', '--threads', '1',
                     '--out', out])


# 6. The exact pairs' training, twice (here and in a process of its own): the
# same weights and the same scores over every template; the best over every
# template never below the best template's alone (its refinement is the same),
# and the best template's scores of the same pass (--best-out) as --best-only's.
if torch is not None and board_dir:
    images = os.path.join(board_dir, 'step8')
    placed = os.path.join(board_dir, 'placed.csv')
    with open(placed, 'w') as f:
        f.write('probe,finger,touch,score,correlation,share,deg,dx,dy\n')
        for probe in ('1_3', '2_3'):
            for finger in ('1', '2'):
                for k, (deg, dx, dy) in enumerate(((0.0, 0.0, 0.0), (4.5, -3.0, 2.0)), start=1):
                    f.write('%s,%s,%d,%d,0,0,%g,%g,%g\n' % (probe, finger, k, 3000 - k, deg, dx, dy))
    outs = []
    for run in ('a', 'b'):
        model = os.path.join(board_dir, 'exact-%s.pt' % run)
        exact_train(run, images, placed, model, 6, 0)
        best_out = os.path.join(board_dir, 'templates-%s-first.csv' % run)
        for best_only in (False, True):
            scores = os.path.join(board_dir, 'templates-%s-%d.csv' % (run, best_only))
            fl.cmd_templates(argparse.Namespace(model=model, images=images, placed=placed, out=scores,
                                                best_only=best_only, best_out=None if best_only else best_out,
                                                no_refine=False, search_out=None, normalised_out=None, threads=1))
            outs.append(fl.read_scores(scores))
        check(fl.read_scores(best_out) == outs[-1], 'the best template from the same pass as --best-only gives it')
        state = torch.load(model)
        outs.append(b''.join(v.numpy().tobytes() for v in state['state'].values()))
    check(outs[0] == outs[3] and outs[2] == outs[5], 'two runs of the exact training give the same weights and scores')
    check(sorted(outs[0]) == [('1_3', '1'), ('1_3', '2'), ('2_3', '1'), ('2_3', '2')], 'an attempt a line: %s' % outs[0])
    check(all(outs[0][k] >= outs[1][k] for k in outs[0]), 'every template at least the best one: %s, %s' % (
        outs[0], outs[1]))

# 7. The search judged against itself. The lattice shortcut (a template's
# cells at a rigid pose, every shift from whole-cell dot products) against
# compare_cells' bilinear sampling of every cell (torch's grid_sample) at the
# refinement's shifts and at every wrong offset, cells off the canvas and
# partly covered skin included; the normalised score against a plain
# mean and population spread, NaN with too few wrong offsets found.
if torch is not None:
    torch.manual_seed(5)
    rng = np.random.RandomState(5)
    model = fl.build(torch, 'desc')
    with torch.no_grad():
        counted = []
        # Origins off the half sample: a skin sampled exactly half on is a tie
        # either way under rounding.
        for h, w, size, origin in ((14, 11, 76, (8.37, 3.19)), (8, 7, 48, (-9.13, 30.71)),
                                   (14, 11, 76, (60.23, -20.93))):
            ds = torch.randn(1, fl.DESC, h, w)
            dc = torch.randn(1, fl.DESC, size // fl.CELL, size // fl.CELL)
            s_skin = torch.from_numpy((rng.rand(1, h, w) > 0.2).astype(np.float32))
            c_skin = torch.from_numpy((rng.rand(1, size, size) > 0.3).astype(np.float32))
            valid = torch.from_numpy(rng.rand(1, h, w) > 0.1)
            jj, ii = np.meshgrid(np.arange(w), np.arange(h))
            grid = torch.from_numpy(np.stack([fl.CELL * jj + origin[0], fl.CELL * ii + origin[1]], -1)[None]
                                    .astype(np.float32))
            shifts = np.concatenate([fl.shift_grid(), fl.null_windows(fl.shift_grid())])
            want, want_n = fl.compare_cells(torch, model, ds, s_skin, dc, c_skin, grid, valid, shifts, counts=True)
            got, got_n = fl.lattice_scores(torch, model, ds, s_skin, dc, c_skin, grid[:, 0, 0], valid, shifts)
            check(torch.equal(want_n, got_n) and float((want - got).abs().max()) < 1e-4,
                  'lattice shortcut at origin %s: %g apart, counts %s' % (
                      origin, float((want - got).abs().max()), torch.equal(want_n, got_n)))
            counted += [float(want_n.min()), float(want_n.max())]
        check(min(counted) < fl.MIN_CELLS <= max(counted), 'some shifts short of common cells, some not: %s' % counted)
    nulls = [0.5, 1.5, -0.25, 2.0, 0.75]
    mean = sum(nulls) / len(nulls)
    spread = math.sqrt(sum((v - mean) ** 2 for v in nulls) / len(nulls))
    for peak, found, want in ((3.0, nulls, (3.0 - mean) / spread), (3.0, nulls[:3] + [math.nan] * 4, math.nan),
                              (-1.0, nulls + [math.nan], (-1.0 - mean) / spread)):
        z = fl.search_normalised(peak, found)
        check(math.isclose(z, want, rel_tol=1e-5) if not math.isnan(want) else math.isnan(z),
              'normalised peak %g of %s: %s, want %s' % (peak, found, z, want))

# 8. The project's genuine poses on the board: a placement at the rigid pose
# that best fits the exact matches (fitted here by least squares) lies within
# a pixel or two of them, the same moved 10 pixels lies about 10 off and is
# never drawn as a genuine pair.
if torch is not None and board_dir:
    board = fl.Board(os.path.join(board_dir, 'step8'), placed)
    a = board.touches['1_1']
    x, y = fl.cell_points(a.rows, a.cols)
    px, py = fl.exact_points(board.maps['1_1'], board.maps['1_3'], 2 * x, 2 * y)
    ok = ~np.isnan(px)
    src = np.stack([2 * x[ok], 2 * y[ok]], 1)
    dst = np.stack([px[ok], py[ok]], 1)
    u, _, vt = np.linalg.svd((src - src.mean(0)).T @ (dst - dst.mean(0)))
    r = (u @ vt).T
    theta = math.degrees(math.atan2(r[1, 0], r[0, 0]))
    d = dst.mean(0) - fl.pc.rot(theta) @ src.mean(0)
    fit = ('1_3', '1', '1_1', theta, d, 3000.0)
    off = ('1_3', '1', '1_1', theta, d + np.array([10.0, 0.0]), 3000.0)
    check(fl.placed_error(board, fit) < 2.0, 'the fitted pose: %.2f px from the exact matches'
          % fl.placed_error(board, fit))
    check(8.0 < fl.placed_error(board, off) < 12.0, 'the pose moved 10 px: %.2f px off' % fl.placed_error(board, off))
    for genuine, drawn in (([fit], True), ([off], False), ([], False)):
        board.genuine, board.pose_error = genuine, {}
        pair = fl.project_pair(board, np.random.RandomState(1))
        check((pair is not None) == drawn, 'a genuine pair drawn from %d placements (%s px off): %s' % (
            len(genuine), [round(fl.placed_error(board, g), 1) for g in genuine], pair is not None))
        if pair is not None:
            check(abs(pair[2] - theta) <= fl.WRONG[0] and pair[0] is board.touches['1_1'],
                  'the pair at the placement\'s turn %.1f: %.1f' % (theta, pair[2]))
    # The mixed training, twice: the same weights. Its genuine placement is
    # the fitted one, so that every project pair is drawn (the fixture's own
    # genuine placements all lie more than 6 pixels off).
    mixed = os.path.join(board_dir, 'placed-mixed.csv')
    c = np.full(2, (fl.pc.RIDGE_STEP - 1) / 2.0)
    dx, dy = d - c + fl.pc.rot(theta) @ c
    with open(placed) as f, open(mixed, 'w') as g:
        g.writelines(line for line in f if line.split(',')[0].split('_')[0] != line.split(',')[1])
        g.write('1_3,1,1,3000,0,0,%.6f,%.6f,%.6f\n' % (theta, dx, dy))
    board = fl.Board(images, mixed)
    check(len(board.genuine) == 1 and fl.project_pair(board, np.random.RandomState(1)) is not None,
          'the mixed training\'s genuine placement: %d, %.2f px off' % (
              len(board.genuine), fl.placed_error(board, board.genuine[0])))
    states = []
    for run in ('a', 'b'):
        model_path = os.path.join(board_dir, 'mixed-%s.pt' % run)
        exact_train(run, images, mixed, model_path, 4, 4)
        saved = torch.load(model_path)
        states.append(b''.join(v.numpy().tobytes() for v in saved['state'].values()))
        check(saved['meta']['project_pairs_per_chip'] == 4, 'the model records its project pairs')
    check(states[0] == states[1], 'two runs of the mixed training give the same weights')

if failures:
    print('%d failures' % len(failures))
    sys.exit(1)
if torch is None:
    print('torch is not installed: the training run is skipped')
    sys.exit(77)
print('fp_learn.py: all checks passed')
