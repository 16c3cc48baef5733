#!/usr/bin/python3
"""Which step of the library's ridge image (part 'R') loses the evidence a
phase-only correlation (POC) of the touches holds, measured step by step
at the ridge correlation's own template and pose. A diagnosis, not a stage.

  ridge_steps.py score --raw DIR --pre DIR --attempts EVAL/attempts.csv --ridge RIDGE.csv
                       --out STEPS.csv [--jobs J] [--variants NAME,...] [--ncc]
  ridge_steps.py report --attempts EVAL/attempts.csv --ridge RIDGE.csv --steps STEPS.csv [...]
                        [--pose POSE.csv]
  ridge_steps.py table --columns NAME,... --run CHIP:ATTEMPTS:RIDGE:STEPS[+STEPS][:POSE] [--run ...]
                       [--rule alone|project|single]
  ridge_steps.py folds --columns NAME,... --run CHIP:ATTEMPTS:RIDGE:STEPS[+STEPS]:CORPUS [--run ...]
                       [--rule alone|project|single] [--far F,...]
  ridge_steps.py check --pre DIR --attempts EVAL/attempts.csv --ridge RIDGE.csv [--limit N]

The ridge image is transcribed here from the library's maker (integer box
means, the band's amplitude, the skin by cells of 4 x 4 samples, the
mean of 2 x 2 pixels a sample, minus the skin's mean, the raised-cosine
border, the whitening within 0.03..0.22 cycles a pixel, four levels), and
so is the library's phase-only correlation at a pose (the stored image
resampled on the probe's samples where both are skin, a binomial taper,
the band's cross spectrum whitened, the peak within 3 samples, three turns
a degree apart). Each variant below makes both touches' sample planes
(signal, skin) at every second pixel in its own way:

  src     raw (the cut's pixels: DIR --raw) or pre (the same touch after
          the chip's preprocessing: DIR --pre, fp_minutiae_dump --preprocessed)
  lcn     the grey level minus its local mean over its local spread (15
          pixels: poc_check.py's prepare) before sampling, or not
  decim   gauss (a gaussian of 0.8 pixel, then every second pixel:
          poc_check.py's half) or box (the mean of 2 x 2 pixels: the library's)
  skin    spread (poc_check.py's: the local spread against the touch's)
          or band (the library's: the band's amplitude, cells of 4 x 4)
  whiten  none, or lib (minus the skin's mean, the raised-cosine border,
          the global whitening: the library's)
  levels  float, or four (-3, -1, 1, 3: the sign and one rms of the skin)

The band's amplitude and the skin are always taken from the source's own
pixels (the local contrast normalisation changes the samples only).
Variants v0..v6 go from poc_check.py's at_pose_half (v0) to the library's
ridge image (v6), one step at a time; r_* are the library's with one step
(r_lcn_float: two) taken back; p_* keep the stored touch's image as the
library stores it and make only the probe's otherwise, s_no_whiten the
other way round.

score: per attempt of the ridge file (fp_ridge_check's, with its
single_touch and pose) and of the attempts file, each variant scored two
ways at the ridge correlation's template and pose: <variant> the common
pass of poc_check.py (both touches cut to the skin they share, a degree
either side, the peak within 2 samples) and <variant>_lib the library's
POC transcribed (0..1, fp_ridge_check's "poc" / 10000 on the transcribed
ridge image); with --ncc, <variant>_ncc the ridge correlation's kind of
score at that pose without its search (the correlation of the shared
samples, the probe's stored touch resampled as the POC resamples it, times
the square root of the probe's skin share): what the variant's samples
would give the ridge correlation ("single") if part 'R' held them.

report: FRR at FAR 1e-2, 1e-3 and the strictest (above every impostor
attempt) of each column alone, fused with the project's score, and fused
with the project's and the ridge correlation's single score (equal
weights, each normalised on the impostor attempts: poc_check.py report's
rules); with --pose, poc_check.py pose's at_pose_half beside them.

table: one of report's rules (single, the default: fused with the
project's and the ridge correlation's single; project; alone) for the
columns named ("project" and "project + single" too), one run a column.

folds: table's rules fairly: each set (corpus.csv's set of the probe's
finger, which must be the stored finger's: an attempt across two sets is
refused) left out in turn, the normalisation and the threshold at each FAR
(--far, 0.01,0.001,0 by default; 0 above every impostor attempt) learned
on the other sets' attempts and applied to the set left out. A cell: the
held-out FRR pooled over the sets, with counts; the held-out impostor
attempts above their fold's threshold, of how many, and the passes
expected (FAR x impostors).

check: the transcription against the library through a score: the
transcribed POC on the transcribed images against fp_ridge_check's "poc"
column, attempt by attempt.

Needs numpy, scipy and PIL.
"""
import argparse
import csv
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy import ndimage

from poc_check import (Geometry, Probe, at_pose, frr_at, impostor_norms, read_pgm, read_ridge, ridge_to_common,
                       rot)
from pose_rescue import Parser, output_ready
from set_folds import attempt_set, by_set, finger_sets

