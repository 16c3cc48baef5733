"""The one image reader of the Python tools: 8-bit PGM (binary P5 and plain
P2) and 8-bit BMP, each read by its format's own rules, upright.

  - PGM: the header's fields are separated by any whitespace and may hold
    comments ("#" to the end of the line); one whitespace character ends
    the header of a binary file; the samples run top row first. A maxval
    other than 255 is the white level of the file: its samples are scaled
    to 0..255 (rounded). A maxval above 255 (16-bit samples) is refused: the
    board's sensors give 8-bit images and a tool would have to guess how to
    bring them down. A sample above maxval, a file shorter than its header
    promises and bytes after the image (a second image or damage) are
    refused.
  - BMP: an 8-bit paletted bitmap (BITMAPINFOHEADER or a later header,
    uncompressed), its palette grey (each entry r = g = b; the index stands
    for the palette's grey level). A positive height stores the bottom row
    first and is turned upright; a negative height stores the top row
    first. Rows are padded to four bytes. Other depths, compressions and a
    colour palette are refused, as is a file shorter than its header
    promises.

The HAL's captures keep the sensor's rows in the order it wrote them (top
row first under a positive height); no Python tool reads those frames, so
this reader has no such mode: every BMP is read as the format says.

Every refusal is an ImageError whose text names the file and what is wrong.
Plain Python; image() gives the pixels as a numpy array where numpy is there.
"""
import os

from fp_tool_args import InputError

# The largest side of any image the tools take (the C++ tools' limit).
MAX_SIDE = 4096


class ImageError(InputError, ValueError):
    """An image file that cannot be read, named with the reason (an input
    fault of the tools' convention: exit 1)."""


