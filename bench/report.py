#!/usr/bin/env python3
"""Tables and the plot from a run of bench/run.sh.

    report.py OUT_DIR

Writes OUT_DIR/report.md (every table, ratios per round with median and
range) and OUT_DIR/responder.png (answers per second against requests in
flight). The PNG is written by hand, so nothing beyond Python is needed.
"""
import csv
import os
import statistics
import struct
import sys
import zlib

NAMES = {"lib": "library", "bare": "recvfrom loop", "mmsg": "mmsg loop", "turn": "coturn -m 1"}
COLOURS = {"lib": (200, 30, 30), "bare": (30, 90, 200), "mmsg": (20, 150, 60), "turn": (140, 80, 170)}


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def responder_tables(rows):
    by = {}
    for r in rows:
        key = (int(r["threads"]), int(r["inflight"]))
        by.setdefault(key, {}).setdefault(r["server"], {})[int(r["round"])] = float(r["answers_per_sec"] or 0)
    lines = ["| clients x in flight | library | recvfrom loop | mmsg loop | coturn -m 1 |"
             " library / recvfrom | library / mmsg | library / coturn |",
             "|---|---|---|---|---|---|---|---|"]
    for key in sorted(by):
        s = by[key]
        med = {n: statistics.median(v.values()) if v else None for n, v in s.items()}

        def ratio(other):
            if other not in s or "lib" not in s:
                return "-"
            return spread([s["lib"][r] / s[other][r] for r in s["lib"] if s[other].get(r)])

        cells = ["%.0f k/s" % (med[n] / 1000) if med.get(n) else "-" for n in ("lib", "bare", "mmsg", "turn")]
        lines.append("| %d x %d | %s | %s | %s | %s |" % (key[0], key[1], " | ".join(cells),
                                                        ratio("bare"), ratio("mmsg"), ratio("turn")))
    return lines, by


def tax_table(rows):
    by = {}
    for r in rows:
        by.setdefault(r["library"], {})[int(r["round"])] = float(r["answers_per_sec"] or 0)
    if "none" not in by:
        return []
    lines = ["| beside the host's UDP server | answers/s (median) | ratio to none, per round |",
             "|---|---|---|"]
    for mode in ("none", "library", "legacy-raw"):
        if mode not in by:
            continue
        v = by[mode]
        ratios = [v[r] / by["none"][r] for r in v if by["none"].get(r)]
        lines.append("| %s | %.0f k/s | %s |" % (mode, statistics.median(v.values()) / 1000, spread(ratios)))
    return lines


def memory_table(rows):
    if not rows:
        return []
    lines = ["| pending transactions | threads added | virtual size added | resident size added | STUN_Initialize |",
             "|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %s | %.1f MB | %.1f MB | %s ms |" % (
            r["pending"], r["threads"], int(r["vm_kb"]) / 1024, int(r["rss_kb"]) / 1024, r["init_ms"]))
    return lines


