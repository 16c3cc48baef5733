#!/usr/bin/env python3
"""Independent reader and writer of the library's KORVANE multi-part
containers and "QXMT" serialized multitemplates, written from the formats
with struct and zlib.crc32, and a reference of the multitemplate's victim
choice (xorshift64*, first, coverage).

Both directions:
  1. core_corpus write: the library builds random containers, stores and
     victim cases; every byte is decoded here and compared with what went in,
     every victim is chosen again here.
  2. core_corpus read: containers and stores written here (versions 1, 2 and
     3, filling, corrupted and truncated ones) are read by the library, which
     must see exactly what this reader sees.

Usage: check_containers.py <core_corpus executable> [count]
"""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

errors = []


def expect(case, what, got, want):
    if got != want:
        errors.append("%s: %s is %r, expected %r" % (case, what, got, want))


# ---------------------------------------------------------------- KORVANE

K_MAGIC = b"KORVANE\x00"
K_TRAILER = b"\x46\x4f\x4f\x46"


def k_header_crc(version, parts):
    """CRC-32 of the 114-byte block: version, count, 10-byte part headers."""
    block = bytes([version & 0xFF, len(parts) & 0xFF])
    for ptype, crc, data in parts:
        block += struct.pack(">HII", ptype, len(data), crc)
    block += b"\x00" * (114 - len(block))
    return zlib.crc32(block[:114])


def k_encode(parts, version=1, header_crc=None):
    """parts: [(type, crc or None, data)]."""
    full = [(t, zlib.crc32(d) if c is None else c, d) for t, c, d in parts]
    hcrc = k_header_crc(version, full) if header_crc is None else header_crc
    out = K_MAGIC + bytes([version, len(full)]) + struct.pack(">I", hcrc)
    for t, c, d in full:
        out += struct.pack(">HII", t, len(d), c) + d
    return out + K_TRAILER


def k_decode(data):
    """The container's fields, or None when it is not one: the whole fixed
    header, at most 10 parts of non-zero type that fit, exactly the 4 trailer
    bytes after them."""
    if len(data) < 14 or data[:8] != K_MAGIC:
        return None
    version, count = data[8], data[9]
    (hcrc,) = struct.unpack(">I", data[10:14])
    if count > 10:
        return None
    pos = 14
    parts = []
    for _ in range(count):
        if len(data) - pos < 10:
            return None
        ptype, length, crc = struct.unpack(">HII", data[pos:pos + 10])
        if ptype == 0 or length > len(data) - pos - 10:
            return None
        parts.append((ptype, crc, data[pos + 10:pos + 10 + length]))
        pos += 10 + length
    if len(data) - pos != 4:
        return None
    return {"version": version, "header_crc": hcrc, "parts": parts}


def k_check(data, level):
    if len(data) <= 7 or data[:8] != K_MAGIC or data[-4:] != K_TRAILER:
        return 0
    if level == 0:
        return 1
    c = k_decode(data)
    if c is None:
        return 0
    if level >= 1 and k_header_crc(c["version"], c["parts"]) != c["header_crc"]:
        return 0
    if level >= 2 and any(zlib.crc32(d) != crc for _, crc, d in c["parts"]):
        return 0
    return 1


# ---------------------------------------------------------------- QXMT

Q_MAGIC = b"QXMT\x00"
MALFORMED = 3


class Malformed(Exception):
    pass


def q_key_out(key):
    return 0x80000000 if key == -1 else key & 0xFFFFFFFF


def q_key_in(raw):
    if raw == 0x80000000:
        return -1
    return raw - (1 << 32) if raw & 0x80000000 else raw


def q_attrs_encode(attrs):
    return b"".join(bytes([i]) + struct.pack(">H", len(d)) + d for i, d in attrs)


def q_encode(version, templates, globals_, count=None, filling=0):
    """templates: [(key, type, data, attrs)], attrs: [(id, data)]."""
    count = 255 if count is None else count
    out = Q_MAGIC + bytes([version, count, len(globals_)])
    body = b""
    for key, ttype, data, attrs in templates:
        length = struct.pack(">H", len(data)) if version == 1 else struct.pack(">I", len(data))
        body += struct.pack(">IBB", q_key_out(key), len(attrs), ttype) + length + data + q_attrs_encode(attrs)
    g = q_attrs_encode(globals_)
    out += (g + body) if version == 3 else (body + g)
    return out + b"\xff" * filling


