#!/usr/bin/env python3
"""Brute-force reference for match-on-card enrolment.

Builds random compact cards, has the enrolment driver turn them into
reference templates, and rebuilds every template here from the card alone:
the head (count, points, proprietary flag) and one neighbourhood record per
minutia. Neighbours are the other minutiae at squared distance 31..12209;
the 24 (hm: 20) nearest stay, a later candidate replacing the farthest kept
one (the first of equals) unless it is farther still; a record lists their
relative directions (minutia angle minus the direction of the vector from
the neighbour to the minutia) in ascending neighbour order, then the set of
their indices. The arctangent follows the match-on-card table rule: the
ratio rounded to the nearest of 128 steps, an eighth of a turn read from the
(|y| - |x|) / (|y| + |x|) ratio when |y| >= |x|.

Usage: check_moc_records.py <path of formats_moc_enrol_dump>
"""
import math
import random
import subprocess
import sys

ATAN = [math.floor(math.atan(i / 128) * 128 / math.pi + 0.5) for i in range(129)]

VARIANTS = {
    # module: (reference minutiae, neighbours, index-set bytes, pruned reader)
    "moc": (64, 24, 8, True),
    "hd": (64, 24, 8, False),
    "hm": (46, 20, 6, False),
}


def table(n, d):
    return ATAN[(128 * n + d // 2) // d]


def atan2_8(y, x):
    if x == 0:
        return 64 if y > 0 else (192 if y < 0 else 0)
    ay, ax = abs(y), abs(x)
    base = table(ay, ax) if ay < ax else 32 + table(ay - ax, ay + ax)
    if x > 0:
        return base % 256 if y > 0 else (256 - base) % 256
    return (128 - base) % 256 if y > 0 else (128 + base) % 256


def tlv(tag, value):
    head = bytes([tag >> 8, tag & 255]) if tag > 255 else bytes([tag])
    n = len(value)
    if n < 128:
        length = bytes([n])
    elif n < 256:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 255])
    return head + length + value


def make_card(points, layout, extras):
    minutiae = b"".join(bytes([x, y, (t << 6) | a]) for x, y, a, t in points)
    inner = tlv(0x81, minutiae) if layout == 3 else tlv(0xA1, tlv(0x90, minutiae))
    if extras is not None:
        inner += tlv(0x82, bytes([0x98, 0xEC, 0x15, 0xE1]) + bytes(extras))
    return tlv(0x7F2E, inner)


def neighbours(pts, i, limit):
    kept = []  # [index, d2] in slot order
    xi, yi = pts[i][0], pts[i][1]
    for j, p in enumerate(pts):
        if j == i:
            continue
        d2 = (xi - p[0]) ** 2 + (yi - p[1]) ** 2
        if d2 < 31 or d2 > 12209:
            continue
        if len(kept) < limit:
            kept.append([j, d2])
            continue
        far = max(range(len(kept)), key=lambda k: (kept[k][1], -k))
        if d2 <= kept[far][1]:
            kept[far] = [j, d2]
    return sorted(j for j, _ in kept)


def expected_template(points, extras, module):
    max_min, max_nb, set_bytes, _ = VARIANTS[module]
    pts = []
    for idx, (x, y, a, _t) in enumerate(points[:max_min]):
        pts.append((x, y, (a * 4) % 256, extras[idx] if extras is not None else 240))
    head = bytearray(1 + 4 * max_min + 1)
    head[0] = len(pts)
    for k, p in enumerate(pts):
        head[1 + 4 * k:5 + 4 * k] = bytes(p)
    head[-1] = 1 if extras is not None else 0
    out = bytes(head)
    for i in range(len(pts)):
        nb = neighbours(pts, i, max_nb)
        rec = bytearray(1 + max_nb + set_bytes)
        rec[0] = len(nb)
        for k, j in enumerate(nb):
            dx, dy = pts[i][0] - pts[j][0], pts[i][1] - pts[j][1]
            rec[1 + k] = (pts[i][2] - atan2_8(dy, dx)) % 256
            rec[1 + max_nb + j // 8] |= 1 << (j % 8)
        out += bytes(rec)
    return out


def cases():
    rng = random.Random(20240611)
    for case in range(240):
        module = ["moc", "hd", "hm"][case % 3]
        max_min = VARIANTS[module][0]
        pruned = VARIANTS[module][3]
        # The full build prunes cards above 64 minutiae: keep those out of
        # the brute-force check; the others read the first points of any card.
        top = max_min if pruned else 90
        n = rng.choice([0, 1, 2, 5, rng.randint(3, top), top, rng.randint(top // 2, top)])
        span = rng.choice([60, 120, 255])  # dense sets keep more candidates than neighbours
        points = [(rng.randrange(span), rng.randrange(span), rng.randrange(64), rng.randrange(4))
                  for _ in range(n)]
        extras = [rng.randrange(256) for _ in range(n)] if rng.random() < 0.5 else None
        layout = rng.choice([2, 3])
        yield module, make_card(points, layout, extras), points, extras


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    all_cases = list(cases())
    text = "".join(f"{m} {card.hex()}\n" for m, card, _, _ in all_cases)
    run = subprocess.run([sys.argv[1]], input=text, capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    if len(lines) != len(all_cases):
        print(f"expected {len(all_cases)} answers, got {len(lines)}")
        return 1
    failures = 0
    for (module, card, points, extras), line in zip(all_cases, lines):
        code, _, hexbytes = line.partition(" ")
        want = expected_template(points, extras, module)
        got = bytes.fromhex(hexbytes) if code == "0" else None
        if got != want:
            failures += 1
            if failures <= 5:
                print(f"{module} card {card.hex()}: code {code}")
                if got is not None:
                    diff = next(i for i in range(min(len(got), len(want)) + 1)
                                if i >= min(len(got), len(want)) or got[i] != want[i])
                    print(f"  lengths {len(got)} / {len(want)}, first difference at byte {diff}")
    print(f"{len(all_cases) - failures} of {len(all_cases)} templates equal the reference")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
