#!/usr/bin/env python3
"""Checks poc_check.py: a touch cut from a drawn print against another cut
from it turned and moved by a known pose comes back at that pose (the pose
derived here from the geometry of the turn, not from the tool) with a high
score, a touch of another drawn finger scores low at every step, the
scores agree with a plain whole-spectrum computation at every shift, and
the report's rules count a made-up set of attempts as worked out by hand (the
project's early reject kept or lifted by the POC alone)."""
import csv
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

# 3. The scores against a plain computation: the whole complex spectra of
# both planes, whitened, summed over the band's bins of the full
# two-sided spectrum at every shift; the skin's overlap counted pixel by
# pixel. A genuine touch covering only part of the stored one (so that the
# square root of the share and the overlap rule both matter) and another
# finger. Within 0.01: the tool counts the overlap on cells of 4 x 4.
def plain_surface(size, a, b):
    fy = np.fft.fftfreq(size[0])[:, None]
    fx = np.fft.fftfreq(size[1])[None, :]
    band = (np.hypot(fy, fx) >= pc.BAND[0]) & (np.hypot(fy, fx) <= pc.BAND[1])
    cross = np.fft.fft2(a, s=size) * np.conj(np.fft.fft2(b, s=size))
    cross = np.where(band, cross / np.maximum(np.abs(cross), 1e-30), 0)
    return np.real(np.fft.ifft2(cross)) * cross.size / band.sum()


def plain_score(size, stored_signal, stored_skin, probe_signal, probe_skin):
    """The highest peak among the shifts covering a quarter of the probe's
    skin or more, times the square root of the share covered there."""
    poc = plain_surface(size, stored_signal * pc.soft(stored_skin), probe_signal * pc.soft(probe_skin))
    shared = np.rint(np.real(np.fft.ifft2(np.fft.fft2(stored_skin.astype(float), s=size) *
                                          np.conj(np.fft.fft2(probe_skin.astype(float), s=size)))))
    share = shared / probe_skin.sum()
    poc[share < 0.25] = -np.inf
    k = np.unravel_index(np.argmax(poc), poc.shape)
    return poc[k] * math.sqrt(share[k]) if np.isfinite(poc[k]) else 0.0


geo = pc.Geometry(ROWS, COLS)
touch = pc.Touch(geo, stored)
part = cut(ndimage.shift(ndimage.rotate(big, 12, reshape=False, order=1, mode='reflect'), (40, -30), order=1,
                         mode='reflect'))
for label, img in (('part of the touch', part), ('another finger', cut(drawn_print(seed=11)))):
    probe = pc.Probe(geo, img)
    worst = max(abs(probe.exact(touch, i)[0] - plain_score(geo.size, touch.signal, touch.skin, t.signal, t.skin))
                for i, t in enumerate(probe.turns))
    check(worst <= 0.01, '%s: a turn\'s score %.4f from the plain computation' % (label, worst))
    # The first pass ranks the turns on every second shift of a transform
    # of half the size: those samples are the full surface's.
    t = probe.turns[5]
    coarse, _ = pc.surfaces(geo, touch, t.f[None], t.fm[None], coarse=True)
    full = plain_surface(geo.size, touch.signal * pc.soft(touch.skin), t.signal * pc.soft(t.skin))
    check(np.abs(coarse[0] - full[::2, ::2]).max() < 1e-4, '%s: every second shift differs from the full surface'
          % label)
    # The common pass at the pose found: both cut to the skin they share.
    _, _, refined, (_, angle, dy, dx) = pc.compare_attempt(probe, [(touch, probe.first(touch), {})],
                                                           list(range(len(pc.ANGLES))))
    t = probe.turn(angle)
    on_stored = touch.skin & pc.moved(t.skin, dy, dx, touch.skin.shape)
    on_probe = t.skin & pc.moved(touch.skin, -dy, -dx, t.skin.shape)
    near = np.zeros(geo.size, dtype=bool)
    near[np.ix_(np.arange(dy - 3, dy + 4) % geo.size[0], np.arange(dx - 3, dx + 4) % geo.size[1])] = True
    poc = plain_surface(geo.size, touch.signal * pc.soft(on_stored), t.signal * pc.soft(on_probe))
    want = poc[near].max() * math.sqrt(on_stored.sum() / t.skin.sum())
    check(abs(refined - want) <= 0.01, '%s: refined %.4f, plain %.4f' % (label, refined, want))

