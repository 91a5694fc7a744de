#!/usr/bin/env python3
"""Draws the tray's four status pictures as 32x32 ICO files (src/ui/icons).

One glyph in four colours: a square frame open at its top-right corner and an
arrow leaving it diagonally through that corner, soft edges on transparency.
Run it again only to change the pictures; the build embeds the files as they are.
"""
import math
import struct
import sys
from pathlib import Path

COLOURS = {
    "grey": (192, 192, 192),
    "red": (199, 0, 57),
    "orange": (255, 87, 51),
    "green": (128, 255, 128),
}
SIZE = 32
SAMPLES = 6  # per axis, for the soft edges


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_triangle(px, py, a, b, c):
    def side(p1, p2):
        return (px - p2[0]) * (p1[1] - p2[1]) - (p1[0] - p2[0]) * (py - p2[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


# The frame: left, bottom, and the two edges that stop short of the open corner.
FRAME = [
    ((4.5, 8.5), (4.5, 27.5)),
    ((4.5, 27.5), (23.5, 27.5)),
    ((4.5, 8.5), (13.0, 8.5)),
    ((23.5, 27.5), (23.5, 19.0)),
]
SHAFT = ((12.0, 20.0), (24.5, 7.5))
HEAD = ((28.0, 4.0), (18.5, 6.0), (26.0, 13.5))
HALF_STROKE = 1.6


def covered(x, y):
    for a, b in FRAME + [SHAFT]:
        if seg_dist(x, y, *a, *b) <= HALF_STROKE:
            return True
    return inside_triangle(x, y, *HEAD)


def coverage():
    cov = []
    for row in range(SIZE):
        line = []
        for col in range(SIZE):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    if covered(col + (sx + 0.5) / SAMPLES, row + (sy + 0.5) / SAMPLES):
                        hits += 1
            line.append(round(255 * hits / (SAMPLES * SAMPLES)))
        cov.append(line)
    return cov


def ico(rgb, cov):
    r, g, b = rgb
    pixels = bytearray()
    for row in reversed(range(SIZE)):  # bottom-up
        for col in range(SIZE):
            a = cov[row][col]
            pixels += bytes((b, g, r, a) if a else (0, 0, 0, 0))
    mask = bytearray()
    for row in reversed(range(SIZE)):
        bits = 0
        for col in range(SIZE):
            bits = (bits << 1) | (1 if cov[row][col] == 0 else 0)
        mask += struct.pack(">I", bits)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = info + pixels + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    data = header + entry + image
    assert len(data) == 4286, len(data)
    return data


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent.parent / "src/ui/icons"
    cov = coverage()
    for name, rgb in COLOURS.items():
        (out / f"tray-{name}.ico").write_bytes(ico(rgb, cov))


if __name__ == "__main__":
    main()
