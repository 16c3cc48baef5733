#!/usr/bin/env python3
"""The Python tools' one image reader (tools/common/fp_image.py) against
files written here byte by byte from a known picture, by each format's own
rules: binary and plain PGM, header comments anywhere the format allows
them, a maxval below 255 scaled to 0..255; 8-bit BMP stored bottom-up
(positive height) and top-down (negative height), rows padded to four
bytes, each read upright; and every file it must refuse (16-bit PGM, a
truncated PGM or BMP, bytes after the image, a colour palette, a 24-bit or
compressed BMP, not an image at all), each named with its path and no
other exception than ImageError. Where Pillow is installed, it reads the
same accepted files as an independent reader.

Given the C++ tools' reader as a program (eval_image_dump: "W H" and the
pixels, or its refusal on stderr), the same table is read through it: the
accepted files give the same pictures, the refused ones a refusal naming
the path (and "truncated" where the file is cut short); besides, a capture
saved as the HAL saves it (top row first under a positive height) reads
upright only with --hal-captures, and as a bottom-up BMP without it.

Usage: check_image_reader.py TOOLS_DIR [EVAL_IMAGE_DUMP]"""
import subprocess
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.abspath(sys.argv[1]), "common"))
import fp_image  # noqa: E402

# A 5 x 3 picture (width 5: rows need padding in a BMP), every pixel
# distinct, the top row darkest.
W, H = 5, 3
PICTURE = [[10 * (y * W + x) + 3 for x in range(W)] for y in range(H)]


def pgm(magic=b"P5", header=None, maxval=255, samples=None, tail=b""):
    samples = samples if samples is not None else [v for row in PICTURE for v in row]
    head = header if header is not None else b"%s\n%d %d\n%d\n" % (magic, W, H, maxval)
    if magic == b"P2":
        return head + b" ".join(b"%d" % v for v in samples) + b"\n" + tail
    if maxval > 255:
        return head + b"".join(struct.pack(">H", v) for v in samples) + tail
    return head + bytes(samples) + tail


