"""Plain decoders of finger minutiae records, written from the public layouts
of ISO/IEC 19794-2 (2005 and 2011) and ANSI INCITS 378 (2004 and 2009).

Each decoder turns the bytes of a record into a dict of its fields and raises
ValueError for a record that does not hold together. Nothing here comes from
the C++ code under test.
"""

import struct


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else end

    def take(self, n):
        if n < 0 or self.pos + n > self.end:
            raise ValueError("record runs short at byte %d (wanted %d)" % (self.pos, n))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]


def _minutia(r, size):
    """Type (2 bits) and x (14 bits), reserved (2 bits) and y (14 bits),
    angle, then quality when the minutia has 6 bytes."""
    tx = r.u16()
    ry = r.u16()
    m = {"type": tx >> 14, "x": tx & 0x3FFF, "y_reserved": ry >> 14, "y": ry & 0x3FFF, "angle": r.u8()}
    if size >= 6:
        m["quality"] = r.u8()
        r.take(size - 6)
    return m


def _points(r, angles):
    """A core or delta list: count in the low nibble, then per point the
    information type and x, y, and the angle(s) when the type is not 0."""
    count = r.u8() & 0x0F
    pts = []
    for _ in range(count):
        tx = r.u16()
        y = r.u16()
        p = {"info": tx >> 14, "x": tx & 0x3FFF, "y": y & 0x3FFF, "angles": []}
        if p["info"] != 0:
            p["angles"] = list(r.take(angles))
        pts.append(p)
    return pts


def _unpack_cells(data, cells, depth):
    """Cell values packed least significant bit first, `depth` bits each."""
    value = int.from_bytes(bytes(data), "little")
    return [(value >> (k * depth)) & ((1 << depth) - 1) for k in range(cells)]


