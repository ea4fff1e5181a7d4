#!/usr/bin/env python3
"""Draws the logo.png and advertisement.png of every booth in the bundled
content directory. The pictures are simple geometric patterns coloured by
hall and varied by the booth's slug, so the fair ships no outside images.
Deterministic: running it again writes the same bytes.

    scripts/make-booth-images.py [content-dir]
"""
import hashlib
import os
import struct
import sys
import zlib

# Base colour per hall; booths of one hall share a family of colours.
HALL_COLOURS = {
    "handwerk-technik": (214, 104, 38),
    "natur-it": (46, 139, 87),
    "gestaltung-medien": (138, 63, 171),
    "gesundheit-soziales": (200, 48, 72),
    "wirtschaft-verwaltung": (33, 99, 170),
}
DEFAULT_COLOUR = (90, 90, 90)


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type: none
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def hall_of(profession_file):
    with open(profession_file, encoding="utf-8") as f:
        for line in f:
            if line.startswith("hall:"):
                return line.split(":", 1)[1].strip().strip('"')
    return ""


def logo(slug, base):
    seed = hashlib.sha256(slug.encode()).digest()
    accent = mix(base, (255, 255, 255), 0.55 + seed[0] / 1020)
    dark = mix(base, (0, 0, 0), 0.35)
    sides = 3 + seed[1] % 4  # the inner mark: 3 to 6 spokes
    size = 64
    c = (size - 1) / 2

    def pixel(x, y):
        dx, dy = x - c, y - c
        r2 = dx * dx + dy * dy
        if r2 > 31 * 31:
            return (255, 255, 255)
        if r2 > 27 * 27:
            return dark
        # spokes: angle buckets without trigonometry, by comparing slopes
        band = int((abs(dx) * sides + abs(dy) * (seed[2] % 3 + 1)) // 9) % 2
        return accent if band else base

    return png(size, size, pixel)


def advertisement(slug, base):
    seed = hashlib.sha256(slug.encode()).digest()
    light = mix(base, (255, 255, 255), 0.8)
    stripe = 10 + seed[3] % 12
    width, height = 320, 160

    def pixel(x, y):
        t = x / (width - 1)
        colour = mix(base, light, t)
        if (x + y * (1 + seed[4] % 3)) // stripe % 5 == 0:
            colour = mix(colour, (255, 255, 255), 0.5)
        if y < 8 or y >= height - 8:
            colour = mix(base, (0, 0, 0), 0.3)
        return colour

    return png(width, height, pixel)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "content")
    booths = os.path.join(root, "booths")
    for slug in sorted(os.listdir(booths)):
        booth = os.path.join(booths, slug)
        profession = os.path.join(booth, "profession.yaml")
        if not os.path.isfile(profession):
            continue
        base = HALL_COLOURS.get(hall_of(profession), DEFAULT_COLOUR)
        for name, draw in (("logo.png", logo), ("advertisement.png", advertisement)):
            with open(os.path.join(booth, name), "wb") as f:
                f.write(draw(slug, base))


if __name__ == "__main__":
    main()