def q_read_attrs(data, pos, n):
    """n attributes in order read; a repeated id replaces the earlier one in
    its place; one list holds at most 65535 bytes."""
    attrs = []
    total = 0
    for _ in range(n):
        if len(data) - pos < 3:
            raise Malformed()
        aid = data[pos]
        (length,) = struct.unpack(">H", data[pos + 1:pos + 3])
        if length > len(data) - pos - 3:
            raise Malformed()
        total += 3 + length
        if total > 65535:
            raise Malformed()
        value = data[pos + 3:pos + 3 + length]
        pos += 3 + length
        for k, (i, _) in enumerate(attrs):
            if i == aid:
                attrs[k] = (aid, value)
                break
        else:
            attrs.append((aid, value))
    return attrs, pos


def q_decode(data):
    """(0, templates, globals) or (code, None, None)."""
    if len(data) <= 7 or data[:5] != Q_MAGIC or data[5] == 0 or data[5] > 3:
        return MALFORMED, None, None
    version, declared, nglobals = data[5], data[6], data[7]
    try:
        pos = 8
        globals_ = []
        if version == 3 or declared == 0:
            globals_, pos = q_read_attrs(data, pos, nglobals)
            if version != 3:
                return 0, [], globals_
        header = 8 if version == 1 else 10
        templates = []
        while len(templates) < declared:
            if len(data) - pos < header:
                if version == 3:
                    break
                raise Malformed()
            raw, nattrs, ttype = struct.unpack(">IBB", data[pos:pos + 6])
            if version == 3 and raw == 0xFFFFFFFF:
                break
            if version == 1:
                (length,) = struct.unpack(">H", data[pos + 6:pos + 8])
            else:
                (length,) = struct.unpack(">I", data[pos + 6:pos + 10])
            pos += header
            if length > len(data) - pos:
                raise Malformed()
            key = q_key_in(raw)
            if any(t[0] == key for t in templates):
                raise Malformed()
            value = data[pos:pos + length]
            pos += length
            attrs, pos = q_read_attrs(data, pos, nattrs)
            templates.append((key, ttype, value, attrs))
        if version != 3:
            globals_, pos = q_read_attrs(data, pos, nglobals)
            return 0, templates, globals_
        if any(b != 0xFF for b in data[pos:]):
            raise Malformed()
        if declared != 255 and declared != len(templates):
            raise Malformed()
        return 0, templates, globals_
    except Malformed:
        return MALFORMED, None, None


def q_settings(templates, globals_):
    """The multitemplate read from a store's settings attribute, or None when
    the settings refuse it."""
    s = {"capacity": 0, "update": 0, "flag0": 0, "max_size": 0, "quotas": [[0, 255]]}
    attr = dict(globals_).get(1)
    if attr is not None and len(attr) > 6:
        s["capacity"] = attr[0]
        s["update"] = (attr[2] >> 1) & 1
        s["flag0"] = attr[2] & 1
        (s["max_size"],) = struct.unpack(">I", attr[3:7])
        if len(attr) > 20:
            if attr[9] < 2 or attr[10] == 0 or attr[10] > 5:
                return None
            s["quotas"] = [[attr[11 + 2 * i], attr[12 + 2 * i]] for i in range(attr[10])]
    grouped = any(len(dict(a).get(2, b"")) > 0 for _, _, _, a in templates)
    s["ungrouped"] = 1 if templates and not grouped else 0
    return s


# ---------------------------------------------------------------- victims

MASK64 = (1 << 64) - 1


def xorshift64_star(state):
    x = state
    x ^= x >> 12
    x ^= (x << 25) & MASK64
    x ^= x >> 27
    return x, (x * 0x2545F4914F6CDD1D) & MASK64


def choosable(c, group):
    return c["state"] == 4 and c["group"] == group and not c["pinned"]


def victim_first(groups, cands):
    for g in reversed(groups):
        for i, c in enumerate(cands):
            if choosable(c, g[0]):
                return i
    return -1


