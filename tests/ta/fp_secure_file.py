#!/usr/bin/env python3
"""Opens a secure-file container the way an outside reader with the device
secret can, written from the container format alone:

    u32 data_len (little-endian) | 32-byte tag | 16-byte IV | ciphertext

The tag is HMAC-SHA256 over IV and ciphertext, the cipher AES-256-CTR with the
IV as initial counter block; both keys come from HKDF-SHA256 (empty salt) of
the 32-byte device secret. AES itself comes from the openssl command line.

usage: fp_secure_file.py SECRET_HEX < container > plaintext
       fp_secure_file.py SECRET_HEX --seal IV_HEX < plaintext > container
exit status 0 on success, 2 for a container that does not verify. Sealing
builds the whole container at once with the given IV.
"""
import hashlib
import hmac
import struct
import subprocess
import sys

ENCRYPTION_INFO = b"fp gp persistent object encryption"
INTEGRITY_INFO = b"fp gp persistent object integrity"


def hkdf_sha256(ikm: bytes, info: bytes, length: int = 32) -> bytes:
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    okm, block, counter = b"", b"", 1
    while len(okm) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        okm += block
        counter += 1
    return okm[:length]


def aes256_ctr(key: bytes, iv: bytes, data: bytes) -> bytes:
    if not data:
        return b""
    out = subprocess.run(["openssl", "enc", "-aes-256-ctr", "-K", key.hex(), "-iv", iv.hex()],
                         input=data, capture_output=True, check=True)
    return out.stdout


def open_container(secret: bytes, blob: bytes) -> bytes:
    if len(blob) < 52:
        raise ValueError("container shorter than its header")
    (data_len,) = struct.unpack_from("<I", blob, 0)
    if data_len + 52 > len(blob):
        raise ValueError("data_len beyond the file")
    tag, iv = blob[4:36], blob[36:52]
    body = blob[52:52 + data_len]
    want = hmac.new(hkdf_sha256(secret, INTEGRITY_INFO), iv + body, hashlib.sha256).digest()
    if not hmac.compare_digest(want, tag):
        raise ValueError("tag does not verify")
    return aes256_ctr(hkdf_sha256(secret, ENCRYPTION_INFO), iv, body)


def seal_container(secret: bytes, iv: bytes, plain: bytes) -> bytes:
    body = aes256_ctr(hkdf_sha256(secret, ENCRYPTION_INFO), iv, plain)
    tag = hmac.new(hkdf_sha256(secret, INTEGRITY_INFO), iv + body, hashlib.sha256).digest()
    return struct.pack("<I", len(plain)) + tag + iv + body


def main() -> int:
    secret = bytes.fromhex(sys.argv[1])
    if len(sys.argv) == 4 and sys.argv[2] == "--seal":
        sys.stdout.buffer.write(seal_container(secret, bytes.fromhex(sys.argv[3]), sys.stdin.buffer.read()))
        return 0
    try:
        plain = open_container(secret, sys.stdin.buffer.read())
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    sys.stdout.buffer.write(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
