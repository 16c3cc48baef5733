#!/usr/bin/env python3
"""Independent reference of the histogram contrast step, written as plain
Python from its description: block means, the cut, the scaled and smoothed
64-bin histogram, peaks and valleys, flattening, merging down to three modes,
the three-mode test and the neighbour-weighted brightening.

quality_corpus contrast prints images (trimodal, bimodal, unimodal, board
touches, random) with the library's result and destination; each is
recomputed here byte for byte.

Usage: quality_contrast_check.py <quality_corpus executable>
"""

import json
import subprocess
import sys


def block_means(img, rows, cols, b):
    down, across = rows // b, cols // b
    means = []
    for bi in range(down):
        for bj in range(across):
            s = 0
            for r in range(bi * b, bi * b + b):
                s += sum(img[r * cols + bj * b: r * cols + bj * b + b])
            means.append((bi, bj, s // (b * b)))
    return means


def brighten(img, rows, cols, t):
    out = list(img)
    for r in range(1, rows - 1):
        for c in range(1, cols - 1):
            v = img[r * cols + c]
            if v <= t:
                continue
            n = 0
            for dr in (-1, 0, 1):
                for dc in (-1, 0, 1):
                    if (dr or dc) and img[(r + dr) * cols + c + dc] > t:
                        n += 1
            out[r * cols + c] = v + ((n * (255 - v)) >> 3)
    for r in range(rows):
        for c in range(cols):
            if (r in (0, rows - 1) or c in (0, cols - 1)) and img[r * cols + c] > t:
                out[r * cols + c] = 255
    return out


def threshold_of(h):
    """The brightening threshold of a smoothed histogram, or None."""
    # Extrema.
    marks = []  # [bin, is_peak]
    state = "unknown"
    for i in range(63):
        d = h[i + 1] - h[i]
        if d == 0:
            continue
        if state == "unknown":
            marks.append([i, d < 0])
            state = "falling" if d < 0 else "rising"
        elif state == "rising" and d < 0:
            marks.append([i, True])
            state = "falling"
        elif state == "falling" and d > 0:
            marks.append([i, False])
            state = "rising"
    # Flattening: removal decisions as the walk meets the marks.
    alive = [True] * len(marks)
    prev2 = prev = None
    for i in range(len(marks)):
        if prev2 is not None and prev is not None:
            he, hd, hi = h[marks[prev2][0]], h[marks[prev][0]], h[marks[i][0]]
            if abs(he - hd) <= 7 and abs(hd - hi) <= 7:
                alive[prev] = False
                if marks[prev][1]:  # a peak between two valleys: keep the lower valley
                    removed = i if he < hi else prev2
                else:  # a valley between two peaks: keep the higher peak
                    removed = i if hi < he else prev2
                alive[removed] = False
                prev = prev2 if removed == i else i
                prev2 = None
                continue
        prev2, prev = prev, i
    kept = [m for m, a in zip(marks, alive) if a]
    # Peaks and the valleys between them.
    peaks, valleys = [], []
    for j, (b, is_peak) in enumerate(kept):
        if not is_peak:
            continue
        if len(peaks) == 8:
            break
        if peaks:
            valleys.append(kept[j - 1][0])
        peaks.append(b)
    valleys.append(None)  # no valley after the last peak

    def area(k):
        lo = 0 if k == 0 else valleys[k - 1]
        hi = valleys[k]
        m = max(h[lo], h[hi])
        return sum(h[x] - m for x in range(lo, hi + 1) if h[x] > m)

    while len(peaks) >= 4:
        a0, a1, a2 = area(0), area(1), area(2)
        if a1 < a0 and a1 < a2:
            if h[valleys[1]] <= h[valleys[0]]:
                valleys[0] = valleys[1]
            del peaks[1], valleys[1]
        elif a0 <= a1 and a0 < a2:
            del peaks[0], valleys[0]
        else:
            if h[valleys[2]] <= h[valleys[1]]:
                valleys[1] = valleys[2]
            del peaks[2], valleys[2]
    if len(peaks) != 3:
        return None
    v0, v1 = valleys[0], valleys[1]
    g = sum(h[0: v0 + 1])
    s = sum(h[v0 + 1: v1 + 1])
    hh = 100 * g // (g + s)
    depth = h[v0]
    if not (hh > 20 and peaks[1] > 22 and hh * (peaks[1] - peaks[0]) // max(1, depth * peaks[0]) > 5):
        return None
    if v0 == 0:
        return 0
    k, acc = v0, 0
    while k > 1:
        acc += h[k]
        if acc > g // 20:
            break
        k -= 1
    return (k * 255) >> 6


def prescale(img, rows, cols, b):
    """(result, destination)"""
    if b == 0 or rows // b == 0 or cols // b == 0:
        return 0, list(img)
    top = max(img)
    cut = 247 if 255 in img else (0 if top < 9 else top - 8)
    counts = [0] * 64
    counted = 0
    for bi, bj, mean in block_means(img, rows, cols, b):
        if mean >= cut:
            continue
        for r in range(bi * b, bi * b + b):
            for p in img[r * cols + bj * b: r * cols + bj * b + b]:
                counts[p >> 2] += 1
        counted += b * b
    if counted == 0:
        return 0, list(img)
    raw = [c * 1024 // counted for c in counts]
    h = [(raw[0] + raw[1]) // 2]
    h += [(raw[i - 1] + raw[i] + raw[i + 1]) // 3 for i in range(1, 63)]
    h += [(raw[62] + raw[63]) // 2]
    t = threshold_of(h)
    if t is None:
        return 0, list(img)
    return 1, brighten(img, rows, cols, t)


def main():
    out = subprocess.run([sys.argv[1], "contrast"], check=True, capture_output=True, text=True).stdout
    errors = []
    results = {}
    n = 0
    for line in out.splitlines():
        case = json.loads(line)
        n += 1
        rows, cols = case["rows"], case["cols"]
        img = list(bytes.fromhex(case["image"]))
        got = list(bytes.fromhex(case["output"]))
        if case["kind"] == "brighten":
            want_result, want = 0, brighten(img, rows, cols, case["threshold"])
        else:
            want_result, want = prescale(img, rows, cols, case["block"])
            key = (case["name"].split(":")[0], want_result)
            results[key] = results.get(key, 0) + 1
        if case["result"] != want_result:
            errors.append("%s: result %d, reference %d" % (case["name"], case["result"], want_result))
        if got != want:
            bad = sum(1 for a, b in zip(got, want) if a != b)
            errors.append("%s: %d pixels differ from the reference" % (case["name"], bad))
    # The corpus must reach both outcomes on the shapes meant for them.
    for key in (("trimodal", 1), ("trimodal", 0), ("unimodal", 0), ("bimodal", 0)):
        if results.get(key, 0) == 0:
            errors.append("no %s case with result %d" % key)
    for e in errors[:20]:
        print(e)
    print("%d cases, %d mismatches; outcomes %r" % (n, len(errors), sorted(results.items())))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
