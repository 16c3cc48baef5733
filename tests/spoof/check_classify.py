#!/usr/bin/env python3
"""Checks the finger/false-trigger classifier against plain Python
transcriptions of its description, written from the description itself:

- the contrast normalisation (chip_preprocess) byte for byte, on board frames
  and on made-up cases (a saturating top, uniform and two-level images, noise);
- the co-occurrence statistics of the contrast map inside its texture mask
  (features 2..9);
- the skeleton's branch points and foreground-to-skeleton ratio (features 0, 1);
- the compiled model's labels and decision values against a plain RBF sum over
  the model file, python3-libsvm (svmutil) and the svm-predict tool, on the
  board frames' features and on random vectors; and that no board frame lies
  so near the decision boundary that another processor's rounding of the sum
  could turn its label.

  check_classify.py PROBE MODEL_FILE
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np

FMIN = [0.0, 0.0, 1.060184, 0.004364, 3.282051, 0.073716, 1.061362, 0.004366, 2.398408, 0.071795]
FMAX = [7.0, 47.0, 2.377359, 0.414135, 80.470034, 0.740619, 2.380128, 0.406795, 85.932729, 0.744041]


# --- contrast normalisation ------------------------------------------------

def window_sums(img, r):
    """Sum and pixel count of the window of radius r cut to the image, by an
    integral image."""
    rows, cols = img.shape
    ii = np.zeros((rows + 1, cols + 1), dtype=np.int64)
    ii[1:, 1:] = img.astype(np.int64).cumsum(0).cumsum(1)
    y = np.arange(rows)
    x = np.arange(cols)
    y0 = np.clip(y - r, 0, rows)[:, None]
    y1 = np.clip(y + r + 1, 0, rows)[:, None]
    x0 = np.clip(x - r, 0, cols)[None, :]
    x1 = np.clip(x + r + 1, 0, cols)[None, :]
    s = ii[y1, x1] - ii[y0, x1] - ii[y1, x0] + ii[y0, x0]
    n = (y1 - y0) * (x1 - x0)
    return s, n


def box_mean(img, r):
    if r < 1 or r > 32:
        return img.copy()
    s, n = window_sums(img, r)
    return (s + n // 2) // n


def deviation16(img, r):
    s, n = window_sums(img, r)
    d = 128 * img.astype(np.int64) - ((256 * s) // n >> 1)
    w = d + 16384
    w = np.where(d < -16384, 0, w)
    w = np.where(w > 32768, 32768, w)
    return w >> 8, w & 255


def trunc_div(a, b):
    q = np.abs(a) // np.abs(b)
    return np.where((a < 0) != (b < 0), -q, q)


def chip_preprocess(pixels):
    img = pixels.astype(np.int64)
    # 1. t = average of the box means of radius 1 and 2 (rounded up).
    t = (box_mean(img, 1) + box_mean(img, 2) + 1) >> 1
    # 2. deviation from the mean of radius 4; 3. m = that mean.
    hi, lo = deviation16(t, 4)
    m = box_mean(t, 4)
    # 4. c = (4 (256 H + L) - 65536) / (m + 1) + 512 within 0..1024.
    c = trunc_div(4 * (256 * hi + lo) - 65536, m + 1) + 512
    c = np.clip(c, 0, 1024)
    cmin = min(30000, int(c.min()))
    cmax = max(0, int(c.max()))
    # 5. stretch with the divisor max - min - 1 (0 gives 0), the top held at 255.
    div = cmax - cmin - 1
    if div == 0:
        out = np.zeros_like(c)
    else:
        out = np.minimum(trunc_div(255 * (c - cmin), np.int64(div)), 255)
    out = [[int(v) for v in row] for row in out]
    # 6. smooth in place, raster order.
    rows, cols = pixels.shape
    for y in range(1, rows - 1):
        above, row, below = out[y - 1], out[y], out[y + 1]
        for x in range(1, cols - 1):
            cross = row[x - 1] + row[x + 1] + above[x] + below[x]
            diag = above[x - 1] + above[x + 1] + below[x - 1] + below[x + 1]
            row[x] = (5 * cross + 8 * row[x] + 3 * diag) // 40
    return np.array(out, dtype=np.uint8)


# --- co-occurrence ---------------------------------------------------------

def mask_contains(mask, x, y):
    if y < 0 or y > 160:
        return False
    left, right = mask[y >> 1]
    return right >= 1 and left >= 0 and left < right and left <= x <= right


def glcm(image, mask, direction, levels=16):
    rows, cols = image.shape
    q = [[int(v) * levels // 256 for v in row] for row in image]
    counts = [[0] * levels for _ in range(levels)]
    dx, dy = {0: (3, 0), 1: (0, 3), 2: (3, 3)}[direction]
    for y in range(rows):
        for x in range(cols):
            if not mask_contains(mask, x, y):
                continue
            a = q[y][x]
            for s in (1, -1):
                px, py = x + s * dx, y + s * dy
                if 0 <= px < cols and 0 <= py < rows:
                    counts[a][q[py][px]] += 1
    total = float(sum(sum(r) for r in counts))
    entropy = energy = contrast = homogeneity = 0.0
    for i in range(levels):
        for j in range(levels):
            p = counts[i][j] / total if total > 0 else 0.0
            if p > 0:
                entropy -= p * math.log10(p)
            d2 = float((i - j) * (i - j))
            energy += p * p
            contrast += d2 * p
            homogeneity += p / (1.0 + d2)
    return [entropy, energy, contrast, homogeneity]


# --- skeleton points -------------------------------------------------------

def skeleton_points(skeleton, foreground):
    rows, cols = skeleton.shape
    sk = [list(map(int, r)) for r in skeleton]
    zs = sum(r.count(0) for r in sk)
    zf = int((foreground == 0).sum())
    interior = [(y, x) for y in range(1, rows - 1) for x in range(1, cols - 1)]

    def block(img, y, x, value):
        return sum(1 for dy in (-1, 0, 1) for dx in (-1, 0, 1) if img[y + dy][x + dx] == value)

    p1 = [r[:] for r in sk]
    for y, x in interior:
        if sk[y][x] == 0:
            n = block(sk, y, x, 0)
            if n == 2:
                p1[y][x] = 128
            elif n >= 4:
                p1[y][x] = 64
    p2 = [r[:] for r in p1]
    for y, x in interior:
        if p1[y][x] == 64 and block(p1, y, x, 64) >= 3:
            if 64 in (p1[y - 1][x - 1], p1[y - 1][x + 1], p1[y + 1][x - 1], p1[y + 1][x + 1]):
                p2[y][x] = 0
    for y, x in interior:
        if p2[y][x] != 64:
            continue
        for k in (-1, 0, 1):
            for xx in (x - 1, x, x + 1):
                if p2[y + k][xx] == 128:
                    p2[y + k][xx] = 255
                    p2[y][x] = 0
                    break

    for reach, half, lo in ((2, 1, 3), (3, 2, 5)):
        for y in range(lo, rows - lo):
            for x in range(lo, cols - lo):
                if p2[y][x] != 64:
                    continue
                for k in range(-reach, reach + 1):
                    outer = abs(k) == reach
                    columns = range(x - reach, x + reach + 1) if outer else (x - reach, x + reach)
                    for xx in columns:
                        if p2[y + k][xx] == 128:
                            p2[y + k][xx] = 255
                            for by in range(-half, half + 1):
                                for bx in range(-half, half + 1):
                                    if p2[y + k + by][xx + bx] == 0:
                                        p2[y + k + by][xx + bx] = 255
                            p2[y][x] = 0
                            break
    count = sum(1 for y, x in interior if p2[y][x] == 64)
    ratio = np.float32(zf) / np.float32(zs) if zs > 0 else np.float32(0)
    return count, float(ratio)


# --- model -----------------------------------------------------------------

def read_model(path):
    lines = open(path).read().splitlines()
    i = lines.index('SV')
    head = dict(l.split(' ', 1) for l in lines[:i])
    coef, sv = [], []
    for l in lines[i + 1:]:
        f = l.split()
        coef.append(float(f[0]))
        sv.append([float(x.split(':')[1]) for x in f[1:]])
    return float(head['rho']), coef, sv, float(head['gamma'])


def rbf_decision(model, x):
    rho, coef, sv, gamma = model
    s = sum(c * math.exp(-gamma * sum((a - b) ** 2 for a, b in zip(x, v))) for c, v in zip(coef, sv))
    return s - rho


UNIT_ROUNDOFF = 2.0 ** -53


def rounding_spread(model, x):
    """How far apart two builds of libsvm can put the decision value of x when
    each rounds every operation correctly but one fuses multiply-adds (Debian's
    arm64 build) and the other does not. Each lies within the first-order
    bound of the exact value: the squared distance summed over n features
    ((n + 2) u of it, the differences included), exp within an ulp and the
    error of its argument carried through it, the weighted sum over m vectors
    less rho ((m + 1) u of the absolute terms); so the two differ by at most
    twice that."""
    rho, coef, sv, gamma = model
    n, m = len(x), len(sv)
    carried = absolute = 0.0
    for c, v in zip(coef, sv):
        d = gamma * sum((a - b) ** 2 for a, b in zip(x, v))
        k = abs(c) * math.exp(-d)
        carried += k * ((n + 2) * d + 2)
        absolute += k
    return 2 * UNIT_ROUNDOFF * (carried + (m + 1) * (absolute + abs(rho)))


# --- probe protocol --------------------------------------------------------

def run_probe(probe, mode, data=b''):
    return subprocess.run([probe, mode], input=data, stdout=subprocess.PIPE, check=True).stdout


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from('<' + fmt, self.data, self.pos)
        self.pos += struct.calcsize('<' + fmt)
        return v if len(v) > 1 else v[0]

    def image(self, cols, rows):
        a = np.frombuffer(self.data, dtype=np.uint8, count=cols * rows, offset=self.pos).reshape(rows, cols)
        self.pos += cols * rows
        return a

    def done(self):
        return self.pos >= len(self.data)


def read_frames(data):
    r = Reader(data)
    frames = []
    while not r.done():
        f = {}
        f['chip'], f['kind'], f['seed'], cols, rows = r.take('HBIHH')
        f['cols'], f['rows'] = cols, rows
        for name in ('raw', 'pre', 'skeleton', 'foreground', 'contrast'):
            f[name] = r.image(cols, rows)
        f['mask'] = [r.take('hh') for _ in range(81)]
        f['count'], f['ratio'] = r.take('i'), r.take('f')
        f['features'] = list(r.take('10d'))
        f['judgeable'] = r.take('B') == 1
        f['label'], f['value'] = r.take('i'), r.take('d')
        frames.append(f)
    return frames


def main():
    probe, model_file = sys.argv[1], sys.argv[2]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    frames = read_frames(run_probe(probe, 'frames'))
    check(len(frames) == 21, 'frame count %d' % len(frames))

    # Contrast normalisation: board frames, then made-up cases.
    cases = [(f['raw'], 'frame %04x/%d/%d' % (f['chip'], f['kind'], f['seed'])) for f in frames]
    flat = np.full((40, 40), 100, dtype=np.uint8)
    top = flat.copy()
    top[0, 20] = 104
    two = np.full((30, 24), 90, dtype=np.uint8)
    two[:, 12:] = 91
    rng = random.Random(5)
    noise = np.array([[rng.randrange(256) for _ in range(88)] for _ in range(112)], dtype=np.uint8)
    cases += [(flat, 'uniform'), (top, 'saturating top'), (two, 'two levels'), (noise, 'noise'),
              (np.full((9, 9), 255, dtype=np.uint8), 'smallest')]
    request = b''.join(struct.pack('<HH', c.shape[1], c.shape[0]) + c.tobytes() for c, _ in cases)
    reply = Reader(run_probe(probe, 'preprocess', request))
    for img, name in cases:
        cols, rows = reply.take('HH')
        check(rows == img.shape[0], name + ': refused')
        got = reply.image(cols, rows)
        want = chip_preprocess(img)
        check(np.array_equal(got, want), name + ': chip_preprocess differs at %d pixels' % int((got != want).sum()))
    for f in frames:
        check(np.array_equal(f['pre'], chip_preprocess(f['raw'])), 'frame %d: preprocess in frames' % f['seed'])
        check(np.array_equal(f['contrast'], f['pre']), 'frame %d: features leave the contrast map' % f['seed'])

    # Features.
    for f in frames:
        name = 'frame %04x/%d/%d' % (f['chip'], f['kind'], f['seed'])
        count, ratio = skeleton_points(f['skeleton'], f['foreground'])
        check((count, ratio) == (f['count'], f['ratio']), name + ': skeleton points %r, want %r' %
              ((f['count'], f['ratio']), (count, ratio)))
        check(f['features'][0] == ratio and f['features'][1] == count, name + ': features 0, 1')
        stats = glcm(f['contrast'], f['mask'], 0) + glcm(f['contrast'], f['mask'], 1)
        for i, (a, b) in enumerate(zip(f['features'][2:], stats)):
            check(abs(a - b) <= 1e-12 * max(1.0, abs(b)), name + ': feature %d %r, want %r' % (i + 2, a, b))
        # One pixel wide: no ridge pixels three by two anywhere; a two by two
        # square only where branches meet, which the thinning's templates
        # keep so as not to cut a branch off (rare).
        b = f['skeleton'] == 0
        check(set(np.unique(f['skeleton'])) <= {0, 255}, name + ': skeleton values')
        square = b[:-1, :-1] & b[1:, :-1] & b[:-1, 1:] & b[1:, 1:]
        wide = square[:, :-1] & square[:, 1:]
        tall = square[:-1, :] & square[1:, :]
        check(not wide.any() and not tall.any(), name + ': skeleton strokes wider than one pixel')
        check(int(square.sum()) * 200 <= max(200, int(b.sum())), name + ': %d squares in %d skeleton pixels' %
              (int(square.sum()), int(b.sum())))
    kinds = {f['kind'] for f in frames if f['judgeable']}
    check(0 in kinds and len(kinds) >= 4, 'too few judgeable kinds: %r' % kinds)

    # Model: the frames' scaled features and random vectors.
    model = read_model(model_file)
    vectors = [[2.0 * (v - lo) / (hi - lo) - 1.0 for v, lo, hi in zip(f['features'], FMIN, FMAX)] for f in frames]
    rng = random.Random(11)
    sv = model[2]
    for k in range(200):
        base = sv[rng.randrange(len(sv))]
        vectors.append([v + rng.uniform(-0.3, 0.3) for v in base] if k % 2 else
                       [rng.uniform(-1.5, 1.5) for _ in range(10)])
    request = struct.pack('<I', len(vectors)) + b''.join(struct.pack('<10d', *v) for v in vectors)
    reply = Reader(run_probe(probe, 'decide', request))
    got = [(reply.take('i'), reply.take('d')) for _ in vectors]
    for f, g in zip(frames, got):
        check(g == (f['label'], f['value']), 'frame %d: decision in frames' % f['seed'])
    import svmutil
    m = svmutil.svm_load_model(model_file)
    labels, _, values = svmutil.svm_predict([0] * len(vectors), [{i + 1: v for i, v in enumerate(x)} for x in vectors],
                                            m, '-q')
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, 'vectors.txt')
        out = os.path.join(tmp, 'labels.txt')
        with open(data, 'w') as fh:
            for x in vectors:
                fh.write('0 ' + ' '.join('%d:%.17g' % (i + 1, v) for i, v in enumerate(x)) + '\n')
        subprocess.run(['svm-predict', '-q', data, model_file, out], check=True)
        tool = [int(float(l)) for l in open(out).read().split()]
    # The probe's decision is libsvm's to the last bit, where the probe runs
    # this host's libsvm. A cross build's probe runs under an emulator with
    # the other processor's libsvm and C library (Debian builds arm64's with
    # fused multiply-adds), whose sums round differently in the last bits:
    # there its value may differ from this host's svmutil by the rounding
    # spread and no more, and the labels must agree wherever the value is
    # farther from 0 than that. No board frame may come that near 0, on any
    # processor: then no rounding can turn a frame's label.
    same_libsvm = not os.environ.get('FP_TEST_EMULATOR')
    widest = apart = 0.0
    for k, (x, (label, value)) in enumerate(zip(vectors, got)):
        plain = rbf_decision(model, x)
        check(abs(plain - value) <= 1e-9, 'vector %d: decision %r, plain sum %r' % (k, value, plain))
        spread = 0.0 if same_libsvm else rounding_spread(model, x)
        check(abs(values[k][0] - value) <= spread, 'vector %d: decision %r, svmutil %r (%s)' %
              (k, value, values[k][0], 'rounding spread %.3g' % spread if spread else 'the same libsvm'))
        if spread:
            widest = max(widest, abs(values[k][0] - value) / spread)
            apart = max(apart, abs(values[k][0] - value))
        want = 1 if value > 0 else -1
        check(label == want, 'vector %d: label %d, decision %r' % (k, label, value))
        check(int(labels[k]) == want and tool[k] == want or abs(value) <= spread,
              'vector %d: labels %d / %d / %d (decision %r)' % (k, label, int(labels[k]), tool[k], value))
    margins = [(abs(g[1]), rounding_spread(model, x)) for f, x, g in zip(frames, vectors, got) if f['judgeable']]
    for k, (margin, spread) in enumerate(margins):
        check(margin > spread, 'frame %d: |decision| %.3g within the rounding spread %.3g' % (k, margin, spread))
    print('smallest |decision| of a judgeable frame: %.6g (%.3g times its rounding spread); of a vector: %.3g' %
          (min(m for m, _ in margins), min(m / s for m, s in margins), min(abs(g[1]) for g in got)))
    if not same_libsvm:
        print('largest difference from this host\'s libsvm: %.3g, at most %.3g of a vector\'s rounding spread' %
              (apart, widest))

    if failures:
        print('\n'.join(failures[:40]))
        print('%d checks failed' % len(failures))
        return 1
    print('classifier agrees with its references on %d frames and %d vectors' % (len(frames), len(vectors)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