def victim_random(state, groups, cands):
    for g in reversed(groups):
        idx = [i for i, c in enumerate(cands) if choosable(c, g[0])]
        if idx:
            state, product = xorshift64_star(state)
            return idx[product % len(idx)], state
    return -1, state


def tdiv(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def coverage(cands, skip):
    pts = [(p[1], p[0]) for i, c in enumerate(cands) if i != skip for p in c["points"]]
    if not pts:
        return 0
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    ox = tdiv(min(xs), 20) * 20
    oy = tdiv(min(ys), 20) * 20
    across = tdiv(tdiv(max(xs), 20) * 20 + 20 - ox, 20)
    down = tdiv(tdiv(max(ys), 20) * 20 + 20 - oy, 20)
    cells = set()
    for x, y in pts:
        cx = min(max(tdiv(x - ox, 20), 0), across - 1)
        cy = min(max(tdiv(y - oy, 20), 0), down - 1)
        cells.add((cx, cy))
    return len(cells)


def victim_coverage(groups, cands):
    if not groups:
        return -1
    best = 0
    for g in range(1, len(groups)):
        if groups[g][1] > groups[best][1] or groups[best][1] == 0:
            best = g
    group = groups[best][0]
    victim, best_cov = -1, 0
    for i, c in enumerate(cands):
        if c["state"] != 4 or c["group"] != group:
            continue
        cov = coverage(cands, i)
        if victim < 0 or cov >= best_cov:
            victim, best_cov = i, cov
    return victim


# ---------------------------------------------------------------- direction 1

def check_library_output(corpus, folder, count, seed):
    subprocess.run([corpus, "write", folder, str(seed), str(count)], check=True)
    with open(os.path.join(folder, "cases.json")) as f:
        cases = json.load(f)
    for case in cases["containers"]:
        name = case["file"]
        data = open(os.path.join(folder, name), "rb").read()
        c = k_decode(data)
        if c is None:
            errors.append("%s: not a container" % name)
            continue
        want = [(t, bytes.fromhex(d)) for t, d in case["parts"]]
        expect(name, "parts", [(t, d) for t, _, d in c["parts"]], want)
        expect(name, "version", c["version"], 1)
        expect(name, "trailer", data[-4:], K_TRAILER)
        expect(name, "size", len(data), 18 + sum(10 + len(d) for _, d in want))
        for t, crc, d in c["parts"]:
            expect(name, "CRC of part %d" % t, crc, zlib.crc32(d))
        expect(name, "header CRC", c["header_crc"], k_header_crc(1, c["parts"]))
    for case in cases["stores"]:
        name = case["file"]
        data = open(os.path.join(folder, name), "rb").read()
        expect(name, "header", data[:8], Q_MAGIC + bytes([3, 255, len(case["globals"])]))
        rc, templates, globals_ = q_decode(data)
        expect(name, "decode", rc, 0)
        if rc:
            continue
        want_t = [(t["key"], t["type"], bytes.fromhex(t["data"]),
                   [(i, bytes.fromhex(d)) for i, d in t["attrs"]]) for t in case["templates"]]
        expect(name, "templates", templates, want_t)
        expect(name, "globals", globals_, [(i, bytes.fromhex(d)) for i, d in case["globals"]])
        expect(name, "bytes", data, q_encode(3, want_t, globals_))
    picks = [0, 0, 0]
    for case in cases["victims"]:
        picks[0] += case["first"] >= 0
        picks[1] += case["coverage"] >= 0
        picks[2] += sum(p >= 0 for p, _ in case["random"])
    print("library wrote %d containers, %d stores; victims chosen: first %d, coverage %d, random %d"
          % (len(cases["containers"]), len(cases["stores"]), *picks))
    for n, case in enumerate(cases["victims"]):
        name = "victims %d" % n
        cands = case["candidates"]
        groups = case["groups"]
        expect(name, "first", case["first"], victim_first(groups, cands))
        expect(name, "coverage", case["coverage"], victim_coverage(groups, cands))
        seed_crc = zlib.crc32(bytes.fromhex(cands[-1]["data"]))
        state = seed_crc if seed_crc else 1
        expect(name, "seed", case["seed"], state)
        for k, (pick, after) in enumerate(case["random"]):
            want_pick, state = victim_random(state, groups, cands)
            expect(name, "random pick %d" % k, pick, want_pick)
            expect(name, "state after pick %d" % k, int(after), state)


# ---------------------------------------------------------------- direction 2

def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def random_containers(rng, count):
    files = {}
    for i in range(count):
        nparts = rng.randint(0, 10)
        types = rng.sample(range(1, 0x10000), nparts)
        parts = [(t, None, random_bytes(rng, rng.choice([0, 1, 5, 40, 300]))) for t in types]
        data = k_encode(parts, version=rng.choice([1, 1, 1, 2]))
        kind = rng.randrange(10)
        if kind == 0 and nparts and sum(len(p[2]) for p in parts):
            # A data byte changed after writing: parses, level 2 fails.
            b = bytearray(data)
            pos = rng.randrange(14, len(b) - 4)
            b[pos] ^= 1 << rng.randrange(8)
            data = bytes(b)
        elif kind == 1:
            data = k_encode(parts, header_crc=rng.getrandbits(32))
        elif kind == 2:
            data = data[:rng.randrange(len(data))]
        elif kind == 3:
            data = data[:-4] + b"FOOD"
        elif kind == 4:
            data = data + b"\x00"
        files["c%03d.korvane" % i] = data
    # Fixed shapes: the header cut before its CRC, 11 parts, a type-0 part.
    files["short10.korvane"] = K_MAGIC + b"\x01\x00"
    files["short13.korvane"] = K_MAGIC + b"\x01\x00\x12\x34\x56"
    files["eleven.korvane"] = K_MAGIC + b"\x01\x0b" + b"\x00" * 4 + K_TRAILER
    files["type0.korvane"] = k_encode([(0, None, b"ab")])
    files["empty.korvane"] = k_encode([])
    return files


def random_attrs(rng, dup_ok):
    attrs = []
    for _ in range(rng.randint(0, 4)):
        aid = rng.randrange(256)
        if not dup_ok and any(a[0] == aid for a in attrs):
            continue
        attrs.append((aid, random_bytes(rng, rng.choice([0, 1, 2, 6, 30]))))
    return attrs


def random_settings(rng):
    length = rng.choice([21, 21, 21, 5, 7, 20, 24])
    s = bytearray(random_bytes(rng, length))
    if length >= 11:
        s[9] = rng.choice([2, 2, 2, 1, 3])
        s[10] = rng.choice([1, 2, 5, 5, 0, 6])
    return bytes(s)


def random_stores(rng, count):
    files = {}
    for i in range(count):
        version = rng.choice([1, 2, 3, 3])
        templates = []
        keys = set()
        for _ in range(rng.randint(0, 6)):
            key = rng.choice([-1, rng.randint(1, 50), rng.randint(-(1 << 31) + 1, (1 << 31) - 2)])
            if key in keys or key == -(1 << 31):
                continue
            keys.add(key)
            limit = 65535 if version == 1 else 70000
            length = min(rng.choice([0, 3, 50, 400, 66000]), limit)
            attrs = random_attrs(rng, rng.randrange(5) == 0)
            if rng.randrange(3) == 0:
                attrs.append((2, bytes([rng.randrange(4)])))
            templates.append((key, rng.choice([2, ord("C"), ord("T"), ord("M")]), random_bytes(rng, length), attrs))
        globals_ = random_attrs(rng, False)
        globals_ = [a for a in globals_ if a[0] != 1]
        if rng.randrange(4):
            globals_.insert(0, (1, random_settings(rng)))
        count_byte = len(templates)
        if version == 3:
            count_byte = rng.choice([255, 255, len(templates), len(templates) + 1, max(len(templates) - 1, 0)])
        filling = rng.choice([0, 0, 3, 10]) if version == 3 else rng.choice([0, 0, 2])
        data = q_encode(version, templates, globals_, count_byte, filling)
        kind = rng.randrange(8)
        if kind == 0:
            data = data[:rng.randrange(len(data))]
        elif kind == 1 and len(data) > 8:
            b = bytearray(data)
            b[rng.randrange(8, len(b))] = rng.getrandbits(8)
            data = bytes(b)
        files["s%03d.qxmt" % i] = data
    # Hand-built version 1 and 2 records and the fixed shapes.
    files["v1.qxmt"] = q_encode(1, [(7, ord("C"), b"\x01\x02\x03", [(1, b"\x00\x05\x00\x06\x10\x00"), (2, b"\x00")]),
                                    (-1, ord("M"), b"", [])], [(1, bytes([4, 12, 2, 0, 0, 0, 0]))], 2)
    files["v2.qxmt"] = q_encode(2, [(3, ord("T"), b"\xaa" * 300, [(2, b"\x01")])], [(9, b"xyz")], 1)
    files["v2_nothing_after.qxmt"] = q_encode(2, [(3, ord("T"), b"\xaa", [])], [], 1) + b"\x01\x02"
    files["v3_empty.qxmt"] = q_encode(3, [], [])
    files["v3_dupkey.qxmt"] = q_encode(3, [(5, 2, b"", []), (5, 2, b"", [])], [])
    files["v3_minus1_twice.qxmt"] = q_encode(2, [(-1, 2, b"", [])], [], 2) + struct.pack(">IBBI", 0xFFFFFFFF, 0, 2, 0)
    files["v3_fill_junk.qxmt"] = q_encode(3, [(5, 2, b"", [])], [], filling=4) + b"\x00"
    files["version0.qxmt"] = b"QXMT\x00\x00\xff\x00"
    files["short.qxmt"] = b"QXMT\x00\x03\xff"
    return files


def check_library_reading(corpus, folder, count, seed):
    rng = random.Random(seed)
    files = {}
    files.update(random_containers(rng, count))
    files.update(random_stores(rng, count))
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    out = subprocess.run([corpus, "read", folder], check=True, capture_output=True, text=True).stdout
    results = json.loads(out)
    expect("read", "files missing", sorted(set(files) - set(results)), [])
    seen = {"containers read": 0, "containers refused": 0, "stores read": 0, "stores refused": 0,
            "multitemplates": 0}
    for name, data in files.items():
        got = results.get(name)
        if got is None:
            continue
        if name.endswith(".korvane"):
            seen["containers read" if got["list"] is not None else "containers refused"] += 1
        else:
            seen["stores read" if got["rc"] == 0 else "stores refused"] += 1
            seen["multitemplates"] += 1 if got["settings"] is not None else 0
        if name.endswith(".korvane"):
            c = k_decode(data)
            expect(name, "check levels", got["check"], [k_check(data, 0), k_check(data, 1), k_check(data, 2)])
            expect(name, "empty", got["empty"], 0 if c and c["parts"] else 1)
            if c is None:
                expect(name, "list", got["list"], None)
            elif got["list"] is None:
                errors.append("%s: library refused a container" % name)
            else:
                expect(name, "version", got["list"]["version"], c["version"])
                expect(name, "header CRC", got["list"]["header_crc"], c["header_crc"])
                expect(name, "parts", [(t, crc, bytes.fromhex(d)) for t, crc, d in got["list"]["parts"]],
                       c["parts"])
        else:
            rc, templates, globals_ = q_decode(data)
            expect(name, "result", got["rc"], rc)
            if rc == 0 and got["rc"] == 0:
                expect(name, "globals", [(i, bytes.fromhex(d)) for i, d in got["globals"]], globals_)
                expect(name, "templates", [(t["key"], t["type"], bytes.fromhex(t["data"]),
                                            [(i, bytes.fromhex(d)) for i, d in t["attrs"]])
                                           for t in got["templates"]], templates)
                expect(name, "rewritten", bytes.fromhex(got["rewritten"]), q_encode(3, templates, globals_))
                want = q_settings(templates, globals_)
                if want is None or got["settings"] is None:
                    expect(name, "settings", got["settings"], want)
                else:
                    for field in ("capacity", "update", "flag0", "max_size", "ungrouped", "quotas"):
                        expect(name, "settings " + field, got["settings"][field], want[field])
            else:
                expect(name, "settings", got["settings"], None)
    print("library read: " + ", ".join("%s %d" % kv for kv in seen.items()))


def main():
    corpus = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with tempfile.TemporaryDirectory() as folder:
        check_library_output(corpus, folder, count, 20261210)
    with tempfile.TemporaryDirectory() as folder:
        check_library_reading(corpus, folder, count, 8)
    for e in errors[:50]:
        print(e)
    if errors:
        print("%d mismatches" % len(errors))
        return 1
    print("containers, stores and victim choices agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
