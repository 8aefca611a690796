#!/usr/bin/env python3
"""Requests for stunc-server's XDP path, and what came back.

  xdp_client.py table A1 A2 P1 P2        the table of requests, one line each:
                                          plain|passed NAME SERVER:PORT ANSWER-SOURCE ANSWER-HEX
                                          (source "-" and "none" when nothing came back)
  xdp_client.py flood SERVER PORT N      N plain requests from one socket as fast as it
                                          can; prints the answers counted
  xdp_client.py optioned IFACE SERVER-MAC A1 N   N requests with one IP option (NOP),
                                          written raw; prints the answers counted
  xdp_client.py frames IFACE SERVER-MAC A1   hostile and malformed frames written raw on
                                          IFACE, one line each: NAME and what came back
                                          (source MAC, destination, UDP payload) or "none"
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


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(dst_mac, src_mac, src, dst, payload, sport=40000, dport=3478, version=4, ihl=5,
          ip_sum=None, total=None, udp_len=None, udp_sum=None, options=b""):
    """An Ethernet frame of one UDP datagram; each field can be made wrong."""
    udp_length = 8 + len(payload) if udp_len is None else udp_len
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    udp = struct.pack("!HHHH", sport, dport, udp_length, 0) + payload
    if udp_sum is None:
        pseudo = s + d + struct.pack("!BBH", 0, 17, len(udp))
        udp_sum = checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", udp_sum) + udp[8:]
    length = ihl * 4 + len(udp) if total is None else total
    header = struct.pack("!BBHHHBBH4s4s", version << 4 | ihl, 0, length, 1, 0, 64, 17, 0, s, d)
    header += options
    if ip_sum is None:
        ip_sum = checksum(header)
    header = header[:10] + struct.pack("!H", ip_sum) + header[12:]
    return dst_mac + src_mac + b"\x08\x00" + header + udp


def hostile_frames(server_mac, client_mac, a1):
    """The cases of the differential run: what the kernel drops and what it
    answers, in both framings."""
    client = CLIENT
    mac = bytes.fromhex(server_mac.replace(":", ""))
    own = bytes.fromhex(client_mac.replace(":", ""))
    cases = []
    for name, request in (("dialect", dialect("network")), ("rfc5389", rfc5389())):
        good = frame(mac, own, client, a1, request)
        cases += [
            (name + "-plain", good),
            (name + "-ip-checksum", frame(mac, own, client, a1, request, ip_sum=0x1234)),
            (name + "-udp-checksum", frame(mac, own, client, a1, request, udp_sum=0x1234)),
            (name + "-udp-checksum-none", frame(mac, own, client, a1, request, udp_sum=0)),
            (name + "-version-6", frame(mac, own, client, a1, request, version=6)),
            (name + "-ihl-4", frame(mac, own, client, a1, request, ihl=4)),
            (name + "-total-past-frame", frame(mac, own, client, a1, request, total=60)),
            (name + "-total-short", frame(mac, own, client, a1, request, total=40)),
            (name + "-udp-length-long", frame(mac, own, client, a1, request, udp_len=36)),
            (name + "-udp-length-short", frame(mac, own, client, a1, request, udp_len=20)),
            (name + "-ip-option-nop", frame(mac, own, client, a1, request, ihl=6,
                                            options=b"\x01\x01\x01\x00")),
            (name + "-other-host", frame(bytes.fromhex("020000000099"), own, client, a1, request)),
            (name + "-broadcast-mac", frame(b"\xff" * 6, own, client, a1, request)),
            (name + "-broadcast-source-mac", frame(mac, b"\xff" * 6, client, a1, request)),
        ]
        for source in ("127.0.0.1", "0.0.0.0", "224.0.0.1", "255.255.255.255",
                       "203.0.113.255", "203.0.113.0", a1, "240.0.0.1"):
            cases.append((name + "-source-" + source, frame(mac, own, source, a1, request)))
        for cut in (14, 24, 34, 38, 42, 52):
            cases.append((name + "-cut-%d" % cut, good[:cut]))
    return cases


def frames(iface, server_mac, a1):
    """Writes each case raw and reports what the server sent back to any
    address: the hook and the kernel must agree on every line."""
    ETH_P_ALL = 3
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    raw.bind((iface, 0))
    client_mac = ":".join("%02x" % b for b in raw.getsockname()[4][:6])
    for name, data in hostile_frames(server_mac, client_mac, a1):
        while select.select([raw], [], [], 0)[0]:
            raw.recv(2048)
        raw.send(data)
        seen = "none"
        deadline = time.time() + 0.15
        while time.time() < deadline:
            if not select.select([raw], [], [], max(0, deadline - time.time()))[0]:
                break
            got, address = raw.recvfrom(2048)
            if address[2] == socket.PACKET_OUTGOING or len(got) < 42 or got[12:14] != b"\x08\x00":
                continue
            ihl = (got[14] & 0xF) * 4
            if got[23] != 17 or struct.unpack("!H", got[14 + ihl:16 + ihl])[0] not in (3478, 3479):
                continue
            dst = socket.inet_ntoa(got[30:34]) + ":%d" % struct.unpack("!H", got[16 + ihl:18 + ihl])
            seen = "from %s to %s %s" % (got[6:12].hex(), dst, got[22 + ihl:].hex())
            break
        print(name, seen)


def optioned(iface, server_mac, a1, count):
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    raw.bind((iface, 0))
    own = raw.getsockname()[4][:6]
    request = frame(bytes.fromhex(server_mac.replace(":", "")), own, CLIENT, a1, rfc5389(),
                    ihl=6, options=b"\x01\x01\x01\x00")
    answers = 0
    for _ in range(count):
        raw.send(request)
    deadline = time.time() + 0.5
    while time.time() < deadline:
        if not select.select([raw], [], [], max(0, deadline - time.time()))[0]:
            break
        got, address = raw.recvfrom(2048)
        if address[2] != socket.PACKET_OUTGOING and len(got) > 42 and got[23] == 17 and \
                got[34:36] == b"\x0d\x96":
            answers += 1
    print(answers)


CLIENT = os.environ.get("XDP_CLIENT", "0.0.0.0")

if __name__ == "__main__":
    if sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "optioned":
        optioned(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif sys.argv[1] == "frames":
        frames(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
