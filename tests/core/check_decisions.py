#!/usr/bin/env python3
"""Decisions of qmx_verifier_decision against a plain transcription of the
rule: template counts 0..255 and beyond (taken as 8 bits), levels 0..28,
random tables with 0xFFFF cells, rising and falling across counts, tables
whose last cell is 0, scores at and around the threshold."""
import random
import subprocess
import sys

ROW_COUNTS = [1, 2, 4, 8, 16, 32, 64]


def rows_of(n):
    if n < 2:
        return 0, 0
    if n == 2:
        return 0, 1
    if n <= 4:
        return 1, 2
    if n <= 8:
        return 2, 3
    if n <= 16:
        return 3, 4
    if n <= 32:
        return 4, 5
    return 5, 6


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def decide(score, count, level, table):
    """(result, decision, threshold) as the rule states it."""
    if table[6][27] == 0:
        return 17, 0, 0xFFFF
    if level < 0 or level > 27:
        return 2, 0, 0xFFFF
    n = count & 0xFF
    low, high = rows_of(n)
    lo, hi = table[low][level], table[high][level]
    if lo == 0xFFFF or hi == 0xFFFF:
        return 1, 0, 0xFFFF
    if low == high:
        t = lo
    else:
        t = lo + trunc_div((n - ROW_COUNTS[low]) * (hi - lo), ROW_COUNTS[high] - ROW_COUNTS[low])
    t = min(max(t, 0), 0xFFFF)
    return 0, 1 if t < score else 0, t


def random_table(rng):
    kind = rng.choice(["rising", "falling", "wild", "flat"])
    table = []
    for r in range(7):
        row = [0]
        v = 0
        for _ in range(27):
            v += rng.randint(0, 900)
            row.append(min(v, 0xFFFE))
        table.append(row)
    if kind == "falling":
        table.reverse()
    elif kind == "wild":
        table = [[0] + [rng.randint(0, 0xFFFF) for _ in range(27)] for _ in range(7)]
    elif kind == "flat":
        table = [[0] + [rng.choice([0, 1, 0xFFFE, 0xFFFF]) for _ in range(27)] for _ in range(7)]
    for _ in range(rng.choice([0, 0, 1, 4])):
        table[rng.randrange(7)][rng.randrange(28)] = 0xFFFF
    if rng.random() < 0.05:
        table[6][27] = 0
    return table


def main():
    program = sys.argv[1]
    rng = random.Random(1704)
    cases = []
    for i in range(6000):
        table = random_table(rng)
        count = i % 300 if i < 600 else rng.choice([rng.randrange(0, 70), rng.randrange(0, 256), rng.randrange(256, 1000)])
        level = rng.randrange(0, 29) if rng.random() < 0.95 else rng.choice([-1, 29, 1000])
        expected = decide(0, count, level, table)
        t = expected[2] if expected[0] == 0 else rng.randrange(0, 0x10000)
        score = max(0, min(0xFFFF, t + rng.choice([-1, 0, 1, rng.randrange(-3000, 3000)])))
        cases.append((score, count, level, table))
    text = "\n".join(
        " ".join(str(v) for v in [s, c, l] + [cell for row in t for cell in row]) for s, c, l, t in cases)
    out = subprocess.run([program], input=text + "\n", capture_output=True, text=True, check=True).stdout.split("\n")
    bad = 0
    equal_scores = 0
    for (score, count, level, table), line in zip(cases, out):
        got = tuple(int(v) for v in line.split())
        want = decide(score, count, level, table)
        if want[0] == 0 and want[2] == score:
            equal_scores += 1
        if got != want:
            bad += 1
            if bad <= 10:
                print("case score=%d count=%d level=%d: got %s want %s" % (score, count, level, got, want))
    if len(out) < len(cases):
        print("program answered %d of %d cases" % (len(out), len(cases)))
        return 1
    print("%d cases, %d with the score equal to the threshold, %d mismatches" % (len(cases), equal_scores, bad))
    return 1 if bad or equal_scores < 100 else 0


if __name__ == "__main__":
    sys.exit(main())
