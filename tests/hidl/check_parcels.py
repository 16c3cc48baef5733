#!/usr/bin/env python3
"""Runs one HIDL session and checks every parcel of it in the hub's transcript.

The reader below follows docs/hidl-transport.md and the interface's own
definition (codes, flags, argument and result shapes); the expected values
are this script's own table of the scripted service and of the session's
calls.

    check_parcels.py SESSION_PROGRAM
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

SVC = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc"
CB = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvcClientCallback"
BASE = "android.hidl.base@1.0::IBase"
MANAGER = "android.hidl.manager@1.0::IServiceManager"

SVC_HASH = bytes.fromhex("f044518842b008bbf99b9370a042be84aad895449607bea6c49ee5d783215ec5")
CB_HASH = bytes.fromhex("546a8d9ed8121a322190198b72267b6c5c93a2966ecf4f9489e17a21f356c576")
BASE_HASH = bytes.fromhex("bddab6184d7a346da6a07dc0828cf19a696f4caa3611c51f2e14565a14b40fd9")

# Base-interface codes: name, flags, what the request carries after the token.
BASE_CODES = {
    0x0F43484E: ("interfaceChain", 0),
    0x0F444247: ("debug", 0),
    0x0F445343: ("interfaceDescriptor", 0),
    0x0F485348: ("getHashChain", 0),
    0x0F494E54: ("setHALInstrumentation", 1),
    0x0F504E47: ("ping", 0),
    0x0F524546: ("getDebugInfo", 0),
    0x0F535953: ("notifySyspropsChanged", 1),
}


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def s8(bs):
    return [b - 256 if b > 127 else b for b in bs]


class Fail(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Fail(what)


class Image:
    """One parcel image, checked as the format says."""

    def __init__(self, raw):
        need(len(raw) >= 24, "image shorter than its header")
        magic, dsize, nobj, nbuf, nfd, reserved = struct.unpack_from("<6I", raw, 0)
        need(magic == 0x4C505748 and reserved == 0, "image header")
        need(dsize % 4 == 0, "data size not whole words")
        self.data = raw[24:24 + dsize]
        need(len(self.data) == dsize, "data beyond the image")
        at = (24 + dsize + 7) & ~7
        offsets = list(struct.unpack_from("<%dI" % nobj, raw, at))
        at = (at + 4 * nobj + 7) & ~7
        self.fds = nfd
        self.objects = {}
        self.buffers = []
        last_end = 0
        for off in offsets:
            need(off % 8 == 0 and off >= last_end, "object offsets ascending, aligned, apart")
            kind = struct.unpack_from("<I", self.data, off)[0]
            if kind in (1, 2, 3):
                _, zero, value = struct.unpack_from("<IIQ", self.data, off)
                need(zero == 0, "binder record")
                self.objects[off] = ("binder", kind, value)
                last_end = off + 16
            elif kind == 4:
                _, flags, length, parent, poff = struct.unpack_from("<IIQQQ", self.data, off)
                has_parent, null = bool(flags & 1), bool(flags & 2)
                index = len(self.buffers)
                if has_parent:
                    need(parent < index, "parent is an earlier buffer")
                    p = self.buffers[parent]
                    need(p["bytes"] is not None and poff % 8 == 0 and poff + 8 <= len(p["bytes"]),
                         "parent offset is a pointer slot")
                    slot = p["bytes"][poff:poff + 8]
                    need(slot == b"\0" * 8, "pointer slot cleared by the sender")
                if null:
                    need(length == 0, "null buffer has no length")
                    content = None
                else:
                    content = raw[at:at + length]
                    need(len(content) == length, "buffer beyond the image")
                    at = (at + length + 7) & ~7
                self.buffers.append({"bytes": content, "parent": parent if has_parent else None,
                                     "offset": poff if has_parent else None})
                self.objects[off] = ("buffer", index)
                last_end = off + 32
            elif kind == 5:
                _, flags, nfds, nints = struct.unpack_from("<4I", self.data, off)
                self.objects[off] = ("handle", nfds, nints, bool(flags & 2))
                last_end = off + 16 + 4 * nints
            else:
                raise Fail("unknown object type %d" % kind)
        need(at == len(raw), "image ends after the last buffer")
        need(len(self.buffers) == nbuf, "buffer count")


class Reader:
    def __init__(self, image):
        self.img = image
        self.pos = 0

    def i32(self):
        need(self.pos + 4 <= len(self.img.data), "int32 beyond the data")
        v = struct.unpack_from("<i", self.img.data, self.pos)[0]
        self.pos += 4
        return v

    def token(self):
        n = self.i32()
        s = self.img.data[self.pos:self.pos + n]
        need(self.img.data[self.pos + n] == 0, "token ends in NUL")
        self.pos += (n + 1 + 3) & ~3
        return s.decode()

    def obj(self):
        self.pos = (self.pos + 7) & ~7
        o = self.img.objects.get(self.pos)
        need(o is not None, "an object where the layout wants one")
        self.pos += 32 if o[0] == "buffer" else 16
        if o[0] == "handle":
            self.pos += 4 * o[2]
        return o

    def buffer(self, parent=None, offset=None):
        o = self.obj()
        need(o[0] == "buffer", "a buffer")
        b = self.img.buffers[o[1]]
        need(b["parent"] == parent and b["offset"] == offset, "buffer parent and offset")
        return o[1], b["bytes"]

    def vec(self, elem):
        h, header = self.buffer()
        need(len(header) == 16, "vector header is 16 bytes")
        count = struct.unpack_from("<I", header, 8)[0]
        child, data = self.buffer(h, 0)
        if count == 0:
            need(data is None or len(data) == 0, "empty vector has no data")
            return child, []
        need(data is not None and len(data) == count * elem, "vector data is count x element size")
        return child, [data[i * elem:(i + 1) * elem] for i in range(count)]

    def string(self, header, parent, offset):
        size = struct.unpack_from("<I", header, 8)[0]
        _, chars = self.buffer(parent, offset)
        need(chars is not None and len(chars) == size + 1 and chars[-1] == 0, "string of size + 1 ending in NUL")
        return chars[:-1].decode()

    def string_top(self):
        h, header = self.buffer()
        need(len(header) == 16, "string header is 16 bytes")
        return self.string(header, h, 0)

    def strvec(self):
        child, elems = self.vec(16)
        return [self.string(e, child, 16 * i) for i, e in enumerate(elems)]

    def binder(self):
        o = self.obj()
        need(o[0] == "binder", "a binder")
        return o[1]

    def handle(self):
        o = self.obj()
        need(o[0] == "handle", "a native handle")
        ints = struct.unpack_from("<%di" % o[2], self.img.data, self.pos - 4 * o[2]) if o[2] else ()
        return o[1], list(ints)

    def end(self):
        need(self.pos == len(self.img.data), "nothing after the last field")


def i32s(elems):
    return [struct.unpack("<i", e)[0] for e in elems]


# The session's calls on the service, in order: code, request check, reply check.
def svc_calls(client_pid):
    def args(*want):
        return lambda r: need([r.i32() for _ in want] == list(want), "arguments %s" % (want,))

    def value(v):
        return lambda r: need(r.i32() == v, "result %d" % v)

    def vec32(res, want):
        def check(r):
            need(r.i32() == res, "result")
            need(i32s(r.vec(4)[1]) == want, "vector %s" % want)
        return check

    def binder(kind):
        return lambda r: need(r.binder() == kind, "callback binder type %d" % kind)

    def ext_req(data):
        return lambda r: need(b"".join(r.vec(1)[1]) == data, "ext_cmd bytes")

    def ext_res(data):
        def check(r):
            need(r.i32() == len(data), "ext_cmd result")
            need(b"".join(r.vec(1)[1]) == data[::-1], "ext_cmd bytes reversed")
        return check

    big = pattern(25600)
    return [
        (1, "svc_ctrl", args(5011, 1), value(6012)),
        (2, "set_property", args(3, 1), value(2002)),
        (3, "cancel", args(), value(-2016)),
        (4, "capture_raw_img", args(0), value(400)),
        (5, "finger_detect_async", args(), value(500)),
        (6, "set_callback", binder(3), value(601)),
        (6, "set_callback", binder(1), value(600)),
        (7, "get_img_quality", args(), vec32(0, [70, 71, 72])),
        (8, "get_size", args(), vec32(0, [88, 80])),
        (9, "ext_cmd", ext_req(b""), ext_res(b"")),
        (9, "ext_cmd", ext_req(big), ext_res(big)),
        (1, "svc_ctrl", args(9002, 0), value(0)),
        (6, "set_callback", binder(3), value(601)),
    ]


def cb_calls():
    def check(*fields):
        def run(r):
            for f in fields:
                if isinstance(f, bytes):
                    need(b"".join(r.vec(1)[1]) == f, "callback bytes")
                else:
                    need(r.i32() == f, "callback int32 %d" % f)
        return run

    return [
        (1, check(7)),
        (2, check(0, pattern(25600), 25600)),
        (2, check(-5, b"", 0)),
        (3, check(bytes([100, 0, 0, 0, 8, 0, 0, 0]), 8)),
    ]


def check_base(call, reply, own):
    name, flags = BASE_CODES[call["code"]]
    need(call["flags"] == flags, "%s flags %d" % (name, flags))
    r = Reader(Image(bytes.fromhex(call["payload"])))
    need(r.token() == BASE, "%s token" % name)
    if name == "debug":
        fds, ints = r.handle()
        need(fds == 1 and ints in ([11, 22], [42]), "debug handle")
        need(r.strvec() in (["dump", "-a"], ["--verbose", ""]), "debug options")
    r.end()
    if flags == 1:
        need(reply is None, "%s is oneway: no reply" % name)
        return name
    need(reply is not None and reply["status"] == 0, "%s reply" % name)
    a = Reader(Image(bytes.fromhex(reply["payload"])))
    need(a.i32() == 0, "%s status OK" % name)
    if name == "interfaceChain":
        need(a.strvec() == [own, BASE], "interfaceChain of %s" % own)
    elif name == "interfaceDescriptor":
        need(a.string_top() == own, "interfaceDescriptor")
    elif name == "getHashChain":
        hashes = a.vec(32)[1]
        need(hashes == [SVC_HASH if own == SVC else CB_HASH, BASE_HASH], "hash chain")
    elif name == "getDebugInfo":
        _, info = a.buffer()
        need(len(info) == 24, "DebugInfo is 24 bytes")
        pid, ptr, arch = struct.unpack_from("<i4xQI", info, 0)
        need((pid, ptr, arch) == (-1, 0, 1), "DebugInfo of a build that is not debuggable")
    a.end()
    return name


def check(transcript):
    records = [json.loads(line) for line in open(transcript)]
    calls = [r for r in records if r["kind"] == "call"]
    replies = {}
    for r in records:
        if r["kind"] == "reply":
            need(r["id"] not in replies, "one reply per call")
            replies[r["id"]] = r
    svc_expected = None
    cb_expected = cb_calls()
    seen_base = {SVC: set(), CB: set()}
    checked = 0
    for call in calls:
        if call["to"] == 0:
            continue  # the hub's own service manager
        reply = replies.get(call["id"])
        if reply is not None:
            need(reply["from"] == call["to"] and reply["to"] == call["from"], "reply goes back to the caller")
        token = Reader(Image(bytes.fromhex(call["payload"]))).token()
        if token == SVC:
            if svc_expected is None:
                svc_expected = svc_calls(call["from"])
            need(svc_expected, "no more service calls expected")
            code, name, req, res = svc_expected.pop(0)
            need(call["code"] == code and call["flags"] == 0, "%s: code %d, flags 0" % (name, code))
            r = Reader(Image(bytes.fromhex(call["payload"])))
            r.token()
            req(r)
            r.end()
            need(reply is not None and reply["status"] == 0, "%s has its reply" % name)
            a = Reader(Image(bytes.fromhex(reply["payload"])))
            need(a.i32() == 0, "%s status OK" % name)
            res(a)
            a.end()
        elif token == CB:
            need(cb_expected, "no more callbacks expected")
            code, req = cb_expected.pop(0)
            need(call["code"] == code and call["flags"] == 1, "callback code %d oneway" % code)
            need(reply is None, "a oneway callback gets no reply")
            r = Reader(Image(bytes.fromhex(call["payload"])))
            r.token()
            req(r)
            r.end()
        elif token == BASE:
            # The target's own interface tells which chain it reports.
            own = SVC if call["to"] != calls_client_pid(calls) else CB
            seen_base[own].add(check_base(call, reply, own))
        else:
            raise Fail("unknown token %s" % token)
        checked += 1
    need(svc_expected == [], "every service call of the session seen")
    need(cb_expected == [], "every callback seen")
    for own, names in seen_base.items():
        missing = {n for n, _ in BASE_CODES.values()} - names
        need(not missing, "base methods of %s not called: %s" % (own, sorted(missing)))
    return checked


def calls_client_pid(calls):
    for c in calls:
        if c["to"] != 0 and Reader(Image(bytes.fromhex(c["payload"]))).token() == SVC:
            return c["from"]
    raise Fail("no client")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="fp-hidl-session-") as root:
        transcript = os.path.join(root, "transcript.jsonl")
        env = dict(os.environ, FP_DEVICE_ROOT=root, FP_ANDROID_LOG="0")
        run = subprocess.run([sys.argv[1], "--transcript", transcript], env=env, timeout=120)
        if run.returncode != 0:
            print("session failed: %d" % run.returncode)
            return 1
        try:
            n = check(transcript)
        except Fail as e:
            print("parcel check failed: %s" % e)
            return 1
    print("%d calls checked" % n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
