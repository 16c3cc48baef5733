"""Plain reference of the library's fixed-point angle maths and of the
skeleton thinning, junction detector and minutiae filters, for comparing the
extractor against.

Images are lists of rows (lists of ints). Binary images hold 0 for object
pixels and 1 for background; anything outside an image is background.
Directions of the detector are counted with y pointing up.
"""

# ---------------------------------------------------------------------------
# Fixed-point maths (the library's angle units: 256 to a turn).

from fixed_angle import (ATAN, SIN8, SIN_Q, angle_difference, atan2, atan_ratio,  # noqa: F401
                         cdiv, cos8, cos_q16, isqrt_round, sin8, sin_q16)


def angle_average(a, b):
    a %= 256
    b %= 256
    d = abs(a - b)
    s = a + b
    return s // 2 if d < 128 else (s // 2 - 128) % 256


def direction_difference(a, b):
    a %= 256
    b %= 256
    d = abs(a - b)
    return d if d <= 63 else 128 - d


def q14(v):
    """Q14 product to whole pixels, rounded."""
    return (v + 8192) >> 14


# ---------------------------------------------------------------------------
# Thinning.

DELETABLE = {0x07, 0x0A, 0x0B, 0x0E, 0x0F, 0x12, 0x13, 0x16, 0x17, 0x1A, 0x1E, 0x1F, 0x29, 0x2A, 0x2B, 0x2E,
             0x2F, 0x3A, 0x3F, 0x48, 0x49, 0x4A, 0x4E, 0x50, 0x52, 0x53, 0x54, 0x58, 0x59, 0x5A, 0x5C, 0x5D,
             0x68, 0x69, 0x6B, 0x6F, 0x70, 0x72, 0x73, 0x74, 0x92, 0x93, 0x94, 0x96, 0x97, 0x9A, 0x9F, 0xBA,
             0xC8, 0xC9, 0xCA, 0xCE, 0xD0, 0xD4, 0xD6, 0xD7, 0xE0, 0xE8, 0xE9, 0xEB, 0xF0, 0xF4, 0xF6, 0xF8,
             0xF9, 0xFC}
RESTORABLE = {0x0C, 0x11, 0x18, 0x22, 0x30, 0x41, 0x42, 0x44, 0x82, 0x88}

# Neighbours clockwise from north as (dx, dy), y down, and the tracing
# state names of each move.
CLOCK = [(0, -1), (1, -1), (1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1)]
N, S, W, NW, SW, E, NE, SE = 1, 2, 4, 5, 6, 8, 9, 10
CLOCK_STATE = [N, NE, E, SE, S, SW, W, NW]


class Binary:
    def __init__(self, rows):
        self.px = [list(r) for r in rows]
        self.rows = len(rows)
        self.cols = len(rows[0]) if rows else 0

    def get(self, r, c):
        if 0 <= r < self.rows and 0 <= c < self.cols:
            return self.px[r][c]
        return 1

    def obj(self, r, c):
        return self.get(r, c) != 1

    def code(self, r, c):
        bits = [(-1, -1, 0x80), (-1, 0, 0x40), (-1, 1, 0x20), (0, -1, 0x10), (0, 1, 0x08), (1, -1, 0x04),
                (1, 0, 0x02), (1, 1, 0x01)]
        v = 0
        for dr, dc, bit in bits:
            if self.obj(r + dr, c + dc):
                v |= bit
        return v

    def isolated(self, r, c):
        return self.obj(r, c) and self.code(r, c) == 0


def trace(img, row, col, state, limit):
    """Contour through (row, col): list of (dx, dy) moves, the first (0, 0)."""
    if limit == 0:
        return []
    img.px[row][col] = 2
    moves = [(0, 0)]
    r, c = row, col
    d = CLOCK_STATE.index(state)
    first = None
    while True:
        if d % 2 == 0:
            order = [(d - 1 + k) % 8 for k in range(6)]
        else:
            order = [(d - 2 + k) % 8 for k in range(7)]
        nxt = None
        for e in order:
            dx, dy = CLOCK[e]
            if img.obj(r + dy, c + dx):
                nxt = e
                break
        if nxt is None:
            break
        if first is None:
            first = nxt
        elif (r, c) == (row, col) and nxt == first:
            moves.pop()
            break
        if len(moves) >= limit:
            break
        dx, dy = CLOCK[nxt]
        moves.append((dx, dy))
        r += dy
        c += dx
        img.px[r][c] = 2
        d = nxt
    return moves


