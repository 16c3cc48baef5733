#!/usr/bin/env python3
"""Independent transcription of the block-spectrum quality features, from
the windows' half spectra on: power map, energy, peak response, the peak
search with its sub-pixel step, wavelength band, best peak and dominance,
sharpness, and the 22 summaries over the cells. Python's integers do not
wrap, so every sum is exact; where the library must keep 64 bits (the
dominance product, the wavelength-spread sums) the corpus is required to
reach values that 32 bits cannot hold.

quality_corpus features prints, per image (or made-up spectra), each
analysed window's spectrum (as the library's FFT gave it), the cell records
and the features; the window variances are recomputed here from the pixels.

Usage: quality_features_check.py <quality_corpus executable>
"""

import json
import math
import subprocess
import sys

from fixed_angle import atan2 as atan2_, cdiv as tdiv

INT32_MAX = (1 << 31) - 1
reached = {"dominance_wide": 0, "spread_wide": 0, "ties": 0, "replaced_best": 0, "peaks": 0, "in_band": 0}


def log2_32(x):
    return 0 if x <= 1 else x.bit_length() - 1


def window_variance(img, rows, cols, top, left):
    n = s = q = 0
    c_begin, c_end = max(0, left), min(cols, left + 32)
    for r in range(max(0, top), min(rows, top + 32)):
        for p in img[r * cols + c_begin: r * cols + max(c_begin, c_end)]:
            n += 1
            s += p
            q += p * p
    return ((16 * q - (16 * s // n) * s) // n) >> 4 if n else 0


def analyse(re, im):
    """Cell record (without the variance) of one window's half spectrum."""
    P = {}

    def p(v, u):
        return P.get((v, u), 0)

    for u in range(0, 9):
        for v in range(-9, 9):
            k = (v % 32) * 17 + u
            P[(v, u)] = (re[k] * re[k] + im[k] * im[k]) >> 10
    for u in (-1, -2):
        for v in range(-8, 10):
            P[(v, u)] = P[(-v, -u)]
    energy = sum(p(v, u) for u in range(1, 9) for v in range(-8, 9)) + sum(p(v, 0) for v in range(1, 9))
    D = {}
    for v in range(-6, 7):
        for u in range(-1, 7):
            if p(v, u) > energy >> 7:
                D[(v, u)] = (16 * p(v, u) - 2 * (p(v - 1, u) + p(v + 1, u) + p(v, u - 1) + p(v, u + 1))
                             - (p(v - 1, u - 1) + p(v - 1, u + 1) + p(v + 1, u - 1) + p(v + 1, u + 1))
                             - (p(v - 2, u) + p(v + 2, u) + p(v, u - 2) + p(v, u + 2)))
                assert abs(D[(v, u)]) <= INT32_MAX

    def dd(v, u):
        return D.get((v, u), 0)

    cell = dict(energy=energy, peaks=0, in_band=0, sharp=0, best_power=0, dominance=0, wavelength=0, angle=0)
    d_prev = 0
    order = [(v, u) for v in range(6, 0, -1) for u in range(6, -1, -1)]
    order += [(v, u) for v in range(0, -7, -1) for u in range(6, 0, -1)]
    for v, u in order:
        d = dd(v, u)
        if d <= 0:
            continue
        nb = [dd(v + a, u + b) for a in (-1, 0, 1) for b in (-1, 0, 1) if a or b]
        if any(x > d for x in nb):
            continue
        if any(x == d for x in nb):
            reached["ties"] += 1
        cell["peaks"] += 1
        reached["peaks"] += 1
        K = sum(p(v + a, u + b) for a in (-1, 0, 1) for b in (-1, 0, 1))
        dx = sum(p(v + k, u + 1) for k in (-1, 0, 1)) - sum(p(v + k, u - 1) for k in (-1, 0, 1))
        dy = sum(p(v + 1, u + k) for k in (-1, 0, 1)) - sum(p(v - 1, u + k) for k in (-1, 0, 1))

        def q(x):
            s = 30 - log2_32(K)
            assert s >= 0
            if s <= 12:
                return tdiv(x << s, K >> (12 - s))
            return tdiv(x << s, K << (s - 12))

        X = 4096 * u + q(dx)
        Y = 4096 * v + q(dy)
        rho2 = X * X + Y * Y
        if rho2 <= 47586034:
            continue
        lam = 33554432 // math.isqrt(rho2)
        if not (1208 <= lam <= 4608):
            continue
        cell["in_band"] += 1
        reached["in_band"] += 1
        pw = p(v, u)
        if pw >= cell["best_power"]:
            if d_prev:
                reached["replaced_best"] += 1
            if abs(255 * (d - d_prev)) > INT32_MAX:
                reached["dominance_wide"] += 1
            cell["best_power"] = pw
            cell["wavelength"] = lam
            cell["dominance"] = tdiv(255 * (d - d_prev), d) % 256
            d_prev = d
            cell["angle"] = atan2_(2 * X * Y, X * X - Y * Y)
        A = 9 * pw + 2 * (p(v - 1, u) + p(v + 1, u) + p(v, u - 1) + p(v, u + 1)) + (
            p(v - 1, u - 1) + p(v - 1, u + 1) + p(v + 1, u - 1) + p(v + 1, u + 1))
        if 180 * pw > 256 * (A // 21):
            cell["sharp"] += 1
    return cell


def features_of(cells):
    f = [0] * 22

    def spread(total, squares, n=100):
        return math.isqrt(tdiv(squares - total * tdiv(total, n), n))

    e = [c["energy"] >> 12 for c in cells]
    G = sum(e)
    f[0] = G // 100
    f[1] = spread(G, sum(x * x for x in e))
    f[2] = sum(c["peaks"] for c in cells)
    f[3] = sum(c["in_band"] for c in cells)
    f[4] = sum(c["sharp"] for c in cells)
    f[5] = sum(1 for c in cells if c["peaks"] == 0)
    f[6] = sum(1 for c in cells if c["peaks"] > 0 and c["in_band"] == 0)
    f[7] = sum(1 for c in cells if 4 * c["in_band"] >= 3 * c["peaks"])
    f[8] = sum(1 for c in cells if 2 * c["in_band"] < c["peaks"])
    h = [c["wavelength"] >> 1 for c in cells]
    H = sum(h)
    f[10] = H // 100
    f[9] = spread(H, sum(x * x for x in h))
    TA = QA = TB = QB = 0
    for i in range(1, 9):
        for j in range(1, 9):
            c = cells[i * 10 + j]
            sa = sb = 0
            for o in (cells[i * 10 + j - 1], cells[i * 10 + j + 1], cells[(i - 1) * 10 + j], cells[(i + 1) * 10 + j]):
                t = (c["angle"] - o["angle"]) % 256
                a = abs(t - 256 if t >= 128 else t)
                b = abs(c["wavelength"] - o["wavelength"])
                TA += a
                QA += a * a
                TB += b
                QB += b * b
                sa += a
                sb += b
            if sa == 0:
                f[18] += 4
                f[20] += 4
            elif sa < 30:
                f[20] += 4
            if sb == 0:
                f[17] += 1
                f[19] += 1
            elif sb < 700:
                f[19] += 1
    if QB > INT32_MAX or TB * (TB >> 8) > INT32_MAX:
        reached["spread_wide"] += 1
    f[18] *= 4
    f[20] *= 4
    f[12] = TA >> 8
    f[11] = math.isqrt(tdiv(QA - TA * (TA >> 8), 256))
    f[14] = TB >> 8
    f[13] = math.isqrt(tdiv(QB - TB * (TB >> 8), 256))
    d = [c["dominance"] for c in cells]
    Dm = sum(d)
    f[16] = Dm // 100
    f[15] = spread(Dm, sum(x * x for x in d))
    hist = [0] * 32
    for c in cells:
        hist[c["variance"] // 32 if c["variance"] <= 1023 else 31] += 1
    acc = 0
    for k in range(32):
        acc += hist[k]
        if acc >= 75:
            f[21] = k
            break
    return [x & 0xFFFF for x in f]


FIELDS = ["energy", "peaks", "in_band", "sharp", "variance", "has_peak", "best_power", "dominance",
          "wavelength", "angle"]


def main():
    out = subprocess.run([sys.argv[1], "features"], check=True, capture_output=True, text=True).stdout
    errors = []
    n = 0
    for line in out.splitlines():
        case = json.loads(line)
        n += 1
        name = case["name"]
        got_cells = [dict(zip(FIELDS, c)) for c in case["cells"]]
        variances = [c["variance"] for c in got_cells]
        if "image" in case:
            rows, cols = case["rows"], case["cols"]
            img = bytes.fromhex(case["image"])
            r0, c0 = int((rows - 80) / 2), int((cols - 80) / 2)
            variances = [window_variance(img, rows, cols, r0 + 8 * i - 12, c0 + 8 * j - 12)
                         for i in range(10) for j in range(10)]
        cells = []
        for i in range(100):
            key = str(i)
            if variances[i] <= 31:
                if key in case["spectra"]:
                    errors.append("%s cell %d: a flat window was analysed" % (name, i))
                cell = dict(energy=0, peaks=0, in_band=0, sharp=0, best_power=0, dominance=0, wavelength=0, angle=0)
            else:
                if key not in case["spectra"]:
                    errors.append("%s cell %d: window of variance %d not analysed" % (name, i, variances[i]))
                    continue
                spec = case["spectra"][key]
                cell = analyse(spec[:544], spec[544:])
            cell["variance"] = variances[i]
            cell["has_peak"] = 1 if cell["peaks"] > 0 else 0
            cells.append(cell)
            for f in FIELDS:
                if got_cells[i][f] != cell[f]:
                    errors.append("%s cell %d: %s %d, reference %d" % (name, i, f, got_cells[i][f], cell[f]))
        if len(cells) == 100:
            want = features_of(cells)
            for k in range(22):
                if case["features"][k] != want[k]:
                    errors.append("%s: F%d %d, reference %d" % (name, k, case["features"][k], want[k]))
    for what, count in reached.items():
        if count == 0:
            errors.append("the corpus never reaches: %s" % what)
    for e in errors[:30]:
        print(e)
    print("%d cases, %d mismatches; reached %r" % (n, len(errors), reached))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
