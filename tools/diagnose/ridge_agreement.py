#!/usr/bin/python3
"""ridge_agreement.py: how well two touches of one finger agree, measured
apart from the library, to tell a matcher that misses from touches that do
not agree.

For genuine pairs of a folder in fp_eval's layout (corpus.csv; touches cut
from one print, named in its print column, are not paired) it finds the best
rigid pose by brute force (rotation +-30 degrees, every whole-pixel shift
with at least a third of the image in common) and reports, at that pose:

  - ncc: the normalised cross-correlation of band-passed ridge images
    (local zero mean and unit deviation, a log-Gaussian ring around ridge
    periods of 9.5 pixels);
  - overlap: the share of the image the two touches have in common;
  - quad_global, quad_local: the mean NCC of the probe's four quadrants at
    the global pose, and with each quadrant fitted on its own (+-3 pixels,
    +-3 degrees): the gain measures elastic distortion;
  - similarity, d_orientation, d_frequency: the block comparison of the
    spectral matchers on fields of its own (structure-tensor orientation,
    peak of a Hann-windowed 32 x 32 spectrum per 4-pixel grid point): the
    mean of (21 - |do|)(21 - |df|) / 441 over the grid points both touches
    cover, do the doubled-angle difference (256 per half turn) and df the
    difference of 1024 / ridge period at the 'M' maps' resolution (the
    sensor's times --scale), and the medians of |do| and |df|.

Each probe (a touch of impression above 16, at most 4 a finger) is paired
with one touch only: the first enrolment touch (impression 16 or below, in
corpus.csv's order) of its finger from another print. The overlap figures
are those of that touch, not of the best or of every enrolment touch.

  ridge_agreement.py --images DIR --out FILE [--pairs N] [--jobs J] [--scale S]

Needs numpy, scipy and PIL.
"""
import argparse
import csv
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from PIL import Image
from scipy import ndimage

from pose_rescue import output_ready


def bandpass(img, period=9.5):
    img = np.asarray(img, dtype=np.float64)
    m = ndimage.uniform_filter(img, 15)
    s = np.sqrt(np.maximum(ndimage.uniform_filter((img - m) ** 2, 15), 1.0))
    x = (img - m) / s
    fy = np.fft.fftfreq(x.shape[0])[:, None]
    fx = np.fft.fftfreq(x.shape[1])[None, :]
    r = np.maximum(np.hypot(fy, fx), 1e-6)
    g = np.exp(-0.5 * ((np.log(r) - np.log(1.0 / period)) / 0.35) ** 2)
    return np.real(np.fft.ifft2(np.fft.fft2(x) * g))


def rotated(a, angle):
    """a turned by angle degrees about its centre (scipy's sense), NaN outside."""
    return ndimage.rotate(a, angle, reshape=False, order=1, cval=np.nan)


def best_pose(a, b, angles, dys, dxs, window=None, min_common=600):
    """Best (ncc, angle, dy, dx, common pixels) of a turned by angle and moved
    by (dy, dx) onto b, over b's window; the NCC of every shift at once by
    FFT (sums over the common part only)."""
    rows, cols = b.shape
    mb = np.ones_like(b) if window is None else window.astype(np.float64)
    bb = np.where(mb > 0, b, 0.0)
    shape = (2 * rows, 2 * cols)
    fft = lambda x: np.fft.rfft2(x, shape)
    corr = lambda fx, fy: np.fft.irfft2(np.conj(fx) * fy, shape)  # sum_p x(p) y(p + s)
    f_mb, f_b, f_b2 = fft(mb), fft(bb), fft(bb * bb)
    iy = np.asarray(dys) % shape[0]
    ix = np.asarray(dxs) % shape[1]
    best = (-1.0, 0.0, 0, 0, 0)
    for angle in angles:
        ra = rotated(a, angle)
        ma = (~np.isnan(ra)).astype(np.float64)
        a0 = np.nan_to_num(ra)
        f_ma, f_a, f_a2 = fft(ma), fft(a0), fft(a0 * a0)
        pick = lambda x: x[np.ix_(iy, ix)]
        n = pick(corr(f_ma, f_mb)).round()
        sa, sb = pick(corr(f_a, f_mb)), pick(corr(f_ma, f_b))
        sab, saa, sbb = pick(corr(f_a, f_b)), pick(corr(f_a2, f_mb)), pick(corr(f_ma, f_b2))
        nn = np.maximum(n, 1)
        va = saa - sa * sa / nn
        vb = sbb - sb * sb / nn
        c = np.where(n >= min_common, (sab - sa * sb / nn) / np.sqrt(np.maximum(va * vb, 1e-9)), -1.0)
        k = np.unravel_index(np.argmax(c), c.shape)
        if c[k] > best[0]:
            best = (float(c[k]), float(angle), int(dys[k[0]]), int(dxs[k[1]]), int(n[k]))
    return best


