#!/usr/bin/env python3
"""Writes the seed corpora of the HIDL fuzz targets from one session's parcels.

    make_fuzz_seeds.py SESSION_PROGRAM CORPUS_DIR

Runs the session (tests/hidl/session_main.cpp), takes the requests and replies
from the hub's transcript and writes them in each target's input form:
  hidl_stub_fuzz   u8 stub (0 service, 1 callback), u32 code, request image
  hidl_proxy_fuzz  u8 method (the target's table), reply image
  hidl_hub_fuzz    records {u8 who, u32 length, frame}: a registration, a
                   lookup, a call and its reply, then the service's end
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
# Service and base codes to the proxy target's method numbers.
PROXY_METHOD = {(SVC, 1): 0, (SVC, 6): 1, (SVC, 7): 2, (SVC, 8): 3, (SVC, 9): 4, (BASE, 0x0F43484E): 5,
                (BASE, 0x0F445343): 6, (BASE, 0x0F485348): 7, (BASE, 0x0F524546): 8, (BASE, 0x0F504E47): 9,
                (BASE, 0x0F444247): 10, (SVC, 3): 13}


def token(image):
    dsize = struct.unpack_from("<I", image, 4)[0]
    n = struct.unpack_from("<I", image, 24)[0]
    return image[28:28 + n].decode() if 28 + n <= 24 + dsize else ""


def frame(cmd, code=0, flags=0, handle=0, status=0, count=0, ident=0, obj=0, image=b""):
    return struct.pack("<8I2Q2I", 0x42554848, cmd, code, flags, handle, 0, status & 0xFFFFFFFF, count, ident, obj, 0, 0) + image


def record(who, data=b""):
    return struct.pack("<BI", who, len(data)) + data


def main():
    session, corpus = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="fp-hidl-seeds-") as root:
        transcript = os.path.join(root, "t.jsonl")
        env = dict(os.environ, FP_DEVICE_ROOT=root, FP_ANDROID_LOG="0")
        subprocess.run([session, "--transcript", transcript], env=env, check=True, timeout=120)
        records = [json.loads(line) for line in open(transcript)]
    calls = [r for r in records if r["kind"] == "call"]
    replies = {r["id"]: r for r in records if r["kind"] == "reply"}
    out = {name: {} for name in ("hidl_stub_fuzz", "hidl_proxy_fuzz", "hidl_hub_fuzz")}
    add_image = get_image = call_image = reply_image = None
    for i, c in enumerate(calls):
        image = bytes.fromhex(c["payload"])
        tok = token(image)
        if c["to"] == 0:
            if c["code"] == 2 and add_image is None:
                add_image = image
            if c["code"] == 1 and get_image is None:
                get_image = image
            continue
        stub = 1 if tok == CB else 0
        out["hidl_stub_fuzz"]["call%02d_code%x" % (i, c["code"])] = struct.pack("<BI", stub, c["code"]) + image
        reply = replies.get(c["id"])
        if reply is not None and reply["payload"] and (tok, c["code"]) in PROXY_METHOD:
            rimage = bytes.fromhex(reply["payload"])
            out["hidl_proxy_fuzz"]["reply%02d_code%x" % (i, c["code"])] = bytes([PROXY_METHOD[(tok, c["code"])]]) + rimage
            if tok == SVC and c["code"] == 1 and call_image is None:
                call_image, reply_image = image, rimage
    # Process 0 registers, process 1 looks up (handle 1), calls, and is
    # answered; then process 0 ends. The hub numbers the calls 1, 2, 3.
    steps = [record(0, frame(1, code=2, ident=1, image=add_image)),
             record(1, frame(1, code=1, ident=1, image=get_image)),
             record(1, frame(1, code=1, handle=1, ident=2, image=call_image)),
             record(0, frame(2, ident=3, image=reply_image)),
             record(1, frame(4, handle=1, count=1)),
             record(2)]
    out["hidl_hub_fuzz"]["register_lookup_call_reply_end"] = b"".join(steps)
    out["hidl_hub_fuzz"]["register_then_end"] = b"".join(steps[:1] + [record(2)])
    for name, seeds in out.items():
        folder = os.path.join(corpus, name)
        os.makedirs(folder, exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(folder, seed), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (name, len(seeds)))


if __name__ == "__main__":
    sys.exit(main())
