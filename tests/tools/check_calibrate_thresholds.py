#!/usr/bin/env python3
"""Checks the threshold fitting of fp_calibrate on synthetic impostor scores
whose distribution is known: integer scores s = 2000 + floor(E * sigma), E
standard exponential, so P(s > t) = exp(-(t + 1 - 2000) / sigma) for t >= 1999
(and 1 below). For every row of n templates and level L the tool's threshold t
must hold the bound n P(s > t) of a candidate's impostor rate at most FAR(L)
and within a factor 2 of it (the error the tail fit states for 200,000
scores); FAR(L) =
2^(-N(L) / 2048) with the level scale N written out here."""
import math
import os
import random
import subprocess
import sys
import tempfile

LEVELS = [0, 2048, 4755, 6803, 8851, 11558, 13606, 15654, 18361, 20409, 22457, 25165, 27213, 29261, 31968, 34016,
          36064, 38771, 40819, 42867, 45575, 47623, 49671, 52378, 54426, 56474, 59181, 61229]
ROWS = [1, 2, 4, 8, 16, 32, 64]


def main():
    tool = sys.argv[1]
    sigma = 1500.0
    rng = random.Random(24)
    scores = [min(65535, 2000 + int(rng.expovariate(1.0) * sigma)) for _ in range(200000)]

    def survival(t):
        return 1.0 if t < 1999 else math.exp(-(t + 1 - 2000) / sigma)

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'scores.txt')
        with open(path, 'w') as f:
            f.write('\n'.join(map(str, scores)) + '\n')
        out = subprocess.run([tool, 'thresholds', '--scores', path], check=True, capture_output=True,
                             text=True).stdout.split('\n')
    tail = [float(v) for v in out[0].split()[1:]]
    assert abs(tail[2] - sigma) / sigma < 0.05, ('tail sigma', tail)
    checked = 0
    for r, line in enumerate(out[1:8]):
        cells = [int(v) for v in line.split()]
        assert cells[0] == ROWS[r]
        table = cells[1:]
        assert len(table) == 28 and table[0] == 0
        assert all(a <= b for a, b in zip(table, table[1:])), ('row decreases', ROWS[r])
        for level in range(1, 28):
            far = 2.0 ** (-LEVELS[level] / 2048.0)
            t = table[level]
            assert t != 0xFFFF
            rate = min(1.0, ROWS[r] * survival(t))
            assert far / 2 <= rate <= far * 2, (ROWS[r], level, t, rate, far)
            checked += 1
    assert checked == 7 * 27, checked
    print('ok: %d cells within a factor 2 of their rate' % checked)


if __name__ == '__main__':
    main()
