#!/usr/bin/env python3
"""A tool client: connects to the extension socket at PATH, receives the
descriptor the server passes with SCM_RIGHTS and prints what it reads from it.

Usage: recv_fd_client.py PATH
Prints "bytes=<n> fds=<k> content=<text>".
"""
import os
import socket
import sys


def main():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(sys.argv[1])
    msg, fds, _flags, _addr = socket.recv_fds(s, 16, 4)
    content = b""
    if fds:
        os.lseek(fds[0], 0, os.SEEK_SET)
        content = os.read(fds[0], 256)
    print("bytes=%d fds=%d content=%s" % (len(msg), len(fds), content.decode()))
    for fd in fds:
        os.close(fd)
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
