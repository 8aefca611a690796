#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run once after changing a seed; the files are committed. Every file is one
control byte (see the comment at the top of each target) followed by the
bytes under test. Files that this script does not write (inputs kept from
earlier findings) are left alone.
"""
import hashlib
import hmac
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = b"fuzz-integrity-key-1"
TID = bytes(range(0xA0, 0xB0))
assert len(KEY) == 20


def u16(value, order):
    return struct.pack(">H" if order == 1 else "<H", value)


def u32(value, order):
    return struct.pack(">I" if order == 1 else "<I", value)


def attr(kind, value, order, length=None):
    return u16(kind, order) + u16(len(value) if length is None else length, order) + value


def address(kind, ip, port, order, family=1):
    return attr(kind, bytes([0, family]) + u16(port, order) + bytes(ip), order)


def message(kind, attrs, order, tid=TID, length=None):
    body = b"".join(attrs)
    total = 20 + len(body) if length is None else length
    return u16(kind, order) + u16(total, order) + tid + body


def signed(kind, attrs, order, key=KEY, tid=TID):
    """A message whose last attribute is MESSAGE-INTEGRITY over the rest: the
    digest input carries the header's type and length low byte first, the
    length being that of the input; the HMAC is XORed with the first
    attribute's length field read low byte first, modulo 17 (0x3C without
    one)."""
    body = b"".join(attrs)
    data = struct.pack("<HH", kind, 20 + len(body)) + tid + body
    digest = hmac.new(key, data, hashlib.sha1).digest()
    mask = 0x3C if not attrs else (body[2] | (body[3] << 8)) % 17
    digest = bytes(b ^ mask for b in digest)
    return message(kind, attrs + [attr(8, digest, order)], order, tid)


LOCAL = (127, 0, 0, 1)
OTHER = (127, 0, 0, 2)


def received_message():
    seeds = {}
    for order in (1, 0):
        name = "net" if order == 1 else "lsb"
        # control: bit 0 order, bit 1 integrity mode, bits 2-4 state, bit 5 MI mark, bit 6 no node
        seeds[f"request_{name}"] = bytes([order | 0x40]) + message(0x0001, [], order)
        seeds[f"request_response_address_{name}"] = bytes([order]) + message(
            0x0001, [address(2, LOCAL, 5000, order), attr(3, u32(6, order), order)], order)
        answer = [address(1, (198, 51, 100, 7), 3478, order), address(4, OTHER, 3478, order),
                  address(5, OTHER, 3479, order)]
        seeds[f"test_one_answer_{name}"] = bytes([order | (1 << 2)]) + message(0x0101, answer, order)
        seeds[f"mapped_answer_{name}"] = bytes([order]) + message(0x0101, answer[:1], order)
        seeds[f"signed_answer_{name}"] = bytes([order | 0x02 | (2 << 2) | 0x20]) + signed(
            0x0101, [attr(6, u32(0x11223344, order), order)] + answer, order)
        seeds[f"signed_no_attr_{name}"] = bytes([order | 0x20 | (5 << 2)]) + signed(0x0101, [], order)
        for code, sub in ((400, 1), (400, 2), (400, 5), (500, 0), (600, 0), (420, 0)):
            seeds[f"error_{code}_{sub}_{name}"] = bytes([order | (3 << 2)]) + message(
                0x0111, [attr(9, u16(code, order) + u16(sub, order) + u32(0, order), order)], order)
    # MESSAGE-INTEGRITY not last.
    good = signed(0x0101, [address(1, LOCAL, 3478, 1)], 1)
    mi_first = message(0x0101, [good[32:56], address(1, LOCAL, 3478, 1)], 1)
    seeds["mi_not_last"] = bytes([0x01 | 0x20]) + mi_first
    # An attribute whose length runs past the end of the message.
    seeds["attr_past_end"] = bytes([0x01]) + message(0x0101, [attr(1, bytes(8), 1, length=200)], 1)
    # The header's length claims more than arrived.
    seeds["length_beyond_bytes"] = bytes([0x01 | 0x20]) + message(
        0x0101, [address(1, LOCAL, 3478, 1)], 1, length=300)
    # A header length below the header itself.
    seeds["length_below_header"] = bytes([0x00]) + message(0x0101, [address(1, LOCAL, 1, 0)], 0, length=4)
    # Truncated datagrams: part of a header, a header cut in its ID.
    seeds["truncated_3"] = bytes([0x01]) + message(0x0001, [], 1)[:3]
    seeds["truncated_12"] = bytes([0x01]) + message(0x0001, [], 1)[:12]
    seeds["empty"] = bytes([0x01])
    # Short address and error values, zero-length attributes.
    seeds["short_values"] = bytes([0x01 | (1 << 2)]) + message(
        0x0101, [attr(1, bytes(4), 1), attr(5, b"", 1), attr(9, b"\x01", 1)], 1)
    seeds["short_error"] = bytes([0x01]) + message(0x0111, [attr(9, u16(400, 1), 1)], 1)
    return seeds


def tcp_answer():
    seeds = {}
    password = bytes(range(0x40, 0x54))
    for order in (1, 0):
        name = "net" if order == 1 else "lsb"
        creds = [attr(6, u32(0x01020304, order), order), attr(7, password, order)]
        # control: bit 0 order, bit 1 waiting node, bit 2 integrity mode, bit 3 other ID
        seeds[f"credentials_{name}"] = bytes([order]) + message(0x0102, creds, order)
        seeds[f"credentials_resend_{name}"] = bytes([order | 0x02 | 0x04]) + message(0x0102, creds, order)
        seeds[f"other_id_{name}"] = bytes([order | 0x08]) + message(0x0102, creds, order)
    seeds["username_all_ones"] = bytes([0x01]) + message(
        0x0102, [attr(6, u32(0xFFFFFFFF, 1), 1), attr(7, password, 1)], 1)
    seeds["short_password"] = bytes([0x01]) + message(
        0x0102, [attr(6, u32(5, 1), 1), attr(7, password[:8], 1)], 1)
    seeds["short_username"] = bytes([0x01]) + message(0x0102, [attr(6, b"\x05", 1), attr(7, password, 1)], 1)
    seeds["password_past_end"] = bytes([0x01]) + message(
        0x0102, [attr(6, u32(5, 1), 1), attr(7, password[:4], 1, length=20)], 1)
    seeds["truncated_10"] = bytes([0x01]) + message(0x0102, [], 1)[:10]
    seeds["no_attributes"] = bytes([0x00]) + message(0x0102, [], 0)
    return seeds


def server_request():
    seeds = {}
    for order in (1, 0):
        name = "net" if order == 1 else "lsb"
        # control: bits 0-1 socket, bit 2 require credentials, bit 3 drop change
        # requests, bit 4 --error 400/1, bit 5 --drop-first 1
        seeds[f"request_{name}"] = bytes([0]) + message(0x0001, [], order)
        seeds[f"change_ip_port_{name}"] = bytes([1]) + message(0x0001, [attr(3, u32(6, order), order)], order)
        seeds[f"response_address_{name}"] = bytes([2]) + message(0x0001, [address(2, LOCAL, 6000, order)], order)
        seeds[f"response_address_other_{name}"] = bytes([3]) + message(
            0x0001, [address(2, (192, 0, 2, 1), 6000, order)], order)
        seeds[f"signed_unknown_user_{name}"] = bytes([0x04]) + signed(
            0x0001, [attr(6, u32(0x11223344, order), order)], order)
        seeds[f"shared_secret_request_{name}"] = bytes([0]) + message(0x0002, [], order)
    seeds["error_injected"] = bytes([0x10]) + message(0x0001, [], 1)
    seeds["drop_first"] = bytes([0x20]) + message(0x0001, [], 1)
    seeds["drop_change"] = bytes([0x08]) + message(0x0001, [attr(3, u32(4, 1), 1)], 1)
    seeds["require_credentials_none"] = bytes([0x04]) + message(0x0001, [], 0)
    seeds["ambiguous_type_0101"] = bytes([0]) + message(0x0101, [], 1)
    seeds["bad_change_length"] = bytes([0]) + message(0x0001, [attr(3, b"\x00\x06", 1)], 1)
    seeds["mi_not_last"] = bytes([0]) + message(0x0001, [attr(8, bytes(20), 1), attr(6, u32(1, 1), 1)], 1)
    seeds["attr_past_end"] = bytes([0]) + message(0x0001, [attr(2, bytes(8), 1, length=64)], 1)
    seeds["length_beyond_bytes"] = bytes([0]) + message(0x0001, [], 1, length=100)
    seeds["length_below_header"] = bytes([0]) + message(0x0001, [], 1, length=8)
    seeds["truncated_12"] = bytes([0]) + message(0x0001, [], 1)[:12]
    seeds["oversized_length"] = bytes([0]) + message(0x0002, [], 1, length=2000)
    return seeds


def live_message():
    """Answers for the simulation's live nodes: the harness puts a node's
    transaction ID in and, with control bit 6, signs them; the
    MESSAGE-INTEGRITY here is a placeholder of the right size."""
    public = (198, 51, 100, 7)
    alternate = (203, 0, 113, 11)
    seeds = {}
    for order in (0, 1):
        user = attr(6, u32(0, order), order)
        mi = attr(8, bytes(20), order)
        mapped = address(1, public, 40000, order)
        source = address(4, (203, 0, 113, 10), 3478, order)
        changed = address(5, alternate, 3479, order)
        answer = [mapped, source, changed, user, mi]
        for moment in (0, 3, 7, 12):
            for node in (0, 1, 2):
                control = 0x40 | (node << 4) | moment
                seeds[f"answer_o{order}_m{moment}_n{node}"] = bytes([control]) + message(0x0101, answer, order)
        for code, sub in ((400, 1), (400, 2), (400, 4), (400, 5), (500, 0)):
            error = attr(9, u16(code, order) + u16(sub, order) + u32(0, order), order)
            seeds[f"error_{code}_{sub}_o{order}"] = bytes([0x45]) + message(0x0111, [error, user, mi], order)
        seeds[f"from_alternate_o{order}"] = bytes([0xC2]) + message(0x0101, answer, order)
        seeds[f"unsigned_o{order}"] = bytes([0x01]) + message(0x0101, [mapped, source, changed], order)
        seeds[f"request_o{order}"] = bytes([0x03]) + message(0x0001, [], order)
    return seeds


def tcp_stream():
    """Streams for the TCP service: the control byte, then chunks of one
    length byte (bit 7 the connection) and the bytes. Requests pipelined
    and cut at odd points, both framings and the shared secret."""
    def standard(number, attrs=b""):
        return struct.pack(">HHI", 1, len(attrs), 0x2112A442) + struct.pack("<I", number) + \
            bytes(8) + attrs

    def chunks(stream, sizes, connection=0):
        out, at, i = b"", 0, 0
        while at < len(stream):
            size = sizes[i % len(sizes)]
            part = stream[at:at + size]
            out += bytes([len(part) | (connection << 7)]) + part
            at += size
            i += 1
        return out

    pipeline = b"".join(standard(n) for n in range(40))
    secret_net = message(2, [], 1)
    secret_lsb = message(2, [], 0)
    software = attr(0x8022, b"fuzz", 1)
    seeds = {
        "pipeline_read": bytes([0x09]) + chunks(pipeline, [127]),
        "pipeline_unread": bytes([0x08]) + chunks(pipeline * 8, [127]),
        "pipeline_split_odd": bytes([0x09]) + chunks(pipeline, [1, 7, 19, 33]),
        "pipeline_delayed": bytes([0x0D]) + chunks(pipeline[:200], [50]),
        "two_connections": bytes([0x09]) + chunks(pipeline[:400], [60]) +
        chunks(pipeline[:400], [45], 1),
        "secret_net": bytes([0x09]) + chunks(secret_net, [3, 5]),
        "secret_lsb_delayed": bytes([0x0D]) + chunks(secret_lsb, [20]),
        "secret_after_standard": bytes([0x09]) + chunks(standard(0) + standard(1, software) +
                                                        secret_net, [11]),
        "secret_dialect_off": bytes([0x0B]) + chunks(secret_net + standard(0), [127]),
        "standard_then_bad_length": bytes([0x09]) + chunks(standard(0) +
                                                           struct.pack(">HHI", 1, 2000, 0x2112A442) +
                                                           bytes(12), [127]),
        "cut_inside_request": bytes([0x09]) + chunks(standard(0) + standard(1)[:9], [127]),
        "open_without_close": bytes([0x01]) + chunks(pipeline[:100], [13]),
    }
    return seeds


def xdp_frame():
    """Frames for the XDP hook: the control byte (bit 0: checksums made
    right by the harness), then the frame. Plain requests of each framing
    and the hostile variants the hook must leave to the kernel."""
    server_mac, client_mac = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
    client, a1 = bytes([203, 0, 113, 50]), bytes([203, 0, 113, 10])
    tid = bytes(range(0x40, 0x50))
    payloads = {
        "dialect": struct.pack(">HH", 1, 20) + tid,
        "rfc3489": struct.pack(">HH", 1, 0) + tid,
        "rfc5389": struct.pack(">HHI", 1, 0, 0x2112A442) + tid[:12],
    }

    def udp_frame(payload, src=client, dst_mac=server_mac, src_mac=client_mac, ihl=5,
                  options=b"", frag=0):
        udp = struct.pack(">HHHH", 40000, 3478, 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(udp), 1, frag, 64, 17, 0,
                         src, a1) + options
        return dst_mac + src_mac + b"\x08\x00" + ip + udp

    seeds = {}
    for name, payload in payloads.items():
        seeds[name + "_plain"] = b"\x01" + udp_frame(payload)
        seeds[name + "_bad_checksums"] = b"\x00" + udp_frame(payload)
        seeds[name + "_loopback_source"] = b"\x01" + udp_frame(payload, src=bytes([127, 0, 0, 1]))
        seeds[name + "_other_host"] = b"\x01" + udp_frame(payload, dst_mac=bytes.fromhex("020000000099"))
        seeds[name + "_ip_option"] = b"\x01" + udp_frame(payload, ihl=6, options=b"\x01\x01\x01\x00")
        seeds[name + "_fragment"] = b"\x01" + udp_frame(payload, frag=0x2000)
        seeds[name + "_cut"] = b"\x01" + udp_frame(payload)[:40]
    return seeds


def main():
    for target, seeds in (("fuzz_received_message", received_message()),
                          ("fuzz_live_message", live_message()),
                          ("fuzz_tcp_answer", tcp_answer()),
                          ("fuzz_server_request", server_request()),
                          ("fuzz_tcp_stream", tcp_stream()),
                          ("fuzz_xdp_frame", xdp_frame())):
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name, data in sorted(seeds.items()):
            with open(os.path.join(directory, name), "wb") as out:
                out.write(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
