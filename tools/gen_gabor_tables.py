#!/usr/bin/python3
"""Writes the Gabor filter bank of the enhancement (algo/image_kernels/imk_gabor_tables.cpp).

  python3 tools/gen_gabor_tables.py > algo/image_kernels/imk_gabor_tables.cpp

Model. Each record holds the spectral gains of one even Gabor kernel (a
Gaussian envelope times a cosine across the ridges) as its discrete Fourier
transform on the block's periodic N x N grid. On that grid the transform is
a pair of Gaussian lobes at +k0 and -k0, repeated with the period N of the
frequency lattice:

  H(u, v) = A * sum over lobes s = +1, -1 and lattice shifts (i, j) of
            exp(-p^2 / (2 sp^2) - q^2 / (2 sq^2)),
            (p, q) = ((v, u) + N (j, i) - s k0) turned into the frame of k0:
            p along k0, q across it.

  u: vertical frequency (row, -N/2..N/2-1), v: horizontal frequency (column)
  k0 = f0 (cos t, sin t), f0 = 32 / (wi + 5) cycles per block,
       t = oi * pi / 16 (index 0: horizontal-frequency axis, 8: vertical)
  sp = rp * f0 (the band is a fixed fraction of the centre frequency: the
       envelope spans the same number of ridges at every wavelength),
  sq fixed (the envelope has the same length along the ridges)
  gain = min(255, round(H)), 256 standing for 1.0

  32-point bank: A = 197.65, rp = 0.5403, sq = 2.88
  16-point bank: A = 198.7,  rp = 0.433,  sq = 1.3856; it works on samples
                 taken every second pixel, so its centre 32 / (wi + 5) cycles
                 per 16 samples is the same ridge wavelength.

With these constants the record for wavelength index 5 and orientation
index 0 comes out as the reference rows the enhancement was tuned with; the
generator checks that before it writes anything. A grating across the pass
band's orientation keeps at most 0.28 (32-point) and 0.05 (16-point) of the
gain of one along it.

Record coding (row-major over the half spectrum of N rows by N/2 + 1
columns, runs may cross rows): a header byte with bit 7 set starts a run of
(header & 127) explicit gains that follow it; a header without bit 7 stands
for that many zero gains; a 0 byte ends the record. A lone zero between
non-zero gains is stored as an explicit 0 (one byte instead of two headers).
"""
import os
import math
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'common'))
from fp_tool_args import generator_args  # noqa: E402

WAVELENGTHS = 11  # wavelength index 0..10: 5..15 pixels
ORIENTATIONS = 9  # orientation index 0..8: 0..90 degrees in steps of 11.25

BANKS = (
    # name, N, amplitude, sigma along k0 per cycle of f0, sigma across k0
    ("ffts", 32, 197.65, 0.5403, 2.88),
    ("fft16sd", 16, 198.7, 0.433, 1.3856),
)

# Reference rows: wavelength index 5, orientation index 0.
REFERENCE_32 = [
    [71, 98, 157, 197, 178, 115, 53, 18, 4, 1],
    [67, 93, 148, 185, 167, 108, 50, 17, 4, 1],
    [56, 77, 124, 155, 140, 90, 42, 14, 3, 1],
    [41, 57, 92, 114, 103, 67, 31, 10, 2, 0],
]
REFERENCE_16_ROW0 = [28, 58, 137, 197, 168, 85, 26, 5, 1]


def gains(n, amplitude, relative_sp, sq, wi, oi):
    f0 = 32.0 / (wi + 5)
    sp = relative_sp * f0
    t = oi * math.pi / 16
    c, s = math.cos(t), math.sin(t)
    half = n // 2 + 1
    out = []
    for row in range(n):
        u = row if row < n // 2 else row - n
        values = []
        for v in range(half):
            h = 0.0
            for i in (-1, 0, 1):
                for j in (-1, 0, 1):
                    for sign in (1, -1):
                        dv = v + n * j - sign * f0 * c
                        du = u + n * i - sign * f0 * s
                        p = dv * c + du * s
                        q = -dv * s + du * c
                        h += math.exp(-p * p / (2 * sp * sp) - q * q / (2 * sq * sq))
            values.append(min(255, int(math.floor(amplitude * h + 0.5))))
        out.append(values)
    return out


def encode(values):
    out = []
    i, n = 0, len(values)
    while i < n:
        j = i
        if values[i] == 0:
            while j < n and values[j] == 0 and j - i < 127:
                j += 1
            out.append(j - i)
        else:
            while j < n and j - i < 127:
                if values[j] != 0:
                    j += 1
                elif j + 1 < n and values[j + 1] != 0 and j + 1 - i < 127:
                    j += 1  # a lone zero inside a run
                else:
                    break
            out.append(0x80 | (j - i))
            out.extend(values[i:j])
        i = j
    out.append(0)
    return out


def decode(record, count):
    values, i = [], 0
    while record[i] != 0:
        header = record[i]
        i += 1
        if header & 0x80:
            values.extend(record[i:i + (header & 0x7F)])
            i += header & 0x7F
        else:
            values.extend([0] * header)
    assert len(values) == count
    return values


def check_reference(bank):
    name, n, amplitude, sp, sq = bank
    g = gains(n, amplitude, sp, sq, 5, 0)
    if n == 32:
        for u, ref in enumerate(REFERENCE_32):
            assert g[u][:10] == ref, (u, g[u][:10])
            assert all(x == 0 for x in g[u][10:])
            if u:
                assert g[n - u] == g[u]
    else:
        assert g[0] == REFERENCE_16_ROW0, g[0]
        assert all(x == 0 for row in g[5:12] for x in row)


def main():
    generator_args('gen_gabor_tables.py', __doc__)
    for bank in BANKS:
        check_reference(bank)
    w = sys.stdout.write
    w("// Generated by tools/gen_gabor_tables.py; do not edit by hand. Regenerate with\n")
    w("//   python3 tools/gen_gabor_tables.py > algo/image_kernels/imk_gabor_tables.cpp\n")
    w("// Spectral gains of the Gabor filter bank, run-length coded (see the generator).\n")
    w("#include \"imk_gabor.h\"\n\n")
    w("extern \"C\" {\n")
    sizes = {}
    for name, n, amplitude, sp, sq in BANKS:
        sizes[name] = []
        for wi in range(WAVELENGTHS):
            for oi in range(ORIENTATIONS):
                flat = [x for row in gains(n, amplitude, sp, sq, wi, oi) for x in row]
                record = encode(flat)
                assert decode(record, len(flat)) == flat
                sizes[name].append(len(record))
                w(f"\nconst uint8_t imk_gabor_{name}_filter_{wi}_{oi}[{len(record)}] = {{\n")
                for k in range(0, len(record), 16):
                    w("    " + " ".join(f"{b},"for b in record[k:k + 16]) + "\n")
                w("};\n")
        w(f"\nconst uint8_t* const imk_gabor_{name}_filters[{WAVELENGTHS * ORIENTATIONS}] = {{\n")
        for wi in range(WAVELENGTHS):
            names = [f"imk_gabor_{name}_filter_{wi}_{oi}" for oi in range(ORIENTATIONS)]
            w("    " + ", ".join(names) + ",\n")
        w("};\n")
    w("\n}  // extern \"C\"\n")
    for name, s in sizes.items():
        w(f"// {name}: records of {min(s)} to {max(s)} bytes, {sum(s)} in all.\n")


if __name__ == "__main__":
    main()
