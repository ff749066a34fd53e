#!/usr/bin/env python3
"""Draws the front end's two images, images/logo.png and images/favicon.png.

Pure Python (zlib only), so the PNGs can be redrawn on any machine; they are
committed, and the build copies them as they are. Shapes are signed distance
fields sampled at pixel centres, which anti-aliases every edge without
supersampling.

The emblem is a "Z" route joining two peers: a line that leaves one node,
crosses over and arrives at the other.

Usage: python3 desktop/ui/tools/draw_images.py [IMAGES_DIR]
"""

import math
import struct
import sys
import zlib
from pathlib import Path

GREEN = (0x0C, 0x78, 0x5D)
WHITE = (0xFF, 0xFF, 0xFF)


class Canvas:
    def __init__(self, size, colour):
        self.size = size
        self.pixels = [[(*colour, 255) for _ in range(size)] for _ in range(size)]

    def fill(self, distance, bounds, colour):
        """Paints `colour` where `distance` (pixels, negative inside) covers a pixel centre."""
        x0, y0, x1, y1 = bounds
        for y in range(max(0, int(y0) - 1), min(self.size, int(y1) + 2)):
            row = self.pixels[y]
            for x in range(max(0, int(x0) - 1), min(self.size, int(x1) + 2)):
                cover = min(1.0, max(0.0, 0.5 - distance(x + 0.5, y + 0.5)))
                if cover > 0:
                    row[x] = blend(row[x], colour, cover)

    def disc(self, cx, cy, r, colour):
        self.fill(lambda x, y: math.hypot(x - cx, y - cy) - r,
                  (cx - r, cy - r, cx + r, cy + r), colour)

    def rounded_square(self, x0, y0, x1, y1, radius, colour):
        def distance(x, y):
            qx = abs(x - (x0 + x1) / 2) - ((x1 - x0) / 2 - radius)
            qy = abs(y - (y0 + y1) / 2) - ((y1 - y0) / 2 - radius)
            outside = math.hypot(max(qx, 0), max(qy, 0))
            return outside + min(max(qx, qy), 0) - radius
        self.fill(distance, (x0, y0, x1, y1), colour)

    def stroke(self, points, half_width, colour):
        """A polyline with round caps and joins."""
        segments = list(zip(points, points[1:]))
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        bounds = (min(xs) - half_width, min(ys) - half_width,
                  max(xs) + half_width, max(ys) + half_width)
        self.fill(lambda x, y: min(segment_distance(x, y, a, b) for a, b in segments) - half_width,
                  bounds, colour)


def blend(under, colour, cover):
    r, g, b, a = under
    return (round(r + (colour[0] - r) * cover),
            round(g + (colour[1] - g) * cover),
            round(b + (colour[2] - b) * cover),
            a)


def segment_distance(px, py, a, b):
    ax, ay = a
    dx, dy = b[0] - ax, b[1] - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def arc(cx, cy, r, start, end, steps=36):
    """Points of an arc; angles in degrees, counter-clockwise as seen on screen."""
    return [(cx + r * math.cos(math.radians(start + (end - start) * i / steps)),
             cy - r * math.sin(math.radians(start + (end - start) * i / steps)))
            for i in range(steps + 1)]


def name_strokes(left, baseline, r, cap):
    """The word "Zandro" as centre-line polylines; returns (strokes, width)."""
    gap = 12
    strokes = []
    x = left

    def bowl(x):
        return arc(x + r, baseline - r, r, 0, 360, 48)

    strokes.append([(x, baseline - cap), (x + 24, baseline - cap), (x, baseline), (x + 24, baseline)])
    x += 24 + gap
    strokes += [bowl(x), [(x + 2 * r, baseline - 2 * r), (x + 2 * r, baseline)]]
    x += 2 * r + gap
    strokes += [[(x, baseline - 2 * r), (x, baseline)],
                arc(x + r, baseline - r, r, 180, 0) + [(x + 2 * r, baseline)]]
    x += 2 * r + gap
    strokes += [bowl(x), [(x + 2 * r, baseline - cap), (x + 2 * r, baseline)]]
    x += 2 * r + gap
    strokes += [[(x, baseline - 2 * r), (x, baseline)], arc(x + r, baseline - r, r, 180, 70)]
    x += r + 4 + gap
    strokes.append(bowl(x))
    x += 2 * r
    return strokes, x - left


def draw_mark(canvas, left, top, width, height, half_width, node_radius, line, node):
    right, bottom = left + width, top + height
    canvas.stroke([(left, top), (right, top), (left, bottom), (right, bottom)], half_width, line)
    canvas.disc(left, top, node_radius, node)
    canvas.disc(right, bottom, node_radius, node)


def draw_logo():
    canvas = Canvas(256, GREEN)
    draw_mark(canvas, 80, 46, 96, 84, 8, 14, WHITE, WHITE)
    r, cap, baseline = 11, 36, 208
    _, width = name_strokes(0, baseline, r, cap)
    strokes, _ = name_strokes((256 - width) / 2, baseline, r, cap)
    for points in strokes:
        canvas.stroke(points, 3.4, WHITE)
    return canvas.pixels


def draw_favicon():
    canvas = Canvas(32, (0xF4, 0xF4, 0xF4))
    canvas.rounded_square(1, 1, 31, 31, 7, (0x14, 0x14, 0x14))
    draw_mark(canvas, 10, 10, 12, 12, 1.6, 3.2, WHITE, (0xA0, 0xA0, 0xA0))
    canvas.disc(10, 10, 1.4, WHITE)
    canvas.disc(22, 22, 1.4, WHITE)
    pixels = canvas.pixels
    # The light ground is cut at each corner: two clear pixels on the top and
    # bottom edges, softened by half-clear ones beside them, eight clear in all.
    for x, y in ((0, 0), (1, 0)):
        for cx, cy in ((x, y), (31 - x, y), (x, 31 - y), (31 - x, 31 - y)):
            pixels[cy][cx] = (*pixels[cy][cx][:3], 0)
    for cx, cy in ((0, 1), (31, 1), (0, 30), (31, 30)):
        pixels[cy][cx] = (*pixels[cy][cx][:3], 128)
    return pixels


def png(pixels):
    height, width = len(pixels), len(pixels[0])
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "images"
    out.mkdir(parents=True, exist_ok=True)
    (out / "logo.png").write_bytes(png(draw_logo()))
    (out / "favicon.png").write_bytes(png(draw_favicon()))


if __name__ == "__main__":
    main()
