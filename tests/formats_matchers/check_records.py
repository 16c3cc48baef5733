#!/usr/bin/env python3
"""Decodes every ISO/IEC 19794-2 and ANSI INCITS 378 record that the
transcoder's writers produce (formats_corpus) with the plain decoders of
fmr_decode.py and compares each field with the minutiae record and blocks the
record was written from.

Usage: check_records.py <formats_corpus executable>
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fmr_decode  # noqa: E402

VENDOR = 0x0F3A
errors = []


def expect(case, what, got, want):
    if got != want:
        errors.append("%s: %s is %r, expected %r" % (case, what, got, want))


def clamp(q):
    return min(q, 100)


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // b
    return q if a >= 0 else -q


def quality_code(v, depth):
    levels = (1 << depth) - 1
    step = (levels + 99) // levels
    return tdiv(clamp(v) - 1, step) + 1


def standard_angle(a):
    """Records count angles counter-clockwise as seen on the image; the
    library from +x towards +y with y down: the one is the mirror of the other."""
    return (256 - a) % 256


def expected_blocks(case, version, width, height):
    blocks = []
    if case.get("cores") or case.get("deltas"):
        def pts(points, angles):
            return [{"info": 1 if p[2] else 0, "x": p[0] & 0x3FFF, "y": p[1] & 0x3FFF,
                     "angles": [standard_angle(a) for a in p[3][:angles]] if p[2] else []} for p in points]
        blocks.append({"type": 0x0002, "cores": pts(case["cores"], 1), "deltas": pts(case["deltas"], 3)})
    if "quality" in case:
        q = case["quality"]
        across = -(-width // q["cell_width"])
        down = -(-height // q["cell_height"])
        codes = []
        for row in range(down):
            for col in range(across):
                inside = row < q["down"] and col < q["across"]
                v = q["values"][row * q["across"] + col] if inside else 0
                codes.append(quality_code(v, q["depth"]))
        b = {"type": 0x0003, "cell_width": q["cell_width"], "cell_height": q["cell_height"], "depth": q["depth"],
             "across": across, "down": down, "codes": codes}
        if version == 3:
            b.update(vendor=VENDOR, algorithm=0)
        blocks.append(b)
    for key, btype in (("orientation", 0xED0F), ("frequency", 0xEDFF)):
        if key not in case:
            continue
        f = case[key]
        if key == "orientation":
            values = [128 if v == 0 else (191 - v) % 256 for v in f["values"]]
        else:
            values = [min(v, 32) for v in f["values"]]
        blocks.append({"type": btype, "block_size": f["block_size"], "x_offset": max(0, f["x_offset"]),
                       "y_offset": max(0, f["y_offset"]), "across": f["across"], "down": f["down"],
                       "values": values})
    return blocks


def check_minutiae(name, got, want, kind):
    expect(name, "minutiae count", len(got), len(want))
    for i, (g, w) in enumerate(zip(got, want)):
        x, y, direction, mtype, quality, _ = w
        angle = standard_angle(direction)
        if kind == "ansi":
            angle = (angle * 180 + 128) >> 8
        expect(name, "minutia %d" % i, g,
               {"type": mtype & 3, "x": x & 0x3FFF, "y_reserved": 0, "y": y & 0x3FFF, "angle": angle,
                "quality": clamp(quality)})


def check_extended(name, ext, case, version, width, height):
    want = expected_blocks(case, version, width, height)
    got = [{k: v for k, v in b.items() if k != "length"} for b in ext["blocks"]]
    expect(name, "extended data blocks", got, want)
    expect(name, "extended data length", ext["length"], sum(4 + b["length"] for b in ext["blocks"]))


def check(case, data):
    name = case["file"]
    kind, version, ms = case["kind"], case["version"], case["minutiae"]
    try:
        rec = fmr_decode.decode(kind, version, data)
    except ValueError as e:
        errors.append("%s: %s" % (name, e))
        return
    fq = clamp(ms["finger_quality"])
    expect(name, "finger views", len(rec["finger_views"]), 1)
    if not rec["finger_views"]:
        return
    v = rec["finger_views"][0]
    if kind == "iso" and version == 2:
        expect(name, "header", {k: rec[k] for k in ("equipment_certification", "device_type", "width", "height",
                                                     "x_resolution", "y_resolution", "views", "reserved")},
               {"equipment_certification": 0, "device_type": 0, "width": ms["width"], "height": ms["height"],
                "x_resolution": 197, "y_resolution": 197, "views": 1, "reserved": 0})
        expect(name, "view", (v["position"], v["view"], v["impression"], v["quality"]),
               (ms["finger_position"], 0, ms["impression_type"] & 0x0F, fq))
    elif kind == "iso":
        expect(name, "representations", (rec["representations"], rec["certification_flag"]), (1, 0))
        expect(name, "representation header",
               {k: v[k] for k in ("capture_datetime", "technology", "vendor", "device_type", "quality_blocks",
                                  "position", "representation", "x_resolution", "y_resolution", "impression",
                                  "width", "height", "minutia_size", "ridge_ending_type")},
               {"capture_datetime": [255] * 9, "technology": 0, "vendor": ms["product_id"] >> 16,
                "device_type": ms["product_id"] & 0xFFFF,
                "quality_blocks": [{"score": fq, "vendor": VENDOR, "algorithm": 0}],
                "position": ms["finger_position"], "representation": 0, "x_resolution": 197, "y_resolution": 197,
                "impression": ms["impression_type"], "width": ms["width"], "height": ms["height"],
                "minutia_size": 6, "ridge_ending_type": 0})
    elif version == 2:
        expect(name, "header", {k: rec[k] for k in ("product_owner", "product_type", "equipment_compliance",
                                                     "equipment_id", "width", "height", "x_resolution",
                                                     "y_resolution", "views", "reserved")},
               {"product_owner": ms["product_id"] >> 16, "product_type": ms["product_id"] & 0xFFFF,
                "equipment_compliance": 0, "equipment_id": 0, "width": ms["width"], "height": ms["height"],
                "x_resolution": 197, "y_resolution": 197, "views": 1, "reserved": 0})
        expect(name, "view", (v["position"], v["view"], v["impression"], v["quality"]),
               (ms["finger_position"], 0, ms["impression_type"] & 0x0F, fq))
    else:
        expect(name, "header", {k: rec[k] for k in ("product_owner", "product_type", "equipment_compliance",
                                                     "equipment_id", "views", "reserved")},
               {"product_owner": ms["product_id"] >> 16, "product_type": ms["product_id"] & 0xFFFF,
                "equipment_compliance": 0, "equipment_id": 0, "views": 1, "reserved": 0})
        expect(name, "view", {k: v[k] for k in v if k not in ("minutiae", "extended")},
               {"position": ms["finger_position"], "view": 0, "impression": ms["impression_type"], "quality": fq,
                "quality_owner": VENDOR, "quality_algorithm": 0, "width": ms["width"], "height": ms["height"],
                "x_resolution": 197, "y_resolution": 197})
    check_minutiae(name, v["minutiae"], ms["minutiae"], kind)
    width = rec.get("width", v.get("width"))
    height = rec.get("height", v.get("height"))
    check_extended(name, v["extended"], case, version, width, height)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.argv[1], tmp], check=True)
        with open(os.path.join(tmp, "cases.json")) as f:
            cases = json.load(f)
        checked = 0
        for case in cases:
            if case.get("kind") not in ("iso", "ansi"):
                continue
            with open(os.path.join(tmp, case["file"]), "rb") as f:
                check(case, f.read())
            checked += 1
    return report(errors, checked, "records")


def report(errs, checked, what):
    if checked == 0:
        errs.append("no %s in the corpus" % what)
    for e in errs:
        print(e)
    print("%d %s checked, %d mismatches" % (checked, what, len(errs)))
    return 1 if errs else 0


if __name__ == "__main__":
    sys.exit(main())
