"""Plain Python transcription of the spoof-detection library's arithmetic,
written from its description: the integer maths the features use, the
32-point integer FFT of the period estimation, the 720 texture features and
the Q11 perceptron. Slow and literal on purpose: 32-bit wrap, arithmetic
shifts and truncating division are spelled out.
"""
import math


def w32(x):
    """Two's-complement 32-bit wrap."""
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x >= 1 << 31 else x


def tdiv(a, b):
    """Division truncating toward zero (b != 0)."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def iabs(x):
    return w32(-x) if x < 0 else x


# --- integer maths -----------------------------------------------------------

def div_round(a, b):
    if b == 0:
        return 0
    half = tdiv(b, 2)
    t = w32(a + half) if (a < 0) == (b < 0) else w32(a - half)
    return w32(tdiv(t, b))


def mean_i32(values):
    if not values:
        return 0
    s = 0
    for v in values:
        s = w32(s + v)
    return div_round(s, len(values))


def variance_i32(values):
    if not values:
        return 0
    m = mean_i32(values)
    s = 0
    for v in values:
        d = w32(v - m)
        s = w32(s + d * d)
    return div_round(s, len(values))


def nearest_index(value, centres):
    if len(centres) <= 1:
        return 0
    best, index = iabs(w32(centres[0] - value)), 0
    for i in range(1, len(centres)):
        d = iabs(w32(centres[i] - value))
        if d < best:
            best, index = d, i
    return index


SINE_Q7 = [math.floor(128 * math.sin(math.radians(i)) + 0.5) for i in range(91)]


def imod(a, b):
    if b == 0:
        return a
    r = abs(a) % abs(b)
    if a < 0:
        r = -r
    return r + b if r < 0 else r


def sin_table(a):
    return SINE_Q7[180 - a] if a > 90 else SINE_Q7[a]


def sin_deg(angle):
    a = imod(angle, 360)
    return -sin_table(a - 180) if a > 180 else sin_table(a)


def cos_deg(angle):
    return sin_deg(angle + 90)


# --- FFT of the period estimation --------------------------------------------

def fft32(re, im):
    re, im = list(re), list(im)
    order = [int(format(i, '05b')[::-1], 2) for i in range(32)]
    re = [re[order[i]] for i in range(32)]
    im = [im[order[i]] for i in range(32)]
    steps = {2: [0], 4: [0, -90], 8: [0, -45, -90, -135],
             16: [-23 * j for j in range(8)], 32: [-11 * j for j in range(16)]}
    for group in (2, 4, 8, 16, 32):
        half = group // 2
        for start in range(0, 32, group):
            for j in range(half):
                c, s = cos_deg(steps[group][j]), sin_deg(steps[group][j])
                a, b = start + j, start + j + half
                t_re = w32(c * re[b] - s * im[b]) >> 7
                t_im = w32(c * im[b] + s * re[b]) >> 7
                re[a], re[b] = w32(re[a] + t_re), w32(re[a] - t_re)
                im[a], im[b] = w32(im[a] + t_im), w32(im[a] - t_im)
    return re, im


# --- texture features --------------------------------------------------------

RING8 = [(-1, -1), (0, -1), (1, -1), (-1, 0), (1, 0), (-1, 1), (0, 1), (1, 1)]
RING12 = [(-1, -2), (0, -2), (1, -2), (-2, -1), (0, -1), (2, 0), (-2, 0), (2, 1), (-1, 1), (0, 2), (1, 2),
          (0, 2)]
LIST20 = RING8 + [(-1, -2), (0, -2), (1, -2), (-2, -1), (2, -1), (-2, 0), (2, 0), (-2, 1), (2, 1), (-1, 2),
                  (0, 2), (1, 2)]
VARIANCE_CENTRES = [30, 60, 120, 210, 360, 660, 1200, 2220, 4020, 7350]
DISTANCE_CENTRES = [2, 3, 4, 6, 8, 13, 21, 34, 56]
LOW = [-15, 89, -51, -638, 1146, 1833, -5779, -2277, 16875, 62, -37226, -2075, 76724, 88556, 41009, 7132]
HIGH = [-7132, 41009, -88556, 76724, 2075, -37226, -62, 16875, 2277, -5779, -1833, 1146, 638, -51, -89, -15]
CODE_KERNELS = [
    [-2656, 4096, -996, -3210, 3694, -1478, -1999, 3774, -1225],
    [-339, 1559, 2227, -1243, -1328, -4096, -209, 2305, 1124],
    [15, -276, -3329, 110, -156, 4096, -100, 423, -784],
    [332, 1075, -320, -994, -4096, -1139, 201, 3551, 1391],
    [1542, -3872, 1660, -282, 4096, -3474, -877, -120, 1327],
]


def normalise(v, start, size, n):
    if n == 0:
        return
    h = 0x7FFFFFFF // n
    for i in range(start, start + size):
        v[i] = w32(h * v[i]) >> 11


def lbp(v, start, px, fl, r, height, width):
    if not r < height - r:
        return
    n = 0
    for y in range(r, height - r):
        for x in range(r, width - r):
            if fl[y][x] == 0:
                continue
            c = px[y][x]
            code = 0
            for bit, (dy, dx) in enumerate([(-1, -1), (-r, 0), (-1, 1), (0, r), (1, 1), (r, 0), (1, -1), (0, -r)]):
                if px[y + dy][x + dx] > c:
                    code |= 1 << bit
            v[start + code] += 1
            n += 1
    normalise(v, start, 256, n)


class Trace:
    """One tracing state: six rings of 16 samples."""

    def __init__(self):
        self.rings = [[0] * 16 for _ in range(6)]
        self.index = [15] * 6
        self.toggle = [1] * 6
        self.previous = [0] * 7
        self.count = [0] * 7

    def push(self, v, base):
        for i in range(5):
            was = self.toggle[i]
            self.toggle[i] ^= 1
            if was == 1:
                return
            ring, n = self.rings[i], self.index[i]
            detail = approx = 0
            for k in range(16):
                detail = w32(detail + HIGH[k] * ring[(n - k) & 15])
                approx = w32(approx + LOW[k] * ring[(n - k) & 15])
            detail >>= 18
            approx >>= 18
            self.index[i + 1] = (self.index[i + 1] + 1) & 15
            self.rings[i + 1][self.index[i + 1]] = approx
            v[base + 2 * i] = w32(v[base + 2 * i] + iabs(detail))
            v[base + 2 * i + 1] = w32(v[base + 2 * i + 1] + iabs(w32(detail - self.previous[i + 1])))
            self.previous[i + 1] = detail
            self.count[i + 1] += 1
            if i == 4:
                v[base + 10] = w32(v[base + 10] + iabs(approx))
                v[base + 11] = w32(v[base + 11] + iabs(w32(approx - self.previous[6])))
                self.previous[6] = approx
                self.count[6] += 1


def trace_lines(v, px, fl, height, width, dark):
    bit = 2 if dark else 4
    base = 640 if dark else 674
    st = Trace()
    run = 0
    spots = 0

    def inside(y, x):
        return 0 <= y < height and 0 <= x < width

    def on(y, x):
        return inside(y, x) and fl[y][x] & bit

    def ring_mean(y, x, ring):
        vals = [px[y + dy][x + dx] for dy, dx in ring if inside(y + dy, x + dx) and fl[y + dy][x + dx] != 0]
        return div_round(sum(vals), len(vals)) if vals else 255

    if height >= 3 and width >= 3:
        for y0 in range(1, height - 1):
            for x0 in range(1, width - 1):
                if not fl[y0][x0] & bit:
                    continue
                if sum(1 for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy or dx) and on(y0 + dy, x0 + dx)) != 1:
                    continue
                y, x, dx, dy = y0, x0, 0, 0
                while True:
                    fl[y][x] &= ~bit & 0xFF
                    if dark:
                        d = ring_mean(y, x, RING8)
                        c = ring_mean(y, x, RING12)
                        if px[y][x] > d > c:
                            vals = [px[y + oy][x + ox] for oy, ox in LIST20
                                    if inside(y + oy, x + ox) and fl[y + oy][x + ox] != 0]
                            v[654 + nearest_index(variance_i32(vals), VARIANCE_CENTRES)] += 1
                            v[664 + nearest_index(run, DISTANCE_CENTRES)] += 1
                            spots += 1
                            run = 1
                        else:
                            run += 1
                    s = px[y][x] << 5
                    st.index[0] = (st.index[0] + 1) & 15
                    st.rings[0][st.index[0]] = s
                    v[base] = w32(v[base] + iabs(s))
                    v[base + 1] = w32(v[base + 1] + iabs(w32(s - st.previous[0])))
                    st.previous[0] = s
                    st.count[0] += 1
                    st.push(v, base + 2)
                    # The next pixel of the line.
                    moved = False
                    if dx == 0 and dy == 0:
                        for oy, ox in [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]:
                            if on(y + oy, x + ox):
                                dy, dx = oy, ox
                                y, x = y + oy, x + ox
                                moved = True
                                break
                        if not moved:
                            break
                        continue
                    if dx != 0:
                        for ndy in (-1, 0, 1):
                            if on(y + ndy, x + dx):
                                dy = ndy
                                y, x = y + dy, x + dx
                                moved = True
                                break
                        if not moved and dy == 0:
                            break
                    if not moved:
                        for ndx in (-1, 0, 1):
                            if on(y + dy, x + ndx):
                                dx = ndx
                                y, x = y + dy, x + dx
                                moved = True
                                break
                        if not moved:
                            break
    if dark:
        if spots != 0:
            for i in range(654, 673):
                v[i] = div_round(w32(v[i] * 1000), spots)
        if st.count[0] > 0:
            v[673] = div_round(w32(spots * 40000), st.count[0])
    for k in range(7):
        if st.count[k] > 0:
            v[base + k] = div_round(v[base + k], st.count[k])
            v[base + 7 + k] = div_round(v[base + 7 + k], st.count[k])


def features(px, fl, height, width):
    """The 720 values; fl (a list of row lists) loses the traced line bits."""
    v = [0] * 720
    n = 0
    for y in range(height):
        for x in range(width):
            if fl[y][x] != 0:
                v[px[y][x] >> 1] += 1
                n += 1
    normalise(v, 0, 128, n)
    lbp(v, 128, px, fl, 1, height, width)
    lbp(v, 384, px, fl, 2, height, width)
    trace_lines(v, px, fl, height, width, True)
    trace_lines(v, px, fl, height, width, False)
    if height >= 3:
        n = 0
        for y in range(1, height - 1):
            for x in range(1, width - 1):
                if fl[y][x] == 0:
                    continue
                window = [px[y + dy][x + dx] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
                code = 0
                for b in range(5):
                    if sum(t * p for t, p in zip(CODE_KERNELS[b], window)) > 0:
                        code |= 1 << b
                v[688 + code] += 1
                n += 1
        normalise(v, 688, 32, n)
    return v


# --- Q11 perceptron ----------------------------------------------------------

def evaluate(sizes, weights, biases, lo, hi, inputs):
    """Raw score of one sample."""
    act = []
    for i in range(sizes[0]):
        d = w32(hi[i] - lo[i])
        act.append(0 if d == 0 else w32(tdiv(w32(w32(inputs[i] - lo[i]) << 11), d)))
    wi = bi = 0
    for t in range(len(sizes) - 1):
        nxt = []
        for j in range(sizes[t + 1]):
            s = w32(biases[bi + j] << 11)
            for k in range(sizes[t]):
                s = w32(s + weights[wi + j * sizes[t] + k] * act[k])
            y = s >> 11
            a = 1024 + tdiv(y * 1178, abs(y) + 2048)
            if t + 2 < len(sizes):
                a = min(max(a, 0), 2048)
            nxt.append(a)
        wi += sizes[t] * sizes[t + 1]
        bi += sizes[t + 1]
        act = nxt
    return ((act[0] * 900) >> 11) + 50


def score(raw):
    return 1000 if raw > 1000 else 0 if raw < 0 else raw
