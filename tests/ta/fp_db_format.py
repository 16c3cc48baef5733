#!/usr/bin/env python3
"""Reader and writer of the template database's packed format, written from
the format alone (big-endian):

  u32 0xABAD1DEA | u8 version | u64 authenticator id (v3, v4) | u32 user count
  | u32 0xBEEFF00D | [user] | u32 0xB105F00D
  user: u32 gid | u32 0xBADC0FFE | 32-byte creation nonce
        | 32-byte update nonce (v4) | five slots
  slot: u32 state; state 1: 32-byte template id | u64 secure user id (v3, v4)
        | u32 blob length | blob

usage:
  fp_db_format.py parse < image      prints one line per field
  fp_db_format.py write < json       writes an image from a description:
    {"version": 4, "authenticator_id": 5, "user": {"gid": 0,
     "creation_nonce": hex, "update_nonce": hex,
     "slots": [null, {"id": hex, "suid": 1, "blob": hex}, ...]}}
  Optional fields for broken images: "count" (user count), per slot
  "state" and "blob_length" (declared length).
"""
import json
import struct
import sys

MAGIC, USERS, USER, TRAILER = 0xABAD1DEA, 0xBEEFF00D, 0xBADC0FFE, 0xB105F00D


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated at %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def magic(self, want):
        got = self.u32()
        if got != want:
            raise ValueError("magic %08x where %08x belongs" % (got, want))


def parse(data):
    r = Reader(data)
    r.magic(MAGIC)
    version = r.u8()
    if version not in (2, 3, 4):
        raise ValueError("version %d" % version)
    lines = ["version %d" % version]
    lines.append("authenticator_id %016x" % (r.u64() if version >= 3 else 0))
    count = r.u32()
    r.magic(USERS)
    lines.append("users %d" % count)
    if count == 1:
        lines.append("gid %d" % r.u32())
        r.magic(USER)
        lines.append("creation_nonce %s" % r.take(32).hex())
        if version >= 4:
            lines.append("update_nonce %s" % r.take(32).hex())
        for i in range(5):
            state = r.u32()
            if state == 0:
                lines.append("slot %d free" % i)
                continue
            if state != 1:
                raise ValueError("slot %d state %d" % (i, state))
            tid = r.take(32)
            suid = r.u64() if version >= 3 else 0
            length = r.u32()
            blob = r.take(length)
            lines.append("slot %d used id %s finger %d suid %d blob %s" %
                         (i, tid.hex(), struct.unpack(">I", tid[:4])[0], suid, blob.hex()))
    elif count != 0:
        raise ValueError("user count %d" % count)
    r.magic(TRAILER)
    lines.append("end %d of %d" % (r.pos, len(data)))
    return lines


def write(desc):
    version = desc.get("version", 4)
    user = desc.get("user")
    out = struct.pack(">IB", MAGIC, version)
    if version >= 3:
        out += struct.pack(">Q", desc.get("authenticator_id", 0))
    out += struct.pack(">II", desc.get("count", 1 if user else 0), USERS)
    if user:
        out += struct.pack(">II", user["gid"], USER) + bytes.fromhex(user["creation_nonce"])
        if version >= 4:
            out += bytes.fromhex(user["update_nonce"])
        for slot in user["slots"]:
            if slot is None:
                out += struct.pack(">I", 0)
                continue
            blob = bytes.fromhex(slot["blob"])
            out += struct.pack(">I", slot.get("state", 1)) + bytes.fromhex(slot["id"])
            if version >= 3:
                out += struct.pack(">Q", slot["suid"])
            out += struct.pack(">I", slot.get("blob_length", len(blob))) + blob
    out += struct.pack(">I", TRAILER)
    return out


def main():
    if sys.argv[1] == "parse":
        try:
            print("\n".join(parse(sys.stdin.buffer.read())))
        except ValueError as e:
            print("error", e)
            return 2
    else:
        sys.stdout.buffer.write(write(json.load(sys.stdin)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
