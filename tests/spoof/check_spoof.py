#!/usr/bin/env python3
"""Checks the spoof-detection library against the plain Python transcription
of its description (spoof_ref.py):

- the 32-point integer FFT value for value on random signals, and its
  strongest bin against a double-precision DFT on cosine signatures;
- the 720 texture features value for value (and the flags the tracing leaves)
  on drawn flag images (zeros, a two-pixel line, a ring, a fork, bright spots
  on a dark line, long lines through every wavelet level, random flags) and
  on the flag images that the block analysis makes of board frames;
- the Q11 perceptron's raw values and clamped scores on random networks and
  vectors, with weights large enough to wrap the 32-bit sums.

  check_spoof.py PROBE
"""
import math
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spoof_ref as ref  # noqa: E402

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what)


def run(probe, mode, data=b""):
    out = subprocess.run([probe, mode], input=data, stdout=subprocess.PIPE, check=True)
    return out.stdout


def ints(data, offset, n):
    return list(struct.unpack_from("<%di" % n, data, offset)), offset + 4 * n


# --- FFT ---------------------------------------------------------------------

def check_fft(probe, rng):
    cases = [([rng.randint(0, 255) for _ in range(32)], [0] * 32) for _ in range(40)]
    cases += [([rng.randint(-50000, 50000) for _ in range(32)], [rng.randint(-50000, 50000) for _ in range(32)])
              for _ in range(20)]
    cases.append(([0] * 32, [0] * 32))
    data = b"".join(struct.pack("<64i", *(re + im)) for re, im in cases)
    out = run(probe, "fft", data)
    off = 0
    for n, (re, im) in enumerate(cases):
        got, off = ints(out, off, 64)
        want_re, want_im = ref.fft32(re, im)
        check(got == want_re + want_im, "fft case %d" % n)

    # Cosine signatures of a known number of periods: the integer transform's
    # strongest bin among 2..16 is the double DFT's.
    worst = 0.0
    data = b""
    signals = []
    for periods in range(2, 17):
        for phase in (0.0, 0.7, 2.1):
            sig = [int(128 + 100 * math.cos(2 * math.pi * periods * k / 32 + phase)) for k in range(32)]
            signals.append((periods, sig))
            data += struct.pack("<64i", *(sig + [0] * 32))
    out = run(probe, "fft", data)
    off = 0
    for periods, sig in signals:
        got, off = ints(out, off, 64)
        power = [got[b] ** 2 + got[32 + b] ** 2 for b in range(2, 17)]
        dft = [abs(sum(sig[k] * complex(math.cos(2 * math.pi * b * k / 32), -math.sin(2 * math.pi * b * k / 32))
                       for k in range(32))) for b in range(2, 17)]
        check(power.index(max(power)) == dft.index(max(dft)) == periods - 2, "fft peak of %d periods" % periods)
        peak = math.sqrt(max(power))
        worst = max(worst, abs(peak - max(dft)) / max(dft))
    print("fft: strongest bin agrees with the double DFT; worst peak magnitude error %.1f%%" % (100 * worst))
    check(worst < 0.1, "fft peak magnitude within 10%")


# --- features ----------------------------------------------------------------

def blank(h, w, value=0):
    return [[value] * w for _ in range(h)]


def region(h, w):
    """Bit 0 everywhere but the outermost rows and columns."""
    fl = blank(h, w)
    for y in range(1, h - 1):
        for x in range(1, w - 1):
            fl[y][x] = 1
    return fl


def draw(fl, points, bit):
    for y, x in points:
        fl[y][x] |= bit


def noise_pixels(rng, h, w, lo=40, hi=220):
    return [[rng.randint(lo, hi) for _ in range(w)] for _ in range(h)]