def positions(start, moves):
    r, c = start
    out = []
    for dx, dy in moves:
        r += dy
        c += dx
        out.append((r, c))
    return out


def thin(rows):
    img = Binary(rows)
    R, C = img.rows, img.cols
    capacity = R * C
    contours = []  # dicts: start, state, moves, done
    used = 0
    for r in range(2, R - 1, 2):
        c = 1
        while c < C - 1:
            start = None
            if img.px[r][c] == 1 and img.px[r][c + 1] == 0:
                start = c + 1
            elif img.px[r][c] == 0 and img.px[r][c - 1] == 1:
                start = c
            if start is not None:
                moves = trace(img, r, start, NE, capacity - used)
                used += len(moves)
                contours.append({"start": (r, start), "state": NE, "moves": moves, "done": False})
                c += 2
            c += 2
    while True:
        any_left = False
        for k in contours:
            if k["done"]:
                continue
            pos = positions(k["start"], k["moves"])
            decisions = [None] * len(pos)
            deleted = [False] * len(pos)
            lost = 0

            def apply(i):
                nonlocal lost
                r, c = pos[i]
                if decisions[i]:
                    if img.px[r][c] != 1:
                        img.px[r][c] = 1
                        lost += 1
                        deleted[i] = True
                elif img.px[r][c] == 2:
                    img.px[r][c] = 0

            for i, (r, c) in enumerate(pos):
                decisions[i] = img.code(r, c) in DELETABLE
                if i >= 2:
                    apply(i - 2)
            for i in range(max(0, len(pos) - 2), len(pos)):
                apply(i)
            for i, (r, c) in enumerate(pos):
                if deleted[i] and img.px[r][c] == 1 and img.code(r, c) in RESTORABLE:
                    img.px[r][c] = 0
                    lost -= 1
                    deleted[i] = False
            new_start = None
            if lost > 0:
                for i, (r, c) in enumerate(pos):
                    if not deleted[i]:
                        continue
                    for dx, dy, st in ((1, 0, NE), (-1, 0, SW), (0, 1, SE), (0, -1, NW)):
                        if img.obj(r + dy, c + dx) and not img.isolated(r + dy, c + dx):
                            new_start = (r + dy, c + dx, st)
                            break
                    if new_start:
                        break
            if new_start is None:
                k["done"] = True
            else:
                k["start"] = new_start[:2]
                k["state"] = new_start[2]
                any_left = True
        if not any_left:
            break
        used = 0
        for k in contours:
            if k["done"]:
                continue
            k["moves"] = trace(img, k["start"][0], k["start"][1], k["state"], capacity - used)
            used += len(k["moves"])
    return img.px


# ---------------------------------------------------------------------------
# Junction detector.

# Walking directions 1..8: N, S, W, E, NW, NE, SW, SE as (dx, dy).
WALK = {1: (0, -1), 2: (0, 1), 3: (-1, 0), 4: (1, 0), 5: (-1, -1), 6: (1, -1), 7: (-1, 1), 8: (1, 1)}


class Detector:
    def __init__(self, skel, counts):
        self.s = skel  # list of rows, modified in place
        self.cm = counts
        self.rows = len(skel)
        self.cols = len(skel[0])

    def on(self, r, c):
        return 0 <= r < self.rows and 0 <= c < self.cols and self.s[r][c] == 0

    def erase(self, r, c):
        self.s[r][c] = 1
        self.cm[r][c] = 0
        for dx, dy in WALK.values():
            rr, cc = r + dy, c + dx
            if 0 <= rr < self.rows and 0 <= cc < self.cols and self.cm[rr][cc] > 0:
                self.cm[rr][cc] -= 1

    def neighbours(self, r, c):
        out = []
        for d in range(1, 9):
            dx, dy = WALK[d]
            if self.on(r + dy, c + dx):
                out.append(((r + dy, c + dx), d))
                if len(out) == 3:
                    break
        return out

    def step(self, pos, d, junction):
        """The next pixel of the walk along a branch of `junction`: never the
        junction or a pixel next to it."""
        r, c = pos
        bdx, bdy = WALK[d]
        back = (r - bdy, c - bdx)
        for e in range(1, 9):
            dx, dy = WALK[e]
            q = (r + dy, c + dx)
            if self.on(*q) and q != back and max(abs(q[0] - junction[0]), abs(q[1] - junction[1])) > 1:
                return q, e
        return None


