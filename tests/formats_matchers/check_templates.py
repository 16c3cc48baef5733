#!/usr/bin/env python3
"""Checks the compact cards, fusion and qor templates that the transcoder's
writers produce (formats_corpus):

- their tree shape and the shortest-form lengths, as `openssl asn1parse`
  reads them;
- their content, decoded with a plain BER-TLV walker and compared with what
  the templates were made from: card minutiae, cores, deltas and cells, the
  proprietary object, the block map with its fine fields in the five-value
  prefix code (against the bit-level reference below), the image and
  image-size parts.

Usage: check_templates.py <formats_corpus executable>
"""

import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_records import quality_code, report, tdiv  # noqa: E402

errors = []
LINE = re.compile(r"^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):\s+(appl|cont|priv|univ)\s+\[\s*(\d+)\s*\]")
CLASS = {"univ": 0x00, "appl": 0x40, "cont": 0x80, "priv": 0xC0}


def expect(case, what, got, want):
    if got != want:
        errors.append("%s: %s is %r, expected %r" % (case, what, got, want))


# --- five-value prefix code, bit by bit -------------------------------------

CODES = {0: "00", 1: "01", -1: "11", -2: "100", 2: "101"}


def pack5v(values):
    bits = "".join(CODES[v] for v in values)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def unpack5v(data, count):
    bits = "".join(format(b, "08b") for b in data)
    out, i = [], 0
    decode = {v: k for k, v in CODES.items()}
    while len(out) < count:
        for n in (2, 3):
            if bits[i:i + n] in decode and len(bits[i:i + n]) == n:
                out.append(decode[bits[i:i + n]])
                i += n
                break
        else:
            raise ValueError("stream ends inside a code")
    return out, len(bits) - i


def quantise(d):
    a = abs(d)
    q = 0 if a <= 1 else (1 if a <= 5 else 2)
    return -q if d < 0 else q


# --- openssl's view of the tree ---------------------------------------------

def tag_of(cls, constructed, number):
    first = CLASS[cls] | (0x20 if constructed else 0)
    return first | number if number < 31 else (first | 0x1F) << 8 | number


def length_bytes(n):
    return 1 if n < 128 else 2 if n < 256 else 3 if n < 65536 else 4


def openssl_tree(name, path):
    res = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", path, "-i"], capture_output=True, text=True)
    if res.returncode != 0 or "Error" in res.stdout:
        errors.append("%s: openssl asn1parse fails: %s%s" % (name, res.stdout[-300:], res.stderr[-300:]))
        return None
    nodes = []
    for line in res.stdout.splitlines():
        m = LINE.match(line)
        if not m:
            errors.append("%s: unexpected openssl line %r" % (name, line))
            return None
        offset, depth, hl, length = (int(m.group(i)) for i in range(1, 5))
        tag = tag_of(m.group(6), m.group(5) == "cons", int(m.group(7)))
        tag_bytes = 1 if tag < 256 else 2
        if hl != tag_bytes + length_bytes(length):
            errors.append("%s: %X at %d has a %d-byte header for length %d (not the shortest form)"
                          % (name, tag, offset, hl, length))
        nodes.append((depth, tag, offset, hl + length))
    return nodes


def shape(nodes):
    """ "7F2E(A1(90,92),82)" from the (depth, tag) pairs in document order."""
    def subtree(i):
        depth, tag = nodes[i][0], nodes[i][1]
        kids, j = [], i + 1
        while j < len(nodes) and nodes[j][0] > depth:
            text, j = subtree(j)
            kids.append(text)
        return ("%X" % tag) + ("(" + ",".join(kids) + ")" if kids else ""), j
    return subtree(0)[0] if nodes else ""


# --- a plain BER-TLV walker --------------------------------------------------

def parse(data, pos=0, end=None):
    end = len(data) if end is None else end
    items = []
    while pos < end:
        tag = data[pos]
        pos += 1
        if tag & 0x1F == 0x1F:
            tag = tag << 8 | data[pos]
            pos += 1
        n = data[pos]
        pos += 1
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[pos:pos + k], "big")
            pos += k
        value = data[pos:pos + n]
        constructed = (tag >> 8 if tag > 0xFF else tag) & 0x20
        items.append((tag, parse(data, pos, pos + n) if constructed else value))
        pos += n
    return items