def drawn_cases(rng):
    cases = []
    h, w = 40, 48
    px = noise_pixels(rng, h, w)
    cases.append(("zeros", px, blank(h, w)))
    cases.append(("region only", px, region(h, w)))

    fl = region(h, w)
    draw(fl, [(10, 10), (10, 11)], 2)
    cases.append(("two-pixel line", px, fl))

    fl = region(h, w)
    ring = [(20 + round(8 * math.sin(a * math.pi / 24)), 24 + round(8 * math.cos(a * math.pi / 24)))
            for a in range(48)]
    draw(fl, ring, 2)
    cases.append(("ring", px, fl))

    fl = region(h, w)
    draw(fl, [(30 - i, 24) for i in range(10)], 2)
    draw(fl, [(20 - i, 24 - i) for i in range(1, 9)], 2)
    draw(fl, [(20 - i, 24 + i) for i in range(1, 9)], 2)
    cases.append(("fork", px, fl))

    # Bright spots on a dark line: a spot brighter than its near ring, which
    # is brighter than its far ring, every few pixels along the line.
    px2 = [[60] * w for _ in range(h)]
    fl = region(h, w)
    line = [(20, x) for x in range(3, 45)]
    draw(fl, line, 2)
    for x in range(6, 42, 5 + rng.randint(0, 3)):
        for dy in range(-2, 3):
            for dx in range(-2, 3):
                d = max(abs(dy), abs(dx))
                px2[20 + dy][x + dx] = max(px2[20 + dy][x + dx], [230, 150, 90][d] + rng.randint(-5, 5))
    cases.append(("spots", px2, fl))

    # Long lines of both kinds (a meander of ~600 pixels) through every
    # wavelet level, on smooth and on noisy grey values.
    h2, w2 = 64, 72
    for name, grey in (("meander smooth", lambda y, x: int(128 + 90 * math.sin(x / 5.0 + y / 7.0))),
                       ("meander noisy", lambda y, x: rng.randint(0, 255))):
        px3 = [[grey(y, x) for x in range(w2)] for y in range(h2)]
        fl = region(h2, w2)
        for k, y in enumerate(range(4, 60, 6)):
            draw(fl, [(y, x) for x in range(3, 69)], 2)
            xs = 68 if k % 2 == 0 else 3
            if y + 6 < 60:
                draw(fl, [(y + i, xs) for i in range(1, 6)], 2)
            draw(fl, [(y + 3, x) for x in range(8, 64)], 4)
        cases.append((name, px3, fl))

    # Random flags and pixels, including extreme grey values.
    for n in range(6):
        hh, ww = rng.randint(1, 30), rng.randint(1, 30)
        pxr = [[rng.choice([0, 255, rng.randint(0, 255)]) for _ in range(ww)] for _ in range(hh)]
        flr = [[rng.choice([0, 1, 3, 5, 7, 3, 5]) for _ in range(ww)] for _ in range(hh)]
        cases.append(("random %d (%d x %d)" % (n, hh, ww), pxr, flr))
    # Small images: fewer than three rows or columns.
    for hh, ww in ((1, 9), (2, 9), (9, 2), (3, 3)):
        cases.append(("%d x %d" % (hh, ww), noise_pixels(rng, hh, ww), [[3] * ww for _ in range(hh)]))
    return cases


def check_features(probe, rng):
    cases = drawn_cases(rng)
    data = b""
    for _, px, fl in cases:
        h, w = len(px), len(px[0])
        data += struct.pack("<HH", h, w) + bytes(v for row in px for v in row) + bytes(v for row in fl for v in row)
    out = run(probe, "features", data)
    off = 0
    for name, px, fl in cases:
        h, w = len(px), len(px[0])
        got, off = ints(out, off, 720)
        got_flags = list(out[off:off + h * w])
        off += h * w
        mine = [list(row) for row in fl]
        want = ref.features(px, mine, h, w)
        bad = [i for i in range(720) if got[i] != want[i]]
        check(not bad, "features of %s: first differences at %s" % (name, bad[:8]))
        check(got_flags == [v for row in mine for v in row], "flags left by %s" % name)
        if name == "zeros":
            check(all(v == 0 for v in got), "zeros give 720 zeros")
        if name == "ring":
            check(all(v == 0 for v in got[640:688]), "a closed ring adds nothing to the line statistics")
        if name == "spots":
            check(got[673] > 0 and sum(got[654:664]) > 0, "spots are found on the dark line")
        if name.startswith("meander"):
            check(got[650] != 0 and got[652] != 0 and got[684] != 0, "%s reaches wavelet level 4" % name)
    print("features: %d drawn flag images agree value for value" % len(cases))