def ncc_at(a, b, angle, dy, dx, window):
    ra = ndimage.shift(rotated(a, angle), (dy, dx), order=0, cval=np.nan)
    m = ~np.isnan(ra) & window
    if m.sum() < 600:
        return None
    u = ra[m] - ra[m].mean()
    v = b[m] - b[m].mean()
    return float((u * v).sum() / np.sqrt((u * u).sum() * (v * v).sum() + 1e-9))


def fields(img):
    """Doubled ridge angle (radians, y down) and ridge frequency (cycles per
    pixel) at every 4th pixel from (2, 2)."""
    img = np.asarray(img, dtype=np.float64)
    gy, gx = ndimage.sobel(img, 0), ndimage.sobel(img, 1)
    gxx = ndimage.gaussian_filter(gx * gx, 5.0)
    gyy = ndimage.gaussian_filter(gy * gy, 5.0)
    gxy = ndimage.gaussian_filter(gx * gy, 5.0)
    doubled = np.arctan2(2 * gxy, gxx - gyy) + np.pi  # the ridges run across the gradient
    ys, xs = np.arange(2, img.shape[0] - 2, 4), np.arange(2, img.shape[1] - 2, 4)
    hann = np.outer(np.hanning(32), np.hanning(32))
    size = 128
    fy = np.fft.fftfreq(size)[:, None]
    fx = np.fft.fftfreq(size)[None, :]
    radius = np.hypot(fy, fx)
    band = (radius > 1 / 20.0) & (radius < 1 / 4.5)
    padded = np.pad(img, 16, mode='reflect')
    freq = np.zeros((len(ys), len(xs)))
    for i, y in enumerate(ys):
        for j, x in enumerate(xs):
            w = padded[y:y + 32, x:x + 32]
            p = np.abs(np.fft.fft2((w - w.mean()) * hann, (size, size))) ** 2
            p[~band] = 0
            ky, kx = np.unravel_index(np.argmax(p), p.shape)
            q = p[np.ix_([(ky + u) % size for u in (-1, 0, 1)], [(kx + v) % size for v in (-1, 0, 1)])]
            total = max(q.sum(), 1e-9)
            cy = fy[ky, 0] + (q[2].sum() - q[0].sum()) / total / size
            cx = fx[0, kx] + (q[:, 2].sum() - q[:, 0].sum()) / total / size
            freq[i, j] = np.hypot(cy, cx)
    return doubled[np.ix_(ys, xs)], freq, ys, xs


