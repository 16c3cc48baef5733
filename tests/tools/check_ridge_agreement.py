#!/usr/bin/env python3
"""Checks ridge_agreement.py on drawn ridges: a touch cut from a drawn print
and another cut from it turned and moved by a known pose come back at that
pose with near-full agreement; the field comparison reads orientation and
frequency in the matchers' units (doubled angle 256 per half turn, 1024 /
period) against gratings whose differences are known in closed form (its
periods are good to about 3 %, a unit or three)."""
import math
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'diagnose'))
import ridge_agreement as ra  # noqa: E402
from drawn_ridges import drawn_print  # noqa: E402

ROWS, COLS = 112, 88
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL', what)


def cut(img, top, left):
    return img[top:top + ROWS, left:left + COLS]


def grating(angle_deg, period):
    """Ridges running at angle_deg (from +x towards +y, y down)."""
    y, x = np.mgrid[0:ROWS, 0:COLS].astype(np.float64)
    t = math.radians(angle_deg)
    # The wave varies across the ridges: along the normal (-sin t, cos t).
    return 128 + 90 * np.sin(2 * np.pi * (-math.sin(t) * x + math.cos(t) * y) / period)


# 1. Poses: the probe is the stored touch turned by `angle` degrees about its
# centre (scipy's sense, as the tool reads a pose) and moved by (dy, dx).
big = drawn_print()
stored = cut(big, 70, 80)
for angle, dy, dx in ((0, 0, 0), (9, 6, -11), (-15, -14, 8), (24, 10, 17)):
    probe = ndimage.shift(ndimage.rotate(big, angle, reshape=False, order=1, mode='reflect'), (dy, dx), order=1,
                          mode='reflect')
    # The print turns about its own centre; the touch's centre moves with it.
    c = (big.shape[0] - 1) / 2.0
    top, left = 70, 80
    ty, tx = top + (ROWS - 1) / 2.0 - c, left + (COLS - 1) / 2.0 - c
    t = math.radians(angle)
    # scipy's turn by +angle carries the offset (y, x) to (cos y - sin x, sin y + cos x).
    ny, nx = math.cos(t) * ty - math.sin(t) * tx, math.sin(t) * ty + math.cos(t) * tx
    want_dy, want_dx = ny - ty + dy, nx - tx + dx
    r = ra.compare(stored, cut(probe, top, left), 1.0)
    label = 'pose (%d, %d, %d)' % (angle, dy, dx)
    check(abs(r['angle'] - angle) <= 1.5, '%s: angle %.1f' % (label, r['angle']))
    check(abs(r['dy'] - want_dy) <= 2.5 and abs(r['dx'] - want_dx) <= 2.5,
          '%s: shift (%d, %d), want (%.1f, %.1f)' % (label, r['dy'], r['dx'], want_dy, want_dx))
    check(r['ncc'] > 0.85, '%s: ncc %.3f' % (label, r['ncc']))
    # The drawn print's bends change the local period, which a 32-pixel window
    # follows only in part: the fields agree within a few units, and far
    # better than at a pose 12 degrees off.
    check(r['similarity'] > 0.5 and r['d_orientation'] < 4 and r['d_frequency'] < 4.5,
          '%s: similarity %.3f, |do| %.1f, |df| %.1f' % (label, r['similarity'], r['d_orientation'],
                                                         r['d_frequency']))
    off = ra.field_agreement(stored, cut(probe, top, left), r['angle'] + 12, r['dy'], r['dx'], 1.0)[0]
    check(r['similarity'] > off + 0.2, '%s: similarity %.3f, 12 degrees off %.3f' % (label, r['similarity'], off))
    check(r['quad_local'] - r['quad_global'] < 0.05, '%s: distortion gain %.3f on a rigid move' % (
        label, r['quad_local'] - r['quad_global']))

# 2. Units of the field comparison at the identity pose: a map `scale` times
# finer than the images reads a period of p image pixels as p * scale map
# pixels (0x0415's maps: 150 / 112).
for (a1, p1), (a2, p2), scale in (((30, 9.0), (30, 9.0), 1.0), ((10, 9.0), (25, 9.0), 1.0),
                                  ((40, 9.0), (40, 10.0), 1.0), ((-20, 8.0), (-8, 9.0), 1.0),
                                  ((40, 9.0), (40, 10.0), 150 / 112.0), ((-20, 8.0), (-8, 9.0), 150 / 112.0)):
    sim, points, d_o, d_f = ra.field_agreement(grating(a1, p1), grating(a2, p2), 0.0, 0, 0, scale)
    want_do = abs(2 * (a2 - a1)) / 360.0 * 256  # doubled angle, 256 per half turn
    want_df = abs(1024 / (p1 * scale) - 1024 / (p2 * scale))
    want_sim = max(0.0, 21 - want_do) * max(0.0, 21 - want_df) / 441
    label = 'gratings %s against %s at scale %.3f' % ((a1, p1), (a2, p2), scale)
    check(points == len(range(2, ROWS - 2, 4)) * len(range(2, COLS - 2, 4)), '%s: %d points' % (label, points))
    check(abs(d_o - want_do) < 1.5, '%s: |do| %.2f, want %.2f' % (label, d_o, want_do))
    check(abs(d_f - want_df) < 3.5, '%s: |df| %.2f, want %.2f' % (label, d_f, want_df))
    check(abs(sim - want_sim) < 0.12, '%s: similarity %.3f, want %.3f' % (label, sim, want_sim))

# 3. The field comparison turns the first touch's directions with the pose:
# a grating at 0 degrees turned by 20 (scipy's sense, counter-clockwise as
# seen) runs at -20 degrees in the library's sense (y down).
turned = ndimage.rotate(grating(0, 9.0), 20, reshape=False, order=1, mode='reflect')
sim, _, d_o, d_f = ra.field_agreement(grating(0, 9.0), turned, 20.0, 0, 0, 1.0)
check(d_o < 2 and sim > 0.8, 'turned grating at its pose: |do| %.2f, similarity %.3f' % (d_o, sim))
sim, _, d_o, _ = ra.field_agreement(grating(0, 9.0), turned, 0.0, 0, 0, 1.0)
check(abs(d_o - 40 / 360.0 * 256) < 2, 'turned grating at the identity: |do| %.2f, want %.2f' % (
    d_o, 40 / 360.0 * 256))

if failures:
    sys.exit('%d failed' % len(failures))
print('ok')
