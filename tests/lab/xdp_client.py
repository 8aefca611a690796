#!/usr/bin/env python3
"""Requests for stunc-server's XDP path, and what came back.

  xdp_client.py table A1 A2 P1 P2        the table of requests, one line each:
                                          plain|passed NAME SERVER:PORT ANSWER-SOURCE ANSWER-HEX
                                          (source "-" and "none" when nothing came back)
  xdp_client.py flood SERVER PORT N      N plain requests from one socket as fast as it
                                          can; prints the answers counted
"""
import os
import select
import socket
import struct
import sys
import time
import zlib

PLAIN_ID = bytes(range(0x40, 0x50))


def dialect(order, attributes=b"", trailing=b""):
    length = 20 + len(attributes)
    fmt = ">HH" if order == "network" else "<HH"
    return struct.pack(fmt, 0x0001, length) + PLAIN_ID + attributes + trailing


def dialect_attr(order, kind, value):
    fmt = ">HH" if order == "network" else "<HH"
    return struct.pack(fmt, kind, len(value)) + value


def rfc3489(attributes=b""):
    return struct.pack(">HH", 0x0001, len(attributes)) + PLAIN_ID + attributes


def rfc5389(kind=0x0001, attributes=b""):
    return struct.pack(">HHI", kind, len(attributes), 0x2112A442) + PLAIN_ID[:12] + attributes


def with_fingerprint(message):
    # The header's length counts FINGERPRINT before the CRC is taken.
    body = message[:2] + struct.pack(">H", len(message) - 20 + 8) + message[4:]
    return body + struct.pack(">HHI", 0x8028, 4, (zlib.crc32(body) & 0xFFFFFFFF) ^ 0x5354554E)


def plain_requests():
    return [
        ("dialect-network", dialect("network")),
        ("dialect-lsb", dialect("lsb")),
        ("rfc3489", rfc3489()),
        ("rfc5389", rfc5389()),
        ("rfc5389-fingerprint", with_fingerprint(rfc5389())),
    ]


def passed_requests(client_port):
    response_address = struct.pack(">BBH", 0, 1, client_port) + socket.inet_aton(CLIENT)
    return [
        ("dialect-change-request", dialect("network", dialect_attr("network", 3, struct.pack(">I", 6)))),
        ("dialect-lsb-change-port", dialect("lsb", dialect_attr("lsb", 3, struct.pack("<I", 2)))),
        ("dialect-response-address", dialect("network", dialect_attr("network", 2, response_address))),
        ("dialect-credentials", dialect("network", dialect_attr("network", 6, b"\0\0\0\1") +
                                         dialect_attr("network", 8, b"\0" * 20))),
        ("dialect-unknown-attribute", dialect("lsb", dialect_attr("lsb", 0x7777, b"ab"))),
        ("dialect-trailing-bytes", dialect("network", trailing=b"\xde\xad\xbe\xef")),
        ("rfc3489-change-request", rfc3489(struct.pack(">HHI", 3, 4, 4))),
        ("rfc5389-bad-fingerprint", with_fingerprint(rfc5389())[:-1] + b"\0"),
        ("rfc5389-software-fingerprint", with_fingerprint(rfc5389(attributes=struct.pack(">HH", 0x8022, 4) + b"test"))),
        ("rfc5389-change-request", rfc5389(attributes=struct.pack(">HHI", 3, 4, 2))),
        ("rfc5389-indication", rfc5389(kind=0x0011)),
        ("rfc5389-response", rfc5389(kind=0x0101)),
        ("garbage", b"\x01\x02\x03\x04"),
        ("shared-secret-request", struct.pack(">HH", 0x0002, 20) + PLAIN_ID),
    ]


def ask(sock, request, to):
    sock.sendto(request, to)
    ready, _, _ = select.select([sock], [], [], 0.5)
    if not ready:
        return "-", "none"
    answer, source = sock.recvfrom(2048)
    return "%s:%d" % source, answer.hex()


def table(a1, a2, p1, p2):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((CLIENT, 40000))
    sockets = [(a1, p1), (a1, p2), (a2, p1), (a2, p2)]
    rows = []
    for server in sockets:
        for name, request in plain_requests():
            rows.append(("plain", name, server, request))
    for name, request in passed_requests(40000):
        rows.append(("passed", name, (a1, p1), request))
    for kind, name, server, request in rows:
        source, answer = ask(sock, request, server)
        print("%s %s %s:%d %s %s" % (kind, name, server[0], server[1], source, answer))
        sys.stdout.flush()


def flood(server, port, count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((CLIENT, 0))
    sock.setblocking(False)
    request = dialect("network")
    answers = 0
    for _ in range(count):
        try:
            sock.sendto(request, (server, port))
        except BlockingIOError:
            pass
        try:
            while True:
                sock.recv(2048)
                answers += 1
        except BlockingIOError:
            pass
    deadline = time.time() + 0.5
    while time.time() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.1)
        if ready:
            sock.recv(2048)
            answers += 1
    print(answers)


CLIENT = os.environ.get("XDP_CLIENT", "0.0.0.0")

if __name__ == "__main__":
    if sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