def field_agreement(a, b, angle, dy, dx, scale):
    """Block comparison of b's grid points with the points of a they come
    from at the pose (a turned by angle degrees, then moved by (dy, dx))."""
    ta, fa, ys, xs = fields(a)
    tb, fb, _, _ = fields(b)
    cy, cx = (a.shape[0] - 1) / 2.0, (a.shape[1] - 1) / 2.0
    t = np.deg2rad(angle)
    sims, dos, dfs = [], [], []
    for i, y in enumerate(ys):
        for j, x in enumerate(xs):
            qy, qx = y - dy - cy, x - dx - cx
            py = np.cos(t) * qy + np.sin(t) * qx + cy
            px = -np.sin(t) * qy + np.cos(t) * qx + cx
            ii, jj = int(round((py - 2) / 4)), int(round((px - 2) / 4))
            if not (0 <= ii < len(ys) and 0 <= jj < len(xs)):
                continue
            d = (tb[i, j] - (ta[ii, jj] - 2 * t)) % (2 * np.pi)
            d_o = abs(d - 2 * np.pi if d > np.pi else d) / (2 * np.pi) * 256
            d_f = abs(fa[ii, jj] - fb[i, j]) * 1024 / scale
            sims.append(max(0.0, 21 - d_o) * max(0.0, 21 - d_f) / 441)
            dos.append(d_o)
            dfs.append(d_f)
    if not sims:
        return 0.0, 0, 0.0, 0.0
    return float(np.mean(sims)), len(sims), float(np.median(dos)), float(np.median(dfs))


