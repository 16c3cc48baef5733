#!/usr/bin/env python3
"""The tarro preprocessor's variance map and foreground mask against a plain
transcription of their rule, pixel by pixel over clipped windows."""
import subprocess
import sys

import numpy as np


def window_sums(values, radius):
    """Sum of values and pixel count over each pixel's window, clipped."""
    rows, cols = values.shape
    total = np.zeros((rows, cols), dtype=np.int64)
    count = np.zeros((rows, cols), dtype=np.int64)
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            r0, r1 = max(0, -dy), min(rows, rows - dy)
            c0, c1 = max(0, -dx), min(cols, cols - dx)
            if r0 >= r1 or c0 >= c1:
                continue
            total[r0:r1, c0:c1] += values[r0 + dy:r1 + dy, c0 + dx:c1 + dx]
            count[r0:r1, c0:c1] += 1
    return total, count


def variance_map(pixels):
    p = pixels.astype(np.int64)
    s1, n = window_sums(p, 4)
    s2, _ = window_sums(p * p, 4)
    v = ((16 * s2 - s1 * ((16 * s1) // n)) // n) // 16
    return np.minimum(v, 255)


def foreground_mask(variance):
    flat, n = window_sums((variance < 5).astype(np.int64), 8)
    return np.where((255 * flat) // n < 6, 255, 0)


def main():
    out = subprocess.run([sys.argv[1]], capture_output=True, text=True, check=True).stdout.split("\n")
    images = bad = masked = 0
    i = 0
    while i + 3 < len(out) and out[i]:
        rows, cols = (int(v) for v in out[i].split())
        pixels, variance, mask = (np.array([int(v) for v in out[i + k].split()]).reshape(rows, cols) for k in (1, 2, 3))
        i += 4
        images += 1
        want_v = variance_map(pixels)
        want_m = foreground_mask(want_v)
        if not np.array_equal(variance, want_v) or not np.array_equal(mask, want_m):
            bad += 1
            print("image %d (%dx%d): %d variance and %d mask differences" %
                  (images, rows, cols, int((variance != want_v).sum()), int((mask != want_m).sum())))
        masked += int((mask == 255).sum() > 0 and (mask == 0).sum() > 0)
    print("%d images, %d with both kinds of mask pixels, %d mismatched" % (images, masked, bad))
    return 1 if bad or images < 24 or masked < 3 else 0


if __name__ == "__main__":
    sys.exit(main())
