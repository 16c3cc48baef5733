#!/usr/bin/env python3
"""Decodes a recorded session of the HAL's command channel from the trusted
application's own request and reply layouts, independently of the HAL.

usage: channel_codec.py session.bin expect.json

session.bin holds, per command, a u32 size and the whole request area, then a
u32 size and the response (i32 status, u32 reply length, reply bytes).
expect.json lists per command the values the scenario asked for ("request"),
the status the HAL returned and what the HAL's parsers made of the reply
("parsed"). Every request must decode to the asked values with every other
byte of the request area zero; every reply must decode to the parsed values.
"""
import json
import struct
import sys

REQUEST_AREA = 0x6440
MAX_PAYLOAD = 25616


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


class Request:
    """Reads fields of a request area by frame offset and remembers which
    bytes were read."""

    def __init__(self, area):
        self.area = area
        self.used = bytearray(len(area))
        self.mark(0, 8)  # payload length, sequence number
        self.mark(16, 4)  # command id

    def mark(self, at, n):
        for i in range(at, at + n):
            self.used[i] = 1

    def u32(self, at):
        self.mark(at, 4)
        return u32(self.area, at)

    def i32(self, at):
        self.mark(at, 4)
        return i32(self.area, at)

    def u64(self, at):
        self.mark(at, 8)
        return struct.unpack_from("<Q", self.area, at)[0]

    def raw(self, at, n):
        self.mark(at, n)
        return self.area[at:at + n]

    def cstring(self, at, field):
        self.mark(at, field)
        text = self.area[at:at + field]
        end = text.find(b"\0")
        if end < 0:
            raise ValueError("folder field of %d bytes is not terminated" % field)
        return text[:end].decode()

    def stray(self):
        return [i for i, b in enumerate(self.area) if b != 0 and not self.used[i]]


# The request parameters of each command, by frame offset (the command id is
# at 16, the first parameter at 20), and the payload length the HAL sends.
def decode_request(r, cmd):
    f = {}
    if cmd == 3:
        f["gid"] = r.i32(20)
        f["folder"] = r.cstring(24, 512)
        size = 520
    elif cmd == 5:
        f["gid"] = r.i32(20)
        f["fid"] = r.u32(24)
        size = 12
    elif cmd == 7:
        f["mode"] = r.u32(20)
        size = 8
    elif cmd == 13:
        f["operation_id"] = r.u64(24)
        size = 16
    elif cmd in (17, 38):
        f["flag"] = r.u32(20)
        size = 8
    elif cmd == 19:
        f["n"] = r.u32(20)
        size = 8
    elif cmd == 20:
        f["tag"] = r.u32(20)
        f["value"] = r.u32(24)
        size = 12
    elif cmd == 22:
        f["index"] = r.u32(20)
        size = 8
    elif cmd == 26:
        if r.u32(20) != 69:
            raise ValueError("token length word is not 69")
        f["token"] = r.raw(24, 69).hex()
        size = 81
    elif cmd == 33:
        f["index"] = r.u32(20)
        f["length"] = r.u32(24)
        f["image"] = r.raw(28, f["length"]).hex()
        size = 25612
    elif cmd in (36, 46):
        f["total"] = r.u32(20)
        f["n"] = r.u32(24)
        data = r.raw(28, f["n"])
        if cmd == 46:
            f["data"] = data.hex()
        size = f["n"] + 16
    elif cmd == 37:
        r.u32(20)  # not read by the application
        f["key_length"] = r.u32(24)
        f["key"] = r.raw(28, f["key_length"]).hex()
        size = 25612
    elif cmd == 41:
        f["same_finger"] = r.u32(20)
        f["same_area"] = r.u32(24)
        size = 12
    elif cmd == 43:
        f["length"] = r.u32(20)
        f["data"] = r.raw(24, f["length"]).hex()
        size = 8 + f["length"]
    else:
        size = 4  # the id alone
    return f, size


