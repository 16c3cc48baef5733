#!/usr/bin/env python3
"""Independent reference of the feature-model scorer, in Python's unbounded
integers, with its own copy of the two built-in quality models.

quality_corpus model prints random cases with the library's scores; every
score is computed again here. A typo in either copy of a model, a lost sign,
a floor where a truncation belongs or a wrapped product shows up as a
mismatch.

Usage: quality_model_check.py <quality_corpus executable>
"""

import json
import subprocess
import sys

# min, max, mean (16.16), scale (16.16), w1, w2
MODEL_A = [
    (1, 100, 5013384, 4305804, -19172, -2480),  # quality
    (1, 38, 2355980, 1121384, -4970, 6667),  # area
    (0, 100, 2653063, 2508025, 9693, 6636),  # condition
    (0, 2329, 18345117, 31428685, -7656, 4431),  # F0
    (0, 1221, 6780540, 20006265, 10511, 4238),  # F1
    (0, 735, 16559090, 14754409, -23124, 13172),  # F2
    (0, 503, 12335202, 13834777, -3898, -10624),  # F3
    (0, 395, 10415604, 11632725, 8188, 24393),  # F4
    (0, 100, 126057, 1690287, -8595, 3506),  # F5
    (0, 99, 320257, 2853520, 26048, 12645),  # F6
    (0, 100, 3380139, 3414944, -16333, -11189),  # F7
    (0, 99, 378135, 2859502, -9007, -13351),  # F8
    (0, 1015, 14472551, 35703760, -8761, 22354),  # F9
    (0, 1931, 68685600, 46464187, 5960, 19787),  # F10
    (0, 59, 819398, 2352905, 3963, 23983),  # F11
    (0, 58, 615827, 1791556, -22023, 3352),  # F12
    (0, 1907, 23235517, 71175134, 16804, -11855),  # F13
    (0, 1802, 17180015, 56002310, 718, -4113),  # F14
    (0, 127, 3608305, 5630410, -715, -15542),  # F15
    (0, 255, 13941088, 9563781, -842, -1611),  # F16
    (0, 64, 132189, 1612084, -32764, -3814),  # F17
    (0, 1024, 2199444, 26391333, 8171, 2369),  # F18
    (0, 64, 2868016, 3042533, 15556, 22902),  # F19
    (0, 1024, 45969825, 53285929, 9665, -2461),  # F20
    (0, 31, 1914387, 1059016, -519, 7291),  # F21
]

MODEL_B = [
    (1, 100, 4536518, 5266396, -5063, 10968),  # quality
    (2, 38, 2429048, 466943, 9048, 4347),  # area
    (0, 83, 2305035, 2461563, -1142, -8724),  # condition
    (1, 1325, 17289613, 29941499, -2864, 7057),  # F0
    (5, 510, 5655841, 9028292, 5385, -3500),  # F1
    (12, 567, 18268589, 14380253, -12770, -2032),  # F2
    (6, 494, 14015769, 13313695, 16333, 5427),  # F3
    (2, 419, 11556952, 10225439, 4218, 9595),  # F4
    (0, 94, 23137, 719181, 8233, 1398),  # F5
    (0, 70, 118575, 1067613, 32763, 8494),  # F6
    (2, 99, 3622264, 3320058, -2253, -8384),  # F7
    (0, 70, 183618, 1131250, 3690, -14216),  # F8
    (43, 878, 15497307, 31697094, -13984, -11478),  # F9
    (61, 1798, 74919937, 35205868, 25788, -5914),  # F10
    (0, 51, 1058107, 2702774, -4620, -8820),  # F11
    (0, 59, 859330, 2491362, -1249, -4984),  # F12
    (41, 1672, 25530076, 63281911, 1576, -17052),  # F13
    (48, 1808, 20396031, 56419206, 9277, 4618),  # F14
    (0, 127, 3743444, 4721959, 8801, -1792),  # F15
    (12, 255, 14187052, 5582139, 5738, -958),  # F16
    (0, 60, 16467, 481504, -3692, -3331),  # F17
    (0, 960, 271202, 7765571, 698, 4085),  # F18
    (0, 64, 2520260, 3790679, -5913, 6108),  # F19
    (0, 1024, 40815180, 62117639, -1731, 6729),  # F20
    (0, 31, 1822274, 1301685, -3371, 1882),  # F21
]