# 4. The report on made-up attempts. Impostors: 100 scored by the project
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

# 5. Poses in one convention (a stored point S lies at R(theta) S + d of the
# probe). The truth from the drawn geometry: scipy's turn by `angle` carries
# a point p to C + R(-angle) (p - C) (x, y; y down), so the probe's pixel P
# shows the print's point C + R(angle) (P + T - (dx, dy) - C), the stored
# touch's S shows S + T, and P = R(-angle) (S + T - C) + C - T + (dx, dy):
# theta = -angle and d as below.
# The tool's refined pose converts to it; a pose as fp_ridge_check writes
# it (counted from the ridge image's first sample, the mean of 2 x 2 pixels)
# is made here by a least-squares fit over the stored ridge image's sample
# centres mapped by the truth, and converts back to the truth.
def rotation(deg):
    t = math.radians(deg)
    return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])


C = np.array([c, c])
T = np.array([LEFT, TOP], dtype=np.float64)
geo_any = pc.Geometry(ROWS, COLS, max_turn=90)
for angle, dy, dx in ((9, -7, 5), (-22, 5, -10)):
    probe_img = cut(ndimage.shift(ndimage.rotate(big, angle, reshape=False, order=1, mode='reflect'), (dy, dx),
                                  order=1, mode='reflect'))
    label = 'convention (%d, %d, %d)' % (angle, dy, dx)
    true_d = rotation(-angle) @ (T - C) + C - T + np.array([dx, dy])
    geo, (_, _, refined, pose) = scores(stored, probe_img)
    theta, d = pc.tool_to_common(geo, pose[1], pose[2], pose[3])
    centre = lambda th, dd: rotation(-th) @ (np.array([(COLS - 1) / 2.0, (ROWS - 1) / 2.0]) - dd)
    check(abs(theta + angle) <= 1.0 and np.linalg.norm(centre(theta, d) - centre(-angle, true_d)) <= 1.5,
          '%s: the refined pose as (%.1f, %s), want (%d, %s)' % (label, theta, d, -angle, true_d))
    back = pc.common_to_tool(geo, theta, d)
    check(abs(back[1] - pose[2]) < 1e-6 and abs(back[2] - pose[3]) < 1e-6, '%s: back to the tool: %s' % (label, back))
    # The ridge image's samples: (j, i) at pixel (2j + 0.5, 2i + 0.5), its
    # pose in "pixels" 2j, 2i of both images.
    i, j = np.mgrid[0:ROWS // 2, 0:COLS // 2]
    u = np.stack([2.0 * j.ravel(), 2.0 * i.ravel()], axis=1)
    v = (rotation(-angle) @ (u + 0.5).T).T + true_d - 0.5
    a = np.linalg.lstsq(np.hstack([u, np.ones((len(u), 1))]), v, rcond=None)[0]
    deg = math.degrees(math.atan2(a[0, 1], a[0, 0])) + 360.0  # as far out as fp_ridge_check writes (0..360)
    r_theta, r_d = pc.ridge_to_common(deg, a[2, 0], a[2, 1])
    check(abs(r_theta + angle) < 1e-6 and np.linalg.norm(r_d - true_d) < 1e-6,
          '%s: the ridge pose (%.3f, %.3f, %.3f) as (%.3f, %s)' % (label, deg, a[2, 0], a[2, 1], r_theta, r_d))
    # The common pass at a pose given: at the refined pose itself (the same
    # canvas) the refined score exactly; on a canvas that holds any turn,
    # about the same; a pose 15 degrees or 20 pixels off, far below.
    probe = pc.Probe(geo, probe_img)
    touch = pc.Touch(geo, stored)
    same = pc.at_pose(geo, probe, touch, theta, d, turns=(0.0,))
    check(abs(same - refined) < 1e-9, '%s: at the refined pose %.4f, refined %.4f' % (label, same, refined))
    anywhere = pc.Probe(geo_any, None, planes=(probe.signal, probe.skin))
    at_true = pc.at_pose(geo_any, anywhere, touch, -angle, true_d)
    check(abs(at_true - refined) < 0.05, '%s: at the true pose %.4f, refined %.4f' % (label, at_true, refined))
    # At half resolution (a sample every second pixel: the shift halves).
    geo_half = pc.Geometry(ROWS, COLS, half=True, max_turn=90)
    halved = pc.Probe(geo_half, None, planes=pc.prepare(probe_img, half=True))
    touch_half = pc.Touch(geo_half, stored)
    half = pc.at_pose(geo_half, halved, touch_half, -angle, true_d / 2)
    check(half > 0.6, '%s: at the true pose at half resolution %.4f' % (label, half))
    for wrong in ((15 - angle, true_d), (-angle, true_d + np.array([20.0, 0.0]))):
        got = pc.at_pose(geo_any, anywhere, touch, *wrong)
        check(got < 0.5 * refined, '%s: at a wrong pose %s %.4f, refined %.4f' % (label, wrong, got, refined))
        got = pc.at_pose(geo_half, halved, touch_half, wrong[0], wrong[1] / 2)
        check(got < 0.5 * half, '%s: at a wrong pose at half resolution %.4f, at the true one %.4f' % (
            label, got, half))

    # 6. The turn estimate: the direction energy against a plain two-sided
    # spectrum summed by direction (each direction twice there: the same
    # once normalised), the correlation over turns against a brute-force
    # circular one by the discrete Fourier transform, the top candidate
    # within 3 degrees of the turn the search finds, and the search
    # restricted to the candidates finding the refined score.
    plain = lambda sig, skin: pc.direction_energy(geo, sig, skin)
    fy = np.fft.fftfreq(geo.size[0])[:, None]
    fx = np.fft.fftfreq(geo.size[1])[None, :]
    r = np.hypot(fy, fx)
    band = (r >= pc.BAND[0]) & (r <= pc.BAND[1])
    mag = np.abs(np.fft.fft2(probe.signal * pc.soft(probe.skin), s=geo.size))
    bins = np.floor(np.degrees(np.arctan2(*np.broadcast_arrays(fy, fx)))).astype(int) % 180
    ref = np.bincount(bins[band], weights=mag[band], minlength=180)
    ref = ndimage.gaussian_filter1d(ref, 2.0, mode='wrap')
    ref = (ref - ref.mean()) / np.linalg.norm(ref - ref.mean())
    mine = plain(probe.signal, probe.skin)
    check(np.abs(mine - ref).max() < 1e-4, '%s: direction energy %.2g from the two-sided spectrum\'s' % (
        label, np.abs(mine - ref).max()))
    es = plain(touch.signal, touch.skin)
    circular = np.real(np.fft.ifft(np.conj(np.fft.fft(es)) * np.fft.fft(mine)))  # sum_phi es(phi) mine(phi + a)
    cands = pc.turn_candidates(es, mine, 3)
    check(all(abs(v - circular[t % 180]) < 1e-9 for t, v in cands), '%s: candidates %s against the circular '
          'correlation' % (label, cands))
    check(abs(cands[0][0] - pose[1]) <= 3, '%s: the estimate\'s first turn %d, the search\'s %.1f' % (
        label, cands[0][0], pose[1]))
    check(all(abs(x[0] - y[0]) >= 3 for k, x in enumerate(cands) for y in cands[:k]), '%s: candidates %s closer '
          'than 3 degrees' % (label, cands))
    # The rule written out: the highest whole turn within +-30 degrees, then
    # the highest at least 3 degrees from each taken, from the circular
    # correlation.
    want = []
    for _ in range(3):
        free = [t for t in range(-30, 31) if all(abs(t - u) >= 3 for u in want)]
        want.append(max(free, key=lambda t: circular[t % 180]))
    check([t for t, _ in cands] == want, '%s: candidates %s, the rule written out gives %s' % (label, cands, want))
    _, est, _ = pc.compare_turns(probe, [touch], [[t for t, _ in cands[:1]]])
    check(abs(est - refined) < 0.02, '%s: the search over the estimate\'s turn %.4f, refined %.4f' % (
        label, est, refined))

# The candidates on made-up energies: a smooth bump in the stored touch and
# the same bump a0 degrees further in the probe (the probe turned by a0,
# scipy's sense, matches: its energy at phi is the unturned probe's at
# phi + a0). The correlation over turns is then the energy's
# autocorrelation about a0, even, so its flanks tie: inside the search the
# next two candidates are a0 - 3 and a0 + 3 in either order; at the search's
# edges the peak lies on the last turn and the next ones are its one flank,
# 3 and 6 degrees in. A bump across the 0 / 180 seam wraps.
bump = lambda at, w=6.0: np.exp(-0.5 * ((np.arange(180) - at + 90) % 180 - 90) ** 2 / w ** 2)
norm = lambda e: (e - e.mean()) / np.linalg.norm(e - e.mean())
for stored_at, a0 in ((90, 30), (90, -30), (175, 12), (3, -8), (60, 0)):
    es = bump(stored_at) + 0.3 * bump(stored_at + 50)
    got = [t for t, _ in pc.turn_candidates(norm(es), norm(np.roll(es, a0)), 3)]
    want = [a0, a0 - 3 if a0 > 0 else a0 + 3, a0 - 6 if a0 > 0 else a0 + 6] if abs(a0) == 30 else None
    ok = got == want if want else got[0] == a0 and sorted(got[1:]) == [a0 - 3, a0 + 3]
    check(ok, 'turn candidates, a bump at %d turned by %d: %s' % (stored_at, a0, got))
# Two narrow bumps 20 degrees apart: the correlation's local peaks lie at
# a0 and a0 +- 20; taken among those only, the next two are these, not the
# flanks.
es = bump(60, 3.0) + 0.6 * bump(80, 3.0)
for a0 in (0, 7):
    got = [t for t, _ in pc.turn_candidates(norm(es), norm(np.roll(es, a0)), 3, peaks_only=True)]
    check(got[0] == a0 and sorted(got[1:]) == [a0 - 20, a0 + 20], 'turn candidates among peaks, turned by %d: %s'
          % (a0, got))

# 7. poses on made-up attempts over drawn touches: impostors (no images
# needed) the project scores 1..100 and the POC 0.05..0.15; genuine g1
# rejected by the project (0) and rescued by a high POC, g2 accepted by
# both, g3 rejected by both. The refined poses are the truth; the ridge
# correlation's is the truth for g2, turned 5 degrees and moved 10 pixels
# for g1, and for g3 the truth on another stored touch cut from the same
# print (the distance is then counted on the print: 0); g4, accepted by
# both, is placed by the ridge correlation on a touch of another print
# (no common frame: not counted).
with tempfile.TemporaryDirectory() as tmp:
    angle, dy, dx = 8, 4, -6
    probe_img = cut(ndimage.shift(ndimage.rotate(big, angle, reshape=False, order=1, mode='reflect'), (dy, dx),
                                  order=1, mode='reflect'))
    from PIL import Image
    top2, left2 = TOP + 20, LEFT - 15
    Image.fromarray(stored).save(os.path.join(tmp, '1_1.pgm'))
    Image.fromarray(np.clip(big[top2:top2 + ROWS, left2:left2 + COLS], 0, 255).astype(np.uint8)).save(
        os.path.join(tmp, '1_2.pgm'))
    for g in (17, 18, 19, 20):
        Image.fromarray(probe_img).save(os.path.join(tmp, '1_%d.pgm' % g))
    with open(os.path.join(tmp, 'corpus.csv'), 'w') as f:
        f.write('finger,impression,set,print,role,x,y,pad_share\n1,1,1,p.pgm,enrol,%d,%d,1\n'
                '1,2,1,p.pgm,enrol,%d,%d,1\n1,3,1,q.pgm,enrol,%d,%d,1\n' % (LEFT, TOP, left2, top2, LEFT, TOP))
    geo = pc.Geometry(ROWS, COLS)
    truth = {}
    for touch, (t, l) in (('1', (TOP, LEFT)), ('2', (top2, left2))):
        ts = np.array([l, t], dtype=np.float64)
        truth[touch] = (-angle, rotation(-angle) @ (ts - C) + C - T + np.array([dx, dy]))

    def ridge_line(touch, theta, d):
        # fp_ridge_check's pose: its shift less the sample centre's turn.
        half = np.full(2, 0.5)
        r = d - half + rotation(theta) @ half
        return '%s,%.4f,%.4f,%.4f' % (touch, theta % 360.0, r[0], r[1])

    tool = {k: pc.common_to_tool(geo, *v) for k, v in truth.items()}
    genuine = (('1_17', 0, 0.5, '1', ridge_line('1', truth['1'][0] + 5, truth['1'][1] + np.array([10.0, 0.0]))),
               ('1_18', 200, 0.5, '1', ridge_line('1', *truth['1'])),
               ('1_19', 0, 0.1, '1', ridge_line('2', *truth['2'])),
               ('1_20', 300, 0.5, '1', ridge_line('3', *truth['1'])))
    with open(os.path.join(tmp, 'a.csv'), 'w') as a, open(os.path.join(tmp, 'p.csv'), 'w') as p, \
            open(os.path.join(tmp, 'r.csv'), 'w') as r:
        a.write('probe,finger,kind,status,score\n')
        p.write('probe,finger,refined,touch,angle,dy,dx\n')
        r.write('probe,finger,single,single_touch,single_deg,single_dx,single_dy\n')
        for probe, project, refined, touch, line in genuine:
            a.write('%s,1,genuine,ok,%d\n' % (probe, project))
            _, ty, tx = tool[touch]
            p.write('%s,1,%.3f,%s,%g,%d,%d\n' % (probe, refined, touch, -angle, round(ty), round(tx)))
            r.write('%s,1,1000,%s\n' % (probe, line))
        for k in range(100):
            a.write('x%d_1,1,impostor,ok,%d\n' % (k, k + 1))
            p.write('x%d_1,1,%.4f,1,0,0,0\n' % (k, 0.05 + 0.1 * k / 99))
            r.write('x%d_1,1,1,,,,\n' % k)
    out = subprocess.run([sys.executable, TOOL, 'poses', '--images', tmp, '--attempts', os.path.join(tmp, 'a.csv'),
                          '--poc', os.path.join(tmp, 'p.csv'), '--ridge', os.path.join(tmp, 'r.csv')],
                         capture_output=True, text=True)
    check(out.returncode == 0, 'poses: exit %d, %s' % (out.returncode, out.stderr))
    table = [line.strip('| ').split(' | ') for line in out.stdout.splitlines() if line.startswith('| ')]
    rows = {}
    for cells in table:  # the first table's (the turn estimate's names the classes too)
        rows.setdefault(cells[0].split(' (')[0], cells)
    # g1: the ridge pose's centre on the stored touch against the truth's
    # (the refined pose as written, its shift rounded).
    centre = lambda th, dd: rotation(-th) @ (np.array([(COLS - 1) / 2.0, (ROWS - 1) / 2.0]) - dd)
    want = np.linalg.norm(centre(*pc.tool_to_common(geo, -angle, round(tool['1'][1]), round(tool['1'][2]))) -
                          centre(truth['1'][0] + 5, truth['1'][1] + np.array([10.0, 0.0])))
    got = rows.get('rescued', [])
    check(got[1:7] == ['1', '1', '1 (100 %)', '1 (100 %)', '0 (0 %)', '5.0'] and abs(float(got[8]) - want) <= 0.1,
          'poses, rescued: %s, centre want %.1f' % (got, want))
    got = rows.get('accepted by both', [])
    check(got[1:6] == ['2', '2', '1 (50 %)', '1 (50 %)', '1 (100 %)'] and float(got[8]) <= 0.8,
          'poses, accepted by both: %s' % got)
    got = rows.get('rejected by both', [])
    check(got[1:6] == ['1', '1', '0 (0 %)', '1 (100 %)', '1 (100 %)'] and float(got[8]) <= 0.8,
          'poses, rejected by both: %s' % got)
    # With a pose file: the search on the ridge correlation's template at the
    # truth for g1, g2 and g4 (g1's ridge pose is 5 degrees off: apart, its
    # own pose scored higher), for g3 on touch 2 turned 10 degrees off the
    # truth about the probe's centre (apart by the turn alone, the ridge pose
    # scored higher).
    mid = np.array([(COLS - 1) / 2.0, (ROWS - 1) / 2.0])
    turned = (truth['2'][0] + 10, mid - rotation(truth['2'][0] + 10) @ centre(*truth['2']))
    own = {'1_17': ('1', truth['1'], 0.40, 0.50), '1_18': ('1', truth['1'], 0.60, 0.50),
           '1_19': ('2', turned, 0.30, 0.20), '1_20': ('3', truth['1'], 0.50, 0.50)}
    with open(os.path.join(tmp, 'pose.csv'), 'w') as f:
        f.write('probe,finger,at_pose,own,own_touch,own_angle,own_dy,own_dx\n')
        for probe, (touch, (theta, d), at, score) in own.items():
            a, y, x = pc.common_to_tool(geo, theta, d)
            f.write('%s,1,%.3f,%.3f,%s,%g,%d,%d\n' % (probe, at, score, touch, a, round(y), round(x)))
        for k in range(100):
            f.write('x%d_1,1,0,0,,0,0,0\n' % k)
    out = subprocess.run([sys.executable, TOOL, 'poses', '--images', tmp, '--attempts', os.path.join(tmp, 'a.csv'),
                          '--poc', os.path.join(tmp, 'p.csv'), '--ridge', os.path.join(tmp, 'r.csv'),
                          '--pose', os.path.join(tmp, 'pose.csv')], capture_output=True, text=True)
    check(out.returncode == 0, 'poses --pose: exit %d, %s' % (out.returncode, out.stderr))
    second = out.stdout.split('the search on the ridge correlation')[-1].split('\n\n')[0]
    rows = {line.strip('| ').split(' | ')[0].split(' (')[0]: line.strip('| ').split(' | ')
            for line in second.splitlines() if line.startswith('| ') and not line.startswith('| attempts')}
    # Per class: the turn within 3 degrees, the centre within 5 pixels, the
    # centre's median (at most, the shift rounded), apart, the ridge pose
    # higher.
    for name, want, most in (('rescued', ['0 (0 %)', '5.0', '0 (0 %)'], 9.0), ('accepted by both', [
            '2 (100 %)', '0.0', '2 (100 %)'], 0.8), ('rejected by both', ['0 (0 %)', '10.0', '1 (100 %)'], 0.8)):
        got = rows.get(name, [])
        check(len(got) == 11 and got[5:8] == want and float(got[8]) <= most and
              got[9:] == {'rescued': ['1', '0 (0 %)'], 'accepted by both': ['0', '0']}.get(name, ['1', '1 (100 %)']),
              'poses --pose, %s: %s' % (name, got))

# 8. The pose file end to end: one stored touch and a probe cut from the
# drawn print at a known pose, fp_ridge_check's line written at that pose
# (as ridge_line above). The common pass at it scores as the refined search
# does, at full and at half resolution; the search on that template finds
# the pose (this tool's convention, from the truth converted); the search
# over the turn estimate's turns about finds the refined score.
with tempfile.TemporaryDirectory() as tmp:
    angle, dy, dx = -7, 9, -12
    probe_img = cut(ndimage.shift(ndimage.rotate(big, angle, reshape=False, order=1, mode='reflect'), (dy, dx),
                                  order=1, mode='reflect'))
    from PIL import Image
    Image.fromarray(stored).save(os.path.join(tmp, '1_1.pgm'))
    Image.fromarray(probe_img).save(os.path.join(tmp, '1_17.pgm'))
    with open(os.path.join(tmp, 'corpus.csv'), 'w') as f:
        f.write('finger,impression,set,print,role,x,y,pad_share\n1,1,1,p.pgm,enrol,%d,%d,1\n'
                '1,17,1,p.pgm,probe,%d,%d,1\n' % (LEFT, TOP, LEFT, TOP))
    true_d = rotation(-angle) @ (T - C) + C - T + np.array([dx, dy])
    with open(os.path.join(tmp, 'a.csv'), 'w') as f:
        f.write('probe,finger,kind,status,score\n1_17,1,genuine,ok,100\n')
    with open(os.path.join(tmp, 'r.csv'), 'w') as f:
        f.write('probe,finger,single,single_touch,single_deg,single_dx,single_dy\n1_17,1,1000,%s\n'
                % ridge_line('1', -angle, true_d))
    out = subprocess.run([sys.executable, TOOL, 'pose', '--images', tmp, '--attempts', os.path.join(tmp, 'a.csv'),
                          '--ridge', os.path.join(tmp, 'r.csv'), '--out', os.path.join(tmp, 'pose.csv'),
                          '--jobs', '1'], capture_output=True, text=True)
    check(out.returncode == 0, 'pose: exit %d, %s' % (out.returncode, out.stderr))
    with open(os.path.join(tmp, 'pose.csv')) as f:
        got = list(csv.DictReader(f)) if out.returncode == 0 else []
    geo, (_, _, refined, _) = scores(stored, probe_img)
    _, want_dy, want_dx = pc.common_to_tool(geo, -angle, true_d)
    g = got[0] if len(got) == 1 else None
    check(g is not None and abs(float(g['at_pose']) - refined) < 0.05 and float(g['at_pose0']) <= float(g['at_pose'])
          and float(g['at_pose_half']) > 0.6, 'pose: at the pose %s, refined %.4f' % (g, refined))
    check(g is not None and g['own_touch'] == '1' and abs(float(g['own_angle']) + angle) <= 1.0 and
          abs(float(g['own_dy']) - want_dy) <= 1.5 and abs(float(g['own_dx']) - want_dx) <= 1.5 and
          abs(float(g['own']) - refined) < 1e-4, 'pose: its own search %s, want (%d, %.1f, %.1f)' % (
              g, -angle, want_dy, want_dx))
    # (Within 0.05: the estimate's turn is whole degrees, refined by at most
    # one either side.)
    check(g is not None and all(abs(float(g[c]) - refined) < 0.05 for c in ('est1', 'est2', 'est3')),
          'pose: the searches over the estimate\'s turns %s, refined %.4f' % (g, refined))

# 9. Bad files: a clear error naming the file and what is wrong, exit 1,
# and no pose file begun.
with tempfile.TemporaryDirectory() as tmp:
    files = {'a.csv': 'probe,finger,kind,status,score\n1_17,1,genuine,ok,5\n2_17,1,impostor,ok,1\n'
                      '3_17,1,impostor,ok,2\n',
             'p.csv': 'probe,finger,refined,touch,angle,dy,dx\n1_17,1,0.5,1,3,2,4\n2_17,1,0.1,1,0,0,0\n'
                      '3_17,1,0.1,1,0,0,0\n',
             'r.csv': 'probe,finger,single,single_touch,single_deg,single_dx,single_dy\n1_17,1,3,1,1,1,1\n'
                      '2_17,1,1,,,,\n3_17,1,1,,,,\n',
             'corpus.csv': 'finger,impression,set,print,role,x,y\n1,1,1,p.pgm,enrol,0,0\n'}
    for name, (path, text), words in (
            ('a column missing', ('p.csv', 'probe,finger,refined,touch,angle,dy\n1_17,1,0.5,1,3,2\n'), 'no column dx'),
            ('not a number', ('p.csv', files['p.csv'].replace('3,2,4', '3,2,x')), "line 2: dx 'x'"),
            ('an endless number', ('r.csv', files['r.csv'].replace('1,1,1,1\n', '1,inf,1,1\n')), 'single_deg'),
            ('a touch not cut', ('corpus.csv', 'finger,impression,set,print,role,x,y\n'), 'touch 1_1 is not in'),
            ('no impostors', ('a.csv', 'probe,finger,kind,status,score\n1_17,1,genuine,ok,5\n'), 'too few')):
        for f, text_ in files.items():
            with open(os.path.join(tmp, f), 'w') as out:
                out.write(text if f == path else text_)
        r = subprocess.run([sys.executable, TOOL, 'poses', '--images', tmp, '--attempts', os.path.join(tmp, 'a.csv'),
                            '--poc', os.path.join(tmp, 'p.csv'), '--ridge', os.path.join(tmp, 'r.csv')],
                           capture_output=True, text=True)
        check(r.returncode == 1 and words in r.stderr and 'Traceback' not in r.stderr,
              'poses, %s: exit %d, %s' % (name, r.returncode, r.stderr.strip()))
    with open(os.path.join(tmp, 'r.csv'), 'w') as out:
        out.write(files['r.csv'].replace('1,1,1,1\n', '1,zz,1,1\n'))
    r = subprocess.run([sys.executable, TOOL, 'pose', '--images', tmp, '--attempts', os.path.join(tmp, 'a.csv'),
                        '--ridge', os.path.join(tmp, 'r.csv'), '--out', os.path.join(tmp, 'pose.csv')],
                       capture_output=True, text=True)
    check(r.returncode == 1 and "single_deg 'zz'" in r.stderr and not os.path.exists(os.path.join(tmp, 'pose.csv')),
          'pose, a bad ridge line: exit %d, %s' % (r.returncode, r.stderr.strip()))

# The offered touches: fp_eval offers a finger's impressions by number, so a
# corpus listed out of order keeps those numbered up to the summary's count;
# a finger the summary does not name keeps all.
with tempfile.TemporaryDirectory() as tmp:
    with open(os.path.join(tmp, 'corpus.csv'), 'w') as out:
        out.write('finger,impression,set,print,role\n')
        for finger, order in (('1', (3, 1, 4, 2, 5)), ('2', (2, 1, 3))):
            for i in order:
                out.write('%s,%d,1,p.pgm,enrol\n' % (finger, i))
        out.write('1,9,1,p.pgm,probe\n')
    with open(os.path.join(tmp, 'summary.json'), 'w') as out:
        out.write('{"enrolments": [{"finger": "1", "offered": 3}]}')
    kept = pc.offered_touches(pc.read_corpus(tmp), os.path.join(tmp, 'summary.json'))
    check(sorted(kept['1'], key=int) == ['1', '2', '3'] and sorted(kept['2'], key=int) == ['1', '2', '3'],
          'offered touches: %s' % kept)
    check(sorted(pc.offered_touches(pc.read_corpus(tmp), None)['1'], key=int) == ['1', '2', '3', '4', '5'],
          'every enrolment touch without a summary')

if failures:
    sys.exit('%d failed' % len(failures))
print('ok')
