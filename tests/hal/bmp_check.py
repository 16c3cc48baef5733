#!/usr/bin/env python3
"""Reads an 8-bit greyscale BMP file as the format describes it and checks it.

Usage: bmp_check.py FILE WIDTH HEIGHT [FILE WIDTH HEIGHT ...]
The pixels of each file must be the test pattern (row r, column c) = (r * 7 + c * 3) & 0xFF,
stored in the caller's row order. Prints "OK" or what is wrong.
"""
import struct
import sys


def check(path, width, height):
    data = open(path, "rb").read()
    errors = []
    magic, file_size, r1, r2, offset = struct.unpack_from("<2sIHHI", data, 0)
    (hsize, w, h, planes, bpp, compression, image_size, xres, yres, used, important) = struct.unpack_from(
        "<IiiHHIIiiII", data, 14)
    stride = ((w * bpp + 31) // 32) * 4
    checks = [
        (magic == b"BM", "magic %r" % magic),
        (file_size == len(data), "file size field %d, file %d" % (file_size, len(data))),
        (offset == 1078, "pixel offset %d" % offset),
        (hsize == 40, "info header size %d" % hsize),
        ((w, h) == (width, height), "size %dx%d" % (w, h)),
        (planes == 1 and bpp == 8 and compression == 0, "planes/bpp/compression %d/%d/%d" % (planes, bpp, compression)),
        (image_size == stride * h, "image size %d, stride %d" % (image_size, stride)),
        (len(data) == 1078 + stride * h, "file length %d for stride %d" % (len(data), stride)),
        ((r1, r2, xres, yres, used, important) == (0, 0, 0, 0, 0, 0), "reserved or resolution fields not zero"),
    ]
    errors += [msg for ok, msg in checks if not ok]
    for i in range(256):
        if data[54 + 4 * i:58 + 4 * i] != bytes((i, i, i, 0)):
            errors.append("palette entry %d" % i)
            break
    if not errors:
        for r in range(h):
            row = data[1078 + r * stride:1078 + r * stride + w]
            want = bytes(((r * 7 + c * 3) & 0xFF) for c in range(w))
            if row != want:
                errors.append("row %d differs" % r)
                break
            pad = data[1078 + r * stride + w:1078 + (r + 1) * stride]
            if any(pad):
                errors.append("row %d padding not zero" % r)
                break
    return errors


def main():
    args = sys.argv[1:]
    bad = 0
    for i in range(0, len(args) - 2, 3):
        errors = check(args[i], int(args[i + 1]), int(args[i + 2]))
        print("%s: %s" % (args[i], "OK" if not errors else "; ".join(errors)))
        bad += 1 if errors else 0
    return 1 if bad or not args else 0


if __name__ == "__main__":
    sys.exit(main())
