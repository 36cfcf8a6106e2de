#!/usr/bin/env python3
"""Draws the plug-in's icons into plugin/icons/ using only Python's standard library.

The mark is a bold ring, a lens, shaded from the light accent (#ffc781) at the top
left to the deep accent (#f0a54a) at the bottom right, with a small highlight inside,
on a fully transparent background. Files are 8-bit RGBA PNG (colour type 6), not
interlaced, with only IHDR, IDAT and IEND. Each @1x file is a byte copy of its plain twin.

    python3 dev/icons/draw_icons.py [OUT_DIR]
"""
import math
import os
import struct
import sys
import zlib

LIGHT = (0xFF, 0xC7, 0x81)
DEEP = (0xF0, 0xA5, 0x4A)
SAMPLES = 4  # per axis: 16 samples a pixel for smooth edges

ICONS = [  # (plain name, size at 1x)
    ("panel", 23),
    ("plugin", 48),
]


def coverage(x, y, size):
    """How much of the mark covers point (x, y), in a size-by-size square: 0, 1 or 2 (highlight)."""
    c = size / 2.0
    dx, dy = x - c, y - c
    r = math.hypot(dx, dy)
    outer = size * 0.44
    inner = size * 0.25
    if inner <= r <= outer:
        return 1
    # The highlight: a small disc on the ring's inner upper left, like light on a lens.
    hx, hy = c - size * 0.09, c - size * 0.09
    if math.hypot(x - hx, y - hy) <= size * 0.075:
        return 2
    return 0


def draw(size):
    rows = []
    n = SAMPLES
    for py in range(size):
        row = bytearray([0])  # filter type 0 for every row
        for px in range(size):
            hits = 0
            glow = 0
            for sy in range(n):
                for sx in range(n):
                    k = coverage(px + (sx + 0.5) / n, py + (sy + 0.5) / n, size)
                    if k == 1:
                        hits += 1
                    elif k == 2:
                        glow += 1
            total = n * n
            if hits + glow == 0:
                row += bytes(4)
                continue
            # Diagonal shade from the light accent to the deep one.
            t = min(1.0, max(0.0, (px + py + 1) / (2.0 * size)))
            ring = [LIGHT[i] + (DEEP[i] - LIGHT[i]) * t for i in range(3)]
            high = LIGHT
            covered = hits + glow
            colour = [(ring[i] * hits + high[i] * glow) / covered for i in range(3)]
            alpha_ring = hits / total
            alpha_glow = glow / total * 0.85
            alpha = min(1.0, alpha_ring + alpha_glow)
            row += bytes([round(colour[0]), round(colour[1]), round(colour[2]), round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(draw(size), 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "plugin", "icons")
    os.makedirs(out, exist_ok=True)
    for name, size in ICONS:
        one = png(size)
        two = png(size * 2)
        for file, data in ((name + ".png", one), (name + "@1x.png", one), (name + "@2x.png", two)):
            with open(os.path.join(out, file), "wb") as f:
                f.write(data)
            print("%s  %d bytes" % (file, len(data)))


if __name__ == "__main__":
    main()
