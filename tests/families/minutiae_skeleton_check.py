#!/usr/bin/env python3
"""Compares the extractor's thinning, junction detector and minutiae filters
with the plain reference in minutiae_ref.py, stage by stage, on random
binary images (object pixels on the image edge too) and on the binarised
images that the extraction pipeline makes of touches of the virtual board.

  minutiae_skeleton_check.py <extract_skeleton_dump>
"""
import random
import struct
import subprocess
import sys

import minutiae_ref as ref


def smooth_noise(rng, rows, cols, cell):
    """A blobby random 0/1 image: thresholded bilinear noise."""
    gr, gc = rows // cell + 2, cols // cell + 2
    g = [[rng.random() for _ in range(gc)] for _ in range(gr)]
    out = []
    for r in range(rows):
        fr = r / cell
        r0 = int(fr)
        tr = fr - r0
        row = []
        for c in range(cols):
            fc = c / cell
            c0 = int(fc)
            tc = fc - c0
            v = (g[r0][c0] * (1 - tr) * (1 - tc) + g[r0 + 1][c0] * tr * (1 - tc) + g[r0][c0 + 1] * (1 - tr) * tc +
                 g[r0 + 1][c0 + 1] * tr * tc)
            row.append(0 if v < 0.5 else 1)
        out.append(row)
    return out


def stripes(rng, rows, cols):
    """Ridge-like bands of a random period and angle with random breaks."""
    import math
    a = rng.random() * math.pi
    period = rng.uniform(6, 11)
    bend = rng.uniform(-0.02, 0.02)
    out = []
    for r in range(rows):
        row = []
        for c in range(cols):
            t = (c * math.cos(a) + r * math.sin(a) + bend * ((c - cols / 2) ** 2 + (r - rows / 2) ** 2)) / period
            v = math.sin(2 * math.pi * t) + rng.gauss(0, 0.35)
            row.append(0 if v > 0.2 else 1)
        out.append(row)
    return out


def random_case(rng, kind):
    rows, cols = rng.randint(6, 48), rng.randint(6, 48)
    if kind == "noise":
        p = rng.choice([0.3, 0.5, 0.7])
        ridge = [[0 if rng.random() < p else 1 for _ in range(cols)] for _ in range(rows)]
    elif kind == "blobs":
        ridge = smooth_noise(rng, rows, cols, rng.choice([3, 5, 8]))
    else:
        rows, cols = rng.randint(40, 90), rng.randint(40, 90)
        ridge = stripes(rng, rows, cols)
    valley = [[1 - v for v in row] for row in ridge]
    orient = [[rng.randint(64, 191) for _ in range(cols)] for _ in range(rows)]
    quality = [[rng.choice([5, 20, 50, 80, 100]) for _ in range(cols)] for _ in range(rows)]
    wavelength = [[rng.randint(0, 12) for _ in range(cols)] for _ in range(rows)]
    return {"rows": rows, "cols": cols, "scale": rng.choice([1, 2]), "ridge": ridge, "valley": valley,
            "orient": orient, "quality": quality, "wavelength": wavelength, "kind": kind}


def planes_of(data, rows, cols):
    return [list(data[r * cols:(r + 1) * cols]) for r in range(rows)]


def read_board_cases(dump):
    out = subprocess.run([dump, "board"], check=True, capture_output=True).stdout
    (n,), at = struct.unpack_from("<I", out, 0), 4
    cases = []
    for i in range(n):
        rows, cols, scale = struct.unpack_from("<III", out, at)
        at += 12
        size = rows * cols
        planes = []
        for _ in range(5):
            planes.append(planes_of(out[at:at + size], rows, cols))
            at += size
        cases.append({"rows": rows, "cols": cols, "scale": scale, "ridge": planes[0], "valley": planes[1],
                      "orient": planes[2], "quality": planes[3], "wavelength": planes[4], "kind": f"board{i}"})
    return cases