# The library's constants (ridge_correlate.cpp, ridge_poc.cpp).
MIN_RMS = 2 * 256
CELL = 4
TAPER = (0.03806023374435663, 0.3086582838174551, 0.6913417161825449, 0.9619397662556434)
BAND = (0.03, 0.22)
BINOMIAL = np.array([1.0, 4.0, 6.0, 4.0, 1.0]) / 16.0
POC_TURN = 182  # a degree in 1/65536 turn
POC_RADIUS = 3
MIN_SHARED = 64
UNIT = 10000
# The resolution the chips' algorithm option gives the library (508 dpi:
# the band's radii and the whitening's band in cycles a sample follow it).
DPI = 508

# The chain from poc_check.py's at_pose_half (V0) to the library's ridge
# image (V6), each one step from the one before; then the library's with
# one step taken back.
TRANSCRIPTION = dict(src='pre', lcn=False, decim='box', skin='band', whiten='lib', levels='four')
FORWARD = (
    ('v0_numpy_half', dict(src='raw', lcn=True, decim='gauss', skin='spread', whiten='none', levels='float')),
    ('v1_pre', dict(src='pre', lcn=True, decim='gauss', skin='spread', whiten='none', levels='float')),
    ('v2_no_lcn', dict(src='pre', lcn=False, decim='gauss', skin='spread', whiten='none', levels='float')),
    ('v3_box', dict(src='pre', lcn=False, decim='box', skin='spread', whiten='none', levels='float')),
    ('v4_band_skin', dict(src='pre', lcn=False, decim='box', skin='band', whiten='none', levels='float')),
    ('v5_whiten', dict(src='pre', lcn=False, decim='box', skin='band', whiten='lib', levels='float')),
    ('v6_library', dict(TRANSCRIPTION)),
)
REVERSE = (
    ('r_raw', dict(TRANSCRIPTION, src='raw')),
    ('r_lcn', dict(TRANSCRIPTION, lcn=True)),
    ('r_gauss', dict(TRANSCRIPTION, decim='gauss')),
    ('r_spread_skin', dict(TRANSCRIPTION, skin='spread')),
    ('r_no_whiten', dict(TRANSCRIPTION, whiten='none')),
    ('r_float', dict(TRANSCRIPTION, levels='float')),
    ('r_lcn_float', dict(TRANSCRIPTION, lcn=True, levels='float')),
)
# The stored part as the library keeps it, the probe's image made otherwise
# (the probe's is made at each attempt: free for the stored data), and the
# other way round: (stored, probe).
MIXED = (
    ('p_float', (dict(TRANSCRIPTION), dict(TRANSCRIPTION, levels='float'))),
    ('p_no_whiten', (dict(TRANSCRIPTION), dict(TRANSCRIPTION, whiten='none'))),
    ('p_no_whiten_float', (dict(TRANSCRIPTION), dict(TRANSCRIPTION, whiten='none', levels='float'))),
    ('p_lcn_float', (dict(TRANSCRIPTION), dict(TRANSCRIPTION, lcn=True, whiten='none', levels='float'))),
    ('s_no_whiten', (dict(TRANSCRIPTION, whiten='none'), dict(TRANSCRIPTION))),
)
VARIANTS = dict(FORWARD + REVERSE + MIXED)


def sides(name):
    """A variant's (stored, probe) recipes."""
    v = VARIANTS[name]
    return v if isinstance(v, tuple) else (v, v)


# ---- the library's ridge image, transcribed ----