def bmp(top_down=False, bits=8, compression=0, palette=None, rows=None, cut=0):
    """An 8-bit BMP (BITMAPINFOHEADER) of PICTURE through a grey palette."""
    palette = palette if palette is not None else [(v, v, v) for v in range(256)]
    stride = (W * bits // 8 + 3) // 4 * 4
    order = rows if rows is not None else (PICTURE if top_down else PICTURE[::-1])
    data = b"".join(bytes(row) + b"\0" * (stride - W) for row in order)
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + 40 + len(pal)
    info = struct.pack("<IiiHHIIiiII", 40, W, -H if top_down else H, 1, bits, compression, len(data), 2835, 2835,
                       len(palette), 0)
    head = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    out = head + info + pal + data
    return out[:len(out) - cut] if cut else out


ACCEPTED = [
    # name, bytes, the picture read
    ("binary PGM", pgm(), PICTURE),
    ("PGM with comments in its header", pgm(header=b"P5\n# made by hand\n%d # width\n%d\n# maxval next\n255\n" % (W, H)),
     PICTURE),
    ("PGM with one whitespace then a sample that looks like one", pgm(samples=[32] + [v for row in PICTURE for v in row][1:]),
     [[32] + PICTURE[0][1:]] + PICTURE[1:]),
    ("plain PGM", pgm(magic=b"P2"), PICTURE),
    ("PGM of maxval 200 scaled", pgm(maxval=200, samples=[min(v, 200) for row in PICTURE for v in row]),
     [[(min(v, 200) * 255 + 100) // 200 for v in row] for row in PICTURE]),
    ("bottom-up BMP", bmp(), PICTURE),
    ("top-down BMP", bmp(top_down=True), PICTURE),
    ("BMP of a palette of its own greys", bmp(palette=[(255 - v, 255 - v, 255 - v) for v in range(256)]),
     [[255 - v for v in row] for row in PICTURE]),
]
REFUSED = [
    # name, bytes, words of the message
    ("16-bit PGM", pgm(maxval=1023), ["16-bit"]),
    ("PGM cut short", pgm()[:-4], ["truncated"]),
    ("PGM header cut short", b"P5\n5 3\n", ["truncated", "maxval"]),
    ("PGM with a second image after it", pgm(tail=pgm()), ["bytes follow", "more than one image"]),
    ("PGM with a sample above maxval", pgm(maxval=100, samples=[101] * (W * H)), ["above the PGM's maxval"]),
    ("plain PGM cut short", pgm(magic=b"P2")[:-8], ["truncated"]),
    ("PGM of width 0", pgm(header=b"P5 0 3 255\n", samples=[]), ["0 x 3"]),
    ("BMP cut short", bmp(cut=3), ["truncated"]),
    ("BMP headers cut short", bmp()[:40], ["truncated"]),
    ("24-bit BMP", bmp(bits=24), ["24-bit"]),
    ("compressed BMP", bmp(compression=1), ["compressed"]),
    ("BMP of a colour palette", bmp(palette=[(v, 0, 255 - v) for v in range(256)]), ["colour"]),
    ("neither PGM nor BMP", b"\x89PNG\r\n\x1a\n" + b"\0" * 64, ["not an 8-bit PGM"]),
    ("an empty file", b"", ["not an 8-bit PGM"]),
]


# Refusals of the Python reader that the C++ one does not make: it takes a
# colour palette through its luminance.
CPP_ACCEPTS = {"BMP of a colour palette"}


def dump(program, path, *options):
    """(width, height, rows) the C++ reader reads, or its refusal text."""
    r = subprocess.run([program] + list(options) + [path], capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip()
    lines = r.stdout.splitlines()
    w, h = (int(v) for v in lines[0].split())
    return w, h, [[int(v) for v in line.split()] for line in lines[1:]]


def check_cpp(program):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for k, (name, data, want) in enumerate(ACCEPTED):
            path = os.path.join(tmp, "a%d%s" % (k, ".bmp" if data[:2] == b"BM" else ".pgm"))
            with open(path, "wb") as f:
                f.write(data)
            got = dump(program, path)
            if got != (W, H, want):
                failures.append("C++ reader, %s: %s, want %s" % (name, got, want))
        for k, (name, data, words) in enumerate(REFUSED):
            if name in CPP_ACCEPTS:
                continue
            path = os.path.join(tmp, "r%d.img" % k)
            with open(path, "wb") as f:
                f.write(data)
            got = dump(program, path)
            if not isinstance(got, str) or not got.startswith(path + ": ") or \
                    ("truncated" in words and "truncated" not in got):
                failures.append("C++ reader, %s: %r, want a refusal naming the file" % (name, got))
        # The HAL's capture: PICTURE's rows stored top row first under a
        # positive height.
        path = os.path.join(tmp, "hal.bmp")
        with open(path, "wb") as f:
            f.write(bmp(rows=PICTURE))
        for options, want in (((), PICTURE[::-1]), (("--hal-captures",), PICTURE)):
            got = dump(program, path, *options)
            if got != (W, H, want):
                failures.append("C++ reader, a HAL capture %s: %s, want %s" % (options, got, want))
    return failures


def main():
    if len(sys.argv) > 2:
        failures = check_cpp(sys.argv[2])
        for f in failures:
            print("FAIL:", f)
        print("%d failed" % len(failures) if failures else "the C++ image reader reads and refuses as the formats say")
        return 1 if failures else 0
    failures = []
    try:
        from PIL import Image
    except ImportError:
        Image = None
    with tempfile.TemporaryDirectory() as tmp:
        for k, (name, data, want) in enumerate(ACCEPTED):
            path = os.path.join(tmp, "a%d%s" % (k, ".bmp" if data[:2] == b"BM" else ".pgm"))
            with open(path, "wb") as f:
                f.write(data)
            try:
                img = fp_image.read_image(path)
                got = [list(img.pixels[y * img.width:(y + 1) * img.width]) for y in range(img.height)]
                if (img.width, img.height, got) != (W, H, want):
                    failures.append("%s: read %d x %d %s, want %s" % (name, img.width, img.height, got, want))
            except Exception as e:  # noqa: BLE001 - any exception is the failure reported
                failures.append("%s: refused: %s" % (name, e))
            # Pillow, an independent reader, sees the same picture (where it
            # reads the file as it is: it does not scale a maxval).
            if Image is not None and "maxval 200" not in name:
                with Image.open(path) as im:
                    theirs = [list(im.convert("L").getdata())[y * W:(y + 1) * W] for y in range(H)]
                if theirs != want:
                    failures.append("%s: Pillow reads %s, want %s" % (name, theirs, want))
        for k, (name, data, words) in enumerate(REFUSED):
            path = os.path.join(tmp, "r%d.img" % k)
            with open(path, "wb") as f:
                f.write(data)
            try:
                img = fp_image.read_image(path)
                failures.append("%s: read as %d x %d" % (name, img.width, img.height))
            except fp_image.ImageError as e:
                text = str(e)
                if not text.startswith(path + ": ") or any(w not in text for w in words):
                    failures.append("%s: message %r lacks %s" % (name, text, words))
            except Exception as e:  # noqa: BLE001
                failures.append("%s: %s instead of a named refusal: %s" % (name, type(e).__name__, e))
        missing = os.path.join(tmp, "missing.pgm")
        try:
            fp_image.read_image(missing)
            failures.append("a missing file read")
        except fp_image.ImageError as e:
            if "cannot be read" not in str(e) or missing not in str(e):
                failures.append("a missing file: %r" % str(e))
    for f in failures:
        print("FAIL:", f)
    print("%d failed" % len(failures) if failures else "the image reader reads and refuses as the formats say")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
