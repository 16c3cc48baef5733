#!/usr/bin/env python3
"""Checks the tarro family against a plain transcription written from its
description (not from the C++):

- template 'O': an encoder and decoder for the packings 0, 4, 5, 6 and 7 and
  versions 0 and 1, compared byte for byte and value for value with the
  library in both directions, with its refusals (version 2, packing 3, short
  templates, more than 128 values) and random damage;
- the matcher's generator (xorshift64*) and its pose search (nearest pairs,
  candidates, seeded sampling, final inliers) on random and moved keypoint
  sets, with coordinates up to 65535, and on the templates of finger-model
  touches;
- the whole match on the same cases and on sensor-sized sets moved part of
  the way off each other: the shared area of the two images under the pose
  (alignment transform, convex hulls, clipping, area), the keypoints in it
  and the score, with its refusals (no size, sizes above 4096, areas apart);
- the detector (segment test and its runs, suppression, plateau thinning,
  histogram orientation, axis refinement) and the describer (turned patch
  sampling, 4 x 4 x 8 histogram, scaling) on finger-model touches and random
  images, starting from the blurred images and gradient maps the harness
  gives.

Usage: check_tarro.py <tarro_corpus executable>
"""

import functools
import math
import random
import subprocess
import sys

from fixed_angle import angle_difference, atan2 as atan2_8, cdiv as tdiv, cos8, isqrt_round, sin8

errors = []


def expect(case, what, got, want):
    if got == want:
        return
    if isinstance(got, list) and isinstance(want, list):
        at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
        errors.append("%s: %s differ first at %d of %d/%d: %r, expected %r" %
                      (case, what, at, len(got), len(want), got[at:at + 2], want[at:at + 2]))
        return
    errors.append("%s: %s is %.300r, expected %.300r" % (case, what, got, want))


# --- template 'O' -----------------------------------------------------------

THRESHOLDS = [
    27, 2, 3, 54, 62, 7, 4, 30, 173, 14, 9, 117, 142, 21, 21, 190,
    228, 31, 15, 137, 131, 15, 12, 187, 54, 9, 8, 76, 72, 6, 2, 43,
    76, 7, 13, 184, 207, 26, 13, 81, 255, 34, 14, 176, 243, 44, 34, 255,
    255, 51, 20, 166, 164, 25, 20, 255, 140, 25, 28, 222, 215, 21, 7, 119,
    78, 13, 19, 199, 195, 19, 6, 72, 255, 40, 25, 229, 188, 17, 23, 255,
    255, 31, 18, 148, 147, 19, 31, 255, 122, 12, 18, 214, 228, 32, 17, 129,
    31, 5, 6, 65, 59, 5, 1, 26, 213, 28, 18, 136, 115, 11, 12, 186,
    203, 15, 10, 117, 136, 20, 26, 232, 42, 2, 4, 70, 81, 11, 7, 51,
]
BITS = {0: 8, 4: 4, 5: 4, 6: 2, 7: 1}


class Keypoint:
    def __init__(self, x, y, o, s, values, dtype=None, packed=b""):
        self.x, self.y, self.o, self.s = x, y, o, s
        self.values = list(values)
        self.dtype = dtype
        self.packed = packed

    def key(self):
        return (self.x, self.y, self.o, self.s, tuple(self.values), self.dtype, bytes(self.packed))


class KeypointSet:
    def __init__(self, width, height, points):
        self.width, self.height, self.points = width, height, points


def pack(values, t):
    v = values
    if t == 0:
        return bytes(v)
    if t in (4, 5):
        return bytes(((v[2 * k] >> t) << 4) | (v[2 * k + 1] >> t) for k in range(64))
    if t == 6:
        return bytes((v[4 * k] & 0xC0) | ((v[4 * k + 1] >> 6) << 4) | ((v[4 * k + 2] >> 6) << 2) | (v[4 * k + 3] >> 6)
                     for k in range(32))
    out = []
    for k in range(16):
        byte = 0
        for m in range(8):
            byte = (byte << 1) | (1 if v[8 * k + m] >= THRESHOLDS[8 * k + m] else 0)
        out.append(byte)
    return bytes(out)


def encode(kset, t, version=1, cells=16, bins=8):
    out = bytearray([0, version, cells, bins, t, 0]) + len(kset.points).to_bytes(2, "big")
    for k in kset.points:
        out += k.x.to_bytes(2, "big") + k.y.to_bytes(2, "big") + bytes([k.o, k.s]) + pack(k.values, t)
    if version == 1:
        out += kset.width.to_bytes(2, "big") + kset.height.to_bytes(2, "big")
    return bytes(out)