def detect(skel, orient, quality, type_flag, scale, minutiae, counts):
    """Appends [y, x, direction, type, quality] lists to `minutiae`."""
    R, C = len(skel), len(skel[0])
    for r in range(R):
        for c in range(C):
            counts[r][c] = 0
    D = Detector(skel, counts)
    cm = counts
    listed = []

    def add(p):
        if len(listed) < 255:
            listed.append(p)

    for r in range(2, R - 1):
        skip = False
        for c in range(1, C - 1):
            if skel[r][c] != 0:
                skip = False
                continue
            n = sum(1 for dx, dy in WALK.values() if D.on(r + dy, c + dx))
            cm[r][c] = n
            if skip:
                skip = False
                continue
            if n == 3:
                w, nw, no, ne = cm[r][c - 1], cm[r - 1][c - 1], cm[r - 1][c], cm[r - 1][c + 1]
                if w == 3 and nw == 3:
                    cm[r][c] = 2
                    cm[r - 1][c - 1] = 2
                    skip = True
                elif no == 3:
                    if ne == 3:
                        cm[r][c] = 2
                        cm[r - 1][c + 1] = 2
                        skip = True
                    elif nw == 3:
                        cm[r][c] = 2
                        cm[r - 1][c - 1] = 2
                        skip = True
                    elif w == 3:
                        cm[r][c - 1] = 2
                        cm[r - 1][c] = 2
                        if listed:
                            listed.pop()
                        add((r, c))
                    else:
                        add((r, c))
                else:
                    add((r, c))
            elif n == 4:
                sides = [((r - 1, c - 1), (r - 1, c), (r - 1, c + 1)), ((r + 1, c - 1), (r + 1, c), (r + 1, c + 1)),
                         ((r - 1, c - 1), (r, c - 1), (r + 1, c - 1)), ((r - 1, c + 1), (r, c + 1), (r + 1, c + 1))]
                for side in sides:
                    if all(D.on(*p) for p in side):
                        D.erase(*side[1])
                        add((r, c))
                        break

    # Spurs.
    for (jr, jc) in listed:
        if cm[jr][jc] <= 2:
            continue
        for (p, d) in D.neighbours(jr, jc):
            path = []
            spur = False
            while True:
                path.append(p)
                if cm[p[0]][p[1]] == 1:
                    spur = True
                    break
                if cm[p[0]][p[1]] != 2 or len(path) >= 3 // scale or len(path) >= 3:
                    break
                nxt = D.step(p, d, (jr, jc))
                if nxt is None:
                    break
                p, d = nxt
            if spur:
                for q in path:
                    D.erase(*q)
                break

    # Bridges across the ridge flow (full resolution only).
    if scale == 1:
        for (jr, jc) in listed:
            if cm[jr][jc] != 3:
                continue
            for (p, d) in D.neighbours(jr, jc):
                if cm[jr][jc] != 3:
                    break
                path = [p]
                steps = 0
                while cm[p[0]][p[1]] == 2 and steps < 20:
                    nxt = D.step(p, d, (jr, jc))
                    if nxt is None:
                        break
                    p, d = nxt
                    path.append(p)
                    steps += 1
                a = atan2(jr - p[0], jc - p[1])
                o = orient[jr][jc]
                ref = o + 64
                if angle_difference(a, ref) > 64:
                    ref = o - 64
                if angle_difference(a, ref) <= 40:
                    continue
                reached = cm[p[0]][p[1]]
                for q in path[:-1]:
                    D.erase(*q)
                if reached in (1, 2):
                    D.erase(*p)

    # Minutiae.
    s2 = scale * scale
    for (jr, jc) in listed:
        if cm[jr][jc] != 3:
            continue
        nbs = D.neighbours(jr, jc)
        if len(nbs) < 3:
            continue
        q = quality[jr][jc]
        if q < 16:
            L, k = 100, 10
        elif q <= 40:
            L, k = 81, 9
        elif q <= 60:
            L, k = 9, 3
        else:
            L, k = 4, 2
        angles = []
        lengths = []
        for (p, d) in nbs:
            counter = scale
            while True:
                if cm[p[0]][p[1]] != 2 or counter > 39:
                    break
                d2 = (p[0] - jr) ** 2 + (p[1] - jc) ** 2
                if counter > 20 and s2 * d2 > 900:
                    break
                nxt = D.step(p, d, (jr, jc))
                if nxt is None:
                    break
                p, d = nxt
                counter += scale
            lengths.append((p[0] - jr) ** 2 + (p[1] - jc) ** 2)
            angles.append(atan2(jr - p[0], p[1] - jc))
        if any(s2 * v < L for v in lengths):
            continue
        pairs = [(0, 1), (0, 2), (1, 2)]
        best = min(pairs, key=lambda ab: (angle_difference(angles[ab[0]], angles[ab[1]]), pairs.index(ab)))
        direction = angle_average(angles[best[0]], angles[best[1]])
        mq = q
        length = s2 * min(lengths)
        if length < (k + 6) ** 2:
            mq = mq * (100 // (k + 7 - isqrt_round(length))) // 100
        if mq > 9 and len(minutiae) < 255:
            minutiae.append([jr, jc, direction, 2 if type_flag == 0 else 1, mq])


def merge_pairs(minutiae, scale):
    types = [m[3] for m in minutiae]
    if 1 not in types or 2 not in types:
        return minutiae
    first = [t == 1 for t in types]
    removed = [False] * len(minutiae)
    for j, m in enumerate(minutiae):
        if types[j] != 2:
            continue
        for k, a in enumerate(minutiae):
            if not first[k]:
                continue
            dx, dy = a[1] - m[1], a[0] - m[0]
            if angle_difference(a[2], m[2]) < 14 and scale * scale * (dx * dx + dy * dy) < 64:
                a[1] = (a[1] + m[1]) // 2
                a[0] = (a[0] + m[0]) // 2
                a[2] = angle_average(a[2], m[2])
                a[3] = 2
                first[k] = False
                removed[j] = True
                break
    return [m for i, m in enumerate(minutiae) if not removed[i]]


def validate_endings(minutiae, ridge, counts, wavelengths, scale):
    R, C = len(ridge), len(ridge[0])

    def inside(r, c):
        return 0 <= r < R and 0 <= c < C

    def ridge_at(r, c):
        if not inside(r, c):
            return False
        return ridge[r][c] == 0 or (c >= 1 and ridge[r][c - 1] == 0)

    out = []
    for m in minutiae:
        y, x, d, t = m[0], m[1], m[2], m[3]
        if t != 1:
            out.append(m)
            continue
        c8, s8 = cos8(d), sin8(d)
        er = min(max(y - q14(cdiv(5 * s8, scale)), 0), R - 1)
        ec = min(max(x + q14(cdiv(5 * c8, scale)), 0), C - 1)
        found = counts[er][ec] == 1
        ring = 1
        while not found and ring <= 50:
            for dr in range(-ring, ring + 1):
                for dc in range(-ring, ring + 1):
                    if max(abs(dr), abs(dc)) != ring:
                        continue
                    if inside(er + dr, ec + dc) and counts[er + dr][ec + dc] == 1:
                        er, ec = er + dr, ec + dc
                        found = True
                        break
                if found:
                    break
            ring += 1
        keep = False
        if found:
            wl = wavelengths[y][x]
            sides = []
            for off in (64, -64):
                a = ((d + off) % 256 * 205887) >> 7
                sides.append((cos_q16(a), sin_q16(a)))
            for back in (0, 10, 30):
                pr, pc = er + q14(back * s8), ec - q14(back * c8)
                if not inside(pr, pc):
                    break
                both = all(any(ridge_at(pr - q14(t * ss), pc + q14(t * cc))
                               for t in range(3 // scale, 3 * wl // scale + 1)) for cc, ss in sides)
                if both:
                    keep = True
                    break
        if keep:
            out.append(m)
    return out


def filter_orientation(minutiae, orient, scale):
    R, C = len(orient), len(orient[0])
    ahead = 15 // scale
    out = []
    for m in minutiae:
        y, x, d = m[0], m[1], m[2]

        def flow(r, c):
            e = (64 - orient[r][c]) % 256
            if angle_difference(e, d) > 64:
                e = (e + 128) % 256
            return e

        e = flow(y, x)
        ar = min(max(y - q14(ahead * sin8(e)), 0), R - 1)
        ac = min(max(x + q14(ahead * cos8(e)), 0), C - 1)
        o = flow(ar, ac)
        off = min(angle_difference(d, e), angle_difference(d, o))
        change = direction_difference(e % 128, o % 128)
        if off > 12 + 3 * change // 8:
            continue
        out.append(m)
    return out