def reply_fields(cmd, reply):
    """The fields of a reply by reply offset (the reply word at 0)."""
    n = len(reply)
    if n >= 4 and u32(reply, 0) != (0x80000000 | cmd):
        raise ValueError("reply word 0x%08x for command %d" % (u32(reply, 0), cmd))
    f = {}
    if cmd in (37, 34, 20, 46):
        f["result"] = u32(reply, 4)
    elif cmd == 4:
        f["challenge"] = struct.unpack_from("<Q", reply, 8)[0]
    elif cmd == 8:
        zones = struct.unpack_from("<h", reply, 4)[0]
        f["finger_down"] = 0 if zones > 6 else 11
        f["finger_up"] = 0 if zones == 0 else 11
    elif cmd == 11:
        (f["progress"], f["quality"], f["enroll_result"], f["current"], f["total"], _reserved,
         f["coverage"]) = struct.unpack_from("<7i", reply, 8)
    elif cmd == 14:
        (f["result"], f["score"], f["index"], _reserved, f["coverage"],
         f["quality"]) = struct.unpack_from("<6i", reply, 4)
        f["fid"] = u32(reply, 28)
        length = u32(reply, 32)
        token = reply[36:36 + min(length, 69)]
        f["token"] = (token + bytes(69 - len(token))).hex()
    elif cmd == 16:
        f["fids"] = list(struct.unpack_from("<5i", reply, 4))
        f["count"] = i32(reply, 24)
    elif cmd == 19:
        f["n"] = u32(reply, 4)
        ids = list(struct.unpack_from("<%di" % f["n"], reply, 8))
        f["ids"] = ids + [0] * (62 - len(ids))
    elif cmd == 17:
        f["result"], f["x"], f["y"] = struct.unpack_from("<3i", reply, 4)
    elif cmd == 18:
        f["coverage"], f["quality"], f["condition"] = struct.unpack_from("<3I", reply, 4)
    elif cmd == 23:
        f["width"], f["height"] = struct.unpack_from("<2i", reply, 4)
    elif cmd == 32:
        f["revision"], f["hwid"] = struct.unpack_from("<2I", reply, 4)
        build = reply[148:148 + 64].split(b"\0")[0].decode()
        f["build_id"] = build
    elif cmd == 38:
        f["left"], f["length"] = struct.unpack_from("<2I", reply, 4)
        f["data"] = reply[12:12 + f["length"]].hex()
        if 12 + f["length"] > n:
            raise ValueError("chunk runs past the reply")
    elif cmd == 22:
        f["rect"] = list(struct.unpack_from("<12i", reply, 4))
    elif cmd == 43:
        f["length"] = u32(reply, 4)
    return f


def main():
    blob = open(sys.argv[1], "rb").read()
    expect = json.load(open(sys.argv[2]))
    records = []
    at = 0
    while at < len(blob):
        size = u32(blob, at)
        records.append(blob[at + 4:at + 4 + size])
        at += 4 + size
    if len(records) != 2 * len(expect):
        return "%d records for %d commands" % (len(records), len(expect))
    problems = []
    sequence = None
    for k, want in enumerate(expect):
        area, response = records[2 * k], records[2 * k + 1]
        asked = dict(want["request"])
        cmd = asked.pop("cmd")
        where = "command %d (id %d)" % (k, cmd)
        try:
            if len(area) != REQUEST_AREA:
                raise ValueError("request area of %d bytes" % len(area))
            r = Request(area)
            declared = u32(area, 0)
            seq = u32(area, 4)
            if sequence is not None and seq != (0 if sequence > 100000 else sequence + 1):
                raise ValueError("sequence %d after %d" % (seq, sequence))
            sequence = seq
            if u32(area, 16) != cmd:
                raise ValueError("command id %d" % u32(area, 16))
            fields, size = decode_request(r, cmd)
            if declared != size or declared > MAX_PAYLOAD:
                raise ValueError("payload length %d, layout gives %d" % (declared, size))
            if fields != asked:
                raise ValueError("request decodes to %s, asked %s" % (fields, asked))
            stray = r.stray()
            if stray:
                raise ValueError("non-zero bytes outside the fields at %s" % stray[:8])
            status = i32(response, 0)
            if status != want["status"]:
                raise ValueError("status %d, HAL returned %d" % (status, want["status"]))
            reply = response[8:8 + u32(response, 4)]
            decoded = reply_fields(cmd, reply)
            parsed = dict(want["parsed"])
            if cmd == 32:
                # The HAL accepts the application only with its own build identifier.
                decoded["check"] = 0 if decoded["build_id"] == parsed["build_id"] else -5
            for key, value in parsed.items():
                if decoded.get(key) != value:
                    raise ValueError("reply field %s decodes to %r, HAL parsed %r" % (key, decoded.get(key), value))
        except (ValueError, struct.error) as e:
            problems.append("%s: %s" % (where, e))
    if problems:
        return "\n".join(problems)
    print("%d commands decoded" % len(expect))
    return 0


if __name__ == "__main__":
    sys.exit(main())