class Image:
    """An upright 8-bit image: width, height and its pixels row by row, top
    row first (bytes of width x height)."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, bytes(pixels)

    def array(self):
        """The pixels as a numpy uint8 array of height x width."""
        import numpy as np
        return np.frombuffer(self.pixels, dtype=np.uint8).reshape(self.height, self.width).copy()


def _pgm_field(data, pos):
    """The next header field of a PGM from pos (comments and whitespace
    skipped): (field bytes, position after it), or None at the end."""
    n = len(data)
    while pos < n:
        c = data[pos:pos + 1]
        if c == b"#":
            while pos < n and data[pos:pos + 1] not in (b"\n", b"\r"):
                pos += 1
        elif c.isspace():
            pos += 1
        else:
            break
    start = pos
    while pos < n and not data[pos:pos + 1].isspace() and data[pos:pos + 1] != b"#":
        pos += 1
    return (data[start:pos], pos) if pos > start else (None, pos)


def _pgm_number(data, pos, what, path):
    field, pos = _pgm_field(data, pos)
    if field is None:
        raise ImageError("%s: truncated PGM header (no %s)" % (path, what))
    if not field.isdigit():
        raise ImageError("%s: PGM header's %s is %r, not a whole number" % (path, what, field.decode("latin-1")))
    return int(field), pos


def _read_pgm(data, path):
    plain = data[1:2] == b"2"
    pos = 2
    width, pos = _pgm_number(data, pos, "width", path)
    height, pos = _pgm_number(data, pos, "height", path)
    maxval, pos = _pgm_number(data, pos, "maxval", path)
    _check_size(width, height, path)
    if maxval == 0:
        raise ImageError("%s: PGM maxval 0" % path)
    if maxval > 255:
        raise ImageError("%s: a 16-bit PGM (maxval %d): the tools read 8-bit images (maxval at most 255)" % (
            path, maxval))
    count = width * height
    if plain:
        samples = []
        while len(samples) < count:
            field, pos = _pgm_field(data, pos)
            if field is None:
                raise ImageError("%s: truncated: the header promises %d x %d pixels, the file holds %d" % (
                    path, width, height, len(samples)))
            if not field.isdigit():
                raise ImageError("%s: plain PGM sample %r is not a whole number" % (path, field.decode("latin-1")))
            samples.append(int(field))
        end = pos
    else:
        # One whitespace character ends the header.
        if pos >= len(data) or not data[pos:pos + 1].isspace():
            raise ImageError("%s: truncated PGM header (no whitespace after maxval)" % path)
        pos += 1
        samples = data[pos:pos + count]
        if len(samples) < count:
            raise ImageError("%s: truncated: the header promises %d x %d pixels (%d bytes), the file holds %d" % (
                path, width, height, count, len(samples)))
        end = pos + count
    rest = data[end:]
    if rest.strip():
        raise ImageError("%s: %d bytes follow the image's %d pixels: a damaged file, or more than one image" % (
            path, len(rest), count))
    if max(samples) > maxval:
        raise ImageError("%s: a sample of %d above the PGM's maxval %d" % (path, max(samples), maxval))
    if maxval != 255:
        samples = [(v * 255 + maxval // 2) // maxval for v in samples]
    return Image(width, height, samples)


def _le(data, at, size, signed=False):
    return int.from_bytes(data[at:at + size], "little", signed=signed)


def _read_bmp(data, path):
    if len(data) < 54:
        raise ImageError("%s: truncated BMP: %d bytes, fewer than its headers' 54" % (path, len(data)))
    offset = _le(data, 10, 4)
    header = _le(data, 14, 4)
    if header < 40:
        raise ImageError("%s: BMP header of %d bytes (an OS/2 bitmap): only BITMAPINFOHEADER or later is read" % (
            path, header))
    width, height = _le(data, 18, 4, True), _le(data, 22, 4, True)
    planes, bits, compression = _le(data, 26, 2), _le(data, 28, 2), _le(data, 30, 4)
    colours = _le(data, 46, 4)
    if planes != 1:
        raise ImageError("%s: BMP with %d planes (1 expected)" % (path, planes))
    if bits != 8:
        raise ImageError("%s: a %d-bit BMP: the tools read 8-bit grey images" % (path, bits))
    if compression != 0:
        raise ImageError("%s: a compressed BMP (compression %d): only uncompressed bitmaps are read" % (
            path, compression))
    if width <= 0 or height == 0:
        raise ImageError("%s: BMP of %d x %d pixels" % (path, width, height))
    rows = abs(height)
    _check_size(width, rows, path)
    colours = colours or 256
    palette_at = 14 + header
    if colours > 256 or palette_at + 4 * colours > offset:
        raise ImageError("%s: BMP palette of %d entries does not fit before its pixels (at byte %d)" % (
            path, colours, offset))
    grey = []
    for k in range(colours):
        b, g, r = data[palette_at + 4 * k:palette_at + 4 * k + 3]
        if not r == g == b:
            raise ImageError("%s: BMP palette entry %d is a colour (r %d, g %d, b %d): the tools read grey images" % (
                path, k, r, g, b))
        grey.append(r)
    stride = (width + 3) // 4 * 4
    need = offset + stride * rows
    if len(data) < need:
        raise ImageError("%s: truncated: the header promises %d x %d pixels up to byte %d, the file holds %d bytes" % (
            path, width, rows, need, len(data)))
    stored = [data[offset + r * stride:offset + r * stride + width] for r in range(rows)]
    if height > 0:
        stored.reverse()  # bottom row first in the file
    pixels = bytearray()
    for row in stored:
        if max(row) >= colours:
            raise ImageError("%s: a pixel indexes palette entry %d of %d" % (path, max(row), colours))
        pixels += bytes(grey[v] for v in row)
    return Image(width, rows, pixels)


def _check_size(width, height, path):
    if not (1 <= width <= MAX_SIDE and 1 <= height <= MAX_SIDE):
        raise ImageError("%s: %d x %d pixels: each side must be 1 to %d" % (path, width, height, MAX_SIDE))


def read_image(path):
    """The upright image of a PGM or BMP file; an ImageError naming the file
    and the fault otherwise."""
    try:
        with open(path, "rb") as f:
            data = f.read(4 * MAX_SIDE * MAX_SIDE + 65536)
    except OSError as e:
        raise ImageError("%s: cannot be read (%s)" % (path, e.strerror or e)) from None
    if data[:2] in (b"P5", b"P2") and (len(data) == 2 or data[2:3].isspace() or data[2:3] == b"#"):
        return _read_pgm(data, path)
    if data[:2] == b"BM":
        return _read_bmp(data, path)
    kind = os.path.splitext(path)[1] or "file"
    raise ImageError("%s: not an 8-bit PGM (P5, P2) or BMP image (the %s starts %r)" % (path, kind, data[:4]))


def read_array(path):
    """read_image's pixels as a numpy uint8 array (height x width)."""
    return read_image(path).array()


def write_pgm(path, pixels):
    """Writes a binary 8-bit PGM of a 2-D array of 0..255 (rows, top row
    first); a WriteError naming the path and the system's reason where it
    cannot be written."""
    from fp_tool_args import WriteError
    import numpy as np
    a = np.asarray(pixels)
    if a.ndim != 2 or a.dtype != np.uint8:
        raise ValueError("write_pgm takes a 2-D uint8 array, not %s of %s" % (a.shape, a.dtype))
    try:
        with open(path, "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (a.shape[1], a.shape[0]) + a.tobytes())
    except OSError as e:
        raise WriteError("%s: cannot be written (%s)" % (path, e.strerror or e)) from None