def _extended_data(r, version, width, height):
    """The extended data: a 2-byte total, then blocks of type, length of the
    data that follows, data."""
    total = r.u16()
    end = r.pos + total
    if end > r.end:
        raise ValueError("extended data runs past the record")
    blocks = []
    while r.pos < end:
        btype = r.u16()
        blen = r.u16()
        body = Reader(r.data, r.pos, r.pos + blen)
        if r.pos + blen > end:
            raise ValueError("extended data block runs past the extended data")
        r.pos += blen
        block = {"type": btype, "length": blen}
        if btype == 0x0002:
            block["cores"] = _points(body, 1)
            block["deltas"] = _points(body, 3)
        elif btype == 0x0003:
            if version == 3:
                block["vendor"] = body.u16()
                block["algorithm"] = body.u16()
            cw, ch, depth = body.u8(), body.u8(), body.u8()
            across = -(-width // cw)
            down = -(-height // ch)
            nbytes = (across * down * depth + 7) // 8
            block.update(cell_width=cw, cell_height=ch, depth=depth, across=across, down=down,
                         codes=_unpack_cells(body.take(nbytes), across * down, depth))
        elif btype in (0xED0F, 0xEDFF):
            bs = body.u8()
            xo, yo = body.u16(), body.u16()
            across, down = body.u8(), body.u8()
            block.update(block_size=bs, x_offset=xo, y_offset=yo, across=across, down=down,
                         values=list(body.take(across * down)))
        if body.pos != body.end:
            raise ValueError("block 0x%04X holds %d bytes more than its content" % (btype, body.end - body.pos))
        blocks.append(block)
    return {"length": total, "blocks": blocks}


def _views_2004(r, rec, data):
    """The rest of a 2004/2005 layout after the capture equipment: image size
    and resolutions, then the finger views (position, view number and
    impression, quality, minutiae, extended data)."""
    rec.update(width=r.u16(), height=r.u16(), x_resolution=r.u16(), y_resolution=r.u16(), views=r.u8(),
               reserved=r.u8())
    rec["finger_views"] = []
    for _ in range(rec["views"]):
        v = {"position": r.u8()}
        b = r.u8()
        v.update(view=b >> 4, impression=b & 0x0F, quality=r.u8())
        n = r.u8()
        v["minutiae"] = [_minutia(r, 6) for _ in range(n)]
        v["extended"] = _extended_data(r, 2, rec["width"], rec["height"])
        rec["finger_views"].append(v)
    if r.pos != len(data):
        raise ValueError("%d bytes after the last finger view" % (len(data) - r.pos))
    return rec


def decode_iso_2005(data):
    r = Reader(data)
    if r.take(8) != b"FMR\x00 20\x00":
        raise ValueError("not an ISO/IEC 19794-2:2005 record")
    rec = {"length": r.u32()}
    if rec["length"] != len(data):
        raise ValueError("record length %d, file %d" % (rec["length"], len(data)))
    eq = r.u16()
    rec.update(equipment_certification=eq >> 12, device_type=eq & 0x0FFF)
    return _views_2004(r, rec, data)


def decode_iso_2011(data):
    r = Reader(data)
    if r.take(8) != b"FMR\x000" + b"30\x00":
        raise ValueError("not an ISO/IEC 19794-2:2011 record")
    rec = {"length": r.u32()}
    if rec["length"] != len(data):
        raise ValueError("record length %d, file %d" % (rec["length"], len(data)))
    rec["representations"] = r.u16()
    rec["certification_flag"] = r.u8()
    rec["finger_views"] = []
    for _ in range(rec["representations"]):
        start = r.pos
        v = {"representation_length": r.u32(), "capture_datetime": list(r.take(9)), "technology": r.u8(),
             "vendor": r.u16(), "device_type": r.u16()}
        v["quality_blocks"] = [{"score": r.u8(), "vendor": r.u16(), "algorithm": r.u16()} for _ in range(r.u8())]
        if rec["certification_flag"]:
            v["certifications"] = [{"authority": r.u16(), "scheme": r.u8()} for _ in range(r.u8())]
        v.update(position=r.u8(), representation=r.u8(), x_resolution=r.u16(), y_resolution=r.u16(),
                 impression=r.u8(), width=r.u16(), height=r.u16())
        b = r.u8()
        v.update(minutia_size=b >> 4, ridge_ending_type=b & 0x0F)
        if v["minutia_size"] not in (5, 6):
            raise ValueError("minutia field length %d" % v["minutia_size"])
        n = r.u8()
        v["minutiae"] = [_minutia(r, v["minutia_size"]) for _ in range(n)]
        v["extended"] = _extended_data(r, 3, v["width"], v["height"])
        if r.pos - start != v["representation_length"]:
            raise ValueError("representation length %d, content %d" % (v["representation_length"], r.pos - start))
        rec["finger_views"].append(v)
    if r.pos != len(data):
        raise ValueError("%d bytes after the last representation" % (len(data) - r.pos))
    return rec


def decode_ansi_2004(data):
    r = Reader(data)
    if r.take(8) != b"FMR\x00 20\x00":
        raise ValueError("not an ANSI INCITS 378-2004 record")
    length = r.u16()
    if length == 0:  # long form: a 4-byte length follows
        length = r.u32()
    rec = {"length": length}
    if length != len(data):
        raise ValueError("record length %d, file %d" % (length, len(data)))
    rec["product_owner"] = r.u16()
    rec["product_type"] = r.u16()
    eq = r.u16()
    rec.update(equipment_compliance=eq >> 12, equipment_id=eq & 0x0FFF)
    return _views_2004(r, rec, data)


def decode_ansi_2009(data):
    r = Reader(data)
    if r.take(8) != b"FMR\x000" + b"30\x00":
        raise ValueError("not an ANSI INCITS 378-2009 record")
    rec = {"length": r.u32()}
    if rec["length"] != len(data):
        raise ValueError("record length %d, file %d" % (rec["length"], len(data)))
    rec["product_owner"] = r.u16()
    rec["product_type"] = r.u16()
    rec.update(equipment_compliance=r.u8(), equipment_id=r.u16(), views=r.u8(), reserved=r.u8())
    rec["finger_views"] = []
    for _ in range(rec["views"]):
        v = {"position": r.u8(), "view": r.u8(), "impression": r.u8(), "quality": r.u8(),
             "quality_owner": r.u16(), "quality_algorithm": r.u16(), "width": r.u16(), "height": r.u16(),
             "x_resolution": r.u16(), "y_resolution": r.u16()}
        n = r.u8()
        v["minutiae"] = [_minutia(r, 6) for _ in range(n)]
        v["extended"] = _extended_data(r, 3, v["width"], v["height"])
        rec["finger_views"].append(v)
    if r.pos != len(data):
        raise ValueError("%d bytes after the last finger view" % (len(data) - r.pos))
    return rec


def decode(kind, version, data):
    return {("iso", 2): decode_iso_2005, ("iso", 3): decode_iso_2011,
            ("ansi", 2): decode_ansi_2004, ("ansi", 3): decode_ansi_2009}[(kind, version)](data)
