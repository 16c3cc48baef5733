#!/usr/bin/env python3
"""Mints an Android hardware authentication token, written from its layout:
u8 version | u64 challenge, u64 user id, u64 authenticator id (little-endian)
| u32 authenticator type, u64 timestamp in ms (big-endian) | HMAC-SHA256 of the
37 bytes before it.

usage: fp_hw_token.py KEY_HEX VERSION CHALLENGE USER_ID AUTH_ID TYPE TIMESTAMP
prints the 69 bytes in hex."""
import hashlib
import hmac
import struct
import sys

key = bytes.fromhex(sys.argv[1])
version, challenge, user_id, auth_id, auth_type, timestamp = (int(a, 0) for a in sys.argv[2:8])
body = struct.pack("<BQQQ", version, challenge, user_id, auth_id) + struct.pack(">IQ", auth_type, timestamp)
print((body + hmac.new(key, body, hashlib.sha256).digest()).hex())
