#!/usr/bin/env python3
"""Draws app/frontend/img/icon.png: a dark rounded square with a green power ring.

Pure standard library (zlib + struct), 4x4 supersampling per pixel. Run from the repo root:
  python3 tests/ui/tools/make-icon.py app/frontend/img/icon.png
"""
import math
import struct
import sys
import zlib

SIZE = 256
SS = 4


def rounded_box(x, y, half, radius):
    qx = abs(x) - half + radius
    qy = abs(y) - half + radius
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - radius


def capsule(x, y, ax, ay, bx, by, r):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    h = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * h, py - dy * h) - r


def power(x, y):
    """Signed distance of the power glyph (ring with a gap at the top, and a bar)."""
    ring_r, width = 62.0, 11.0
    ang = math.atan2(x, -y)  # 0 at the top
    gap = 0.62
    if abs(ang) < gap:
        # Distance to the round caps at the ends of the arc.
        cx1, cy1 = ring_r * math.sin(gap), -ring_r * math.cos(gap)
        d = min(math.hypot(x - cx1, y - cy1), math.hypot(x + cx1, y - cy1)) - width
    else:
        d = abs(math.hypot(x, y) - ring_r) - width
    bar = capsule(x, y, 0, -86, 0, -22, width)
    return min(d, bar)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS - SIZE / 2
            y = py + (sy + 0.5) / SS - SIZE / 2
            if rounded_box(x, y, 120, 56) > 0:
                continue
            t = (y + 120) / 240
            col = mix((0x24, 0x24, 0x2C), (0x0A, 0x0A, 0x10), t)
            glow = max(0.0, 1 - math.hypot(x, y + 8) / 120)
            col = mix(col, (0x00, 0x60, 0x40), glow * 0.5)
            if power(x, y + 6) <= 0:
                col = mix((0x00, 0xE6, 0x76), (0x00, 0xC8, 0x53), (y + 90) / 180)
            acc[0] += col[0]
            acc[1] += col[1]
            acc[2] += col[2]
            acc[3] += 255
    n = SS * SS
    a = acc[3] / n
    if a == 0:
        return (0, 0, 0, 0)
    cover = acc[3] / 255
    return tuple(int(round(c / cover)) for c in acc[:3]) + (int(round(a)),)


def main(path):
    rows = []
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            row.extend(pixel(x, y))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