def find(items, *path):
    for tag, value in items:
        if tag == path[0]:
            return value if len(path) == 1 else find(value, *path[1:])
    return None


def card_object(card, tag):
    """An object directly under 7F2E, else under its A1."""
    root = find(card, 0x7F2E)
    v = find(root, tag)
    return v if v is not None else find(root, 0xA1, tag)


# --- expected card content ----------------------------------------------------

def shift(values):
    lo, hi = min(values), max(values)
    return hi - 492 if hi > 492 and hi - lo <= 492 else 0


def card_minutiae(case):
    ms = case["minutiae"]["minutiae"][:min(case["max"], 128)]
    if not ms:
        return b"", [], 0, 0
    xs = [m[0] & 0x3FFF for m in ms]
    ys = [m[1] & 0x3FFF for m in ms]
    sx, sy = shift(xs), shift(ys)
    out, kept = b"", []
    for i, m in enumerate(ms):
        cx = tdiv((xs[i] - sx) * 800, 197) + 4
        cy = tdiv((ys[i] - sy) * 800, 197) + 4
        cx, cy = tdiv(cx, 8), tdiv(cy, 8)
        if not (0 <= cx <= 255 and 0 <= cy <= 255):
            continue  # does not fit the card: left out
        out += bytes([cx, cy, (m[3] & 3) << 6 | ((m[2] + 2) >> 2) % 64])
        kept.append(i)
    return out, kept, sx, sy


def card_points(points, angles, sx, sy):
    out, count = b"", 0
    for x, y, info, ang in points:
        cx = (tdiv((x - sx) * 800, 197) + 4) >> 3
        cy = (tdiv((y - sy) * 800, 197) + 4) >> 3
        if not (0 <= cx <= 0x3FFF and 0 <= cy <= 0x3FFF):
            continue
        out += ((1 << 14 if info else 0) | cx).to_bytes(2, "big") + cy.to_bytes(2, "big")
        out += bytes(ang[:angles]) if info else b""
        count += 1
    return bytes([count]) + out if count else None


