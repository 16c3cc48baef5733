#!/usr/bin/env python3
"""Independent references of the spectral family's tests, written from the
behaviour the library documents rather than from its C++:

  engine    the block-FFT filter in double precision (numpy FFT), with the
            same block walk and integer cross-fade
  codec     a bit-level writer and reader of template 'M': encodes the map
            itself and compares bytes, decodes the library's bytes and
            compares blocks, and checks that ranges within the width limit
            (subsampling 1) come back exactly
  geometry  the extractor's preferred size and resolution
  features  the 27 alignment values of two maps at a given pose: the blocks
            superimposed by the pose (exact fractions, nearest block with
            halves away from zero), the accumulators, the entropies and
            medians of their histograms, and the values

Usage: spectral_ref.py <mode> < request; one case per input line, one
answer per output line.
"""

import math
import sys

import numpy as np


def ceil_div(a, b):
    return -(-a // b)


# --- block-FFT engine --------------------------------------------------------

def walk(size, n, overlap):
    count = ceil_div(size - overlap, n - overlap)
    pitch = ceil_div(size - n, count - 1) if count >= 2 else 0
    starts = [i * pitch for i in range(count - 1)] + [size - n]
    return starts, pitch


def engine(img, n, overlap, table, bias):
    rows, cols = img.shape
    overlap = min(overlap, n - 1)
    ys, sr = walk(rows, n, overlap)
    xs, sc = walk(cols, n, overlap)
    gains = (table.astype(np.float64) + bias) / 256.0
    dst = np.zeros((rows, cols), dtype=np.int64)
    for bi, y in enumerate(ys):
        for bj, x in enumerate(xs):
            block = img[y:y + n, x:x + n].astype(np.float64) - 128.0
            spec = np.fft.rfft2(block) * gains
            out = np.fft.irfft2(spec, s=(n, n))
            b = np.clip(np.floor(out + 128.5), 0, 255).astype(np.int64)
            nov = n - sr if bi else 0
            mov = n - sc if bj else 0
            wr = 65536 // (nov + 1) if nov else 0
            wc = 65536 // (mov + 1) if mov else 0
            wrc = (wc * wr) >> 16
            for i in range(n):
                for j in range(n):
                    a = int(dst[y + i, x + j])
                    v = int(b[i, j])
                    if i >= nov and j >= mov:
                        r = v
                    elif i < nov and j >= mov:
                        w = (i + 1) * wr
                        r = a - (((w >> 8) * (a - v) + 127) >> 8)
                    elif i >= nov:
                        w = (j + 1) * wc
                        r = a - (((w >> 8) * (a - v) + 127) >> 8)
                    else:
                        w = (i + 1) * (j + 1) * wrc
                        r = a + (((w >> 8) * (v - a) + 128) >> 8)
                    dst[y + i, x + j] = r
    return dst.astype(np.uint8)


def mode_engine(line):
    rows, cols, n, overlap, bias, table, image = line.split()
    rows, cols, n, overlap, bias = int(rows), int(cols), int(n), int(overlap), int(bias)
    table = np.frombuffer(bytes.fromhex(table), dtype=np.uint8).reshape(n, n // 2 + 1)
    img = np.frombuffer(bytes.fromhex(image), dtype=np.uint8).reshape(rows, cols)
    return engine(img, n, overlap, table, bias).tobytes().hex()


def tdiv(a, b):
    """Integer division truncating towards zero, as the library divides."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


# --- template 'M' --------------------------------------------------------------

PLANES = 6


class Bits:
    def __init__(self, data=b""):
        self.bits = []
        for byte in data:
            self.bits.extend((byte >> (7 - i)) & 1 for i in range(8))
        self.pos = 0

    def put(self, value, count):
        for i in reversed(range(count)):
            self.bits.append((value >> i) & 1)

    def get(self, count):
        if self.pos + count > len(self.bits):
            raise ValueError("stream cut short")
        v = 0
        for _ in range(count):
            v = (v << 1) | self.bits[self.pos]
            self.pos += 1
        return v

    def to_bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def cells_of(rows, cols, s):
    return -(-rows // s), -(-cols // s)


def plane_values(rows, cols, blocks, plane, s):
    """Cell means (rounded) of the present blocks, row-major, None for empty cells."""
    cr, cc = cells_of(rows, cols, s)
    sums = [[0, 0] for _ in range(cr * cc)]
    for r in range(rows):
        for c in range(cols):
            b = blocks[(r * cols + c) * 7:(r * cols + c) * 7 + 7]
            if b[6]:
                cell = sums[(r // s) * cc + c // s]
                cell[0] += b[plane]
                cell[1] += 1
    return [(t + k // 2) // k if k else None for t, k in sums]


def encode(head, rows, cols, blocks, widths, factors):
    out = Bits()
    for i in range(rows * cols):
        out.put(1 if blocks[i * 7 + 6] else 0, 1)
    for plane in range(PLANES):
        s = factors[plane]
        values = plane_values(rows, cols, blocks, plane, s)
        present = [v for v in values if v is not None]
        if not present:
            out.put(1, 4), out.put(s, 3), out.put(0, 8), out.put(255, 8)
            continue
        lo, hi = min(present), max(present)
        h = hi - lo
        n = min(widths[plane], max(1, h.bit_length()))
        out.put(n, 4), out.put(s, 3), out.put(lo, 8), out.put(hi, 8)
        for v in present:
            q = ((h // 2) + ((1 << n) - 1) * (v - lo)) // h if h else 0
            out.put(q & ((1 << n) - 1), n)
    out.put(0, 32)
    return bytes(head) + out.to_bytes()


def decode(data):
    if len(data) < 9 or data[0] != 0x5B or data[1] != 0xDB:
        raise ValueError("not a template M")
    rows, cols = data[4], data[5]
    bits = Bits(data[9:])
    blocks = bytearray(rows * cols * 7)
    for i in range(rows * cols):
        blocks[i * 7 + 6] = bits.get(1)
    for plane in range(PLANES):
        n, s, lo, hi = bits.get(4), bits.get(3), bits.get(8), bits.get(8)
        if s == 0:
            raise ValueError("subsampling 0")
        cr, cc = cells_of(rows, cols, s)
        m = (1 << n) - 1
        for cell_r in range(cr):
            for cell_c in range(cc):
                members = [(r, c) for r in range(cell_r * s, min(rows, cell_r * s + s))
                           for c in range(cell_c * s, min(cols, cell_c * s + s))]
                value = 0
                if any(blocks[(r * cols + c) * 7 + 6] for r, c in members):
                    q = bits.get(n)
                    value = lo
                    if lo != hi and n:
                        value = lo + tdiv(m // 2 + q * (hi - lo), m)
                        value = max(min(lo, hi), min(max(lo, hi), value))
                for r, c in members:
                    blocks[(r * cols + c) * 7 + plane] = value
    return bytes(blocks)


def mode_codec(line):
    fields = line.split()
    rows, cols = int(fields[0]), int(fields[1])
    head = bytes.fromhex(fields[2])
    widths = [int(x) for x in fields[3].split(",")]
    factors = [int(x) for x in fields[4].split(",")]
    blocks, encoded, decoded = (b"" if f == "-" else bytes.fromhex(f) for f in fields[5:8])
    problems = []
    mine = encode(head, rows, cols, blocks, widths, factors)
    if mine != encoded:
        first = next((i for i in range(min(len(mine), len(encoded))) if mine[i] != encoded[i]), None)
        problems.append("encoded %d bytes, library %d, first difference at %s" % (len(mine), len(encoded), first))
    back = decode(encoded)
    if back != decoded:
        problems.append("decoding the library's bytes differs from the library's map")
    # Ranges within the width limit on a grid of single blocks come back as they were.
    for plane in range(PLANES):
        if factors[plane] != 1:
            continue
        present = [blocks[i * 7 + plane] for i in range(rows * cols) if blocks[i * 7 + 6]]
        if present and max(1, (max(present) - min(present)).bit_length()) <= widths[plane]:
            for i in range(rows * cols):
                if blocks[i * 7 + 6] and back[i * 7 + plane] != blocks[i * 7 + plane]:
                    problems.append("plane %d block %d is lossy" % (plane, i))
                    break
    return "ok" if not problems else "; ".join(problems)


# --- extractor geometry --------------------------------------------------------

def geometry(e, hres, vres, rows, cols):
    if not (hres and vres and rows and cols) or e <= 0:
        return hres, vres, rows, cols

    def nearest(x, y):
        return (y // 2 + x) // y

    def up12(v):
        return -(-v // 12) * 12

    sr, sc = nearest(rows * e, hres), nearest(cols * e, vres)
    if sr < sc:
        gr = up12(sr)
        gc = nearest(cols * gr, rows)
    elif sr == sc:
        gr = gc = up12(sc)
    else:
        gc = up12(sc)
        gr = nearest(rows * gc, cols)
    if abs(hres - e) > 8 or abs(vres - e) > 8:
        rr, rc = nearest(hres * gr, rows), nearest(vres * gc, cols)
        if max(rr, rc, gr, gc) <= 0xFFFF and (abs(hres - rr) > 8 or abs(vres - rc) > 8):
            return rr, rc, gr, gc
    return hres, vres, rows, cols


def mode_geometry(line):
    e, hres, vres, rows, cols = (int(x) for x in line.split())
    return " ".join(str(v) for v in geometry(e, hres, vres, rows, cols))


# --- alignment features ----------------------------------------------------------

ENTROPY_BREAKS = [1, 10, 20, 40, 80, 120, 200, 300, 400, 500, 600, 700, 800, 900, 1000]
ENTROPY_LOGS = [-9966, -6644, -5644, -4644, -3644, -3059, -2322, -1737, -1322, -1000, -737, -515, -322, -153, 0]


def entropy(counts, group):
    total = sum(counts)
    if not total:
        return 0
    result = 0
    for g in range(0, len(counts), group):
        p = 1000 * sum(counts[g:g + group]) // total
        i = 0
        while i < 14 and ENTROPY_BREAKS[i] < p:
            i += 1
        log = ENTROPY_LOGS[i]
        if i > 0:
            log = ENTROPY_LOGS[i - 1] + tdiv((ENTROPY_LOGS[i] - ENTROPY_LOGS[i - 1]) * (p - ENTROPY_BREAKS[i - 1]),
                                             ENTROPY_BREAKS[i] - ENTROPY_BREAKS[i - 1])
        result += tdiv(-p * log, 10000)
    return min(result, 65535)


def median16(hist):
    total = sum(hist)
    if not total:
        return 0
    before = 0
    for j, c in enumerate(hist):
        if before + c >= (total + 1) // 2:
            return 16 * j + (16 * (total // 2 - before) // c if c else 0)
        before += c
    return 65535


def nearest_away(x):
    """Fraction to the nearest integer, halves away from zero."""
    from fractions import Fraction
    a = abs(x)
    n = int(a + Fraction(1, 2))
    return n if x >= 0 else -n


def features(m1, m2, angle, x, y, params, cos_q12, sin_q12):
    from fractions import Fraction
    (r1, n1, b1), (r2, n2, b2) = m1, m2
    p = params
    c1 = (Fraction(n1 - 1, 2), Fraction(r1 - 1, 2))
    c2 = (Fraction(n2 - 1, 2), Fraction(r2 - 1, 2))
    acc = dict(n=0, so_sf=0, so_plus_sf=0, do_df=0, so=0, sf=0, sd=0, sc=0, ss=0, sv=0, ct=0, d=0, s=0, c=0)
    h1, h2 = [0] * 32, [0] * 32
    hdf, hdo, hj = [0] * 22, [0] * 22, [0] * 22

    def block(b, cols, r, c):
        return b[(r * cols + c) * 7:(r * cols + c) * 7 + 7]

    for i in range(r2):
        for j in range(n2):
            q = block(b2, n2, i, j)
            if not q[6] or not q[1] or q[2] < p[0]:
                continue
            # Second-map block f = R(angle) (pt - c1) + c2 + (x, y) / 32 solved for pt.
            ux = j - c2[0] - Fraction(x, 32)
            uy = i - c2[1] - Fraction(y, 32)
            px = nearest_away((cos_q12 * ux + sin_q12 * uy) / 4096 + c1[0])
            py = nearest_away((-sin_q12 * ux + cos_q12 * uy) / 4096 + c1[1])
            if not (0 <= px < n1 and 0 <= py < r1):
                continue
            o = block(b1, n1, py, px)
            if not o[6] or not o[1] or o[2] < p[0]:
                continue
            o1 = (o[0] + angle) % 256
            d_o = abs(((q[0] - o1 + 128) % 256) - 128)
            d_f = abs(q[1] - o[1])
            so, sf = max(0, p[8] - d_o), max(0, p[7] - d_f)
            sd, sc = max(0, p[9] - abs(q[2] - o[2])), max(0, p[1] - abs(q[3] - o[3]))
            ss, sv = max(0, p[2] - abs(q[4] - o[4])), max(0, p[10] - abs(q[5] - o[5]))
            w = so * sf
            acc["n"] += 1
            acc["so_sf"] += w
            acc["so_plus_sf"] += so + sf
            acc["do_df"] += d_o * d_f
            acc["so"] += so
            acc["sf"] += sf
            acc["sd"] += sd
            acc["sc"] += sc
            acc["ss"] += math.isqrt(ss << 12)
            acc["sv"] += sv
            acc["d"] += (o[2] * q[2] * w) >> 8
            acc["s"] += (o[4] * q[4] * w) >> 8
            acc["ct"] += (o[5] * q[5] * w) >> 8
            acc["c"] += (o[3] * q[3] * w) >> 8
            h2[q[0] // 8] += 1
            h1[o1 // 8] += 1
            hdf[min(21, (22 * d_f) >> 8)] += 1
            hdo[min(21, (22 * d_o) >> 8)] += 1
            hj[min(21, w // 21)] += 1
    n = acc["n"]
    if n < p[6]:
        return [0] * 27
    f = max(n, 20)
    g = (acc["so_sf"] * 32768 // (p[7] * p[8] * f)) >> 1
    wt = math.isqrt(59 * math.isqrt(4096 * n))
    v = [32767 if wt * g > 0x7FFFFF else (wt * g) >> 8, n, acc["so_sf"] // f, 256 * acc["so_plus_sf"] // f,
         math.isqrt(64 * acc["do_df"] // f)]
    e1, e2 = entropy(h1, 1), entropy(h2, 1)
    g1, g2 = entropy(h1, 4), entropy(h2, 4)
    v += [math.isqrt(65536 * abs(e1 - e2) // (e1 + e2 + 1)), min(e1, e2),
          math.isqrt(65536 * abs(g1 - g2) // (g1 + g2 + 1)), min(g1, g2)]
    v += [entropy(hdf, 1), entropy(hdo, 1), entropy(hj, 1), median16(hdf), median16(hdo), median16(hj)]
    v += [acc["so_sf"] // f, acc["do_df"] // f, 256 * acc["so"] // f, 256 * acc["sf"] // f,
          256 * acc["sd"] // f, 256 * acc["sc"] // f, acc["ss"] // f, 256 * acc["sv"] // f]
    v += [acc[k] // 8 // f for k in ("ct", "d", "s", "c")]
    return [min(x, 65535) for x in v]


def mode_features(line):
    f = line.split()
    m1 = (int(f[0]), int(f[1]), bytes.fromhex(f[2]))
    m2 = (int(f[3]), int(f[4]), bytes.fromhex(f[5]))
    angle, x, y = int(f[6]), int(f[7]), int(f[8])
    params = [int(v) for v in f[9].split(",")]
    cos_q12, sin_q12 = int(f[10]), int(f[11])
    return " ".join(str(v) for v in features(m1, m2, angle, x, y, params, cos_q12, sin_q12))


MODES = {
    "features": mode_features,
    "engine": mode_engine,
    "codec": mode_codec,
    "geometry": mode_geometry,
}


def main():
    handler = MODES[sys.argv[1]]
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(handler(line))


if __name__ == "__main__":
    main()