def unpack(d, t, n):
    values = [0] * 128
    for i in range(n):
        if t == 0:
            values[i] = d[i]
        elif t in (4, 5):
            nibble = d[i // 2] >> 4 if i % 2 == 0 else d[i // 2] & 15
            values[i] = (nibble << t) & 255
        elif t == 6:
            values[i] = ((d[i // 4] >> (6 - 2 * (i % 4))) & 3) << 6
        else:
            values[i] = 255 if (d[i // 8] >> (7 - i % 8)) & 1 else 0
    return values


def decode(data):
    """(code, set) with the refusals the library makes."""
    if len(data) < 8:
        return 3, None
    version = int.from_bytes(data[0:2], "big")
    if version > 1:
        return 13, None
    n_values = data[2] * data[3]
    if n_values > 128:
        return 3, None
    t = data[4]
    if t not in BITS:
        return 13, None
    d = (n_values * BITS[t] + 7) // 8
    n = int.from_bytes(data[6:8], "big")
    if len(data) < 8 + n * (6 + d) + (4 if version == 1 else 0):
        return 3, None
    points, at = [], 8
    for _ in range(n):
        desc = data[at + 6:at + 6 + d]
        packed = (bytes(desc) + bytes(16))[:16] if t == 7 else bytes(16)
        points.append(Keypoint(int.from_bytes(data[at:at + 2], "big"), int.from_bytes(data[at + 2:at + 4], "big"),
                               data[at + 4], data[at + 5], unpack(desc, t, n_values), t, packed))
        at += 6 + d
    width = int.from_bytes(data[at:at + 2], "big") if version == 1 else 0
    height = int.from_bytes(data[at + 2:at + 4], "big") if version == 1 else 0
    return 0, KeypointSet(width, height, points)


def set_hex(kset):
    out = bytearray(kset.width.to_bytes(2, "big") + kset.height.to_bytes(2, "big") +
                    len(kset.points).to_bytes(2, "big"))
    for k in kset.points:
        out += k.x.to_bytes(2, "big") + k.y.to_bytes(2, "big") + bytes([k.o, k.s]) + bytes(k.values)
    return out.hex() or "-"


def parse_set(hexed, decoded):
    b = bytes.fromhex(hexed) if hexed != "-" else b""
    width, height, n = (int.from_bytes(b[i:i + 2], "big") for i in (0, 2, 4))
    points, at = [], 6
    for _ in range(n):
        k = Keypoint(int.from_bytes(b[at:at + 2], "big"), int.from_bytes(b[at + 2:at + 4], "big"), b[at + 4],
                     b[at + 5], b[at + 6:at + 134])
        at += 134
        if decoded:
            k.dtype, k.packed = b[at], bytes(b[at + 1:at + 17])
            at += 17
        points.append(k)
    return KeypointSet(width, height, points)


# --- matcher ----------------------------------------------------------------

MASK64 = (1 << 64) - 1


def xorshift(state):
    s = state
    s ^= s >> 12
    s ^= (s << 25) & MASK64
    s ^= s >> 27
    return s, (s * 0x2545F4914F6CDD1D) & MASK64


def distance(a, b):
    if a.dtype == 7 and b.dtype == 7:
        return bin(int.from_bytes(a.packed, "big") ^ int.from_bytes(b.packed, "big")).count("1") * 16384
    return sum((x - y) ** 2 for x, y in zip(a.values, b.values))


def close(c, s, dx, dy, p, q):
    mx = (dx * 16384 + c * p.x - s * p.y + 8192) >> 14
    my = (dy * 16384 + s * p.x + c * p.y + 8192) >> 14
    return (mx - q.x) ** 2 + (my - q.y) ** 2 <= 16


def pose(A, B, xf):
    """The pose search: (code, (dx, dy, angle), N)."""
    na, nb = len(A.points), len(B.points)
    if na == 0 or nb == 0:
        return 17, xf, 0
    n = na + nb
    recs = [(0, 0, 65535)] * n
    for i, p in enumerate(A.points):
        for j, q in enumerate(B.points):
            d = distance(p, q) >> 10
            if d <= recs[i][2]:
                recs[i] = (i, j, d)
            if d <= recs[na + j][2]:
                recs[na + j] = (i, j, d)
    threshold = sum(r[2] for r in recs) // n
    cand = [(A.points[r[0]], B.points[r[1]]) for r in recs if r[2] <= threshold]
    g = len(cand)
    if g < 2:
        return 17, xf, 0
    seed = sum(p.x + p.y + p.o + p.s + q.x + q.y + q.o + q.s for p, q in cand) & MASK64
    state = seed or 1
    best = 0
    for _ in range(4000):
        state, out = xorshift(state)
        e = out % g
        state, out = xorshift(state)
        w = out % g
        while w == e:
            state, out = xorshift(state)
            w = out % g
        (a1, b1), (a2, b2) = cand[e], cand[w]
        la = (a1.x - a2.x) ** 2 + (a1.y - a2.y) ** 2
        lb = (b1.x - b2.x) ** 2 + (b1.y - b2.y) ** 2
        if abs(la - lb) > 99:
            continue
        rho = (atan2_8(b1.y - b2.y, b1.x - b2.x) - atan2_8(a1.y - a2.y, a1.x - a2.x)) % 256
        c, s = cos8(rho), sin8(rho)

        def r14(v):
            return (v + 8192) >> 14

        dx = tdiv(b1.x - r14(c * a1.x - s * a1.y) + b2.x - r14(c * a2.x - s * a2.y) + 1, 2)
        dy = tdiv(b1.y - r14(s * a1.x + c * a1.y) + b2.y - r14(s * a2.x + c * a2.y) + 1, 2)
        count = sum(1 for p, q in cand if close(c, s, dx, dy, p, q))
        if count > best:
            best, xf = count, (dx, dy, rho)
    c, s = cos8(xf[2]), sin8(xf[2])
    total = sum(1 for r in recs if close(c, s, xf[0], xf[1], A.points[r[0]], B.points[r[1]]))
    return 0, xf, total


# --- the shared area and the score -------------------------------------------
#
# The alignment transform's point mapping, the polygon operations and the
# score, as their descriptions state them, with the project's settled
# readings (docs/algorithm-decisions.md): a point on a horizontal edge is
# inside and horizontal edges are not crossings; the hull orders by the exact
# cross product; sizes above 4096 are refused with 1 and offsets beyond 16384
# give 17; keypoints outside their own rectangle are not counted; the score
# saturates at 32767.

Q31 = 2 ** 31 - 1
SINE31 = [int(math.floor(math.sin(k * math.pi / 512) * Q31 + 0.5)) for k in range(257)]
SINE31.append(SINE31[255])


def sine24(a):
    negative = a < 0
    a = abs(a) % (1 << 24)
    if a > 0x800000:
        a -= 0x800000
        negative = not negative
    if a > 0x400000:
        a = 0x800000 - a
    i, f = a >> 14, a & 0x3FFF
    v = SINE31[i] + tdiv((SINE31[i + 1] - SINE31[i]) * f, 16383)
    return -v if negative else v


def round_div(n, d):
    return (n + d // 2) // d if n >= 0 else -((-n + d // 2) // d)


def int16(v):
    v &= 0xFFFF
    return v - 65536 if v >= 32768 else v


def map_point(xf, x, y):
    """qmx_transform_create(dx, dy, angle, 500) applied to one point."""
    dx, dy = round_div(int16(xf[0]) * 128000, 500), round_div(int16(xf[1]) * 128000, 500)
    a = xf[2] * 65536
    c, s = sine24(a + 0x400000) >> 17, sine24(a) >> 17
    return (int16(round_div(c * 256 * x - s * 256 * y + 16384 * dx, 1 << 22)),
            int16(round_div(s * 256 * x + c * 256 * y + 16384 * dy, 1 << 22)))


def cross(ux, uy, vx, vy):
    return ux * vy - uy * vx


def hull(points):
    at = min(range(len(points)), key=lambda i: (points[i][1], points[i][0]))
    pivot, rest = points[at], points[:at] + points[at + 1:]

    def before(p, q):
        c = cross(p[0] - pivot[0], p[1] - pivot[1], q[0] - pivot[0], q[1] - pivot[1])
        if c:
            return -1 if c > 0 else 1
        return ((p[0] - pivot[0]) ** 2 + (p[1] - pivot[1]) ** 2) - ((q[0] - pivot[0]) ** 2 + (q[1] - pivot[1]) ** 2)

    out = [pivot]
    for p in sorted(rest, key=functools.cmp_to_key(before)):
        if p == out[-1]:
            continue
        while len(out) > 2 and cross(out[-1][0] - out[-2][0], out[-1][1] - out[-2][1],
                                     p[0] - out[-1][0], p[1] - out[-1][1]) < 0:
            out.pop()
        out.append(p)
    return out


def clip(subject, clipper):
    """Sutherland-Hodgman with the Q12 crossing point."""
    c, n = clipper, len(clipper)
    turn = cross(c[1][0] - c[0][0], c[1][1] - c[0][1], c[2][0] - c[1][0], c[2][1] - c[1][1])
    sense = (turn > 0) - (turn < 0)
    out = list(subject)
    for e in range(-1, n - 1):
        if not out:
            break
        a, b = (c[n - 1], c[0]) if e < 0 else (c[e], c[e + 1])
        ex, ey = b[0] - a[0], b[1] - a[1]

        def side(p):
            v = cross(ex, ey, p[0] - b[0], p[1] - b[1])
            return ((v > 0) - (v < 0)) * sense

        src, out = out, []
        prev = src[-1]
        if side(prev) >= 0:
            out.append(prev)
        for i, cur in enumerate(src):
            if side(prev) * side(cur) < 0:
                dx, dy = cur[0] - prev[0], cur[1] - prev[1]
                t = tdiv((ey * (a[0] - prev[0]) - ex * (a[1] - prev[1])) * 4096, ey * dx - ex * dy)
                if 1 <= t <= 4095:
                    out.append((prev[0] + ((dx * t) >> 12), prev[1] + ((dy * t) >> 12)))
            if side(cur) >= 0 and i != len(src) - 1:
                out.append(cur)
            prev = cur
    out = [p for i, p in enumerate(out) if i == 0 or p != out[i - 1]]
    while len(out) > 1 and out[-1] == out[0]:
        out.pop()
    return out


def area(poly):
    n = len(poly)
    if n <= 2:
        return 0

    def half(a, b):
        return tdiv(b[1] * a[0] - a[1] * b[0], 2)

    return abs(half(poly[-1], poly[0]) + sum(half(poly[i], poly[i + 1]) for i in range(n - 1)))


def inside(p, poly):
    n = len(poly)
    if n < 3:
        return 0
    for i in range(n):
        e0, e1 = poly[i], poly[(i + 1) % n]
        if e0 == p or (e0[1] == e1[1] == p[1] and (p[0] - e0[0]) * (p[0] - e1[0]) <= 0):
            return 1

    def sign(a, b, q):
        v = cross(b[0] - a[0], b[1] - a[1], q[0] - a[0], q[1] - a[1])
        return (v > 0) - (v < 0)

    end, count = (32767, p[1]), 0
    for i in range(n):
        e0, e1 = poly[i], poly[(i + 1) % n]
        if e0[1] == e1[1]:
            continue
        if sign(p, end, e0) * sign(p, end, e1) < 0 and sign(e0, e1, p) * sign(e0, e1, end) < 0:
            count += 1
            continue
        upper = e0 if e0[1] > e1[1] else e1
        if upper[1] == p[1] and p[0] < upper[0] < 32767:
            count += 1
    return count & 1


def keypoint_limit(rows, cols):
    return min(350, rows * cols // 25)


def match(A, B, found):
    """tarro_match from the pose search's answer (code, transform, N): code,
    score (-1 for none), matched (None when left as it was) and transform."""
    rc, xf, n = found
    if rc:
        return rc, -1, 0, xf
    if not all(0 < v <= 4096 for v in (A.width, A.height, B.width, B.height)):
        return 1, -1, None, xf
    if max(abs(xf[0]), abs(xf[1])) > 16384:
        return 17, -1, None, xf
    wa, ha, wb, hb = A.width - 1, A.height - 1, B.width - 1, B.height - 1
    mapped = [map_point(xf, x, y) for x, y in ((0, 0), (wa, 0), (wa, ha), (0, ha))]
    shared = clip(hull(mapped), hull([(0, 0), (wb, 0), (wb, hb), (0, hb)]))
    if not shared or (area(shared) * 256 // (B.width * B.height)) & 0xFFFF == 0:
        return 17, -1, None, xf
    ka = sum(inside(map_point(xf, p.x, p.y), shared) for p in A.points if p.x < A.width and p.y < A.height)
    kb = sum(inside((p.x, p.y), shared) for p in B.points if p.x < B.width and p.y < B.height)
    score = 0
    if n > 0:
        root = isqrt_round(256 * max(keypoint_limit(A.height, A.width) // 3, ka, kb))
        score = min(n * 4096 // root, 32767) if root else 0
    return 0, score, 1, xf


# --- detection and description ---------------------------------------------

CIRCLE = [(-3, -1), (-3, 0), (-3, 1), (-2, 2), (-1, 3), (0, 3), (1, 3), (2, 2),
          (3, 1), (3, 0), (3, -1), (2, -2), (1, -3), (0, -3), (-1, -3), (-2, -2)]
WINDOW = [
    [26, 40, 55, 69, 79, 82, 79, 69, 55, 40, 26],
    [40, 60, 82, 103, 118, 124, 118, 103, 82, 60, 40],
    [55, 82, 113, 142, 162, 170, 162, 142, 113, 82, 55],
    [69, 103, 142, 177, 203, 212, 203, 177, 142, 103, 69],
    [79, 118, 162, 203, 233, 243, 233, 203, 162, 118, 79],
    [82, 124, 170, 212, 243, 255, 243, 212, 170, 124, 82],
    [79, 118, 162, 203, 233, 243, 233, 203, 162, 118, 79],
    [69, 103, 142, 177, 203, 212, 203, 177, 142, 103, 69],
    [55, 82, 113, 142, 162, 170, 162, 142, 113, 82, 55],
    [40, 60, 82, 103, 118, 124, 118, 103, 82, 60, 40],
    [26, 40, 55, 69, 79, 82, 79, 69, 55, 40, 26],
]
PATCH_TOP = [
    [10, 18, 30, 45, 62, 80, 94, 102, 102, 94, 80, 62, 45, 30, 18, 10],
    [18, 32, 53, 80, 110, 141, 166, 180, 180, 166, 141, 110, 80, 53, 32, 18],
    [30, 53, 86, 130, 180, 230, 255, 255, 255, 255, 230, 180, 130, 86, 53, 30],
    [45, 80, 130, 195, 255, 255, 255, 255, 255, 255, 255, 255, 195, 130, 80, 45],
    [62, 110, 180, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 180, 110, 62],
    [80, 141, 230, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 230, 141, 80],
    [94, 166, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 166, 94],
    [102, 180, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 180, 102],
]
PATCH = PATCH_TOP + PATCH_TOP[::-1]
DISC_HALF = [5, 5, 5, 4, 3, 2]


def segment_score(s1, cols, r, c):
    centre = s1[r * cols + c]
    run = count = excess = 0
    for step in range(28):
        dr, dc = CIRCLE[step % 16]
        v = s1[(r + dr) * cols + c + dc]
        if v > centre + 2:
            kind, e = 1, v - centre
        elif v < centre - 2:
            kind, e = -1, centre - v
        else:
            run = count = 0
            continue
        if kind == run:
            excess, count = excess + e, count + 1
        else:
            run, count, excess = kind, 1, e
        if count == 12:
            return (excess & 0xFFFF) // 12
    return 0


def orientation_histogram(angle, mag, rows, cols, x, y):
    bins = [0] * 32
    for dy in range(-5, 6):
        for dx in range(-5, 6):
            if 0 <= y + dy < rows and 0 <= x + dx < cols:
                at = (y + dy) * cols + x + dx
                bins[angle[at] // 8] += mag[at] * WINDOW[dy + 5][dx + 5]
    peak = None
    for i in range(32):
        if bins[i] > bins[i - 1] and bins[i] > bins[(i + 1) % 32] and (peak is None or bins[i] > bins[peak]):
            peak = i
    peak = peak or 0
    p, b, n = bins[peak - 1], bins[peak], bins[(peak + 1) % 32]
    o = 8 * peak + 4
    if 2 * b - p - n:
        m = tdiv(1024 * (n - p), 2 * b - p - n)
        o += (m + 128) >> 8 if m > 0 else (m + 127) >> 8
    return o % 256


def axis_orientation(gx, gy, cols, x, y, o):
    xx = yy = xy = 0
    for dy in range(-5, 6):
        half = DISC_HALF[abs(dy)]
        for dx in range(-half, half + 1):
            at = (y + dy) * cols + x + dx
            xx += gx[at] * gx[at]
            yy += gy[at] * gy[at]
            xy += gx[at] * gy[at]
    a = atan2_8(2 * xy, xx - yy) >> 1
    return (a + 128) % 256 if angle_difference(a + 128, o) < 64 else a


def detect(maps, rows, cols):
    s1, gx, gy, s2_angle, s2_mag = maps["s1"], maps["gx"], maps["gy"], maps["angle2"], maps["mag2"]
    score = [0] * (rows * cols)
    marks = [0] * (rows * cols)
    centres = [(r, c) for r in range(5, rows - 5) for c in range(5, cols - 5)]
    for r, c in centres:
        score[r * cols + c] = segment_score(s1, cols, r, c)
    for r, c in centres:
        v = score[r * cols + c]
        if v and all(score[(r + dr) * cols + c + dc] <= v for dr in (-1, 0, 1) for dc in (-1, 0, 1)):
            marks[r * cols + c] = 1
    for r, c in centres:
        at = r * cols + c
        if marks[at] and (marks[at + 1] or marks[at + cols - 1] or marks[at + cols] or marks[at + cols + 1]):
            marks[at] = 0
    out = []
    for r, c in centres:
        if marks[r * cols + c]:
            o = orientation_histogram(s2_angle, s2_mag, rows, cols, c, r)
            out.append((c, r, axis_orientation(gx, gy, cols, c, r, o), score[r * cols + c]))
    return out


def describe(maps, rows, cols, points):
    angle, mag = maps["angle"], maps["mag"]
    out = []
    for x, y, o, sc in points:
        c, s = cos8(o), sin8(o)
        hist = [0] * 128
        for i in range(16):
            for j in range(16):
                col = x + ((8 * (1024 + s - c) - i * s + j * c) >> 14)
                row = y + ((8 * (1024 - c - s) + i * c + j * s) >> 14)
                if not (0 <= col < cols and 0 <= row < rows):
                    continue
                u = (mag[row * cols + col] * PATCH[i][j]) & 0xFFFF
                if u == 0:
                    continue
                r = (angle[row * cols + col] - o) % 256
                k, f = r >> 5, r & 31
                base = 32 * (i // 4) + 8 * (j // 4)
                hist[base + k] += u
                hist[base + (k + 7) % 8] += (u * (31 - f)) >> 5
                hist[base + (k + 1) % 8] += (u * f) >> 5
        top = max(hist)
        out.append((x, y, o, sc, [min(255, 1275 * h // top) if top else 0 for h in hist]))
    return out


def signed(b):
    return [v - 256 if v > 127 else v for v in b]


def parse_detect(answer):
    parts = answer.split()
    if not parts or parts[0] != "ok":
        return None
    names = ["s1", "gx", "gy", "s2", "angle2", "mag2", "angle", "mag"]
    maps = {n: list(bytes.fromhex(h)) if h != "-" else [] for n, h in zip(names, parts[1:9])}
    maps["gx"], maps["gy"] = signed(maps["gx"]), signed(maps["gy"])
    raw = bytes.fromhex(parts[9]) if parts[9] != "-" else b""
    detected = [(int.from_bytes(raw[i:i + 2], "big"), int.from_bytes(raw[i + 2:i + 4], "big"), raw[i + 4], raw[i + 5])
                for i in range(0, len(raw), 6)]
    described = parse_set(parts[10], False)
    return maps, detected, described


# --- cases ------------------------------------------------------------------

def random_values(rng):
    # Some values sit exactly on their bit threshold, the rest anywhere.
    return [THRESHOLDS[i] if rng.random() < 0.1 else rng.randrange(256) for i in range(128)]


def random_set(rng, n, span=200, width=None, height=None):
    points = [Keypoint(rng.randrange(span), rng.randrange(span), rng.randrange(256), rng.randrange(3, 256),
                       random_values(rng)) for _ in range(n)]
    return KeypointSet(width if width is not None else span, height if height is not None else span, points)


def moved_set(rng, A, angle, dx, dy, keep=0.8, extra=10, flips=6):
    """B: A's keypoints moved by a rigid transform, some dropped, descriptors
    slightly changed, extra keypoints added."""
    c, s = cos8(angle), sin8(angle)
    points = []
    for p in A.points:
        if rng.random() > keep:
            continue
        x = (c * p.x - s * p.y + 8192 >> 14) + dx + rng.choice([0, 0, 0, 1, -1])
        y = (s * p.x + c * p.y + 8192 >> 14) + dy + rng.choice([0, 0, 0, 1, -1])
        if not (0 <= x < 65536 and 0 <= y < 65536):
            continue
        values = list(p.values)
        for _ in range(flips):
            values[rng.randrange(128)] = rng.randrange(256)
        points.append(Keypoint(x, y, (p.o + angle) % 256, p.s, values))
    points += random_set(rng, extra).points
    rng.shuffle(points)
    return KeypointSet(A.width, A.height, points)


def run(exe, lines):
    out = subprocess.run([exe], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if out.returncode != 0:
        errors.append("%s exited with %d (leak or crash): %s" % (exe, out.returncode, out.stderr[-500:]))
    return out.stdout.split("\n")


def check_codec(exe, rng):
    sets = [random_set(rng, n) for n in (0, 1, 3, 7, 40)]
    sets.append(random_set(rng, 5, span=65536, width=65535, height=65535))
    lines, want = [], []
    for si, kset in enumerate(sets):
        for t in (0, 4, 5, 6, 7, 3, 1):
            lines.append("enc %d %s" % (t, set_hex(kset)))
            want.append(("enc", si, t, encode(kset, t) if t in BITS else None))
    # The library decodes what this encoder makes, versions 0 and 1, and the
    # header's value count when it is below 128.
    templates = []
    for si, kset in enumerate(sets):
        for t in (0, 4, 5, 6, 7):
            for version in (0, 1):
                templates.append(("set %d type %d v%d" % (si, t, version), encode(kset, t, version)))
    small = KeypointSet(9, 9, [Keypoint(1, 2, 3, 4, random_values(rng)) for _ in range(3)])
    for t in (0, 4, 5, 6, 7):
        data = bytearray(encode(small, t))
        data[2], data[3] = 5, 3  # 15 values per descriptor: fewer bytes each
        d = (15 * BITS[t] + 7) // 8
        body = bytes(data[:8]) + b"".join(bytes(data[8 + i * (6 + len(pack([0] * 128, t))):][:6 + d])
                                          for i in range(3)) + bytes(data[-4:])
        templates.append(("15 values type %d" % t, body))
    # Refusals and damage.
    base = encode(sets[2], 7)
    templates.append(("version 2", bytes([0, 2]) + base[2:]))
    templates.append(("version 0x100", bytes([1, 0]) + base[2:]))
    templates.append(("packing 3", base[:4] + bytes([3]) + base[5:]))
    templates.append(("16 x 9 values", base[:3] + bytes([9]) + base[4:]))
    templates.append(("255 x 255 values", base[:2] + bytes([255, 255]) + base[4:]))
    for cut in range(len(base)):
        templates.append(("cut to %d" % cut, base[:cut]))
    templates.append(("count above the bytes", base[:6] + bytes([0xFF, 0xFF]) + base[8:]))
    for k in range(300):
        data = bytearray(rng.choice(templates[:40])[1])
        for _ in range(rng.randint(1, 4)):
            if data:
                data[rng.randrange(len(data))] = rng.randrange(256)
        templates.append(("damaged %d" % k, bytes(data)))
    for name, data in templates:
        lines.append("dec " + (data.hex() or "-"))
        want.append(("dec", name, data, None))

    answers = run(exe, lines)
    for (kind, name, t, expected), answer in zip(want, answers):
        case = "%s %s %s" % (kind, name, t if kind == "enc" else "")
        parts = answer.split()
        if kind == "enc":
            if expected is None:
                expect(case, "answer", parts, ["err", "13"])
                continue
            expect(case, "bytes", parts[1] if parts[0] == "ok" else answer, expected.hex())
            if t == 7:
                expect(case, "length", len(expected), 12 + 22 * len(sets[name].points))
            # And back: this decoder reads the library's bytes as it wrote them.
            if parts[0] == "ok":
                rc, back = decode(bytes.fromhex(parts[1]))
                expect(case, "decoded", rc, 0)
                kset = sets[name]
                expect(case, "size", (back.width, back.height), (kset.width, kset.height))
                expect(case, "positions", [(k.x, k.y, k.o, k.s) for k in back.points],
                       [(k.x, k.y, k.o, k.s) for k in kset.points])
            continue
        rc, kset = decode(t)
        if rc != 0:
            expect(case, "answer", parts, ["err", str(rc)])
            continue
        if parts[0] != "ok":
            expect(case, "answer", answer, "ok ...")
            continue
        got = parse_set(parts[1], True)
        expect(case, "size", (got.width, got.height), (kset.width, kset.height))
        expect(case, "count", len(got.points), len(kset.points))
        for i, (g, k) in enumerate(zip(got.points, kset.points)):
            if g.key() != k.key():
                errors.append("%s: keypoint %d is %r, expected %r" % (case, i, g.key(), k.key()))
                break


def check_random(exe, rng):
    seeds = [1, 2, 0x123456789ABCDEF, MASK64, 1 << 63]
    answers = run(exe, ["rand %d 20" % s for s in seeds])
    for s, answer in zip(seeds, answers):
        want, state = [], s
        for _ in range(20):
            state, out = xorshift(state)
            want.append(str(out))
        expect("xorshift64* from %d" % s, "outputs", answer.split()[1:], want)


def pose_cases(rng):
    for k in range(6):
        A = random_set(rng, rng.choice([20, 60, 150]))
        # Turned about the origin and moved back into view.
        B = moved_set(rng, A, rng.randrange(256), 300 + rng.randint(-60, 60), 300 + rng.randint(-60, 60))
        yield "moved %d" % k, A, B, (0, 0, 0)
    for k in range(3):
        A = random_set(rng, rng.choice([10, 50]))
        B = random_set(rng, rng.choice([10, 50]))
        yield "unrelated %d" % k, A, B, (rng.randint(-5, 5), rng.randint(-5, 5), rng.randrange(256))
    # Coordinates near the top of the 16-bit range.
    A = random_set(rng, 40, span=65536, width=4000, height=4000)
    B = moved_set(rng, A, 0, 0, 0)
    yield "large coordinates", A, B, (0, 0, 0)
    A = KeypointSet(100, 100, [Keypoint(65535 - i, 65535 - 2 * i, 0, 9, random_values(rng)) for i in range(12)])
    yield "at 65535", A, moved_set(rng, A, 0, -40, -70, keep=1.0, extra=0), (0, 0, 0)
    # Three eighths of a turn far from the origin: an offset of 140000 pixels,
    # so (dx << 14) alone passes 32 bits while every mapped point is in view.
    A = KeypointSet(1000, 1000, [Keypoint(59500 + rng.randrange(1000), 59500 + rng.randrange(1000), 0, 9,
                                          random_values(rng)) for _ in range(30)])
    yield "turned far out", A, moved_set(rng, A, 96, 140000, 30000, keep=1.0, extra=0, flips=0), (0, 0, 0)
    # Around 4095, the largest coordinate whose pairs the matcher may count
    # four at a time: every point inside, a quarter turn across the whole
    # range, and one point just outside.
    A = KeypointSet(4096, 4096, [Keypoint(3990 + rng.randrange(105), 3990 + rng.randrange(105), 0, 9,
                                          random_values(rng)) for _ in range(40)])
    yield "at 4095", A, moved_set(rng, A, 0, 0, 0, extra=0), (0, 0, 0)
    A = random_set(rng, 60, span=4096)
    yield "quarter turn within 4095", A, moved_set(rng, A, 64, 4095, 0, extra=0), (0, 0, 0)
    A.points.append(Keypoint(4096, 4000, 0, 9, random_values(rng)))
    yield "one at 4096", A, moved_set(rng, A, 0, 0, 0, keep=1.0, extra=0), (0, 0, 0)
    # Empty and single keypoint sets.
    yield "empty A", KeypointSet(10, 10, []), random_set(rng, 5), (1, 2, 3)
    one = random_set(rng, 1)
    yield "one to one", one, one, (1, 2, 3)


# Finger-model touches (seed, rows, cols, x um, y um, rotation mdeg, touch
# seed): pairs of one finger at the three sensor sizes, overlapping and turned.
TOUCHES = [
    (11, 64, 150, 0, 0, 0, 1), (11, 64, 150, 900, -300, 12000, 2),
    (23, 56, 64, 0, 0, 0, 3), (23, 56, 64, -400, 300, -15000, 4),
    (37, 88, 112, 0, 0, 0, 5), (37, 88, 112, 500, 700, 18000, 6),
]


def touch_images(exe):
    answers = run(exe, ["touch %d %d %d %d %d %d %d" % t for t in TOUCHES])
    return [("touch %r" % (t,), t[1], t[2], bytes.fromhex(a.split()[1])) for t, a in zip(TOUCHES, answers)]


def random_images(rng):
    def noise(rows, cols):
        return bytes(rng.randrange(256) for _ in range(rows * cols))

    def smooth(rows, cols):
        raw = [rng.randrange(256) for _ in range(rows * cols)]
        out = []
        for r in range(rows):
            for c in range(cols):
                near = [raw[rr * cols + cc] for rr in range(max(0, r - 2), min(rows, r + 3))
                        for cc in range(max(0, c - 2), min(cols, c + 3))]
                out.append(sum(near) // len(near))
        return bytes(out)

    def blocks(rows, cols):
        img = bytearray([200] * (rows * cols))
        for _ in range(8):
            r0, c0 = rng.randrange(rows - 6), rng.randrange(cols - 6)
            h, w, v = rng.randint(4, 14), rng.randint(4, 14), rng.randrange(120)
            for r in range(r0, min(rows, r0 + h)):
                for c in range(c0, min(cols, c0 + w)):
                    img[r * cols + c] = v
        return bytes(img)

    return [("noise 40 x 50", 40, 50, noise(40, 50)), ("smooth 60 x 70", 60, 70, smooth(60, 70)),
            ("blocks 48 x 52", 48, 52, blocks(48, 52)), ("noise 11 x 11", 11, 11, noise(11, 11)),
            ("noise 10 x 40", 10, 40, noise(10, 40)), ("flat 30 x 30", 30, 30, bytes([90] * 900))]


def check_detect(exe, images):
    answers = run(exe, ["detect %d %d %s" % (rows, cols, pixels.hex()) for _, rows, cols, pixels in images])
    total = 0
    for (name, rows, cols, _), answer in zip(images, answers):
        parsed = parse_detect(answer)
        if parsed is None:
            errors.append("detect %s: answer %r" % (name, answer[:60]))
            continue
        maps, got_detected, got_described = parsed
        want = detect(maps, rows, cols)
        expect("detect " + name, "keypoints", got_detected, want)
        described = describe(maps, rows, cols, got_detected)
        got = [(k.x, k.y, k.o, k.s, k.values) for k in got_described.points]
        for i, (g, w) in enumerate(zip(got, described)):
            if g != w:
                errors.append("describe %s: keypoint %d is %r, expected %r" % (name, i, g[:4], w[:4]))
                break
        expect("describe " + name, "count", len(got), len(described))
        total += len(want)
    return total


def check_touch_pose(exe, images):
    answers = run(exe, ["extract %d %d %s" % (rows, cols, pixels.hex()) for _, rows, cols, pixels in images])
    templates = [bytes.fromhex(a.split()[1]) if a.startswith("ok") else b"" for a in answers]
    pairs = [(0, 1), (1, 0), (2, 3), (4, 5), (5, 4), (0, 4), (3, 5)]  # genuine, then two impostors
    cases = []
    for i, j in pairs:
        _, da = decode(templates[i])
        _, db = decode(templates[j])
        if da is None or db is None:
            errors.append("no template for touch pair %d, %d" % (i, j))
            continue
        cases.append(("touches %d, %d" % (i, j), da, db, (0, 0, 0)))
    check_pose(exe, cases)


def check_pose(exe, cases):
    """The pose search, and the whole match (shared area and score) that
    follows it, on every case."""
    lines, want = [], []
    for name, A, B, xf in cases:
        ta, tb = encode(A, 7), encode(B, 7)
        _, da = decode(ta)
        _, db = decode(tb)
        rc, got_xf, n = found = pose(da, db, xf)
        lines.append("pose %s %s %d %d %d" % (ta.hex(), tb.hex(), xf[0], xf[1], xf[2]))
        want.append(("pose " + name, "err %d" % rc if rc else "ok %d %d %d %d" % (got_xf + (n,))))
        lines.append("match %s %s %d %d %d" % (ta.hex(), tb.hex(), xf[0], xf[1], xf[2]))
        code, score, matched, mxf = match(da, db, found)
        want.append(("match " + name, "%d %d %d %d %d %d" % ((code, score, 2 if matched is None else matched) + mxf)))
    for (name, expected), answer in zip(want, run(exe, lines)):
        expect(name, "answer", answer, expected)


def match_cases(rng):
    """Shared areas the pose cases do not reach: sensor-sized sets turned and
    moved part of the way off each other, sizes the overlap cannot measure,
    offsets that put the areas apart, and a limit from a small image."""
    for k, (w, h) in enumerate([(64, 150), (56, 64), (88, 112), (150, 64)]):
        A = random_set(rng, 60, span=min(w, h), width=w, height=h)
        for j, angle in enumerate((0, 10, 246, 64, 128)):
            B = moved_set(rng, A, angle, rng.randint(-w // 2, w // 2), rng.randint(-h // 2, h // 2), extra=20)
            B.width, B.height = h, w  # B may be the other way round
            yield "%d x %d turned %d" % (w, h, j), A, B, (0, 0, 0)
    A = random_set(rng, 30, span=50)
    yield "no size", KeypointSet(0, 50, A.points), A, (0, 0, 0)
    yield "too large", A, KeypointSet(4097, 50, A.points), (0, 0, 0)
    yield "largest", A, KeypointSet(4096, 4096, A.points), (0, 0, 0)
    yield "apart", A, moved_set(rng, A, 0, 1000, 0, keep=1.0, extra=0), (0, 0, 0)
    yield "corner only", A, moved_set(rng, A, 32, 45, 45, keep=1.0, extra=0), (0, 0, 0)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = sys.argv[1]
    rng = random.Random(20240622)
    check_codec(exe, rng)
    check_random(exe, rng)
    check_pose(exe, list(pose_cases(rng)) + list(match_cases(rng)))
    touches = touch_images(exe)
    keypoints = check_detect(exe, touches + random_images(rng))
    if keypoints < 200:
        errors.append("only %d keypoints in all images: the comparison says little" % keypoints)
    check_touch_pose(exe, touches)
    for e in errors[:40]:
        print(e)
    print("%d problems" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