def check_card(case, items):
    name = case["file"]
    minutiae, kept, sx, sy = card_minutiae(case)
    tag = 0x90 if case["version"] == 2 else 0x81
    expect(name, "minutiae object", card_object(items, tag), minutiae)
    expect(name, "cores object", card_object(items, 0x92), card_points(case["cores"], 1, sx, sy))
    expect(name, "deltas object", card_object(items, 0x93), card_points(case["deltas"], 3, sx, sy))
    q, ms = case["quality"], case["minutiae"]
    across = -(-ms["width"] // q["cell_width"])
    down = -(-ms["height"] // q["cell_height"])
    codes = 0
    for k in range(across * down):
        row, col = divmod(k, across)
        v = q["values"][row * q["across"] + col] if row < q["down"] and col < q["across"] else 0
        codes |= quality_code(v, q["depth"]) << (k * q["depth"])
    cells = bytes([1970 // q["cell_width"], across, down, q["depth"]])
    cells += codes.to_bytes((across * down * q["depth"] + 7) // 8, "little")
    expect(name, "cell quality object", card_object(items, 0x94), cells)
    if case.get("proprietary"):
        prop = bytes([0x98, 0xEC, 0x15, 0xE1])
        for i in kept:
            m = ms["minutiae"][i]
            level = 15 if m[4] >= 100 else m[4] * 16 // 100
            prop += bytes([level << 4 | (m[5] & 15)])
        expect(name, "proprietary object", find(find(items, 0x7F2E), 0x82), prop)


# --- expected block map ------------------------------------------------------

SUB = [(0, 0), (0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1), (2, 2)]


def differences(field):
    cols = 3 * field["across"]
    out = []
    for r in range(field["down"]):
        for c in range(field["across"]):
            v = field["values"][r * field["across"] + c]
            for i, j in SUB:
                out.append(quantise(field["fine"][(3 * r + i) * cols + 3 * c + j] - v))
    return out


def check_block_map(name, c1, o, f, long_form):
    blocks = o["down"] * o["across"]
    short = bytes([o["block_size"], o["y_offset"] & 0xFF, o["down"], o["x_offset"] & 0xFF, o["across"]])
    for a, b in zip(o["values"], f["values"]):
        short += bytes([a, b])
    if not long_form:
        expect(name, "block map (short form)", c1, short)
        return
    expect(name, "long form marker", c1[:2], b"\x00\x00")
    expect(name, "short part length", int.from_bytes(c1[2:4], "big"), len(short))
    expect(name, "short part", c1[4:4 + len(short)], short)
    fine = c1[4 + len(short):]
    s1 = pack5v(differences(o))
    s2 = pack5v(differences(f))
    want = bytes([2]) + (4 + len(s1) + len(s2)).to_bytes(2, "big") + len(s1).to_bytes(2, "big") + s1 + \
        len(s2).to_bytes(2, "big") + s2
    expect(name, "fine part", fine, want)
    # And the reference decoder reads the writer's own streams back.
    got1 = fine[5:5 + int.from_bytes(fine[3:5], "big")]
    values, left = unpack5v(got1, 8 * blocks)
    expect(name, "decoded orientation differences", values, differences(o))
    if left >= 8:
        errors.append("%s: %d bits left after the orientation stream" % (name, left))


def check_fusion(case, items, cards):
    name = case["file"]
    root = find(items, 0x7F2E)
    card = cards.get(name.replace("fusion_c8_", "card_prop_").replace("fusion_", "card_prop_"))
    if card is not None:
        for tag in (0x81, 0x90, 0x92, 0x93, 0x94):
            expect(name, "card object %X" % tag, find(root, 0xA1, tag), card_object(card, tag))
        expect(name, "proprietary object", find(root, 0xA2, 0x82), find(find(card, 0x7F2E), 0x82))
    check_block_map(name, find(root, 0xA2, 0xC1), case["orientation"], case["frequency"], True)
    rows, cols = case["rows"], case["cols"]
    expect(name, "image size part", find(root, 0xA2, 0xC3),
           bytes([1]) + rows.to_bytes(2, "little") + cols.to_bytes(2, "little") + bytes([case["finger_quality"]]))
    if "pixels" in case:
        image = b"QXIT\x00\x01" + rows.to_bytes(2, "big") + cols.to_bytes(2, "big") + (500).to_bytes(2, "big") * 2
        image += bytes([case["impression"]]) + bytes(case["pixels"])
        expect(name, "image part", find(root, 0xA2, 0xC2), image)
    if "curvature" in case:
        expect(name, "curvature part", find(root, 0xA2, 0xC8), bytes(case["curvature"]))


def main():
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.argv[1], tmp], check=True)
        with open(os.path.join(tmp, "cases.json")) as f:
            cases = [c for c in json.load(f) if c["kind"] in ("card", "fusion", "qor")]
        cards = {}
        for case in cases:
            path = os.path.join(tmp, case["file"])
            with open(path, "rb") as f:
                data = f.read()
            items = parse(data)
            if case["kind"] == "card":
                cards[case["file"].replace(".der", "")] = items
            nodes = openssl_tree(case["file"], path)
            if nodes is None:
                continue
            expect(case["file"], "tree", shape(nodes), case["tree"])
            expect(case["file"], "encoded size", nodes[0][3], len(data))
            if case["kind"] == "card":
                check_card(case, items)
            elif case["kind"] == "fusion":
                check_fusion(dict(case, file=case["file"].replace(".der", "")), items, cards)
            else:
                check_block_map(case["file"], find(items, 0xE1, 0xC1), case["orientation"], case["frequency"], False)
            checked += 1
    # The worked stream: 0 1 -2 3 6 -6 5 -5 -> 00 00 11 01 101 100 01 11.
    expect("prefix code", "worked stream", pack5v([quantise(d) for d in (0, 1, -2, 3, 6, -6, 5, -5)]),
           bytes([0x0D, 0xB1, 0xC0]))
    return report(errors, checked, "templates")


if __name__ == "__main__":
    sys.exit(main())