def encode(cases):
    out = bytearray(struct.pack("<I", len(cases)))
    for k in cases:
        out += struct.pack("<III", k["rows"], k["cols"], k["scale"])
        for name in ("ridge", "valley", "orient", "quality", "wavelength"):
            for row in k[name]:
                out += bytes(row)
    return bytes(out)


class Reader:
    def __init__(self, data):
        self.d = data
        self.at = 0

    def plane(self, rows, cols):
        v = planes_of(self.d[self.at:self.at + rows * cols], rows, cols)
        self.at += rows * cols
        return v

    def minutiae(self):
        (n,) = struct.unpack_from("<I", self.d, self.at)
        self.at += 4
        out = []
        for _ in range(n):
            y, x, d, t, q = struct.unpack_from("<hhBBB", self.d, self.at)
            self.at += 7
            out.append([y, x, d, t, q])
        return out


def reference(case):
    rows, cols, scale = case["rows"], case["cols"], case["scale"]
    ridge = ref.thin(case["ridge"])
    valley = ref.thin(case["valley"])
    thinned = ([r[:] for r in ridge], [r[:] for r in valley])
    counts = [[0] * cols for _ in range(rows)]
    found = []
    ref.detect(valley, case["orient"], case["quality"], 1, scale, found, counts)
    after_valley = [m[:] for m in found]
    ref.detect(ridge, case["orient"], case["quality"], 0, scale, found, counts)
    after_ridge = [m[:] for m in found]
    merged = ref.merge_pairs([m[:] for m in found], scale)
    validated = ref.validate_endings([m[:] for m in merged], ridge, counts, case["wavelength"], scale)
    final = ref.filter_orientation(validated, case["orient"], scale) if scale == 2 else validated
    return [("thinned ridge", thinned[0]), ("thinned valley", thinned[1]), ("ridge skeleton", ridge),
            ("valley skeleton", valley), ("count map", counts), ("valley minutiae", after_valley),
            ("all minutiae", after_ridge), ("merged", merged), ("validated", validated), ("filtered", final)]


def main():
    dump = sys.argv[1]
    rng = random.Random(20)
    cases = [random_case(rng, kind) for kind in ["noise"] * 40 + ["blobs"] * 40 + ["stripes"] * 24]
    # Object pixels on every edge and in every corner.
    for k in cases[:20]:
        for r in range(k["rows"]):
            k["ridge"][r][0] = 0
            k["ridge"][r][-1] = 0
            k["valley"][r][0] = 1
            k["valley"][r][-1] = 1
    board = read_board_cases(dump)
    cases += board
    out = subprocess.run([dump], input=encode(cases), check=True, capture_output=True).stdout
    rd = Reader(out)
    failures = 0
    stats = {"skeleton pixels": 0, "minutiae": 0, "board minutiae": 0}
    for k in cases:
        rows, cols = k["rows"], k["cols"]
        got = [rd.plane(rows, cols) for _ in range(5)] + [rd.minutiae() for _ in range(5)]
        want = reference(k)
        for (name, w), g in zip(want, got):
            if w != g:
                failures += 1
                print(f"{k['kind']} {rows}x{cols} scale {k['scale']}: {name} differs", file=sys.stderr)
                if isinstance(w, list) and w and isinstance(w[0], list) and len(w[0]) == 5:
                    print(f"  want {w[:8]}\n  got  {g[:8]}", file=sys.stderr)
                break
        stats["skeleton pixels"] += sum(row.count(0) for row in want[2][1])
        stats["minutiae"] += len(want[-1][1])
        if k["kind"].startswith("board"):
            stats["board minutiae"] += len(want[-1][1])
    print(f"{len(cases)} cases ({len(board)} board touches): {stats}")
    if stats["board minutiae"] == 0 or (board and stats["minutiae"] == 0):
        print("no minutiae found: the comparison would prove nothing", file=sys.stderr)
        failures += 1
    if failures:
        print(f"{failures} cases differ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
