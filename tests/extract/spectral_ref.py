#!/usr/bin/env python3
"""Independent references of the spectral family's tests, written from the
behaviour the library documents rather than from its C++:

  engine    the block-FFT filter in double precision (numpy FFT), with the
            same block walk and integer cross-fade
  (other modes are added beside it)

Usage: spectral_ref.py <mode> < request; one case per input line, one
answer per output line.
"""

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


MODES = {
    "engine": mode_engine,
}


def main():
    handler = MODES[sys.argv[1]]
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(handler(line))


if __name__ == "__main__":
    main()