def compare(a_img, b_img, scale):
    a, b = bandpass(a_img), bandpass(b_img)
    rows, cols = b.shape
    third = rows * cols // 3
    g = best_pose(a, b, range(-30, 31, 3), range(-rows // 2, rows // 2 + 1, 4), range(-cols // 2, cols // 2 + 1, 4),
                  min_common=third)
    g = best_pose(a, b, np.arange(g[1] - 3, g[1] + 3.1, 1.0), range(g[2] - 4, g[2] + 5), range(g[3] - 4, g[3] + 5),
                  min_common=third)
    ncc, angle, dy, dx, common = g
    at_pose, fitted = [], []
    for qy in (0, 1):
        for qx in (0, 1):
            window = np.zeros(b.shape, dtype=bool)
            window[qy * rows // 2:(qy + 1) * rows // 2, qx * cols // 2:(qx + 1) * cols // 2] = True
            c0 = ncc_at(a, b, angle, dy, dx, window)
            if c0 is None:
                continue
            local = best_pose(a, b, np.arange(angle - 3, angle + 3.1, 1.5), range(dy - 3, dy + 4), range(dx - 3, dx + 4),
                              window, 600)
            at_pose.append(c0)
            fitted.append(local[0])
    sim, points, d_o, d_f = field_agreement(np.asarray(a_img, float), np.asarray(b_img, float), angle, dy, dx, scale)
    return {
        'ncc': ncc, 'overlap': common / float(rows * cols), 'angle': angle, 'dy': dy, 'dx': dx,
        'quad_global': float(np.mean(at_pose)) if at_pose else -1.0,
        'quad_local': float(np.mean(fitted)) if fitted else -1.0,
        'similarity': sim, 'points': points, 'd_orientation': d_o, 'd_frequency': d_f,
    }


def _job(args):
    """The comparison of a pair, or the reason a touch cannot be read."""
    a_path, b_path, scale = args
    images = []
    for path in (a_path, b_path):
        try:
            with Image.open(path) as img:
                images.append(np.asarray(img.convert('L')))
        except (OSError, ValueError) as e:
            return '%s: cannot be read as an image (%s)' % (path, e)
    return compare(images[0], images[1], scale)


def genuine_pairs(rows, limit):
    """Each later touch (impression above 16) against the first earlier touch
    (impression 16 or below, in the rows' order) of its finger from another
    print; at most 4 later touches a finger, at most `limit` pairs."""
    by_finger = {}
    for r in rows:
        by_finger.setdefault(r['finger'], []).append(r)
    pairs = []
    for _, touches in sorted(by_finger.items()):
        probes = [r for r in touches if int(r['impression']) > 16][:4]
        stored = [r for r in touches if int(r['impression']) <= 16]
        for p in probes:
            other = [s for s in stored if s.get('print', s['impression']) != p.get('print', p['impression'])]
            if other:
                pairs.append((other[0], p))
    return pairs[:limit]


class Parser(argparse.ArgumentParser):
    """argparse with the tools' usage errors: the tool's name, the message
    and a pointer to --help on stderr, exit 2."""

    def error(self, message):
        sys.stderr.write('%s: %s\n%s: see %s --help\n' % (self.prog, message, self.prog, self.prog))
        sys.exit(2)


# Options taking a whole number, and the numbers they allow.
WHOLE = {'--pairs': (1, 1000000), '--jobs': (1, 256)}


def main():
    ap = Parser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--images', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--pairs', type=int, default=160, metavar='N',
                    help="at most N genuine pairs, each probe with its finger's first enrolment touch from "
                         "another print (default 160)")
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--scale', type=float, default=150 / 112.0,
                    help="the 'M' maps' resolution over the images' (0x0415: 150 / 112)")
    opt = ap.parse_args()
    for option, (low, high) in WHOLE.items():
        value = getattr(opt, option[2:])
        if not low <= value <= high:
            ap.error('%s %d is not allowed: a whole number from %d to %d' % (option, value, low, high))
    if not 0.25 <= opt.scale <= 4:
        ap.error('--scale %g is not allowed: a number from 0.25 to 4' % opt.scale)
    corpus = os.path.join(opt.images, 'corpus.csv')
    try:
        rows = list(csv.DictReader(open(corpus)))
    except OSError:
        sys.exit('ridge_agreement.py: %s: cannot be read' % corpus)
    # The output's folder made and the file tried before the comparisons,
    # which take minutes.
    output_ready('ridge_agreement.py', opt.out)
    pairs = genuine_pairs(rows, opt.pairs)
    name = lambda r: os.path.join(opt.images, '%s_%s.pgm' % (r['finger'], r['impression']))
    results, kept = [], []
    with ProcessPoolExecutor(opt.jobs) as ex:
        for k, result in enumerate(ex.map(_job, [(name(s), name(p), opt.scale) for s, p in pairs])):
            if isinstance(result, str):
                sys.stderr.write('\nridge_agreement.py: %s; the pair is left out\n' % result)
            else:
                results.append(result)
                kept.append(pairs[k])
            sys.stderr.write('\rridge_agreement.py: %d of %d pairs' % (k + 1, len(pairs)))
            sys.stderr.flush()
    if pairs:
        sys.stderr.write('\n')
    pairs = kept
    keys = ['ncc', 'overlap', 'angle', 'dy', 'dx', 'quad_global', 'quad_local', 'similarity', 'points',
            'd_orientation', 'd_frequency']
    with open(opt.out, 'w') as o:
        o.write('stored,probe,' + ','.join(keys) + '\n')
        for (s, p), r in zip(pairs, results):
            o.write('%s_%s,%s_%s,' % (s['finger'], s['impression'], p['finger'], p['impression']) +
                    ','.join('%.4f' % r[k] if isinstance(r[k], float) else str(r[k]) for k in keys) + '\n')
    if not results:
        print('no genuine pairs')
        return
    col = lambda k, sel=None: np.array([r[k] for r in results if sel is None or sel(r)])
    wide = lambda r: r['overlap'] >= 0.5
    print('%d pairs: ncc p5/p50/p95 %s; overlap p50 %.2f (%.0f %% below half); distortion gain (quadrants fitted '
          'alone) p50 %.3f' % (len(results), np.percentile(col('ncc'), [5, 50, 95]).round(3), np.median(col('overlap')),
                               100 * np.mean(col('overlap') < 0.5), np.median(col('quad_local') - col('quad_global'))))
    for label, sel in (('all', None), ('overlap >= 0.5', wide)):
        if len(col('ncc', sel)):
            print('  %-15s n %3d: ncc p50 %.3f, block similarity p50 %.3f, |do| p50 %.1f, |df| p50 %.1f' % (
                label, len(col('ncc', sel)), np.median(col('ncc', sel)), np.median(col('similarity', sel)),
                np.median(col('d_orientation', sel)), np.median(col('d_frequency', sel))))


if __name__ == '__main__':
    main()
