#!/usr/bin/env python3
"""Reads a sensor mark-map block (the plaintext of the mark-map file), written
from the block's format alone:

    i32 update count | u8 XOR check | 3 zero bytes | 9600 float32 gains
    (little-endian, 38408 bytes; the XOR of all bytes is 0)

usage: fp_mark_block.py < block
prints "count N", "gains MIN MAX SUM" (SUM in double precision) and
"gain I VALUE" for the pixels named on the command line; exit status 2 for a
block of the wrong size, a failed XOR check or non-zero reserved bytes.
"""
import struct
import sys

BLOCK = 38408
PIXELS = 9600


def main() -> int:
    data = sys.stdin.buffer.read()
    if len(data) != BLOCK:
        print(f"size {len(data)}, expected {BLOCK}", file=sys.stderr)
        return 2
    check = 0
    for b in data:
        check ^= b
    if check != 0 or data[5:8] != b"\0\0\0":
        print("check failed", file=sys.stderr)
        return 2
    (count,) = struct.unpack_from("<i", data, 0)
    gains = struct.unpack_from(f"<{PIXELS}f", data, 8)
    print(f"count {count}")
    print(f"gains {min(gains):.6f} {max(gains):.6f} {sum(gains):.3f}")
    for arg in sys.argv[1:]:
        i = int(arg)
        print(f"gain {i} {gains[i]:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