def hmac_table(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        text = f.read()
    start = text.find("name,")
    rows = list(csv.DictReader(text[start:].splitlines())) if start >= 0 else []
    med = {r["name"].split("/")[0].replace("_median", ""): float(r["real_time"])
           for r in rows if r["name"].endswith("_median")}
    if not med:
        med = {r["name"]: float(r["real_time"]) for r in rows}
    lines = ["| HMAC-SHA1, 52 bytes, 20-byte key | ns per call (median) | / OpenSSL re-keyed |", "|---|---|---|"]
    base = med.get("BM_OpenSSLRekeyedEveryCall")
    for name, ns in med.items():
        lines.append("| %s | %.0f | %s |" % (name[3:], ns, "%.2f" % (ns / base) if base else "-"))
    return lines


# ---- a PNG line plot without libraries -----------------------------------

GLYPHS = {
    "0": "0E 11 13 15 19 11 0E", "1": "04 0C 04 04 04 04 0E", "2": "0E 11 01 02 04 08 1F",
    "3": "1F 02 04 02 01 11 0E", "4": "02 06 0A 12 1F 02 02", "5": "1F 10 1E 01 01 11 0E",
    "6": "06 08 10 1E 11 11 0E", "7": "1F 01 02 04 08 08 08", "8": "0E 11 11 0E 11 11 0E",
    "9": "0E 11 11 0F 01 02 0C", "A": "0E 11 11 1F 11 11 11", "B": "1E 11 11 1E 11 11 1E",
    "C": "0E 11 10 10 10 11 0E", "D": "1E 11 11 11 11 11 1E", "E": "1F 10 10 1E 10 10 1F",
    "F": "1F 10 10 1E 10 10 10", "G": "0E 11 10 17 11 11 0F", "H": "11 11 11 1F 11 11 11",
    "I": "0E 04 04 04 04 04 0E", "K": "11 12 14 18 14 12 11", "L": "10 10 10 10 10 10 1F",
    "M": "11 1B 15 15 11 11 11", "N": "11 11 19 15 13 11 11", "O": "0E 11 11 11 11 11 0E",
    "P": "1E 11 11 1E 10 10 10", "Q": "0E 11 11 11 15 12 0D", "R": "1E 11 11 1E 14 12 11",
    "S": "0F 10 10 0E 01 01 1E", "T": "1F 04 04 04 04 04 04", "U": "11 11 11 11 11 11 0E",
    "V": "11 11 11 11 11 0A 04", "W": "11 11 11 15 15 15 0A", "X": "11 11 0A 04 0A 11 11",
    "Y": "11 11 0A 04 04 04 04", "Z": "1F 01 02 04 08 10 1F", " ": "00 00 00 00 00 00 00",
    "-": "00 00 00 1F 00 00 00", "/": "01 01 02 04 08 10 10", ".": "00 00 00 00 00 0C 0C",
    "(": "02 04 08 08 08 04 02", ")": "08 04 02 02 02 04 08", ",": "00 00 00 00 0C 04 08",
}


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = bytearray([255] * (w * h * 3))

    def dot(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = (y * self.w + x) * 3
            self.px[i:i + 3] = bytes(c)

    def rect(self, x0, y0, x1, y1, c):
        for y in range(min(y0, y1), max(y0, y1) + 1):
            for x in range(min(x0, x1), max(x0, x1) + 1):
                self.dot(x, y, c)

    def line(self, x0, y0, x1, y1, c, width=2):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            x = round(x0 + (x1 - x0) * i / n)
            y = round(y0 + (y1 - y0) * i / n)
            self.rect(x - width // 2, y - width // 2, x + (width - 1) // 2, y + (width - 1) // 2, c)

    def text(self, x, y, s, c=(0, 0, 0), scale=2):
        for ch in s.upper():
            rows = GLYPHS.get(ch, GLYPHS[" "]).split()
            for ry, row in enumerate(rows):
                bits = int(row, 16)
                for rx in range(5):
                    if bits & (0x10 >> rx):
                        self.rect(x + rx * scale, y + ry * scale, x + rx * scale + scale - 1,
                                  y + ry * scale + scale - 1, c)
            x += 6 * scale

    def save(self, path):
        raw = b"".join(b"\x00" + bytes(self.px[y * self.w * 3:(y + 1) * self.w * 3]) for y in range(self.h))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            f.write(chunk(b"IEND", b""))


def plot(by, path):
    points = sorted(k for k in by if k[0] == 1)
    if len(points) < 2:
        return False
    servers = [s for s in ("lib", "bare", "mmsg", "turn") if any(s in by[k] for k in points)]
    med = {s: [statistics.median(by[k][s].values()) if s in by[k] else None for k in points] for s in servers}
    top = max(v for s in servers for v in med[s] if v) * 1.15
    step = 50000 if top < 400000 else 100000
    W, H, L, R, T, B = 900, 560, 110, 230, 50, 80
    c = Canvas(W, H)
    xs = [L + (W - L - R) * i / (len(points) - 1) for i in range(len(points))]

    def ypos(v):
        return round(H - B - (H - T - B) * v / top)

    grey = (200, 200, 200)
    v = 0
    while v <= top:
        c.line(L, ypos(v), W - R, ypos(v), grey, 1)
        c.text(L - 12 - 12 * len("%dK" % (v // 1000)), ypos(v) - 7, "%dK" % (v // 1000))
        v += step
    c.line(L, H - B, W - R, H - B, (0, 0, 0), 2)
    c.line(L, T, L, H - B, (0, 0, 0), 2)
    for x, k in zip(xs, points):
        c.text(round(x) - 6 * len(str(k[1])), H - B + 12, str(k[1]))
    c.text(L + 60, H - B + 45, "REQUESTS IN FLIGHT (ONE CLIENT)")
    c.text(L, 15, "ANSWERS PER SECOND (MEDIAN OF ROUNDS)")
    for i, s in enumerate(servers):
        col = COLOURS[s]
        pts = [(round(x), ypos(v)) for x, v in zip(xs, med[s]) if v]
        for a, b in zip(pts, pts[1:]):
            c.line(a[0], a[1], b[0], b[1], col, 3)
        for p in pts:
            c.rect(p[0] - 4, p[1] - 4, p[0] + 4, p[1] + 4, col)
        c.rect(W - R + 20, T + 30 * i + 4, W - R + 40, T + 30 * i + 10, col)
        c.text(W - R + 48, T + 30 * i, NAMES[s], scale=2)
    c.save(path)
    return True


def plot_xdp(rows, hz, seconds, path):
    """Bars: each server's median answers per second, and per second of one
    fully busy core, from xdp/xdp.tsv."""
    by = {}
    for r in rows:
        share = float(r["cpu_ticks"]) / hz / seconds
        rate = float(r["answers_per_sec"])
        by.setdefault(r["server"], []).append((rate, rate / max(share, 1e-9)))
    servers = [s for s in ("socket", "xdp", "xdp-dialect", "reflector", "mmsg") if s in by]
    if len(servers) < 2:
        return False
    med = {s: (statistics.median(x[0] for x in by[s]), statistics.median(x[1] for x in by[s]))
           for s in servers}
    top = max(max(v) for v in med.values()) * 1.15
    step = 100000
    while top / step > 12:  # about ten lines, whatever the scale
        step *= 2 if str(step)[0] in "15" else 2.5
    step = int(step)
    W, H, L, R, T, B = 900, 520, 110, 40, 80, 90
    c = Canvas(W, H)

    def ypos(v):
        return round(H - B - (H - T - B) * v / top)

    v = 0
    while v <= top:
        c.line(L, ypos(v), W - R, ypos(v), (200, 200, 200), 1)
        c.text(L - 12 - 12 * len("%dK" % (v // 1000)), ypos(v) - 7, "%dK" % (v // 1000))
        v += step
    c.line(L, H - B, W - R, H - B, (0, 0, 0), 2)
    c.line(L, T, L, H - B, (0, 0, 0), 2)
    names = {"socket": "SOCKETS", "xdp": "XDP", "xdp-dialect": "XDP DIALECT",
             "reflector": "REFLECTOR", "mmsg": "MMSG LOOP"}
    colours = ((40, 90, 200), (230, 120, 30))
    slot = (W - L - R) / len(servers)
    for i, s in enumerate(servers):
        x0 = round(L + slot * i + slot * 0.2)
        width = round(slot * 0.28)
        for j in range(2):
            c.rect(x0 + j * width, ypos(med[s][j]), x0 + (j + 1) * width - 4, H - B - 1, colours[j])
        c.text(x0, H - B + 14, names[s])
    c.text(L, 12, "ONE CORE, ANSWERS PER SECOND (MEDIAN)")
    c.rect(L, 44, L + 20, 52, colours[0])
    c.text(L + 28, 40, "AS MEASURED")
    c.rect(L + 230, 44, L + 250, 52, colours[1])
    c.text(L + 258, 40, "PER BUSY CORE-SECOND")
    c.save(path)
    return True


def main():
    out = sys.argv[1]
    resp_lines, by = responder_tables(read_tsv(os.path.join(out, "responder.tsv")))
    sections = [("Responder against the anchors", resp_lines),
                ("The host's own UDP beside the library", tax_table(read_tsv(os.path.join(out, "host_udp.tsv")))),
                ("Threads and memory added by the library", memory_table(read_tsv(os.path.join(out, "memory.tsv")))),
                ("HMAC-SHA1 against OpenSSL", hmac_table(os.path.join(out, "hmac.csv")))]
    text = []
    for title, lines in sections:
        if lines:
            text += ["## " + title, ""] + lines + [""]
    if os.path.exists(os.path.join(out, "size.tsv")):
        with open(os.path.join(out, "size.tsv")) as f:
            text += ["stripped libstunc.so: %s bytes" % f.read().split()[1], ""]
    if plot(by, os.path.join(out, "responder.png")):
        text += ["plot: %s" % os.path.join(out, "responder.png"), ""]
    xdp_md = os.path.join(out, "xdp", "xdp.md")
    if os.path.exists(xdp_md):
        with open(xdp_md) as f:
            text += ["## stunc-server: XDP path against the reflector and the socket path, one core",
                     "", f.read()]
        settings = os.path.join(out, "xdp", "settings")
        if os.path.exists(settings):
            with open(settings) as f:
                hz, seconds = (float(x) for x in f.read().split())
            png = os.path.join(out, "xdp.png")
            if plot_xdp(read_tsv(os.path.join(out, "xdp", "xdp.tsv")), hz, seconds, png):
                text += ["plot: %s" % png, ""]
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(text))
    print("\n".join(text))


if __name__ == "__main__":
    main()