INT64_MAX = (1 << 63) - 1
INT64_MIN = -(1 << 63)


def tdiv(a, b):
    """Integer division truncating toward zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def sat64(v):
    return max(INT64_MIN, min(INT64_MAX, v))


def clamp_score(s):
    return 0 if s < 0 else (65535 if s > 65535 else s)


def terms(values, table, count, quadratic):
    total = 0
    for i in range(count):
        lo, hi, mean, scale, w1, w2 = table[i]
        v = values[i]
        if v < lo:
            v = lo
        if v > hi:
            v = hi
        if scale == 0:
            continue
        x = v << 16
        d = abs(x - mean)
        lin = tdiv(w1 * d, scale)
        total += -lin if x < mean else lin
        if quadratic:
            # The quadratic term saturates at the 64-bit range.
            total += sat64(tdiv((d * d // scale) * w2, scale))
    return total


def score(values, linear, quadratic, count, mode):
    if (linear is None) == (quadratic is None) or count == 0:
        return 0
    table = quadratic if quadratic is not None else linear
    w = 0
    for i in range(count):
        _, _, _, _, w1, w2 = table[i]
        w += abs(w1) if mode != 0 else w1
        if quadratic is not None:
            w += abs(w2) if mode != 0 else w2
    if mode not in (0, 2):
        w = tdiv(w, 8)
    s = terms(values, table, count, quadratic is not None)
    return clamp_score(4096 + (tdiv(s * 4096, w) if w else 0))


def score_offset(values, count, table, offset):
    if table is None or count == 0:
        return 0
    w = sum(abs(r[4]) + abs(r[5]) for r in table[:count]) >> 3
    s = terms(values, table, count, True)
    return clamp_score(offset + (tdiv(s * 4096, w) if w else 0))


def main():
    out = subprocess.run([sys.argv[1], "model"], check=True, capture_output=True, text=True).stdout
    models = {"A": MODEL_A, "B": MODEL_B}
    errors = []
    seen = {"zero_weights": 0, "both_or_none": 0, "saturated": 0, "offset": 0, "count0": 0, "models": 0}
    cases = 0
    for line in out.splitlines():
        case = json.loads(line)
        cases += 1
        if case["kind"] == "model":
            seen["models"] += 1
            got = [tuple(r) for r in case["rows"]]
            want = models[case["name"]]
            for i, (g, w) in enumerate(zip(got, want)):
                if g != w:
                    errors.append("model %s row %d: library %r, reference %r" % (case["name"], i, g, w))
            if len(got) != len(want):
                errors.append("model %s has %d rows" % (case["name"], len(got)))
            continue
        t = case["table"]
        table = models[t] if isinstance(t, str) else ([tuple(r) for r in t] if t is not None else None)
        if case["kind"] == "offset":
            seen["offset"] += 1
            want = score_offset(case["values"], case["count"], table, case["offset"])
        else:
            linear = table if case["as"] in ("linear", "both") else None
            quadratic = table if case["as"] in ("quadratic", "both") else None
            want = score(case["values"], linear, quadratic, case["count"], case["mode"])
            if case["as"] in ("both", "none"):
                seen["both_or_none"] += 1
                if want != 0:
                    errors.append("both or neither table must give 0: %s" % line)
            elif case["count"] == 0:
                seen["count0"] += 1
                if want != 0:
                    errors.append("count 0 must give 0: %s" % line)
            elif all(r[4] == 0 and r[5] == 0 for r in table[: case["count"]]):
                seen["zero_weights"] += 1
                if want != 4096:
                    errors.append("all-zero weights must give 4096: %s" % line)
            elif quadratic is not None:
                for i in range(case["count"]):
                    lo, hi, mean, scale, _, w2 = table[i]
                    v = min(max(case["values"][i], lo), hi) if lo <= hi else hi
                    d = abs((v << 16) - mean)
                    if scale and abs((d * d // scale) * w2 // scale) > INT64_MAX:
                        seen["saturated"] += 1
                        break
        if case["score"] != want:
            errors.append("score %d, reference %d: %s" % (case["score"], want, line[:300]))
    for what, n in seen.items():
        if n == 0:
            errors.append("the corpus has no case of kind %s" % what)
    for e in errors[:20]:
        print(e)
    print("%d cases, %d mismatches, kinds %r" % (cases, len(errors), seen))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
