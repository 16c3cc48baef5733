#!/usr/bin/env python3
"""A tool client of the extension socket service, written from the protocol
tables: requests are a u32 command id and its words; every reply begins with
the marker 0x00C03D06; reports come on the descriptor the service passes at
connection. All words are 32-bit little-endian.

Usage: ext_socket_client.py SOCKET_PATH SECTION [ARG]
SOCKET_PATH may be longer than a socket address holds: the client connects
through the descriptor of its folder. Exits 0 when every reply is exact,
1 with the first difference on stderr.

Sections (the test program scripts the trusted application for each):
  protocol   every command with its exact reply bytes
  unknown    ids 33, 34, 99 end the connection without a reply (ARG: id)
  tags       command 30 with each tag given as ARG "tag:value:result,..."
  capture    29, then report 12 with the image (ARG: image length)
  detect     36, then report 13 (ARG: expected result)
"""
import os
import socket
import struct
import sys

M = 0x00C03D06


class Fail(Exception):
    pass


def connect(path):
    folder, name = os.path.split(path)
    dfd = os.open(folder, os.O_PATH | os.O_DIRECTORY)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    try:
        s.connect("/proc/self/fd/%d/%s" % (dfd, name))
    finally:
        os.close(dfd)
    msg, fds, _flags, _addr = socket.recv_fds(s, 16, 4)
    if len(msg) != 1 or len(fds) != 1:
        raise Fail("connection: %d bytes and %d descriptors before any reply" % (len(msg), len(fds)))
    data = socket.socket(fileno=fds[0])
    data.settimeout(30)
    return s, data


def words(*ws):
    return b"".join(struct.pack("<i", w) if w < 0 else struct.pack("<I", w) for w in ws)


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise Fail("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def expect_closed(s, what):
    chunk = s.recv(64)
    if chunk:
        raise Fail("%s: unexpected bytes %r" % (what, chunk))


def exchange(s, request, reply, what):
    s.sendall(request)
    got = read_exact(s, len(reply))
    if got != reply:
        raise Fail("%s: reply %s, expected %s" % (what, got.hex(), reply.hex()))


def ids_bytes():
    return words(*[1000 + i for i in range(62)])


def section_protocol(path):
    s, data = connect(path)
    exchange(s, words(20), words(M), "20 start enrol")
    exchange(s, words(21), words(M), "21 finish enrol")
    exchange(s, words(22), words(M), "22 enrol image")
    exchange(s, words(23), words(M, 0), "23 finger rectangle count")
    exchange(s, words(24), words(M, 160, 160), "24 size")
    exchange(s, words(25, 0x7FFF, 5), words(M), "25 property")
    exchange(s, words(26), words(M, 61, 1, 40), "26 quality: area, condition, quality")
    reply = words(M, 62) + ids_bytes()
    if len(reply) != 4 + 4 + 248:
        raise Fail("table: 27 is 4 + 4 + 248 bytes")
    exchange(s, words(27), reply, "27 template ids")
    exchange(s, words(28, 3), words(M, *range(70, 82)), "28 finger rectangle")
    exchange(s, words(30, 121, 0), words(M, 8), "30 tool control to the trusted application")
    exchange(s, words(31), words(M, -3), "31 self test")
    exchange(s, words(32), words(M, -5), "32 check board: the sensor's failure as the HAL's I/O error")
    exchange(s, words(35, 2, 466, 467), words(M), "35 navigator keys")
    exchange(s, words(37, 5, 0), words(M, 5, -1, 0), "37 unknown sub")
    head = words(10, 10, 100)
    body = head + bytes(range(100))
    exchange(s, words(37, 1, len(body)) + body, words(M, 1, 0, 0), "37 inject")
    exchange(s, words(37, 1, 0), words(M, 1, -22, 0), "37 inject without a body")
    # 28 whose index never comes: m and 48 zero bytes, then the end.
    s.sendall(words(28))
    s.shutdown(socket.SHUT_WR)
    got = read_exact(s, 52)
    if got != words(M) + bytes(48):
        raise Fail("28 without an index: %s" % got.hex())
    expect_closed(s, "after 28 without an index")
    s.close()
    data.close()


def section_unknown(path, ident):
    s, data = connect(path)
    exchange(s, words(24), words(M, 160, 160), "24 before")
    s.sendall(words(int(ident)))
    expect_closed(s, "id %s" % ident)
    s.close()
    data.close()
    # The next client is served.
    s, data = connect(path)
    exchange(s, words(24), words(M, 160, 160), "24 of the next client")
    s.close()
    data.close()


def section_tags(path, table):
    s, data = connect(path)
    for row in table.split(","):
        tag, value, result = (int(x) for x in row.split(":"))
        exchange(s, words(30, tag & 0xFFFFFFFF, value & 0xFFFFFFFF), words(M, result), "30 tag %d value %d" % (tag, value))
    s.close()
    data.close()


def section_capture(path, length):
    length = int(length)
    s, data = connect(path)
    exchange(s, words(29, 1), words(M), "29 capture")
    print("armed", flush=True)
    report = read_exact(data, 8)
    rid, result = struct.unpack("<Ii", report)
    if rid != 12:
        raise Fail("report id %d, expected 12" % rid)
    if result != 0:
        raise Fail("capture result %d" % result)
    (n,) = struct.unpack("<I", read_exact(data, 4))
    if n != length:
        raise Fail("image length %d, expected %d" % (n, length))
    image = read_exact(data, n)
    expected = bytes(((i * 13 + 5) & 0xFF) for i in range(n))
    if image != expected:
        raise Fail("image bytes differ")
    s.close()
    data.close()


def section_detect(path, result):
    s, data = connect(path)
    exchange(s, words(36, 0), words(M), "36 finger detect")
    print("armed", flush=True)
    report = read_exact(data, 8)
    if report != words(13, int(result)):
        raise Fail("report 13: %s" % report.hex())
    s.close()
    data.close()


def main():
    path, section = sys.argv[1], sys.argv[2]
    arg = sys.argv[3] if len(sys.argv) > 3 else None
    try:
        if section == "protocol":
            section_protocol(path)
        elif section == "unknown":
            section_unknown(path, arg)
        elif section == "tags":
            section_tags(path, arg)
        elif section == "capture":
            section_capture(path, arg)
        elif section == "detect":
            section_detect(path, arg)
        else:
            raise Fail("unknown section " + section)
    except (Fail, OSError) as e:
        print("FAIL %s: %s" % (section, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
