#!/usr/bin/env python3
"""Checks poc_check.py: a touch cut from a drawn print against another cut
from it turned and moved by a known pose comes back at that pose (the pose
derived here from the geometry of the turn, not from the tool) with a high
score, a touch of another drawn finger scores low at every step, and the
report's rules count a made-up set of attempts as worked out by hand (the
project's early reject kept or lifted by the POC alone)."""
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import ndimage

from drawn_ridges import drawn_print

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'diagnose', 'poc_check.py')
sys.path.insert(0, os.path.dirname(TOOL))
import poc_check as pc  # noqa: E402

ROWS, COLS = 112, 88
TOP, LEFT = 70, 80
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL', what)


def cut(img):
    return np.clip(img[TOP:TOP + ROWS, LEFT:LEFT + COLS], 0, 255).astype(np.uint8)


def carry(t, y, x):
    """scipy's turn by t radians carries the offset (y, x) from the centre to this."""
    return math.cos(t) * y - math.sin(t) * x, math.sin(t) * y + math.cos(t) * x


def scores(stored_img, probe_img):
    geo = pc.Geometry(ROWS, COLS)
    touch = pc.Touch(geo, stored_img)
    probe = pc.Probe(geo, probe_img)
    touches = [(touch, probe.first(touch), {})]
    return geo, pc.compare_attempt(probe, touches, list(range(len(pc.ANGLES))))


# 1. Poses: the probe is the print turned by `angle` degrees about its centre
# (scipy's sense) and moved by (dy, dx), cut where the stored touch is. The
# tool's pose turns the probe's canvas by the angle found about the canvas's
# centre and moves it onto the stored touch: turning back undoes the print's
# turn, and the shift carries the probe's point of the print's centre onto
# the stored touch's.
big = drawn_print()
stored = cut(big)
c = (big.shape[0] - 1) / 2.0
for angle, dy, dx in ((0, 0, 0), (10, 6, -11), (-17, -9, 8), (26, 4, 12)):
    probe = cut(ndimage.shift(ndimage.rotate(big, angle, reshape=False, order=1, mode='reflect'), (dy, dx),
                              order=1, mode='reflect'))
    geo, (first, rotated, refined, pose) = scores(stored, probe)
    label = 'pose (%d, %d, %d)' % (angle, dy, dx)
    check(abs(pose[1] + angle) <= 1.0, '%s: angle %.1f, want %d' % (label, pose[1], -angle))
    # The print's centre: in the stored touch at s, in the probe at p, and in
    # the probe's canvas at p + the placing offset.
    s = (c - TOP, c - LEFT)
    p = (c + dy - TOP, c + dx - LEFT)
    cc = ((geo.crows - 1) / 2.0, (geo.ccols - 1) / 2.0)
    offset = ((geo.crows - ROWS) // 2, (geo.ccols - COLS) // 2)
    ty, tx = carry(math.radians(-angle), p[0] + offset[0] - cc[0], p[1] + offset[1] - cc[1])
    want = (s[0] - cc[0] - ty, s[1] - cc[1] - tx)
    check(abs(pose[2] - want[0]) <= 1.5 and abs(pose[3] - want[1]) <= 1.5,
          '%s: shift (%d, %d), want (%.1f, %.1f)' % (label, pose[2], pose[3], want[0], want[1]))
    # The whole touch is the same skin: the common pass scores the full
    # overlap's peak; the refinement lifts the 3-degree grid's pose.
    check(refined > 0.5 and rotated >= first, '%s: first %.3f, rotated %.3f, refined %.3f' % (
        label, first, rotated, refined))

# 2. Another finger (the print bent by another seed, every pose searched):
# far below a genuine touch at every step, as real impostors score.
for seed in (11, 12):
    other = cut(drawn_print(seed=seed))
    _, (first, rotated, refined, _) = scores(stored, other)
    check(max(first, rotated, refined) < 0.2, 'another finger (seed %d): first %.3f, rotated %.3f, refined %.3f' % (
        seed, first, rotated, refined))

# 3. The report on made-up attempts. Impostors: 100 scored by the project
# 0 (early reject), POC 0.01 .. 0.10 and 0.50 for one; 100 scored above 0,
# project 1..100 and POC 0.02 each. Genuine: one the project rejected early
# with POC 0.30 (above every early-rejected impostor but the one at 0.50,
# below it), one with project 0 and POC 0.60 (above every such impostor),
# one with project 200 and POC 0.40.
with tempfile.TemporaryDirectory() as tmp:
    attempts = os.path.join(tmp, 'attempts.csv')
    poc = os.path.join(tmp, 'poc.csv')
    rows = []
    for k in range(100):
        rows.append(('i%d_1' % k, '2', 'impostor', 0, 0.01 + 0.09 * k / 99 if k < 99 else 0.50))
        rows.append(('j%d_1' % k, '2', 'impostor', k + 1, 0.02))
    rows += [('g1_1', '1', 'genuine', 0, 0.30), ('g2_1', '1', 'genuine', 0, 0.60), ('g3_1', '1', 'genuine', 200, 0.40)]
    with open(attempts, 'w') as a, open(poc, 'w') as p:
        a.write('probe,finger,kind,status,score\n')
        p.write('probe,finger,' + ','.join(pc.POC_COLUMNS) + '\n')
        for probe, finger, kind, project, value in rows:
            a.write('%s,%s,%s,ok,%d\n' % (probe, finger, kind, project))
            p.write('%s,%s,%s\n' % (probe, finger, ','.join('%.3f' % value for _ in pc.POC_COLUMNS)))
    out = subprocess.run([sys.executable, TOOL, 'report', '--attempts', attempts, '--poc', poc],
                         capture_output=True, text=True)
    check(out.returncode == 0, 'report: exit %d, %s' % (out.returncode, out.stderr))
    lines = {line.split(' | ')[0].lstrip('| '): line for line in out.stdout.splitlines() if line.startswith('|')}
    # The strictest point (third column): every impostor below. The project
    # alone: 200 above its 100, two rejects. POC alone: 0.60 above 0.50, two
    # rejects. "0 never": both early ones rejected. "0 kept": each group at its
    # own threshold: the early ones above 0.50 pass (0.60), g3 passes the
    # fused one, one reject.
    want = {'project (shipped)': '66.7 % (2)', 'refined alone': '66.7 % (2)',
            'project + refined, 0 never': '66.7 % (2)', 'project + refined, 0 kept': '33.3 % (1)'}
    for rule, cell in want.items():
        got = lines.get(rule, '').rstrip(' |').split(' | ')
        check(len(got) == 4 and got[3] == cell, 'report %s at the strictest point: %r, want %s' % (rule, got, cell))
    # At FAR 1e-2 (two of 200 impostors may pass; one of each group's 100
    # may): early impostors' threshold their second highest POC, 0.10: g1 and
    # g2 both pass.
    got = lines.get('project + refined, 0 kept', '').rstrip(' |').split(' | ')
    check(len(got) == 4 and got[1] == '0.0 % (0)', 'report 0 kept at FAR 1e-2: %r' % (got,))

if failures:
    sys.exit('%d failed' % len(failures))
print('ok')