def div_round(a, b):
    """C++'s div_round of int64 arrays by a positive b: half away from zero."""
    a = np.asarray(a, dtype=np.int64)
    return np.where(a >= 0, (a + b // 2) // b, -((-a + b // 2) // b))


def box_mean(v, r):
    """The library's box mean over a (2r + 1)-square, the border continued,
    rounded after the rows and again after the columns (int64 planes)."""
    n = 2 * r + 1
    for axis in (1, 0):
        pad = [(0, 0), (0, 0)]
        pad[axis] = (r, r)
        p = np.pad(v, pad, mode='edge')
        c = np.cumsum(p, axis=axis, dtype=np.int64)
        c = np.concatenate([np.zeros_like(np.take(c, [0], axis=axis)), c], axis=axis)
        length = v.shape[axis]
        sums = np.take(c, np.arange(n, n + length), axis=axis) - np.take(c, np.arange(length), axis=axis)
        v = div_round(sums, n)
    return v


def isqrt(v):
    """floor(sqrt(v)) of non-negative int64 values, exactly."""
    v = np.asarray(v, dtype=np.int64)
    r = np.floor(np.sqrt(v.astype(np.float64))).astype(np.int64)
    r -= (r * r > v)
    r += ((r + 1) * (r + 1) <= v)
    return r


def scaled_radius(at500, dpi, least):
    return max(least, int(div_round(np.int64(at500 * dpi), 500)))


def band_on(pixels, dpi=DPI):
    """Per pixel: whether the band's local amplitude reaches the library's
    least (ridge_correlate.cpp: 2 x box mean r 1 minus 3 x box mean r_wide,
    its rms over a box, in 1/256 grey level)."""
    x = np.asarray(pixels, dtype=np.int64) << 8
    fine = box_mean(box_mean(x, 1), 1)
    wide = x
    for _ in range(3):
        wide = box_mean(wide, scaled_radius(4, dpi, 2))
    fine = fine - wide
    sq = box_mean((fine * fine) >> 8, scaled_radius(6, dpi, 3))
    rms = isqrt(np.maximum(sq, 0) << 8)
    return rms >= MIN_RMS


def cells(on):
    """Skin by cells of CELL x CELL samples: a cell is skin where half its
    samples or more are."""
    rows, cols = on.shape
    out = np.zeros_like(on)
    for ci in range(0, rows, CELL):
        for cj in range(0, cols, CELL):
            block = on[ci:ci + CELL, cj:cj + CELL]
            out[ci:ci + CELL, cj:cj + CELL] = 2 * int(block.sum()) >= block.size
    return out


def raised_border(rows, cols):
    """The library's border weights: a raised cosine over the 4 outer samples."""
    i = np.arange(rows)[:, None]
    j = np.arange(cols)[None, :]
    d = np.minimum(np.minimum(i, rows - 1 - i), np.minimum(j, cols - 1 - j))
    w = np.ones((rows, cols))
    for k, t in enumerate(TAPER):
        w[d == k] = t
    return w


def bit_ceil(n):
    return 1 << (int(n) - 1).bit_length()


def whiten(values, low, high):
    """The library's whitening: the samples' spectrum (the transform's
    size the next powers of two) kept at unit amplitude within the band
    (cycles a sample), nothing outside it."""
    rows, cols = values.shape
    fr, fc = bit_ceil(rows), bit_ceil(cols)
    f = np.fft.fft2(values, s=(fr, fc))
    fu = np.fft.fftfreq(fr)[:, None]
    fv = np.fft.fftfreq(fc)[None, :]
    f2 = fu * fu + fv * fv
    mag = np.abs(f)
    keep = (f2 >= low * low) & (f2 <= high * high) & (mag > 1e-9)
    f = np.where(keep, f / np.where(keep, mag, 1.0), 0)
    return np.fft.ifft2(f).real[:rows, :cols] * (fr * fc)


def four_levels(values, skin):
    """-3, -1, 1, 3: the sign, and beyond one rms of the skin's samples."""
    rms = math.sqrt(float((values[skin] ** 2).mean())) if skin.any() else 0.0
    return np.where(values < -rms, -3.0, np.where(values < 0, -1.0, np.where(values < rms, 1.0, 3.0)))


def ridge_image(pixels, dpi=DPI, step=2):
    """The library's part 'R' samples of a (preprocessed) touch: (levels,
    skin, whitened values), rows / step by cols / step."""
    return make_planes({'pre': pixels}, dict(TRANSCRIPTION), dpi, step, stages=True)


def make_planes(sources, v, dpi=DPI, step=2, stages=False):
    """A variant's (signal, skin) of one touch at every second pixel, and
    the pixel the first sample's centre lies on (0 or 0.5 each way).
    sources: {'raw': pixels, 'pre': pixels} (the one the variant reads)."""
    px = np.asarray(sources[v['src']])
    rows, cols = px.shape[0] // step, px.shape[1] // step
    x = px.astype(np.float64)
    if v['lcn']:
        m = ndimage.uniform_filter(x, 15)
        s = np.sqrt(np.maximum(ndimage.uniform_filter((x - m) ** 2, 15), 0.0))
        x = (x - m) / np.maximum(s, 1.0)
    if v['decim'] == 'box':
        signal = x[:rows * step, :cols * step].reshape(rows, step, cols, step).mean(axis=(1, 3))
        offset = (step - 1) / 2.0
    else:
        signal = ndimage.gaussian_filter(x, 0.8)[::step, ::step][:rows, :cols]
        offset = 0.0
    if v['skin'] == 'band':
        on = band_on(px, dpi)[:rows * step, :cols * step].reshape(rows, step, cols, step).all(axis=(1, 3))
        skin = cells(on)
    else:
        # poc_check.py prepare's rule, on the source's pixels.
        g = px.astype(np.float64)
        m = ndimage.uniform_filter(g, 15)
        s = np.sqrt(np.maximum(ndimage.uniform_filter((g - m) ** 2, 15), 0.0))
        sk = s >= max(2.0, 0.33 * np.percentile(s, 95))
        sk = ndimage.binary_opening(sk, np.ones((5, 5)))
        sk = ndimage.binary_fill_holes(sk)
        skin = sk[::step, ::step][:rows, :cols]
    whitened = None
    if v['whiten'] == 'lib':
        mean = float(signal[skin].mean()) if skin.any() else 0.0
        values = np.where(skin, signal - mean, 0.0) * raised_border(rows, cols)
        per_sample = step * 500.0 / dpi
        signal = whitened = whiten(values, BAND[0] * per_sample, BAND[1] * per_sample)
    if v['levels'] == 'four':
        centred = signal - (float(signal[skin].mean()) if skin.any() and v['whiten'] != 'lib' else 0.0)
        signal = four_levels(centred, skin)
    if stages:
        return signal, skin, whitened
    return signal, skin, offset


# ---- the library's phase-only correlation at a pose, transcribed ----

def resampled(a, a_skin, b_skin, angle, dx16, dy16):
    """The stored samples a under the probe's skin samples at the pose
    (ridge_poc.cpp's cut_common: bilinear, kept where the four stored
    neighbours are skin): (values, mask) on the probe's grid."""
    i, j = np.nonzero(b_skin)
    t = (angle & 0xFFFF) << 8
    c = int(round(math.cos(2 * math.pi * t / (1 << 24)) * 2147483647))
    s = int(round(math.sin(2 * math.pi * t / (1 << 24)) * 2147483647))
    u = j.astype(np.int64) * 16 - dx16
    w = i.astype(np.int64) * 16 - dy16
    x256 = round_shift(c * u + s * w, 27)
    y256 = round_shift(c * w - s * u, 27)
    jj, ii = x256 >> 8, y256 >> 8
    ok = (ii >= 0) & (jj >= 0) & (ii + 1 < a.shape[0]) & (jj + 1 < a.shape[1])
    ii, jj, x256, y256, bi, bj = ii[ok], jj[ok], x256[ok], y256[ok], i[ok], j[ok]
    ok = a_skin[ii, jj] & a_skin[ii, jj + 1] & a_skin[ii + 1, jj] & a_skin[ii + 1, jj + 1]
    ii, jj, x256, y256, bi, bj = ii[ok], jj[ok], x256[ok], y256[ok], bi[ok], bj[ok]
    fx, fy = (x256 & 255) / 256.0, (y256 & 255) / 256.0
    top = a[ii, jj] * (1 - fx) + a[ii, jj + 1] * fx
    bottom = a[ii + 1, jj] * (1 - fx) + a[ii + 1, jj + 1] * fx
    values = np.zeros(b_skin.shape)
    mask = np.zeros(b_skin.shape)
    values[bi, bj] = top * (1 - fy) + bottom * fy
    mask[bi, bj] = 1.0
    return values, mask


def ncc_at(a, a_skin, b, b_skin, angle, dx16, dy16):
    """The ridge correlation's kind of score at a pose, without its search:
    the correlation (Pearson) of the shared samples times the square root
    of the probe's skin share, 0 below MIN_SHARED shared samples."""
    pa, mask = resampled(a, a_skin, b_skin, angle, dx16, dy16)
    on = mask > 0
    n = int(on.sum())
    if n < MIN_SHARED:
        return 0.0
    x, y = pa[on], b[on]
    x, y = x - x.mean(), y - y.mean()
    den = math.sqrt(float((x * x).sum()) * float((y * y).sum()))
    r = float((x * y).sum()) / den if den > 0 else 0.0
    return max(0.0, r) * math.sqrt(min(1.0, n / int(b_skin.sum())))


def lib_poc(a, a_skin, b, b_skin, angle, dx16, dy16, steps=1, turn=POC_TURN, radius=POC_RADIUS,
            dpi=DPI, step=2):
    """ridge_poc.cpp's score (0..1) of stored samples a on the probe's b at
    the pose (angle in 1/65536 turn, the shift in 1/16 sample: a stored
    point S lies at R S + d of the probe), the best of the turns
    angle + k turn, |k| <= steps: (score, peak, shared)."""
    rows, cols = b.shape
    fr, fc = bit_ceil(rows + radius), bit_ceil(cols + radius)
    per_sample = step * 500.0 / dpi
    low, high = BAND[0] * per_sample, BAND[1] * per_sample
    fu = np.fft.fftfreq(fr)[:, None]
    fv = np.fft.fftfreq(fc)[None, :]
    f2 = fu * fu + fv * fv
    band_mask = (f2 >= low * low) & (f2 <= high * high)
    band = int(band_mask.sum())
    skin = int(b_skin.sum())
    best = (-1.0, 0.0, 0)
    for k in range(-steps, steps + 1):
        pa, mask = resampled(a, a_skin, b_skin, angle + k * turn, dx16, dy16)
        pb = np.where(mask > 0, b, 0.0)
        shared = int(mask.sum())
        if shared < MIN_SHARED:
            if best[0] < 0:
                best = (0.0, 0.0, shared)
            continue
        window = ndimage.convolve1d(ndimage.convolve1d(mask, BINOMIAL, axis=1, mode='constant'), BINOMIAL, axis=0,
                                    mode='constant') * mask
        cross = np.fft.fft2(pa * window, s=(fr, fc)) * np.conj(np.fft.fft2(pb * window, s=(fr, fc)))
        mag = np.abs(cross)
        cross = np.where(band_mask & (mag > 1e-9), cross / np.maximum(mag, 1e-300), 0)
        surface = np.fft.ifft2(cross).real * (fr * fc) / band
        near = surface[np.ix_(np.arange(-radius, radius + 1) % fr, np.arange(-radius, radius + 1) % fc)]
        peak = min(1.0, max(-1.0, float(near.max())))
        score = peak * math.sqrt(min(1.0, shared / skin)) if peak > 0 else 0.0
        if score > best[0]:
            best = (score, peak, shared)
    return best


def round_shift(v, n):
    """qmx_round_shift: v / 2^n rounded, halves away from zero (int64)."""
    v = np.asarray(v, dtype=np.int64)
    return (v + (1 << (n - 1)) - (v < 0)) >> n


# ---- scoring the attempts ----

class Planes:
    """A stored touch's planes as poc_check.py's common pass reads them."""

    def __init__(self, signal, skin):
        self.signal, self.skin = signal, skin


def sample_pose(theta, d, offset):
    """The pose (theta, d in pixels, poc_check.py's common convention) on
    sample grids whose first sample's centre is pixel (offset, offset) and
    a sample every second pixel: the shift in samples."""
    o = np.full(2, offset)
    return (np.asarray(d, dtype=np.float64) + rot(theta) @ o - o) / 2.0


_STATE = {}


def _init(raw, pre, variants, ridge, rows, cols, ncc):
    _STATE.update(raw=raw, pre=pre, variants=variants, ridge=ridge, cache={}, ncc=ncc,
                  geo=Geometry(rows, cols, half=True, max_turn=90.0))


def planes_of(label, name, side):
    """A touch's planes by the variant's recipe for its side (0 stored, 1 probe)."""
    recipe = sides(name)[side]
    key = (label, tuple(sorted(recipe.items())))
    cache = _STATE['cache']
    if key not in cache:
        sources = {}
        for src in ('raw', 'pre'):
            path = os.path.join(_STATE[src], '%s.pgm' % label)
            try:
                sources[src] = read_pgm(path)
            except (OSError, ValueError) as e:
                raise ValueError('%s: cannot be read (%s)' % (path, e)) from None
        cache[key] = make_planes(sources, recipe)
    return cache[key]


def _job(job):
    """Every attempt of one probe: lines (probe, finger, scores...)."""
    label, fingers = job
    geo, names = _STATE['geo'], _STATE['variants']
    out = []
    for finger in fingers:
        r = _STATE['ridge'][(label, finger)]
        scores = []
        if r['single_touch']:
            stored = '%s_%s' % (finger, r['single_touch'])
            theta, d = ridge_to_common(float(r['single_deg']), float(r['single_dx']), float(r['single_dy']))
            angle = int(round(float(r['single_deg']) * 65536 / 360.0))
            for name in names:
                a, a_skin, offset = planes_of(stored, name, 0)
                b, b_skin, _ = planes_of(label, name, 1)
                ds = sample_pose(theta, d, offset)
                probe = Probe(geo, None, planes=(b, b_skin))
                common = at_pose(geo, probe, Planes(a, a_skin), theta, ds)
                lib = lib_poc(a, a_skin, b, b_skin, angle, int(round(ds[0] * 16)), int(round(ds[1] * 16)))[0]
                scores += [common, lib]
                if _STATE['ncc']:
                    scores.append(ncc_at(a, a_skin, b, b_skin, angle, int(round(ds[0] * 16)), int(round(ds[1] * 16))))
        else:
            scores = [0.0] * ((3 if _STATE['ncc'] else 2) * len(names))
        out.append((label, finger, scores))
        # Probe planes are reused across its fingers; stored ones across probes.
    return out


def read_inputs(args):
    try:
        with open(args.attempts, newline='') as f:
            attempts = {(a['probe'], a['finger']): a for a in csv.DictReader(f)}
        ridge = read_ridge(args.ridge)
    except (OSError, ValueError, KeyError) as e:
        sys.exit('ridge_steps.py: %s' % e)
    keys = [k for k in ridge if k in attempts]
    if not keys:
        sys.exit('ridge_steps.py: no attempt of %s is in %s' % (args.attempts, args.ridge))
    return attempts, ridge, keys


def cmd_score(args):
    attempts, ridge, keys = read_inputs(args)
    names = [n for n in (args.variants.split(',') if args.variants else VARIANTS)]
    for n in names:
        if n not in VARIANTS:
            sys.exit('ridge_steps.py: --variants: no variant %s (%s)' % (n, ', '.join(VARIANTS)))
    # Every touch the attempts need, in both folders, before the work.
    needed = sorted({k[0] for k in keys} | {'%s_%s' % (k[1], ridge[k]['single_touch']) for k in keys
                                             if ridge[k]['single_touch']})
    for folder in (args.raw, args.pre):
        missing = [t for t in needed if not os.path.isfile(os.path.join(folder, '%s.pgm' % t))]
        if missing:
            sys.exit('ridge_steps.py: %d touches the attempts need are not in %s (%s.pgm first)' % (
                len(missing), folder, missing[0]))
    output_ready('ridge_steps.py', args.out)
    by_probe = {}
    for probe, finger in keys:
        by_probe.setdefault(probe, []).append(finger)
    try:
        first = read_pgm(os.path.join(args.raw, '%s.pgm' % keys[0][0]))
    except (OSError, ValueError) as e:
        sys.exit('ridge_steps.py: %s' % e)
    jobs = sorted(by_probe.items())
    sys.stderr.write('ridge_steps.py: %d probes, %d attempts, %d variants\n' % (len(jobs), len(keys), len(names)))
    try:
        write_scores(args, names, ridge, jobs, first.shape)
    except (OSError, ValueError) as e:
        # A touch that cannot be read: no output rather than part of one.
        os.remove(args.out)
        sys.exit('ridge_steps.py: %s' % e)


def write_scores(args, names, ridge, jobs, shape):
    with open(args.out, 'w') as o, ProcessPoolExecutor(args.jobs, initializer=_init, initargs=(
            args.raw, args.pre, names, ridge, shape[0], shape[1], args.ncc)) as ex:
        o.write('probe,finger,%s\n' % ','.join(('%s,%s_lib,%s_ncc' if args.ncc else '%s,%s_lib') % ((n,) * (3 if args.ncc else 2))
                                               for n in names))
        for k, lines in enumerate(ex.map(_job, jobs, chunksize=1)):
            for label, finger, scores in lines:
                o.write('%s,%s,%s\n' % (label, finger, ','.join('%.5f' % s for s in scores)))
            sys.stderr.write('\rridge_steps.py: %d of %d probes' % (k + 1, len(jobs)))
            sys.stderr.flush()
    sys.stderr.write('\n')


FARS = (1e-2, 1e-3, 0.0)


def cells_of(rows, rule):
    """'a / b / c % (n / n / n)': FRR at each of FARS, a failed attempt a reject."""
    genuine = [rule(r) if r['ok'] else -math.inf for r in rows if r['genuine']]
    impostor = [rule(r) if r['ok'] else -math.inf for r in rows if not r['genuine']]
    got = [frr_at(genuine, impostor, far)[:2] for far in FARS]
    return '%s %% (%s)' % (' / '.join('%.1f' % g[0] for g in got), ' / '.join('%d' % g[1] for g in got))


def keyed_lines(path):
    """A CSV file's lines, each with its probe and finger; ValueError
    naming the file where it is no such file."""
    try:
        with open(path, newline='') as f:
            reader = csv.DictReader(f)
            missing = [c for c in ('probe', 'finger') if c not in (reader.fieldnames or [])]
            if missing:
                raise ValueError('%s has no column %s' % (path, ', '.join(missing)))
            return list(reader)
    except (UnicodeDecodeError, csv.Error) as e:
        raise ValueError('%s: %s' % (path, e)) from None


def report_rows(attempts_path, ridge_path, steps_paths, pose_path=None):
    """The attempts in every file given: genuine, ok, the project's score,
    the ridge correlation's single and poc (0..1), the steps' columns (and
    poc_check.py pose's at_pose_half); and the columns' names."""
    try:
        attempts = {(a['probe'], a['finger']): a for a in keyed_lines(attempts_path)}
        try:
            ridge = read_ridge(ridge_path)
        except (UnicodeDecodeError, csv.Error) as e:
            raise ValueError('%s: %s' % (ridge_path, e)) from None
        steps = {}
        for path in steps_paths:
            for r in keyed_lines(path):
                steps.setdefault((r['probe'], r['finger']), {}).update(r)
        pose = None
        if pose_path:
            pose = {(r['probe'], r['finger']): r for r in keyed_lines(pose_path)}
    except (OSError, ValueError) as e:
        sys.exit('ridge_steps.py: %s' % e)
    if not steps:
        sys.exit('ridge_steps.py: %s holds no attempts' % ', '.join(steps_paths))
    columns = [c for c in next(iter(steps.values())) if c not in ('probe', 'finger')]
    rows = []
    for k in ridge:
        if k not in attempts or k not in steps or (pose is not None and k not in pose):
            continue
        a, q, s = attempts[k], ridge[k], steps[k]
        try:
            r = {'probe': k[0], 'finger': k[1], 'genuine': a['kind'] == 'genuine', 'ok': a['status'] == 'ok',
                 'project': float(a['score']) if a['score'] else 0.0, 'single': float(q['single']),
                 'poc (C++)': float(q['poc']) / UNIT}
            for c in columns:
                r[c] = float(s[c])
            if pose is not None:
                r['at_pose_half (poc_check)'] = float(pose[k]['at_pose_half'])
        except (KeyError, TypeError, ValueError) as e:
            sys.exit('ridge_steps.py: attempt %s of finger %s: a score missing or not a number (%s)' % (k[0], k[1], e))
        rows.append(r)
    genuine = sum(1 for r in rows if r['genuine'])
    if not genuine or len(rows) - genuine < 2:
        sys.exit('ridge_steps.py: too few attempts in common')
    names = ['poc (C++)'] + (['at_pose_half (poc_check)'] if pose is not None else []) + columns
    return rows, names


RULES = {
    'alone': 'alone',
    'project': 'fused with the project\'s score',
    'single': 'fused with the project\'s score and the ridge correlation\'s single',
}


def rule_of(rows, names, rule):
    """name -> the rule's score of a row (equal weights, each score
    normalised on the impostor attempts)."""
    norm = impostor_norms(rows, ['project', 'single'] + names)
    z = lambda n, r: (r[n] - norm[n][0]) / norm[n][1]
    if rule == 'alone':
        return lambda n: (lambda r: r[n])
    if rule == 'project':
        return lambda n: (lambda r: z('project', r) + z(n, r))
    return lambda n: (lambda r: z('project', r) + z('single', r) + z(n, r))


def cmd_report(args):
    rows, names = report_rows(args.attempts, args.ridge, args.steps, args.pose)
    genuine = sum(1 for r in rows if r['genuine'])
    norm = impostor_norms(rows, ['project', 'single'])
    z = lambda n, r: (r[n] - norm[n][0]) / norm[n][1]
    rules = {k: rule_of(rows, names, k) for k in RULES}
    print('%d genuine attempts, %d impostor attempts' % (genuine, len(rows) - genuine))
    print('| FRR at FAR 1e-2 / 1e-3 / strictest | alone | project + it | project + single + it |')
    print('|---|---|---|---|')
    print('| project (shipped) | %s | | |' % cells_of(rows, lambda r: r['project']))
    print('| project + single | %s | | |' % cells_of(rows, lambda r: z('project', r) + z('single', r)))
    for n in names:
        print('| %s | %s |' % (n, ' | '.join(cells_of(rows, rules[k](n)) for k in ('alone', 'project', 'single'))))


def column_rule(rows, names, rule, n):
    """The score of a row for table's column n ("project", "project +
    single", or a steps column by the rule), normalised on the impostor
    attempts among rows; None for a column that is none of these."""
    if n == 'project':
        return lambda r: r['project']
    if n == 'project + single':
        norm = impostor_norms(rows, ['project', 'single'])
        return lambda r: sum((r[k] - norm[k][0]) / norm[k][1] for k in ('project', 'single'))
    if n in names:
        return rule_of(rows, names, rule)(n)
    return None


def cmd_table(args):
    """One rule, the columns asked for, a chip's run a column of the table."""
    runs = []
    for given in args.run:
        parts = given.split(':')
        if len(parts) not in (4, 5):
            sys.exit('ridge_steps.py: --run %s: not NAME:ATTEMPTS:RIDGE:STEPS[:POSE]' % given)
        rows, names = report_rows(parts[1], parts[2], parts[3].split('+'), parts[4] if len(parts) == 5 else None)
        runs.append((parts[0], rows, names))
    wanted = args.columns.split(',')
    print('| FRR at FAR 1e-2 / 1e-3 / strictest, %s | %s |' % (RULES[args.rule], ' | '.join(r[0] for r in runs)))
    print('|---|%s' % ('---|' * len(runs)))
    for n in wanted:
        cells = []
        for _, rows, names in runs:
            rule = column_rule(rows, names, args.rule, n)
            if rule is None:
                sys.exit('ridge_steps.py: --columns: no column %s' % n)
            cells.append(cells_of(rows, rule))
        print('| %s | %s |' % (n, ' | '.join(cells)))


def held_out(rows, names, rule, n, fars):
    """Each set left out in turn: column n's normalisation (the rule's,
    on the impostor attempts) and its threshold at each FAR learned on the
    other sets' attempts, applied to the set left out; a failed attempt a
    reject. Per FAR, pooled over the sets: (genuine rejected, genuine,
    impostors above the threshold, impostors, the passes expected:
    FAR x impostors)."""
    sets = sorted({r['set'] for r in rows})
    if len(sets) < 2:
        raise ValueError('the attempts are all of one set: nothing to leave out')
    for s in sets:
        if sum(1 for r in rows if r['set'] != s and not r['genuine'] and r['ok']) < 2:
            raise ValueError('without set %s fewer than 2 impostor attempts are left to learn on' % s)
    counts = [[0, 0, 0, 0] for _ in fars]
    for s, got in by_set(rows, lambda train: column_rule(train, names, rule, n), fars).items():
        held = [r for r in rows if r['set'] == s]
        for c, (rejected, passed, _) in zip(counts, got):
            c[0] += len(rejected)
            c[1] += sum(1 for r in held if r['genuine'])
            c[2] += len(passed)
            c[3] += sum(1 for r in held if not r['genuine'])
    return [tuple(c) + (far * c[3],) for c, far in zip(counts, fars)]


def cmd_folds(args):
    """table's figures with each set left out in turn (the set the
    probe's finger belongs to in corpus.csv)."""
    fars = args.fars
    runs = []
    for given in args.run:
        parts = given.split(':')
        if len(parts) != 5:
            sys.exit('ridge_steps.py: --run %s: not NAME:ATTEMPTS:RIDGE:STEPS:CORPUS' % given)
        rows, names = report_rows(parts[1], parts[2], parts[3].split('+'))
        try:
            sets = finger_sets(parts[4])
        except ValueError as e:
            sys.exit('ridge_steps.py: %s' % e)
        for r in rows:
            try:
                r['set'] = attempt_set(sets, parts[4], r['probe'], r['finger'])
            except ValueError as e:
                sys.exit('ridge_steps.py: %s' % e)
        runs.append((parts[0], rows, names))
    wanted = args.columns.split(',')
    # Every cell worked out before the table is printed: bad input prints
    # nothing but its message.
    table = []
    for n in wanted:
        cells = []
        for _, rows, names in runs:
            if column_rule(rows, names, args.rule, n) is None:
                sys.exit('ridge_steps.py: --columns: no column %s' % n)
            try:
                got = held_out(rows, names, args.rule, n, fars)
            except ValueError as e:
                sys.exit('ridge_steps.py: %s' % e)
            cells.append('%s %% (%s); %s of %d (%s)' % (
                ' / '.join('%.1f' % (100.0 * g[0] / g[1]) for g in got), ' / '.join('%d' % g[0] for g in got),
                ' / '.join('%d' % g[2] for g in got), got[0][3], ' / '.join('%.1f' % g[4] for g in got)))
        table.append('| %s | %s |' % (n, ' | '.join(cells)))
    print('| held out by set: FRR at FAR %s, %s; impostors passing (expected) | %s |' % (
        ' / '.join('%g' % f for f in fars), RULES[args.rule], ' | '.join(r[0] for r in runs)))
    print('|---|%s' % ('---|' * len(runs)))
    print('\n'.join(table))


def cmd_check(args):
    """The transcribed POC on the transcribed ridge images against
    fp_ridge_check's "poc", attempt by attempt."""
    _, ridge, keys = read_inputs(args)
    keys = [k for k in keys if ridge[k]['single_touch']][:args.limit]
    images = {}

    def image(label):
        if label not in images:
            path = os.path.join(args.pre, '%s.pgm' % label)
            try:
                pixels = read_pgm(path)
            except (OSError, ValueError) as e:
                sys.exit('ridge_steps.py: %s: cannot be read (%s)' % (path, e))
            levels, skin, _ = ridge_image(pixels)
            images[label] = (levels, skin)
        return images[label]

    diffs = []
    for probe, finger in keys:
        r = ridge[(probe, finger)]
        a, a_skin = image('%s_%s' % (finger, r['single_touch']))
        b, b_skin = image(probe)
        angle = int(round(float(r['single_deg']) * 65536 / 360.0))
        score = lib_poc(a, a_skin, b, b_skin, angle, int(round(float(r['single_dx']) * 8)),
                        int(round(float(r['single_dy']) * 8)))[0]
        diffs.append(score * UNIT - float(r['poc']))
    d = np.abs(np.array(diffs))
    print('%d attempts: |transcribed - fp_ridge_check poc| (of 10000): median %.1f, 90th percentile %.1f, '
          'largest %.1f; within 10: %d, within 50: %d' % (
              len(d), np.median(d), np.percentile(d, 90), d.max(), int((d <= 10).sum()), int((d <= 50).sum())))


def main():
    ap = Parser(prog='ridge_steps.py', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True, parser_class=Parser)
    sc = sub.add_parser('score')
    sc.add_argument('--raw', required=True)
    sc.add_argument('--pre', required=True)
    sc.add_argument('--attempts', required=True)
    sc.add_argument('--ridge', required=True)
    sc.add_argument('--out', required=True)
    sc.add_argument('--jobs', type=int, default=2)
    sc.add_argument('--variants')
    sc.add_argument('--ncc', action='store_true')
    rp = sub.add_parser('report')
    rp.add_argument('--attempts', required=True)
    rp.add_argument('--ridge', required=True)
    rp.add_argument('--steps', required=True, nargs='+')
    rp.add_argument('--pose')
    tb = sub.add_parser('table')
    tb.add_argument('--rule', choices=sorted(RULES), default='single')
    tb.add_argument('--columns', required=True)
    tb.add_argument('--run', required=True, action='append')
    fo = sub.add_parser('folds')
    fo.add_argument('--rule', choices=sorted(RULES), default='single')
    fo.add_argument('--columns', required=True)
    fo.add_argument('--run', required=True, action='append')
    fo.add_argument('--far', default='0.01,0.001,0')
    ck = sub.add_parser('check')
    ck.add_argument('--pre', required=True)
    ck.add_argument('--attempts', required=True)
    ck.add_argument('--ridge', required=True)
    ck.add_argument('--limit', type=int, default=200)
    args = ap.parse_args()
    if args.command == 'score':
        if not 1 <= args.jobs <= 256:
            sc.error('--jobs %d is not allowed: a whole number from 1 to 256' % args.jobs)
        cmd_score(args)
    elif args.command == 'report':
        cmd_report(args)
    elif args.command == 'table':
        cmd_table(args)
    elif args.command == 'folds':
        try:
            args.fars = [float(f) for f in args.far.split(',')]
        except ValueError:
            args.fars = []
        if not args.fars or not all(0 <= f < 1 for f in args.fars):
            fo.error('--far %s is not allowed: numbers from 0 up to (not including) 1, apart by commas' % args.far)
        cmd_folds(args)
    else:
        cmd_check(args)


if __name__ == '__main__':
    main()