def check_board(probe):
    out = run(probe, "board")
    off = 0
    frames = 0
    while off < len(out):
        h, w = struct.unpack_from("<HH", out, off)
        off += 4
        px = list(out[off:off + h * w])
        off += h * w
        fl = list(out[off:off + h * w])
        off += h * w
        got, off = ints(out, off, 720)
        rows_px = [px[y * w:(y + 1) * w] for y in range(h)]
        rows_fl = [fl[y * w:(y + 1) * w] for y in range(h)]
        region = sum(1 for v in fl if v)
        lines = sum(1 for v in fl if v & 6)
        want = ref.features(rows_px, rows_fl, h, w)
        bad = [i for i in range(720) if got[i] != want[i]]
        check(not bad, "features of board frame %d (%d x %d): first differences at %s" % (frames, h, w, bad[:8]))
        check(region > h * w // 4 and lines > 0, "board frame %d has a region (%d) and lines (%d)" %
              (frames, region, lines))
        frames += 1
    check(frames == 4, "four board frames")
    print("board: %d frames agree value for value" % frames)


# --- perceptron --------------------------------------------------------------

def check_network(probe, rng):
    layouts = [[720, 32, 1], [5, 3, 2], [4, 1], [6, 5, 4, 3], [3, 7, 7, 1]]
    data = b""
    cases = []
    for n in range(60):
        sizes = layouts[n % len(layouts)]
        big = n % 3 == 2  # weights and inputs that wrap the sums
        span = 1 << 30 if big else 4096
        nw = sum(sizes[t] * sizes[t + 1] for t in range(len(sizes) - 1))
        nb = sum(sizes[1:])
        weights = [rng.randint(-span, span) for _ in range(nw)]
        biases = [rng.randint(-span, span) for _ in range(nb)]
        lo = [rng.randint(-1000, 1000) for _ in range(sizes[0])]
        hi = [v + rng.choice([0, rng.randint(1, 5000), -rng.randint(1, 50)]) for v in lo]
        samples = 2 if n % 2 else 1
        values = [rng.randint(-span, span) if big else rng.randint(-2000, 1 << 20) for _ in range(samples * sizes[0])]
        cases.append((sizes, weights, biases, lo, hi, samples, values))
        data += struct.pack("<I", len(sizes)) + struct.pack("<%di" % len(sizes), *sizes)
        for arr in (weights, biases, lo, hi):
            data += struct.pack("<%di" % len(arr), *arr)
        data += struct.pack("<I", samples) + struct.pack("<%di" % len(values), *values)
    out = run(probe, "network", data)
    off = 0
    clamped = set()
    for n, (sizes, weights, biases, lo, hi, samples, values) in enumerate(cases):
        raws, off = ints(out, off, samples)
        scores, off = ints(out, off, samples)
        for i in range(samples):
            want = ref.evaluate(sizes, weights, biases, lo, hi, values[i * sizes[0]:(i + 1) * sizes[0]])
            check(raws[i] == want, "network %d sample %d raw %d, reference %d" % (n, i, raws[i], want))
            check(scores[i] == ref.score(want), "network %d sample %d score" % (n, i))
            if want > 1000 or want < 0:
                clamped.add("high" if want > 1000 else "low")
    print("network: %d random networks agree (clamped: %s)" % (len(cases), sorted(clamped)))


def main():
    probe = sys.argv[1]
    rng = random.Random(20240611)
    check_fft(probe, rng)
    check_features(probe, rng)
    check_board(probe)
    check_network(probe, rng)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        return 1
    print("all agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
